// What the engines read from and write to. The descriptor versions live in
// fd_io.hpp; tests supply their own.
#pragma once

#include <cstddef>
#include <span>

namespace keyfold {

struct ReadResult {
  std::size_t bytes = 0;  // 0 with error 0: end of input
  int error = 0;          // errno of a failed read
};

class Input {
 public:
  virtual ~Input() = default;
  // Reads at least one byte into `into` unless input has ended or failed.
  virtual ReadResult read(std::span<char> into) = 0;

  // An input may lend its next bytes in place, so that they need no copy;
  // they stay valid until the next call. Empty when it lends no more: read()
  // then goes on after the last byte lent.
  virtual std::span<const char> lend() { return {}; }
  // Runs use(context), which reads the bytes last lent and counts in `used`
  // those it is done with. Returns false when the bytes vanished under it
  // (a file that shrank); the input then lends no more, and read() goes on
  // from the first byte not used.
  virtual bool use_lent(void (*use)(void*), void* context, const std::size_t& used) {
    static_cast<void>(used);
    use(context);
    return true;
  }
};

class Output {
 public:
  virtual ~Output() = default;
  // Writes all of `bytes`; returns 0 or the errno of the failure.
  virtual int write(std::span<const char> bytes) = 0;
};

enum class Mode { plain, rotate };

struct RunResult {
  enum class Failure { none, read, write };
  Failure failure = Failure::none;
  int error = 0;
};

}  // namespace keyfold
