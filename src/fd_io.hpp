// Descriptor I/O: the one place that deals with short transfers, EINTR,
// EAGAIN and errors, and with files lent through a mapping.
#pragma once

#include <poll.h>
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
};

SystemCalls& real_system_calls();

class FdInput final : public Input {
 public:
  explicit FdInput(int fd, SystemCalls& calls = real_system_calls()) : fd_(fd), calls_(calls) {}
  ~FdInput() override;
  FdInput(const FdInput&) = delete;
  FdInput& operator=(const FdInput&) = delete;

  ReadResult read(std::span<char> into) override;

  // A regular file of at least `window_size` bytes from the descriptor's
  // offset on is lent through a read-only mapping, a window at a time, up to
  // the size it had when lending began; the offset is then moved past the
  // bytes lent, as reading them would have, and read() takes what follows.
  void lend_files() { may_lend_ = true; }
  std::span<const char> lend() override;
  // A page the file no longer has raises SIGBUS; it is caught and ends the
  // lending, and read() goes on from the first byte not used.
  bool use_lent(void (*use)(void*), void* context, const std::size_t& used) override;

  static constexpr std::size_t window_size = 2 << 20;

 private:
  bool start_lending();
  void unmap();
  void stop_lending(off_t read_on_from);

  int fd_;
  SystemCalls& calls_;
  bool may_lend_ = false;
  bool lending_ = false;
  off_t next_ = 0;  // file offset of the next byte to lend
  off_t end_ = 0;   // the file's size when lending began
  off_t window_offset_ = 0;  // file offset of the first byte lent from the window
  char* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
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
