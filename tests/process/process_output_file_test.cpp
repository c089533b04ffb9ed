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
    for (const auto& [mode, text] : {std::pair{Mode::plain, &a}, std::pair{Mode::rotate, &b}}) {
      Launch launch{.args = args_for(mode), .input = *text, .stdout_fd = fd, .env = parallel_env(4, 4096)};
      const Finished done = run(launch);
      EXPECT_EQ(done.status, 0) << done.err;
    }
    const std::string expected = "Before\n" + expected_output(Mode::plain, a) + expected_output(Mode::rotate, b);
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

TEST_P(ProcessModes, OutputFileFailingHoldsACorrectPrefixAndNothingAfter) {
  SKIP_WITHOUT_TEST_HOOKS();
  const Mode mode = GetParam();
  // A limit on the file's size fails the writes past it (EFBIG), as a full
  // disk would (ENOSPC), with workers writing ahead of the failed task.
  const std::string text = many_lines(4'000'000);
  constexpr std::size_t limit = 1'000'003;
  const std::string path = temp_file();
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  Launch launch{.args = args_for(mode), .argv0 = "kf", .input = text, .stdout_fd = fd,
                .file_size = limit, .env = parallel_env(4, 4096)};
  const Finished done = run(launch);
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(done.err, "kf: write error: File too large\n");
  const off_t offset = lseek(fd, 0, SEEK_CUR);
  close(fd);
  const std::string got = slurp(path);
  EXPECT_LE(got.size(), limit);
  EXPECT_TRUE(got == expected_output(mode, text).substr(0, got.size())) << mode_name(mode);
  EXPECT_EQ(offset, static_cast<off_t>(got.size()));
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_LE(static_cast<std::size_t>(status.st_blocks) * 512, got.size() + (64 << 10))
      << "space reserved past the output is kept";
  std::remove(path.c_str());
}

// Lines of words of `letters` apart by `separator`: the output of two
// inputs with letters of their own can be told apart byte by byte.
std::string words_text(std::mt19937_64& rng, std::size_t size, std::string_view letters, char separator) {
  std::string text;
  text.reserve(size + 64);
  std::uniform_int_distribution<std::size_t> letter(0, letters.size() - 1), length(1, 9), words(1, 4);
  while (text.size() < size) {
    for (std::size_t word = words(rng); word > 0; --word) {
      for (std::size_t i = length(rng); i > 0; --i) text += letters[letter(rng)];
      text += word > 1 ? separator : '\n';
    }
  }
  return text;
}

// Whether the child has ended, leaving it to be waited for.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

// The bytes a file's blocks hold.
std::size_t space_used_by(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? static_cast<std::size_t>(status.st_blocks) * 512 : 0;
}

// Large enough for the workers at the default settings.
constexpr std::size_t workers_input = 34'000'000;

// The bytes of `text` that `keep` takes, in order.
template <class Keep>
std::string only(const std::string& text, Keep keep) {
  std::string kept;
  for (const char byte : text) {
    if (keep(byte)) kept += byte;
  }
  return kept;
}

TEST(Process, OutputFileSharedByTwoRunsAndAnotherWriterKeepsEveryByteOfEach) {
  // `(keyfold < a & keyfold -c < b & wait) > out`, with a third program
  // writing the same open file meanwhile: each one's writes land at the
  // shared offset, one after another, as from any program that writes in
  // order.
  std::mt19937_64 rng(261);
  const std::string a = words_text(rng, workers_input, "ABCDEFGHIJKLMabcdefghijklm", ' ');
  const std::string b = words_text(rng, workers_input, "NOPQRSTUVWXYZnopqrstuvwxyz", '\t');
  const std::string a_path = temp_file(a), b_path = temp_file(b), path = temp_file();
  const int out = open(path.c_str(), O_WRONLY);
  ASSERT_GE(out, 0);
  std::vector<pid_t> runs;
  std::vector<std::string> errs;
  for (const auto& [input_path, mode] : {std::pair{&a_path, Mode::plain}, std::pair{&b_path, Mode::rotate}}) {
    const int in = open(input_path->c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    Launch launch{.args = args_for(mode), .stdin_fd = in, .stdout_fd = out};
    errs.push_back(temp_file());
    runs.push_back(start(launch, "", errs.back()));
    close(in);
  }
  // The third writer: records of its own bytes and no newline, until both
  // runs are over.
  std::string written;
  for (int record = 0, running = 2; running > 0; ++record) {
    char bytes[16];
    const int size = std::snprintf(bytes, sizeof bytes, "#%d#", 1'000'000 + record);
    ASSERT_EQ(write(out, bytes, static_cast<std::size_t>(size)), size);
    written.append(bytes, static_cast<std::size_t>(size));
    running = 0;
    for (const pid_t pid : runs) running += !has_ended(pid);
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Finished done = wait_for(runs[i], "", errs[i]);
    EXPECT_EQ(done.status, 0) << done.err;
  }
  close(out);
  const std::string got = slurp(path);
  const std::string a_out = expected_output(Mode::plain, a), b_out = expected_output(Mode::rotate, b);
  EXPECT_EQ(got.size(), a_out.size() + b_out.size() + written.size());
  // Each one's bytes in order, newlines aside: a write of one may end
  // before a newline and the next of another begin there.
  const auto of = [](std::string_view letters) {
    return [letters](char byte) { return letters.find(byte) != std::string_view::npos; };
  };
  const auto a_bytes = of("ABCDEFGHIJKLMabcdefghijklm ");
  const auto b_bytes = of("NOPQRSTUVWXYZnopqrstuvwxyz\t");
  EXPECT_TRUE(only(got, a_bytes) == only(a_out, a_bytes)) << "the plain run's bytes";
  EXPECT_TRUE(only(got, b_bytes) == only(b_out, b_bytes)) << "the rotating run's bytes";
  EXPECT_TRUE(only(got, of("#0123456789")) == written) << "the other writer's bytes";
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'),
            std::count(a_out.begin(), a_out.end(), '\n') + std::count(b_out.begin(), b_out.end(), '\n'));
  for (const std::string* name : {&a_path, &b_path, &path}) std::remove(name->c_str());
}

TEST(Process, ReaderOfTheOutputFileSeesOnlyBytesItEndsUpHolding) {
  // `tail -f out` or a next job polling the file while keyfold writes it:
  // what it reads at any moment is the output's own bytes at that place.
  std::mt19937_64 rng(262);
  const std::string text = words_text(rng, 2 * workers_input, "ABCDEFGHIJKLMabcdefghijklm", ' ');
  const std::string input_path = temp_file(text);
  const std::string outputs[2] = {expected_output(Mode::plain, text), expected_output(Mode::rotate, text)};
  // A few runs: what a reader catches depends on how the threads fall.
  for (const int round : {0, 1, 2, 3, 4, 5}) {
    const Mode mode = both_modes[round % 2];
    const std::string& expected = outputs[round % 2];
    const std::string path = temp_file();
    const int in = open(input_path.c_str(), O_RDONLY);
    const int out = open(path.c_str(), O_WRONLY);
    const int reader = open(path.c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    ASSERT_GE(reader, 0);
    Launch launch{.args = args_for(mode), .stdin_fd = in, .stdout_fd = out};
    const std::string err_path = temp_file();
    const pid_t pid = start(launch, "", err_path);
    close(in);
    close(out);
    std::string seen;
    std::size_t polls = 0;
    for (bool over = false; !over; ++polls) {
      over = has_ended(pid);
      char buffer[1 << 16];
      for (ssize_t got; (got = pread(reader, buffer, sizeof buffer, static_cast<off_t>(seen.size()))) > 0;) {
        seen.append(buffer, static_cast<std::size_t>(got));
      }
      ASSERT_LE(seen.size(), expected.size());
      if (seen.compare(0, seen.size(), expected, 0, seen.size()) != 0) {
        std::size_t at = 0;
        while (seen[at] == expected[at]) ++at;
        FAIL() << mode_name(mode) << ", round " << round << ": byte " << at << " read as "
               << int(seen[at]) << " after " << polls << " polls, the output holds " << int(expected[at])
               << " there";
      }
    }
    const Finished done = wait_for(pid, "", err_path);
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(seen.size(), expected.size());
    close(reader);
    std::remove(path.c_str());
  }
  std::remove(input_path.c_str());
}

TEST(Process, WriteThroughTheSharedOutputLandsBetweenTheOutputsWrites) {
  // `{ keyfold < big & sleep 0.3; echo MARK; wait; } > out`: the shell's
  // write goes at the shared offset, after what keyfold wrote before it.
  std::mt19937_64 rng(263);
  const std::string text = words_text(rng, 2 * workers_input, "ABCDEFGHIJKLMabcdefghijklm", ' ');
  const std::string expected = expected_output(Mode::plain, text);
  const std::string input_path = temp_file(text), path = temp_file();
  const int in = open(input_path.c_str(), O_RDONLY);
  const int out = open(path.c_str(), O_WRONLY);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  const std::string err_path = temp_file();
  const pid_t pid = start({.stdin_fd = in, .stdout_fd = out}, "", err_path);
  close(in);
  struct stat status {};
  for (int i = 0; i < 200000 && fstat(out, &status) == 0 && status.st_size == 0; ++i) usleep(50);
  ASSERT_EQ(write(out, "MARK\n", 5), 5);
  const Finished done = wait_for(pid, "", err_path);
  EXPECT_EQ(done.status, 0) << done.err;
  close(out);
  std::string got = slurp(path);
  ASSERT_EQ(got.size(), expected.size() + 5);
  std::size_t at = 0;
  while (at < expected.size() && got[at] == expected[at]) ++at;
  EXPECT_EQ(got.substr(at, 5), "MARK\n") << "at " << at;
  EXPECT_TRUE(at == 0 || got[at - 1] == '\n') << "at " << at;
  EXPECT_TRUE(got.erase(at, 5) == expected) << "MARK at " << at;
  std::remove(input_path.c_str());
  std::remove(path.c_str());
}

// No core file from the signals that dump one.
struct NoCoreFiles {
  rlimit before{};
  NoCoreFiles() {
    getrlimit(RLIMIT_CORE, &before);
    const rlimit none{0, before.rlim_max};
    setrlimit(RLIMIT_CORE, &none);
  }
  ~NoCoreFiles() { setrlimit(RLIMIT_CORE, &before); }
};

TEST(Process, SignalThatEndsItLeavesACorrectPrefixAndNothingReserved) {
  // Every signal whose default ends the process, sent while keyfold writes
  // a file with its workers: none ends it between reserving a write's
  // blocks and writing them, so the file holds a correct prefix and uses
  // the space of its size (within a block). SIGKILL may end it there: a
  // correct prefix still, with up to a slot's blocks reserved past it.
  // The faults a worker's own work raises, if sent, may end it in a
  // worker, like SIGKILL.
  const NoCoreFiles no_cores;
  std::mt19937_64 rng(264);
  const std::string text = words_text(rng, 2 * workers_input, "ABCDEFGHIJKLMabcdefghijklm", ' ');
  const std::string input_path = temp_file(text);
  const std::string outputs[2] = {expected_output(Mode::plain, text), expected_output(Mode::rotate, text)};
  const std::vector<int> signals = {SIGHUP,  SIGINT,    SIGQUIT, SIGTRAP, SIGABRT, SIGUSR1,  SIGUSR2,
                                    SIGPIPE, SIGALRM,   SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM,
                                    SIGPROF, SIGIO,     SIGPWR,  SIGSYS,  SIGRTMIN, SIGRTMAX, SIGKILL};
  for (std::size_t i = 0; i < signals.size(); ++i) {
    const int signal = signals[i];
    const Mode mode = both_modes[i % 2];
    const std::string& expected = outputs[i % 2];
    // At the defaults; the stopping signals also with many small tasks.
    for (const bool small_tasks : {false, true}) {
      if (small_tasks && (!hooked_binary || (signal != SIGINT && signal != SIGTERM && signal != SIGHUP))) {
        continue;
      }
      const std::string what = std::string(strsignal(signal)) + ", " + mode_name(mode) +
                               (small_tasks ? ", tasks of 4 KiB" : "");
      const std::string path = temp_file();
      const int in = open(input_path.c_str(), O_RDONLY);
      const int out = open(path.c_str(), O_WRONLY);
      ASSERT_GE(in, 0);
      ASSERT_GE(out, 0);
      Launch launch{.args = args_for(mode), .stdin_fd = in, .stdout_fd = out};
      launch.default_signals = true;
      if (small_tasks) launch.env = parallel_env(4, 4096);
      const std::string err_path = temp_file();
      const pid_t pid = start(launch, "", err_path);
      // Once the output has begun, and then a few MiB later each time.
      const off_t after = static_cast<off_t>(i % 4) << 21;
      struct stat status {};
      for (int tries = 0; tries < 200000 && fstat(out, &status) == 0 && status.st_size <= after; ++tries) {
        usleep(50);
      }
      // Built with ThreadSanitizer, keyfold has a thread that is not its
      // own, the sanitizer's background thread, which clang 14's runtime
      // starts holding every signal but SIGSYS, whatever its starter holds
      // (left open for sandboxes that trap system calls). SIGSYS sent to
      // the process goes to that thread when the writer holds it, between
      // a write's reservation and its end, and ends the process there.
      // Sent to the writer, the calling thread, whose id is the process's,
      // it meets only what keyfold holds.
      if (keyfold::testing::thread_sanitizer && signal == SIGSYS) {
        tgkill(pid, pid, signal);
      } else {
        kill(pid, signal);
      }
      const Finished done = wait_for(pid, "", err_path);
      close(in);
      close(out);
      const std::string got = slurp(path);
      if (done.status == 0) {
        EXPECT_EQ(got.size(), expected.size()) << what << ": ended before the signal";
      } else {
        EXPECT_EQ(done.signal, signal) << what;
        EXPECT_LT(got.size(), expected.size()) << what;
      }
      EXPECT_TRUE(got == expected.substr(0, got.size())) << what;
      ASSERT_EQ(stat(path.c_str(), &status), 0);
      if (signal != SIGKILL) {
        EXPECT_LE(static_cast<std::size_t>(status.st_blocks) * 512, got.size() + (64 << 10))
            << what << ": space reserved past the output is kept";
      }
      std::remove(path.c_str());
    }
  }
  std::remove(input_path.c_str());
}

TEST_P(ProcessModes, FileSizeLimitEndsItAtTheLimitWithNothingReserved) {
  const Mode mode = GetParam();
  // `ulimit -f`: the write that reaches the limit stops short there, and
  // the next one raises SIGXFSZ, which ends keyfold by default.
  const NoCoreFiles no_cores;
  std::mt19937_64 rng(266);
  const std::string text = words_text(rng, 2 * workers_input, "ABCDEFGHIJKLMabcdefghijklm", ' ');
  const std::string input_path = temp_file(text);
  constexpr std::size_t limit = 20'000'003;
  const std::string path = temp_file();
  const int in = open(input_path.c_str(), O_RDONLY);
  const int out = open(path.c_str(), O_WRONLY);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  Launch launch{.args = args_for(mode), .stdin_fd = in, .stdout_fd = out, .file_size = limit};
  launch.default_signals = true;  // SIGXFSZ too, which the launch would ignore
  const Finished done = run(launch);
  close(in);
  close(out);
  EXPECT_EQ(done.signal, SIGXFSZ) << mode_name(mode);
  const std::string got = slurp(path);
  EXPECT_EQ(got.size(), limit) << mode_name(mode);
  EXPECT_TRUE(got == expected_output(mode, text).substr(0, got.size())) << mode_name(mode);
  EXPECT_LE(space_used_by(path), got.size() + (64 << 10))
      << mode_name(mode) << ": space reserved past the output is kept";
  std::remove(path.c_str());
  std::remove(input_path.c_str());
}

}  // namespace
