// The workers of one run and the tasks they share: each worker cuts the next
// task, waits for its slot, fills it and publishes it, until no task is
// left; with no worker, the calling thread does the same tasks one at a
// time. The workers are joined on every way out, and how many there are is
// what the memory budget allows.
#pragma once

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

// How many workers the memory there is allows for `wanted` (0: none), with
// tasks of `task_size` and `obtainable` bytes to be had: each worker's share
// of the ring of slots and of the mapped pages in flight, within a bound for
// the whole process.
unsigned workers_within_memory(unsigned wanted, std::size_t task_size, std::size_t obtainable);
// The workers for `wanted` threads: none for one, which the calling thread
// is, else what the memory this process can obtain allows.
unsigned workers_for(unsigned wanted, std::size_t task_size);

// How a crew of up to `most` workers starts, and its ring of slots, by
// where the output goes. Into a regular file the writer's write(2) is the
// bound, and the slot it writes has come from another CPU: two workers and
// a ring of six slots keep it fed, and more workers only mean more slots,
// each filled so long before the writer reaches it that its bytes have
// left the caches (two workers and six slots were as fast as eight and
// eighteen or faster, by up to a quarter of cat's time, in 24 of 28 cells
// into a file on tmpfs or the disk). More join if the writer waits.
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
  // Starts `first` of up to `most` threads running `work`: fewer where the
  // system gives fewer.
  Crew(Work& work, unsigned most, unsigned first);
  ~Crew();
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  bool empty() const { return threads_.empty(); }
  std::size_t size() const { return threads_.size(); }

  // The writer is about to wait for task `task`'s result, which is `ready`
  // or not: one more worker starts when it is not, and when the task was
  // cut after the last worker started (the tasks before it were cut by
  // fewer). Only the thread that made the crew calls it.
  void keep_up(std::int64_t task, bool ready);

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
    typename C::Cut cut;
    {
      const Locked lock(cut_lock_);
      next_task_ = task + 1;
      cut = cutter_.cut(own_scratch_, cutting_);
    }
    Slot<Task>& slot = ring_[task];
    cutter_.fill(slot, cut);
    return slot;
  }

  // The writer's side: waits for the task's result, after one more worker
  // if it is not ready yet (Crew::keep_up()).
  Slot<Task>& result(std::int64_t task, Crew& crew) {
    crew.keep_up(task, ring_.ready(task));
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
};

}  // namespace keyfold
