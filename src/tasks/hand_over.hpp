// Handing a task from one thread to another through a counter of task
// numbers, which only ever grows: the thread that hands it over stores the
// task's number with release order, and the one that takes it waits until
// the counter holds that number, with acquire order, so that everything
// written before the store is seen after the wait.
#pragma once

#include <atomic>
#include <cstdint>

namespace keyfold {

// A counter not yet handed any task.
inline constexpr std::int64_t no_task = -1;
// A counter whose waits end at once: the run is stopping.
inline constexpr std::int64_t stopped_task = -2;

// Waits until `counter` holds `task`; false once it holds stopped_task.
inline bool wait_for_task(const std::atomic<std::int64_t>& counter, std::int64_t task) {
  for (std::int64_t seen; (seen = counter.load(std::memory_order_acquire)) != task;) {
    if (seen == stopped_task) return false;
    counter.wait(seen, std::memory_order_acquire);
  }
  return true;
}

}  // namespace keyfold
