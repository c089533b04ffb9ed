#include "mapped_input.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kernels.hpp"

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

MappedInput::~MappedInput() { stop(); }

std::span<const char> MappedInput::next_window() {
  if (!mapping_on_) return {};
  next_ = window_start_ + static_cast<off_t>(used_);
  unmap();
  if (next_ >= end_) {
    stop();
    return {};
  }
  // Mappings start on a page; the bytes before `next_` on it are skipped.
  const auto page = static_cast<off_t>(page_size());
  const off_t start = next_ / page * page;
  const auto size = static_cast<std::size_t>(std::min(next_ + static_cast<off_t>(window_), end_) - start);
  void* mapped = calls_.mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_, start);
  if (mapped == MAP_FAILED) {  // reading still works where mapping does not
    stop();
    return {};
  }
  mapping_ = static_cast<char*>(mapped);
  mapping_size_ = size;
  mapping_start_ = start;
  window_start_ = next_;
  used_ = 0;
  seek(start + static_cast<off_t>(size));
  const auto skip = static_cast<std::size_t>(next_ - start);
  return {mapping_ + skip, size - skip};
}

bool MappedInput::still_holds(std::size_t bytes) {
  // A file cut inside a page leaves the pages after it unmapped: when the
  // page after the last one the work may have touched (the bytes and the
  // kernels' reads past them) is still there, so were the bytes. That costs
  // a load; the file's size, a system call, only at the window's end.
  const char* const last = mapping_ + (window_start_ - mapping_start_) +
                           static_cast<std::ptrdiff_t>(used_ + bytes + kernel_reads_past);
  const char* const next_page = mapping_ + ((last - mapping_) / page_size() + 1) * page_size();
  if (next_page < mapping_ + mapping_size_) {
    return guarded([next_page] { static_cast<void>(*static_cast<const volatile char*>(next_page)); });
  }
  struct stat status;
  const off_t end = window_start_ + static_cast<off_t>(used_ + bytes);
  if (calls_.fstat(fd_, &status) == 0 && status.st_size >= end) return true;
  stop();
  return false;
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
