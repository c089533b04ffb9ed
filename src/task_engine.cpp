#include "task_engine.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "file_source.hpp"
#include "line_bound_input.hpp"
#include "memory_limits.hpp"
#include "passes.hpp"
#include "pipe_size.hpp"
#include "stream_engine.hpp"

namespace keyfold {
namespace {

// Output goes out in writes of this size: a pipe's writer holds its lock for
// all of a write, so larger ones keep the reader waiting (a slot in one
// write took 1.7 times as long through a pipe to cat).
constexpr std::size_t write_piece = 64 << 10;
// With workers, pages the writer has passed are given back in batches of this
// size: each call interrupts every CPU running a worker.
constexpr std::size_t drop_batch = 8 << 20;
// What the whole process may hold with workers, whatever their number: the
// ring of slots, the mapped pages in flight and the program itself stay
// within 64 MiB.
constexpr std::size_t process_memory_bound = 56 << 20;
// Held whatever the worker count: the pages waiting to be given back in a
// batch, a large folio either side, the program and its stacks.
constexpr std::size_t fixed_memory = drop_batch + 2 * FileSource::map_block + (4 << 20);

// A task's lines may run this far past its size before the task goes through
// the stream engine: its slot holds this many input bytes.
std::size_t slot_limit(std::size_t task_size) { return 2 * task_size; }

struct Slot {
  enum class Kind {
    mapped,   // out[0, written) is the output of input [begin, end)
    read,     // input from `begin` to the first line start at or after `end`,
              // through the stream engine
    changed,  // the file no longer holds what the task read: from `begin` on
              // it is read
    end,      // no more tasks
  };
  std::atomic<std::int64_t> free_for{0};  // the task it may take next; -1: stopped
  std::atomic<std::int64_t> ready{-1};    // the task whose result it holds
  Kind kind = Kind::end;
  std::size_t begin = 0, end = 0;
  std::size_t written = 0;
  std::unique_ptr<char[]> out;
};

// The tasks of one run and the ring of slots their results wait in: task i
// in slot i % slot count. Tasks are cut in order under a lock, so that each
// boundary is decided once; a cut is a search for a newline a few bytes
// long, the pass over the task runs outside the lock.
class Tasks {
 public:
  Tasks(Mode mode, const Kernel& kernel, FileSource& source, std::size_t start,
        std::size_t part_end, std::size_t task_size, std::size_t slot_count)
      : mode_(mode),
        kernel_(kernel),
        source_(source),
        part_end_(part_end),
        task_size_(task_size),
        slot_limit_(slot_limit(task_size)),
        // A mapped task ends early enough for the kernels' reads past it.
        mapped_end_(source.size() > ByteBlock::slack ? source.size() - ByteBlock::slack : 0),
        slot_count_(static_cast<std::int64_t>(slot_count)),
        slots_(new Slot[slot_count]),
        next_start_(start) {
    for (std::int64_t i = 0; i < slot_count_; ++i) {
      slots_[i].free_for.store(i);
      // Its pages cost memory only once written.
      slots_[i].out.reset(new char[slot_limit_ + ByteBlock::slack]);
    }
  }

  // A worker's loop: the next task, until none is left or all stop.
  void work() {
    for (;;) {
      std::int64_t task = 0;
      Cut cut;
      {
        std::unique_lock lock(cut_lock_);
        cut_ready_.wait(lock, [this] { return cutting_ != Cutting::waiting || stopping_; });
        if (stopping_ || cutting_ == Cutting::over || changed_.load()) return;
        task = next_task_++;
        cut = cut_next();
      }
      // Cut before its slot is free, so that the next cut need not wait
      // for it: a worker holds one cut task at the most.
      Slot& slot = slots_[task % slot_count_];
      for (std::int64_t seen; (seen = slot.free_for.load(std::memory_order_acquire)) != task;) {
        if (seen < 0) return;
        slot.free_for.wait(seen, std::memory_order_acquire);
      }
      take(slot, cut);
      slot.ready.store(task, std::memory_order_release);
      slot.ready.notify_one();
      if (cut.kind == Slot::Kind::end || cut.kind == Slot::Kind::changed) return;
      source_.drop_before(written_before_.load(std::memory_order_acquire), drop_batch);
    }
  }

  // The calling thread's way when no worker runs: cuts and fills the task.
  Slot& run(std::int64_t task) {
    Cut cut;
    {
      const std::lock_guard lock(cut_lock_);
      next_task_ = task + 1;
      cut = cut_next();
    }
    Slot& slot = slots_[task % slot_count_];
    take(slot, cut);
    return slot;
  }

  // The writer's side: waits for the task's result.
  Slot& result(std::int64_t task) {
    Slot& slot = slots_[task % slot_count_];
    for (std::int64_t seen; (seen = slot.ready.load(std::memory_order_acquire)) != task;) {
      slot.ready.wait(seen, std::memory_order_acquire);
    }
    return slot;
  }

  // The task's output is out, and the input before `written_to`: its slot
  // goes on to the task a ring later.
  void release(std::int64_t task, std::size_t written_to) {
    written_before_.store(written_to, std::memory_order_release);
    Slot& slot = slots_[task % slot_count_];
    slot.free_for.store(task + slot_count_, std::memory_order_release);
    slot.free_for.notify_all();
  }

  // A read task has ended at the line start `end`: cutting goes on there.
  void resume_at(std::size_t end) {
    {
      const std::lock_guard lock(cut_lock_);
      next_start_ = end;
      cutting_ = Cutting::on;
    }
    cut_ready_.notify_all();
  }

  // No more tasks are taken; workers waiting for a slot or a cut return.
  void stop() {
    for (std::int64_t i = 0; i < slot_count_; ++i) {
      slots_[i].free_for.store(-1, std::memory_order_release);
      slots_[i].free_for.notify_all();
    }
    {
      const std::lock_guard lock(cut_lock_);
      stopping_ = true;
    }
    cut_ready_.notify_all();
  }

 private:
  enum class Cutting {
    on,
    waiting,  // for a read task to find where its lines end
    over,
  };

  struct Cut {
    Slot::Kind kind = Slot::Kind::end;
    std::size_t begin = 0, end = 0;
  };

  // Decides the task from next_start_ on. Under cut_lock_.
  Cut cut_next() {
    const std::size_t start = next_start_;
    if (start >= part_end_) {
      cutting_ = Cutting::over;
      return {Slot::Kind::end, start, start};
    }
    // The task's lines are those that start before `bound`: it ends after
    // the first newline at or after bound - 1.
    const std::size_t bound = std::min(start + task_size_, part_end_);
    const std::size_t search_end = std::min(start + slot_limit_, mapped_end_);
    bool fault = false;
    const std::optional<std::size_t> newline =
        bound - 1 < search_end ? source_.find_newline(bound - 1, search_end, &fault) : std::nullopt;
    if (fault) {
      cutting_ = Cutting::over;
      return {Slot::Kind::changed, start, start};
    }
    if (newline) {
      next_start_ = *newline + 1;
      return {Slot::Kind::mapped, start, next_start_};
    }
    // A line longer than a slot, or the bytes the mapping cannot take:
    // where the task ends is known once it has been read.
    cutting_ = Cutting::waiting;
    return {Slot::Kind::read, start, bound};
  }

  // Puts the cut task in its slot, run through the pass if it is mapped.
  void take(Slot& slot, const Cut& cut) {
    slot.kind = cut.kind;
    slot.begin = cut.begin;
    slot.end = cut.end;
    if (slot.kind == Slot::Kind::mapped) fill(slot);
  }

  // Runs the pass of the mode over a mapped task. Another process may be
  // changing the file meanwhile: the pass must still have found the task's
  // lines whole, every byte used, and the file must still hold them (a page
  // cut inside reads as zeros, with no fault).
  void fill(Slot& slot) {
    const char* const from = source_.data() + slot.begin;
    char* const to = slot.out.get();
    const std::size_t size = slot.end - slot.begin;
    const Mode mode = mode_;
    const Kernel& kernel = kernel_;
    PassStep step;
    const bool read = source_.guarded([&step, &kernel, mode, from, to, size] {
      if (mode == Mode::plain) {
        step = PlainPass(kernel).transform(to, from, size);
      } else {
        step = RotatePass(kernel).transform(to, from, size);
      }
    });
    if (!read || step.used != size || !source_.still_holds(slot.end)) {
      slot.kind = Slot::Kind::changed;
      // Not under cut_lock_: its holder may be waiting for a slot that the
      // writer frees only once this task is out.
      changed_.store(true);
      return;
    }
    slot.written = step.written;
  }

  const Mode mode_;
  const Kernel& kernel_;
  FileSource& source_;
  const std::size_t part_end_;
  const std::size_t task_size_;
  const std::size_t slot_limit_;
  const std::size_t mapped_end_;
  const std::int64_t slot_count_;
  std::unique_ptr<Slot[]> slots_;

  std::mutex cut_lock_;
  std::condition_variable cut_ready_;
  // Under cut_lock_:
  Cutting cutting_ = Cutting::on;
  bool stopping_ = false;
  std::size_t next_start_;
  std::int64_t next_task_ = 0;

  std::atomic<bool> changed_{false};  // a task found the file changed: no more cuts
  std::atomic<std::size_t> written_before_{0};  // input no task will read again
};

// The worker threads, stopped and joined on every way out.
class Crew {
 public:
  Crew(Tasks& tasks, unsigned threads) : tasks_(tasks) {
    try {
      for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([&tasks] { tasks.work(); });
    } catch (const std::exception&) {
      // Fewer workers do the same work; with none the calling thread does.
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

RunResult seek(int fd, off_t offset, SystemCalls& calls) {
  if (calls.lseek(fd, offset, SEEK_SET) < 0) return {RunResult::Failure::read, errno};
  return {};
}

}  // namespace

unsigned workers_within_memory(unsigned wanted, std::size_t task_size, std::size_t obtainable) {
  const std::size_t bound = std::min(obtainable, process_memory_bound);
  if (bound <= fixed_memory) return 0;
  // Two slots of the ring each, and the input pages of the tasks in flight.
  const std::size_t per_worker = 2 * slot_limit(task_size) + 2 * task_size;
  return static_cast<unsigned>(std::min<std::size_t>(wanted, (bound - fixed_memory) / per_worker));
}

RunResult TaskEngine::run(int fd, Output& output, SystemCalls& calls) {
  struct stat status;
  const off_t offset = calls.lseek(fd, 0, SEEK_CUR);
  if (offset < 0 || calls.fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    FdInput input(fd, calls);
    return StreamEngine(mode_, kernel_).run(input, output);
  }
  const std::size_t size =
      status.st_size > offset ? static_cast<std::size_t>(status.st_size - offset) : 0;
  const std::size_t part_end = options_.part_end;
  const bool whole = options_.part_begin == 0 && part_end == EngineOptions::whole_file;
  // Reads from `begin`, or from the first line start at or after it, to the
  // part's end: where the mapping cannot serve.
  const auto read_lines = [&](std::size_t begin, bool at_line_start) -> RunResult {
    FdInput input(fd, calls);
    if (!at_line_start && begin > 0) {
      // The line start after the first newline from byte begin - 1 on.
      if (const RunResult sought = seek(fd, offset + static_cast<off_t>(begin - 1), calls);
          sought.failure != RunResult::Failure::none) {
        return sought;
      }
      LineBoundInput skipped(input, 1);
      char scratch[64 << 10];
      ReadResult got;
      while ((got = skipped.read(scratch)).bytes > 0) {
      }
      if (got.error) return {RunResult::Failure::read, got.error};
      if (skipped.input_ended()) return {};  // no line starts there
      begin += skipped.taken() - 1;
    }
    if (begin >= part_end) return seek(fd, offset + static_cast<off_t>(begin), calls);
    if (const RunResult sought = seek(fd, offset + static_cast<off_t>(begin), calls);
        sought.failure != RunResult::Failure::none) {
      return sought;
    }
    StreamEngine engine(mode_, kernel_);
    if (part_end == EngineOptions::whole_file) return engine.run(input, output);
    LineBoundInput lines(input, part_end - begin);
    const RunResult result = engine.run(lines, output);
    if (result.failure != RunResult::Failure::none) return result;
    return seek(fd, offset + static_cast<off_t>(begin + lines.taken()), calls);
  };

  if ((whole && size < std::max<std::size_t>(options_.map_from, 1)) || options_.task_size < 1 ||
      !install_bus_guard(calls)) {
    return read_lines(options_.part_begin, false);
  }
  std::size_t written_to = 0;  // input bytes whose output is out
  std::size_t read_from = 0;   // where reading takes over, if it must
  bool read_rest = false;
  {
    FileSource source(fd, offset, size, calls);
    if (!source.mapped()) return read_lines(options_.part_begin, false);
    std::size_t start = options_.part_begin;
    if (start > 0) {
      bool fault = false;
      const std::optional<std::size_t> newline = source.find_newline(start - 1, size, &fault);
      if (fault) return read_lines(start, false);
      start = newline ? *newline + 1 : size;
    }
    const std::size_t wanted = size - std::min(size, start) >= options_.threshold ? options_.threads : 0;
    const unsigned workers =
        wanted > 1 ? workers_within_memory(wanted, options_.task_size, obtainable_memory()) : 0;
    Tasks tasks(mode_, kernel_, source, start, part_end, options_.task_size,
                workers > 0 ? 2 * workers + 2 : 1);
    const Crew crew(tasks, workers);
    if (options_.output_pipe >= 0 && !crew.empty()) enlarge_pipe(options_.output_pipe);
    written_to = start;
    for (std::int64_t task = 0;; ++task) {
      Slot& slot = crew.empty() ? tasks.run(task) : tasks.result(task);
      if (slot.kind == Slot::Kind::end) break;
      if (slot.kind == Slot::Kind::changed) {
        read_rest = true;
        read_from = slot.begin;
        break;
      }
      if (slot.kind == Slot::Kind::mapped) {
        // The offset goes ahead of the bytes written, as reading moves it
        // before they go out: a run that fails or is killed leaves it past
        // them, by a task at the most.
        if (const RunResult sought = seek(fd, offset + static_cast<off_t>(slot.end), calls);
            sought.failure != RunResult::Failure::none) {
          return sought;
        }
        // In pieces: a pipe's reader copies out while the next goes in.
        for (std::size_t at = 0; at < slot.written; at += write_piece) {
          const std::size_t piece = std::min(write_piece, slot.written - at);
          if (const int error = output.write({slot.out.get() + at, piece})) {
            return {RunResult::Failure::write, error};
          }
        }
        written_to = slot.end;
        if (crew.empty()) source.drop_before(written_to, FileSource::map_block);
      } else {
        if (const RunResult sought = seek(fd, offset + static_cast<off_t>(slot.begin), calls);
            sought.failure != RunResult::Failure::none) {
          return sought;
        }
        FdInput input(fd, calls);
        LineBoundInput lines(input, slot.end - slot.begin);
        const RunResult result = StreamEngine(mode_, kernel_).run(lines, output);
        if (result.failure != RunResult::Failure::none) return result;
        written_to = slot.begin + lines.taken();
        if (lines.input_ended()) break;
        tasks.resume_at(written_to);
      }
      tasks.release(task, written_to);
    }
  }
  if (read_rest) return read_lines(read_from, true);
  return seek(fd, offset + static_cast<off_t>(written_to), calls);
}

}  // namespace keyfold
