// Preloaded into keyfold by a process test: closing standard output closes
// it and then fails with EIO, as on a file system that reports a failed
// write only when the file is closed (NFS, a quota reached).
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

extern "C" int close(int fd) {
  const long result = syscall(SYS_close, fd);
  if (fd == STDOUT_FILENO && result == 0) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(result);
}
