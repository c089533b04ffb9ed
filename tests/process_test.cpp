// The real program as a process: command line, exit statuses, byte-exact
// output, and failures of its descriptors.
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

std::string slurp(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A figure of a running process's memory from its status, in KiB: VmHWM,
// the peak resident size, or VmRSS, the resident size now.
long status_kib(pid_t pid, const std::string& figure) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(figure + ":", 0) == 0) return std::stol(line.substr(figure.size() + 1));
  }
  return -1;
}

long peak_kib(pid_t pid) { return status_kib(pid, "VmHWM"); }

std::string temp_file(const std::string& contents = "") {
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
  int stdout_fd = -1;                 // or this descriptor
  rlim_t address_space = RLIM_INFINITY;
  rlim_t file_size = RLIM_INFINITY;   // the largest file it may write (SIGXFSZ ignored)
  std::vector<std::pair<std::string, std::string>> env;  // set in the child
  std::string cgroup;                                    // a cgroup folder to start in
  const char* program = nullptr;  // this build of keyfold, whatever the variables set
};

struct Finished {
  std::string out, err;
  int status = -1;  // exit status, or -1 when killed
  int signal = 0;
};

pid_t start(const Launch& launch, const std::string& out_path, const std::string& err_path) {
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
  if (launch.file_size != RLIM_INFINITY) {
    const rlimit limit{launch.file_size, launch.file_size};
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, SIG_IGN);  // a write past it fails with EFBIG
  }
  // The test's own pipe ends must not keep the child's streams open.
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  signal(SIGPIPE, launch.ignore_sigpipe ? SIG_IGN : SIG_DFL);
  execv(argv[0] == launch.argv0.c_str() ? program_path.c_str() : argv[0], argv.data());
  _exit(127);
}

// Collects the exit and the captured streams; `out_path` empty when standard
// output went elsewhere.
Finished wait_for(pid_t pid, const std::string& out_path, const std::string& err_path) {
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

Finished run(const Launch& launch) {
  const bool captured = launch.stdout_path.empty() && !launch.close_stdout && launch.stdout_fd < 0;
  const std::string out_path = captured ? temp_file() : "";
  const std::string err_path = temp_file();
  const pid_t pid = start(launch, captured ? out_path : launch.stdout_path, err_path);
  return wait_for(pid, out_path, err_path);
}

const std::string fixture = slurp(KEYFOLD_EXAMPLES "/aliases.txt");

// What keyfold writes for `text` when run with `flag` ("" or "-c").
std::string expected_for_flag(const char* flag, const std::string& text) {
  return keyfold::testing::expected_output(*flag ? keyfold::Mode::rotate : keyfold::Mode::plain,
                                           text);
}

TEST(Process, ExampleFileByteExactInBothModes) {
  ASSERT_FALSE(fixture.empty());
  const Finished plain = run({.input = fixture});
  EXPECT_EQ(plain.out, slurp(KEYFOLD_EXAMPLES "/aliases.plain.out"));
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(plain.status, 0);
  const Finished rotated = run({.args = {"-c"}, .input = fixture});
  EXPECT_EQ(rotated.out, slurp(KEYFOLD_EXAMPLES "/aliases.rotated.out"));
  EXPECT_EQ(rotated.err, "");
  EXPECT_EQ(rotated.status, 0);
}

TEST(Process, SmallInputsByteExact) {
  struct Case {
    std::vector<std::string> args;
    std::string in, out;
  };
  const Case cases[] = {
      {{}, "", ""},
      {{"-c"}, "", ""},
      {{"-c"}, "A B\nC D\n", "b\tA\nd\tC\n"},
      {{}, "Last Line", "last Line"},
      {{"-c"}, "Last Line", "last Line"},
      {{}, std::string("K\0EY V\n", 7), std::string("k\0ey V\n", 7)},
      // A separator's upper neighbour is a field byte (run once more on the
      // portable kernel, whose byte tests work a word at a time).
      {{"-c"}, "Key !Value\n", "!value\tKey\n"},
      {{"-c"}, "Key\t\bValue\n\vA B\n", "\bvalue\tKey\nb\t\vA\n"},
  };
  for (const Case& c : cases) {
    const Finished done = run({.args = c.args, .input = c.in});
    EXPECT_EQ(done.out, c.out);
    EXPECT_EQ(done.err, "");
    EXPECT_EQ(done.status, 0);
  }
}

TEST(Process, UsageErrorsLeaveStandardInputUnread) {
  const std::vector<std::vector<std::string>> bad = {
      {"-c", "extra"}, {"-x"}, {"-cc"}, {"-C"}, {"--c"}, {"--"}, {"-"}, {""}, {"file.txt"}};
  for (const auto& args : bad) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "Data\n", 5), 5);
    close(fds[1]);
    const Finished done = run({.args = args, .argv0 = "/opt/tools/keyfold", .stdin_fd = fds[0]});
    EXPECT_EQ(done.err, "/opt/tools/keyfold: usage: /opt/tools/keyfold [-c]\n");
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(done.status, 255);
    char left[8];
    EXPECT_EQ(read(fds[0], left, sizeof left), 5) << "standard input was read";
    close(fds[0]);
  }
}

TEST(Process, UnknownKernelIsRefusedBeforeReading) {
  for (const char* name : {"nonesuch", "", "AVX2"}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "Data\n", 5), 5);
    close(fds[1]);
    const Finished done = run({.argv0 = "kf",
                               .stdin_fd = fds[0],
                               .env = {{"KEYFOLD_KERNEL", name}}});
    EXPECT_EQ(done.err, std::string("kf: KEYFOLD_KERNEL: unknown kernel: ") + name + "\n");
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(done.status, 1);
    char left[8];
    EXPECT_EQ(read(fds[0], left, sizeof left), 5) << "standard input was read";
    close(fds[0]);
  }
}

TEST(Process, InputFileIsOutputFileWhereOutputWouldBeReadBack) {
  // The same file on both ends; only a rewrite behind the reader goes ahead.
  struct Case {
    const char* name;
    int output_flags;
    off_t read_from, write_at;
    bool refused;
  };
  const Case cases[] = {
      {"appending", O_WRONLY | O_APPEND, 0, 0, true},
      // Appending writes at the end whatever its offset says.
      {"appending, offset behind the reader", O_WRONLY | O_APPEND, 4, 0, true},
      {"writing where it reads", O_WRONLY, 0, 0, true},
      {"writing ahead of the reader", O_WRONLY, 0, 4, true},
      {"writing behind the reader", O_WRONLY, 4, 0, false},
  };
  const std::string text = "Key Val\nOne Two\n";
  for (const Case& c : cases) {
    const std::string path = temp_file(text);
    const int in = open(path.c_str(), O_RDONLY);
    const int out = open(path.c_str(), c.output_flags);
    ASSERT_EQ(lseek(in, c.read_from, SEEK_SET), c.read_from);
    ASSERT_EQ(lseek(out, c.write_at, SEEK_SET), c.write_at);
    // Should it go ahead where it must not, it stops at a small file, not at
    // a full disk.
    const Finished done = run({.argv0 = "kf", .stdin_fd = in, .stdout_fd = out, .file_size = 1 << 20});
    close(in);
    close(out);
    if (c.refused) {
      EXPECT_EQ(done.err, "kf: input file is output file\n") << c.name;
      EXPECT_EQ(done.status, 1) << c.name;
      EXPECT_EQ(slurp(path), text) << c.name;
    } else {
      const std::string written = expected_for_flag("", text.substr(c.read_from));
      EXPECT_EQ(done.err, "") << c.name;
      EXPECT_EQ(done.status, 0) << c.name;
      EXPECT_EQ(slurp(path), written + text.substr(written.size())) << c.name;
    }
    std::remove(path.c_str());
  }
}

TEST(Process, OneDeviceOnBothEndsIsNoFileToFeedBack) {
  // Only a regular file reads back what was written to it.
  const int in = open("/dev/null", O_RDONLY);
  const int out = open("/dev/null", O_WRONLY);
  const Finished done = run({.argv0 = "kf", .stdin_fd = in, .stdout_fd = out});
  close(in);
  close(out);
  EXPECT_EQ(done.err, "");
  EXPECT_EQ(done.status, 0);
}

TEST(Process, ReadErrorIsReported) {
  const int dir = open("/", O_RDONLY | O_DIRECTORY);
  const Finished done = run({.argv0 = "kf", .stdin_fd = dir});
  close(dir);
  EXPECT_EQ(done.err, "kf: read error: Is a directory\n");
  EXPECT_EQ(done.status, 1);

  const Finished closed = run({.argv0 = "kf", .stdin_fd = -2});
  EXPECT_EQ(closed.err, "kf: read error: Bad file descriptor\n");
  EXPECT_EQ(closed.status, 1);
}

TEST(Process, WriteErrorsAreReported) {
  for (const std::size_t size : {std::size_t{6}, std::size_t{5 << 20}}) {
    std::string big;
    while (big.size() < size) big += "Key Value\n";
    const Finished full = run({.argv0 = "kf", .input = big, .stdout_path = "/dev/full"});
    EXPECT_EQ(full.err, "kf: write error: No space left on device\n") << size;
    EXPECT_EQ(full.status, 1);
  }
  const Finished closed = run({.argv0 = "kf", .input = "Key Value\n", .close_stdout = true});
  EXPECT_EQ(closed.err, "kf: write error: Bad file descriptor\n");
  EXPECT_EQ(closed.status, 1);
  // Nothing to write: a closed standard output is no error (keyfold </dev/null >&-).
  const Finished nothing = run({.argv0 = "kf", .input = "", .close_stdout = true});
  EXPECT_EQ(nothing.err, "");
  EXPECT_EQ(nothing.status, 0);
}

// Whether the program names a dynamic loader, which a preloaded library's
// functions then take the place of libc's in.
template <class Header, class ProgramHeader>
bool names_a_loader(const std::string& elf) {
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

bool dynamically_linked(const char* path) {
  std::ifstream file(path, std::ios::binary);
  std::string elf(64 << 10, '\0');
  file.read(elf.data(), static_cast<std::streamsize>(elf.size()));
  elf.resize(static_cast<std::size_t>(file.gcount()));
  if (elf.size() < sizeof(Elf64_Ehdr) || elf.compare(0, SELFMAG, ELFMAG) != 0) return false;
  return elf[EI_CLASS] == ELFCLASS64 ? names_a_loader<Elf64_Ehdr, Elf64_Phdr>(elf)
                                     : names_a_loader<Elf32_Ehdr, Elf32_Phdr>(elf);
}

TEST(Process, CloseErrorOfStandardOutputIsReported) {
  if (keyfold_emulator[0]) GTEST_SKIP() << "the emulator would take the preloaded library for its own";
  if (!dynamically_linked(keyfold_binary)) GTEST_SKIP() << "a static keyfold takes no preloaded library";
  // AddressSanitizer wants its runtime first among the libraries loaded.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const Finished done = run({.argv0 = "kf",
                             .input = "Key Value\n",
                             .env = {{"LD_PRELOAD", KEYFOLD_FAILING_CLOSE},
                                     {"ASAN_OPTIONS", std::string(asan ? asan : "") +
                                                          ":verify_asan_link_order=0"}}});
  EXPECT_EQ(done.out, "key Value\n");
  EXPECT_EQ(done.err, "kf: write error: Input/output error\n");
  EXPECT_EQ(done.status, 1);
}

// Standard input and output are pipes held by the test.
struct Piped {
  int to_child = -1, from_child = -1;
  pid_t pid = -1;
  std::string err_path = temp_file();
};

Piped start_piped(Launch launch) {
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

std::string read_with_timeout(int fd, std::size_t want) {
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

// keyfold with standard output a pipe: the first `first` bytes are read,
// then `meanwhile` runs (another process changing the input file, say),
// then the rest is read to the end.
struct ThroughPipe {
  std::string out;
  Finished done;
};

ThroughPipe run_through_pipe(Launch launch, std::size_t first = 0,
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
  for (std::string more; !(more = read_with_timeout(out[0], 1 << 20)).empty();) run.out += more;
  close(out[0]);
  run.done = wait_for(pid, "", err_path);
  return run;
}

TEST(Process, CompleteLineIsWrittenBeforeInputEnds) {
  // With workers from the first byte, too (a task size given), which a
  // pipe otherwise gets only once it has brought a few MiB.
  const std::vector<std::pair<std::string, std::string>> workers = {{"KEYFOLD_THREADS", "4"},
                                                                     {"KEYFOLD_TASK_SIZE", "64"}};
  for (const bool with_workers : {false, true})
  for (const char* mode : {"", "-c"}) {
    if (with_workers && !hooked_binary) continue;  // the hook is in the tests' build only
    Launch launch;
    if (*mode) launch.args = {mode};
    if (with_workers) launch.env = workers;
    Piped p = start_piped(launch);
    ASSERT_EQ(write(p.to_child, "Hello World\nPart", 16), 16);
    EXPECT_EQ(read_with_timeout(p.from_child, 12), *mode ? "world\tHello\n" : "hello World\n");
    close(p.to_child);
    // A last line without a newline has no first-field end: it stays as it is.
    EXPECT_EQ(read_with_timeout(p.from_child, 4), "Part");
    close(p.from_child);
    const Finished done = wait_for(p.pid, "", p.err_path);
    EXPECT_EQ(done.status, 0);
  }
}

TEST(Process, LineAfterALongLineIsWrittenBeforeInputEnds) {
  // A line longer than a task's slot (with tasks of 64 bytes, 128), then a
  // short line that comes in the same read as the long line's end: both go
  // out while the input is still open, with workers as with one thread.
  const std::string long_line = "Long " + std::string(300, 'x') + "\n";
  for (const bool with_workers : {false, true})
  for (const char* mode : {"", "-c"}) {
    if (with_workers && !hooked_binary) continue;  // the hook is in the tests' build only
    Launch launch;
    if (*mode) launch.args = {mode};
    if (with_workers) launch.env = {{"KEYFOLD_THREADS", "4"}, {"KEYFOLD_TASK_SIZE", "64"}};
    Piped p = start_piped(launch);
    const std::string in = "Hello World\n" + long_line + "A b\n";
    ASSERT_EQ(write(p.to_child, in.data(), in.size()), static_cast<ssize_t>(in.size()));
    const std::string expected = expected_for_flag(mode, in);
    EXPECT_EQ(read_with_timeout(p.from_child, expected.size()), expected)
        << (with_workers ? "workers " : "one thread ") << mode;
    close(p.to_child);
    close(p.from_child);
    const Finished done = wait_for(p.pid, "", p.err_path);
    EXPECT_EQ(done.status, 0);
  }
}


std::string many_lines(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i) {
    text += "Key" + std::to_string(i) + "  Value " + std::to_string(i) + "\n";
  }
  return text;
}

// The reader of standard output goes away early: with SIGPIPE at its
// default keyfold dies by it, ignored it is a write error.
void expect_reader_closing_early(Launch launch) {
  for (const bool ignore : {false, true}) {
    launch.ignore_sigpipe = ignore;
    Piped p = start_piped(launch);
    close(p.to_child);
    EXPECT_FALSE(read_with_timeout(p.from_child, 10).empty());
    close(p.from_child);
    const Finished done = wait_for(p.pid, "", p.err_path);
    if (ignore) {
      EXPECT_EQ(done.status, 1);
      EXPECT_EQ(done.err, "kf: write error: Broken pipe\n");
    } else {
      EXPECT_EQ(done.signal, SIGPIPE);
      EXPECT_EQ(done.err, "");
    }
  }
}

TEST(Process, ReaderClosingEarly) {
  expect_reader_closing_early({.argv0 = "kf", .input = many_lines(4 << 20)});
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

TEST(Process, LargeFileByteExactFromAnyOffset) {
  // Large enough to be read through a mapping, in several windows. Started
  // part-way into the file, keyfold reads from there, and leaves the shared
  // offset at the end, as reading to the end would.
  std::mt19937_64 rng(5);
  const std::string text = keyfold::testing::random_text(rng, 6'000'000) + "Last LINE";
  const std::string path = temp_file(text);
  for (const off_t start : {off_t{0}, off_t{12345}}) {
    for (const char* mode : {"", "-c"}) {
      const int fd = open(path.c_str(), O_RDONLY);
      ASSERT_EQ(lseek(fd, start, SEEK_SET), start);
      Launch launch{.stdin_fd = fd};
      if (*mode) launch.args = {mode};
      const Finished done = run(launch);
      EXPECT_EQ(done.status, 0);
      EXPECT_EQ(done.err, "");
      const std::string expected = expected_for_flag(mode, text.substr(start));
      EXPECT_TRUE(done.out == expected) << mode << " from " << start;
      EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(text.size()));
      close(fd);
    }
  }
  std::remove(path.c_str());
}

TEST(Process, FileCutShortWhileReadEndsAtItsNewEnd) {
  // keyfold waits on a full pipe early in a large file while the file is cut
  // short. It goes on as reading would have: what it had read and checked
  // goes out, then the file to its new end; nothing invented, nothing lost
  // or written twice, and it exits normally.
  const struct {
    const char* name;
    std::size_t size, cut;
    bool faults;
  } cases[] = {
      // The pages mapped past the cut are gone: a fault tells.
      {"pages gone", 40 << 20, (1 << 20) + 123, true},
      // The rest of the file's last page reads as zeros, with no fault: no
      // page after it to vanish.
      {"inside the last page", (2 << 20) + 3000, (2 << 20) + 1000, false},
      // Inside the first task, read and waiting to be written: it goes out
      // as read, and reading goes on after it.
      {"inside the task waiting", 4'600'000, 524284, true},
  };
  const char* const faults_fatal = keyfold::testing::why_file_cuts_are_fatal();
  const bool faults_survivable = !faults_fatal;
  for (const auto& c : cases) {
    if (c.faults && !faults_survivable) continue;
    std::string text = many_lines(c.size);
    text.resize(c.size);
    for (const char* mode : {"", "-c"}) {
      const std::string path = temp_file(text);
      const int fd = open(path.c_str(), O_RDONLY);
      // One thread: the parallel engine has a test of its own.
      Launch launch{.stdin_fd = fd, .env = {{"KEYFOLD_THREADS", "1"}}};
      if (*mode) launch.args = {mode};
      const ThroughPipe run = run_through_pipe(launch, 16 << 10, [&] {
        ASSERT_EQ(truncate(path.c_str(), c.cut), 0);
      });
      close(fd);
      const Finished& done = run.done;
      const std::string& got = run.out;
      EXPECT_EQ(done.signal, 0) << c.name;
      EXPECT_EQ(done.status, 0) << c.name;
      EXPECT_EQ(done.err, "") << c.name;
      std::size_t read_to = 0;
      EXPECT_TRUE(keyfold::testing::is_output_of_a_cut(*mode ? keyfold::Mode::rotate : keyfold::Mode::plain,
                                                       got, text, c.cut, 0, &read_to))
          << c.name << " " << mode << ": " << got.size() << " bytes out";
      std::remove(path.c_str());
    }
  }
  if (faults_fatal) GTEST_SKIP() << "pages gone not tried: " << faults_fatal;
}

TEST(Process, OffsetFollowsTheBytesWrittenWhateverTheEnd) {
  // The next reader of the same open file goes on near where keyfold
  // stopped, killed by SIGPIPE or reporting the write error: past the bytes
  // written, a task ahead at the most. One thread, and four.
  const std::string text = many_lines(40 << 20);
  const std::string path = temp_file(text);
  constexpr std::size_t taken = 1 << 20;
  const std::pair<const char*, bool> runs[] = {{"1", false}, {"1", true}, {"4", false}, {"4", true}};
  for (const auto& [threads, ignore] : runs) {
    const int fd = open(path.c_str(), O_RDONLY);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const std::string err_path = temp_file();
    const pid_t pid = start({.argv0 = "kf",
                             .stdin_fd = fd,
                             .ignore_sigpipe = ignore,
                             .stdout_fd = out[1],
                             .env = {{"KEYFOLD_THREADS", threads}}},
                            "", err_path);
    close(out[1]);
    EXPECT_GE(read_with_timeout(out[0], taken).size(), taken);
    close(out[0]);
    const Finished done = wait_for(pid, "", err_path);
    EXPECT_EQ(done.signal, ignore ? 0 : SIGPIPE);
    const off_t offset = lseek(fd, 0, SEEK_CUR);
    EXPECT_GE(offset, static_cast<off_t>(taken)) << threads << " threads " << ignore;
    // What the reader did not take: the pipe, enlarged to 1 MiB, and a
    // task of 512 KiB ahead at the most.
    EXPECT_LE(offset, static_cast<off_t>(taken + (1 << 20) + (512 << 10) + 4096))
        << threads << " threads " << ignore;
    close(fd);
  }
  std::remove(path.c_str());
}

TEST(Process, SigbusFromOutsideEndsIt) {
  // Sent while a mapped file is read: not a page that vanished, so not
  // caught.
  const std::string path = temp_file(many_lines(40 << 20));
  const int fd = open(path.c_str(), O_RDONLY);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const std::string err_path = temp_file();
  const pid_t pid = start({.stdin_fd = fd, .stdout_fd = out[1]}, "", err_path);
  close(out[1]);
  close(fd);
  EXPECT_FALSE(read_with_timeout(out[0], 4096).empty());
  kill(pid, SIGBUS);
  for (char buffer[1 << 16]; read(out[0], buffer, sizeof buffer) > 0;) {
  }
  close(out[0]);
  const Finished done = wait_for(pid, "", err_path);
  EXPECT_EQ(done.signal, SIGBUS);
  std::remove(path.c_str());
}

// Resident memory of keyfold waiting for input after one short line, in KiB,
// where it runs under an emulator: mostly the emulator's own code and
// translations, which no memory bound below is about. 0 elsewhere.
long emulator_kib() {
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

TEST(Process, OpenFirstFieldWithoutCapitalsIsNotHeld) {
  // A first field that never ends, as from /dev/zero: with no capital in
  // it, its bytes come out the same whatever follows, so they go out at once
  // and memory stays small. The neighbours of A-Z are no capitals.
  constexpr std::size_t size = 64 << 20;
  std::string pattern;
  while (pattern.size() < (1 << 20)) pattern += "x@[`{";
  pattern.resize(1 << 20);
  Piped p = start_piped({});
  std::thread writer([&] {
    const std::string& chunk = pattern;
    for (std::size_t sent = 0; sent < size; sent += chunk.size()) {
      if (write(p.to_child, chunk.data(), chunk.size()) != ssize_t(chunk.size())) break;
    }
  });
  const std::string got = read_with_timeout(p.from_child, size);  // standard input still open
  writer.join();
  const long peak = peak_kib(p.pid) - emulator_kib();
  close(p.to_child);
  close(p.from_child);
  const Finished done = wait_for(p.pid, "", p.err_path);
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(got.size(), size);
  bool same = got.size() == size;
  for (std::size_t at = 0; same && at < size; at += pattern.size()) {
    same = got.compare(at, pattern.size(), pattern) == 0;
  }
  EXPECT_TRUE(same);
#if !KEYFOLD_SANITIZED
  EXPECT_LE(peak, 16 * 1024) << "KiB";
#endif
  static_cast<void>(peak);
}

TEST(Process, OpenFirstFieldGoesOutUpToItsFirstCapital) {
  // A first field still open at a pause in the input: the bytes before its
  // first capital come out the same whatever follows, so they come out now;
  // from the capital on they wait to learn whether the field ends.
  Piped p = start_piped({});
  ASSERT_EQ(write(p.to_child, "Key V\nopen@[`{field", 19), 19);
  EXPECT_EQ(read_with_timeout(p.from_child, 19), "key V\nopen@[`{field");
  ASSERT_EQ(write(p.to_child, "Tail", 4), 4);
  ASSERT_EQ(write(p.to_child, "X rest\nLast", 11), 11);
  EXPECT_EQ(read_with_timeout(p.from_child, 11), "tailx rest\n");
  close(p.to_child);
  EXPECT_EQ(read_with_timeout(p.from_child, 4), "Last");  // never ended: as it was
  close(p.from_child);
  const Finished done = wait_for(p.pid, "", p.err_path);
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.err, "");
}

TEST(Process, NonBlockingPipesWithSlowPeers) {
  const std::string input = many_lines(300000);
  for (const char* mode : {"", "-c"}) {
    Launch launch;
    if (*mode) launch.args = {mode};
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    set_nonblocking(in[0]);
    set_nonblocking(out[1]);
    launch.stdin_fd = in[0];
    launch.stdout_fd = out[1];
    const std::string err_path = temp_file();
    const pid_t pid = start(launch, "", err_path);
    close(in[0]);
    close(out[1]);
    // The writer trickles input in small pieces with pauses, so that the
    // child finds its input empty; the reader drains slowly, so that the
    // child finds its output full.
    std::thread writer([&] {
      for (std::size_t at = 0; at < input.size(); at += 997) {
        const std::size_t n = std::min<std::size_t>(997, input.size() - at);
        if (write(in[1], input.data() + at, n) != static_cast<ssize_t>(n)) break;
        if (at % (64 * 997) == 0) usleep(2000);
      }
      close(in[1]);
    });
    std::string got;
    char buffer[1024];
    for (int reads = 0;; ++reads) {
      if (reads % 64 == 0) usleep(2000);
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, n);
    }
    writer.join();
    close(out[0]);
    const Finished done = wait_for(pid, "", err_path);
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.err, "");
    const std::string expected = expected_for_flag(mode, input);
    EXPECT_EQ(got.size(), expected.size()) << mode;
    EXPECT_TRUE(got == expected) << mode;
  }
}


TEST(Process, LongLineMemoryBounds) {
  // One 200 MB line through pipes; its newline is the last byte written,
  // and standard input stays open until the output is read, so the peak is
  // read while the process still runs.
#if KEYFOLD_SANITIZED
  GTEST_SKIP() << "the sanitizers' own memory makes resident-size bounds meaningless";
#endif
  constexpr std::size_t value_size = 200'000'000;
  // With -c and workers, the line is read on by an engine of its own; on one
  // thread, the hold buffer that took it must shrink back after it.
  struct Case {
    const char* mode;
    const char* threads;  // KEYFOLD_THREADS, if set
  };
  for (const Case c : {Case{"", nullptr}, Case{"-c", nullptr}, Case{"-c", "1"}}) {
    const char* const mode = c.mode;
    Launch launch;
    if (*mode) launch.args = {mode};
    if (c.threads) launch.env = {{"KEYFOLD_THREADS", c.threads}};
    Piped p = start_piped(launch);
    std::thread writer([&] {
      const std::string head = "Key ", chunk(1 << 20, 'V');
      bool ok = write(p.to_child, head.data(), head.size()) == ssize_t(head.size());
      for (std::size_t sent = 0; ok && sent < value_size; sent += chunk.size()) {
        const std::size_t n = std::min(chunk.size(), value_size - sent);
        ok = write(p.to_child, chunk.data(), n) == ssize_t(n);
      }
      ok = ok && write(p.to_child, "\n", 1) == 1;
    });
    const std::size_t expected_size = 4 + value_size + 1;
    std::size_t got = 0;
    std::string first, last;
    char buffer[1 << 16];
    while (got < expected_size) {
      const ssize_t n = read(p.from_child, buffer, sizeof buffer);
      if (n <= 0) {
        ADD_FAILURE() << "read gave " << n << " errno " << errno << " after " << got;
        break;
      }
      if (first.size() < 8) first.append(buffer, std::min<std::size_t>(n, 8 - first.size()));
      last.append(buffer + std::max<ssize_t>(0, n - 8), buffer + n);
      if (last.size() > 8) last.erase(0, last.size() - 8);
      got += n;
    }
    writer.join();
    const long peak = peak_kib(p.pid) - emulator_kib();
    // Once the long line is out, a short one finds its memory given back.
    ASSERT_EQ(write(p.to_child, "A B\n", 4), 4);
    EXPECT_EQ(read_with_timeout(p.from_child, 4), *mode ? "b\tA\n" : "a B\n");
    const long after = status_kib(p.pid, "VmRSS") - emulator_kib();
    close(p.to_child);
    close(p.from_child);
    const Finished done = wait_for(p.pid, "", p.err_path);
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(got, expected_size);
    EXPECT_LE(after, 16 * 1024) << "KiB resident after the long line, " << mode << " threads "
                                << (c.threads ? c.threads : "default");
    if (*mode) {
      EXPECT_EQ(first, "vvvvvvvv");
      EXPECT_EQ(last, "vvv\tKey\n");  // the whole value is the new first field
      EXPECT_LE(peak, 3 * static_cast<long>(expected_size / 1024)) << "KiB";
    } else {
      EXPECT_EQ(first, "key VVVV");
      EXPECT_LE(peak, 16 * 1024) << "KiB";
    }
  }
}

// A short line, then a line of 160 MiB through a pipe, with -c: the short
// one comes out, the long one is reported, not killed for.
void expect_line_reported_too_long(const Launch& launch) {
  Piped p = start_piped(launch);
  const auto previous = signal(SIGPIPE, SIG_IGN);  // the child stops reading
  std::thread writer([&] {
    std::string head = "Short line\nKey ", chunk(1 << 20, 'v');
    bool ok = write(p.to_child, head.data(), head.size()) == ssize_t(head.size());
    for (int i = 0; ok && i < 160; ++i) ok = write(p.to_child, chunk.data(), chunk.size()) > 0;
    close(p.to_child);
  });
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(p.from_child, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  writer.join();
  signal(SIGPIPE, previous);
  close(p.from_child);
  const Finished done = wait_for(p.pid, "", p.err_path);
  EXPECT_EQ(done.signal, 0);
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(done.err, "kf: Cannot allocate memory\n");
  EXPECT_TRUE(out == "line\tShort\n") << out.size() << " bytes out";
}

#if !KEYFOLD_SANITIZED  // the sanitizers need more address space than the limit
// Whether a limit on the address space holds here: qemu-user accepts
// setrlimit(RLIMIT_AS) and ignores it. Probed in a child, which maps more
// than its limit.
bool address_space_limit_holds() {
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit limit{64 << 20, 64 << 20};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    void* mapped = mmap(nullptr, std::size_t{256} << 20, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    _exit(mapped == MAP_FAILED ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(Process, LineLongerThanMemoryIsReported) {
  if (!address_space_limit_holds()) {
    GTEST_SKIP() << "this machine (an emulator) ignores limits on the address space";
  }
  Launch launch;
  launch.args = {"-c"};
  launch.argv0 = "kf";
  launch.address_space = 96 << 20;
  expect_line_reported_too_long(launch);
}
#endif

// A memory cgroup of `limit` bytes for one test, removed when it ends; none
// where the process may not make one. Made inside `parent`, if given, with
// no limit of its own.
class MemoryCgroup {
 public:
  explicit MemoryCgroup(std::size_t limit, const MemoryCgroup* parent = nullptr) {
    const std::string name = "/keyfold-test-" + std::to_string(getpid());
    const struct {
      const char* root;
      const char* limit_file;
    } kinds[] = {{"/sys/fs/cgroup", "memory.max"},
                 {"/sys/fs/cgroup/memory", "memory.limit_in_bytes"}};
    for (const auto& kind : kinds) {
      if (parent && parent->dir().rfind(std::string(kind.root) + "/", 0) != 0) continue;
      const std::string dir = (parent ? parent->dir() : kind.root) + name;
      if (mkdir(dir.c_str(), 0755) != 0) continue;
      if (access((dir + "/cgroup.procs").c_str(), W_OK) != 0) {  // a plain folder
        rmdir(dir.c_str());
        continue;
      }
      if (parent) {
        dir_ = dir;
        return;
      }
      std::ofstream(dir + "/" + kind.limit_file) << limit << std::endl;
      if (slurp(dir + "/" + kind.limit_file).find(std::to_string(limit)) == 0) {
        dir_ = dir;
        return;
      }
      rmdir(dir.c_str());
    }
  }
  ~MemoryCgroup() {
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

TEST(Process, LineLongerThanTheCgroupAllowsIsReported) {
  // With overcommit nothing fails an allocation past a cgroup's limit: the
  // kernel kills the process when the pages are used, unless keyfold looks
  // first.
#if KEYFOLD_SANITIZED
  GTEST_SKIP() << "the sanitizers' own memory does not fit a small cgroup";
#endif
  const MemoryCgroup cgroup(64 << 20);
  if (cgroup.dir().empty()) GTEST_SKIP() << "no memory cgroup can be made here";
  expect_line_reported_too_long({.args = {"-c"}, .argv0 = "kf", .cgroup = cgroup.dir()});
  // The limit of a cgroup above its own holds as well.
  const MemoryCgroup inner(0, &cgroup);
  ASSERT_FALSE(inner.dir().empty());
  expect_line_reported_too_long({.args = {"-c"}, .argv0 = "kf", .cgroup = inner.dir()});
}


// The parallel engine. KEYFOLD_TASK_SIZE, a hook that only the tests' build
// of the program has, gives it files of any size in tasks of that many
// bytes, so that small files cross many task boundaries.
using Environment = std::vector<std::pair<std::string, std::string>>;

Environment parallel_env(unsigned threads, std::size_t task_size) {
  return {{"KEYFOLD_THREADS", std::to_string(threads)},
          {"KEYFOLD_TASK_SIZE", std::to_string(task_size)}};
}

TEST(Process, ParallelByteExactWhateverThreadsAndTasks) {
  SKIP_WITHOUT_TEST_HOOKS();
  std::mt19937_64 rng(6);
  const std::string text = keyfold::testing::random_text(rng, 3'000'000) + "Last LINE";
  const std::string path = temp_file(text);
  struct Case {
    unsigned threads;
    std::size_t task_size;
  };
  const Case cases[] = {{2, 1000}, {3, 4097}, {8, 65536}, {15, 1 << 20}, {1, 4096}};
  for (const Case& c : cases) {
    for (const off_t start : {off_t{0}, off_t{12345}}) {
      for (const char* mode : {"", "-c"}) {
        const int fd = open(path.c_str(), O_RDONLY);
        ASSERT_EQ(lseek(fd, start, SEEK_SET), start);
        Launch launch{.stdin_fd = fd, .env = parallel_env(c.threads, c.task_size)};
        if (*mode) launch.args = {mode};
        const Finished done = run(launch);
        EXPECT_EQ(done.status, 0);
        EXPECT_EQ(done.err, "");
        EXPECT_TRUE(done.out == expected_for_flag(mode, text.substr(start)))
            << mode << " " << c.threads << " threads, tasks of " << c.task_size << " from " << start;
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(text.size()));
        close(fd);
      }
    }
  }
  std::remove(path.c_str());
}

TEST(Process, DefaultEngineOnALargeFileMatchesOneThread) {
  // Large enough for the parallel engine by default, where there are CPUs.
  const std::string text = many_lines(70 << 20) + "Last LINE";
  for (const char* mode : {"", "-c"}) {
    const std::string expected = expected_for_flag(mode, text);
    for (const Environment& env : {Environment{}, Environment{{"KEYFOLD_THREADS", "1"}}}) {
      Launch launch{.input = text, .env = env};
      if (*mode) launch.args = {mode};
      const Finished done = run(launch);
      EXPECT_EQ(done.status, 0);
      EXPECT_EQ(done.err, "");
      EXPECT_TRUE(done.out == expected) << mode << (env.empty() ? " default" : " one thread");
    }
  }
}

TEST(Process, ThreadsSettingInvalidIsAnErrorBeforeReading) {
  const char* const bad[] = {"0", "-1", "+2", " 2", "2 ", "2x", "abc", "", "1025",
                             "99999999999999999999"};
  for (const char* value : bad) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "Data\n", 5), 5);
    close(fds[1]);
    const Finished done =
        run({.argv0 = "kf", .stdin_fd = fds[0], .env = {{"KEYFOLD_THREADS", value}}});
    EXPECT_EQ(done.err, std::string("kf: KEYFOLD_THREADS: invalid value: ") + value + "\n");
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(done.status, 1);
    char left[8];
    EXPECT_EQ(read(fds[0], left, sizeof left), 5) << "standard input was read";
    close(fds[0]);
  }
  for (const char* value : {"1", "3", "9", "10", "256", "478", "1024"}) {  // every digit
    const Finished done = run({.input = "A B\n", .env = {{"KEYFOLD_THREADS", value}}});
    EXPECT_EQ(done.out, "a B\n") << value;
    EXPECT_EQ(done.status, 0);
  }
}

// The threads of a keyfold blocked on its full output pipe, with most of the
// file still to write; and the pipe's size then, if asked.
long threads_while_blocked(const std::string& path, Launch launch, int* pipe_size = nullptr) {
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

TEST(Process, ParallelEngineRunsWorkersAndEnlargesThePipe) {
  // Output the same whatever the engine, so only a look at the process
  // shows that workers did the work: for the threads set, with tasks of the
  // test hook on a file too small to be mapped without it, and by default
  // on a large file where there are CPUs for it. The pipe to the reader is
  // enlarged for them.
  const int pipe_max = std::stoi(slurp("/proc/sys/fs/pipe-max-size"));
  cpu_set_t cpus;
  const bool several_cpus = sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 1;
  const std::string small = temp_file(many_lines(3 << 19)), large = temp_file(many_lines(40 << 20));
  struct Case {
    const char* name;
    const std::string& path;
    Environment env;
  };
  std::vector<Case> cases;
  if (hooked_binary) {
    cases.push_back({"2 threads", small, parallel_env(2, 65536)});
    cases.push_back({"4 threads", small, parallel_env(4, 65536)});
  }
  if (several_cpus) cases.push_back({"default", large, {}});
  for (const Case& c : cases) {
    int pipe_size = 0;
    EXPECT_GE(threads_while_blocked(c.path, {.env = c.env}, &pipe_size), 2) << c.name;
    EXPECT_GE(pipe_size, std::min(1 << 20, pipe_max)) << c.name;
  }
  std::remove(small.c_str());
  std::remove(large.c_str());
}

TEST(Process, TaskSizeHookOnlyInTheTestsBuild) {
  // Tasks of 4 KiB put a 2 MiB file on workers in the tests' build; the
  // program installed reads it as it would without the variable.
  const std::string path = temp_file(many_lines(2 << 20));
  const Environment threads{{"KEYFOLD_THREADS", "4"}};
  const Environment hooked = parallel_env(4, 4096);
  const long without = threads_while_blocked(path, {.env = threads, .program = keyfold_binary});
  EXPECT_GT(without, 0);
  EXPECT_EQ(threads_while_blocked(path, {.env = hooked, .program = keyfold_binary}), without)
      << "the program under test honours " << test_hook_variable;
  if (hooked_binary) {
    EXPECT_GT(threads_while_blocked(path, {.env = hooked, .program = hooked_binary}), without)
        << "the hook had no effect in the tests' build: this test cannot see it";
  }
  std::remove(path.c_str());
}

// Where reading stands, as /proc shows it to tools that watch a run
// (pv -d PID:0, progress); -1 once the process is gone.
long long input_offset(pid_t pid) {
  std::ifstream fdinfo("/proc/" + std::to_string(pid) + "/fdinfo/0");
  for (std::string line; std::getline(fdinfo, line);) {
    if (line.rfind("pos:", 0) == 0) return std::stoll(line.substr(4));
  }
  return -1;
}

TEST(Process, InputOffsetAdvancesAsTheOutputIsRead) {
  const std::string text = many_lines(40 << 20);
  const std::string path = temp_file(text);
  const long long size = static_cast<long long>(text.size());
  for (const Environment& env : {Environment{{"KEYFOLD_THREADS", "1"}}, Environment{}}) {
    const int fd = open(path.c_str(), O_RDONLY);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const std::string err_path = temp_file();
    const pid_t pid = start({.stdin_fd = fd, .stdout_fd = out[1], .env = env}, "", err_path);
    close(out[1]);
    close(fd);
    // Sampled each time the reader takes a piece: keyfold is blocked on the
    // pipe or about to be.
    std::vector<long long> seen;
    char buffer[1 << 16];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
      if (const long long offset = input_offset(pid); offset >= 0) seen.push_back(offset);
    }
    close(out[0]);
    const Finished done = wait_for(pid, "", err_path);
    EXPECT_EQ(done.status, 0);
    const std::string engine = env.empty() ? "default" : "one thread";
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << engine << ": the offset went back";
    EXPECT_LE(seen.empty() ? 0 : seen.back(), size) << engine;
    const std::size_t within = static_cast<std::size_t>(std::count_if(
        seen.begin(), seen.end(), [&](long long offset) { return offset > 0 && offset < size; }));
    std::vector<long long> distinct = seen;
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_GT(within, 0u) << engine << ": never seen between the start and the end";
    EXPECT_GT(distinct.size(), 2u) << engine << ": the offset did not move while running";
  }
  std::remove(path.c_str());
}

TEST(Process, ParallelWriteErrorsAreReportedOnce) {
  SKIP_WITHOUT_TEST_HOOKS();
  const std::string big = many_lines(5 << 20);
  const Finished full = run({.argv0 = "kf", .input = big, .stdout_path = "/dev/full",
                             .env = parallel_env(4, 4096)});
  EXPECT_EQ(full.err, "kf: write error: No space left on device\n");
  EXPECT_EQ(full.status, 1);
  const Finished closed =
      run({.argv0 = "kf", .input = big, .close_stdout = true, .env = parallel_env(4, 4096)});
  EXPECT_EQ(closed.err, "kf: write error: Bad file descriptor\n");
  EXPECT_EQ(closed.status, 1);
  expect_reader_closing_early({.argv0 = "kf", .input = big, .env = parallel_env(4, 4096)});
}

TEST(Process, ParallelFileCutShortWhileReadEndsAtItsNewEnd) {
  SKIP_WITHOUT_TEST_HOOKS();
  // As with one thread: the workers have done tasks past the cut, some of
  // their pages gone, some not; what comes out is the file up to the cut.
  if (const char* why = keyfold::testing::why_file_cuts_are_fatal()) GTEST_SKIP() << why;
  constexpr std::size_t cut = (3 << 20) + 123;
  const std::string text = many_lines(40 << 20);
  for (const char* mode : {"", "-c"}) {
    const std::string path = temp_file(text);
    const int fd = open(path.c_str(), O_RDONLY);
    Launch launch{.stdin_fd = fd, .env = parallel_env(4, 65536)};
    if (*mode) launch.args = {mode};
    const ThroughPipe run =
        run_through_pipe(launch, 64 << 10, [&] { ASSERT_EQ(truncate(path.c_str(), cut), 0); });
    close(fd);
    const Finished& done = run.done;
    const std::string& got = run.out;
    EXPECT_EQ(done.signal, 0);
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.err, "");
    const std::string expected = expected_for_flag(mode, text.substr(0, cut));
    EXPECT_EQ(got.size(), expected.size()) << mode;
    EXPECT_TRUE(got == expected) << mode;
    std::remove(path.c_str());
  }
}

TEST(Process, ParallelLongLineMemoryBounds) {
  SKIP_WITHOUT_TEST_HOOKS();
  const long emulator = emulator_kib();
  // A 200 MB line in a large file, between short ones: its task hands it to
  // the single-thread engine, within that engine's bounds.
  constexpr std::size_t value_size = 200'000'000;
  std::string head = "Short line\nKey ", tail = "\n";
  for (int i = 0; i < 100; ++i) tail += "More Lines\n";
  const std::string path = temp_file();
  {
    std::ofstream file(path, std::ios::binary);
    file << head;
    const std::string chunk(1 << 20, 'V');
    for (std::size_t sent = 0; sent < value_size; sent += chunk.size()) {
      file.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), value_size - sent)));
    }
    file << tail;
  }
  const std::size_t expected_size = head.size() + value_size + tail.size();
  for (const char* mode : {"", "-c"}) {
    const int fd = open(path.c_str(), O_RDONLY);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    Launch launch{.stdin_fd = fd, .stdout_fd = out[1], .env = parallel_env(4, 1 << 20)};
    if (*mode) launch.args = {mode};
    const std::string err_path = temp_file();
    const pid_t pid = start(launch, "", err_path);
    close(out[1]);
    close(fd);
    // The peak is read while the process waits on the full pipe with more
    // than a pipe's worth still to write.
    long peak = -1;
    std::size_t got = 0;
    std::string first, last;
    char buffer[1 << 16];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
      if (first.size() < 24) first.append(buffer, std::min<std::size_t>(n, 24 - first.size()));
      last = (last + std::string(buffer, n)).substr(std::max<std::size_t>(last.size() + n, 24) - 24);
      got += n;
      if (peak < 0 && got + (4 << 20) >= expected_size) peak = peak_kib(pid) - emulator;
    }
    close(out[0]);
    const Finished done = wait_for(pid, "", err_path);
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.err, "");
    EXPECT_EQ(got, expected_size);
    if (*mode) {
      EXPECT_EQ(first, "line\tShort\nvvvvvvvvvvvvv");
      EXPECT_EQ(last, "e\nlines\tMore\nlines\tMore\n");
    } else {
      EXPECT_EQ(first, "short line\nkey VVVVVVVVV");
      EXPECT_EQ(last, "s\nmore Lines\nmore Lines\n");
    }
#if !KEYFOLD_SANITIZED
    EXPECT_GT(peak, 0);
    if (*mode) {
      EXPECT_LE(peak, 3 * static_cast<long>(expected_size / 1024)) << "KiB";
    } else {
      EXPECT_LE(peak, 16 * 1024) << "KiB";
    }
#endif
  }
  std::remove(path.c_str());
}

TEST(Process, OffsetAfterAFullDiskIsATaskAhead) {
  // `{ keyfold || handle; next; } < file`: the next one goes on a task (and
  // a line) past where keyfold's output stopped, with workers too.
  const std::string text = many_lines(40 << 20);
  const std::string path = temp_file(text);
  for (const char* threads : {"1", "4"}) {
    const int fd = open(path.c_str(), O_RDONLY);
    const Finished done = run({.argv0 = "kf", .stdin_fd = fd, .stdout_path = "/dev/full",
                               .env = {{"KEYFOLD_THREADS", threads}}});
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.err, "kf: write error: No space left on device\n");
    EXPECT_LE(lseek(fd, 0, SEEK_CUR), static_cast<off_t>((512 << 10) + 4096)) << threads << " threads";
    close(fd);
  }
  std::remove(path.c_str());
}

TEST(Process, FileRewrittenInPlaceWhileReadLosesAndRepeatsNothing) {
  // A large file with a 4 MiB line, read by the workers while keyfold waits
  // on its output; then a byte is rewritten in place, as rsync --inplace or
  // a program updating records does: a newline inside the long line, or the
  // long line's newline overwritten. The output is that of the file before
  // or after, whole.
  std::string text = many_lines(2 << 20);
  const std::size_t long_line = text.size();
  text += std::string(4 << 20, 'x') + "\n";
  const std::size_t long_end = text.size() - 1;
  text += many_lines(40 << 20);
  const struct {
    const char* name;
    std::size_t at;
    char byte;
  } cases[] = {{"a newline inside the long line", long_line + (1 << 20), '\n'},
               {"the long line's newline overwritten", long_end, 'y'}};
  for (const auto& c : cases) {
    std::string rewritten = text;
    rewritten[c.at] = c.byte;
    for (const char* mode : {"", "-c"}) {
      const std::string path = temp_file(text);
      const int fd = open(path.c_str(), O_RDONLY);
      Launch launch{.stdin_fd = fd};
      if (*mode) launch.args = {mode};
      const ThroughPipe run = run_through_pipe(launch, 16 << 10, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const int writer = open(path.c_str(), O_WRONLY);
        ASSERT_EQ(pwrite(writer, &c.byte, 1, static_cast<off_t>(c.at)), 1);
        close(writer);
      });
      close(fd);
      const Finished& done = run.done;
      const std::string& got = run.out;
      EXPECT_EQ(done.status, 0) << c.name;
      EXPECT_EQ(done.err, "") << c.name;
      const bool whole = got == expected_for_flag(mode, text) || got == expected_for_flag(mode, rewritten);
      EXPECT_TRUE(whole) << c.name << " " << mode << ": " << got.size() << " bytes out of "
                         << expected_for_flag(mode, text).size();
      std::remove(path.c_str());
    }
  }
}

TEST(Process, FileGrowingWhileReadIsReadToItsNewEnd) {
  // A log still being written: keyfold reads a file large enough for
  // workers while another process appends to it, many pages past the size
  // it had when keyfold began. keyfold reads on to the new end, as reading
  // the file gives it, and ends with status 0.
  const std::string first = many_lines(34 << 20);
  const std::string more = many_lines(12 << 20) + "Last Line";
  const std::string grown = first + more + more;
  for (const char* threads : {"", "1"})
  for (const char* mode : {"", "-c"}) {
    const std::string path = temp_file(first);
    const int fd = open(path.c_str(), O_RDONLY);
    Launch launch{.stdin_fd = fd};
    if (*mode) launch.args = {mode};
    if (*threads) launch.env = {{"KEYFOLD_THREADS", threads}};
    const ThroughPipe run = run_through_pipe(launch, 1 << 20, [&] {
      const int writer = open(path.c_str(), O_WRONLY | O_APPEND);
      for (int twice = 0; twice < 2; ++twice) {
        ASSERT_EQ(write(writer, more.data(), more.size()), static_cast<ssize_t>(more.size()));
      }
      close(writer);
    });
    close(fd);
    std::remove(path.c_str());
    const std::string context = std::string(*threads ? "one thread " : "default threads ") + mode;
    EXPECT_EQ(run.done.status, 0) << context;
    EXPECT_EQ(run.done.signal, 0) << context;
    EXPECT_EQ(run.done.err, "") << context;
    EXPECT_TRUE(run.out == expected_for_flag(mode, grown))
        << context << ": " << run.out.size() << " bytes out of " << expected_for_flag(mode, grown).size();
  }
}

// Runs keyfold to the end and gives its peak resident size in KiB, from the
// kernel's accounting of the finished process.
long peak_of_finished_run(const Launch& launch, Finished* done) {
  const std::string err_path = temp_file();
  const pid_t pid = start(launch, launch.stdout_path, err_path);
  int raw = 0;
  rusage usage{};
  wait4(pid, &raw, 0, &usage);
  done->err = slurp(err_path);
  std::remove(err_path.c_str());
  done->status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  done->signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
  return usage.ru_maxrss;
}

TEST(Process, MemoryIsBoundedWhateverTheThreadCount) {
  // The workers are as many as the memory allows, within 64 MiB for the
  // whole process however many KEYFOLD_THREADS asks for.
#if KEYFOLD_SANITIZED
  GTEST_SKIP() << "the sanitizers' own memory makes resident-size bounds meaningless";
#endif
  const std::string path = temp_file(many_lines(100 << 20));
  for (const char* threads : {"1", "8", "64", "1024"}) {
    for (const char* mode : {"", "-c"}) {
      const int fd = open(path.c_str(), O_RDONLY);
      Launch launch{.stdin_fd = fd, .stdout_path = "/dev/null", .env = {{"KEYFOLD_THREADS", threads}}};
      if (*mode) launch.args = {mode};
      Finished done;
      const long peak = peak_of_finished_run(launch, &done) - emulator_kib();
      close(fd);
      EXPECT_EQ(done.status, 0) << threads;
      EXPECT_LE(peak, 64 * 1024) << "KiB with KEYFOLD_THREADS=" << threads << " " << mode;
    }
  }
  std::remove(path.c_str());
}

TEST(Process, DefaultThreadsSucceedInACgroupWhereOneThreadDoes) {
  // 8 MiB: the calling thread alone fits, workers would not; the default
  // finds that out before it starts them.
#if KEYFOLD_SANITIZED
  GTEST_SKIP() << "the sanitizers' own memory does not fit a small cgroup";
#endif
  const MemoryCgroup cgroup(8 << 20);
  if (cgroup.dir().empty()) GTEST_SKIP() << "no memory cgroup can be made here";
  const std::string text = many_lines(50 << 20);
  const std::string path = temp_file(text);
  for (const char* mode : {"", "-c"}) {
    const std::string expected = expected_for_flag(mode, text);
    for (const Environment& env : {Environment{}, Environment{{"KEYFOLD_THREADS", "1"}}}) {
      // Through a pipe: a file written in the cgroup would charge it with
      // dirty pages that only writeback can free.
      const int fd = open(path.c_str(), O_RDONLY);
      Launch launch{.stdin_fd = fd, .env = env, .cgroup = cgroup.dir()};
      if (*mode) launch.args = {mode};
      const ThroughPipe run = run_through_pipe(launch);
      close(fd);
      const Finished& done = run.done;
      const std::string& got = run.out;
      EXPECT_EQ(done.signal, 0) << mode << (env.empty() ? " default" : " one thread");
      EXPECT_EQ(done.status, 0) << mode << (env.empty() ? " default" : " one thread");
      EXPECT_EQ(done.err, "");
      EXPECT_TRUE(got == expected) << mode << (env.empty() ? " default" : " one thread");
    }
  }
  std::remove(path.c_str());
}

// The first line start at or after `at` in text[start, end): `start` itself,
// else one past the first newline at or after at - 1.
std::size_t line_start_at_or_after(const std::string& text, std::size_t at, std::size_t start) {
  if (at <= start) return start;
  const std::size_t newline = text.find('\n', at - 1);
  return newline == std::string::npos ? text.size() : newline + 1;
}

// keyfold on each of `count` parts of the file at `path`, which holds
// `text`, standard input opened at `offset`, 16 parts at a time, as on a
// cluster: every part's output must be that of the lines that start in its
// range, as split -n l/K/N cuts (ranges of length / count bytes, the last
// one to the end); returns them joined.
std::string joined_parts(const std::string& path, const std::string& text, off_t offset,
                         std::size_t count, const char* mode, const Environment& env = {}) {
  constexpr std::size_t at_once = 16;
  std::string joined;
  const std::size_t from = std::min(static_cast<std::size_t>(offset), text.size());
  const std::size_t length = text.size() - from;
  for (std::size_t first = 1; first <= count; first += at_once) {
    struct Running {
      pid_t pid;
      std::string out_path, err_path;
    };
    std::vector<Running> batch;
    for (std::size_t k = first; k <= std::min(count, first + at_once - 1); ++k) {
      const int fd = open(path.c_str(), O_RDONLY);
      EXPECT_EQ(lseek(fd, offset, SEEK_SET), offset);
      Launch launch{.stdin_fd = fd, .env = env};
      launch.env.emplace_back("KEYFOLD_PART", std::to_string(k) + "/" + std::to_string(count));
      if (*mode) launch.args = {mode};
      Running part{-1, temp_file(), temp_file()};
      part.pid = start(launch, part.out_path, part.err_path);
      close(fd);
      batch.push_back(part);
    }
    for (std::size_t k = first; const Running& part : batch) {
      const Finished done = wait_for(part.pid, part.out_path, part.err_path);
      const std::size_t share = length / count;
      const std::size_t begin = line_start_at_or_after(text, from + share * (k - 1), from);
      const std::size_t end =
          k == count ? text.size() : line_start_at_or_after(text, from + share * k, from);
      EXPECT_EQ(done.status, 0);
      EXPECT_EQ(done.err, "");
      EXPECT_TRUE(done.out == expected_for_flag(mode, text.substr(begin, end - begin)))
          << mode << " part " << k << "/" << count << " from " << offset;
      joined += done.out;
      ++k;
    }
  }
  return joined;
}

// What one run writes for the file at `path` from `start`.
std::string one_run(const std::string& path, off_t start, const char* mode) {
  const int fd = open(path.c_str(), O_RDONLY);
  EXPECT_EQ(lseek(fd, start, SEEK_SET), start);
  Launch launch{.stdin_fd = fd};
  if (*mode) launch.args = {mode};
  const Finished done = run(launch);
  close(fd);
  EXPECT_EQ(done.status, 0);
  return done.out;
}

TEST(Process, PartsJoinedAreOneRun) {
  const std::string long_line = "Long " + std::string(100, 'X') + " Value\n";
  static constexpr char nul_and_cr[] = "K\0EY V\r\nOne\rTwo Three\r\n\0\n\r\r\nEnd\0";
  const struct {
    const char* name;
    std::string text;
  } files[] = {
      {"empty", ""},
      {"one line without newline", "Last LINE"},
      {"one newline", "\n"},
      {"no final newline", "Alpha Beta\nGamma DELTA\nLast LINE"},
      {"empty lines", "\n\nKey Value\n\n\n  \nMore Lines\n\n"},
      {"NUL and CR", std::string(nul_and_cr, sizeof nul_and_cr - 1)},
      {"a line longer than a range", "Short One\n" + long_line + "Tail Line\nX Y"},
  };
  for (const auto& file : files) {
    const std::string path = temp_file(file.text);
    const std::size_t size = file.text.size();
    // From the start, from inside the first line, and from past the end.
    for (const off_t start : {off_t{0}, off_t{1}, static_cast<off_t>(size + 2)}) {
      const std::string text = file.text.substr(std::min<std::size_t>(start, size));
      const bool past_end = static_cast<std::size_t>(start) > size;
      for (const char* mode : {"", "-c"}) {
        const std::string whole = one_run(path, start, mode);
        EXPECT_TRUE(whole == expected_for_flag(mode, text)) << file.name;
        // 64 parts, and size + 3 where that is more: more parts than bytes.
        // Away from the start, where the cuts are the same, fewer counts.
        for (const std::size_t count : {std::size_t{1}, std::size_t{2}, std::size_t{3},
                                        std::size_t{7}, std::size_t{64}, size + 3}) {
          if (count == size + 3 && count <= 64) continue;
          if (start != 0 && count > (past_end ? 3 : 7)) continue;
          EXPECT_TRUE(joined_parts(path, file.text, start, count, mode) == whole)
              << file.name << " " << mode << " in " << count << " parts from " << start;
        }
      }
    }
    std::remove(path.c_str());
  }
}

TEST(Process, PartsOfALargeFileJoinedAreOneRun) {
  SKIP_WITHOUT_TEST_HOOKS();
  // Lines of up to 200,000 bytes among short ones, and a last line without a
  // newline; the parts also on several threads in small tasks.
  std::mt19937_64 rng(7);
  const std::string text = keyfold::testing::random_text(rng, 3'000'000) + "Last LINE";
  const std::string path = temp_file(text);
  for (const off_t start : {off_t{0}, off_t{12345}}) {
    for (const char* mode : {"", "-c"}) {
      const std::string whole = one_run(path, start, mode);
      for (const std::size_t count : {1, 2, 3, 7, 64}) {
        EXPECT_TRUE(joined_parts(path, text, start, count, mode) == whole)
            << mode << " in " << count << " parts from " << start;
      }
      EXPECT_TRUE(joined_parts(path, text, start, 5, mode, parallel_env(4, 4096)) == whole)
          << mode << " in 5 parts on 4 threads from " << start;
    }
  }
  std::remove(path.c_str());
}


TEST(Process, PartSettingInvalidIsAnErrorBeforeReading) {
  const char* const bad[] = {"",      "1",     "/",      "1/",     "/2",    "0/1",
                             "1/0",   "0/0",   "3/2",    "-1/2",   "+1/2",  " 1/2",
                             "1/2 ",  "1 /2",  "1/ 2",   "1/2/3",  "1//2",  "1/2\n",
                             "a/b",   "1.0/2", "1/1000001", "1000001/1000001",
                             "99999999999999999999/99999999999999999999"};
  const std::string path = temp_file("Key Value\n");
  for (const char* value : bad) {
    const int fd = open(path.c_str(), O_RDONLY);
    const Finished done = run({.argv0 = "kf", .stdin_fd = fd, .env = {{"KEYFOLD_PART", value}}});
    EXPECT_EQ(done.err, std::string("kf: KEYFOLD_PART: invalid value: ") + value + "\n");
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0) << "standard input was read";
    close(fd);
  }
  // Fewer bytes than parts: all in the last.
  for (const char* value : {"1/1", "01/2", "1000000/1000000"}) {
    const Finished done = run({.input = "A B\n", .env = {{"KEYFOLD_PART", value}}});
    EXPECT_EQ(done.out, "a B\n") << value;
    EXPECT_EQ(done.status, 0) << value;
  }
  std::remove(path.c_str());
}

TEST(Process, PartNeedsARegularFile) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "Data\n", 5), 5);
  close(fds[1]);
  const int null = open("/dev/null", O_RDONLY);
  const int dir = open("/", O_RDONLY | O_DIRECTORY);
  for (const int fd : {fds[0], null, dir, -2}) {
    const Finished done =
        run({.argv0 = "kf", .stdin_fd = fd, .env = {{"KEYFOLD_PART", "1/2"}}});
    EXPECT_EQ(done.err, "kf: KEYFOLD_PART: standard input is not a regular file\n") << fd;
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(done.status, 1);
  }
  char left[8];
  EXPECT_EQ(read(fds[0], left, sizeof left), 5) << "standard input was read";
  for (const int fd : {fds[0], null, dir}) close(fd);
}

// A regular file on standard output, which the workers write by position
// where its file system allows it (not on tmpfs, not O_APPEND): the promises
// of writing in order all hold.
TEST(Process, OutputFileEndsAtTheOffsetWhereTheNextOneAppends) {
  SKIP_WITHOUT_TEST_HOOKS();
  // `{ keyfold < a; keyfold -c < b; } > out` after what the file held.
  std::mt19937_64 rng(31);
  const std::string a = keyfold::testing::random_text(rng, 3'000'000);
  // Each line one byte shorter rotated: the space reserved is more than the
  // output, and must be given back.
  const std::string b = many_lines(2'000'000) + "No Newline";
  for (const bool append : {false, true}) {
    const std::string path = temp_file("Before\n");
    const int fd = open(path.c_str(), O_WRONLY | (append ? O_APPEND : 0));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 0, SEEK_END), 7);
    for (const auto& [flag, text] : {std::pair{"", &a}, std::pair{"-c", &b}}) {
      Launch launch{.input = *text, .stdout_fd = fd, .env = parallel_env(4, 4096)};
      if (*flag) launch.args = {flag};
      const Finished done = run(launch);
      EXPECT_EQ(done.status, 0) << done.err;
    }
    const std::string expected = "Before\n" + expected_for_flag("", a) + expected_for_flag("-c", b);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(expected.size()));
    close(fd);
    EXPECT_TRUE(slurp(path) == expected) << (append ? "O_APPEND" : "by position");
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_LE(static_cast<std::size_t>(status.st_blocks) * 512, expected.size() + (64 << 10))
        << "space reserved past the output is kept";
    std::remove(path.c_str());
  }
}

TEST(Process, OutputFileFailingHoldsACorrectPrefixAndNothingAfter) {
  SKIP_WITHOUT_TEST_HOOKS();
  // A limit on the file's size fails the writes past it (EFBIG), as a full
  // disk would (ENOSPC), with workers writing ahead of the failed task.
  const std::string text = many_lines(4'000'000);
  constexpr std::size_t limit = 1'000'003;
  for (const char* flag : {"", "-c"}) {
    const std::string path = temp_file();
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    Launch launch{.argv0 = "kf", .input = text, .stdout_fd = fd, .file_size = limit,
                  .env = parallel_env(4, 4096)};
    if (*flag) launch.args = {flag};
    const Finished done = run(launch);
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.err, "kf: write error: File too large\n");
    const off_t offset = lseek(fd, 0, SEEK_CUR);
    close(fd);
    const std::string got = slurp(path);
    EXPECT_LE(got.size(), limit);
    EXPECT_TRUE(got == expected_for_flag(flag, text).substr(0, got.size())) << flag;
    EXPECT_EQ(offset, static_cast<off_t>(got.size()));
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_LE(static_cast<std::size_t>(status.st_blocks) * 512, got.size() + (64 << 10))
        << "space reserved past the output is kept";
    std::remove(path.c_str());
  }
}

TEST(Process, StoppingSignalCutsTheOutputFileBackToACorrectPrefix) {
  SKIP_WITHOUT_TEST_HOOKS();
  const std::string text = many_lines(64 << 20);
  const std::string input_path = temp_file(text);
  const struct {
    int signal;
    const char* flag;
  } cases[] = {{SIGTERM, "-c"}, {SIGINT, ""}, {SIGHUP, "-c"}};
  for (const auto& c : cases) {
    const std::string path = temp_file();
    const int in = open(input_path.c_str(), O_RDONLY);
    const int out = open(path.c_str(), O_WRONLY);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    Launch launch{.stdin_fd = in, .stdout_fd = out, .env = parallel_env(4, 4096)};
    if (*c.flag) launch.args = {c.flag};
    const std::string err_path = temp_file();
    const pid_t pid = start(launch, "", err_path);
    // Once the output has begun.
    struct stat status {};
    for (int i = 0; i < 200000 && fstat(out, &status) == 0 && status.st_size == 0; ++i) usleep(50);
    kill(pid, c.signal);
    const Finished done = wait_for(pid, "", err_path);
    close(in);
    close(out);
    const std::string got = slurp(path);
    if (done.status == 0) {
      EXPECT_EQ(got.size(), expected_for_flag(c.flag, text).size()) << "ended before the signal";
    } else {
      EXPECT_EQ(done.signal, c.signal);
      EXPECT_LT(got.size(), text.size());
    }
    EXPECT_TRUE(got == expected_for_flag(c.flag, text).substr(0, got.size())) << strsignal(c.signal);
    std::remove(path.c_str());
  }
  std::remove(input_path.c_str());
}

TEST(Process, WriteErrorEndsItWhileThePipeInIsQuiet) {
  SKIP_WITHOUT_TEST_HOOKS();
  // The reader of the output goes away while the writer of the input, still
  // there, sends nothing: keyfold reports the write error and ends, whatever
  // read is waiting. With -c, workers read the pipe, and one of them waits
  // in a read that must be broken off.
  for (const char* mode : {"", "-c"}) {
    Launch launch{.argv0 = "kf", .ignore_sigpipe = true,
                  .env = {{"KEYFOLD_THREADS", "4"}, {"KEYFOLD_TASK_SIZE", "64"}}};
    if (*mode) launch.args = {mode};
    Piped p = start_piped(launch);
    ASSERT_EQ(write(p.to_child, "One\n", 4), 4);
    EXPECT_EQ(read_with_timeout(p.from_child, 4), "one\n") << mode;
    close(p.from_child);
    ASSERT_EQ(write(p.to_child, "Two\n", 4), 4);
    int raw = 0;
    pid_t ended = 0;
    for (int i = 0; i < 20000 && (ended = waitpid(p.pid, &raw, WNOHANG)) == 0; ++i) usleep(1000);
    if (ended == 0) {
      kill(p.pid, SIGKILL);
      waitpid(p.pid, &raw, 0);
    }
    close(p.to_child);
    EXPECT_NE(ended, 0) << mode << ": still waiting for input after the write error";
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1) << mode;
    EXPECT_EQ(slurp(p.err_path), "kf: write error: Broken pipe\n") << mode;
    std::remove(p.err_path.c_str());
  }
}

}  // namespace
