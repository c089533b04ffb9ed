// In-memory inputs and outputs for driving the engines.
#pragma once

#include <algorithm>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fd_io.hpp"
#include "io.hpp"
#include "line_engine.hpp"
#include "mapped_input.hpp"
#include "stream_engine.hpp"

namespace keyfold::testing {

// Serves `data` in reads of the planned sizes (cycled), then fails with
// `error` if it is set, else ends.
class ScriptedInput final : public Input {
 public:
  explicit ScriptedInput(std::string data, std::vector<std::size_t> plan = {},
                         int error = 0)
      : data_(std::move(data)), plan_(std::move(plan)), error_(error) {}

  ReadResult read(std::span<char> into) override {
    if (offset_ == data_.size()) return {0, error_};
    std::size_t want = plan_.empty() ? into.size() : plan_[step_++ % plan_.size()];
    want = std::min({want, into.size(), data_.size() - offset_});
    std::memcpy(into.data(), data_.data() + offset_, want);
    offset_ += want;
    return {want, 0};
  }

 private:
  std::string data_;
  std::vector<std::size_t> plan_;
  int error_;
  std::size_t offset_ = 0, step_ = 0;
};

// Collects everything; fails with `error` once `limit` bytes were taken,
// and counts the writes tried after that failure.
class CollectingOutput final : public Output {
 public:
  explicit CollectingOutput(std::size_t limit = std::string::npos, int error = 0)
      : limit_(limit), error_(error) {}

  int write(std::span<const char> bytes) override {
    if (failed_) {
      ++writes_after_failure;
      return error_;
    }
    const std::size_t room = limit_ - std::min(limit_, text.size());
    text.append(bytes.data(), std::min(room, bytes.size()));
    failed_ = bytes.size() > room;
    return failed_ ? error_ : 0;
  }

  std::string text;
  std::size_t writes_after_failure = 0;

 private:
  std::size_t limit_;
  int error_;
  bool failed_ = false;
};

// What keyfold writes for `text`, by the line-at-a-time engine.
inline std::string expected_output(Mode mode, std::string text) {
  ScriptedInput input(std::move(text));
  CollectingOutput output;
  run_line_engine(mode, input, output);
  return output.text;
}

// A file in memory holding `text`.
class MemoryFile {
 public:
  explicit MemoryFile(std::string_view text) : fd_(memfd_create("keyfold-test", 0)) {
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t put = ::write(fd_, text.data() + at, text.size() - at);
      if (put <= 0) std::abort();
      at += static_cast<std::size_t>(put);
    }
  }
  ~MemoryFile() { close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Whether this machine tells a program the true address of a SIGBUS, which
// keyfold needs to survive a file cut short under its mapping: qemu-s390x 7.2
// swaps the 32-bit halves of si_addr, qemu-arm 7.2 gives the next page.
// Probed in a child, which touches a mapped page past the end of a file.
inline sigjmp_buf bus_probe_return;
inline const void* volatile bus_probe_address = nullptr;

inline bool bus_error_addresses_are_true() {
  const pid_t pid = fork();
  if (pid == 0) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const MemoryFile file(std::string(page, 'x'));
    auto* const mapped =
        static_cast<volatile char*>(mmap(nullptr, 2 * page, PROT_READ, MAP_PRIVATE, file.fd(), 0));
    if (mapped == MAP_FAILED) _exit(2);
    struct sigaction action {};
    action.sa_sigaction = [](int, siginfo_t* info, void*) {
      bus_probe_address = info->si_addr;
      siglongjmp(bus_probe_return, 1);
    };
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGBUS, &action, nullptr);
    volatile char* const past_end = mapped + page;
    if (sigsetjmp(bus_probe_return, 1) == 0) static_cast<void>(*past_end);
    _exit(bus_probe_address == past_end ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Built with ThreadSanitizer: a SIGBUS raised inside one of its interceptors
// (memchr, memcpy on a mapped page) never reaches keyfold's handler, so a
// file cut short under a mapping ends the process.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool thread_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool thread_sanitizer = true;
#else
inline constexpr bool thread_sanitizer = false;
#endif
#else
inline constexpr bool thread_sanitizer = false;
#endif

// Why a file cut short under a mapping cannot be survived by this build on
// this machine, or nullptr when it can.
inline const char* why_file_cuts_are_fatal() {
  if (thread_sanitizer) {
    return "ThreadSanitizer does not hand a SIGBUS raised in its interceptors to the handler";
  }
  if (!bus_error_addresses_are_true()) {
    return "this machine (an emulator) reports a SIGBUS at a wrong address";
  }
  return nullptr;
}

// The real calls, but window number `vanishing` (from 1) finds the file cut
// short to `cut` bytes, as if another process cut it.
class CuttingCalls final : public SystemCalls {
 public:
  CuttingCalls(std::size_t vanishing, std::size_t cut) : vanishing_(vanishing), cut_(cut) {}
  void* mmap(void* address, std::size_t size, int protection, int flags, int fd,
             off_t offset) override {
    if (++windows_ == vanishing_ && ftruncate(fd, static_cast<off_t>(cut_)) != 0) std::abort();
    return SystemCalls::mmap(address, size, protection, flags, fd, offset);
  }

 private:
  std::size_t vanishing_, cut_, windows_ = 0;
};

struct MappedRun {
  std::string output;
  RunResult result;
  std::string input;  // what the file held for the run: all, or up to the cut
};

// Runs the engine over `text` from byte `start` on, mapped in windows of
// `window` bytes, the rest read. When window number `vanishing` (from 1) is
// mapped, the file is cut to end `kept` bytes into it, most often in the
// middle of a page.
inline MappedRun run_mapped(Mode mode, const Kernel& kernel, const std::string& text,
                            std::size_t start, std::size_t window, std::size_t vanishing = 0,
                            std::size_t kept = 0) {
  const std::size_t rest = text.size() - start;
  const std::size_t windows = (rest + window - 1) / window;
  const bool cut = rest >= window && vanishing >= 1 && vanishing <= windows;
  const std::size_t end = cut ? std::min(text.size(), start + (vanishing - 1) * window + kept)
                              : text.size();
  MemoryFile file(text);
  if (lseek(file.fd(), static_cast<off_t>(start), SEEK_SET) < 0) std::abort();
  CuttingCalls calls(cut ? vanishing : 0, end);
  MappedInput mapped(file.fd(), calls, window);
  FdInput input(file.fd());
  CollectingOutput output;
  MappedRun run;
  run.result = StreamEngine(mode, kernel).run(input, output, &mapped);
  run.output = std::move(output.text);
  run.input = text.substr(start, end - start);
  return run;
}

// Random text rich in what the field rules care about.
inline std::string random_text(std::mt19937_64& rng, std::size_t size) {
  // The neighbours of A-Z ('@', '[', '`', '{' and the same with the high bit
  // set) among capitals, so that a kernel's range check is tried at its edges;
  // and the separators' ('\b', '\v', '!').
  static constexpr char alphabet[] =
      "  \t\t\n\n\r\0AZaz09Mm-\x80\xC4\xFF@[`{\xC0\xDA\xDB\xFA" "AZ\b\v!";
  std::string text;
  text.reserve(size);
  std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
  std::uniform_int_distribution<int> shape(0, 99);
  while (text.size() < size) {
    const int kind = shape(rng);
    if (kind < 2) {  // a long run of one class: field bytes or blanks
      const char fill = kind == 0 ? 'Q' : ' ';
      text.append(std::uniform_int_distribution<std::size_t>(1, 200000)(rng), fill);
    } else {
      text.push_back(alphabet[pick(rng)]);
    }
  }
  text.resize(size);
  return text;
}

// Read sizes from one byte to more than a block.
inline std::vector<std::size_t> random_plan(std::mt19937_64& rng) {
  std::vector<std::size_t> plan(std::uniform_int_distribution<std::size_t>(1, 16)(rng));
  for (auto& step : plan) {
    const int scale = std::uniform_int_distribution<int>(0, 3)(rng);
    const std::size_t top = scale == 0 ? 1 : scale == 1 ? 100 : scale == 2 ? 70000 : 300000;
    step = std::uniform_int_distribution<std::size_t>(1, top)(rng);
  }
  return plan;
}

}  // namespace keyfold::testing
