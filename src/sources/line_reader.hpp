// The one way a regular file's lines are read with read(2): from a line
// start, through the stream engine, up to a line start. It serves wherever
// the mapping cannot: a small file, a part of one where mapping fails, a
// line too long for a slot, and the rest of a file that changed under the
// mapping.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "fd_io.hpp"
#include "kernels.hpp"
#include "line_end_input.hpp"

namespace keyfold {

class LineReader {
 public:
  enum class Start { line_start, anywhere };

  // Reads `fd`, whose bytes count from `offset`, into `output`.
  LineReader(int fd, off_t offset, Mode mode, const Kernel& kernel, Output& output, SystemCalls& calls)
      : fd_(fd), offset_(offset), mode_(mode), kernel_(kernel), output_(output), calls_(calls) {}

  struct Lines {
    RunResult result;
    std::size_t end = 0;       // the line start reached (no_end: not counted)
    bool input_ended = false;  // before the bound was met
  };
  // The lines from the line start `begin` to the first line start at or
  // after `bound`, where the descriptor's offset is left. no_end: on to
  // the input's end, the offset where reading leaves it.
  Lines lines(std::size_t begin, std::size_t bound) const;

  // The same from `begin` or, with Start::anywhere, from the first line
  // start at or after it.
  RunResult read(std::size_t begin, Start start, std::size_t bound) const;

  // Moves the descriptor's offset to byte `at`.
  RunResult seek(std::size_t at) const;

 private:
  const int fd_;
  const off_t offset_;
  const Mode mode_;
  const Kernel& kernel_;
  Output& output_;
  SystemCalls& calls_;
};

}  // namespace keyfold
