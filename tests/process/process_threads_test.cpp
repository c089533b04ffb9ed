// The program as a process: the engine with workers, byte-exact whatever the threads and tasks.
#include "process_harness.hpp"

namespace {

TEST_P(ProcessModes, ParallelByteExactWhateverThreadsAndTasks) {
  SKIP_WITHOUT_TEST_HOOKS();
  const Mode mode = GetParam();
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
      const int fd = open(path.c_str(), O_RDONLY);
      ASSERT_EQ(lseek(fd, start, SEEK_SET), start);
      Launch launch{.args = args_for(mode), .stdin_fd = fd, .env = parallel_env(c.threads, c.task_size)};
      const Finished done = run(launch);
      EXPECT_EQ(done.status, 0);
      EXPECT_EQ(done.err, "");
      EXPECT_TRUE(done.out == expected_output(mode, text.substr(start)))
          << mode_name(mode) << " " << c.threads << " threads, tasks of " << c.task_size << " from " << start;
      EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(text.size()));
      close(fd);
    }
  }
  std::remove(path.c_str());
}

TEST_P(ProcessModes, DefaultEngineOnALargeFileMatchesOneThread) {
  const Mode mode = GetParam();
  // Large enough for the parallel engine by default, where there are CPUs.
  const std::string text = many_lines(70 << 20) + "Last LINE";
  const std::string expected = expected_output(mode, text);
  for (const Environment& env : {Environment{}, Environment{{"KEYFOLD_THREADS", "1"}}}) {
    Launch launch{.args = args_for(mode), .input = text, .env = env};
    const Finished done = run(launch);
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.err, "");
    EXPECT_TRUE(done.out == expected) << mode_name(mode) << (env.empty() ? " default" : " one thread");
  }
}

TEST_P(ProcessModes, PipeInputGetsWorkers) {
  const Mode mode = GetParam();
  // Standard input a pipe that has brought more than it takes to start the
  // workers, and is still open: in either mode the workers are there, and
  // everything read so far is out.
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) < 2) {
    GTEST_SKIP() << "one CPU: keyfold starts no worker";
  }
  const std::string input = many_lines(6 << 20);
  Piped p = start_piped({.args = args_for(mode)});
  std::thread writer([&] {
    if (write(p.to_child, input.data(), input.size()) != static_cast<ssize_t>(input.size())) std::abort();
  });
  const std::string expected = expected_output(mode, input);
  EXPECT_TRUE(read_with_timeout(p.from_child, expected.size()) == expected) << mode_name(mode);
  writer.join();
  EXPECT_GE(status_kib(p.pid, "Threads"), 2) << mode_name(mode);
  close(p.to_child);
  close(p.from_child);
  const Finished done = wait_for(p.pid, "", p.err_path);
  EXPECT_EQ(done.status, 0);
}

TEST(Process, OneThreadEnlargesThePipeForALargeFileOnly) {
  // A file read on one thread, of 1 MiB or more, has its output pipe
  // enlarged as workers have; a smaller one keeps the pipe as it is.
  const int pipe_max = std::stoi(slurp("/proc/sys/fs/pipe-max-size"));
  int fresh[2];
  ASSERT_EQ(pipe(fresh), 0);
  const int pipe_default = fcntl(fresh[0], F_GETPIPE_SZ);
  close(fresh[0]);
  close(fresh[1]);
  if (pipe_default >= std::min(1 << 20, pipe_max)) GTEST_SKIP() << "a pipe is as large as keyfold asks already";
  const std::string small = temp_file(many_lines(1 << 19)), large = temp_file(many_lines(3 << 20));
  for (const auto& [path, enlarged] : {std::pair{&small, false}, std::pair{&large, true}}) {
    int pipe_size = 0;
    const long threads = threads_while_blocked(*path, {.env = {{"KEYFOLD_THREADS", "1"}}}, &pipe_size);
    // An emulator has threads of its own.
    if (!keyfold_emulator[0]) {
      EXPECT_EQ(threads, 1) << *path;
    }
    if (enlarged) {
      EXPECT_GE(pipe_size, std::min(1 << 20, pipe_max)) << *path;
    } else {
      EXPECT_EQ(pipe_size, pipe_default) << *path;
    }
  }
  std::remove(small.c_str());
  std::remove(large.c_str());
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

}  // namespace
