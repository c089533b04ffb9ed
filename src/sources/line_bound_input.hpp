// Another input read up to a line start: the first one at or after a given
// count of bytes. It ends a task whose last line runs too long for the
// mapped path, and a part of a file, where the lines read are those that
// start before the bound.
#pragma once

#include <cstddef>
#include <cstring>
#include <limits>

#include "io.hpp"

namespace keyfold {

class LineBoundInput final : public Input {
 public:
  static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

  // Ends after the first newline at or after byte `bound` - 1 of `input`,
  // counted from the first byte it gives; `bound` must be at least 1.
  LineBoundInput(Input& input, std::size_t bound) : input_(input), bound_(bound) {}

  ReadResult read(std::span<char> into) override {
    if (bound_met_) return {};
    ReadResult got = input_.read(into);
    if (got.bytes == 0) {
      input_ended_ = got.error == 0;
      return got;
    }
    const std::size_t end = taken_ + got.bytes;
    if (bound_ != unbounded && end >= bound_) {
      const std::size_t from = std::max(taken_, bound_ - 1) - taken_;
      if (const void* newline = std::memchr(into.data() + from, '\n', got.bytes - from)) {
        got.bytes = static_cast<std::size_t>(static_cast<const char*>(newline) - into.data()) + 1;
        bound_met_ = true;
      }
    }
    taken_ += got.bytes;
    return got;
  }

  // Bytes given so far.
  std::size_t taken() const { return taken_; }
  // Whether the input itself ended (not by an error) before the bound was met.
  bool input_ended() const { return input_ended_; }

 private:
  Input& input_;
  std::size_t bound_;
  std::size_t taken_ = 0;
  bool bound_met_ = false;
  bool input_ended_ = false;
};

}  // namespace keyfold
