#include "pipe_size.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace keyfold {
namespace {

// The largest pipe an unprivileged process may ask for; 0 if unknown.
int pipe_max_size() {
  const int fd = open("/proc/sys/fs/pipe-max-size", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[32];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return 0;
  text[got] = '\0';
  // Capped before the cast, so that a huge figure still fits an int; text without a number gives
  // 0.
  return static_cast<int>(std::min(std::strtol(text, nullptr, 10), long{1} << 30));
}

}  // namespace

void enlarge_pipe(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) return;
  const int size = fcntl(fd, F_GETPIPE_SZ);
  if (size < 0 || size >= wanted_pipe_size) return;
  // The limit is read only where the size asked for is past it.
  if (fcntl(fd, F_SETPIPE_SZ, wanted_pipe_size) >= 0 || errno != EPERM) return;
  const int wanted = std::min(wanted_pipe_size, pipe_max_size());
  if (wanted > size) fcntl(fd, F_SETPIPE_SZ, wanted);
}

}  // namespace keyfold
