// In-memory inputs and outputs for driving the engines.
#pragma once

#include <algorithm>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <functional>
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
#include "stream_engine.hpp"
#include "task_engine.hpp"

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

inline constexpr Mode both_modes[] = {Mode::plain, Mode::rotate};

// The mode as a test's messages name it.
inline const char* mode_name(Mode mode) { return mode == Mode::rotate ? "-c" : "plain"; }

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

// A pipe holding `text` (within a pipe's 64 KiB): its read end, and its
// write end, which is closed (-1) unless `keep_writing`.
struct FilledPipe {
  int read_end = -1;
  int write_end = -1;
};
inline FilledPipe pipe_holding(std::string_view text, bool keep_writing = false) {
  int fds[2];
  if (pipe(fds) != 0 || ::write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::abort();
  }
  if (keep_writing) return {fds[0], fds[1]};
  close(fds[1]);
  return {fds[0], -1};
}

// All the bytes of the file behind `fd`, whatever its offset.
inline std::string file_contents(int fd) {
  std::string text;
  char buffer[1 << 16];
  for (ssize_t got; (got = pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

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
// file cut short under a mapping ends the process; and the sanitizer's own
// thread takes a SIGSYS sent to the process.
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

// An output that, at its write number `at` (from 1), changes the file under
// the engine, as another process would, and notes how far the descriptor's
// offset had come then.
class ChangingOutput final : public Output {
 public:
  using Change = std::function<void(int fd)>;
  ChangingOutput(int fd, std::size_t at, Change change, CollectingOutput& output)
      : fd_(fd), at_(at), change_(std::move(change)), output_(output) {}
  int write(std::span<const char> bytes) override {
    if (++writes_ == at_) {
      offset_then = lseek(fd_, 0, SEEK_CUR);
      change_(fd_);
    }
    return output_.write(bytes);
  }
  off_t offset_then = -1;  // -1: no change made

 private:
  int fd_;
  std::size_t at_, writes_ = 0;
  Change change_;
  CollectingOutput& output_;
};

struct FileRun {
  std::string output;
  RunResult result;
  off_t offset = -1;      // of the descriptor afterwards
  off_t changed_at = -1;  // the offset when the file was changed; -1: it was not
};

// A regular file for the engine to plan its output as, where the bytes are
// collected elsewhere: with one thread a file is mapped only into a file.
inline int file_output_to_plan_for() {
  static const MemoryFile file("");
  return file.fd();
}

// The file engine over `text` in a file, from byte `start` on; `change`, if
// given, is made at write number `change_at` (from 1); `lines`, the range of
// lines handled. With one thread it plans as into a regular file, so that
// the mapping is what is tested, as with workers.
inline FileRun run_file(Mode mode, const Kernel& kernel, const std::string& text, std::size_t start,
                        EngineOptions options, CollectingOutput output = CollectingOutput{},
                        std::size_t change_at = 0, ChangingOutput::Change change = {},
                        LineRange lines = {}) {
  FileRun run;
  MemoryFile file(text);
  if (lseek(file.fd(), static_cast<off_t>(start), SEEK_SET) < 0) std::abort();
  const bool changing = static_cast<bool>(change);
  ChangingOutput changing_output(file.fd(), change_at, changing ? std::move(change) : [](int) {},
                                 output);
  const int plan_for = options.threads <= 1 ? file_output_to_plan_for() : -1;
  run.result = TaskEngine(mode, kernel, options, lines, plan_for).run(file.fd(), changing_output);
  run.offset = lseek(file.fd(), 0, SEEK_CUR);
  run.changed_at = changing ? changing_output.offset_then : -1;
  run.output = std::move(output.text);
  return run;
}

// Whether `output` is what keyfold gives for `old` read up to byte `y`, for
// one y that reading could have stopped at after a cut to `cut`: the cut
// itself, a line start after it, the old end (what was read and checked
// before the cut still goes out), or `read_then`, as far as a read had come
// when the file was cut. Sets `*at` to that y.
inline bool is_output_of_a_cut(Mode mode, const std::string& output, const std::string& old,
                               std::size_t cut, std::size_t read_then, std::size_t* at) {
  for (const std::size_t y : {cut, read_then}) {
    if (y >= cut && y <= old.size() && output == expected_output(mode, old.substr(0, y))) {
      *at = y;
      return true;
    }
  }
  // A line start after the cut, or the old end: the output is then that of
  // the old file's lines up to it, line by line.
  std::size_t line = 0, written = 0;
  std::string piece;
  while (written < output.size() && line < old.size()) {
    const std::size_t newline = old.find('\n', line);
    const std::size_t end = newline == std::string::npos ? old.size() : newline + 1;
    piece.assign(old, line, end - line);
    transform_line(mode, piece);
    if (output.compare(written, piece.size(), piece) != 0) return false;
    written += piece.size();
    line = end;
  }
  if (written != output.size() || line <= cut) return false;
  *at = line;
  return true;
}

// Another process's change to a file being read: the byte at `at` rewritten
// in place (a newline where there was none, or none where there was one),
// the file cut at byte `at`, or lines appended, `at` bytes and a few more,
// the last line going on.
enum class ChangeKind { rewrite_byte, cut, append };
inline constexpr ChangeKind change_kinds[] = {ChangeKind::rewrite_byte, ChangeKind::cut,
                                              ChangeKind::append};

inline std::string appended_lines(std::size_t at) {
  std::string lines = "Tail GROWN\nMORE Lines\n";
  for (std::size_t i = 0; lines.size() < at; ++i) lines += "Grown" + std::to_string(i) + " Line\n";
  return lines + "end";
}

inline std::string changed_text(ChangeKind kind, const std::string& old, std::size_t at) {
  switch (kind) {
    case ChangeKind::rewrite_byte: {
      std::string text = old;
      if (at < text.size()) text[at] = text[at] == '\n' ? 'x' : '\n';
      return text;
    }
    case ChangeKind::cut: return old.substr(0, at);
    case ChangeKind::append: return old + appended_lines(at);
  }
  return old;
}

// Makes the change to the file behind `fd`, which holds `old` from `start` on.
inline void apply_change(ChangeKind kind, int fd, const std::string& old, std::size_t start,
                         std::size_t at) {
  const std::string now = changed_text(kind, old, at);
  bool done = true;
  if (kind == ChangeKind::cut) {
    done = ftruncate(fd, static_cast<off_t>(start + at)) == 0;
  } else {
    const std::size_t from = kind == ChangeKind::append ? old.size() : at;
    const std::size_t size = kind == ChangeKind::append ? now.size() - from : from < now.size();
    done = pwrite(fd, now.data() + from, size, static_cast<off_t>(start + from)) ==
           static_cast<ssize_t>(size);
  }
  if (!done) std::abort();
}

// What is wrong with a run over `old` (the file from the run's start on) that
// had the change made at byte `at`; empty when nothing is. Tasks read and
// checked before the change go out as they were read, so: a rewritten byte
// gives the output of the old file or of the new one, an append that of the
// old file or of the grown one, a cut that of the file up to the cut or up to
// a line start after it. Nothing lost, nothing twice; the offset just past
// the bytes used.
inline std::string check_changed_run(Mode mode, const std::string& old, ChangeKind kind,
                                     std::size_t at, const FileRun& run, std::size_t start = 0) {
  if (run.result.failure != RunResult::Failure::none) return "the run failed";
  const std::string now = changed_text(kind, old, at);
  const auto offset_is = [&](std::size_t bytes) {
    return run.offset == static_cast<off_t>(start + bytes) ? ""
                                                           : "offset " + std::to_string(run.offset);
  };
  if (run.changed_at < 0) {  // no write came to make it
    return run.output == expected_output(mode, old) ? offset_is(old.size()) : "unchanged output";
  }
  if (kind == ChangeKind::cut) {
    std::size_t y = 0;
    const std::size_t read_then = static_cast<std::size_t>(run.changed_at) - start;
    return is_output_of_a_cut(mode, run.output, old, at, read_then, &y) ? offset_is(y)
                                                             : "not the output of a cut";
  }
  if (run.output == expected_output(mode, now)) return offset_is(now.size());
  if (run.output == expected_output(mode, old)) return offset_is(old.size());
  return "neither the old file's output nor the new one's";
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

// Lines of random length, a few of them longer than many tasks.
inline std::string random_lines(std::mt19937_64& rng, std::size_t size) {
  std::string text = random_text(rng, size);
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = std::uniform_int_distribution<int>(0, 30)(rng) == 0
                                   ? std::uniform_int_distribution<std::size_t>(1, 90000)(rng)
                                   : std::uniform_int_distribution<std::size_t>(1, 80)(rng);
    at += length;
    if (at < text.size()) text[at] = '\n';
  }
  return text;
}

// Lines of random length that each fit a small task.
inline std::string short_lines(std::mt19937_64& rng, std::size_t size) {
  std::string text = random_text(rng, size);
  for (std::size_t at = 0; at < text.size(); at += std::uniform_int_distribution<std::size_t>(1, 80)(rng)) {
    text[at] = '\n';
  }
  return text;
}

}  // namespace keyfold::testing
