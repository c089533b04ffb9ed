// The program as a process: regular files on standard input, their offsets, and files changed while read.
#include <algorithm>

#include "process_harness.hpp"

namespace {

TEST_P(ProcessModes, LargeFileByteExactFromAnyOffset) {
  const Mode mode = GetParam();
  // Large enough to be read through a mapping, in several windows. Started
  // part-way into the file, keyfold reads from there, and leaves the shared
  // offset at the end, as reading to the end would.
  std::mt19937_64 rng(5);
  const std::string text = keyfold::testing::random_text(rng, 6'000'000) + "Last LINE";
  const std::string path = temp_file(text);
  for (const off_t start : {off_t{0}, off_t{12345}}) {
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_EQ(lseek(fd, start, SEEK_SET), start);
    Launch launch{.args = args_for(mode), .stdin_fd = fd};
    const Finished done = run(launch);
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.err, "");
    const std::string expected = expected_output(mode, text.substr(start));
    EXPECT_TRUE(done.out == expected) << mode_name(mode) << " from " << start;
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(text.size()));
    close(fd);
  }
  std::remove(path.c_str());
}

TEST_P(ProcessModes, FileCutShortWhileReadEndsAtItsNewEnd) {
  const Mode mode = GetParam();
  // keyfold waits on a full pipe early in a large file while the file is cut
  // short. It goes on as reading would have: what it had read and checked
  // goes out, then the file to its new end; nothing invented, nothing lost
  // or written twice, and it exits normally. On one thread through a pipe
  // the file is read with read(2), its output pipe enlarged to 1 MiB: the
  // cuts past 2 MiB are past what it can have read before the pipe fills.
  const struct {
    const char* name;
    std::size_t size, cut;
    bool faults;
  } cases[] = {
      {"far past what was read", 40 << 20, (2 << 20) + 123, true},
      // Inside the file's last page.
      {"inside the last page", (3 << 20) + 3000, (3 << 20) + 1000, false},
      // Inside what was read and is waiting to be written: it goes out as
      // read, and reading goes on after it.
      {"inside what was read", 4'600'000, 524284, true},
  };
  const char* const faults_fatal = keyfold::testing::why_file_cuts_are_fatal();
  const bool faults_survivable = !faults_fatal;
  for (const auto& c : cases) {
    if (c.faults && !faults_survivable) continue;
    std::string text = many_lines(c.size);
    text.resize(c.size);
    const std::string path = temp_file(text);
    const int fd = open(path.c_str(), O_RDONLY);
    // One thread: the parallel engine has a test of its own.
    Launch launch{.args = args_for(mode), .stdin_fd = fd, .env = {{"KEYFOLD_THREADS", "1"}}};
    const ThroughPipe run = run_through_pipe(launch, 16 << 10, [&] {
      ASSERT_EQ(truncate(path.c_str(), c.cut), 0);
    });
    close(fd);
    const Finished& done = run.done;
    const std::string& got = run.out;
    EXPECT_EQ(done.signal, 0) << c.name;
    EXPECT_EQ(done.status, 0) << c.name;
    EXPECT_EQ(done.err, "") << c.name;
    // Where reading had come when the file was cut, as the output tells: its
    // complete lines are as many of the file's, and a line cut short after
    // them goes out as long as it came in.
    const std::size_t lines_out = static_cast<std::size_t>(std::count(got.begin(), got.end(), '\n'));
    std::size_t read_then = 0;
    for (std::size_t n = 0; n < lines_out; ++n) read_then = text.find('\n', read_then) + 1;
    const std::size_t last_newline = got.rfind('\n');
    read_then += got.size() - (last_newline == std::string::npos ? 0 : last_newline + 1);
    std::size_t read_to = 0;
    EXPECT_TRUE(keyfold::testing::is_output_of_a_cut(mode, got, text, c.cut, read_then, &read_to))
        << c.name << " " << mode_name(mode) << ": " << got.size() << " bytes out";
    if (c.cut > (2 << 20)) {
      EXPECT_EQ(read_to, c.cut) << c.name << ": read on to the new end";
    }
    std::remove(path.c_str());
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
  if (keyfold::testing::thread_sanitizer) {
    // Its runtime takes SIGBUS for a fault of the thread's own and calls the
    // handler at once, even inside the runtime's own locked work; the
    // handler's signal() goes back into the runtime and waits for ever on
    // the lock its own thread holds.
    GTEST_SKIP() << "ThreadSanitizer deadlocks on a SIGBUS sent while its runtime holds a lock";
  }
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

TEST_P(ProcessModes, ParallelFileCutShortWhileReadEndsAtItsNewEnd) {
  SKIP_WITHOUT_TEST_HOOKS();
  const Mode mode = GetParam();
  // As with one thread: the workers have done tasks past the cut, some of
  // their pages gone, some not; what comes out is the file up to the cut.
  if (const char* why = keyfold::testing::why_file_cuts_are_fatal()) GTEST_SKIP() << why;
  constexpr std::size_t cut = (3 << 20) + 123;
  const std::string text = many_lines(40 << 20);
  const std::string path = temp_file(text);
  const int fd = open(path.c_str(), O_RDONLY);
  Launch launch{.args = args_for(mode), .stdin_fd = fd, .env = parallel_env(4, 65536)};
  const ThroughPipe run =
      run_through_pipe(launch, 64 << 10, [&] { ASSERT_EQ(truncate(path.c_str(), cut), 0); });
  close(fd);
  const Finished& done = run.done;
  const std::string& got = run.out;
  EXPECT_EQ(done.signal, 0);
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.err, "");
  const std::string expected = expected_output(mode, text.substr(0, cut));
  EXPECT_EQ(got.size(), expected.size()) << mode_name(mode);
  EXPECT_TRUE(got == expected) << mode_name(mode);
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

TEST_P(ProcessModes, FileRewrittenInPlaceWhileReadLosesAndRepeatsNothing) {
  const Mode mode = GetParam();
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
    const std::string path = temp_file(text);
    const int fd = open(path.c_str(), O_RDONLY);
    Launch launch{.args = args_for(mode), .stdin_fd = fd};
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
    const bool whole = got == expected_output(mode, text) || got == expected_output(mode, rewritten);
    EXPECT_TRUE(whole) << c.name << " " << mode_name(mode) << ": " << got.size() << " bytes out of "
                       << expected_output(mode, text).size();
    std::remove(path.c_str());
  }
}

TEST_P(ProcessModes, FileGrowingWhileReadIsReadToItsNewEnd) {
  const Mode mode = GetParam();
  // A log still being written: keyfold reads a file large enough for
  // workers while another process appends to it, many pages past the size
  // it had when keyfold began. keyfold reads on to the new end, as reading
  // the file gives it, and ends with status 0.
  const std::string first = many_lines(34 << 20);
  const std::string more = many_lines(12 << 20) + "Last Line";
  const std::string grown = first + more + more;
  for (const char* threads : {"", "1"}) {
    const std::string path = temp_file(first);
    const int fd = open(path.c_str(), O_RDONLY);
    Launch launch{.args = args_for(mode), .stdin_fd = fd};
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
    const std::string context = std::string(*threads ? "one thread " : "default threads ") + mode_name(mode);
    EXPECT_EQ(run.done.status, 0) << context;
    EXPECT_EQ(run.done.signal, 0) << context;
    EXPECT_EQ(run.done.err, "") << context;
    EXPECT_TRUE(run.out == expected_output(mode, grown))
        << context << ": " << run.out.size() << " bytes out of " << expected_output(mode, grown).size();
  }
}

}  // namespace
