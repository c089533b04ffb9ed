// The program as a process: KEYFOLD_PART, whose parts of a file joined are one run.
#include "process_harness.hpp"

namespace {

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
                         std::size_t count, Mode mode, const Environment& env = {}) {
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
      Launch launch{.args = args_for(mode), .stdin_fd = fd, .env = env};
      launch.env.emplace_back("KEYFOLD_PART", std::to_string(k) + "/" + std::to_string(count));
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
      EXPECT_TRUE(done.out == expected_output(mode, text.substr(begin, end - begin)))
          << mode_name(mode) << " part " << k << "/" << count << " from " << offset;
      joined += done.out;
      ++k;
    }
  }
  return joined;
}

// What one run writes for the file at `path` from `start`.
std::string one_run(const std::string& path, off_t start, Mode mode) {
  const int fd = open(path.c_str(), O_RDONLY);
  EXPECT_EQ(lseek(fd, start, SEEK_SET), start);
  Launch launch{.args = args_for(mode), .stdin_fd = fd};
  const Finished done = run(launch);
  close(fd);
  EXPECT_EQ(done.status, 0);
  return done.out;
}

TEST_P(ProcessModes, PartsJoinedAreOneRun) {
  const Mode mode = GetParam();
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
      const std::string whole = one_run(path, start, mode);
      EXPECT_TRUE(whole == expected_output(mode, text)) << file.name;
      // 64 parts, and size + 3 where that is more: more parts than bytes.
      // Away from the start, where the cuts are the same, fewer counts.
      for (const std::size_t count : {std::size_t{1}, std::size_t{2}, std::size_t{3},
                                      std::size_t{7}, std::size_t{64}, size + 3}) {
        if (count == size + 3 && count <= 64) continue;
        if (start != 0 && count > (past_end ? 3 : 7)) continue;
        EXPECT_TRUE(joined_parts(path, file.text, start, count, mode) == whole)
            << file.name << " " << mode_name(mode) << " in " << count << " parts from " << start;
      }
    }
    std::remove(path.c_str());
  }
}

TEST_P(ProcessModes, PartsOfALargeFileJoinedAreOneRun) {
  SKIP_WITHOUT_TEST_HOOKS();
  const Mode mode = GetParam();
  // Lines of up to 200,000 bytes among short ones, and a last line without a
  // newline; the parts also on several threads in small tasks.
  std::mt19937_64 rng(7);
  const std::string text = keyfold::testing::random_text(rng, 3'000'000) + "Last LINE";
  const std::string path = temp_file(text);
  for (const off_t start : {off_t{0}, off_t{12345}}) {
    const std::string whole = one_run(path, start, mode);
    for (const std::size_t count : {1, 2, 3, 7, 64}) {
      EXPECT_TRUE(joined_parts(path, text, start, count, mode) == whole)
          << mode_name(mode) << " in " << count << " parts from " << start;
    }
    EXPECT_TRUE(joined_parts(path, text, start, 5, mode, parallel_env(4, 4096)) == whole)
        << mode_name(mode) << " in 5 parts on 4 threads from " << start;
  }
  std::remove(path.c_str());
}

TEST_P(ProcessModes, PartFromPastTheEndWritesNothingAndLeavesTheOffset) {
  const Mode mode = GetParam();
  const std::string text = "Alpha Beta\nGamma DELTA\nLast LINE";
  const std::string path = temp_file(text);
  for (const off_t offset : {static_cast<off_t>(text.size()), static_cast<off_t>(text.size() + 1),
                             static_cast<off_t>(text.size() + 100)}) {
    for (const char* part : {"1/1", "1/2", "2/2", "3/7", "7/7"}) {
      const int fd = open(path.c_str(), O_RDONLY);
      ASSERT_EQ(lseek(fd, offset, SEEK_SET), offset);
      Launch launch{.args = args_for(mode), .stdin_fd = fd, .env = {{"KEYFOLD_PART", part}}};
      const Finished done = run(launch);
      EXPECT_EQ(done.out, "") << part << " " << mode_name(mode) << " from " << offset;
      EXPECT_EQ(done.err, "") << part << " " << mode_name(mode) << " from " << offset;
      EXPECT_EQ(done.status, 0) << part << " " << mode_name(mode) << " from " << offset;
      EXPECT_EQ(lseek(fd, 0, SEEK_CUR), offset) << part << " " << mode_name(mode) << " from " << offset;
      close(fd);
    }
  }
  std::remove(path.c_str());
}

TEST(Process, PartSettingInvalidIsAnErrorBeforeReading) {
  const char* const bad[] = {"",      "1",     "/",      "1/",     "/2",    "0/1",
                             "1/0",   "0/0",   "3/2",    "-1/2",   "+1/2",  " 1/2",
                             "1/2 ",  "1 /2",  "1/ 2",   "1/2/3",  "1//2",  "1/2\n",
                             "a/b",   "1.0/2", "1/1000001", "1000001/1000001",
                             "99999999999999999999/99999999999999999999",
                             // 1/2 once wrapped past 2^32, 2^64 or 2^128
                             "4294967297/4294967298", "18446744073709551617/18446744073709551618",
                             "1/18446744073709551618", "18446744073709551617/2",
                             "340282366920938463463374607431768211457/2"};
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

}  // namespace
