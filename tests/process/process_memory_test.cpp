// The program as a process: the memory bounds of long lines, thread counts and cgroups.
#include "process_harness.hpp"

namespace {

TEST_P(ProcessModes, LongLineMemoryBounds) {
  const Mode mode = GetParam();
  // One 200 MB line through pipes; its newline is the last byte written,
  // and standard input stays open until the output is read, so the peak is
  // read while the process still runs.
#if KEYFOLD_SANITIZED
  GTEST_SKIP() << "the sanitizers' own memory makes resident-size bounds meaningless";
#endif
  constexpr std::size_t value_size = 200'000'000;
  for (const char* threads : {"1", ""}) {
    Launch launch{.args = args_for(mode)};
    if (*threads) launch.env = {{"KEYFOLD_THREADS", threads}};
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
    EXPECT_EQ(read_with_timeout(p.from_child, 4), mode == Mode::rotate ? "b\tA\n" : "a B\n");
    const long after = status_kib(p.pid, "VmRSS") - emulator_kib();
    close(p.to_child);
    close(p.from_child);
    const Finished done = wait_for(p.pid, "", p.err_path);
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(got, expected_size);
    // One thread's buffers, or with workers the bound of the whole process.
    const long small = (*threads ? 16 : 64) * 1024;
    EXPECT_LE(after, small) << "KiB resident after the long line, KEYFOLD_THREADS=" << threads;
    if (mode == Mode::rotate) {
      EXPECT_EQ(first, "vvvvvvvv");
      EXPECT_EQ(last, "vvv\tKey\n");  // the whole value is the new first field
      EXPECT_LE(peak, 3 * static_cast<long>(expected_size / 1024)) << "KiB";
    } else {
      EXPECT_EQ(first, "key VVVV");
      EXPECT_LE(peak, small) << "KiB, KEYFOLD_THREADS=" << threads;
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
  launch.args = args_for(Mode::rotate);
  launch.argv0 = "kf";
  launch.address_space = 96 << 20;
  expect_line_reported_too_long(launch);
}

TEST_P(ProcessModes, LongLineWithinTheDataLimitOfAFileLargerThanItIsHandled) {
  const Mode mode = GetParam();
  // ulimit -d: a file larger than the limit is mapped, which counts in the
  // address space and not in the data; a line of 4 MiB in it, which takes
  // some 16 MiB with -c, fits the limit and comes out, with workers too,
  // whose stacks count in the data.
  if (keyfold_emulator[0]) GTEST_SKIP() << "an emulator keeps the limits and the figures to itself";
  const std::string text = many_lines(32 << 20) + "Long " + std::string(4 << 20, 'V') + " End\n" +
                           many_lines(32 << 20) + "Last LINE";
  const std::string path = temp_file(text);
  for (const char* threads : {"1", "3"}) {
    // Into a pipe, where all the workers start at once.
    const int fd = open(path.c_str(), O_RDONLY);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    Launch launch{.args = args_for(mode), .stdin_fd = fd, .stdout_fd = out[1], .env = {{"KEYFOLD_THREADS", threads}}};
    launch.data_size = 48 << 20;
    const std::string err_path = temp_file();
    const pid_t pid = start(launch, "", err_path);
    close(fd);
    close(out[1]);
    const std::string got = read_to_end(out[0]);
    close(out[0]);
    const Finished done = wait_for(pid, "", err_path);
    const std::string what = std::string(mode_name(mode)) + ", " + threads + " threads";
    EXPECT_EQ(done.err, "") << what;
    EXPECT_EQ(done.status, 0) << what;
    EXPECT_TRUE(got == expected_output(mode, text)) << what << ": " << got.size() << " bytes out";
  }
  std::remove(path.c_str());
}

// Short lines through a pipe, long enough for workers, under limits on the
// address space: where a worker's memory cannot be had, the run ends as for a
// line too long to hold, the message and status 1 after whole lines, never
// by a signal; else all comes out. Under 4 MiB even the stream's first
// buffers cannot be had, past what loading the program takes.
TEST(Process, MemoryAWorkerCannotHaveIsReported) {
  if (!address_space_limit_holds()) {
    GTEST_SKIP() << "this machine (an emulator) ignores limits on the address space";
  }
  std::string input;
  for (int i = 0; input.size() < (6 << 20); ++i) input += "Key" + std::to_string(i) + " Value\n";
  const std::string expected = expected_output(Mode::rotate, input);
  const auto previous = signal(SIGPIPE, SIG_IGN);  // the child may stop reading
  for (const rlim_t mib : {4, 24, 32, 48, 64, 96, 128}) {
    Launch launch;
    launch.args = args_for(Mode::rotate);
    launch.argv0 = "kf";
    launch.address_space = mib << 20;
    launch.env = {{"KEYFOLD_THREADS", "4"}};
    Piped p = start_piped(launch);
    const std::string out = feed_and_read(p, input);
    const Finished done = wait_for(p.pid, "", p.err_path);
    EXPECT_EQ(done.signal, 0) << mib << " MiB";
    if (done.status == 0) {
      EXPECT_EQ(done.err, "") << mib << " MiB";
      EXPECT_TRUE(out == expected) << mib << " MiB: " << out.size() << " bytes out";
    } else {
      EXPECT_EQ(done.status, 1) << mib << " MiB";
      EXPECT_EQ(done.err, "kf: Cannot allocate memory\n") << mib << " MiB";
      EXPECT_TRUE(out.empty() || out.back() == '\n') << mib << " MiB";
      EXPECT_TRUE(expected.compare(0, out.size(), out) == 0) << mib << " MiB: " << out.size() << " bytes out";
    }
  }
  signal(SIGPIPE, previous);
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

// Why keyfold cannot be tried in the small memory cgroup `cgroup` here;
// nullptr where it can.
const char* why_not_in(const MemoryCgroup& cgroup) {
#if KEYFOLD_SANITIZED
  static_cast<void>(cgroup);
  return "the sanitizers' own memory does not fit a small cgroup";
#else
  return cgroup.dir().empty() ? "no memory cgroup can be made here" : nullptr;
#endif
}

// The start of a test of keyfold in a memory cgroup of `limit` bytes, `name`:
// skipped where it cannot be tried.
#define IN_A_MEMORY_CGROUP_OR_SKIP(name, limit) \
  const MemoryCgroup name(limit);               \
  if (const char* why = why_not_in(name)) GTEST_SKIP() << why

TEST(Process, LineLongerThanTheCgroupAllowsIsReported) {
  // With overcommit nothing fails an allocation past a cgroup's limit: the
  // kernel kills the process when the pages are used, unless keyfold looks
  // first.
  IN_A_MEMORY_CGROUP_OR_SKIP(cgroup, 64 << 20);
  expect_line_reported_too_long({.args = args_for(Mode::rotate), .argv0 = "kf", .cgroup = cgroup.dir()});
  // The limit of a cgroup above its own holds as well.
  const MemoryCgroup inner(0, &cgroup);
  ASSERT_FALSE(inner.dir().empty());
  expect_line_reported_too_long({.args = args_for(Mode::rotate), .argv0 = "kf", .cgroup = inner.dir()});
}

TEST_P(ProcessModes, ParallelLongLineMemoryBounds) {
  SKIP_WITHOUT_TEST_HOOKS();
  const Mode mode = GetParam();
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
  const int fd = open(path.c_str(), O_RDONLY);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  Launch launch{.args = args_for(mode), .stdin_fd = fd, .stdout_fd = out[1],
                .env = parallel_env(4, 1 << 20)};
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
  if (mode == Mode::rotate) {
    EXPECT_EQ(first, "line\tShort\nvvvvvvvvvvvvv");
    EXPECT_EQ(last, "e\nlines\tMore\nlines\tMore\n");
  } else {
    EXPECT_EQ(first, "short line\nkey VVVVVVVVV");
    EXPECT_EQ(last, "s\nmore Lines\nmore Lines\n");
  }
#if !KEYFOLD_SANITIZED
  EXPECT_GT(peak, 0);
  if (mode == Mode::rotate) {
    EXPECT_LE(peak, 3 * static_cast<long>(expected_size / 1024)) << "KiB";
  } else {
    EXPECT_LE(peak, 16 * 1024) << "KiB";
  }
#endif
  std::remove(path.c_str());
}

// Runs keyfold to the end and gives its peak resident size in KiB, from the
// kernel's accounting of the finished process: its own peak, not that of
// this test process it was forked from (resident_peak.cpp).
long peak_of_finished_run(Launch launch, Finished* done) {
  const std::string report = temp_file();
  launch.peak_report = report;
  *done = run(launch);
  const std::string peak = slurp(report);
  std::remove(report.c_str());
  return peak.empty() ? -1 : std::stol(peak);
}

TEST_P(ProcessModes, MemoryIsBoundedWhateverTheThreadCount) {
  const Mode mode = GetParam();
  // The workers are as many as the memory allows, within 64 MiB for the
  // whole process however many KEYFOLD_THREADS asks for; and one thread
  // into a regular file, which maps the input, gives its pages back too.
#if KEYFOLD_SANITIZED
  GTEST_SKIP() << "the sanitizers' own memory makes resident-size bounds meaningless";
#endif
  const std::string path = temp_file(many_lines(100 << 20));
  const std::string into_file = temp_file();
  const std::pair<const char*, const std::string*> runs[] = {
      {"1", nullptr}, {"1", &into_file}, {"8", nullptr}, {"64", nullptr}, {"1024", nullptr}};
  for (const auto& [threads, output] : runs) {
    const int fd = open(path.c_str(), O_RDONLY);
    Launch launch{.args = args_for(mode), .stdin_fd = fd, .stdout_path = output ? *output : "/dev/null",
                  .env = {{"KEYFOLD_THREADS", threads}}};
    Finished done;
    const long peak = peak_of_finished_run(launch, &done);
    close(fd);
    EXPECT_EQ(done.status, 0) << threads;
    ASSERT_GT(peak, 0) << "no peak reported";
    EXPECT_LE(peak - emulator_kib(), 64 * 1024)
        << "KiB with KEYFOLD_THREADS=" << threads << " " << mode_name(mode) << (output ? " into a file" : "");
  }
  std::remove(path.c_str());
  std::remove(into_file.c_str());
}

TEST(Process, DefaultThreadsSucceedInACgroupWhereOneThreadDoes) {
  // 8 MiB: the calling thread alone fits, workers would not; the default
  // finds that out before it starts them.
  IN_A_MEMORY_CGROUP_OR_SKIP(cgroup, 8 << 20);
  const std::string text = many_lines(50 << 20);
  const std::string path = temp_file(text);
  for (const Mode mode : both_modes) {
    const std::string expected = expected_output(mode, text);
    for (const Environment& env : {Environment{}, Environment{{"KEYFOLD_THREADS", "1"}}}) {
      // Through a pipe: a file written in the cgroup would charge it with
      // dirty pages that only writeback can free.
      const int fd = open(path.c_str(), O_RDONLY);
      Launch launch{.args = args_for(mode), .stdin_fd = fd, .env = env, .cgroup = cgroup.dir()};
      const ThroughPipe run = run_through_pipe(launch);
      close(fd);
      const Finished& done = run.done;
      const std::string& got = run.out;
      EXPECT_EQ(done.signal, 0) << mode_name(mode) << (env.empty() ? " default" : " one thread");
      EXPECT_EQ(done.status, 0) << mode_name(mode) << (env.empty() ? " default" : " one thread");
      EXPECT_EQ(done.err, "");
      EXPECT_TRUE(got == expected) << mode_name(mode) << (env.empty() ? " default" : " one thread");
    }
    // From a pipe the stream asks the memory once it has shown itself long,
    // before its workers start. Not under an emulator, whose own memory
    // for a stream's buffers does not fit the cgroup.
    if (keyfold_emulator[0]) continue;
    Launch launch{.args = args_for(mode), .cgroup = cgroup.dir()};
    const auto previous = signal(SIGPIPE, SIG_IGN);  // the child may be killed
    Piped p = start_piped(launch);
    const std::string got = feed_and_read(p, text);
    const Finished done = wait_for(p.pid, "", p.err_path);
    signal(SIGPIPE, previous);
    EXPECT_EQ(done.signal, 0) << mode_name(mode) << " from a pipe";
    EXPECT_EQ(done.status, 0) << mode_name(mode) << " from a pipe";
    EXPECT_EQ(done.err, "") << mode_name(mode) << " from a pipe";
    EXPECT_TRUE(got == expected) << mode_name(mode) << " from a pipe: " << got.size() << " bytes out";
  }
  // Workers that do fit, as when the file's pages are charged to another
  // cgroup, leave the output as it is: the threads show that none started.
  const Environment one_thread{{"KEYFOLD_THREADS", "1"}};
  EXPECT_EQ(threads_while_blocked(path, {.cgroup = cgroup.dir()}),
            threads_while_blocked(path, {.env = one_thread, .cgroup = cgroup.dir()}));
  std::remove(path.c_str());
}

TEST(Process, PageCacheChargedToTheCgroupLeavesRoomForWorkers) {
  // A cgroup inside one of 64 MiB, charged with the page cache of the file
  // keyfold is about to read, which the kernel takes back as needed: the
  // workers asked for fit, as they do where the pages are charged
  // elsewhere. The limit above counts the cache of the cgroups within it.
  IN_A_MEMORY_CGROUP_OR_SKIP(limited, 64 << 20);
  const MemoryCgroup cgroup(0, &limited);
  ASSERT_FALSE(cgroup.dir().empty());
  const std::string path = temp_file(many_lines(60 << 20));
  // Out of the page cache, so that a read in the cgroup brings it back
  // charged to the cgroup.
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fdatasync(fd), 0);
  ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  const Environment one_thread{{"KEYFOLD_THREADS", "1"}};
  const Finished filled =
      run({.stdin_fd = fd, .stdout_path = "/dev/null", .env = one_thread, .cgroup = cgroup.dir()});
  close(fd);
  ASSERT_EQ(filled.status, 0) << filled.err;
  EXPECT_GT(threads_while_blocked(path, {.env = {{"KEYFOLD_THREADS", "4"}}, .cgroup = cgroup.dir()}),
            threads_while_blocked(path, {.env = one_thread, .cgroup = cgroup.dir()}));
  std::remove(path.c_str());
}

}  // namespace
