#include "file_source.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "invariant.hpp"
#include "kernels.hpp"

namespace keyfold {
namespace {

// Long searches go in pieces of this size, each piece's pages given back after.
constexpr std::size_t scan_piece = 1 << 20;

}  // namespace

FileSource::FileSource(int fd, off_t offset, std::size_t size, SystemCalls& calls)
    : fd_(fd), offset_(offset), calls_(calls) {
  const auto page = static_cast<off_t>(page_size());
  const off_t first_page = offset / page * page;
  skip_ = static_cast<std::size_t>(offset - first_page);
  length_ = skip_ + size;
  if (size == 0) return;
  void* mapped = calls_.mmap(nullptr, length_, PROT_READ, MAP_PRIVATE, fd, first_page);
  if (mapped == MAP_FAILED) return;
  base_ = static_cast<char*>(mapped);
  first_page_ = static_cast<std::size_t>(first_page);
  size_ = size;
}

FileSource::~FileSource() {
  if (base_) calls_.munmap(base_, length_);
}

std::span<const char> FileSource::bytes(std::size_t begin, std::size_t end) const {
  KEYFOLD_INVARIANT(begin <= end && end <= size_);
  return {base_ + skip_ + begin, end - begin};
}

std::optional<std::size_t> FileSource::find_newline(std::size_t from, std::size_t to,
                                                     bool* fault) const {
  for (; from < to; from += scan_piece) {
    const std::span<const char> piece = bytes(from, std::min(from + scan_piece, to));
    const void* newline = nullptr;
    if (!guarded([&newline, piece] { newline = std::memchr(piece.data(), '\n', piece.size()); })) {
      *fault = true;
      return std::nullopt;
    }
    if (newline) return from + static_cast<std::size_t>(static_cast<const char*>(newline) - piece.data());
    if (piece.size() == scan_piece) drop(from, from + scan_piece);
  }
  return std::nullopt;
}

bool FileSource::still_holds(std::size_t end) const {
  // A file cut inside a page leaves the pages after it unmapped: when the
  // page after the last one the work may have read is still there, so were
  // the bytes. That costs a load; the file's size, a system call, only near
  // the mapping's end.
  KEYFOLD_INVARIANT(end <= size_);
  const std::size_t last = skip_ + end + kernel_reads_past;
  const std::size_t next_page = (last / page_size() + 1) * page_size();
  if (next_page < length_) {
    const char* const probe = base_ + next_page;
    return guarded([probe] { static_cast<void>(*static_cast<const volatile char*>(probe)); });
  }
  struct stat status;
  return calls_.fstat(fd_, &status) == 0 && status.st_size >= offset_ + static_cast<off_t>(end);
}

std::size_t FileSource::block_floor(std::size_t at) const {
  return std::max(first_page_, (first_page_ + at) / map_block * map_block) - first_page_;
}

void FileSource::drop(std::size_t begin, std::size_t end) const {
  const std::size_t first = block_floor(skip_ + begin);
  const std::size_t last = std::min(
      length_, (first_page_ + skip_ + end + map_block - 1) / map_block * map_block - first_page_);
  if (first < last) give_back(first, last);
}

void FileSource::drop_before(std::size_t end, std::size_t batch) {
  const std::size_t limit = block_floor(skip_ + std::min(end, size_));
  std::size_t from = dropped_.load(std::memory_order_relaxed);
  if (limit < from + batch || !dropped_.compare_exchange_strong(from, limit)) return;
  give_back(from, limit);
}

void FileSource::give_back(std::size_t first, std::size_t last) const {
  // The pages after the mapping belong to whatever was mapped there next:
  // the heap, the slots, another file.
  KEYFOLD_INVARIANT(first <= last && last <= length_ && first % page_size() == 0);
  calls_.madvise(base_ + first, last - first, MADV_DONTNEED);
}

}  // namespace keyfold
