// Another input read to the end of a line: the first line that ends at or
// after a given count of bytes. It ends a part of a file, whose lines are
// those that start before the bound, and a task whose last line runs too
// long for a slot, whose line the writer reads on to its end.
//
// What the read that ends the line brings after it has one of two fates. A
// file is read again from the line's end, so those bytes are dropped; a
// stream cannot be, so they are kept for the next task, and each read takes
// no more of them than that task can hold.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>

#include "io.hpp"

namespace keyfold {

class LineEndInput final : public Input {
 public:
  enum class After { dropped, kept };

  // Ends after the first newline at or after byte `bound` - 1 of what it
  // gives, counted from its first byte; `bound` must be at least 1. The
  // bytes of `head` come first: a line's start, read already, with no
  // newline in it and shorter than `bound`. With After::kept, a read takes
  // `most_kept` bytes at the most after the line's end.
  LineEndInput(Input& input, std::size_t bound, After after = After::dropped,
               std::span<const char> head = {}, std::size_t most_kept = no_end)
      : input_(input), bound_(bound), after_(after), head_(head), most_kept_(most_kept) {}

  ReadResult read(std::span<char> into) override {
    if (!head_.empty()) {
      const std::size_t size = std::min(into.size(), head_.size());
      std::memcpy(into.data(), head_.data(), size);
      head_ = head_.subspan(size);
      taken_ += size;
      return {size, 0};
    }
    if (bound_met_) return {};
    // Compared, not added to: no_end + 1 wraps to 0.
    if (after_ == After::kept && most_kept_ < into.size()) into = into.first(most_kept_ + 1);
    ReadResult got = input_.read(into);
    if (got.bytes == 0) {
      input_ended_ = got.error == 0;
      return got;
    }
    const std::size_t end = taken_ + got.bytes;
    if (bound_ != no_end && end >= bound_) {
      const std::size_t from = std::max(taken_, bound_ - 1) - taken_;
      if (const void* newline = std::memchr(into.data() + from, '\n', got.bytes - from)) {
        const std::size_t size = static_cast<std::size_t>(static_cast<const char*>(newline) - into.data()) + 1;
        if (after_ == After::kept) kept_.assign(into.data() + size, got.bytes - size);
        got.bytes = size;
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
  // With After::kept: what the read that ended the line brought after it.
  std::span<const char> after() const { return kept_; }

 private:
  Input& input_;
  const std::size_t bound_;
  const After after_;
  std::span<const char> head_;
  const std::size_t most_kept_;
  std::string kept_;
  std::size_t taken_ = 0;
  bool bound_met_ = false;
  bool input_ended_ = false;
};

}  // namespace keyfold
