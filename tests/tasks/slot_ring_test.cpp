// The ring of slots on its own: task i goes into slot i % count once the
// slot is free for it, its result waits until it is published, the writer's
// release hands the slot to the task a ring later, and stop() frees whoever
// waits for a slot. Threads are handed on once they sleep in their wait.
#include "slot_ring.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_threads.hpp"

namespace keyfold {
namespace {

using testing::SleepingThread;

struct Numbered {
  std::int64_t number = no_task;
};
using Ring = SlotRing<Numbered>;

constexpr std::size_t slot_bytes = 64;

// What task `task` writes into its slot: its number, and bytes of its own.
std::string output_of(std::int64_t task) {
  return std::string(static_cast<std::size_t>(task % slot_bytes) + 1, static_cast<char>('a' + task % 26));
}

void fill(Slot<Numbered>& slot, std::int64_t task) {
  slot.task.number = task;
  const std::string out = output_of(task);
  std::memcpy(slot.out.get(), out.data(), out.size());
  slot.written = out.size();
}

std::string written(const Slot<Numbered>& slot) { return {slot.out.get(), slot.written}; }

TEST(SlotRing, EachSlotIsFreeFirstForItsOwnTask) {
  for (const std::int64_t count : {1, 2, 5}) {
    Ring ring(static_cast<std::size_t>(count), slot_bytes);
    for (std::int64_t task = 0; task < count; ++task) {
      Slot<Numbered>* const slot = ring.take(task);
      EXPECT_EQ(slot, &ring[task]) << count << " slots, task " << task;
      EXPECT_EQ(&ring[task + count], &ring[task]) << count << " slots, task " << task;
      EXPECT_FALSE(ring.ready(task)) << count << " slots, task " << task;
    }
  }
}

TEST(SlotRing, ResultWaitsUntilPublished) {
  Ring ring(2, slot_bytes);
  Slot<Numbered>& first = *ring.take(0);
  fill(first, 0);
  EXPECT_FALSE(ring.ready(0));
  ring.publish(first, 0);
  EXPECT_TRUE(ring.ready(0));
  EXPECT_FALSE(ring.ready(2)) << "the same slot, a ring later";
  EXPECT_EQ(&ring.result(0), &first);

  // The writer asleep in result(1) goes on once task 1 is published, and
  // sees all that was written into the slot before.
  std::int64_t seen_number = no_task;
  std::string seen_output;
  SleepingThread writer([&] {
    const Slot<Numbered>& slot = ring.result(1);
    seen_number = slot.task.number;
    seen_output = written(slot);
  });
  writer.wait_until_asleep();
  Slot<Numbered>& second = *ring.take(1);
  fill(second, 1);
  ring.publish(second, 1);
  writer.join();
  EXPECT_EQ(seen_number, 1);
  EXPECT_EQ(seen_output, output_of(1));
}

TEST(SlotRing, ReleaseHandsTheSlotToTheTaskARingLater) {
  for (const std::int64_t count : {1, 3}) {
    const std::string what = std::to_string(count) + " slots";
    Ring ring(static_cast<std::size_t>(count), slot_bytes);
    for (std::int64_t task = 0; task < count; ++task) {
      fill(*ring.take(task), task);
      ring.publish(ring[task], task);
    }
    // Task `count` waits for slot 0 until task 0 is out.
    std::atomic<bool> released{false};
    bool taken_after_release = false;
    Slot<Numbered>* taken = nullptr;
    SleepingThread cutter([&] {
      taken = ring.take(count);
      taken_after_release = released.load();
    });
    cutter.wait_until_asleep();
    released.store(true);
    ring.release(0);
    cutter.join();
    EXPECT_EQ(taken, &ring[0]) << what;
    EXPECT_TRUE(taken_after_release) << what << ": taken before it was free";
    // The slots after it are still the earlier tasks'.
    for (std::int64_t task = 1; task < count; ++task) {
      EXPECT_TRUE(ring.ready(task)) << what << ", task " << task;
      EXPECT_EQ(ring[task].free_for.load(), task) << what << ", task " << task;
    }
  }
}

TEST(SlotRing, StopFreesEveryWaiterAndEveryTakeAfterIt) {
  constexpr std::int64_t count = 3;
  Ring ring(count, slot_bytes);
  for (std::int64_t task = 0; task < count; ++task) ring.take(task);
  // One waiter for each slot, a ring later.
  Slot<Numbered>* taken[count];
  std::vector<std::unique_ptr<SleepingThread>> waiters;
  for (std::int64_t task = count; task < 2 * count; ++task) {
    taken[task - count] = &ring[0];  // anything but the nullptr expected
    waiters.push_back(std::make_unique<SleepingThread>([&ring, &taken, task] { taken[task - count] = ring.take(task); }));
  }
  for (const auto& waiter : waiters) waiter->wait_until_asleep();
  ring.stop();
  bool all_stopped = true;
  for (std::int64_t task = 0; task < count; ++task) {
    // A slot stop() missed would keep its waiter asleep for good: handing
    // the slot on instead lets the test fail rather than hang.
    if (ring[task].free_for.load() != stopped_task) {
      all_stopped = false;
      ring.release(task);
    }
  }
  for (const auto& waiter : waiters) waiter->join();
  for (std::int64_t task = count; task < 2 * count; ++task) {
    EXPECT_EQ(taken[task - count], nullptr) << "the waiter for task " << task;
  }
  ASSERT_TRUE(all_stopped) << "a take after the stop would wait for good";
  for (std::int64_t task = 0; task < 3 * count; ++task) {
    EXPECT_EQ(ring.take(task), nullptr) << "task " << task << " after the stop";
  }
}

TEST(SlotRing, TasksFilledBySeveralThreadsComeOutInOrderAndWhole) {
  // Three threads fill every third task each, through two slots; the writer
  // takes the results in order and frees each slot. Whatever the threads'
  // pace, every result is the one its task wrote (under ThreadSanitizer,
  // also with the writes ordered by the counters).
  constexpr std::int64_t tasks = 600, fillers = 3;
  Ring ring(2, slot_bytes);
  std::vector<std::thread> threads;
  for (std::int64_t first = 0; first < fillers; ++first) {
    threads.emplace_back([&ring, first] {
      for (std::int64_t task = first; task < tasks; task += fillers) {
        Slot<Numbered>* const slot = ring.take(task);
        if (!slot) return;
        fill(*slot, task);
        ring.publish(*slot, task);
      }
    });
  }
  std::int64_t wrong = 0;
  for (std::int64_t task = 0; task < tasks; ++task) {
    const Slot<Numbered>& slot = ring.result(task);
    if (slot.task.number != task || written(slot) != output_of(task)) {
      ADD_FAILURE() << "task " << task << " came out as task " << slot.task.number;
      if (++wrong == 3) break;
    }
    ring.release(task);
  }
  ring.stop();
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace keyfold
