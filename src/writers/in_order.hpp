// The writer of the tasks' output: the calling thread writes each slot in
// input order through the output descriptor, as write(2) at its offset
// does for any other program. So the promises of writing in order hold
// for anyone else who has the file: bytes written through a shared open
// file are kept, a reader never sees a byte the output does not hold
// there, and the offset is left at the end.
#pragma once

#include <sys/resource.h>

#include <span>

#include "fd_io.hpp"
#include "io.hpp"

namespace keyfold {

// Writes `bytes` in pieces of 64 KiB: a pipe's writer holds its lock for all
// of a write, so larger ones keep the reader waiting (a slot in one write
// took 1.7 times as long through a pipe to cat), and the reader copies one
// piece out while the next goes in. 0 or the errno of the failure.
int write_in_order(Output& output, std::span<const char> bytes);

class InOrderWriter final : public Output {
 public:
  // `output` writes `fd`, or `fd` is -1 when that is not known.
  InOrderWriter(Output& output, int fd, SystemCalls& calls);

  // Writes `bytes`, a slot's output or what was read on; 0 or the errno of
  // the failure. A pipe, or what is not known, takes them in pieces
  // (write_in_order()).
  //
  // A regular file takes it in one write(2): pieces cut from each slot's
  // start cross the file's pages out of step, which took the writer 1.3 to
  // 1.5 times as long as cat to ext4. There, and on XFS, the blocks it
  // lands in are reserved just before, which spares the file system
  // allocating them as the write goes (ext4: 0.19 s a GB written into
  // reserved blocks, 0.27 s otherwise). The write lands at or past the
  // reserved start, as offsets only grow, so that the reservation ends up
  // inside the file whoever else writes it; all signals that can be
  // blocked are held from the reservation to the end of the write, so that
  // none ends the process between the two. Nothing is ever given back: the
  // only way to free blocks past the end, cutting the file to its size,
  // would cut what another writer appends at that moment. So blocks are
  // reserved only with room to spare on the disk, and a failed write,
  // which within its reservation is rare (an I/O error), may leave that
  // one write's blocks reserved past the end.
  int write(std::span<const char> bytes) override;

  // A regular file: the writer's write(2), not the workers, sets the pace.
  bool regular_file() const { return whole_; }

 private:
  // Reserves the blocks of the next `size` bytes, where the write will go.
  void reserve(std::size_t size);
  // Whether the file system has room for `size` bytes and to spare.
  bool room_for(std::size_t size);

  Output& output_;
  const int fd_;
  SystemCalls& calls_;
  bool whole_ = false;      // a regular file: one write per slot
  bool reserving_ = false;  // on a file system where reserving pays
  bool appending_ = false;  // O_APPEND: writes go to the file's end
  rlim_t largest_file_ = RLIM_INFINITY;  // RLIMIT_FSIZE
};

}  // namespace keyfold
