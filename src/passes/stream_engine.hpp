// The fast engine over an input that is read: its bytes, read into the hold
// buffer, through the pass of the mode, which runs the kernel, to the output;
// what each read completes goes out before the next.
#pragma once

#include <cstddef>

#include "byte_block.hpp"
#include "io.hpp"
#include "kernels.hpp"

namespace keyfold {

class StreamEngine {
 public:
  static constexpr std::size_t block_size = 64 * 1024;
  // A hold buffer grown this large for a long line shrinks back after it.
  static constexpr std::size_t large_block = 1 << 20;

  StreamEngine(Mode mode, const Kernel& kernel) : mode_(mode), kernel_(kernel) {}

  // Reads `input` to its end, or up to a line it cannot hold
  // (Failure::memory), the lines before it written.
  RunResult run(Input& input, Output& output);

 private:
  template <class Pass>
  RunResult run_pass(Pass pass, Input& input, Output& output);
  // Runs the pass over the held bytes and writes what it gives.
  template <class Pass>
  RunResult pass_held(Pass& pass, Output& output);
  // Output room for the pass over `size` input bytes, when not in place;
  // null where the memory cannot be had.
  char* output_for(std::size_t size);

  Mode mode_;
  const Kernel& kernel_;
  ByteBlock hold_{block_size};
  ByteBlock out_{block_size};
};

}  // namespace keyfold
