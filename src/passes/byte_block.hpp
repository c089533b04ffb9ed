// The hold buffer: bytes held from the front, free room after them, and
// readable, writable slack past the capacity so that word-wide loads and
// stores near the end need no bounds checks. Buffer mechanics only: what to
// hold is the passes' business.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "kernels.hpp"

namespace keyfold {

class ByteBlock {
 public:
  static constexpr std::size_t slack = kernel_reads_past;

  // Of no capacity where the memory cannot be had: room() then tries again.
  explicit ByteBlock(std::size_t capacity) { allocate(capacity); }

  char* data() { return bytes_.get(); }
  std::span<char> held() { return {bytes_.get(), size_}; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

  // The free room after the held bytes, at least `at_least` bytes: the
  // block doubles as often as it needs, keeping them. Empty where the
  // memory for it cannot be had; the block is then as it was.
  std::span<char> room(std::size_t at_least = 1);
  // Holds `bytes` more of the room; the slack after them reads as zeros.
  void fill(std::size_t bytes);
  // Drops the bytes before `from`; the rest move to the front.
  void keep_from(std::size_t from);
  // At least `capacity` bytes, the held ones dropped; false where the
  // memory cannot be had, and the block is then of no capacity.
  bool reserve(std::size_t capacity);
  // Gives memory back down to `capacity`, if the held bytes fit.
  void shrink_to(std::size_t capacity);

  // Memory the system cannot give is an answer of these, never an
  // exception: the program is built without them.
 private:
  bool allocate(std::size_t capacity);
  bool reallocate(std::size_t capacity);

  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

}  // namespace keyfold
