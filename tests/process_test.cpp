// The real program as a process: command line, exit statuses, byte-exact
// output, and failures of its descriptors.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <fstream>
#include <random>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "test_streams.hpp"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string temp_file(const std::string& contents = "") {
  char path[] = "/tmp/keyfold-test-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) std::abort();
  if (!contents.empty() && write(fd, contents.data(), contents.size()) != ssize_t(contents.size())) {
    std::abort();
  }
  close(fd);
  return path;
}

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
  std::vector<std::pair<std::string, std::string>> env;  // set in the child
};

struct Finished {
  std::string out, err;
  int status = -1;  // exit status, or -1 when killed
  int signal = 0;
};

pid_t start(const Launch& launch, const std::string& out_path, const std::string& err_path) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(launch.argv0.c_str()));
  for (const auto& a : launch.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  dup2(open(err_path.c_str(), O_WRONLY | O_TRUNC), 2);
  if (launch.input) {
    const int fd = open(temp_file(*launch.input).c_str(), O_RDONLY);
    dup2(fd, 0);
  } else if (launch.stdin_fd == -2) {
    close(0);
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
  if (launch.address_space != RLIM_INFINITY) {
    const rlimit limit{launch.address_space, launch.address_space};
    setrlimit(RLIMIT_AS, &limit);
  }
  for (const auto& [name, value] : launch.env) setenv(name.c_str(), value.c_str(), 1);
  // The test's own pipe ends must not keep the child's streams open.
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  signal(SIGPIPE, launch.ignore_sigpipe ? SIG_IGN : SIG_DFL);
  execv(KEYFOLD_BINARY, argv.data());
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

TEST(Process, CompleteLineIsWrittenBeforeInputEnds) {
  for (const char* mode : {"", "-c"}) {
    Launch launch;
    if (*mode) launch.args = {mode};
    Piped p = start_piped(launch);
    ASSERT_EQ(write(p.to_child, "Hello World\nPart", 16), 16);
    EXPECT_EQ(read_with_timeout(p.from_child, 12), *mode ? "world\tHello\n" : "hello World\n");
    close(p.to_child);
    EXPECT_EQ(read_with_timeout(p.from_child, 4), *mode ? "Part" : "Part");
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

TEST(Process, ReaderClosingEarly) {
  const std::string input = many_lines(4 << 20);
  for (const bool ignore : {false, true}) {
    Launch launch;
    launch.argv0 = "kf";
    launch.input = input;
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

// What keyfold writes for `text` when run with `flag` ("" or "-c").
std::string expected_for_flag(const char* flag, const std::string& text) {
  return keyfold::testing::expected_output(*flag ? keyfold::Mode::rotate : keyfold::Mode::plain,
                                           text);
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
  // short: the pages it mapped past the cut are gone. It goes on as reading
  // would have, to the new end, and exits normally. The cut lies past what
  // it can have written by then, the enlarged pipe full.
  constexpr std::size_t cut = (3 << 20) + 123;
  const std::string text = many_lines(40 << 20);
  for (const char* mode : {"", "-c"}) {
    const std::string path = temp_file(text);
    const int fd = open(path.c_str(), O_RDONLY);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    Launch launch{.stdin_fd = fd, .stdout_fd = out[1]};
    if (*mode) launch.args = {mode};
    const std::string err_path = temp_file();
    const pid_t pid = start(launch, "", err_path);
    close(out[1]);
    close(fd);
    std::string got = read_with_timeout(out[0], 64 << 10);
    ASSERT_EQ(truncate(path.c_str(), cut), 0);
    for (std::string more; !(more = read_with_timeout(out[0], 1 << 20)).empty();) got += more;
    close(out[0]);
    const Finished done = wait_for(pid, "", err_path);
    EXPECT_EQ(done.signal, 0);
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.err, "");
    const std::string expected = expected_for_flag(mode, text.substr(0, cut));
    EXPECT_EQ(got.size(), expected.size()) << mode;
    EXPECT_TRUE(got == expected) << mode;
    std::remove(path.c_str());
  }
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

// Peak resident memory of a running process, in KiB.
[[maybe_unused]] long peak_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(Process, LongLineMemoryBounds) {
  // One 200 MB line through pipes; its newline is the last byte written,
  // and standard input stays open until the output is read, so the peak is
  // read while the process still runs.
  constexpr std::size_t value_size = 200'000'000;
  for (const char* mode : {"", "-c"}) {
    Launch launch;
    if (*mode) launch.args = {mode};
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
      if (first.size() < 8) first.append(buffer, std::min<ssize_t>(n, 8));
      last = std::string(buffer + std::max<ssize_t>(0, n - 8), buffer + n);
      got += n;
    }
    writer.join();
#if KEYFOLD_SANITIZED
    const long peak = 0;
#else
    const long peak = peak_kib(p.pid);
#endif
    close(p.to_child);
    close(p.from_child);
    const Finished done = wait_for(p.pid, "", p.err_path);
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(got, expected_size);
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

#if !KEYFOLD_SANITIZED  // the sanitizers need more address space than the limit
TEST(Process, LineLongerThanMemoryIsReported) {
  Launch launch;
  launch.args = {"-c"};
  launch.argv0 = "kf";
  launch.address_space = 96 << 20;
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
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(done.err, "kf: Cannot allocate memory\n");
  EXPECT_EQ(out, "line\tShort\n");
}
#endif

// The parallel engine. KEYFOLD_TASK_SIZE, a hook for tests only, gives it
// files of any size in tasks of that many bytes, so that small files cross
// many task boundaries.
using Environment = std::vector<std::pair<std::string, std::string>>;

Environment parallel_env(unsigned threads, std::size_t task_size) {
  return {{"KEYFOLD_THREADS", std::to_string(threads)},
          {"KEYFOLD_TASK_SIZE", std::to_string(task_size)}};
}

TEST(Process, ParallelByteExactWhateverThreadsAndTasks) {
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
  for (const char* value : {"1", "3", "1024"}) {
    const Finished done = run({.input = "A B\n", .env = {{"KEYFOLD_THREADS", value}}});
    EXPECT_EQ(done.out, "a B\n") << value;
    EXPECT_EQ(done.status, 0);
  }
}

TEST(Process, ParallelWriteErrorsAreReportedOnce) {
  const std::string big = many_lines(5 << 20);
  const Finished full = run({.argv0 = "kf", .input = big, .stdout_path = "/dev/full",
                             .env = parallel_env(4, 4096)});
  EXPECT_EQ(full.err, "kf: write error: No space left on device\n");
  EXPECT_EQ(full.status, 1);
  const Finished closed =
      run({.argv0 = "kf", .input = big, .close_stdout = true, .env = parallel_env(4, 4096)});
  EXPECT_EQ(closed.err, "kf: write error: Bad file descriptor\n");
  EXPECT_EQ(closed.status, 1);
  for (const bool ignore : {false, true}) {
    Launch launch{.argv0 = "kf", .input = big, .ignore_sigpipe = ignore,
                  .env = parallel_env(4, 4096)};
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

TEST(Process, ParallelFileCutShortWhileReadEndsAtItsNewEnd) {
  // As with one thread: the workers have done tasks past the cut, some of
  // their pages gone, some not; what comes out is the file up to the cut.
  constexpr std::size_t cut = (3 << 20) + 123;
  const std::string text = many_lines(40 << 20);
  for (const char* mode : {"", "-c"}) {
    const std::string path = temp_file(text);
    const int fd = open(path.c_str(), O_RDONLY);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    Launch launch{.stdin_fd = fd, .stdout_fd = out[1], .env = parallel_env(4, 65536)};
    if (*mode) launch.args = {mode};
    const std::string err_path = temp_file();
    const pid_t pid = start(launch, "", err_path);
    close(out[1]);
    close(fd);
    std::string got = read_with_timeout(out[0], 64 << 10);
    ASSERT_EQ(truncate(path.c_str(), cut), 0);
    for (std::string more; !(more = read_with_timeout(out[0], 1 << 20)).empty();) got += more;
    close(out[0]);
    const Finished done = wait_for(pid, "", err_path);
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
      if (peak < 0 && got + (4 << 20) >= expected_size) peak = peak_kib(pid);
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

}  // namespace
