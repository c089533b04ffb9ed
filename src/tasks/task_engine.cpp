#include "task_engine.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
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
#include "positional_output.hpp"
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
              // through the stream engine; from a stream, the line whose
              // start is out[0, end), read on to its end
    changed,  // the file no longer holds what the task read: from `begin` on
              // it is read
    last,     // from a stream, out[0, written) is the output of the input's
              // last `end` bytes, a line without its newline
    end,      // no more tasks; from a stream, `error` is that of the read
  };
  std::atomic<std::int64_t> free_for{0};  // the task it may take next; -1: stopped
  std::atomic<std::int64_t> ready{-1};    // the task whose result it holds
  Kind kind = Kind::end;
  std::size_t begin = 0, end = 0;
  std::size_t written = 0;
  std::unique_ptr<char[]> out;  // from a stream, for a read task: the line's start
  int error = 0;
  // With output by position: the task whose output has been written into the
  // file, or failed to be (the errno in place_error).
  std::atomic<std::int64_t> placed_for{-1};
  int place_error = 0;
  std::int64_t filled_for = -1;  // rotated, under place_lock_: filled, not placed yet
  std::size_t output_at = 0;
};

// The tasks of one run and the ring of slots their results wait in: task i
// in slot i % slot count. Tasks are cut in order under a lock, so that each
// boundary is decided once; a cut is a search for a newline a few bytes
// long, the pass over the task runs outside the lock. From a stream, a cut
// is a read: the whole lines of one read, after the line the last one left
// unfinished, make a task, so that a line goes out once it has been read.
class Tasks {
 public:
  Tasks(Mode mode, const Kernel& kernel, FileSource& source, std::size_t start,
        std::size_t part_end, std::size_t task_size, std::size_t slot_count)
      : Tasks(mode, kernel, &source, nullptr, start, part_end, task_size, slot_count) {}
  Tasks(Mode mode, const Kernel& kernel, Input& stream, std::size_t task_size,
        std::size_t slot_count)
      : Tasks(mode, kernel, nullptr, &stream, 0, EngineOptions::whole_file, task_size, slot_count) {}

 private:
  Tasks(Mode mode, const Kernel& kernel, FileSource* source, Input* stream, std::size_t start,
        std::size_t part_end, std::size_t task_size, std::size_t slot_count)
      : mode_(mode),
        kernel_(kernel),
        source_(source),
        stream_(stream),
        part_end_(part_end),
        task_size_(task_size),
        slot_limit_(slot_limit(task_size)),
        // A mapped task ends early enough for the kernels' reads past it.
        mapped_end_(source && source->size() > ByteBlock::slack ? source->size() - ByteBlock::slack
                                                                : 0),
        slot_count_(static_cast<std::int64_t>(slot_count)),
        slots_(new Slot[slot_count]),
        next_start_(start) {
    for (std::int64_t i = 0; i < slot_count_; ++i) {
      slots_[i].free_for.store(i);
      // Its pages cost memory only once written.
      slots_[i].out.reset(new char[slot_limit_ + ByteBlock::slack]);
    }
    if (stream_) carry_.reset(new char[slot_limit_]);
    own_input_ = stream_input();
  }

 public:

  // A worker's loop: the next task, until none is left or all stop.
  void work() {
    // From a stream, this thread's cuts read into its own buffer.
    const std::unique_ptr<char[]> input = stream_input();
    for (;;) {
      std::int64_t task = 0;
      Cut cut;
      {
        std::unique_lock lock(cut_lock_);
        cut_ready_.wait(lock, [this] { return cutting_ != Cutting::waiting || stopping_; });
        if (stopping_ || cutting_ == Cutting::over || changed_.load()) return;
        task = next_task_++;
        cut = cut_next(input.get());
      }
      // Cut before its slot is free, so that the next cut need not wait
      // for it: a worker holds one cut task at the most.
      Slot& slot = slots_[task % slot_count_];
      for (std::int64_t seen; (seen = slot.free_for.load(std::memory_order_acquire)) != task;) {
        if (seen < 0) return;
        slot.free_for.wait(seen, std::memory_order_acquire);
      }
      take(slot, cut);
      // Read before the slot is published: once it is, the writer may write
      // it out and hand it to the next worker's take(). Output by position
      // keeps the slot until place() has written from it.
      const bool to_place = positional_ && slot.kind == Slot::Kind::mapped;
      slot.ready.store(task, std::memory_order_release);
      slot.ready.notify_one();
      if (to_place) place(slot, task);
      if (cut.kind == Slot::Kind::end || cut.kind == Slot::Kind::changed) return;
      if (source_) source_->drop_before(written_before_.load(std::memory_order_acquire), drop_batch);
    }
  }

  // The calling thread's way when no worker runs: cuts and fills the task.
  Slot& run(std::int64_t task) {
    Cut cut;
    {
      const std::lock_guard lock(cut_lock_);
      next_task_ = task + 1;
      cut = cut_next(own_input_.get());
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

  // The writer's side of output by position: waits for the task's output to
  // be in the file; 0 or the errno of the write.
  int placed(std::int64_t task) {
    Slot& slot = slots_[task % slot_count_];
    for (std::int64_t seen; (seen = slot.placed_for.load(std::memory_order_acquire)) != task;) {
      slot.placed_for.wait(seen, std::memory_order_acquire);
    }
    return slot.place_error;
  }

  // Writing by position has ended: the tasks filled and waiting for the one
  // before them to be placed never will be.
  void stop_placing() {
    const std::lock_guard lock(place_lock_);
    placing_stopped_ = true;
    for (std::int64_t i = 0; i < slot_count_; ++i) {
      Slot& slot = slots_[i];
      if (slot.filled_for >= place_frontier_ && slot.placed_for.load() != slot.filled_for) {
        cancel_placing(slot, slot.filled_for);
      }
    }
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

  // From a stream, a read task's line has ended, and `after` came with its
  // last read: cutting goes on with those bytes in front.
  void resume_with(std::span<const char> after) {
    {
      const std::lock_guard lock(cut_lock_);
      std::memcpy(carry_.get(), after.data(), after.size());
      carried_ = after.size();
      cutting_ = Cutting::on;
    }
    cut_ready_.notify_all();
  }

  // Workers write the output of their tasks into `output` themselves, from
  // its start on.
  void write_by_position(PositionalOutput& output) {
    positional_ = &output;
    positional_start_ = next_start_;
  }

  // Bytes read from the stream so far.
  std::size_t stream_read() const { return stream_read_.load(std::memory_order_relaxed); }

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
    ending,   // from a stream: the last task is cut, the next one ends
    over,
  };

  struct Cut {
    Slot::Kind kind = Slot::Kind::end;
    std::size_t begin = 0, end = 0;
    // From a stream: the task's input, in the cutting thread's own buffer,
    // and the error of the read that ended the stream.
    const char* in = nullptr;
    int error = 0;
  };

  // A buffer for a thread's cuts from a stream, or nothing.
  std::unique_ptr<char[]> stream_input() const {
    return stream_ ? std::unique_ptr<char[]>(new char[slot_limit_ + ByteBlock::slack]) : nullptr;
  }

  // Decides the task from next_start_ on; from a stream, reads it into
  // `input`. Under cut_lock_.
  Cut cut_next(char* input) {
    if (stream_) return cut_stream(input);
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
        bound - 1 < search_end ? source_->find_newline(bound - 1, search_end, &fault) : std::nullopt;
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

  // Reads the next task from the stream into `in`: the bytes carried from
  // the last read, then reads until one brings a newline; the bytes after
  // the last newline are carried on. The carried bytes may hold whole lines
  // already (those that came in the read that ended a long line): they make
  // a task without waiting for a read. Under cut_lock_.
  Cut cut_stream(char* in) {
    if (cutting_ == Cutting::ending) {
      cutting_ = Cutting::over;
      return {.kind = Slot::Kind::end, .error = stream_end_error_};
    }
    std::size_t filled = carried_;
    std::memcpy(in, carry_.get(), filled);
    carried_ = 0;
    for (std::size_t searched = 0;;) {
      if (const void* newline = memrchr(in + searched, '\n', filled - searched)) {
        const auto end = static_cast<std::size_t>(static_cast<const char*>(newline) - in) + 1;
        carried_ = filled - end;
        std::memcpy(carry_.get(), in + end, carried_);
        return {.kind = Slot::Kind::mapped, .end = end, .in = in};
      }
      if (filled == slot_limit_) {
        // A line longer than a slot: read on to its end by the writer.
        cutting_ = Cutting::waiting;
        return {.kind = Slot::Kind::read, .end = filled, .in = in};
      }
      const ReadResult got = stream_->read({in + filled, slot_limit_ - filled});
      if (got.bytes == 0) {
        // The bytes held end the input, as after a failed read.
        if (filled == 0) {
          cutting_ = Cutting::over;
          return {.kind = Slot::Kind::end, .error = got.error};
        }
        stream_end_error_ = got.error;
        cutting_ = Cutting::ending;
        return {.kind = Slot::Kind::last, .end = filled, .in = in};
      }
      stream_read_.fetch_add(got.bytes, std::memory_order_relaxed);
      searched = filled;
      filled += got.bytes;
    }
  }

  // Puts the cut task in its slot, run through the pass if it has lines.
  void take(Slot& slot, const Cut& cut) {
    slot.kind = cut.kind;
    slot.begin = cut.begin;
    slot.end = cut.end;
    slot.error = cut.error;
    if (slot.kind == Slot::Kind::mapped || slot.kind == Slot::Kind::last) {
      fill(slot, cut.in);
    } else if (slot.kind == Slot::Kind::read && cut.in) {
      std::memcpy(slot.out.get(), cut.in, cut.end);
    }
  }

  // Runs the pass of the mode over a mapped task. Another process may be
  // changing the file meanwhile: the pass must still have found the task's
  // lines whole, every byte used, and the file must still hold them (a page
  // cut inside reads as zeros, with no fault). From a stream, over `in`.
  void fill(Slot& slot, const char* in) {
    if (stream_) return fill_stream(slot, in);
    const std::span<const char> input = source_->bytes(slot.begin, slot.end);
    const char* const from = input.data();
    char* const to = slot.out.get();
    const std::size_t size = input.size();
    const Mode mode = mode_;
    const Kernel& kernel = kernel_;
    PassStep step;
    const bool read = source_->guarded([&step, &kernel, mode, from, to, size] {
      if (mode == Mode::plain) {
        step = PlainPass(kernel).transform(to, from, size);
      } else {
        step = RotatePass(kernel).transform(to, from, size);
      }
    });
    if (!read || step.used != size || !source_->still_holds(slot.end)) {
      slot.kind = Slot::Kind::changed;
      // Not under cut_lock_: its holder may be waiting for a slot that the
      // writer frees only once this task is out.
      changed_.store(true);
      return;
    }
    slot.written = step.written;
  }

  // Writes a filled task's output where it goes in the file: in plain mode at
  // its input's place, as each line keeps its size. Rotated, it goes after
  // the task before it, known once that one is filled: whoever fills the
  // first task not placed places it and every filled one after it, so that
  // no worker waits for another.
  void place(Slot& slot, std::int64_t task) {
    if (mode_ == Mode::plain) {
      slot.output_at = slot.begin - positional_start_;
      return write_placed(slot, task);
    }
    std::int64_t first = 0, last = 0;
    {
      const std::lock_guard lock(place_lock_);
      if (placing_stopped_) return cancel_placing(slot, task);
      slot.filled_for = task;
      if (task != place_frontier_) return;
      first = place_frontier_;
      for (Slot* next = &slot; next->filled_for == place_frontier_;
           next = &slots_[place_frontier_ % slot_count_]) {
        next->output_at = place_next_at_;
        place_next_at_ += next->written;
        ++place_frontier_;
      }
      last = place_frontier_;
    }
    for (std::int64_t placed = first; placed < last; ++placed) {
      write_placed(slots_[placed % slot_count_], placed);
    }
  }

  void cancel_placing(Slot& slot, std::int64_t task) {
    slot.place_error = ECANCELED;
    slot.placed_for.store(task, std::memory_order_release);
    slot.placed_for.notify_all();
  }

  void write_placed(Slot& slot, std::int64_t task) {
    slot.place_error = positional_->write_at(slot.output_at, {slot.out.get(), slot.written});
    slot.placed_for.store(task, std::memory_order_release);
    slot.placed_for.notify_all();
  }

  // The pass over a task read from the stream; the input's last bytes, a
  // line without its newline, as the end of input leaves them.
  // Rotation only (see TaskEngine::run).
  void fill_stream(Slot& slot, const char* from) {
    char* const to = slot.out.get();
    RotatePass pass(kernel_);
    const PassStep step = pass.transform(to, from, slot.end);
    slot.written = step.written;
    if (slot.kind == Slot::Kind::last) {
      pass.commit(step);
      slot.written += pass.finish(to + step.written, from + step.used, slot.end - step.used);
    }
  }

  const Mode mode_;
  const Kernel& kernel_;
  FileSource* const source_;
  Input* const stream_;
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
  std::unique_ptr<char[]> own_input_;  // from a stream: the calling thread's for its cuts
  std::unique_ptr<char[]> carry_;  // from a stream: what the last read left after its lines
  std::size_t carried_ = 0;
  int stream_end_error_ = 0;  // of the read that ended the stream after a last task
  std::atomic<std::size_t> stream_read_{0};
  PositionalOutput* positional_ = nullptr;
  std::size_t positional_start_ = 0;
  std::mutex place_lock_;
  // Under place_lock_: the first task not placed, and where its output goes.
  std::int64_t place_frontier_ = 0;
  std::size_t place_next_at_ = 0;
  bool placing_stopped_ = false;

  std::atomic<bool> changed_{false};  // a task found the file changed: no more cuts
  std::atomic<std::size_t> written_before_{0};  // input no task will read again
};

// The worker threads, stopped and joined on every way out.
class Crew {
 public:
  Crew(Tasks& tasks, unsigned threads) : tasks_(tasks) {
    // The signals a user sends to stop keyfold go to the calling thread, not
    // to a worker, whose write the handler may have to wait for.
    sigset_t stopping, before;
    sigemptyset(&stopping);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopping, signal);
    pthread_sigmask(SIG_BLOCK, &stopping, &before);
    try {
      for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([&tasks] { tasks.work(); });
    } catch (const std::exception&) {
      // Fewer workers do the same work; with none the calling thread does.
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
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

// A descriptor that is not a regular file, read by the workers' cuts: a read
// waits for the descriptor or for a stop, which breaks it off.
class StoppableInput final : public Input {
 public:
  StoppableInput(int fd, SystemCalls& calls) : input_(fd, calls), fd_(fd), calls_(calls), wake_(wake_up()) {}
  ~StoppableInput() override {
    if (wake_ >= 0) close(wake_);
  }
  StoppableInput(const StoppableInput&) = delete;
  StoppableInput& operator=(const StoppableInput&) = delete;

  ReadResult read(std::span<char> into) override {
    if (wake_ >= 0) {
      pollfd ready[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      while (calls_.poll(ready, 2, -1) < 0) {
        if (errno != EINTR) return {0, errno};
      }
      if (ready[1].revents != 0) return {0, ECANCELED};
    }
    return input_.read(into);
  }

  // An event descriptor past the standard ones, which may be closed: it must
  // not take their place.
  static int wake_up() {
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake >= 0 && wake <= STDERR_FILENO) {
      const int moved = fcntl(wake, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      close(wake);
      wake = moved;
    }
    return wake;
  }

  void stop() {
    const std::uint64_t one = 1;
    if (wake_ >= 0 && ::write(wake_, &one, sizeof one) < 0) {
      // Full already: a stop is pending.
    }
  }

 private:
  FdInput input_;
  const int fd_;
  SystemCalls& calls_;
  const int wake_;  // -1: reads are not broken off
};

namespace {

// The writer's side of output by position: the tasks the workers wrote are
// committed in order. Anything else ends it: the file is cut back to what
// was committed and the offset left there, for the in-order writes from
// then on.
class ByPosition {
 public:
  explicit ByPosition(PositionalOutput* output) : output_(output), on_(output != nullptr) {}

  // Whether the task's output, which its worker wrote, is committed; if not,
  // it goes out in order, unless `error` is set: the worker's write failed,
  // and the file holds the output before the task and nothing after it.
  bool commit(Tasks& tasks, std::int64_t task, const Slot& slot, int& error) {
    if (!output_) return false;
    // Once ended too: the slot goes on to another task only once no worker
    // writes from it.
    const int placed = tasks.placed(task);
    if (!on_) return false;
    if (placed) {
      error = placed;
      end(tasks);
      return false;
    }
    if (output_->commit(end_ + slot.written)) {
      end_ += slot.written;
      return true;
    }
    on_ = false;  // cut by someone else: the offset is where this task goes
    return false;
  }

  int end(Tasks& tasks) {
    if (!on_) return 0;
    on_ = false;
    const int error = output_->finish();
    tasks.stop_placing();
    return error;
  }

 private:
  PositionalOutput* output_;
  bool on_;
  std::size_t end_ = 0;  // of the output committed
};

// A filled task's output: committed if written by position, else written in
// order, in pieces (a pipe's reader copies out while the next goes in).
int write_task(Tasks& tasks, std::int64_t task, const Slot& slot, ByPosition& by_position,
               Output& output) {
  int error = 0;
  if (by_position.commit(tasks, task, slot, error) || error) return error;
  for (std::size_t at = 0; at < slot.written; at += write_piece) {
    const std::size_t piece = std::min(write_piece, slot.written - at);
    if (const int failed = output.write({slot.out.get() + at, piece})) return failed;
  }
  return 0;
}

// A stream's line longer than a slot: the bytes of it the cut read, then the
// stream on to the line's end. What the read that ends it brings after the
// line is left for the next cut.
class LongLineInput final : public Input {
 public:
  LongLineInput(std::span<const char> head, Input& stream, std::size_t most_after)
      : head_(head), stream_(stream), most_after_(most_after) {}

  ReadResult read(std::span<char> into) override {
    if (!head_.empty()) {
      const std::size_t size = std::min(into.size(), head_.size());
      std::memcpy(into.data(), head_.data(), size);
      head_ = head_.subspan(size);
      return {size, 0};
    }
    if (line_ended_) return {};
    // No more after the line than the next cut can take.
    ReadResult got = stream_.read(into.first(std::min(into.size(), most_after_ + 1)));
    if (got.bytes == 0) {
      input_ended_ = true;
      return got;
    }
    if (const void* newline = std::memchr(into.data(), '\n', got.bytes)) {
      const std::size_t size = static_cast<std::size_t>(static_cast<const char*>(newline) - into.data()) + 1;
      after_.assign(into.data() + size, got.bytes - size);
      got.bytes = size;
      line_ended_ = true;
    }
    return got;
  }

  bool input_ended() const { return input_ended_; }
  std::span<const char> after() const { return after_; }

 private:
  std::span<const char> head_;
  Input& stream_;
  const std::size_t most_after_;
  std::string after_;
  bool line_ended_ = false;
  bool input_ended_ = false;
};

RunResult seek(int fd, off_t offset, SystemCalls& calls) {
  if (calls.lseek(fd, offset, SEEK_SET) < 0) return {RunResult::Failure::read, errno};
  return {};
}

}  // namespace

unsigned workers_within_memory(unsigned wanted, std::size_t task_size, std::size_t obtainable) {
  const std::size_t bound = std::min(obtainable, process_memory_bound);
  if (bound <= fixed_memory) return 0;
  // Two slots of the ring each, and the input pages of the tasks in flight
  // (from a stream, the worker's own buffer of a slot's size, no more).
  const std::size_t per_worker = 2 * slot_limit(task_size) + 2 * task_size;
  return static_cast<unsigned>(std::min<std::size_t>(wanted, (bound - fixed_memory) / per_worker));
}

RunResult TaskEngine::run(int fd, Output& output, SystemCalls& calls) {
  struct stat status;
  const off_t offset = calls.lseek(fd, 0, SEEK_CUR);
  if (offset < 0 || calls.fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    StoppableInput input(fd, calls);
    return run_stream(input, output, &input);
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
    // Taken before the workers start, who write into it; ended on every way out.
    const std::unique_ptr<PositionalOutput> positional =
        workers > 0 && options_.output_fd >= 0
            ? PositionalOutput::take(options_.output_fd, std::min(size, part_end) - std::min(size, start), calls)
            : nullptr;
    if (positional) tasks.write_by_position(*positional);
    const Crew crew(tasks, workers);
    if (options_.output_fd >= 0 && !crew.empty()) enlarge_pipe(options_.output_fd);
    ByPosition by_position(crew.empty() ? nullptr : positional.get());
    if (crew.empty() && positional) positional->finish();
    written_to = start;
    for (std::int64_t task = 0;; ++task) {
      Slot& slot = crew.empty() ? tasks.run(task) : tasks.result(task);
      if (slot.kind != Slot::Kind::mapped) {
        if (const int error = by_position.end(tasks)) return {RunResult::Failure::write, error};
      }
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
        if (const int error = write_task(tasks, task, slot, by_position, output)) {
          return {RunResult::Failure::write, error};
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

namespace keyfold {

RunResult TaskEngine::run(Input& input, Output& output) { return run_stream(input, output, nullptr); }

RunResult TaskEngine::run_stream(Input& input, Output& output, StoppableInput* stoppable) {
  const unsigned workers =
      options_.threads > 1
          ? workers_within_memory(options_.threads, options_.task_size, obtainable_memory())
          : 0;
  // Plain mode lets out an unfinished first field up to its first capital as
  // soon as it is read, which tasks of whole lines would hold: it stays on
  // one thread, where it is as fast into /dev/null.
  if (workers == 0 || options_.task_size < 1 || mode_ == Mode::plain) {
    return StreamEngine(mode_, kernel_).run(input, output);
  }
  Tasks tasks(mode_, kernel_, input, options_.task_size, 2 * workers + 2);
  // Workers start once the input has shown itself long; until then the
  // calling thread does each task as it is read.
  // Output by position gains nothing here: the one thread that reads is the
  // bound (see the README).
  ByPosition in_order(nullptr);
  std::optional<Crew> crew;
  // Before the crew is joined, on every way out: a worker may be waiting in
  // a read, holding the cut lock, for input that is slow to come.
  const struct Stopper {
    StoppableInput* input;
    ~Stopper() {
      if (input) input->stop();
    }
  } stopper{stoppable};
  for (std::int64_t task = 0;; ++task) {
    if (!crew && tasks.stream_read() >= options_.stream_threshold) {
      crew.emplace(tasks, workers);
      if (options_.output_fd >= 0 && !crew->empty()) enlarge_pipe(options_.output_fd);
    }
    Slot& slot = crew && !crew->empty() ? tasks.result(task) : tasks.run(task);
    if (slot.kind == Slot::Kind::end) {
      if (slot.error) return {RunResult::Failure::read, slot.error};
      return {};
    }
    if (slot.kind == Slot::Kind::read) {
      LongLineInput line({slot.out.get(), slot.end}, input, slot_limit(options_.task_size) - 1);
      const RunResult result = StreamEngine(mode_, kernel_).run(line, output);
      if (result.failure != RunResult::Failure::none || line.input_ended()) return result;
      tasks.resume_with(line.after());
    } else if (const int error = write_task(tasks, task, slot, in_order, output)) {
      return {RunResult::Failure::write, error};
    }
    tasks.release(task, 0);
  }
}

}  // namespace keyfold
