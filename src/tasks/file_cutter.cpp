#include "file_cutter.hpp"

#include <algorithm>
#include <optional>

#include "passes.hpp"

namespace keyfold {

FileCutter::FileCutter(Mode mode, const Kernel& kernel, FileSource& source, std::size_t start,
                       std::size_t part_end, std::size_t task_size)
    : mode_(mode),
      kernel_(kernel),
      source_(source),
      part_end_(part_end),
      task_size_(task_size),
      slot_limit_(slot_limit(task_size)),
      // A task ends early enough for the kernels' reads past it.
      mapped_end_(source.size() > ByteBlock::slack ? source.size() - ByteBlock::slack : 0),
      next_start_(start) {}

FileCutter::Cut FileCutter::cut(const Scratch&, Cutting& cutting) {
  const std::size_t start = next_start_;
  if (start >= part_end_) {
    cutting = Cutting::over;
    return {Task::Kind::end, start, start};
  }
  // The task's lines are those that start before `bound`: it ends after
  // the first newline at or after bound - 1.
  const std::size_t bound = std::min(start + task_size_, part_end_);
  const std::size_t search_end = std::min(start + slot_limit_, mapped_end_);
  bool fault = false;
  const std::optional<std::size_t> newline =
      bound - 1 < search_end ? source_.find_newline(bound - 1, search_end, &fault) : std::nullopt;
  if (fault) {
    cutting = Cutting::over;
    return {Task::Kind::changed, start, start};
  }
  if (newline) {
    next_start_ = *newline + 1;
    return {Task::Kind::lines, start, next_start_};
  }
  // A line longer than a slot, or the bytes the mapping cannot take: where
  // the task ends is known once the writer has read it.
  cutting = Cutting::waiting;
  return {Task::Kind::long_line, start, bound};
}

void FileCutter::fill(Slot<Task>& slot, const Cut& cut) {
  slot.task = cut;
  if (cut.kind == Task::Kind::lines) run_pass(slot);
}

void FileCutter::run_pass(Slot<Task>& slot) {
  // Another process may be changing the file meanwhile: the pass must still
  // have found the task's lines whole, every byte used, and the file must
  // still hold them (a page cut inside reads as zeros, with no fault).
  const std::span<const char> input = source_.bytes(slot.task.begin, slot.task.end);
  const char* const from = input.data();
  char* const to = slot.out.get();
  const std::size_t size = input.size();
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
  if (!read || step.used != size || !source_.still_holds(slot.task.end)) {
    slot.task.kind = Task::Kind::changed;
    // Not under the cut lock: its holder may be waiting for a slot that the
    // writer frees only once this task is out.
    changed_.store(true);
    return;
  }
  slot.written = step.written;
}

}  // namespace keyfold
