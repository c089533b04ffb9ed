// The program as a process: pipes, what goes out before the input ends, slow and non-blocking peers.
#include "process_harness.hpp"

namespace {

TEST_P(ProcessModes, CompleteLineIsWrittenBeforeInputEnds) {
  const Mode mode = GetParam();
  // With workers from the first byte, too (a task size given), which a
  // pipe otherwise gets only once it has brought a few MiB.
  const std::vector<std::pair<std::string, std::string>> workers = {{"KEYFOLD_THREADS", "4"},
                                                                     {"KEYFOLD_TASK_SIZE", "64"}};
  for (const bool with_workers : {false, true}) {
    if (with_workers && !hooked_binary) continue;  // the hook is in the tests' build only
    Launch launch{.args = args_for(mode)};
    if (with_workers) launch.env = workers;
    Piped p = start_piped(launch);
    ASSERT_EQ(write(p.to_child, "Hello World\nPart", 16), 16);
    EXPECT_EQ(read_with_timeout(p.from_child, 12), mode == Mode::rotate ? "world\tHello\n" : "hello World\n");
    close(p.to_child);
    // A last line without a newline has no first-field end: it stays as it is.
    EXPECT_EQ(read_with_timeout(p.from_child, 4), "Part");
    close(p.from_child);
    const Finished done = wait_for(p.pid, "", p.err_path);
    EXPECT_EQ(done.status, 0);
  }
}

TEST_P(ProcessModes, LineAfterALongLineIsWrittenBeforeInputEnds) {
  const Mode mode = GetParam();
  // A line longer than a task's slot (with tasks of 64 bytes, 128), then a
  // short line that comes in the same read as the long line's end: both go
  // out while the input is still open, with workers as with one thread.
  const std::string long_line = "Long " + std::string(300, 'x') + "\n";
  for (const bool with_workers : {false, true}) {
    if (with_workers && !hooked_binary) continue;  // the hook is in the tests' build only
    Launch launch{.args = args_for(mode)};
    if (with_workers) launch.env = {{"KEYFOLD_THREADS", "4"}, {"KEYFOLD_TASK_SIZE", "64"}};
    Piped p = start_piped(launch);
    const std::string in = "Hello World\n" + long_line + "A b\n";
    ASSERT_EQ(write(p.to_child, in.data(), in.size()), static_cast<ssize_t>(in.size()));
    const std::string expected = expected_output(mode, in);
    EXPECT_EQ(read_with_timeout(p.from_child, expected.size()), expected)
        << (with_workers ? "workers " : "one thread ") << mode_name(mode);
    close(p.to_child);
    close(p.from_child);
    const Finished done = wait_for(p.pid, "", p.err_path);
    EXPECT_EQ(done.status, 0);
  }
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

TEST(Process, OpenFirstFieldWithoutCapitalsIsNotHeld) {
  // A first field that never ends, as from /dev/zero: with no capital in
  // it, its bytes come out the same whatever follows, so they go out at once
  // and memory stays small: that of one thread's buffers, or with workers
  // the bound of the whole process. The neighbours of A-Z are no capitals.
  constexpr std::size_t size = 64 << 20;
  std::string pattern;
  while (pattern.size() < (1 << 20)) pattern += "x@[`{";
  pattern.resize(1 << 20);
  for (const char* threads : {"1", ""}) {
  Launch launch;
  if (*threads) launch.env = {{"KEYFOLD_THREADS", threads}};
  Piped p = start_piped(launch);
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
  EXPECT_LE(peak, (*threads ? 16 : 64) * 1024) << "KiB, KEYFOLD_THREADS=" << threads;
#endif
  static_cast<void>(peak);
  }
}

TEST(Process, OpenFirstFieldGoesOutUpToItsFirstCapital) {
  // A first field still open at a pause in the input: the bytes before its
  // first capital come out the same whatever follows, so they come out now;
  // from the capital on they wait to learn whether the field ends. So on
  // one thread, and once more lines than it takes to start the workers
  // have gone through them.
  for (const bool after_workers_start : {false, true}) {
    const std::string before = after_workers_start ? many_lines(6 << 20) : "";
    Piped p = start_piped({});
    std::thread writer([&] {
      if (write(p.to_child, before.data(), before.size()) != static_cast<ssize_t>(before.size())) {
        std::abort();
      }
    });
    const std::string expected_before = expected_output(Mode::plain, before);
    EXPECT_TRUE(read_with_timeout(p.from_child, expected_before.size()) == expected_before);
    writer.join();
    const char* const context = after_workers_start ? "after the workers start" : "from the start";
    ASSERT_EQ(write(p.to_child, "Key V\nopen@[`{field", 19), 19);
    EXPECT_EQ(read_with_timeout(p.from_child, 19), "key V\nopen@[`{field") << context;
    ASSERT_EQ(write(p.to_child, "Tail", 4), 4);
    ASSERT_EQ(write(p.to_child, "X rest\nLast", 11), 11);
    EXPECT_EQ(read_with_timeout(p.from_child, 11), "tailx rest\n") << context;
    close(p.to_child);
    EXPECT_EQ(read_with_timeout(p.from_child, 4), "Last") << context;  // never ended: as it was
    close(p.from_child);
    const Finished done = wait_for(p.pid, "", p.err_path);
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.err, "");
  }
}

TEST_P(ProcessModes, NonBlockingPipesWithSlowPeers) {
  const Mode mode = GetParam();
  const std::string input = many_lines(300000);
  Launch launch{.args = args_for(mode)};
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
  const std::string expected = expected_output(mode, input);
  EXPECT_EQ(got.size(), expected.size()) << mode_name(mode);
  EXPECT_TRUE(got == expected) << mode_name(mode);
}

}  // namespace
