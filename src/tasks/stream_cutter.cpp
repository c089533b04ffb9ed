#include "stream_cutter.hpp"

#include <cstring>

namespace keyfold {

template <class Pass>
StreamCutter<Pass>::StreamCutter(const Kernel& kernel, Input& stream, std::size_t task_size)
    : kernel_(kernel), stream_(stream), slot_limit_(slot_limit(task_size)), carry_(new char[slot_limit_]) {}

template <class Pass>
typename StreamCutter<Pass>::Scratch StreamCutter<Pass>::scratch() const {
  return Scratch(new char[slot_limit_ + ByteBlock::slack]);
}

template <class Pass>
typename StreamCutter<Pass>::Cut StreamCutter<Pass>::cut(const Scratch& scratch, Cutting& cutting) {
  // The bytes held from the last cut come first, then reads until the pass
  // lets some out. The held bytes may let some out already (those that came
  // in the read that ended a long line): they make a task without waiting
  // for a read.
  const typename Pass::State start = state_;
  if (ending_) {
    cutting = Cutting::over;
    return {.task = {.kind = Task::Kind::end, .end = 0, .error = end_error_, .start = start}};
  }
  char* const in = scratch.get();
  std::size_t filled = carried_;
  std::memcpy(in, carry_.get(), filled);
  // A pass that has let nothing out holds all it was given, and looks on
  // after it once a read brings more: each byte is looked at once.
  Pass pass(kernel_, start);
  for (;;) {
    const typename Pass::Step step = pass.plan(in, filled);
    pass.commit(step);
    if (step.used > 0) {
      state_ = pass.state();
      carried_ = step.kept;
      std::memcpy(carry_.get(), in + step.used, carried_);
      return {.task = {.kind = Task::Kind::bytes, .end = step.used, .error = 0, .start = start}, .in = in};
    }
    if (filled == slot_limit_) {
      // Nothing to let out in a slot's worth: the writer reads on to the
      // line's end, from the held bytes, which start a line or a field.
      cutting = Cutting::waiting;
      return {.task = {.kind = Task::Kind::long_line, .end = filled, .error = 0, .start = start}, .in = in};
    }
    const ReadResult got = stream_.read({in + filled, slot_limit_ - filled});
    if (got.bytes == 0) {
      // The bytes held end the input, as after a failed read.
      if (filled == 0) {
        cutting = Cutting::over;
        return {.task = {.kind = Task::Kind::end, .end = 0, .error = got.error, .start = start}};
      }
      end_error_ = got.error;
      ending_ = true;
      return {.task = {.kind = Task::Kind::last, .end = filled, .error = 0, .start = start}, .in = in};
    }
    read_so_far_.fetch_add(got.bytes, std::memory_order_relaxed);
    filled += got.bytes;
  }
}

template <class Pass>
void StreamCutter<Pass>::fill(Slot<Task>& slot, const Cut& cut) {
  slot.task = cut.task;
  char* const to = slot.out.get();
  const std::size_t size = cut.task.end;
  if (cut.task.kind == Task::Kind::long_line) {
    std::memcpy(to, cut.in, size);
  } else if (cut.task.kind == Task::Kind::bytes || cut.task.kind == Task::Kind::last) {
    Pass pass(kernel_, cut.task.start);
    const typename Pass::Step step = pass.transform(to, cut.in, size);
    slot.written = step.written;
    if (cut.task.kind == Task::Kind::last) {
      // The input's last bytes, as the end of input leaves them.
      pass.commit(step);
      slot.written += pass.finish(to + step.written, cut.in + step.used, size - step.used);
    }
  }
}

template <class Pass>
void StreamCutter<Pass>::restart_with(std::span<const char> after) {
  std::memcpy(carry_.get(), after.data(), after.size());
  // After a line's end: a line start, with bytes not looked at yet.
  state_ = {};
  carried_ = after.size();
}

template class StreamCutter<PlainPass>;
template class StreamCutter<RotatePass>;

}  // namespace keyfold
