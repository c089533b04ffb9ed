// A regular file on standard output written by position: each worker writes
// its own task's output where it belongs in the file, instead of one thread
// copying every byte in order.
//
// What it keeps of the in-order writer's promises: the file holds the same
// bytes in the end; the descriptor's offset is left at the end of what was
// written; after a failed write the file holds a correct prefix of the output
// and nothing after it, and so after a SIGINT, SIGTERM or SIGHUP, which cut
// it back to that prefix before ending the process by the signal. The space
// is reserved ahead without changing the file's size, so that only a
// SIGKILL or a crash can leave anything else: the last ring of tasks, some
// of them not written (zeros).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>

#include "fd_io.hpp"

namespace keyfold {

class PositionalOutput {
 public:
  // Takes `fd` when it is a regular file not opened O_APPEND, not on tmpfs
  // (whose reservation zeroes the file in one thread and whose writes hold
  // the file's lock), with nothing after its offset, whose file system
  // reserves `size` bytes from there. Otherwise returns nothing, having given
  // back whatever it reserved.
  static std::unique_ptr<PositionalOutput> take(int fd, std::size_t size,
                                                SystemCalls& calls = real_system_calls());
  ~PositionalOutput();
  PositionalOutput(const PositionalOutput&) = delete;
  PositionalOutput& operator=(const PositionalOutput&) = delete;

  // Writes `bytes` at `at` bytes past the starting offset; any thread but
  // the one that commits. 0, the errno of the failure, or ECANCELED once
  // ended (nothing written).
  int write_at(std::size_t at, std::span<const char> bytes);

  // The committing thread: the output before `end` is all in the file. False
  // when the file no longer holds it, cut by someone else: positional
  // writing has then ended, the offset left at the end committed before, as
  // writing in order would have left it.
  bool commit(std::size_t end);

  // No more writes: the file is cut back to the committed end, which gives
  // back the space reserved past it, and the offset goes there. 0 or the
  // errno of the failure. Once ended, it does nothing.
  int finish();

 private:
  PositionalOutput(int fd, off_t start, SystemCalls& calls);
  friend void cut_back_for_signal();
  // Stops writes and waits for those under way.
  void stop_writes();

  const int fd_;
  const off_t start_;
  SystemCalls& calls_;
  std::atomic<bool> ended_{false};
  std::atomic<int> writing_{0};
  std::atomic<std::size_t> committed_{0};
};

}  // namespace keyfold
