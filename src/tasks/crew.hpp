// The workers of one run and the tasks they share: each worker cuts the next
// task, waits for its slot, fills it and publishes it, until no task is
// left; the calling thread, which writes, does the same tasks itself when
// there is no worker, and with workers those no worker has begun. The
// workers are joined on every way out, and how many there are is what the
// memory budget allows.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cutter.hpp"
#include "file_source.hpp"
#include "slot_ring.hpp"
#include "threads.hpp"

namespace keyfold {

// A task's lines may run this far past its size before the writer reads it
// on: its slot holds this many input bytes.
inline std::size_t slot_limit(std::size_t task_size) { return 2 * task_size; }
// With workers, pages the writer has passed are given back in batches of
// this size: each call interrupts every CPU running a worker.
inline constexpr std::size_t drop_batch = 8 << 20;
// The writer gives pages back only when this many have piled up: the
// workers, when they run, give them back first.
inline constexpr std::size_t writer_drop_batch = 2 * drop_batch;

// How many workers the memory there is allows for `wanted` (0: none), with
// tasks of `task_size` and `obtainable` bytes to be had: each worker's share
// of the ring of slots and of the mapped pages in flight, within a bound for
// the whole process.
unsigned workers_within_memory(unsigned wanted, std::size_t task_size, std::size_t obtainable);

// How a crew of up to `most` workers starts, and its ring of slots, by
// where the output goes. Into a regular file the writer's write(2) is the
// bound, and the slot it writes has come from another CPU: two workers and
// a ring of six slots keep it fed, and more workers only mean more slots,
// each filled so long before the writer reaches it that its bytes have
// left the caches (two workers and six slots were as fast as eight and
// eighteen or faster, by up to a quarter of cat's time, in 24 of 28 cells
// into a file on tmpfs or the disk). More join if the writer waits while
// every worker is busy with input that is there.
// Elsewhere all start at once, with two slots each and two more, one that
// the writer is writing and one ready after it.
struct CrewPlan {
  unsigned first_workers;
  std::size_t slots;
};
inline constexpr unsigned file_first_workers = 2;
CrewPlan plan_crew(unsigned most, bool into_file);

// What the crew's threads run.
class Work {
 public:
  // Until no work is left or stop() is called.
  virtual void work() = 0;
  // Makes every work() return soon.
  virtual void stop() = 0;

 protected:
  ~Work() = default;
};

// The worker threads, stopped and joined on every way out. A crew may
// start with fewer than it may have and grow to as many as keep the
// writer fed.
class Crew {
 public:
  // Starts `first` of up to `most` threads running `work`, whose tasks count
  // from 0 (a stream's crew comes with a ring of its own): fewer where the
  // system gives fewer.
  Crew(Work& work, unsigned most, unsigned first);
  ~Crew();
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  bool empty() const { return threads_.empty(); }
  std::size_t size() const { return threads_.size(); }

  // The writer is about to wait for task `task`'s result, and the tasks
  // before `cut_before` have been cut: one more worker starts when the
  // input is there for a task a worker from `task` on (each holds one cut
  // task at the most, so all are busy), and when the task was cut after
  // the last worker started (the tasks before it were cut by fewer). A
  // wait for input to come starts none. Only the thread that made the crew
  // calls it.
  void keep_up(std::int64_t task, std::int64_t cut_before);

 private:
  // One more thread running the work; false where the system gives none.
  bool start_one();

  Work& work_;
  const unsigned most_;
  std::vector<Thread> threads_;
  std::int64_t grows_from_ = 0;  // the first task whose wait starts another worker
};

// The tasks of one run, cut from `C` into a ring of slots.
template <Cutter C>
class Tasks final : public Work {
 public:
  using Task = typename C::Task;

  Tasks(C& cutter, std::size_t slot_count)
      : cutter_(cutter), ring_(slot_count, cutter.slot_bytes()), own_scratch_(cutter.scratch()) {}

  // A worker's loop: the next task, until none is left or all stop.
  void work() override {
    const typename C::Scratch scratch = cutter_.scratch();
    for (;;) {
      std::int64_t task = 0;
      typename C::Cut cut;
      {
        Locked lock(cut_lock_);
        cut_ready_.wait(lock, [this] { return cutting_ != Cutting::waiting || stopping_; });
        if (stopping_ || cutting_ == Cutting::over || cutter_.cut_off()) return;
        task = next_task_++;
        cut = cutter_.cut(scratch, cutting_);
        cut_before_.store(next_task_, std::memory_order_relaxed);
      }
      // Cut before its slot is free, so that the next cut need not wait
      // for it: a worker holds one cut task at the most.
      Slot<Task>* const slot = ring_.take(task);
      if (!slot) return;
      cutter_.fill(*slot, cut);
      ring_.publish(*slot, task);
      if (C::ends_cutting(cut)) return;
      cutter_.between_tasks();
    }
  }

  // The calling thread's way when no worker runs: cuts and fills the task.
  Slot<Task>& run(std::int64_t task) {
    Locked lock(cut_lock_);
    return run_here(task, lock);
  }

  // The writer's side: the task's result. While no thread has begun to cut
  // it, the writer cuts and fills it itself rather than wait for a worker,
  // which a busy process on the same CPUs may keep off for a time slice;
  // while a worker has it, the writer does the tasks after it, as far as
  // the ring has slots free and where a cut never waits for input. Then it
  // waits, after one more worker if the workers lag (Crew::keep_up()).
  Slot<Task>& result(std::int64_t task, Crew& crew) {
    if (!ring_.ready(task)) crew.keep_up(task, cut_before_.load(std::memory_order_relaxed));
    while (!ring_.ready(task)) {
      // A thread cutting holds the lock, perhaps in a read for input slow
      // to come: the writer does not wait for it, as the task before may
      // be out first.
      Locked lock(cut_lock_, Locked::if_free);
      if (!lock || cutting_ != Cutting::on || stopping_ || cutter_.cut_off()) break;
      const std::int64_t next = next_task_;
      if (next == task) return run_here(task, lock);
      // Each slot is free up to a ring past the task waited for.
      if (C::cut_waits_for_input || next >= task + ring_.size()) break;
      ring_.publish(run_here(next, lock), next);
    }
    return ring_.result(task);
  }
  // The writer's side: the task's output is out.
  void release(std::int64_t task) { ring_.release(task); }

  // The writer has read a task's last line on: cutting goes on from where
  // `restart`, run under the cut lock, puts it.
  template <class Restart>
  void resume(Restart restart) {
    {
      const Locked lock(cut_lock_);
      restart();
      cutting_ = Cutting::on;
    }
    cut_ready_.notify_all();
  }

  // No more tasks are taken; workers waiting for a slot or a cut return.
  void stop() override {
    ring_.stop();
    {
      const Locked lock(cut_lock_);
      stopping_ = true;
    }
    cut_ready_.notify_all();
  }

 private:
  // Cuts the task, which no thread has begun to cut, under `lock`, the cut
  // lock, and fills its slot, free for it since the writer has written the
  // task a ring earlier.
  Slot<Task>& run_here(std::int64_t task, Locked& lock) {
    next_task_ = task + 1;
    const typename C::Cut cut = cutter_.cut(own_scratch_, cutting_);
    cut_before_.store(next_task_, std::memory_order_relaxed);
    lock.unlock();
    Slot<Task>& slot = ring_[task];
    cutter_.fill(slot, cut);
    return slot;
  }

  C& cutter_;
  SlotRing<Task> ring_;
  const typename C::Scratch own_scratch_;  // the calling thread's, for its cuts

  Mutex cut_lock_;
  Condition cut_ready_;
  // Under cut_lock_: written by the thread that cuts (and by resume() and
  // stop()), read by every thread that cuts.
  Cutting cutting_ = Cutting::on;
  bool stopping_ = false;
  std::int64_t next_task_ = 0;
  // The tasks before it are cut: written under cut_lock_, read by the
  // writer to tell workers that lag from input that is slow to come.
  std::atomic<std::int64_t> cut_before_{0};
};

}  // namespace keyfold
