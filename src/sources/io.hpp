// What the engines read from and write to. The descriptor versions live in
// fd_io.hpp; tests supply their own.
#pragma once

#include <cstddef>
#include <limits>
#include <span>

namespace keyfold {

// A byte position no input reaches: the bound of a read that runs to the
// input's end, the end of a range of lines that goes on to the file's end.
inline constexpr std::size_t no_end = std::numeric_limits<std::size_t>::max();

struct ReadResult {
  std::size_t bytes = 0;  // 0 with error 0: end of input
  int error = 0;          // errno of a failed read
};

class Input {
 public:
  virtual ~Input() = default;
  // Reads at least one byte into `into` unless input has ended or failed.
  virtual ReadResult read(std::span<char> into) = 0;
  // Breaks off a read under way in another thread, and every read after it,
  // where the input can (stoppable_input.hpp): a worker blocked in one can
  // then be joined. Elsewhere reads end by themselves.
  virtual void stop() {}
  // Readies stop() to break off a read of another thread, before workers
  // read; false where it cannot, and a read may then block for as long as
  // the input is quiet: only the thread that would join a reader reads.
  virtual bool prepare_stop() { return true; }
};

class Output {
 public:
  virtual ~Output() = default;
  // Writes all of `bytes`; returns 0 or the errno of the failure.
  virtual int write(std::span<const char> bytes) = 0;
};

enum class Mode { plain, rotate };

struct RunResult {
  // memory: a line to hold needs more memory than the system can give.
  enum class Failure { none, read, write, memory };
  Failure failure = Failure::none;
  int error = 0;
};

}  // namespace keyfold
