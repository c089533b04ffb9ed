// Output by position, over PositionalOutput: where each task's output goes
// in the file, the workers' writes there, and the writer's commits in task
// order. Anything but a committed task ends it: the file is cut back to
// what was committed and the offset left there, for the writes in order
// from then on.
//
// Each task has a record, task i the one at i % the count of records, which
// is the ring's count of slots: a record goes on to the task a ring later
// only once the writer has committed or written the task before it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "io.hpp"
#include "hand_over.hpp"
#include "positional_output.hpp"

namespace keyfold {

class Placement {
 public:
  // Tasks' output goes into `output` from its start on; the first task's
  // input begins at byte `start`.
  Placement(PositionalOutput& output, Mode mode, std::size_t start, std::size_t records);

  // A worker, once it has filled the task: writes its output `bytes`, whose
  // input begins at byte `begin`, where it goes in the file. In plain mode
  // that is at its input's place, as each line keeps its size. Rotated, it
  // goes after the task before it, known once that one is filled: whoever
  // fills the first task not placed places it and every filled one after
  // it, so that no worker waits for another. `bytes` stays put until the
  // writer has committed the task.
  void place(std::int64_t task, std::span<const char> bytes, std::size_t begin);

  // The writer, for each task a worker places, in order: whether its output
  // is committed. If not, it goes out in order, unless `error` is set: the
  // worker's write failed, and the file holds the output before the task
  // and nothing after it.
  bool commit(std::int64_t task, std::size_t size, int& error);

  // The writer: writing by position ends here, if it has not ended yet; 0
  // or the errno of cutting the file back.
  int end();

 private:
  struct Record {
    // The task whose output is in the file, or failed to get there (the
    // errno in `error`). Written by the worker that wrote it (or cancelled
    // it, under lock_); read by the writer.
    std::atomic<std::int64_t> placed_for{no_task};
    int error = 0;  // written before placed_for, read after it
    // Rotated, under lock_: the task filled and waiting to be placed, its
    // output, and where it goes.
    std::int64_t filled_for = -1;
    std::span<const char> bytes;
    std::size_t at = 0;
  };

  // Writes the record's output where it goes.
  void write(Record& record, std::int64_t task);
  // The task will not be written: its writer does not wait for it.
  void cancel(Record& record, std::int64_t task);
  // Waits for the task's output to be in the file; 0 or the errno.
  int placed(std::int64_t task);
  // The tasks filled and waiting for the one before them to be placed
  // never will be.
  void stop_placing();
  Record& record(std::int64_t task) { return records_[task % count_]; }

  PositionalOutput& output_;
  const Mode mode_;
  const std::size_t start_;
  const std::int64_t count_;
  const std::unique_ptr<Record[]> records_;

  std::mutex lock_;
  // Under lock_: the first task not placed, where its output goes, and
  // whether placing has stopped.
  std::int64_t frontier_ = 0;
  std::size_t next_at_ = 0;
  bool placing_stopped_ = false;

  // The writer's own.
  bool on_ = true;
  std::size_t end_ = 0;  // of the output committed
};

}  // namespace keyfold
