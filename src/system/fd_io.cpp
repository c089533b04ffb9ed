/*
 * Moves bytes through file descriptors, with the system calls behind virtual methods that forward
 * to the C library. The read and write loops call through the object they were given, restart
 * after a signal, and sleep in poll when a non-blocking descriptor is not ready. Other failures
 * come back as errno values, not exceptions. A separate check compares two descriptors to tell
 * whether output would land where input is still to be read.
 */
#include "fd_io.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace keyfold {
namespace {

// Waits until a non-blocking descriptor is ready; 0 or the errno of poll.
int wait_until_ready(SystemCalls& calls, int fd, short events) {
  pollfd entry{fd, events, 0};
  // With no timeout, poll returns only on an event or an error. A hangup or error event also ends
  // the wait; the caller's next transfer then reports it.
  while (calls.poll(&entry, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

// The leading :: matters in these forwarders: a bare name would find the member and call itself
// forever.
ssize_t SystemCalls::read(int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); }
ssize_t SystemCalls::write(int fd, const void* buffer, std::size_t size) {
  return ::write(fd, buffer, size);
}
int SystemCalls::poll(pollfd* fds, nfds_t count, int timeout) { return ::poll(fds, count, timeout); }
int SystemCalls::fstat(int fd, struct stat* status) { return ::fstat(fd, status); }
off_t SystemCalls::lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
void* SystemCalls::mmap(void* address, std::size_t size, int protection, int flags, int fd,
                        off_t offset) {
  return ::mmap(address, size, protection, flags, fd, offset);
}
int SystemCalls::munmap(void* address, std::size_t size) { return ::munmap(address, size); }
int SystemCalls::madvise(void* address, std::size_t size, int advice) {
  return ::madvise(address, size, advice);
}
int SystemCalls::sigaction(int signal, const struct sigaction* action, struct sigaction* old) {
  return ::sigaction(signal, action, old);
}
int SystemCalls::thread_sigmask(int how, const sigset_t* set, sigset_t* old) {
  // Unlike its neighbours, this returns the error number itself and leaves errno alone.
  return pthread_sigmask(how, set, old);
}
int SystemCalls::fallocate(int fd, int mode, off_t offset, off_t size) {
  return ::fallocate(fd, mode, offset, size);
}
int SystemCalls::ftruncate(int fd, off_t size) { return ::ftruncate(fd, size); }
int SystemCalls::fstatfs(int fd, struct statfs* status) { return ::fstatfs(fd, status); }
int SystemCalls::fcntl(int fd, int command) { return ::fcntl(fd, command); }
int SystemCalls::getrlimit(int resource, struct rlimit* limit) {
  return ::getrlimit(resource, limit);
}
int SystemCalls::eventfd(unsigned initial, int flags) { return ::eventfd(initial, flags); }

// Neither keeps a function-local static, as the program builds those with
// no guard for threads (CMakeLists.txt): sysconf reads the page size the
// kernel gave at exec, and the calls object is made at compile time.
std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

namespace {
constinit SystemCalls system_calls;
}  // namespace

SystemCalls& real_system_calls() { return system_calls; }

bool output_feeds_input(int input_fd, int output_fd, SystemCalls& calls) {
  struct stat in, out;
  if (calls.fstat(input_fd, &in) != 0 || calls.fstat(output_fd, &out) != 0) return false;
  // Inode numbers repeat across file systems, so the device must match too.
  if (!S_ISREG(in.st_mode) || in.st_dev != out.st_dev || in.st_ino != out.st_ino) return false;
  const int flags = fcntl(output_fd, F_GETFL);
  // Appending writes go to the file's end whatever the offset says.
  if (flags >= 0 && (flags & O_APPEND)) return true;
  const off_t reading = calls.lseek(input_fd, 0, SEEK_CUR);
  const off_t writing = calls.lseek(output_fd, 0, SEEK_CUR);
  // An unknown offset counts as feeding. Both at 0 gives true; reading at 100 with writing at 0
  // gives false.
  return reading < 0 || writing < 0 || writing >= reading;
}

ReadResult FdInput::read(std::span<char> into) {
  for (;;) {
    const ssize_t got = calls_.read(fd_, into.data(), into.size());
    // Zero bytes with error 0 means end of input.
    if (got >= 0) return {static_cast<std::size_t>(got), 0};
    const int error = errno;
    if (error == EINTR) continue;
    if (!would_block(error)) return {0, error};
    // Readiness is only a hint: the loop reads again, and waits again if another reader took the
    // bytes.
    if (const int poll_error = wait_until_ready(calls_, fd_, POLLIN)) return {0, poll_error};
  }
}

int FdOutput::write(std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t put = calls_.write(fd_, bytes.data(), bytes.size());
    if (put > 0) {
      // A short write keeps the rest: 60 of 100 bytes taken leaves 40 for the next turn.
      bytes = bytes.subspan(static_cast<std::size_t>(put));
      continue;
    }
    if (put == 0) return EIO;  // no progress and no reason: do not spin
    const int error = errno;
    if (error == EINTR) continue;
    if (!would_block(error)) return error;
    if (const int poll_error = wait_until_ready(calls_, fd_, POLLOUT)) return poll_error;
  }
  return 0;
}

}  // namespace keyfold
