// Handing a task from one thread to another through a counter of task
// numbers, which only ever grows: the thread that hands it over stores the
// task's number with release order, and the one that takes it waits until
// the counter holds that number, with acquire order, so that everything
// written before the store is seen after the wait.
//
// A wait that finds the counter short sleeps on a condition variable at
// once. std::atomic::wait spins first with sched_yield, and on a CPU shared
// with a busy process each yield hands it the rest of a time slice: the
// thread that waits gives up its turn, over and over, to a process that
// never hands anything over (with two busy loops on its two CPUs, a
// gigabyte took a crew of two eight times as long as one thread, a yield a
// task).
#pragma once

#include <atomic>
#include <cstdint>

#include "threads.hpp"

namespace keyfold {

// A counter not yet handed any task.
inline constexpr std::int64_t no_task = -1;
// A counter whose waits end at once: the run is stopping.
inline constexpr std::int64_t stopped_task = -2;

class TaskCounter {
 public:
  explicit TaskCounter(std::int64_t task = no_task) : counter_(task) {}

  // The task the counter holds: what was written before it was handed over
  // is seen once it is.
  std::int64_t load() const { return counter_.load(std::memory_order_acquire); }

  // Hands `task` (or stopped_task) over, to every thread waiting for it.
  void hand_over(std::int64_t task) {
    {
      // Under the lock, so that a waiter between its look and its sleep
      // cannot miss it.
      const Locked hold(lock_);
      counter_.store(task, std::memory_order_release);
    }
    changed_.notify_all();
  }

  // Waits until the counter holds `task`; false once it holds stopped_task.
  bool wait_for(std::int64_t task) const {
    std::int64_t seen = load();
    if (seen != task && seen != stopped_task) {
      Locked hold(lock_);
      changed_.wait(hold, [&] { return (seen = load()) == task || seen == stopped_task; });
    }
    return seen == task;
  }

 private:
  std::atomic<std::int64_t> counter_;
  mutable Mutex lock_;
  mutable Condition changed_;
};

}  // namespace keyfold
