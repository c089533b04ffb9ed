// The ring of slots the tasks of one run go through: task i in slot
// i % count. Each slot is handed on by two counters of task numbers, which
// only ever grow (hand_over.hpp). The thread that has cut task i waits until
// the slot is free for i, fills it and marks it ready for i; the writer waits
// until it is ready for i, writes its output and frees it for i + count. So
// every other field has one thread at a time that may touch it, and the
// counters order their writes before the next thread's reads. A task no
// worker has begun the writer fills itself, in a slot free for it as it has
// freed every slot before (crew.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "byte_block.hpp"
#include "hand_over.hpp"

namespace keyfold {

template <class Task>
struct Slot {
  // The task that may take the slot next, or stopped_task. Written by the
  // writer once the task a ring earlier is out, and by stop(); read by the
  // thread that has cut that task.
  TaskCounter free_for;
  // The task whose result the slot holds. Written by the thread that filled
  // it; read by the writer.
  TaskCounter ready;
  // Written by the thread that fills the slot, between free_for and ready;
  // read by the writer between ready and free_for. `out` is allocated once
  // and its pages cost memory only once written.
  Task task;
  std::size_t written = 0;  // bytes of output in `out`
  std::unique_ptr<char[]> out;
};

template <class Task>
class SlotRing {
 public:
  // `count` slots of `bytes` bytes of output each, and the kernels' slack.
  SlotRing(std::size_t count, std::size_t bytes)
      : slot_count_(static_cast<std::int64_t>(count)), slots_(new Slot<Task>[count]) {
    for (std::int64_t i = 0; i < slot_count_; ++i) {
      slots_[i].free_for.hand_over(i);
      slots_[i].out.reset(new char[bytes + ByteBlock::slack]);
    }
  }

  Slot<Task>& operator[](std::int64_t task) { return slots_[task % slot_count_]; }
  std::int64_t size() const { return slot_count_; }

  // The thread that has cut the task: waits until its slot is free for it;
  // nothing once stopped.
  Slot<Task>* take(std::int64_t task) {
    Slot<Task>& slot = (*this)[task];
    return slot.free_for.wait_for(task) ? &slot : nullptr;
  }

  // The same thread: the slot holds the task's result.
  void publish(Slot<Task>& slot, std::int64_t task) {
    slot.ready.hand_over(task);
  }

  // The writer: whether the task's result is there.
  bool ready(std::int64_t task) { return (*this)[task].ready.load() == task; }

  // The writer: waits for the task's result.
  Slot<Task>& result(std::int64_t task) {
    Slot<Task>& slot = (*this)[task];
    slot.ready.wait_for(task);
    return slot;
  }

  // The writer: the task's output is out, and its slot goes on to the task
  // a ring later.
  void release(std::int64_t task) {
    Slot<Task>& slot = (*this)[task];
    slot.free_for.hand_over(task + slot_count_);
  }

  // No slot is taken any more: the threads waiting for one go on.
  void stop() {
    for (std::int64_t i = 0; i < slot_count_; ++i) {
      slots_[i].free_for.hand_over(stopped_task);
    }
  }

 private:
  const std::int64_t slot_count_;
  const std::unique_ptr<Slot<Task>[]> slots_;
};

}  // namespace keyfold
