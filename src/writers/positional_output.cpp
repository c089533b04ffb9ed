#include "positional_output.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

namespace keyfold {
namespace {

// The signals that end keyfold and that a user sends to stop it.
constexpr std::array stopping_signals = {SIGINT, SIGTERM, SIGHUP};

// The output the signals cut back, while one is taken.
std::atomic<PositionalOutput*> signalled_output{nullptr};
struct sigaction previous_actions[stopping_signals.size()];
bool handled[stopping_signals.size()];

}  // namespace

void cut_back_for_signal() {
  if (PositionalOutput* const output = signalled_output.exchange(nullptr)) {
    // Async-signal-safe: atomics that are lock-free, ftruncate and lseek.
    output->stop_writes();
    const off_t end = output->start_ + static_cast<off_t>(output->committed_.load());
    output->calls_.ftruncate(output->fd_, end);
    output->calls_.lseek(output->fd_, end, SEEK_SET);
  }
}

namespace {

void on_stopping_signal(int signal) {
  cut_back_for_signal();
  // Ends the process by the signal once the handler returns.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigaction(signal, &fallback, nullptr);
  raise(signal);
}

void handle_stopping_signals(SystemCalls& calls) {
  for (std::size_t i = 0; i < stopping_signals.size(); ++i) {
    struct sigaction action {};
    action.sa_handler = on_stopping_signal;
    sigfillset(&action.sa_mask);
    handled[i] = false;
    // A signal ignored from the start (nohup) stays ignored.
    if (calls.sigaction(stopping_signals[i], nullptr, &previous_actions[i]) != 0 ||
        previous_actions[i].sa_handler == SIG_IGN) {
      continue;
    }
    handled[i] = calls.sigaction(stopping_signals[i], &action, nullptr) == 0;
  }
}

void restore_stopping_signals(SystemCalls& calls) {
  for (std::size_t i = 0; i < stopping_signals.size(); ++i) {
    if (handled[i]) calls.sigaction(stopping_signals[i], &previous_actions[i], nullptr);
  }
}

}  // namespace

std::unique_ptr<PositionalOutput> PositionalOutput::take(int fd, std::size_t size,
                                                        SystemCalls& calls) {
  static_assert(std::atomic<std::size_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
  struct stat status;
  struct statfs file_system;
  if (size == 0 || calls.fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
  const int flags = calls.fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_APPEND) || (flags & O_ACCMODE) == O_RDONLY) return nullptr;
  if (calls.fstatfs(fd, &file_system) != 0 || file_system.f_type == TMPFS_MAGIC) return nullptr;
  const off_t start = calls.lseek(fd, 0, SEEK_CUR);
  if (start < 0 || start < status.st_size) return nullptr;
  // Reserved past the file's end without moving it: the size grows only as
  // output is written.
  if (calls.fallocate(fd, FALLOC_FL_KEEP_SIZE, start, static_cast<off_t>(size)) != 0) {
    // A reservation that failed part way may keep what it got.
    calls.ftruncate(fd, status.st_size);
    return nullptr;
  }
  if (signalled_output.load() != nullptr) {
    calls.ftruncate(fd, status.st_size);
    return nullptr;
  }
  std::unique_ptr<PositionalOutput> output(new PositionalOutput(fd, start, calls));
  signalled_output.store(output.get());
  handle_stopping_signals(calls);
  return output;
}

PositionalOutput::PositionalOutput(int fd, off_t start, SystemCalls& calls)
    : fd_(fd), start_(start), calls_(calls) {}

PositionalOutput::~PositionalOutput() {
  finish();
  restore_stopping_signals(calls_);
}

int PositionalOutput::write_at(std::size_t at, std::span<const char> bytes) {
  // Announced before looking: one that stops writes either sees it here or
  // it sees the stop.
  writing_.fetch_add(1);
  int error = 0;
  if (ended_.load()) {
    error = ECANCELED;
  } else {
    auto offset = start_ + static_cast<off_t>(at);
    while (!bytes.empty()) {
      const ssize_t put = calls_.pwrite(fd_, bytes.data(), bytes.size(), offset);
      if (put > 0) {
        bytes = bytes.subspan(static_cast<std::size_t>(put));
        offset += put;
        continue;
      }
      if (put < 0 && errno == EINTR) continue;
      error = put == 0 ? EIO : errno;
      break;
    }
  }
  writing_.fetch_sub(1);
  return error;
}

bool PositionalOutput::commit(std::size_t end) {
  struct stat status;
  if (calls_.fstat(fd_, &status) == 0 && status.st_size >= start_ + static_cast<off_t>(end)) {
    committed_.store(end);
    return true;
  }
  signalled_output.store(nullptr);
  stop_writes();
  calls_.lseek(fd_, start_ + static_cast<off_t>(committed_.load()), SEEK_SET);
  return false;
}

void PositionalOutput::stop_writes() {
  ended_.store(true);
  while (writing_.load() > 0) sched_yield();
}

int PositionalOutput::finish() {
  if (signalled_output.load() == this) signalled_output.store(nullptr);
  if (ended_.load()) return 0;
  stop_writes();
  const off_t end = start_ + static_cast<off_t>(committed_.load());
  if (calls_.ftruncate(fd_, end) != 0 || calls_.lseek(fd_, end, SEEK_SET) < 0) return errno;
  return 0;
}

}  // namespace keyfold
