// A stream cut into tasks as it is read: the whole lines of one read, after
// the line the last one left unfinished, make a task, so that a line goes
// out once it has been read. Rotation only: plain mode stays on one thread
// (task_engine.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "crew.hpp"
#include "kernels.hpp"

namespace keyfold {

class StreamCutter {
 public:
  struct Task {
    enum class Kind {
      lines,      // out[0, written) is the output of the task's whole lines
      long_line,  // out[0, end) is the start of a line longer than a slot,
                  // for the writer to read on to its end
      last,       // out[0, written) is the output of the input's last `end`
                  // bytes, a line without its newline
      end,        // no more tasks; `error` is that of the read that ended
                  // the input
    };
    Kind kind = Kind::end;
    std::size_t end = 0;
    int error = 0;
  };
  // A task and its input, in the cutting thread's own buffer.
  struct Cut {
    Task task;
    const char* in = nullptr;
  };
  using Scratch = std::unique_ptr<char[]>;

  StreamCutter(const Kernel& kernel, Input& stream, std::size_t task_size);

  Scratch scratch() const;
  std::size_t slot_bytes() const { return slot_limit_; }
  bool cut_off() const { return false; }
  Cut cut(const Scratch& in, Cutting& cutting);
  void fill(Slot<Task>& slot, const Cut& cut);
  static bool ends_cutting(const Cut& cut) { return cut.task.kind == Task::Kind::end; }
  // The output of a stream goes out in order: the one thread that reads is
  // the bound, and writing by position would gain nothing (see the README).
  bool placing(const Slot<Task>&) const { return false; }
  void place(bool, std::int64_t) {}
  void between_tasks() {}

  // The writer, under the cut lock: a long line has ended, and `after` came
  // with its last read; cutting goes on with those bytes in front.
  void restart_with(std::span<const char> after);
  // Bytes read from the stream so far; any thread.
  std::size_t read_so_far() const { return read_so_far_.load(std::memory_order_relaxed); }

 private:
  const Kernel& kernel_;
  Input& stream_;
  const std::size_t slot_limit_;

  // Under the cut lock: what the last read left after its lines, and
  // whether the last task is cut and the next one ends the input, with the
  // error of the read that ended it.
  const std::unique_ptr<char[]> carry_;
  std::size_t carried_ = 0;
  bool ending_ = false;
  int end_error_ = 0;
  // Written by the thread that cuts; read by the writer, to start workers.
  std::atomic<std::size_t> read_so_far_{0};
};

}  // namespace keyfold
