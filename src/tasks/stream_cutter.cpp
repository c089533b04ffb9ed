#include "stream_cutter.hpp"

#include <cstring>

#include "passes.hpp"

namespace keyfold {

StreamCutter::StreamCutter(const Kernel& kernel, Input& stream, std::size_t task_size)
    : kernel_(kernel), stream_(stream), slot_limit_(slot_limit(task_size)), carry_(new char[slot_limit_]) {}

StreamCutter::Scratch StreamCutter::scratch() const { return Scratch(new char[slot_limit_ + ByteBlock::slack]); }

StreamCutter::Cut StreamCutter::cut(const Scratch& scratch, Cutting& cutting) {
  // The bytes carried from the last read come first, then reads until one
  // brings a newline; the bytes after the last newline are carried on. The
  // carried bytes may hold whole lines already (those that came in the read
  // that ended a long line): they make a task without waiting for a read.
  if (ending_) {
    cutting = Cutting::over;
    return {.task = {.kind = Task::Kind::end, .error = end_error_}};
  }
  char* const in = scratch.get();
  std::size_t filled = carried_;
  std::memcpy(in, carry_.get(), filled);
  carried_ = 0;
  for (std::size_t searched = 0;;) {
    if (const void* newline = memrchr(in + searched, '\n', filled - searched)) {
      const auto end = static_cast<std::size_t>(static_cast<const char*>(newline) - in) + 1;
      carried_ = filled - end;
      std::memcpy(carry_.get(), in + end, carried_);
      return {.task = {.kind = Task::Kind::lines, .end = end}, .in = in};
    }
    if (filled == slot_limit_) {
      cutting = Cutting::waiting;
      return {.task = {.kind = Task::Kind::long_line, .end = filled}, .in = in};
    }
    const ReadResult got = stream_.read({in + filled, slot_limit_ - filled});
    if (got.bytes == 0) {
      // The bytes held end the input, as after a failed read.
      if (filled == 0) {
        cutting = Cutting::over;
        return {.task = {.kind = Task::Kind::end, .error = got.error}};
      }
      end_error_ = got.error;
      ending_ = true;
      return {.task = {.kind = Task::Kind::last, .end = filled}, .in = in};
    }
    read_so_far_.fetch_add(got.bytes, std::memory_order_relaxed);
    searched = filled;
    filled += got.bytes;
  }
}

void StreamCutter::fill(Slot<Task>& slot, const Cut& cut) {
  slot.task = cut.task;
  char* const to = slot.out.get();
  const std::size_t size = cut.task.end;
  if (cut.task.kind == Task::Kind::long_line) {
    std::memcpy(to, cut.in, size);
  } else if (cut.task.kind == Task::Kind::lines || cut.task.kind == Task::Kind::last) {
    RotatePass pass(kernel_);
    const PassStep step = pass.transform(to, cut.in, size);
    slot.written = step.written;
    if (cut.task.kind == Task::Kind::last) {
      // The input's last bytes, a line without its newline, as the end of
      // input leaves them.
      pass.commit(step);
      slot.written += pass.finish(to + step.written, cut.in + step.used, size - step.used);
    }
  }
}

void StreamCutter::restart_with(std::span<const char> after) {
  std::memcpy(carry_.get(), after.data(), after.size());
  carried_ = after.size();
}

}  // namespace keyfold
