// A regular file on standard input, from its offset to the size it had when
// keyfold began, mapped read-only at once: the one way the engine reads a
// file other than with read(2).
//
// Another process may cut the file short or rewrite it while it is mapped.
// A vanished page raises SIGBUS, which only work run through guarded()
// survives; a page cut inside reads as zeros past the new end, which
// still_holds() catches before the bytes are used. Pages done with are given
// back, so that the resident size stays that of the work in flight.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <span>
#include <type_traits>

#include "bus_guard.hpp"
#include "fd_io.hpp"

namespace keyfold {

class FileSource {
 public:
  // A fault may map more than its page: the cached pages around it or the
  // whole large folio holding it, up to 2 MiB, aligned to its size. Pages
  // are given back in blocks of this size.
  static constexpr std::size_t map_block = 2 << 20;

  // Maps `size` bytes of `fd` from `offset` on; mapped() tells whether it could.
  FileSource(int fd, off_t offset, std::size_t size, SystemCalls& calls);
  ~FileSource();
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  bool mapped() const { return base_ != nullptr; }
  std::size_t size() const { return size_; }
  // The mapped bytes [begin, end) of the input, which must lie within size().
  // Growth of the file past it is not mapped: it is read.
  std::span<const char> bytes(std::size_t begin, std::size_t end) const;

  // Runs `work`, which may only read the mapping and write memory of its own,
  // nothing that needs destroying (a fault jumps out of its frames). False
  // when a page vanished under it. Any thread may call it.
  template <class Work>
    requires std::is_trivially_copyable_v<Work>
  bool guarded(Work work) const {
    return run_guarded({base_, length_}, work);
  }

  // The first newline in the input's bytes [from, to), which must lie within
  // size(), or nothing; a vanished page counts as no newline and sets
  // `*fault`. Long searches go in pieces, each piece given back after it.
  std::optional<std::size_t> find_newline(std::size_t from, std::size_t to, bool* fault) const;

  // Whether the file still holds the input's bytes [0, end), end within
  // size(), now that work has read them (and up to kernel_reads_past bytes
  // after them): the page after the last one read is still there, or, past
  // the mapping, the file's size covers it.
  bool still_holds(std::size_t end) const;

  // The input before `end` is done with: gives back the blocks wholly before
  // it not given back yet, once they make `batch` bytes; threads may call it
  // at once. `end` may lie past size() once a file that grew has been read
  // on: nothing past the mapping is touched for it.
  void drop_before(std::size_t end, std::size_t batch);

 private:
  // Gives back the pages around the input's bytes [begin, end), in whole blocks.
  void drop(std::size_t begin, std::size_t end) const;
  // The start of the block holding mapping byte `at`, as a mapping offset.
  std::size_t block_floor(std::size_t at) const;
  // The one call that gives pages back: mapping offsets [first, last), which
  // must lie within the mapping.
  void give_back(std::size_t first, std::size_t last) const;

  int fd_;
  off_t offset_;
  SystemCalls& calls_;
  char* base_ = nullptr;
  std::size_t first_page_ = 0;  // file offset of the mapping's first page
  std::size_t skip_ = 0;        // bytes of the first page before the offset
  std::size_t size_ = 0;        // bytes from the offset on
  std::size_t length_ = 0;      // of the mapping, from its first page on
  std::atomic<std::size_t> dropped_{0};  // mapping bytes given back in batches
};

}  // namespace keyfold
