// The parallel engine against the line-at-a-time engine: random thread
// counts and task sizes, so that small files cross every task boundary and
// long lines span many tasks; files cut short under it; write errors. After
// every run no worker is left and nothing is mapped.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "emulator.hpp"
#include "kernels.hpp"
#include "parallel_engine.hpp"
#include "test_streams.hpp"

namespace keyfold {
namespace {

using testing::CollectingOutput;
using testing::MemoryFile;

std::size_t thread_count() {
  // A thread started first, so that a helper thread some runtimes start
  // with the first one (ThreadSanitizer's) is there before counting.
  static const bool warmed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed;
  std::size_t count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return count;
}

// Whether the threads come back down to those before a run. A joined thread
// may be listed a moment longer, until the kernel has reaped it, so the
// count is polled (with a deadline far past any such moment); and the
// fewest ever counted is the baseline, since a thread still going away can
// only add to a count, never take from it.
bool threads_settle() {
  static std::size_t fewest = thread_count();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const std::size_t now = thread_count();
    if (now <= fewest) {
      fewest = now;
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool test_file_mapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("keyfold-test") != std::string::npos) return true;
  }
  return false;
}

// Lines of random length, a few of them longer than many tasks.
std::string random_lines(std::mt19937_64& rng, std::size_t size) {
  std::string text = testing::random_text(rng, size);
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = std::uniform_int_distribution<int>(0, 30)(rng) == 0
                                   ? std::uniform_int_distribution<std::size_t>(1, 90000)(rng)
                                   : std::uniform_int_distribution<std::size_t>(1, 80)(rng);
    at += length;
    if (at < text.size()) text[at] = '\n';
  }
  return text;
}

struct ParallelRun {
  std::string output;
  RunResult result;
  off_t offset = -1;  // of the descriptor afterwards
};

// The real calls, but the first check of the file's size after the engine
// has begun finds the file cut to `cut` bytes, as if another process cut it,
// as long as nothing has been written yet.
class CutBeforeWriting final : public SystemCalls {
 public:
  CutBeforeWriting(const CollectingOutput& output, off_t cut) : output_(output), cut_(cut) {}
  int fstat(int fd, struct stat* status) override {
    if (cut_ >= 0 && ++calls_ == 2 && output_.text.empty()) {
      if (ftruncate(fd, cut_) != 0) std::abort();
      did_cut = true;
    }
    return SystemCalls::fstat(fd, status);
  }
  bool did_cut = false;

 private:
  const CollectingOutput& output_;
  off_t cut_;
  int calls_ = 0;
};

ParallelRun run_parallel(Mode mode, const Kernel& kernel, const std::string& text, std::size_t start,
                         ParallelOptions options, CollectingOutput output = CollectingOutput{},
                         off_t cut = -1, bool* did_cut = nullptr) {
  threads_settle();
  ParallelRun run;
  {
    MemoryFile file(text);
    if (lseek(file.fd(), static_cast<off_t>(start), SEEK_SET) < 0) std::abort();
    CutBeforeWriting calls(output, cut);
    run.result = ParallelEngine(mode, kernel, options).run(file.fd(), output, calls);
    run.offset = lseek(file.fd(), 0, SEEK_CUR);
    if (did_cut) *did_cut = calls.did_cut;
    // Under an emulator the emulator's own threads come and go.
    if (!keyfold_emulator[0]) {
      EXPECT_TRUE(threads_settle()) << "a worker is left";
    }
    EXPECT_FALSE(test_file_mapped()) << "the file is left mapped";
  }
  run.output = std::move(output.text);
  return run;
}

// At most a few thousand tasks: each costs a system call or two.
std::string fit(std::string text, const ParallelOptions& options) {
  text.resize(std::min(text.size(), options.task_size * 3000));
  return text;
}

ParallelOptions random_options(std::mt19937_64& rng) {
  ParallelOptions options;
  options.threads = std::uniform_int_distribution<unsigned>(1, 9)(rng);
  const int scale = std::uniform_int_distribution<int>(0, 3)(rng);
  const std::size_t top = scale == 0 ? 8 : scale == 1 ? 300 : scale == 2 ? 20000 : 600000;
  options.task_size = std::uniform_int_distribution<std::size_t>(1, top)(rng);
  options.threshold = 0;
  return options;
}

std::string describe(const ParallelOptions& options, Mode mode, std::size_t start) {
  return std::to_string(options.threads) + " threads, tasks of " +
         std::to_string(options.task_size) + (mode == Mode::rotate ? " -c" : " plain") +
         " from " + std::to_string(start);
}

TEST(ParallelEngine, MatchesLineEngineWhateverThreadsAndTasks) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 120; ++round) {
    const ParallelOptions options = random_options(rng);
    const std::size_t size = std::uniform_int_distribution<std::size_t>(0, 400000)(rng);
    const std::string text =
        fit(round % 2 ? random_lines(rng, size) : testing::random_text(rng, size), options);
    const std::size_t start = round % 3 ? 0 : std::uniform_int_distribution<std::size_t>(0, text.size())(rng);
    for (const Mode mode : {Mode::plain, Mode::rotate}) {
      for (const Kernel& kernel : available_kernels()) {
        const ParallelRun got = run_parallel(mode, kernel, text, start, options);
        ASSERT_TRUE(got.output == testing::expected_output(mode, text.substr(start)))
            << kernel.name << " " << describe(options, mode, start) << " round " << round;
        ASSERT_EQ(got.result.failure, RunResult::Failure::none);
        ASSERT_EQ(got.offset, static_cast<off_t>(text.size()));
      }
    }
  }
}

TEST(ParallelEngine, FileCutShortGivesWhatReadingGives) {
  // Cut to any size while tasks are done but none written: pages past the
  // cut fault, the last page reads as zeros past it; either way the output
  // is that of the file as it now is.
  if (const char* why = testing::why_file_cuts_are_fatal()) GTEST_SKIP() << why;
  std::mt19937_64 rng(12);
  int cuts = 0;
  for (int round = 0; round < 80; ++round) {
    const ParallelOptions options = random_options(rng);
    const std::string text =
        fit(random_lines(rng, std::uniform_int_distribution<std::size_t>(1000, 400000)(rng)), options);
    const std::size_t start = round % 2 ? 0 : std::uniform_int_distribution<std::size_t>(0, text.size() / 2)(rng);
    const auto cut = static_cast<off_t>(std::uniform_int_distribution<std::size_t>(start, text.size())(rng));
    for (const Mode mode : {Mode::plain, Mode::rotate}) {
      bool did_cut = false;
      const ParallelRun got = run_parallel(mode, fastest_kernel(), text, start, options,
                                           CollectingOutput{}, cut, &did_cut);
      cuts += did_cut;
      const std::string now = did_cut ? text.substr(0, static_cast<std::size_t>(cut)) : text;
      ASSERT_TRUE(got.output == testing::expected_output(mode, now.substr(start)))
          << describe(options, mode, start) << " cut to " << cut << " round " << round;
      ASSERT_EQ(got.result.failure, RunResult::Failure::none);
      ASSERT_EQ(got.offset, static_cast<off_t>(now.size()));
    }
  }
  EXPECT_GT(cuts, 80) << "too few runs were cut";
}

TEST(ParallelEngine, WriteErrorStopsAtOnce) {
  std::mt19937_64 rng(13);
  const std::string text = random_lines(rng, 2'000'000);
  for (const std::size_t limit : {std::size_t{0}, std::size_t{10}, std::size_t{700001}}) {
    for (const Mode mode : {Mode::plain, Mode::rotate}) {
      ParallelOptions options = random_options(rng);
      options.task_size = std::max<std::size_t>(options.task_size, 1000);
      const ParallelRun got =
          run_parallel(mode, fastest_kernel(), text, 0, options, CollectingOutput{limit, ENOSPC});
      EXPECT_EQ(got.result.failure, RunResult::Failure::write) << describe(options, mode, 0);
      EXPECT_EQ(got.result.error, ENOSPC);
      EXPECT_EQ(got.output.size(), limit);
    }
  }
}

TEST(ParallelEngine, SmallFilesAndOtherDescriptorsGoThroughOneThread) {
  // Below the threshold, or not a regular file: the same bytes, read.
  const std::string text = "Host   Alias\n  Alpha   Beta Gamma  \nKEY\tVALUE ONE\nABC DEF";
  for (const Mode mode : {Mode::plain, Mode::rotate}) {
    const ParallelRun got = run_parallel(mode, fastest_kernel(), text, 0, ParallelOptions{});
    EXPECT_EQ(got.output, testing::expected_output(mode, text));
    EXPECT_EQ(got.offset, static_cast<off_t>(text.size()));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fds[1]);
    CollectingOutput output;
    const RunResult result = ParallelEngine(mode, fastest_kernel(), ParallelOptions{}).run(fds[0], output);
    close(fds[0]);
    EXPECT_EQ(output.text, testing::expected_output(mode, text));
    EXPECT_EQ(result.failure, RunResult::Failure::none);
  }
}

}  // namespace
}  // namespace keyfold
