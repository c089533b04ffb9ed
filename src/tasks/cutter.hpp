// What the crew asks of the input it cuts into tasks: the one small
// interface that a file (file_cutter.hpp) and a stream (stream_cutter.hpp)
// each give, so that the workers' loop (crew.hpp) is the same for both.
//
// Tasks are cut one at a time, in order, under the crew's cut lock, so that
// each boundary is decided once; a cut is a search for a newline a few bytes
// long, or a read. The pass over the task's input runs outside the lock.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

#include "slot_ring.hpp"

namespace keyfold {

// Where cutting stands; under the cut lock.
enum class Cutting {
  on,
  waiting,  // for the writer to read a task's last line on to its end
  over,
};

template <class C>
concept Cutter = requires(C cutter, const C& held, typename C::Cut cut, const typename C::Scratch& scratch,
                          Cutting& cutting, Slot<typename C::Task>& slot, std::int64_t task) {
  // What a slot holds of its task, and a cut task before it has a slot.
  typename C::Task;
  typename C::Cut;
  // A thread's own buffer for its cuts, made once per thread.
  { held.scratch() } -> std::same_as<typename C::Scratch>;
  // The bytes of output a slot holds at the most.
  { held.slot_bytes() } -> std::same_as<std::size_t>;
  // Under the cut lock: whether a task found that no more may be cut.
  { held.cut_off() } -> std::same_as<bool>;
  // Under the cut lock: the next task; sets `cutting` when it cannot go on.
  { cutter.cut(scratch, cutting) } -> std::same_as<typename C::Cut>;
  // Outside it: puts the task into its slot, run through the pass.
  cutter.fill(slot, cut);
  // Whether a cut may wait for input to come (a read).
  { C::cut_waits_for_input } -> std::convertible_to<bool>;
  // Whether the thread that cut this task cuts no more.
  { C::ends_cutting(cut) } -> std::same_as<bool>;
  // Between two tasks of a worker.
  cutter.between_tasks();
};

}  // namespace keyfold
