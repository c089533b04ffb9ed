#include "parallel_engine.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <span>
#include <thread>
#include <vector>

#include "bus_guard.hpp"
#include "byte_block.hpp"
#include "mapped_input.hpp"
#include "passes.hpp"
#include "pipe_size.hpp"
#include "stream_engine.hpp"

namespace keyfold {
namespace {

// Long scans go in pieces of this size, each piece's pages given back after.
constexpr std::size_t scan_piece = 1 << 20;
// A fault may map more than its page: the cached pages around it
// (fault_around_bytes, 64 KiB) or the whole large folio holding it, up to
// 2 MiB, aligned to its size. Pages are given back in blocks of this size.
constexpr std::size_t map_block = 2 << 20;
// Output goes out in writes of this size: a pipe's writer holds its lock for
// all of a write, so larger ones keep the reader waiting (a slot in one
// write took 1.7 times as long through a pipe to cat).
constexpr std::size_t write_piece = 64 << 10;
// Pages the writer has passed are given back in batches of this size: each
// call interrupts every CPU running a worker.
constexpr std::size_t drop_batch = 8 << 20;
// The offset of standard input runs at most this far ahead of the bytes
// written.
constexpr std::size_t seek_every = 4 << 20;

// The file from an offset to its end, mapped read-only at once. Pages done
// with are given back, so that the resident size stays that of the tasks in
// flight; a page touched again is read again from the file.
class FileMapping {
 public:
  FileMapping(SystemCalls& calls, int fd, off_t offset, std::size_t size) : calls_(calls) {
    const auto start = offset / static_cast<off_t>(page_size()) * static_cast<off_t>(page_size());
    start_ = static_cast<std::size_t>(start);
    skip_ = static_cast<std::size_t>(offset - start);
    length_ = skip_ + size;
    void* mapped = calls.mmap(nullptr, length_, PROT_READ, MAP_PRIVATE, fd, start);
    if (mapped != MAP_FAILED) base_ = static_cast<char*>(mapped);
  }
  ~FileMapping() {
    if (base_) calls_.munmap(base_, length_);
  }
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  bool mapped() const { return base_ != nullptr; }
  const char* data() const { return base_ + skip_; }
  std::span<const char> region() const { return {base_, length_}; }

  // Gives back the pages around data()[begin, end), in whole blocks of
  // map_block bytes of the file: a fault may map the block's other pages
  // too. A page another thread still reads comes back for it, and it gives
  // it back in turn.
  void drop(std::size_t begin, std::size_t end) const {
    const std::size_t first = block_floor(skip_ + begin);
    const std::size_t last =
        std::min(length_, (start_ + skip_ + end + map_block - 1) / map_block * map_block - start_);
    if (first < last) madvise(base_ + first, last - first, MADV_DONTNEED);
  }

  // Gives back the blocks wholly before data()[end] not given back yet,
  // once they make a batch; threads may call it at once.
  void drop_before(std::size_t end) {
    const std::size_t limit = block_floor(skip_ + end);
    std::size_t from = dropped_.load(std::memory_order_relaxed);
    if (limit < from + drop_batch || !dropped_.compare_exchange_strong(from, limit)) return;
    madvise(base_ + from, limit - from, MADV_DONTNEED);
  }

  // The first newline in data()[from, to), or `to`.
  std::size_t find_newline(std::size_t from, std::size_t to) const {
    for (; from < to; from += scan_piece) {
      const std::size_t piece = std::min(scan_piece, to - from);
      if (const void* newline = std::memchr(data() + from, '\n', piece)) {
        return static_cast<std::size_t>(static_cast<const char*>(newline) - data());
      }
      drop(from, from + piece);
    }
    return to;
  }

  // The byte after the last newline in data()[0, before), or 0.
  std::size_t after_last_newline(std::size_t before) const {
    while (before > 0) {
      const std::size_t from = before > scan_piece ? before - scan_piece : 0;
      if (const void* newline = memrchr(data() + from, '\n', before - from)) {
        return static_cast<std::size_t>(static_cast<const char*>(newline) - data()) + 1;
      }
      drop(from, before);
      before = from;
    }
    return 0;
  }

 private:
  // The start of the block holding mapping byte `at`, or 0.
  std::size_t block_floor(std::size_t at) const {
    return std::max(start_, (start_ + at) / map_block * map_block) - start_;
  }

  SystemCalls& calls_;
  std::atomic<std::size_t> dropped_{0};  // mapping bytes given back in batches
  char* base_ = nullptr;
  std::size_t start_ = 0;   // file offset of the first page
  std::size_t skip_ = 0;    // bytes of the first page before the offset
  std::size_t length_ = 0;  // of the mapping, from its first page on
};

// Reads a descriptor up to a number of bytes, then ends.
class BoundedInput final : public Input {
 public:
  BoundedInput(int fd, SystemCalls& calls, std::size_t bytes) : input_(fd, calls), left_(bytes) {}
  ReadResult read(std::span<char> into) override {
    if (left_ == 0) return {};
    const ReadResult got = input_.read(into.first(std::min(into.size(), left_)));
    left_ -= got.bytes;
    return got;
  }
  std::size_t left() const { return left_; }

 private:
  FdInput input_;
  std::size_t left_;
};

// The pass of the mode over whole lines, all of them used.
template <class Pass>
std::size_t transform_lines(const Kernel& kernel, char* to, const char* from, std::size_t size) {
  return Pass(kernel).transform(to, from, size).written;
}

struct Slot {
  enum class Status {
    empty,      // no line starts in the task
    output,     // out[0, written) is the output of input [begin, end)
    hand_over,  // a line from `begin` on longer than a slot, or no memory for it
    fault,      // the file was cut short under the task
  };
  std::atomic<std::int64_t> free_for{0};  // the task it may take next; -1: stopped
  std::atomic<std::int64_t> ready{-1};    // the task whose result it holds
  Status status = Status::empty;
  std::size_t begin = 0, end = 0;
  std::size_t written = 0;
  ByteBlock out{0};
};

// The tasks of one run: task i is the lines that start in bytes
// [i * task_size, (i + 1) * task_size) of the mapped lines, each task's
// result in slot i % slots.
class Tasks {
 public:
  Tasks(Mode mode, const Kernel& kernel, FileMapping& mapping, std::size_t lines_end,
        std::size_t task_size, unsigned threads)
      : mode_(mode),
        kernel_(kernel),
        mapping_(mapping),
        lines_end_(lines_end),
        task_size_(task_size),
        slot_limit_(2 * task_size),
        count_(static_cast<std::int64_t>((lines_end + task_size - 1) / task_size)),
        slot_count_(2 * static_cast<std::int64_t>(threads) + 2),
        slots_(new Slot[static_cast<std::size_t>(slot_count_)]) {
    for (std::int64_t i = 0; i < slot_count_; ++i) slots_[i].free_for.store(i);
  }

  std::int64_t count() const { return count_; }
  std::size_t task_end(std::int64_t task) const {
    return std::min(static_cast<std::size_t>(task + 1) * task_size_, lines_end_);
  }

  // A worker's loop: the next task, until none is left or all stop.
  void work() {
    while (!stopping_.load(std::memory_order_relaxed)) {
      const std::int64_t task = next_.fetch_add(1, std::memory_order_relaxed);
      if (task >= count_) return;
      Slot& slot = slots_[task % slot_count_];
      for (std::int64_t seen; (seen = slot.free_for.load(std::memory_order_acquire)) != task;) {
        if (seen < 0) return;
        slot.free_for.wait(seen, std::memory_order_acquire);
      }
      fill(slot, task);
      slot.ready.store(task, std::memory_order_release);
      slot.ready.notify_one();
      mapping_.drop_before(written_before_.load(std::memory_order_acquire));
    }
  }

  // The writer's side: waits for the task's result, then gives its slot on.
  Slot& result(std::int64_t task) {
    Slot& slot = slots_[task % slot_count_];
    for (std::int64_t seen; (seen = slot.ready.load(std::memory_order_acquire)) != task;) {
      slot.ready.wait(seen, std::memory_order_acquire);
    }
    return slot;
  }
  void release(std::int64_t task) {
    // No task after it reads before the byte ahead of its own start.
    written_before_.store(task_end(task) - 1, std::memory_order_release);
    Slot& slot = slots_[task % slot_count_];
    slot.free_for.store(task + slot_count_, std::memory_order_release);
    slot.free_for.notify_all();
  }

  // No more tasks are taken; workers waiting for a slot return.
  void stop() {
    stopping_.store(true);
    for (std::int64_t i = 0; i < slot_count_; ++i) {
      slots_[i].free_for.store(-1, std::memory_order_release);
      slots_[i].free_for.notify_all();
    }
  }

 private:
  void fill(Slot& slot, std::int64_t task) {
    const std::size_t begin = static_cast<std::size_t>(task) * task_size_;
    const std::size_t end = task_end(task);
    const char* const data = mapping_.data();
    bool starts = true;
    std::size_t start = 0, stop = 0, scanned = 0;  // stop 0: no line end within a slot
    const bool read = run_guarded(mapping_.region(), [&] {
      if (begin > 0) {
        const void* newline = std::memchr(data + begin - 1, '\n', end - begin);
        if (!newline) {
          starts = false;
          return;
        }
        start = static_cast<std::size_t>(static_cast<const char*>(newline) - data) + 1;
      }
      scanned = std::min(lines_end_, start + slot_limit_);
      const void* newline = std::memchr(data + end - 1, '\n', scanned - (end - 1));
      if (newline) stop = static_cast<std::size_t>(static_cast<const char*>(newline) - data) + 1;
    });
    if (!read) return fail(slot);
    // What the searches read: from the byte before the task on.
    const std::size_t touched = begin > 0 ? begin - 1 : 0;
    if (!starts) {
      slot.status = Slot::Status::empty;
      mapping_.drop(touched, end);
      return;
    }
    slot.begin = start;
    slot.status = Slot::Status::hand_over;
    if (stop == 0) {
      mapping_.drop(touched, scanned);
      return;
    }
    try {
      // Allocated once at its most: its pages cost memory only once written.
      if (slot.out.capacity() < slot_limit_) slot.out.reserve(slot_limit_);
    } catch (const std::bad_alloc&) {
      return;  // the writer's thread tries, and reports if it cannot either
    }
    char* const to = slot.out.data();
    const char* const from = data + start;
    const std::size_t size = stop - start;
    std::size_t written = 0;
    const bool transformed = run_guarded(mapping_.region(), [&] {
      written = mode_ == Mode::plain ? transform_lines<PlainPass>(kernel_, to, from, size)
                                     : transform_lines<RotatePass>(kernel_, to, from, size);
    });
    if (!transformed) return fail(slot);
    slot.status = Slot::Status::output;
    slot.end = stop;
    slot.written = written;
    // The pages go back in batches once written: dropped here, they would
    // interrupt the others' CPUs at every task.
  }

  void fail(Slot& slot) {
    slot.status = Slot::Status::fault;
    stopping_.store(true);
  }

  const Mode mode_;
  const Kernel& kernel_;
  FileMapping& mapping_;
  const std::size_t lines_end_;
  const std::size_t task_size_;
  const std::size_t slot_limit_;  // input bytes of a task's output in its slot
  const std::int64_t count_;
  const std::int64_t slot_count_;
  std::unique_ptr<Slot[]> slots_;
  std::atomic<std::int64_t> next_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> written_before_{0};  // input no task will read again
};

// The worker threads, stopped and joined on every way out.
class Crew {
 public:
  Crew(Tasks& tasks, unsigned threads) : tasks_(tasks) {
    try {
      for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([&tasks] { tasks.work(); });
    } catch (const std::exception&) {
      // Fewer workers do the same work; none, and one thread does it all.
    }
  }
  ~Crew() {
    tasks_.stop();
    for (std::thread& thread : threads_) thread.join();
  }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  bool empty() const { return threads_.empty(); }

 private:
  Tasks& tasks_;
  std::vector<std::thread> threads_;
};

}  // namespace

RunResult ParallelEngine::run(int fd, Output& output, SystemCalls& calls) {
  struct stat status;
  const off_t offset = calls.lseek(fd, 0, SEEK_CUR);
  const auto least = static_cast<off_t>(std::max(options_.threshold, ByteBlock::slack + 1));
  if (options_.threads < 1 || options_.task_size < 1 || offset < 0 || calls.fstat(fd, &status) != 0 ||
      !S_ISREG(status.st_mode) || status.st_size - offset < least || !install_bus_guard(calls)) {
    return run_single(fd, output, calls);
  }
  const auto size = static_cast<std::size_t>(status.st_size - offset);
  std::size_t written_to = 0;  // input bytes whose output is out
  {
    FileMapping mapping(calls, fd, offset, size);
    if (!mapping.mapped()) return run_single(fd, output, calls);
    // The tasks take the whole lines with the kernels' slack of readable
    // bytes after them; the rest, and any growth, is read.
    std::size_t lines_end = 0;
    if (!run_guarded(mapping.region(),
                     [&] { lines_end = mapping.after_last_newline(size - ByteBlock::slack); })) {
      lines_end = 0;
    }
    Tasks tasks(mode_, kernel_, mapping, lines_end, options_.task_size, options_.threads);
    const Crew crew(tasks, options_.threads);
    if (options_.output_pipe >= 0 && !crew.empty()) enlarge_pipe(options_.output_pipe);
    const std::int64_t count = crew.empty() ? 0 : tasks.count();
    std::size_t seeked_to = 0;
    for (std::int64_t task = 0; task < count; ++task) {
      Slot& slot = tasks.result(task);
      if (slot.status == Slot::Status::fault) break;
      if (slot.status == Slot::Status::output) {
        // A file cut short within a page reads as zeros there, without a
        // fault: its size must still cover the task now that it is done.
        struct stat now;
        if (calls.fstat(fd, &now) != 0 || now.st_size < offset + static_cast<off_t>(slot.end)) break;
        // The offset goes ahead of the bytes written, as reading moves it
        // before they go out: a run that fails or is killed leaves it past them.
        if (slot.end > seeked_to) {
          seeked_to = std::min(slot.end + seek_every, size);
          if (calls.lseek(fd, offset + static_cast<off_t>(seeked_to), SEEK_SET) < 0) {
            return {RunResult::Failure::read, errno};
          }
        }
        // In pieces: a pipe's reader copies out while the next goes in.
        for (std::size_t at = 0; at < slot.written; at += write_piece) {
          const std::size_t piece = std::min(write_piece, slot.written - at);
          if (const int error = output.write({slot.out.data() + at, piece})) {
            return {RunResult::Failure::write, error};
          }
        }
        written_to = slot.end;
      } else if (slot.status == Slot::Status::hand_over) {
        // One line longer than a slot, written as the single-thread engine
        // would from a pipe, through its bounded hold buffer.
        std::size_t end = 0;
        if (!run_guarded(mapping.region(), [&] {
              end = mapping.find_newline(tasks.task_end(task) - 1, lines_end) + 1;
            })) {
          break;
        }
        if (calls.lseek(fd, offset + static_cast<off_t>(slot.begin), SEEK_SET) < 0) {
          return {RunResult::Failure::read, errno};
        }
        BoundedInput input(fd, calls, end - slot.begin);
        const RunResult result = StreamEngine(mode_, kernel_).run(input, output);
        if (result.failure != RunResult::Failure::none) return result;
        written_to = end - input.left();
        seeked_to = written_to;
        if (input.left() > 0) break;  // cut short: the rest is read
      }
      tasks.release(task);
    }
  }
  if (calls.lseek(fd, offset + static_cast<off_t>(written_to), SEEK_SET) < 0) {
    return {RunResult::Failure::read, errno};
  }
  return run_single(fd, output, calls);
}

RunResult ParallelEngine::run_single(int fd, Output& output, SystemCalls& calls) {
  MappedInput mapped(fd, calls);
  FdInput input(fd, calls);
  return StreamEngine(mode_, kernel_).run(input, output, &mapped);
}

}  // namespace keyfold
