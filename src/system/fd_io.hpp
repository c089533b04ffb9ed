// Descriptor I/O: the one place that deals with short transfers, EINTR,
// EAGAIN and errors; and the system calls of all descriptor work, so that
// tests can replace them.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/types.h>

#include <string_view>

#include "io.hpp"

namespace keyfold {

// The system calls the descriptor classes make, replaceable by tests.
class SystemCalls {
 public:
  virtual ~SystemCalls() = default;
  virtual ssize_t read(int fd, void* buffer, std::size_t size);
  virtual ssize_t write(int fd, const void* buffer, std::size_t size);
  virtual int poll(pollfd* fds, nfds_t count, int timeout);
  virtual int fstat(int fd, struct stat* status);
  virtual off_t lseek(int fd, off_t offset, int whence);
  virtual void* mmap(void* address, std::size_t size, int protection, int flags, int fd,
                     off_t offset);
  virtual int munmap(void* address, std::size_t size);
  virtual int madvise(void* address, std::size_t size, int advice);
  virtual int sigaction(int signal, const struct sigaction* action, struct sigaction* old);
  // The calling thread's signal mask, as pthread_sigmask.
  virtual int thread_sigmask(int how, const sigset_t* set, sigset_t* old);
  virtual int fallocate(int fd, int mode, off_t offset, off_t size);
  virtual int ftruncate(int fd, off_t size);
  virtual int fstatfs(int fd, struct statfs* status);
  virtual int fcntl(int fd, int command);
  virtual int getrlimit(int resource, struct rlimit* limit);
  virtual int eventfd(unsigned initial, int flags);
};

SystemCalls& real_system_calls();

// The size of a memory page, which mappings start on.
std::size_t page_size();

// Whether the output descriptor writes into the same regular file the input
// one reads, where the reader would meet what is written: appending, or at or
// ahead of the reading offset. A rewrite that stays behind the reader is
// not.
bool output_feeds_input(int input_fd, int output_fd, SystemCalls& calls = real_system_calls());

class FdInput final : public Input {
 public:
  explicit FdInput(int fd, SystemCalls& calls = real_system_calls()) : fd_(fd), calls_(calls) {}
  ReadResult read(std::span<char> into) override;

 private:
  int fd_;
  SystemCalls& calls_;
};

class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd, SystemCalls& calls = real_system_calls()) : fd_(fd), calls_(calls) {}
  int write(std::span<const char> bytes) override;

 private:
  int fd_;
  SystemCalls& calls_;
};

}  // namespace keyfold
