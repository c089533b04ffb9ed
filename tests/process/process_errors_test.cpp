// The program as a process: failures of the descriptors, each reported once with its status.
#include "process_harness.hpp"

namespace {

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

TEST_P(ProcessModes, WriteErrorOfAClosedOutputIsReportedWithInputFromAPipe) {
  const Mode mode = GetParam();
  // A pipe's reads a descriptor of keyfold's own can break off: that one
  // does not take the closed output's place.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "Key Value\n", 10), 10);
  close(fds[1]);
  const Finished piped =
      run({.args = args_for(mode), .argv0 = "kf", .stdin_fd = fds[0], .close_stdout = true});
  close(fds[0]);
  EXPECT_EQ(piped.err, "kf: write error: Bad file descriptor\n") << mode_name(mode);
  EXPECT_EQ(piped.status, 1) << mode_name(mode);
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

TEST_P(ProcessModes, WriteErrorEndsItWhileThePipeInIsQuiet) {
  SKIP_WITHOUT_TEST_HOOKS();
  const Mode mode = GetParam();
  // The reader of the output goes away while the writer of the input, still
  // there, sends nothing: keyfold reports the write error and ends, whatever
  // read is waiting. With -c, workers read the pipe, and one of them waits
  // in a read that must be broken off.
  Piped p = start_piped({.args = args_for(mode), .argv0 = "kf", .ignore_sigpipe = true,
                         .env = {{"KEYFOLD_THREADS", "4"}, {"KEYFOLD_TASK_SIZE", "64"}}});
  ASSERT_EQ(write(p.to_child, "One\n", 4), 4);
  EXPECT_EQ(read_with_timeout(p.from_child, 4), "one\n") << mode_name(mode);
  close(p.from_child);
  ASSERT_EQ(write(p.to_child, "Two\n", 4), 4);
  // Ended, or not ending: it is killed once the pipe in is closed.
  int raw = 0;
  pid_t ended = 0;
  for (int i = 0; i < 20000 && (ended = waitpid(p.pid, &raw, WNOHANG)) == 0; ++i) usleep(1000);
  if (ended == 0) {
    kill(p.pid, SIGKILL);
    waitpid(p.pid, &raw, 0);
  }
  close(p.to_child);
  EXPECT_NE(ended, 0) << mode_name(mode) << ": still waiting for input after the write error";
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1) << mode_name(mode);
  EXPECT_EQ(slurp(p.err_path), "kf: write error: Broken pipe\n") << mode_name(mode);
  std::remove(p.err_path.c_str());
}

}  // namespace
