#include "mapped_input.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace keyfold {

MappedInput::MappedInput(int fd, SystemCalls& calls, std::size_t window)
    : fd_(fd), calls_(calls), window_(window) {
  struct stat status;
  if (calls_.fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) return;
  const off_t offset = calls_.lseek(fd_, 0, SEEK_CUR);
  if (offset < 0 || status.st_size - offset < static_cast<off_t>(window_)) return;
  // Without the handler a file cut short would kill keyfold: read it instead.
  if (!install_bus_guard(calls_)) return;
  mapping_on_ = true;
  next_ = window_start_ = offset;
  end_ = status.st_size;
}

MappedInput::~MappedInput() { unmap(); }

std::span<const char> MappedInput::next_window() {
  if (!mapping_on_) return {};
  next_ = window_start_ + static_cast<off_t>(used_);
  unmap();
  if (next_ >= end_) {
    stop();
    return {};
  }
  // Mappings start on a page; the bytes before `next_` on it are skipped.
  static const auto page = static_cast<off_t>(sysconf(_SC_PAGESIZE));
  const off_t start = next_ / page * page;
  const auto size = static_cast<std::size_t>(std::min(next_ + static_cast<off_t>(window_), end_) - start);
  void* mapped = calls_.mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_, start);
  if (mapped == MAP_FAILED) {  // reading still works where mapping does not
    stop();
    return {};
  }
  mapping_ = static_cast<char*>(mapped);
  mapping_size_ = size;
  window_start_ = next_;
  used_ = 0;
  const auto skip = static_cast<std::size_t>(next_ - start);
  return {mapping_ + skip, size - skip};
}

void MappedInput::unmap() {
  if (mapping_) calls_.munmap(mapping_, mapping_size_);
  mapping_ = nullptr;
  mapping_size_ = 0;
}

void MappedInput::stop() {
  unmap();
  if (!mapping_on_) return;
  mapping_on_ = false;
  seek(window_start_ + static_cast<off_t>(used_));
}

void MappedInput::seek(off_t offset) {
  if (calls_.lseek(fd_, offset, SEEK_SET) < 0) error_ = errno;
}

}  // namespace keyfold
