#include "byte_block.hpp"

#include <cstring>
#include <new>

#include "memory_limits.hpp"

namespace keyfold {

void ByteBlock::allocate(std::size_t capacity) {
  // With overcommit `new` succeeds beyond what the system can give, and the
  // out-of-memory killer, not an error, would end the process when the
  // pages are used. Small blocks are not worth the look.
  constexpr std::size_t look_from = 1 << 20;
  if (capacity >= look_from && capacity + slack > obtainable_memory()) throw std::bad_alloc();
  // Left uninitialised: pages of a large block cost memory only once used.
  bytes_.reset(new char[capacity + slack]);
  capacity_ = capacity;
}

void ByteBlock::reallocate(std::size_t capacity) {
  std::unique_ptr<char[]> old = std::move(bytes_);
  allocate(capacity);
  std::memcpy(bytes_.get(), old.get(), size_);
}

std::span<char> ByteBlock::room(std::size_t at_least) {
  std::size_t capacity = capacity_;
  while (capacity - size_ < at_least) capacity *= 2;
  if (capacity != capacity_) reallocate(capacity);
  return {bytes_.get() + size_, capacity_ - size_};
}

void ByteBlock::shrink_to(std::size_t capacity) {
  if (capacity < capacity_ && size_ <= capacity) reallocate(capacity);
}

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
  if (capacity > capacity_) {
    bytes_.reset();  // not both at once
    allocate(capacity);
  }
}

}  // namespace keyfold
