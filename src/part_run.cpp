#include "part_run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "fd_io.hpp"
#include "stream_engine.hpp"

namespace keyfold {
namespace {

struct LineStart {
  off_t offset = 0;
  int error = 0;  // errno of a failed pread
};

// The first line start at or after `at` in the region [start, end) of the
// file: the region's start itself, else one past the first newline at or
// after at - 1; `end` when no newline follows.
LineStart line_start_at_or_after(int fd, off_t at, off_t start, off_t end) {
  if (at <= start) return {start};
  if (at >= end) return {end};
  char block[64 * 1024];
  for (off_t from = at - 1; from < end;) {
    const std::size_t want = static_cast<std::size_t>(std::min<off_t>(sizeof block, end - from));
    const ssize_t got = pread(fd, block, want, from);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {0, errno};
    }
    if (got == 0) break;  // cut short since: nothing more starts
    if (const void* newline = std::memchr(block, '\n', static_cast<std::size_t>(got))) {
      return {from + (static_cast<const char*>(newline) - block) + 1};
    }
    from += got;
  }
  return {end};
}

// The first `bytes` of another input.
class BoundedInput final : public Input {
 public:
  BoundedInput(Input& input, std::uint64_t bytes) : input_(input), left_(bytes) {}

  ReadResult read(std::span<char> into) override {
    if (left_ == 0) return {};
    const ReadResult got = input_.read(into.first(std::min<std::uint64_t>(into.size(), left_)));
    left_ -= got.bytes;
    return got;
  }

 private:
  Input& input_;
  std::uint64_t left_;
};

RunResult read_failure(int error) { return {RunResult::Failure::read, error}; }

}  // namespace

RunResult run_part(Mode mode, const Kernel& kernel, int fd, Part part, Output& output) {
  struct stat status;
  if (fstat(fd, &status) != 0) return read_failure(errno);
  const off_t start = lseek(fd, 0, SEEK_CUR);
  if (start < 0) return read_failure(errno);
  const off_t end = std::max(start, status.st_size);
  const ByteRange bytes = part_bytes(part, start, end);
  const LineStart first = line_start_at_or_after(fd, bytes.begin, start, end);
  if (first.error) return read_failure(first.error);
  const LineStart last = line_start_at_or_after(fd, bytes.end, start, end);
  if (last.error) return read_failure(last.error);
  if (lseek(fd, first.offset, SEEK_SET) < 0) return read_failure(errno);
  FdInput file(fd);
  BoundedInput lines(file, static_cast<std::uint64_t>(last.offset - first.offset));
  return StreamEngine(mode, kernel).run(lines, output);
}

}  // namespace keyfold
