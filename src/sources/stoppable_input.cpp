#include "stoppable_input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace keyfold {
namespace {

// An event descriptor past the standard ones, which may be closed: it must
// not take their place.
int wake_up(SystemCalls& calls) {
  int wake = calls.eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake >= 0 && wake <= STDERR_FILENO) {
    const int moved = fcntl(wake, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(wake);
    wake = moved;
  }
  return wake;
}

}  // namespace

StoppableInput::StoppableInput(int fd, SystemCalls& calls) : input_(fd, calls), fd_(fd), calls_(calls) {}

bool StoppableInput::prepare_stop() {
  if (wake_ < 0) wake_ = wake_up(calls_);
  return wake_ >= 0;
}

StoppableInput::~StoppableInput() {
  if (wake_ >= 0) close(wake_);
}

ReadResult StoppableInput::read(std::span<char> into) {
  if (wake_ >= 0) {
    pollfd ready[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    while (calls_.poll(ready, 2, -1) < 0) {
      if (errno != EINTR) return {0, errno};
    }
    if (ready[1].revents != 0) return {0, ECANCELED};
  }
  return input_.read(into);
}

void StoppableInput::stop() {
  const std::uint64_t one = 1;
  if (wake_ >= 0 && ::write(wake_, &one, sizeof one) < 0) {
    // Full already: a stop is pending.
  }
}

}  // namespace keyfold
