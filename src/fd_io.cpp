#include "fd_io.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <csignal>

namespace keyfold {
namespace {

// Waits until a non-blocking descriptor is ready; 0 or the errno of poll.
int wait_until_ready(SystemCalls& calls, int fd, short events) {
  pollfd entry{fd, events, 0};
  while (calls.poll(&entry, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Where a SIGBUS in the lent window goes while its bytes are in use.
sigjmp_buf* volatile bus_error_return = nullptr;
const char* volatile guarded_begin = nullptr;
const char* volatile guarded_end = nullptr;

void on_bus_error(int, siginfo_t* info, void*) {
  const auto* at = static_cast<const char*>(info->si_addr);
  if (bus_error_return && at >= guarded_begin && at < guarded_end) {
    siglongjmp(*bus_error_return, 1);
  }
  // Not a page of the window: the default action, once the access is retried.
  std::signal(SIGBUS, SIG_DFL);
}

void catch_bus_errors() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGBUS, &action, nullptr) == 0;
  }();
  static_cast<void>(installed);
}

}  // namespace

ssize_t SystemCalls::read(int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); }
ssize_t SystemCalls::write(int fd, const void* buffer, std::size_t size) {
  return ::write(fd, buffer, size);
}
int SystemCalls::poll(pollfd* fds, nfds_t count, int timeout) { return ::poll(fds, count, timeout); }

SystemCalls& real_system_calls() {
  static SystemCalls calls;
  return calls;
}

FdInput::~FdInput() { unmap(); }

bool FdInput::start_lending() {
  struct stat status;
  if (fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  const off_t offset = lseek(fd_, 0, SEEK_CUR);
  if (offset < 0 || status.st_size - offset < static_cast<off_t>(window_size)) return false;
  catch_bus_errors();
  next_ = offset;
  end_ = status.st_size;
  return true;
}

std::span<const char> FdInput::lend() {
  if (may_lend_) {
    may_lend_ = false;
    lending_ = start_lending();
  }
  if (!lending_) return {};
  unmap();
  if (next_ >= end_) {
    stop_lending(end_);
    return {};
  }
  // Mappings start on a page; the bytes before `next_` on it are skipped.
  static const auto page = static_cast<off_t>(sysconf(_SC_PAGESIZE));
  const off_t start = next_ / page * page;
  const auto size = static_cast<std::size_t>(std::min<off_t>(window_size, end_ - start));
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_, start);
  if (mapped == MAP_FAILED) {  // reading still works where mapping does not
    stop_lending(next_);
    return {};
  }
  mapping_ = static_cast<char*>(mapped);
  mapping_size_ = size;
  window_offset_ = next_;
  next_ = start + static_cast<off_t>(size);
  const auto skip = static_cast<std::size_t>(window_offset_ - start);
  return {mapping_ + skip, size - skip};
}

bool FdInput::use_lent(void (*use)(void*), void* context, const std::size_t& used) {
  // The jump out of the handler skips the frames of `use`, which must hold
  // nothing that needs destroying.
  struct Disarm {
    ~Disarm() { bus_error_return = nullptr; }
  } disarm;
  sigjmp_buf bus_error;
  if (sigsetjmp(bus_error, 1) != 0) {
    // The file shrank under the mapping: on from where the use stood.
    stop_lending(window_offset_ + static_cast<off_t>(used));
    return false;
  }
  guarded_begin = mapping_;
  guarded_end = mapping_ + mapping_size_;
  bus_error_return = &bus_error;
  use(context);
  return true;
}

void FdInput::unmap() {
  if (mapping_) munmap(mapping_, mapping_size_);
  mapping_ = nullptr;
  mapping_size_ = 0;
}

void FdInput::stop_lending(off_t read_on_from) {
  unmap();
  lending_ = false;
  lseek(fd_, read_on_from, SEEK_SET);
}

ReadResult FdInput::read(std::span<char> into) {
  for (;;) {
    const ssize_t got = calls_.read(fd_, into.data(), into.size());
    if (got >= 0) return {static_cast<std::size_t>(got), 0};
    const int error = errno;
    if (error == EINTR) continue;
    if (!would_block(error)) return {0, error};
    if (const int poll_error = wait_until_ready(calls_, fd_, POLLIN)) return {0, poll_error};
  }
}

int FdOutput::write(std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t put = calls_.write(fd_, bytes.data(), bytes.size());
    if (put > 0) {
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
