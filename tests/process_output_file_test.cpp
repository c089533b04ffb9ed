// The program as a process: a regular file on standard output, its end, failures and signals.
#include "process_harness.hpp"

namespace {

// A regular file on standard output, written a slot at a time, into blocks
// reserved just before where its file system is ext4 or XFS: the promises
// of writing in order all hold.
TEST(Process, OutputFileEndsAtTheOffsetWhereTheNextOneAppends) {
  SKIP_WITHOUT_TEST_HOOKS();
  // `{ keyfold < a; keyfold -c < b; } > out` after what the file held.
  std::mt19937_64 rng(31);
  const std::string a = keyfold::testing::random_text(rng, 3'000'000);
  // Each line one byte shorter rotated.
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
    EXPECT_TRUE(slurp(path) == expected) << (append ? "O_APPEND" : "at the offset");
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

}  // namespace
