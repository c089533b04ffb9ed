// A large regular file on standard input, lent through a read-only mapping a
// window at a time, so that its lines go through the kernels without a copy.
//
// A file cut short under the mapping turns the vanished pages into SIGBUS.
// Only work run through guarded() may touch a window: a fault there ends the
// mapping, and read(2) goes on from the first byte not used. The offset of
// the descriptor is kept at the end of the window in use, as reading it
// would have left it, and ends just past the bytes used.
#pragma once

#include <cstddef>
#include <span>
#include <type_traits>

#include "bus_guard.hpp"
#include "fd_io.hpp"

namespace keyfold {

class MappedInput {
 public:
  static constexpr std::size_t default_window = 2 << 20;

  // Maps `fd` when it is a regular file with at least `window` bytes from
  // its offset on; otherwise lends nothing.
  explicit MappedInput(int fd, SystemCalls& calls = real_system_calls(),
                       std::size_t window = default_window);
  ~MappedInput();
  MappedInput(const MappedInput&) = delete;
  MappedInput& operator=(const MappedInput&) = delete;

  // The next window: up to `window` bytes from the first not used on, within
  // the size the file had when mapping began; empty when there is no more, and the
  // descriptor's offset then lies just past the bytes used.
  std::span<const char> next_window();
  // Counts bytes of the current window, in order, as taken by the engine.
  void use(std::size_t bytes) { used_ += bytes; }
  // Whether the file still holds the `bytes` after those used, checked after
  // they were read: the rest of a page past a new end reads as zeros, not as
  // a fault. When it does not, mapping ends.
  bool still_holds(std::size_t bytes);
  // An lseek that failed, leaving the offset unknown: a read error.
  int error() const { return error_; }

  // Runs `work`, which may only read the window and write memory of its own,
  // nothing that needs destroying (a fault jumps out of its frames). Returns
  // false when the file was cut short under it: mapping then ends.
  template <class Work>
    requires std::is_trivially_copyable_v<Work>
  bool guarded(Work work) {
    if (run_guarded({mapping_, mapping_size_}, work)) return true;
    stop();
    return false;
  }

 private:
  void unmap();
  // Ends mapping; the offset goes to the first byte not used.
  void stop();
  void seek(off_t offset);

  int fd_;
  SystemCalls& calls_;
  std::size_t window_;
  bool mapping_on_ = false;
  off_t next_ = 0;         // file offset of the next byte to lend
  off_t end_ = 0;          // the file's size when mapping began
  off_t window_start_ = 0; // file offset of the window's first byte lent
  off_t mapping_start_ = 0; // file offset of the mapping's first byte
  std::size_t used_ = 0;   // of the window's bytes
  char* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  int error_ = 0;
};

}  // namespace keyfold
