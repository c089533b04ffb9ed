// A mapped file cut into tasks of whole lines: a task ends at the first line
// start at or after task_size bytes past its own start. The pass runs over
// the mapping, and the file must still hold what it read (file_source.hpp);
// when it does not, the tasks end there and the rest is read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "crew.hpp"
#include "file_source.hpp"
#include "kernels.hpp"

namespace keyfold {

class FileCutter {
 public:
  struct Task {
    enum class Kind {
      lines,      // out[0, written) is the output of input [begin, end)
      long_line,  // input from `begin` to the first line start at or after
                  // `end`, for the writer to read: a line longer than a
                  // slot, or bytes the mapping cannot take
      changed,    // the file no longer holds what the task read: from
                  // `begin` on, the writer reads it
      end,        // no more tasks
    };
    Kind kind = Kind::end;
    std::size_t begin = 0, end = 0;
  };
  using Cut = Task;
  struct Scratch {};  // a cut from a mapping reads nothing

  // Tasks of `source` from the line start `start` to the first line start
  // at or after `part_end`.
  FileCutter(Mode mode, const Kernel& kernel, FileSource& source, std::size_t start, std::size_t part_end,
             std::size_t task_size);

  static constexpr bool cut_waits_for_input = false;  // a search for a newline in the mapping

  Scratch scratch() const { return {}; }
  std::size_t slot_bytes() const { return slot_limit_; }
  bool cut_off() const { return changed_.load(); }
  Cut cut(const Scratch&, Cutting& cutting);
  void fill(Slot<Task>& slot, const Cut& cut);
  static bool ends_cutting(const Cut& cut) { return cut.kind == Task::Kind::end || cut.kind == Task::Kind::changed; }

  // A worker between tasks: gives back the pages the writer has passed.
  void between_tasks() { source_.drop_before(written_before_.load(std::memory_order_acquire), drop_batch); }

  // The writer: the input before `end` is out, and no task reads it again.
  void written_before(std::size_t end) { written_before_.store(end, std::memory_order_release); }
  // The writer, under the cut lock: a long line has ended at the line
  // start `start`, where cutting goes on.
  void restart_at(std::size_t start) { next_start_ = start; }

 private:
  // Runs the pass of the mode over a task of whole lines.
  void run_pass(Slot<Task>& slot);

  const Mode mode_;
  const Kernel& kernel_;
  FileSource& source_;
  const std::size_t part_end_;
  const std::size_t task_size_;
  const std::size_t slot_limit_;
  const std::size_t mapped_end_;

  std::size_t next_start_;  // under the cut lock: where the next task starts
  // Set by the worker whose task found the file changed; read by every
  // thread that cuts.
  std::atomic<bool> changed_{false};
  // Written by the writer; read by the workers, to give back pages.
  std::atomic<std::size_t> written_before_{0};
};

}  // namespace keyfold
