#include "in_order.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace keyfold {
namespace {

constexpr std::size_t write_piece = 64 << 10;

// Free space the file system must keep beyond a write for its blocks to be
// reserved. A reservation the disk cannot hold whole is left part made past
// the file's end, and nothing can give it back safely: cutting the file to
// its size would cut what another writer of the file appends at that
// moment. Near a full disk reserving gains nothing anyway.
constexpr std::uint64_t reserve_headroom = 64 << 20;

// Where writing into reserved blocks measured faster. On btrfs, which
// copies on write, a reservation only adds work; tmpfs zeroes the pages it
// reserves.
bool reserving_pays(SystemCalls& calls, int fd) {
  struct statfs file_system;
  if (calls.fstatfs(fd, &file_system) != 0) return false;
  return file_system.f_type == EXT4_SUPER_MAGIC || file_system.f_type == XFS_SUPER_MAGIC;
}

}  // namespace

int write_in_order(Output& output, std::span<const char> bytes) {
  for (std::size_t at = 0; at < bytes.size(); at += write_piece) {
    const std::size_t piece = std::min(write_piece, bytes.size() - at);
    if (const int failed = output.write(bytes.subspan(at, piece))) return failed;
  }
  return 0;
}

InOrderWriter::InOrderWriter(Output& output, int fd, SystemCalls& calls)
    : output_(output), fd_(fd), calls_(calls) {
  struct stat status;
  if (fd < 0 || calls.fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return;
  whole_ = true;
  const int flags = calls.fcntl(fd, F_GETFL);
  struct rlimit limit;
  if (flags < 0 || calls.getrlimit(RLIMIT_FSIZE, &limit) != 0 || !reserving_pays(calls, fd)) return;
  reserving_ = true;
  appending_ = (flags & O_APPEND) != 0;
  largest_file_ = limit.rlim_cur;
}

int InOrderWriter::write(std::span<const char> bytes) {
  if (!whole_) return write_in_order(output_, bytes);
  if (!reserving_ || bytes.empty() || !room_for(bytes.size())) return output_.write(bytes);
  sigset_t all, before;
  sigfillset(&all);
  calls_.thread_sigmask(SIG_SETMASK, &all, &before);
  reserve(bytes.size());
  const int failed = output_.write(bytes);
  calls_.thread_sigmask(SIG_SETMASK, &before, nullptr);
  return failed;
}

void InOrderWriter::reserve(std::size_t size) {
  struct stat status;
  const off_t at = !appending_                        ? calls_.lseek(fd_, 0, SEEK_CUR)
                   : calls_.fstat(fd_, &status) == 0 ? status.st_size
                                                     : -1;
  if (at < 0) return;
  // Not past the largest file this process may write, where the write
  // stops short.
  auto reserved = static_cast<rlim_t>(size);
  if (largest_file_ != RLIM_INFINITY) {
    const auto start = static_cast<rlim_t>(at);
    reserved = start < largest_file_ ? std::min(reserved, largest_file_ - start) : 0;
  }
  if (reserved == 0) return;
  // Where it fails, the write goes on without, and no more is tried: the
  // file system cannot, or the disk is filling up.
  if (calls_.fallocate(fd_, FALLOC_FL_KEEP_SIZE, at, static_cast<off_t>(reserved)) != 0) reserving_ = false;
}

bool InOrderWriter::room_for(std::size_t size) {
  struct statfs file_system;
  if (calls_.fstatfs(fd_, &file_system) != 0) return false;
  const auto free = static_cast<std::uint64_t>(file_system.f_bavail) * static_cast<std::uint64_t>(file_system.f_bsize);
  return free >= size + reserve_headroom;
}

}  // namespace keyfold
