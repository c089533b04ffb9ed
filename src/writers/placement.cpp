/*
 * Works out where each task's output lands, has workers write it there, and lets the writer commit
 * it in task order. place() leads to write() or cancel(), each of which stores the task's number
 * in its record, and commit() waits for that number through placed(). Rotated, workers share the
 * next free offset under lock_.
 */
#include "placement.hpp"

#include <cerrno>


namespace keyfold {

Placement::Placement(PositionalOutput& output, Mode mode, std::size_t start, std::size_t records)
    : output_(output),
      mode_(mode),
      start_(start),
      count_(static_cast<std::int64_t>(records)),
      records_(new Record[records]) {}

void Placement::place(std::int64_t task, std::span<const char> bytes, std::size_t begin) {
  Record& placing = record(task);
  if (mode_ == Mode::plain) {
    placing.bytes = bytes;
    placing.at = begin - start_;
    return write(placing, task);
  }
  std::int64_t first = 0, last = 0;
  {
    const std::lock_guard lock(lock_);
    if (placing_stopped_) return cancel(placing, task);
    placing.bytes = bytes;
    placing.filled_for = task;
    if (task != frontier_) return;
    first = frontier_;
    // If tasks 1 and 2 were filled first, with 20 and 5 bytes, the worker that fills task 0 with
    // 10 gives the three offsets 0, 10 and 30. A record not yet filled for frontier_ holds another
    // number, which ends the loop.
    for (Record* next = &placing; next->filled_for == frontier_; next = &record(frontier_)) {
      next->at = next_at_;
      next_at_ += next->bytes.size();
      ++frontier_;
    }
    last = frontier_;
  }
  // Outside the lock, so that other workers can go on placing; frontier_ is already past these
  // tasks, so stop_placing() leaves them alone.
  for (std::int64_t placed = first; placed < last; ++placed) write(record(placed), placed);
}

void Placement::write(Record& record, std::int64_t task) {
  record.error = output_.write_at(record.at, record.bytes);
  record.placed_for.store(task, std::memory_order_release);
  record.placed_for.notify_all();
}

void Placement::cancel(Record& record, std::int64_t task) {
  record.error = ECANCELED;
  record.placed_for.store(task, std::memory_order_release);
  record.placed_for.notify_all();
}

int Placement::placed(std::int64_t task) {
  Record& placed = record(task);
  wait_for_task(placed.placed_for, task);
  return placed.error;
}

void Placement::stop_placing() {
  const std::lock_guard lock(lock_);
  placing_stopped_ = true;
  for (std::int64_t i = 0; i < count_; ++i) {
    Record& waiting = records_[i];
    if (waiting.filled_for >= frontier_ && waiting.placed_for.load() != waiting.filled_for) {
      cancel(waiting, waiting.filled_for);
    }
  }
}

bool Placement::commit(std::int64_t task, std::size_t size, int& error) {
  // Once ended too: the task's slot goes on to another task only once no
  // worker writes from it.
  const int failed = placed(task);
  // A cancelled task's ECANCELED goes no further than this: `error` stays untouched, and the
  // output goes out in order.
  if (!on_) return false;
  if (failed) {
    error = failed;
    end();
    return false;
  }
  if (output_.commit(end_ + size)) {
    end_ += size;
    return true;
  }
  on_ = false;  // cut by someone else: the offset is where this task goes
  return false;
}

int Placement::end() {
  if (!on_) return 0;
  on_ = false;
  const int error = output_.finish();
  stop_placing();
  return error;
}

}  // namespace keyfold
