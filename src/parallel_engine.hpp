// The engine for a large regular file on every core: the file is mapped
// whole and cut into tasks; workers each take the next task, run the mode's
// pass over the lines that start in it, and leave the output in a ring of
// slots; the calling thread writes the slots strictly in input order.
//
// What the workers cannot do goes through the single-thread engine, so that
// the bytes are the same: a line longer than a slot is written by the
// calling thread through the stream engine; a file cut short under the
// mapping, or no longer covering a task by the time it is written, ends the
// mapping, and reading goes on with read(2) from the first byte not written.
#pragma once

#include <cstddef>

#include "fd_io.hpp"
#include "io.hpp"
#include "kernels.hpp"

namespace keyfold {

struct ParallelOptions {
  static constexpr std::size_t default_task_size = 512 << 10;
  static constexpr std::size_t default_threshold = 32 << 20;

  unsigned threads = 2;  // workers; the calling thread writes
  std::size_t task_size = default_task_size;
  // Files with fewer bytes from the offset on go through one thread.
  std::size_t threshold = default_threshold;
  // Standard output, enlarged if it is a pipe once workers run: their
  // output comes faster than a pipe of 64 KiB passes it on. -1: none.
  int output_pipe = -1;
};

class ParallelEngine {
 public:
  ParallelEngine(Mode mode, const Kernel& kernel, ParallelOptions options)
      : mode_(mode), kernel_(kernel), options_(options) {}

  // Reads `fd` from its offset to its end, which leaves the offset past the
  // bytes used; any descriptor works, only large regular files get workers.
  // No worker runs and nothing stays mapped once it returns or throws.
  RunResult run(int fd, Output& output, SystemCalls& calls = real_system_calls());

 private:
  RunResult run_single(int fd, Output& output, SystemCalls& calls);

  Mode mode_;
  const Kernel& kernel_;
  ParallelOptions options_;
};

}  // namespace keyfold
