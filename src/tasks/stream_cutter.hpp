// A stream cut into tasks as it is read, in either mode: a task is what the
// reads so far let out, after what the last task held back, so that a byte
// goes out as soon as the one thread would have let it out. With -c that is
// the whole lines read; in plain mode everything read but an unfinished
// first field from its first capital on. The cutting thread asks the mode's
// pass where its bytes end (PlainPass::plan, RotatePass::plan), carries the
// held bytes to the next cut, and gives each task the pass's state at its
// start; the worker that fills the task runs the pass from there.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "crew.hpp"
#include "kernels.hpp"
#include "passes.hpp"

namespace keyfold {

template <class Pass>
class StreamCutter {
 public:
  struct Task {
    enum class Kind {
      bytes,      // out[0, written) is the output of the task's `end` bytes
      long_line,  // out[0, end) is the start of a line (or, in plain mode,
                  // of an unfinished first field from its first capital)
                  // longer than a slot, for the writer to read on to the
                  // line's end
      last,       // out[0, written) is the output of the input's last `end`
                  // bytes, as the end of input leaves them
      end,        // no more tasks; `error` is that of the read that ended
                  // the input
    };
    Kind kind = Kind::end;
    std::size_t end = 0;
    int error = 0;
    typename Pass::State start;  // the pass's state at the task's first byte
  };
  // A task and its input, in the cutting thread's own buffer.
  struct Cut {
    Task task;
    const char* in = nullptr;
  };
  using Scratch = std::unique_ptr<char[]>;

  StreamCutter(const Kernel& kernel, Input& stream, std::size_t task_size);

  static constexpr bool cut_waits_for_input = true;  // a read of the stream

  Scratch scratch() const;
  std::size_t slot_bytes() const { return slot_limit_; }
  bool cut_off() const { return false; }
  Cut cut(const Scratch& in, Cutting& cutting);
  void fill(Slot<Task>& slot, const Cut& cut);
  static bool ends_cutting(const Cut& cut) { return cut.task.kind == Task::Kind::end; }
  void between_tasks() {}

  // The writer, under the cut lock: a long line has ended, and `after` came
  // with its last read; cutting goes on with those bytes in front, from a
  // line start.
  void restart_with(std::span<const char> after);
  // Bytes read from the stream so far; any thread.
  std::size_t read_so_far() const { return read_so_far_.load(std::memory_order_relaxed); }

 private:
  const Kernel& kernel_;
  Input& stream_;
  const std::size_t slot_limit_;

  // Under the cut lock: the bytes the last cut left for the next, the
  // pass's state at the first of them, and whether the last task is cut and
  // the next one ends the input, with the error of the read that ended it.
  const std::unique_ptr<char[]> carry_;
  std::size_t carried_ = 0;
  typename Pass::State state_;
  bool ending_ = false;
  int end_error_ = 0;
  // Written by the thread that cuts; read by the writer, to start workers.
  std::atomic<std::size_t> read_so_far_{0};
};

extern template class StreamCutter<PlainPass>;
extern template class StreamCutter<RotatePass>;

}  // namespace keyfold
