// The program as a process: the command line and the settings, refused before any input is read.
#include "process_harness.hpp"

namespace {

// keyfold refusing its command line or a setting before it reads anything:
// the message on standard error, the status, nothing on standard output,
// and the bytes waiting on standard input left there.
void expect_refused_before_reading(Launch launch, const std::string& message, int status) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "Data\n", 5), 5);
  close(fds[1]);
  launch.stdin_fd = fds[0];
  const Finished done = run(launch);
  EXPECT_EQ(done.err, message);
  EXPECT_EQ(done.out, "");
  EXPECT_EQ(done.status, status);
  char left[8];
  EXPECT_EQ(read(fds[0], left, sizeof left), 5) << "standard input was read";
  close(fds[0]);
}

TEST(Process, UsageErrorsLeaveStandardInputUnread) {
  const std::vector<std::vector<std::string>> bad = {
      {"-c", "extra"}, {"-x"}, {"-cc"}, {"-C"}, {"--c"}, {"--"}, {"-"}, {""}, {"file.txt"}};
  for (const auto& args : bad) {
    SCOPED_TRACE(args.size() == 1 ? "'" + args[0] + "'" : "two arguments");
    expect_refused_before_reading({.args = args, .argv0 = "/opt/tools/keyfold"},
                                  "/opt/tools/keyfold: usage: /opt/tools/keyfold [-c]\n", 255);
  }
}

TEST(Process, UnknownKernelIsRefusedBeforeReading) {
  for (const char* name : {"nonesuch", "", "AVX2"}) {
    expect_refused_before_reading({.argv0 = "kf", .env = {{"KEYFOLD_KERNEL", name}}},
                                  std::string("kf: KEYFOLD_KERNEL: unknown kernel: ") + name + "\n", 1);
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
      const std::string written = expected_output(Mode::plain, text.substr(c.read_from));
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

TEST(Process, ThreadsSettingInvalidIsAnErrorBeforeReading) {
  // Past the largest count, and past 2^32, 2^64 and 2^128 by a count that
  // would do, as a count that wrapped would take them.
  const char* const bad[] = {"0", "-1", "+2", " 2", "2 ", "2x", "abc", "", "1025",
                             "99999999999999999999", "4294967297", "18446744073709551617",
                             "18446744073709552640", "36893488147419103233",
                             "340282366920938463463374607431768211457"};
  for (const char* value : bad) {
    expect_refused_before_reading({.argv0 = "kf", .env = {{"KEYFOLD_THREADS", value}}},
                                  std::string("kf: KEYFOLD_THREADS: invalid value: ") + value + "\n", 1);
  }
  for (const char* value : {"1", "3", "9", "10", "256", "478", "1024"}) {  // every digit
    const Finished done = run({.input = "A B\n", .env = {{"KEYFOLD_THREADS", value}}});
    EXPECT_EQ(done.out, "a B\n") << value;
    EXPECT_EQ(done.status, 0);
  }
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

}  // namespace
