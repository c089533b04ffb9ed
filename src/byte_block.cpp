/*
 * Holds a run of bytes in one heap block: room() offers the free tail, fill() counts what was put
 * there, and keep_from() slides the unread rest to the front.
 */
#include "byte_block.hpp"

#include <cstring>

namespace keyfold {

void ByteBlock::allocate(std::size_t capacity) {
  // Left uninitialised: pages of a large block cost memory only once used.
  bytes_.reset(new char[capacity + slack]);
  capacity_ = capacity;
}

// Doubling moves the bytes, so pointers into the old block die here.
std::span<char> ByteBlock::room() {
  if (size_ == capacity_) {
    std::unique_ptr<char[]> old = std::move(bytes_);
    allocate(capacity_ * 2);
    std::memcpy(bytes_.get(), old.get(), size_);
  }
  return {bytes_.get() + size_, capacity_ - size_};
}

// `bytes` must fit the last room(); the zeros then land within the slack at worst.
void ByteBlock::fill(std::size_t bytes) {
  size_ += bytes;
  std::memset(bytes_.get() + size_, 0, slack);
}

void ByteBlock::keep_from(std::size_t from) {
  if (from == 0) return;
  size_ -= from;
  std::memmove(bytes_.get(), bytes_.get() + from, size_);
}

void ByteBlock::reserve(std::size_t capacity) {
  size_ = 0;
  if (capacity > capacity_) allocate(capacity);
}

}  // namespace keyfold
