#include "byte_block.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "memory_limits.hpp"

namespace keyfold {

bool ByteBlock::allocate(std::size_t capacity) {
  capacity_ = 0;
  // With overcommit `new` succeeds beyond what the system can give, and the
  // out-of-memory killer, not an error, would end the process when the
  // pages are used. Small blocks are not worth the look.
  constexpr std::size_t look_from = 1 << 20;
  if (capacity >= look_from && capacity + slack > obtainable_memory()) return false;
  // Left uninitialised: pages of a large block cost memory only once used.
  bytes_.reset(new (std::nothrow) char[capacity + slack]);
  if (!bytes_) return false;
  capacity_ = capacity;
  return true;
}

bool ByteBlock::reallocate(std::size_t capacity) {
  std::unique_ptr<char[]> old = std::move(bytes_);
  const std::size_t old_capacity = capacity_;
  if (!allocate(capacity)) {
    bytes_ = std::move(old);
    capacity_ = old_capacity;
    return false;
  }
  if (old) std::memcpy(bytes_.get(), old.get(), size_);
  return true;
}

std::span<char> ByteBlock::room(std::size_t at_least) {
  std::size_t capacity = std::max<std::size_t>(capacity_, 1);
  while (capacity - size_ < at_least) capacity *= 2;
  if (capacity != capacity_ && !reallocate(capacity)) return {};
  return {bytes_.get() + size_, capacity_ - size_};
}

void ByteBlock::shrink_to(std::size_t capacity) {
  // Where the smaller block cannot be had, the larger one stays.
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

bool ByteBlock::reserve(std::size_t capacity) {
  size_ = 0;
  if (capacity > capacity_) {
    bytes_.reset();  // not both at once
    return allocate(capacity);
  }
  return true;
}

}  // namespace keyfold
