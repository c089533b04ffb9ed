// Bit masks of a byte range, classified one window at a time as the caller
// moves forward through it, so the masks of a long range take fixed memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "kernels.hpp"

namespace keyfold {

class LineMasks {
 public:
  // Small, so that a long line among short ones costs little to classify.
  static constexpr std::size_t window_words = 4;

  explicit LineMasks(const Kernel& kernel) : classify_(kernel.classify) {}

  // `data` must stay readable up to the next multiple of 64 past `size`.
  void start(const char* data, std::size_t size);

  std::size_t words() const { return (size_ + 63) / 64; }

  // Word `w` must not lie before the word of the last access.
  const WordMasks& word(std::size_t w) {
    if (w >= window_end_) slide_to(w);
    return window_[w - window_begin_];
  }

  // First position at or after `from` holding such a byte, or size().
  std::size_t next_separator(std::size_t from) {
    return next(from, [](const WordMasks& m) { return m.separator; });
  }
  std::size_t next_field_byte_or_newline(std::size_t from) {
    return next(from, [](const WordMasks& m) { return ~m.separator | m.newline; });
  }
  std::size_t next_newline(std::size_t from) {
    return next(from, [](const WordMasks& m) { return m.newline; });
  }

 private:
  void slide_to(std::size_t w);

  template <class Bits>
  std::size_t next(std::size_t from, Bits bits_of) {
    std::size_t w = from / 64;
    if (w >= words()) return size_;
    std::uint64_t bits = bits_of(word(w)) & (~std::uint64_t{0} << (from % 64));
    while (bits == 0) {
      if (++w >= words()) return size_;
      bits = bits_of(word(w));
    }
    const std::size_t found = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
    return found < size_ ? found : size_;
  }

  decltype(Kernel::classify) classify_;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t window_begin_ = 0;
  std::size_t window_end_ = 0;
  std::array<WordMasks, window_words> window_;
};

}  // namespace keyfold
