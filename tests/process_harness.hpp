// The harness of the process tests: keyfold started as a process with a
// launch's descriptors, environment and limits, and what it left.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <dirent.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <sched.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <fstream>
#include <functional>
#include <random>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>
#include "emulator.hpp"
#include "test_streams.hpp"

namespace {

inline std::string slurp(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A figure of a running process's memory from its status, in KiB: VmHWM,
// the peak resident size, or VmRSS, the resident size now.
inline long status_kib(pid_t pid, const std::string& figure) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(figure + ":", 0) == 0) return std::stol(line.substr(figure.size() + 1));
  }
  return -1;
}

inline long peak_kib(pid_t pid) { return status_kib(pid, "VmHWM"); }

inline std::string temp_file(const std::string& contents = "") {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/keyfold-test-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) std::abort();
  if (!contents.empty() && write(fd, contents.data(), contents.size()) != ssize_t(contents.size())) {
    std::abort();
  }
  close(fd);
  return path;
}

// The program under test: KEYFOLD_BINARY from the environment (an installed
// keyfold, for one), else the one built with the tests.
const char* const keyfold_binary = [] {
  const char* named = std::getenv("KEYFOLD_BINARY");
  return named && *named ? named : KEYFOLD_BUILT_BINARY;
}();

// Its build with the test hooks, which no installed program has:
// KEYFOLD_HOOKED_BINARY, else the one built here, unless KEYFOLD_BINARY
// named another program; nullptr then.
const char* const hooked_binary = [] {
  const char* named = std::getenv("KEYFOLD_HOOKED_BINARY");
  if (named && *named) return named;
  return keyfold_binary == std::string_view(KEYFOLD_BUILT_BINARY) ? KEYFOLD_BUILT_HOOKED_BINARY
                                                                    : nullptr;
}();

// In a test that needs the hooks: skipped where only an installed program is
// given.
#define SKIP_WITHOUT_TEST_HOOKS()                                                         \
  if (!hooked_binary) GTEST_SKIP() << "needs the tests' build of keyfold, with its hooks " \
                                      "(KEYFOLD_HOOKED_BINARY); only KEYFOLD_BINARY is given"

// A launch that sets this runs the tests' build of the program.
constexpr std::string_view test_hook_variable = "KEYFOLD_TASK_SIZE";

struct Launch {
  std::vector<std::string> args;      // after the invoking name
  std::string argv0 = "keyfold";
  std::optional<std::string> input;   // standard input from a file with these bytes
  int stdin_fd = -1;                  // or this descriptor (-2: closed)
  std::string stdout_path;            // standard output to this file, else captured
  bool close_stdout = false;
  bool ignore_sigpipe = false;
  bool default_signals = false;       // every signal's action the default, none blocked
  int stdout_fd = -1;                 // or this descriptor
  rlim_t address_space = RLIM_INFINITY;
  rlim_t data_size = RLIM_INFINITY;   // ulimit -d
  rlim_t file_size = RLIM_INFINITY;   // the largest file it may write (SIGXFSZ ignored)
  std::vector<std::pair<std::string, std::string>> env;  // set in the child
  std::string cgroup;                                    // a cgroup folder to start in
  const char* program = nullptr;  // this build of keyfold, whatever the variables set
  std::string peak_report;  // run by resident_peak, which writes the peak in KiB here
};

struct Finished {
  std::string out, err;
  int status = -1;  // exit status, or -1 when killed
  int signal = 0;
};

inline pid_t start(const Launch& launch, const std::string& out_path, const std::string& err_path) {
  const char* program = keyfold_binary;
  for (const auto& [name, value] : launch.env) {
    if (name == test_hook_variable) program = hooked_binary;
  }
  if (launch.program) program = launch.program;
  if (!program) std::abort();  // the test did not skip without the hooks
  const std::string program_path = program;
  const pid_t pid = fork();
  if (pid != 0) return pid;
  std::vector<char*> argv;
  for (const char* word : keyfold_emulator) {
    if (word) argv.push_back(const_cast<char*>(word));
  }
  if (!argv.empty()) {
    argv.push_back(const_cast<char*>("-0"));
    argv.push_back(const_cast<char*>(launch.argv0.c_str()));
    argv.push_back(const_cast<char*>(program_path.c_str()));
  } else {
    argv.push_back(const_cast<char*>(launch.argv0.c_str()));
  }
  for (const auto& a : launch.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  dup2(open(err_path.c_str(), O_WRONLY | O_TRUNC), 2);
  if (launch.input) {
    const std::string path = temp_file(*launch.input);
    const int fd = open(path.c_str(), O_RDONLY);
    unlink(path.c_str());  // gone with the child's last descriptor
    dup2(fd, 0);
  } else if (launch.stdin_fd >= 0) {
    dup2(launch.stdin_fd, 0);
  }
  if (launch.close_stdout) {
    close(1);
  } else if (launch.stdout_fd >= 0) {
    dup2(launch.stdout_fd, 1);
  } else {
    dup2(open(out_path.c_str(), O_WRONLY | O_TRUNC), 1);
  }
  for (const auto& [name, value] : launch.env) setenv(name.c_str(), value.c_str(), 1);
  if (!launch.cgroup.empty()) {
    std::ofstream(launch.cgroup + "/cgroup.procs") << getpid() << std::endl;
  }
  // Last, so that no file opened above takes its place.
  if (launch.stdin_fd == -2) close(0);
  if (launch.address_space != RLIM_INFINITY) {
    const rlimit limit{launch.address_space, launch.address_space};
    setrlimit(RLIMIT_AS, &limit);
  }
  if (launch.data_size != RLIM_INFINITY) {
    const rlimit limit{launch.data_size, launch.data_size};
    setrlimit(RLIMIT_DATA, &limit);
  }
  if (launch.file_size != RLIM_INFINITY) {
    const rlimit limit{launch.file_size, launch.file_size};
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, SIG_IGN);  // a write past it fails with EFBIG
  }
  // The test's own pipe ends must not keep the child's streams open.
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  if (launch.default_signals) {
    // As from an interactive shell, whatever the test's own parent ignores
    // (a background job's SIGINT and SIGQUIT).
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
  }
  signal(SIGPIPE, launch.ignore_sigpipe ? SIG_IGN : SIG_DFL);
  const char* path = argv[0] == launch.argv0.c_str() ? program_path.c_str() : argv[0];
  if (!launch.peak_report.empty()) {
    std::vector<char*> wrapped;
    for (const char* word : keyfold_emulator) {
      if (word) wrapped.push_back(const_cast<char*>(word));
    }
    for (const char* word : {KEYFOLD_RESIDENT_PEAK, launch.peak_report.c_str(), path}) {
      wrapped.push_back(const_cast<char*>(word));
    }
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    argv = std::move(wrapped);
    path = keyfold_emulator[0] ? keyfold_emulator[0] : KEYFOLD_RESIDENT_PEAK;
  }
  execv(path, argv.data());
  _exit(127);
}

// Collects the exit and the captured streams; `out_path` empty when standard
// output went elsewhere.
inline Finished wait_for(pid_t pid, const std::string& out_path, const std::string& err_path) {
  int raw = 0;
  waitpid(pid, &raw, 0);
  Finished done;
  if (!out_path.empty()) {
    done.out = slurp(out_path);
    std::remove(out_path.c_str());
  }
  done.err = slurp(err_path);
  std::remove(err_path.c_str());
  if (WIFEXITED(raw)) done.status = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) done.signal = WTERMSIG(raw);
  return done;
}

inline Finished run(const Launch& launch) {
  const bool captured = launch.stdout_path.empty() && !launch.close_stdout && launch.stdout_fd < 0;
  const std::string out_path = captured ? temp_file() : "";
  const std::string err_path = temp_file();
  const pid_t pid = start(launch, captured ? out_path : launch.stdout_path, err_path);
  return wait_for(pid, out_path, err_path);
}

using keyfold::Mode;
using keyfold::testing::both_modes;
using keyfold::testing::expected_output;
using keyfold::testing::mode_name;

// The command line that selects `mode`.
inline std::vector<std::string> args_for(Mode mode) {
  if (mode == Mode::rotate) return {"-c"};
  return {};
}

// Whether the program names a dynamic loader, which a preloaded library's
// functions then take the place of libc's in.
template <class Header, class ProgramHeader>
inline bool names_a_loader(const std::string& elf) {
  Header header;
  std::memcpy(&header, elf.data(), sizeof header);
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    const std::size_t at = header.e_phoff + i * header.e_phentsize;
    if (at + sizeof(ProgramHeader) > elf.size()) return false;
    ProgramHeader program;
    std::memcpy(&program, elf.data() + at, sizeof program);
    if (program.p_type == PT_INTERP) return true;
  }
  return false;
}

// Standard input and output are pipes held by the test.
struct Piped {
  int to_child = -1, from_child = -1;
  pid_t pid = -1;
  std::string err_path = temp_file();
};

inline Piped start_piped(Launch launch) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) std::abort();
  launch.stdin_fd = in[0];
  launch.stdout_fd = out[1];
  Piped p;
  p.pid = start(launch, "", p.err_path);
  close(in[0]);
  close(out[1]);
  p.to_child = in[1];
  p.from_child = out[0];
  return p;
}

inline std::string read_with_timeout(int fd, std::size_t want) {
  std::string got;
  char buffer[4096];
  while (got.size() < want) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 20000) <= 0) break;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, n);
  }
  return got;
}

// Everything until the writers close the pipe, however long they pause: a
// run in a small memory cgroup can wait for seconds on end while the kernel
// takes back the page cache it is charged with.
inline std::string read_to_end(int fd) {
  std::string got;
  char buffer[1 << 16];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
    if (n > 0) {
      got.append(buffer, static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      break;
    }
  }
  return got;
}

// Writes `input` to a piped keyfold from a thread of its own, until the child
// stops reading, and gives back all it writes, both pipes closed after.
inline std::string feed_and_read(Piped& p, const std::string& input) {
  std::thread feed([&] {
    for (std::size_t sent = 0; sent < input.size();) {
      const ssize_t n = write(p.to_child, input.data() + sent, input.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    close(p.to_child);
  });
  std::string out = read_to_end(p.from_child);
  feed.join();
  close(p.from_child);
  return out;
}

// keyfold with standard output a pipe: the first `first` bytes are read,
// then `meanwhile` runs (another process changing the input file, say),
// then the rest is read to the end.
struct ThroughPipe {
  std::string out;
  Finished done;
};

inline ThroughPipe run_through_pipe(Launch launch, std::size_t first = 0,
                             const std::function<void()>& meanwhile = {}) {
  int out[2];
  if (pipe(out) != 0) std::abort();
  launch.stdout_fd = out[1];
  const std::string err_path = temp_file();
  const pid_t pid = start(launch, "", err_path);
  close(out[1]);
  ThroughPipe run;
  if (first > 0) run.out = read_with_timeout(out[0], first);
  if (meanwhile) meanwhile();
  run.out += read_to_end(out[0]);
  close(out[0]);
  run.done = wait_for(pid, "", err_path);
  return run;
}

inline std::string many_lines(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i) {
    text += "Key" + std::to_string(i) + "  Value " + std::to_string(i) + "\n";
  }
  return text;
}

// Resident memory of keyfold waiting for input after one short line, in KiB,
// where it runs under an emulator: mostly the emulator's own code and
// translations, which no memory bound below is about. 0 elsewhere.
inline long emulator_kib() {
  static const long kib = [] {
    if (!keyfold_emulator[0]) return 0L;
    Piped p = start_piped({});
    if (write(p.to_child, "Key Value\n", 10) != 10) std::abort();
    static_cast<void>(read_with_timeout(p.from_child, 10));
    const long peak = peak_kib(p.pid);
    close(p.to_child);
    close(p.from_child);
    wait_for(p.pid, "", p.err_path);
    return peak;
  }();
  return kib;
}

#if !KEYFOLD_SANITIZED  // the sanitizers need more address space than the limit

#endif

// The parallel engine. KEYFOLD_TASK_SIZE, a hook that only the tests' build
// of the program has, gives it files of any size in tasks of that many
// bytes, so that small files cross many task boundaries.
using Environment = std::vector<std::pair<std::string, std::string>>;

inline Environment parallel_env(unsigned threads, std::size_t task_size) {
  return {{"KEYFOLD_THREADS", std::to_string(threads)},
          {"KEYFOLD_TASK_SIZE", std::to_string(task_size)}};
}

// The threads of a keyfold blocked on its full output pipe, with most of the
// file still to write; and the pipe's size then, if asked.
inline long threads_while_blocked(const std::string& path, Launch launch, int* pipe_size = nullptr) {
  const int fd = open(path.c_str(), O_RDONLY);
  int out[2];
  if (fd < 0 || pipe(out) != 0) return -1;
  launch.stdin_fd = fd;
  launch.stdout_fd = out[1];
  const std::string err_path = temp_file();
  const pid_t pid = start(launch, "", err_path);
  close(out[1]);
  close(fd);
  int queued = 0;
  for (int waited = 0; waited < 20000 && queued < (64 << 10); ++waited) {
    usleep(1000);
    ioctl(out[0], FIONREAD, &queued);
  }
  const long threads = status_kib(pid, "Threads");
  if (pipe_size) *pipe_size = fcntl(out[0], F_GETPIPE_SZ);
  char buffer[1 << 16];
  while (read(out[0], buffer, sizeof buffer) > 0) {
  }
  close(out[0]);
  const Finished done = wait_for(pid, "", err_path);
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.err, "");
  return threads;
}

}  // namespace

namespace keyfold {
// As gtest prints a mode: the process tests' runs in each mode are named so
// in ctest, Process/ProcessModes.Name/plain and .../rotate (in gtest's own
// list /0 and /1).
inline void PrintTo(Mode mode, std::ostream* out) { *out << (mode == Mode::rotate ? "rotate" : "plain"); }
}  // namespace keyfold

// The process tests whose whole run is the same in each mode, in every file,
// instantiated once, in process_basics_test.cpp. Outside the anonymous
// namespace, so that every file's tests are of the one fixture.
class ProcessModes : public ::testing::TestWithParam<keyfold::Mode> {};
