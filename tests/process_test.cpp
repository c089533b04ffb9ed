// The real program as a process: command line, exit statuses, byte-exact
// output, and failures of its descriptors.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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

}  // namespace
