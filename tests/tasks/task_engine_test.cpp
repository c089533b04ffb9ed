// The engine over files against the line-at-a-time engine: random thread
// counts and task sizes, so that small files cross every task boundary and
// long lines span many tasks; files cut, rewritten and grown under it at
// every task boundary; write errors; parts of a file. Streams too, cut into
// tasks by workers from reads of random sizes. After every run no worker is
// left and nothing is mapped.
#include "task_engine.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crew.hpp"
#include "memory_limits.hpp"
#include "emulator.hpp"
#include "fields.hpp"
#include "kernels.hpp"
#include "stream_engine.hpp"
#include "test_streams.hpp"

namespace keyfold {
namespace {

using testing::CollectingOutput;
using testing::MemoryFile;
using testing::mode_name;

std::size_t thread_count() {
  std::size_t count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return count;
}

// A thread joined may still be listed for a moment, longer on a loaded
// machine: the count is given time to settle. A worker left running never
// leaves the list.
bool threads_settle_back_to(std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (thread_count() > count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::size_t threads_before_a_run() {
  // A thread started first, so that a helper thread some runtimes start
  // with the first one (ThreadSanitizer's) is there before counting.
  static const bool warmed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed;
  return thread_count();
}

bool test_file_mapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("keyfold-test") != std::string::npos) return true;
  }
  return false;
}

using testing::random_lines;
using testing::short_lines;

// The engine over `text` from byte `start` on; `change`, if given, is made at
// write number `change_at`.
using testing::FileRun;
using testing::file_contents;

FileRun run_engine(Mode mode, const Kernel& kernel, const std::string& text, std::size_t start,
                 EngineOptions options, CollectingOutput output = CollectingOutput{},
                 std::size_t change_at = 0, testing::ChangingOutput::Change change = {},
                 LineRange lines = {}) {
  const std::size_t threads_before = threads_before_a_run();
  FileRun run = testing::run_file(mode, kernel, text, start, options, std::move(output), change_at,
                                  std::move(change), lines);
  // Under an emulator the emulator's own threads come and go.
  if (!keyfold_emulator[0]) {
    EXPECT_TRUE(threads_settle_back_to(threads_before)) << "a worker is left";
  }
  EXPECT_FALSE(test_file_mapped()) << "the file is left mapped";
  return run;
}

// Workers from the first byte whatever the mode, in tasks of the size set.
void no_thresholds(EngineOptions& options) {
  options.threshold = options.rotate_threshold = options.rotate_into_file_threshold = 0;
  options.full_tasks_from = 0;
}

// Every way open from the first byte: workers, tasks of `task_size` and a
// mapping, whatever the size and the mode.
EngineOptions every_way_open(unsigned threads = EngineOptions{}.threads,
                             std::size_t task_size = EngineOptions{}.task_size) {
  EngineOptions options;
  options.threads = threads;
  options.task_size = task_size;
  no_thresholds(options);
  options.map_from = 0;
  return options;
}

// Four threads on a pipe from its first byte, in tasks of `task_size`.
EngineOptions pipe_workers(std::size_t task_size) {
  EngineOptions options;
  options.threads = 4;
  options.task_size = task_size;
  options.stream_threshold = 0;
  return options;
}

// At most a few thousand tasks: each costs a system call or two.
std::string fit(std::string text, const EngineOptions& options) {
  text.resize(std::min(text.size(), options.task_size * 3000));
  return text;
}

EngineOptions random_options(std::mt19937_64& rng) {
  const unsigned threads = std::uniform_int_distribution<unsigned>(1, 9)(rng);
  const int scale = std::uniform_int_distribution<int>(0, 3)(rng);
  const std::size_t top = scale == 0 ? 8 : scale == 1 ? 300 : scale == 2 ? 20000 : 600000;
  return every_way_open(threads, std::uniform_int_distribution<std::size_t>(1, top)(rng));
}

std::string describe(const EngineOptions& options, Mode mode, std::size_t start) {
  return std::to_string(options.threads) + " threads, tasks of " +
         std::to_string(options.task_size) + (mode == Mode::rotate ? " -c" : " plain") +
         " from " + std::to_string(start);
}

TEST(TaskEngine, MatchesLineEngineWhateverThreadsAndTasks) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 120; ++round) {
    const EngineOptions options = random_options(rng);
    const std::size_t size = std::uniform_int_distribution<std::size_t>(0, 400000)(rng);
    const std::string text =
        fit(round % 2 ? random_lines(rng, size) : testing::random_text(rng, size), options);
    const std::size_t start = round % 3 ? 0 : std::uniform_int_distribution<std::size_t>(0, text.size())(rng);
    for (const Mode mode : {Mode::plain, Mode::rotate}) {
      for (const Kernel& kernel : available_kernels()) {
        const FileRun got = run_engine(mode, kernel, text, start, options);
        ASSERT_TRUE(got.output == testing::expected_output(mode, text.substr(start)))
            << kernel.name << " " << describe(options, mode, start) << " round " << round;
        ASSERT_EQ(got.result.failure, RunResult::Failure::none);
        ASSERT_EQ(got.offset, static_cast<off_t>(text.size()));
      }
    }
  }
}

// The line starts at which tasks of `task_size` end: the first line start at
// or after each multiple past the last.
std::vector<std::size_t> task_boundaries(const std::string& text, std::size_t task_size) {
  std::vector<std::size_t> boundaries;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t newline = text.find('\n', start + task_size - 1);
    if (newline == std::string::npos) break;
    start = newline + 1;
    boundaries.push_back(start);
  }
  return boundaries;
}

TEST(TaskEngine, FileChangedUnderItAtTaskBoundariesLosesAndRepeatsNothing) {
  // Another process cuts the file, rewrites a byte of it in place or appends
  // to it while keyfold writes, at every task boundary and a byte either
  // side, with the calling thread alone and with workers.
  if (const char* why = testing::why_file_cuts_are_fatal()) GTEST_SKIP() << why;
  std::mt19937_64 rng(16);
  for (int round = 0; round < 6; ++round) {
    EngineOptions options = every_way_open();
    options.task_size = std::uniform_int_distribution<std::size_t>(200, 3000)(rng);
    std::string old = random_lines(rng, std::uniform_int_distribution<std::size_t>(20000, 60000)(rng));
    if (round % 2) old += "Last Line";
    const std::vector<std::size_t> boundaries = task_boundaries(old, options.task_size);
    for (std::size_t b = 0; b < boundaries.size(); b += 1 + boundaries.size() / 12) {
      for (const std::size_t at : {boundaries[b] - 1, boundaries[b], boundaries[b] + 1}) {
        for (const unsigned threads : {1u, 4u}) {
          options.threads = threads;
          for (const Mode mode : {Mode::plain, Mode::rotate}) {
            for (const testing::ChangeKind kind : testing::change_kinds) {
              const std::size_t write = std::uniform_int_distribution<std::size_t>(1, 4)(rng);
              const FileRun got = run_engine(mode, fastest_kernel(), old, 0, options, CollectingOutput{},
                                           write, [&](int fd) { testing::apply_change(kind, fd, old, 0, at); });
              ASSERT_EQ(testing::check_changed_run(mode, old, kind, at, got), "")
                  << describe(options, mode, 0) << " change " << static_cast<int>(kind) << " at "
                  << at << " on write " << write << " round " << round;
            }
          }
        }
      }
    }
  }
}

TEST(TaskEngine, FileChangedAnywhereGivesWhatReadingGives) {
  // Random files, threads and tasks, from any offset, changed anywhere.
  if (const char* why = testing::why_file_cuts_are_fatal()) GTEST_SKIP() << why;
  std::mt19937_64 rng(12);
  int changed = 0;
  for (int round = 0; round < 80; ++round) {
    const EngineOptions options = random_options(rng);
    const std::string text =
        fit(random_lines(rng, std::uniform_int_distribution<std::size_t>(1000, 400000)(rng)), options);
    const std::size_t start = round % 2 ? 0 : std::uniform_int_distribution<std::size_t>(0, text.size() / 2)(rng);
    const std::string old = text.substr(start);
    const auto at = std::uniform_int_distribution<std::size_t>(0, old.size())(rng);
    const std::size_t write = std::uniform_int_distribution<std::size_t>(1, 3)(rng);
    const testing::ChangeKind kind = testing::change_kinds[round % 3];
    for (const Mode mode : {Mode::plain, Mode::rotate}) {
      const FileRun got = run_engine(mode, fastest_kernel(), text, start, options, CollectingOutput{}, write,
                                   [&](int fd) { testing::apply_change(kind, fd, old, start, at); });
      changed += got.changed_at >= 0;
      ASSERT_EQ(testing::check_changed_run(mode, old, kind, at, got, start), "")
          << describe(options, mode, start) << " change " << static_cast<int>(kind) << " at " << at
          << " round " << round;
    }
  }
  EXPECT_GT(changed, 80) << "too few runs were changed";
}

// The real system calls, with every mapping the engine makes recorded and
// every page range it gives back checked against them. A range that is not
// wholly inside a mapping of the engine's is counted and not given back: in
// a real run it would throw away the memory of whatever lies there.
class MappingWatch final : public SystemCalls {
 public:
  void* mmap(void* address, std::size_t size, int protection, int flags, int fd,
             off_t offset) override {
    void* const mapped = SystemCalls::mmap(address, size, protection, flags, fd, offset);
    if (mapped != MAP_FAILED) mappings_.push_back({static_cast<char*>(mapped), size});
    return mapped;
  }
  int munmap(void* address, std::size_t size) override {
    std::erase_if(mappings_, [address](const Mapping& m) { return m.begin == address; });
    return SystemCalls::munmap(address, size);
  }
  int madvise(void* address, std::size_t size, int advice) override {
    const char* const begin = static_cast<char*>(address);
    const bool inside = std::any_of(mappings_.begin(), mappings_.end(), [&](const Mapping& m) {
      const std::size_t pages = (m.size + page_size() - 1) / page_size() * page_size();
      return begin >= m.begin && begin + size <= m.begin + pages;
    });
    if (!inside) {
      ++outside;
      return 0;
    }
    return SystemCalls::madvise(address, size, advice);
  }
  std::atomic<int> outside{0};

 private:
  struct Mapping {
    char* begin;
    std::size_t size;
  };
  std::vector<Mapping> mappings_;  // made and unmade before and after the workers run
};

TEST(TaskEngine, FileGrowingWhileReadIsReadOnWithoutTouchingPastTheMapping) {
  // A log still being written: lines appended while the engine writes the
  // first tasks, from a few bytes to many pages' worth past the size it had
  // when the run began. The growth is read with read(2), as reading the
  // file would give it; nothing past the mapping is given back for it.
  std::string first;
  for (int i = 0; first.size() < (12 << 20); ++i) first += "Key" + std::to_string(i) + " Value\n";
  for (const std::size_t growth : {std::size_t{100}, std::size_t{(1 << 20) + 17}, std::size_t{24 << 20}}) {
    std::string more;
    for (int i = 0; more.size() < growth; ++i) more += "Grown" + std::to_string(i) + " Line\n";
    more.resize(growth);  // the last line goes on without its newline
    const std::string grown = first + more;
    for (const unsigned threads : {1u, 4u}) {
      EngineOptions options;
      options.threads = threads;
      no_thresholds(options);
      for (const Mode mode : {Mode::plain, Mode::rotate}) {
        MemoryFile file(first);
        ASSERT_EQ(lseek(file.fd(), 0, SEEK_SET), 0);
        MappingWatch calls;
        CollectingOutput collected;
        testing::ChangingOutput output(file.fd(), 2, [&](int fd) {
          if (pwrite(fd, more.data(), more.size(), static_cast<off_t>(first.size())) !=
              static_cast<ssize_t>(more.size())) {
            std::abort();
          }
        }, collected);
        const RunResult result = TaskEngine(mode, fastest_kernel(), options).run(file.fd(), output, calls);
        const std::string context = std::to_string(growth) + " bytes grown, " + std::to_string(threads) +
                                    (mode == Mode::rotate ? " threads -c" : " threads plain");
        ASSERT_EQ(result.failure, RunResult::Failure::none) << context;
        EXPECT_TRUE(collected.text == testing::expected_output(mode, grown)) << context;
        EXPECT_EQ(lseek(file.fd(), 0, SEEK_CUR), static_cast<off_t>(grown.size())) << context;
        EXPECT_EQ(calls.outside.load(), 0) << context << ": pages given back outside the mapping";
      }
    }
  }
}

// Whether `output`, of `old` read while its byte `at` was flipped between a
// newline and a letter, holds every other line as it was. A line being
// rewritten at the moment it is read may come out in the shape of one of its
// versions with the bytes of the other; the lines around it may not.
bool differs_only_around(const std::string& output, Mode mode, const std::string& old,
                         std::size_t at) {
  const std::string expected = testing::expected_output(mode, old);
  if (mode == Mode::plain) {  // byte for byte, but for the flipped one's case
    if (output.size() != old.size()) return false;
    for (std::size_t i = 0; i < old.size(); ++i) {
      if (i != at && to_lower_ascii(output[i]) != to_lower_ascii(old[i])) return false;
    }
    return true;
  }
  std::size_t prefix = 0;
  while (prefix < output.size() && prefix < expected.size() && output[prefix] == expected[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < output.size() - prefix && suffix < expected.size() - prefix &&
         output[output.size() - 1 - suffix] == expected[expected.size() - 1 - suffix]) {
    ++suffix;
  }
  // The flipped line and the next, each rotated either way.
  const std::size_t line = old.rfind('\n', at - 1) + 1;
  const std::size_t after = old.find('\n', old.find('\n', at + 1) + 1);
  const std::size_t around = after - line + 2;
  const std::size_t out_middle = output.size() - prefix - suffix;
  const std::size_t expected_middle = expected.size() - prefix - suffix;
  return expected_middle <= around && out_middle <= around &&
         std::max(out_middle, expected_middle) - std::min(out_middle, expected_middle) <= 2;
}

TEST(TaskEngine, FileChangedWhileWorkersReadIt) {
  // Another thread changes the file while workers cut and read tasks of a
  // few short lines: the newline ending a task flipped back and forth, or
  // the file cut. A task whose line end moved after its cut, or whose bytes
  // were cut under it, is read again from its start; no other outcome shows
  // lines lost, repeated or bytes invented.
  if (const char* why = testing::why_file_cuts_are_fatal()) GTEST_SKIP() << why;
  std::mt19937_64 rng(17);
  for (int round = 0; round < 60; ++round) {
    std::string old;
    while (old.size() < 300000) {
      old += "Key" + std::to_string(rng() % 1000) + (rng() % 2 ? " " : "\t") + "VALUE " +
             std::string(rng() % 20, 'x') + "\n";
    }
    EngineOptions options = every_way_open(4);
    options.task_size = std::uniform_int_distribution<std::size_t>(40, 400)(rng);
    const bool cut = round % 2;
    const std::vector<std::size_t> boundaries = task_boundaries(old, options.task_size);
    const std::size_t at = boundaries[std::uniform_int_distribution<std::size_t>(0, boundaries.size() - 1)(rng)] - 1;
    const auto wait = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng));
    for (const Mode mode : {Mode::plain, Mode::rotate}) {
      MemoryFile file(old);
      ASSERT_EQ(lseek(file.fd(), 0, SEEK_SET), 0);
      std::atomic<bool> started{false};
      std::thread changer([&] {
        while (!started.load()) std::this_thread::yield();
        std::this_thread::sleep_for(wait);
        if (cut) {
          if (ftruncate(file.fd(), static_cast<off_t>(at)) != 0) std::abort();
          return;
        }
        for (int flip = 0; flip < 20000; ++flip) {
          const char byte = flip % 2 ? '\n' : 'x';
          if (pwrite(file.fd(), &byte, 1, static_cast<off_t>(at)) != 1) std::abort();
        }
      });
      struct StartingOutput final : Output {
        std::atomic<bool>& started;
        CollectingOutput collected;
        explicit StartingOutput(std::atomic<bool>& flag) : started(flag) {}
        int write(std::span<const char> bytes) override {
          started.store(true);
          return collected.write(bytes);
        }
      } output(started);
      const RunResult result = TaskEngine(mode, fastest_kernel(), options).run(file.fd(), output);
      started.store(true);
      changer.join();
      ASSERT_EQ(result.failure, RunResult::Failure::none);
      const std::string& got = output.collected.text;
      std::size_t y = 0;
      if (cut) {
        ASSERT_TRUE(testing::is_output_of_a_cut(mode, got, old, at, 0, &y))
            << describe(options, mode, 0) << " cut at " << at << " round " << round;
      } else {
        ASSERT_TRUE(differs_only_around(got, mode, old, at))
            << describe(options, mode, 0) << " flipped at " << at << " round " << round;
      }
    }
  }
}

// A kernel that, on its call number `cut_on_call`, first cuts the file it
// is given a mapping of inside the bytes it is about to read, `cut_back`
// bytes before their end: the one moment a cut can fall between a task's
// cut and its pass. The mapped text starts at file offset `start`.
struct CuttingKernel {
  static inline int fd = -1;
  static inline int calls = 0, cut_on_call = 0;
  static inline const char* first = nullptr;  // the first byte of the mapped text
  static inline std::size_t cut_at = 0;       // from the mapped text's first byte
  static inline std::size_t cut_back = 3;
  static inline off_t start = 0;
  static inline std::size_t mapped_size = 0;  // of the mapped text
  static inline int last_call_in_mapping = 0;
  static void cut_inside(const char* from, std::size_t size) {
    if (!first) first = from;
    ++calls;
    if (from >= first && from < first + mapped_size) last_call_in_mapping = calls;
    if (calls != cut_on_call || size < 4) return;
    cut_at = static_cast<std::size_t>(from - first) + size - cut_back;
    if (ftruncate(fd, start + static_cast<off_t>(cut_at)) != 0) std::abort();
  }
  static void lowercase(char* to, const char* from, std::size_t size, bool at_line_start) {
    cut_inside(from, size);
    fastest_kernel().lowercase_first_fields(to, from, size, at_line_start);
  }
  static RotateProgress rotate(char* out, const char* data, std::size_t size) {
    cut_inside(data, size);
    return fastest_kernel().rotate_lines(out, data, size);
  }
  static constexpr Kernel kernel{"cutting", lowercase, rotate};
};

TEST(TaskEngine, FileCutWhileATaskIsReadIsNotTakenForItsBytes) {
  // The page cut inside reads as zeros past the cut, with no fault: the
  // check after the pass finds the file shorter, and the task is read again.
  // A file within its last page is checked by its size, from the offset on;
  // a cut of its last byte alone counts too. So is a task read up to the
  // last page of a mapping that ends on a page boundary, where no page after
  // it is there to probe.
  if (const char* why = testing::why_file_cuts_are_fatal()) GTEST_SKIP() << why;
  std::string old, within_a_page, whole_pages;
  for (int i = 0; i < 3000; ++i) old += "Key" + std::to_string(i) + " VALUE " + std::to_string(i * 7) + "\n";
  for (int i = 0; within_a_page.size() < 3000; ++i) within_a_page += "key" + std::to_string(i) + " v\n";
  const std::size_t three_pages = 3 * page_size();
  for (int i = 0; whole_pages.size() < three_pages - 40; ++i) whole_pages += "Key" + std::to_string(i) + " V\n";
  whole_pages += std::string(three_pages - whole_pages.size() - 1, 'x') + "\n";
  struct Case {
    const std::string& text;
    off_t start;
    std::size_t cut_back;
    std::vector<int> calls;  // below 0: from the last one on a mapped task, -1
  };
  const Case cases[] = {{old, 0, 3, {1, 2, 7, 30}},
                        {old, 1234, 3, {1, 7}},
                        {within_a_page, 0, 1, {1, 2}},
                        {within_a_page, 100, 1, {1, 2}},
                        {whole_pages, 0, 3, {-1, -2, -3}},
                        {whole_pages, 100, 3, {-1, -2, -3}}};
  EngineOptions options = every_way_open();
  options.task_size = 1000;
  for (const Case& c : cases) {
    const std::string text = c.text.substr(static_cast<std::size_t>(c.start));
    for (const Mode mode : {Mode::plain, Mode::rotate}) {
      CuttingKernel::mapped_size = text.size();
      int last_mapped = 0;
      for (int call : c.calls) {
        if (call < 0 && last_mapped == 0) {  // a run without a cut counts the calls
          MemoryFile file(c.text);
          ASSERT_EQ(lseek(file.fd(), c.start, SEEK_SET), c.start);
          CuttingKernel::calls = 0;
          CuttingKernel::cut_on_call = 0;
          CuttingKernel::first = nullptr;
          CuttingKernel::last_call_in_mapping = 0;
          CollectingOutput output;
          ASSERT_EQ(TaskEngine(mode, CuttingKernel::kernel, options, {}, testing::file_output_to_plan_for()).run(file.fd(), output).failure,
                    RunResult::Failure::none);
          ASSERT_TRUE(output.text == testing::expected_output(mode, text));
          last_mapped = CuttingKernel::last_call_in_mapping;
        }
        if (call < 0) call += last_mapped + 1;
        MemoryFile file(c.text);
        ASSERT_EQ(lseek(file.fd(), c.start, SEEK_SET), c.start);
        CuttingKernel::fd = file.fd();
        CuttingKernel::calls = 0;
        CuttingKernel::cut_on_call = call;
        CuttingKernel::first = nullptr;
        CuttingKernel::cut_back = c.cut_back;
        CuttingKernel::start = c.start;
        CollectingOutput output;
        const RunResult result = TaskEngine(mode, CuttingKernel::kernel, options, {}, testing::file_output_to_plan_for()).run(file.fd(), output);
        ASSERT_EQ(result.failure, RunResult::Failure::none);
        std::size_t y = 0;
        EXPECT_TRUE(testing::is_output_of_a_cut(mode, output.text, text, CuttingKernel::cut_at, 0, &y))
            << (mode == Mode::plain ? "plain" : "-c") << " from " << c.start << " cut on call "
            << call << " at " << CuttingKernel::cut_at;
        EXPECT_EQ(y, CuttingKernel::cut_at);
      }
    }
  }
}

TEST(TaskEngine, NewlineRewrittenBetweenATasksCutAndItsPassIsNotLost) {
  // Two workers fill the ring and cut the next tasks, which wait for their
  // slots; while the first task is written, another process rewrites the
  // newline ending one of those. Its pass with -c then ends a line early:
  // the task is read again, and the output is the file's as it now is.
  std::string old;
  for (int i = 0; i < 3000; ++i) old += "Key" + std::to_string(i) + " VALUE " + std::to_string(i * 7) + "\n";
  EngineOptions options = every_way_open();
  options.task_size = 1000;
  options.threads = 2;
  const std::vector<std::size_t> boundaries = task_boundaries(old, options.task_size);
  for (const std::size_t task : {6u, 7u}) {
    const std::size_t at = boundaries[task] - 1;
    std::string now = old;
    now[at] = 'x';
    const FileRun got = run_engine(Mode::rotate, fastest_kernel(), old, 0, options, CollectingOutput{}, 1,
                                   [at](int fd) {
                                     // Time for the workers to take what the ring allows.
                                     std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                     if (pwrite(fd, "x", 1, static_cast<off_t>(at)) != 1) std::abort();
                                   });
    ASSERT_EQ(got.result.failure, RunResult::Failure::none);
    EXPECT_TRUE(got.output == testing::expected_output(Mode::rotate, now)) << "task " << task;
    EXPECT_EQ(got.offset, static_cast<off_t>(old.size()));
  }
}

TEST(TaskEngine, WriteErrorStopsAtOnceWithTheOffsetATaskAhead) {
  std::mt19937_64 rng(13);
  const std::string text = random_lines(rng, 2'000'000);
  for (const std::size_t limit : {std::size_t{0}, std::size_t{10}, std::size_t{700001}}) {
    for (const Mode mode : {Mode::plain, Mode::rotate}) {
      EngineOptions options = random_options(rng);
      options.task_size = std::max<std::size_t>(options.task_size, 1000);
      const FileRun got =
          run_engine(mode, fastest_kernel(), text, 0, options, CollectingOutput{limit, ENOSPC});
      EXPECT_EQ(got.result.failure, RunResult::Failure::write) << describe(options, mode, 0);
      EXPECT_EQ(got.result.error, ENOSPC);
      EXPECT_EQ(got.output.size(), limit);
      if (mode == Mode::plain) {  // the output as long as the input
        EXPECT_GE(got.offset, static_cast<off_t>(limit)) << describe(options, mode, 0);
        // The failed write's task, or the block read for a long line, and a
        // line into the next at the most.
        const std::size_t ahead = std::max(2 * options.task_size, StreamEngine::block_size);
        const std::size_t next_line = text.find('\n', limit + ahead);
        EXPECT_LE(got.offset, static_cast<off_t>(next_line + 1)) << describe(options, mode, 0);
      }
    }
  }
}

TEST(TaskEngine, SmallFilesAndOtherDescriptorsAreRead) {
  const std::string text = "Host   Alias\n  Alpha   Beta Gamma  \nKEY\tVALUE ONE\nABC DEF";
  for (const Mode mode : {Mode::plain, Mode::rotate}) {
    const FileRun got = run_engine(mode, fastest_kernel(), text, 0, EngineOptions{});
    EXPECT_EQ(got.output, testing::expected_output(mode, text));
    EXPECT_EQ(got.offset, static_cast<off_t>(text.size()));
    const int in = testing::pipe_holding(text).read_end;
    CollectingOutput output;
    const RunResult result = TaskEngine(mode, fastest_kernel(), EngineOptions{}).run(in, output);
    close(in);
    EXPECT_EQ(output.text, testing::expected_output(mode, text));
    EXPECT_EQ(result.failure, RunResult::Failure::none);
  }
}

TEST(TaskEngine, PartsJoinedAreTheWholeRun) {
  // Each part handles the lines that start in its byte range: joined in
  // order, the parts give the bytes of one run, whatever the lines' lengths
  // against the ranges', mapped or read.
  std::mt19937_64 rng(20);
  for (int round = 0; round < 60; ++round) {
    EngineOptions options = random_options(rng);
    options.map_from = round % 3 == 0 ? EngineOptions::default_map_from : 0;
    std::string text = fit(random_lines(rng, std::uniform_int_distribution<std::size_t>(0, 100000)(rng)), options);
    if (round % 4 == 1) text += "\n";
    const std::size_t start = round % 5 ? 0 : std::uniform_int_distribution<std::size_t>(0, text.size())(rng);
    const std::size_t size = text.size() - start;
    const std::size_t parts = std::uniform_int_distribution<std::size_t>(1, round % 2 ? 7 : 120)(rng);
    // Each part leaves the offset at the first line start at or after its
    // end, where the next part's lines begin.
    const auto line_start_at_or_after = [&](std::size_t at) {
      const std::size_t newline = at == 0 ? 0 : text.find('\n', start + at - 1);
      return at == 0 ? start : newline == std::string::npos ? text.size() : newline + 1;
    };
    for (const Mode mode : {Mode::plain, Mode::rotate}) {
      std::string joined;
      for (std::size_t k = 0; k < parts; ++k) {
        const LineRange lines{.begin = size * k / parts, .end = size * (k + 1) / parts};
        const FileRun got = run_engine(mode, fastest_kernel(), text, start, options, CollectingOutput{}, 0, {}, lines);
        ASSERT_EQ(got.result.failure, RunResult::Failure::none);
        ASSERT_EQ(got.offset, static_cast<off_t>(line_start_at_or_after(lines.end)))
            << describe(options, mode, start) << " part " << k << " of " << parts << ", round " << round;
        joined += got.output;
      }
      ASSERT_TRUE(joined == testing::expected_output(mode, text.substr(start)))
          << describe(options, mode, start) << " in " << parts << " parts, round " << round;
    }
  }
}

TEST(TaskEngine, PartsOfAFileThatCannotBeMappedAreRead) {
  // Where the mapping fails, a part is read with read(2), in reads as short
  // as a byte, so that reads end exactly at every part's bound: each part
  // writes the lines that start in its range, each line once, and leaves
  // the offset at the first line start at or after its end (the last part
  // at the file's end). From an offset at or past the end, nothing is
  // written and the offset stays where it was.
  struct Calls final : SystemCalls {
    void* mmap(void* address, std::size_t size, int protection, int flags, int fd, off_t offset) override {
      if (refuse_mappings) {
        errno = ENOMEM;
        return MAP_FAILED;
      }
      return SystemCalls::mmap(address, size, protection, flags, fd, offset);
    }
    ssize_t read(int fd, void* buffer, std::size_t size) override {
      return SystemCalls::read(fd, buffer, std::min(size, most_per_read));
    }
    bool refuse_mappings = true;
    std::size_t most_per_read = 1;
  };
  const std::string text = "Alpha Beta\nGAMMA delta\n\n\nLong " + std::string(40, 'X') + " Tail\nX Y\nLast LINE";
  for (const std::string& file : {text, text + "\n"}) {
    for (const std::size_t start : {std::size_t{0}, std::size_t{7}, file.size(), file.size() + 3}) {
      const std::size_t size = file.size() - std::min(start, file.size());
      const std::size_t end_offset = std::max(start, file.size());
      // The first line start at or after byte `at` from the start.
      const auto line_start_at_or_after = [&](std::size_t at) {
        if (at == 0 || start + at > file.size()) return std::min(start + at, end_offset);
        const std::size_t newline = file.find('\n', start + at - 1);
        return newline == std::string::npos ? file.size() : newline + 1;
      };
      // Where each part begins: equal parts, more parts than bytes, and two
      // parts cut at every byte.
      std::vector<std::vector<std::size_t>> cuts;
      for (const std::size_t parts : {std::size_t{1}, std::size_t{3}, std::size_t{7}, size + 2}) {
        cuts.emplace_back();
        for (std::size_t k = 0; k < parts; ++k) cuts.back().push_back(size / parts * k);
      }
      for (std::size_t at = 1; at < size; ++at) cuts.push_back({0, at});
      for (const std::vector<std::size_t>& begins : cuts) {
        for (const std::size_t most_per_read : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{1} << 16}) {
          for (const bool refuse_mappings : {true, false}) {
            for (const Mode mode : {Mode::plain, Mode::rotate}) {
              std::string joined;
              for (std::size_t k = 0; k < begins.size(); ++k) {
                const bool last = k + 1 == begins.size();
                const LineRange lines{.begin = begins[k], .end = last ? no_end : begins[k + 1]};
                const std::size_t begin = line_start_at_or_after(lines.begin);
                const std::size_t end = last ? end_offset : line_start_at_or_after(lines.end);
                const std::string what = std::string(mode_name(mode)) + " from " +
                                         std::to_string(start) + ", part " + std::to_string(k + 1) + " of " +
                                         std::to_string(begins.size()) + " from " + std::to_string(lines.begin) +
                                         ", reads of " + std::to_string(most_per_read) +
                                         (refuse_mappings ? ", not mapped" : ", mapped");
                MemoryFile memory(file);
                ASSERT_EQ(lseek(memory.fd(), static_cast<off_t>(start), SEEK_SET), static_cast<off_t>(start));
                Calls calls;
                calls.refuse_mappings = refuse_mappings;
                calls.most_per_read = most_per_read;
                EngineOptions options;
                options.task_size = 16;
                options.map_from = 0;
                CollectingOutput output;
                const RunResult result = TaskEngine(mode, fastest_kernel(), options, lines).run(memory.fd(), output, calls);
                ASSERT_EQ(result.failure, RunResult::Failure::none) << what;
                const std::string expected =
                    begin < end ? testing::expected_output(mode, file.substr(begin, end - begin)) : "";
                ASSERT_TRUE(output.text == expected) << what << ": " << output.text;
                ASSERT_EQ(lseek(memory.fd(), 0, SEEK_CUR), static_cast<off_t>(end)) << what;
                joined += output.text;
              }
              EXPECT_TRUE(joined == testing::expected_output(mode, file.substr(std::min(start, file.size()))));
            }
          }
        }
      }
    }
  }
}

TEST(TaskEngine, StreamMatchesLineEngineWhateverThreadsReadsAndTasks) {
  // Input that is not a mapped file, read by workers in reads of random
  // sizes: the lines of every read cross task boundaries, long lines span
  // many slots, and a failed read ends it after the bytes before it.
  std::mt19937_64 rng(17);
  for (int round = 0; round < 150; ++round) {
    EngineOptions options = random_options(rng);
    const int start_after = std::uniform_int_distribution<int>(0, 2)(rng);
    options.stream_threshold = start_after == 0 ? 0 : start_after == 1 ? 1000 : no_end;
    const std::size_t size = std::uniform_int_distribution<std::size_t>(0, 300000)(rng);
    const std::string text =
        fit(round % 2 ? random_lines(rng, size) : testing::random_text(rng, size), options);
    std::vector<std::size_t> plan(std::uniform_int_distribution<std::size_t>(1, 5)(rng));
    const std::size_t most_read = std::uniform_int_distribution<int>(0, 1)(rng) ? 100 : 1 << 20;
    for (std::size_t& read : plan) read = std::uniform_int_distribution<std::size_t>(1, most_read)(rng);
    const int error = round % 5 == 0 ? EIO : 0;
    for (const Mode mode : {Mode::plain, Mode::rotate}) {
      for (const Kernel& kernel : available_kernels()) {
        const std::size_t threads_before = threads_before_a_run();
        testing::ScriptedInput input(text, plan, error);
        CollectingOutput output;
        const RunResult result = TaskEngine(mode, kernel, options).run(input, output);
        ASSERT_TRUE(output.text == testing::expected_output(mode, text))
            << kernel.name << " " << describe(options, mode, 0) << ", stream threshold "
            << options.stream_threshold << ", round " << round;
        ASSERT_EQ(result.failure, error ? RunResult::Failure::read : RunResult::Failure::none);
        ASSERT_EQ(result.error, error);
        if (!keyfold_emulator[0]) {
          ASSERT_TRUE(threads_settle_back_to(threads_before)) << "a worker is left";
        }
      }
    }
  }
}

TEST(TaskEngine, StreamWriteErrorEndsItOnce) {
  std::mt19937_64 rng(18);
  const std::string text = random_lines(rng, 3 << 20);
  const EngineOptions options = pipe_workers(4096);
  for (const std::size_t limit : {std::size_t{0}, std::size_t{100000}, std::size_t{2} << 20}) {
    for (const Mode mode : {Mode::plain, Mode::rotate}) {
      testing::ScriptedInput input(text, {70000});
      CollectingOutput output(limit, ENOSPC);
      const RunResult result = TaskEngine(mode, fastest_kernel(), options).run(input, output);
      EXPECT_EQ(result.failure, RunResult::Failure::write);
      EXPECT_EQ(result.error, ENOSPC);
      EXPECT_EQ(output.writes_after_failure, 0u);
      EXPECT_TRUE(output.text == testing::expected_output(mode, text).substr(0, limit)) << limit;
    }
  }
}

// Counts the process's threads at the first write, when the first workers
// have started and none has ended, and the most at any write.
struct CountingOutput final : Output {
  std::size_t threads_at_first_write = 0;
  std::size_t most_threads = 0;
  CollectingOutput collected;
  int write(std::span<const char> bytes) override {
    const std::size_t now = thread_count();
    if (threads_at_first_write == 0) threads_at_first_write = now;
    most_threads = std::max(most_threads, now);
    return collected.write(bytes);
  }
};

// An output that tells a stream how much it holds (PacedInput).
class PacedOutput final : public Output {
 public:
  explicit PacedOutput(Output& output) : output_(output) {}
  int write(std::span<const char> bytes) override {
    const int error = output_.write(bytes);
    {
      const std::lock_guard hold(lock_);
      written_ += bytes.size();
    }
    grew_.notify_all();
    return error;
  }
  // Waits until `size` bytes are out; false if that takes past a bound
  // that only a writer stuck for good reaches.
  bool wait_for(std::size_t size) {
    std::unique_lock hold(lock_);
    return grew_.wait_for(hold, std::chrono::seconds(30), [&] { return written_ >= size; });
  }

 private:
  Output& output_;
  std::mutex lock_;
  std::condition_variable grew_;
  std::size_t written_ = 0;
};

// A stream that, after its first `fast_start` bytes, gives its next bytes
// only once `output` holds what one thread would have let out of those
// before them (at least their whole lines): from there on the writer waits
// for every task's input, never for a worker that lags, however loaded the
// machine.
class PacedInput final : public Input {
 public:
  PacedInput(Mode mode, std::string data, std::size_t fast_start, PacedOutput& output)
      : mode_(mode), data_(data), fast_start_(fast_start), output_(output), input_(std::move(data), {1000}) {}
  ReadResult read(std::span<char> into) override {
    if (read_ >= fast_start_) {
      const std::size_t lines = data_.rfind('\n', read_ == 0 ? 0 : read_ - 1);
      const std::size_t whole = lines == std::string::npos || read_ == 0 ? 0 : lines + 1;
      if (!output_.wait_for(testing::expected_output(mode_, data_.substr(0, whole)).size())) return {0, ETIMEDOUT};
    }
    const ReadResult got = input_.read(into);
    read_ += got.bytes;
    return got;
  }

 private:
  const Mode mode_;
  const std::string data_;
  const std::size_t fast_start_;
  PacedOutput& output_;
  std::size_t read_ = 0;
  testing::ScriptedInput input_;
};

// Workers for `threads` on any input, in tasks of 1 KiB, for counting them.
EngineOptions small_tasks_on(unsigned threads) {
  EngineOptions options = every_way_open(threads, 1024);
  options.stream_threshold = 0;
  return options;
}

// Whether the memory there is allows the workers asked for: a cgroup filled
// with page cache the kernel has not yet taken back, on a busy machine,
// may allow fewer.
bool memory_allows_workers(const EngineOptions& options) {
  return workers_within_memory(options.threads, options.task_size, obtainable_memory()) >= options.threads;
}

TEST(TaskEngine, WorkersAreAsManyAsTheThreadsSetAndNoneForOne) {
  // KEYFOLD_THREADS=1 is the calling thread alone; from 2 on, that many
  // workers, which the memory allows here, from a file or a stream, in
  // either mode.
  if (keyfold_emulator[0]) GTEST_SKIP() << "the emulator's own threads come and go";
  std::mt19937_64 rng(27);
  const std::string text = short_lines(rng, 400'000);
  int short_of_memory = 0;
  for (const unsigned threads : {1u, 2u, 3u, 5u}) {
    const EngineOptions options = small_tasks_on(threads);
    for (const Mode mode : {Mode::plain, Mode::rotate}) {
      for (const bool stream : {false, true}) {
        // A round the memory allows fewer workers for shows nothing of the
        // count asked for.
        if (!memory_allows_workers(options)) {
          ++short_of_memory;
          continue;
        }
        const std::size_t before = threads_before_a_run();
        CountingOutput output;
        MemoryFile file(text);
        ASSERT_EQ(lseek(file.fd(), 0, SEEK_SET), 0);
        testing::ScriptedInput input(text, {5000});
        const RunResult result = stream ? TaskEngine(mode, fastest_kernel(), options).run(input, output)
                                        : TaskEngine(mode, fastest_kernel(), options).run(file.fd(), output);
        const std::string what = describe(options, mode, 0) + (stream ? " from a stream" : " from a file");
        ASSERT_EQ(result.failure, RunResult::Failure::none) << what;
        ASSERT_TRUE(output.collected.text == testing::expected_output(mode, text)) << what;
        const unsigned workers = threads > 1 ? threads : 0;
        EXPECT_EQ(output.threads_at_first_write, before + workers) << what;
        EXPECT_TRUE(threads_settle_back_to(before)) << what << ": a worker is left";
      }
    }
  }
  if (short_of_memory == 16) GTEST_SKIP() << "the memory there is allows fewer workers than asked for";
}

// The fastest kernel, a fifth of a millisecond late on every call: workers
// slower than anything the writer does, so that the writer waits for tasks
// whose input is there.
void late_lowercase(char* to, const char* from, std::size_t size, bool at_line_start) {
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  fastest_kernel().lowercase_first_fields(to, from, size, at_line_start);
}
RotateProgress late_rotate(char* out, const char* data, std::size_t size) {
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  return fastest_kernel().rotate_lines(out, data, size);
}
const Kernel late_kernel{"late", late_lowercase, late_rotate};

TEST(TaskEngine, WorkersIntoAFileStartAtTwoAndMoreJoinWhileTheWriterWaits) {
  // Into a regular file two workers start, from a file or a stream, in
  // either mode; more join while the writer waits for results whose input
  // is there, up to the number set, more than the ring's six slots: the
  // bytes stay the same. A writer waiting for a slow stream starts none,
  // however long the stream, and whether the workers start with its first
  // task or after it has shown itself long.
  if (keyfold_emulator[0]) GTEST_SKIP() << "the emulator's own threads come and go";
  std::mt19937_64 rng(28);
  const std::string text = short_lines(rng, 400'000);
  const EngineOptions options = small_tasks_on(8);
  if (!memory_allows_workers(options)) GTEST_SKIP() << "the memory there is allows fewer workers than asked for";
  const MemoryFile file_out("");  // what the engine plans for; the bytes go to the output
  for (const Mode mode : {Mode::plain, Mode::rotate}) {
    const std::string expected = testing::expected_output(mode, text);
    for (const Kernel* kernel : {&fastest_kernel(), &late_kernel}) {
      const std::size_t before = threads_before_a_run();
      CountingOutput from_file;
      MemoryFile file(text);
      ASSERT_EQ(lseek(file.fd(), 0, SEEK_SET), 0);
      ASSERT_EQ(TaskEngine(mode, *kernel, options, {}, file_out.fd()).run(file.fd(), from_file).failure,
                RunResult::Failure::none);
      EXPECT_TRUE(from_file.collected.text == expected) << kernel->name;
      EXPECT_EQ(from_file.threads_at_first_write, before + file_first_workers) << "from a file, " << kernel->name;
      if (kernel == &late_kernel) {
        EXPECT_EQ(from_file.most_threads, before + options.threads) << "late workers";
      }
      EXPECT_TRUE(threads_settle_back_to(before)) << "a worker is left";
    }

    const std::string slow_text = text.substr(0, 60'000);
    for (const std::size_t fast_start : {std::size_t{0}, std::size_t{20'000}}) {
      EngineOptions from_later = options;
      from_later.stream_threshold = fast_start;
      const std::size_t before = threads_before_a_run();
      CountingOutput from_stream;
      PacedOutput paced(from_stream);
      PacedInput slow(mode, slow_text, fast_start, paced);
      ASSERT_EQ(TaskEngine(mode, fastest_kernel(), from_later, {}, file_out.fd()).run(slow, paced).failure,
                RunResult::Failure::none);
      EXPECT_TRUE(from_stream.collected.text == testing::expected_output(mode, slow_text));
      EXPECT_EQ(from_stream.most_threads, before + file_first_workers) << "from a slow stream after " << fast_start;
      EXPECT_TRUE(threads_settle_back_to(before)) << "a worker is left";
    }
  }
}

// Output that tells a waiting thread how much it holds.
struct WatchedOutput final : Output {
  std::mutex lock;
  std::condition_variable grew;
  CollectingOutput collected;
  int write(std::span<const char> bytes) override {
    int error = 0;
    {
      const std::lock_guard hold(lock);
      error = collected.write(bytes);
    }
    grew.notify_all();
    return error;
  }
};

// A stream whose read after its data waits until `output` holds `expected`
// bytes, then ends it: a read waiting for more input must not hold back
// what came before. The wait is bounded only so that a writer stuck in the
// read fails the test instead of hanging it.
class InputWaitingForOutput final : public Input {
 public:
  InputWaitingForOutput(std::string data, WatchedOutput& output, std::size_t expected)
      : input_(std::move(data), {1000}), output_(output), expected_(expected) {}
  ReadResult read(std::span<char> into) override {
    const ReadResult got = input_.read(into);
    if (got.bytes > 0) return got;
    std::unique_lock hold(output_.lock);
    output_.grew.wait_for(hold, std::chrono::seconds(30),
                          [this] { return output_.collected.text.size() >= expected_; });
    out_before_the_end_ = output_.collected.text.size();
    return got;
  }
  // The bytes out when the read after the data ended.
  std::size_t out_before_the_end() const { return out_before_the_end_; }

 private:
  testing::ScriptedInput input_;
  WatchedOutput& output_;
  const std::size_t expected_;
  std::size_t out_before_the_end_ = 0;
};

TEST(TaskEngine, StreamTasksGoOutWhileTheReadAfterThemWaits) {
  // Workers slower than the writer, so that it waits for tasks a worker
  // has: it must not take a read of its own, which may wait for input,
  // while the tasks before are still to go out. What one thread lets out
  // before the end of input is out before it with workers too.
  std::mt19937_64 rng(29);
  const std::string text = short_lines(rng, 60'000);
  for (const Mode mode : {Mode::plain, Mode::rotate}) {
    WatchedOutput alone;
    InputWaitingForOutput read_alone(text, alone, 0);
    ASSERT_EQ(TaskEngine(mode, late_kernel, small_tasks_on(1)).run(read_alone, alone).failure,
              RunResult::Failure::none);
    ASSERT_GT(read_alone.out_before_the_end(), 0u);
    // Which thread takes the last read is down to the scheduler: a few
    // rounds give a writer that takes it many chances to.
    for (int round = 0; round < 5; ++round) {
      WatchedOutput output;
      InputWaitingForOutput input(text, output, read_alone.out_before_the_end());
      ASSERT_EQ(TaskEngine(mode, late_kernel, small_tasks_on(2)).run(input, output).failure,
                RunResult::Failure::none);
      ASSERT_EQ(input.out_before_the_end(), read_alone.out_before_the_end()) << "out when the input ended";
      ASSERT_TRUE(output.collected.text == testing::expected_output(mode, text));
    }
  }
}

TEST(TaskEngine, PartGetsWorkersByItsOwnSize) {
  // A part below the threshold runs on the calling thread wherever it lies
  // in a file above it, as the last part does; the whole file gets workers.
  if (keyfold_emulator[0]) GTEST_SKIP() << "the emulator's own threads come and go";
  std::mt19937_64 rng(33);
  const std::string text = short_lines(rng, 400'000);
  EngineOptions options = small_tasks_on(3);
  options.threshold = 100'000;
  if (!memory_allows_workers(options)) GTEST_SKIP() << "the memory there is allows fewer workers than asked for";
  const struct {
    LineRange lines;
    unsigned workers;
  } cases[] = {{{0, 50'000}, 0}, {{200'000, 250'000}, 0}, {{350'000, no_end}, 0}, {{}, 3}};
  for (const auto& [lines, workers] : cases) {
    const std::size_t before = threads_before_a_run();
    CountingOutput output;
    MemoryFile file(text);
    ASSERT_EQ(lseek(file.fd(), 0, SEEK_SET), 0);
    const RunResult result = TaskEngine(Mode::plain, fastest_kernel(), options, lines).run(file.fd(), output);
    const std::string what = "lines from " + std::to_string(lines.begin) + " to " + std::to_string(lines.end);
    ASSERT_EQ(result.failure, RunResult::Failure::none) << what;
    EXPECT_EQ(output.threads_at_first_write, before + workers) << what;
    EXPECT_TRUE(threads_settle_back_to(before)) << what << ": a worker is left";
  }
}

TEST(TaskEngine, PipeWaitsInterruptedGoOn) {
  // From a pipe each read waits for the pipe or for a stop; a signal handled
  // meanwhile breaks the wait off with EINTR, which is no error.
  struct InterruptingCalls final : SystemCalls {
    int poll(pollfd* fds, nfds_t count, int timeout) override {
      if (++polls % 2 == 1) {
        errno = EINTR;
        return -1;
      }
      return SystemCalls::poll(fds, count, timeout);
    }
    std::atomic<int> polls{0};
  };
  std::mt19937_64 rng(26);
  const std::string text = short_lines(rng, 60'000);  // within a pipe's 64 KiB
  const EngineOptions options = pipe_workers(1024);
  for (const Mode mode : {Mode::plain, Mode::rotate}) {
    const int in = testing::pipe_holding(text).read_end;
    InterruptingCalls calls;
    CollectingOutput output;
    const RunResult result = TaskEngine(mode, fastest_kernel(), options).run(in, output, calls);
    close(in);
    EXPECT_EQ(result.failure, RunResult::Failure::none) << mode_name(mode);
    EXPECT_TRUE(output.text == testing::expected_output(mode, text)) << mode_name(mode);
    EXPECT_GT(calls.polls, 2);
  }
}

TEST(TaskEngine, PipeWithoutAWayToStopItsReadsIsReadByTheCallingThread) {
  // Where no event descriptor can be made, a worker blocked in a read could
  // not be joined: the calling thread reads alone, the same bytes, and a
  // write error ends the run while the pipe is quiet.
  struct NoEventCalls final : SystemCalls {
    int eventfd(unsigned, int) override {
      errno = EMFILE;
      return -1;
    }
  };
  // Counts the threads at every write; with `fail_once_drained`, fails the
  // first write made once the pipe `in` is empty, when a worker would wait
  // in a read.
  struct CountingOutput final : Output {
    int write(std::span<const char> bytes) override {
      most_threads = std::max(most_threads, thread_count());
      int unread = 0;
      if (fail_once_drained && ioctl(in, FIONREAD, &unread) == 0 && unread == 0) return EPIPE;
      text.append(bytes.data(), bytes.size());
      return 0;
    }
    std::string text;
    std::size_t most_threads = 0;
    int in = -1;
    bool fail_once_drained = false;
  };
  std::mt19937_64 rng(28);
  const std::string text = short_lines(rng, 60'000);  // within a pipe's 64 KiB
  const EngineOptions options = pipe_workers(1024);
  for (const Mode mode : {Mode::plain, Mode::rotate}) {
    const std::string what = mode_name(mode);
    for (const bool quiet : {false, true}) {
      const testing::FilledPipe in = testing::pipe_holding(text, quiet);
      NoEventCalls calls;
      CountingOutput output;
      output.in = in.read_end;
      output.fail_once_drained = quiet;
      const std::size_t threads_before = threads_before_a_run();
      RunResult result;
      std::promise<void> ended;
      std::thread run([&] {
        result = TaskEngine(mode, fastest_kernel(), options).run(in.read_end, output, calls);
        ended.set_value();
      });
      // A run that waits for its input to close is a hang: the pipe is
      // closed to end it, and the test fails.
      const bool hung = ended.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready;
      if (quiet) close(in.write_end);
      run.join();
      close(in.read_end);
      EXPECT_FALSE(hung) << what << ": a write error left it waiting for its input";
      // At the most the thread that runs it (an emulator's own threads may
      // end meanwhile).
      EXPECT_LE(output.most_threads, threads_before + 1) << what << ": workers started";
      if (quiet) {
        EXPECT_EQ(result.failure, RunResult::Failure::write) << what;
        EXPECT_EQ(result.error, EPIPE) << what;
      } else {
        EXPECT_EQ(result.failure, RunResult::Failure::none) << what;
        EXPECT_TRUE(output.text == testing::expected_output(mode, text)) << what;
      }
    }
  }
}

// Output into a regular file, through system calls that report a file
// system with room to spare where the writer reserves the blocks of its
// writes (a memory file is on tmpfs, where it does not), and that refuse the
// reservation or fail a write of the output, as asked. As the write fails,
// and then before every call the run still makes on the output, another
// writer of the file appends a record, as another program may at any
// moment.
class OutputFileCalls final : public SystemCalls {
 public:
  static constexpr std::string_view other_record = "Other's record\n";

  explicit OutputFileCalls(int output_fd)
      : output_fd_(output_fd),
        other_writer_(open(("/proc/self/fd/" + std::to_string(output_fd)).c_str(), O_WRONLY | O_APPEND)) {}
  ~OutputFileCalls() override { close(other_writer_); }

  int fstatfs(int fd, struct statfs* status) override {
    const int got = SystemCalls::fstatfs(fd, status);
    status->f_type = EXT4_SUPER_MAGIC;
    status->f_bsize = 4096;
    status->f_bavail = std::uint64_t{1} << 28;
    return got;
  }
  int fallocate(int fd, int mode, off_t offset, off_t size) override {
    other_writer_appends(fd);
    ++reservations;
    if (refuse_reservation) {
      errno = EOPNOTSUPP;
      return -1;
    }
    return SystemCalls::fallocate(fd, mode, offset, size);
  }
  ssize_t write(int fd, const void* buffer, std::size_t size) override {
    other_writer_appends(fd);
    if (fd == output_fd_) {
      sigset_t held;
      pthread_sigmask(SIG_BLOCK, nullptr, &held);
      writes_open_to_signals += sigismember(&held, SIGTERM) != 1;
      if (writes + 1 == change_at) change();
    }
    if (fd == output_fd_ && ++writes == fail_at) {
      failed_write_size = size;
      other_writer_appends(fd);
      errno = ENOSPC;
      return -1;
    }
    return SystemCalls::write(fd, buffer, size);
  }
  int fstat(int fd, struct stat* status) override {
    other_writer_appends(fd);
    return SystemCalls::fstat(fd, status);
  }
  off_t lseek(int fd, off_t offset, int whence) override {
    other_writer_appends(fd);
    return SystemCalls::lseek(fd, offset, whence);
  }
  int ftruncate(int fd, off_t size) override {
    other_writer_appends(fd);
    return SystemCalls::ftruncate(fd, size);
  }

  int writes = 0;
  int writes_open_to_signals = 0;  // made while a signal could end the run
  int reservations = 0;
  int fail_at = 0;
  int change_at = 0;            // the write before which `change` is made
  std::function<void()> change;  // as another program changes the input
  std::size_t failed_write_size = 0;
  int others_records = 0;  // appended by the other writer
  bool refuse_reservation = false;

 private:
  void other_writer_appends(int fd) {
    if (fd != output_fd_ || failed_write_size == 0) return;
    if (::write(other_writer_, other_record.data(), other_record.size()) != static_cast<ssize_t>(other_record.size())) {
      std::abort();
    }
    ++others_records;
  }

  const int output_fd_;
  const int other_writer_;
};

TEST(TaskEngine, OutputFileGetsTheSameBytesAndAPrefixOnFailure) {
  std::mt19937_64 rng(23);
  // Lines that fit a task; and one longer than a slot half way, which is
  // read and written apart from the tasks.
  std::string short_lines = testing::random_text(rng, 1'500'000);
  for (std::size_t at = 0; at < short_lines.size(); at += std::uniform_int_distribution<std::size_t>(1, 80)(rng)) {
    short_lines[at] = '\n';
  }
  const std::string long_lines =
      short_lines.substr(0, 700'000) + std::string(40'000, 'x') + short_lines.substr(700'000);
  // Rotated, a fifth of their size: most of the space reserved for the
  // output is left over.
  std::string spaced_lines;
  while (spaced_lines.size() < 1'000'000) spaced_lines += "Key" + std::string(40, ' ') + "Value\n";
  // The input from an offset, a part of it, writes interrupted or short:
  // the same bytes.
  const struct {
    const std::string* text;
    int fail_at;
    bool refuse_reservation;
    off_t start = 0;
    int interrupt_at = 0;
    std::size_t most_per_write = std::numeric_limits<std::size_t>::max();
    std::size_t part_begin = 0;
    bool reservation_runs_out = false;
  } cases[] = {{&short_lines, 0, false}, {&short_lines, 1, false}, {&short_lines, 9, false},
               {&short_lines, 60, false}, {&short_lines, 0, true},  {&short_lines, 9, true},
               {&long_lines, 0, false},   {&long_lines, 3, false}};
  for (const auto& c : cases) {
    for (const unsigned threads : {1u, 4u}) {
      for (const Mode mode : {Mode::plain, Mode::rotate}) {
        const std::string what = std::string(c.text == &long_lines ? "long lines" : "short lines") +
                                 (mode == Mode::rotate ? " -c" : "") + ", write " + std::to_string(c.fail_at) +
                                 " failing" + (c.refuse_reservation ? ", no reservation" : "") + ", " +
                                 std::to_string(threads) + " threads";
        MemoryFile input(*c.text);
        ASSERT_EQ(lseek(input.fd(), 0, SEEK_SET), 0);
        MemoryFile out("Head\n");
        OutputFileCalls calls(out.fd());
        calls.fail_at = c.fail_at;
        calls.refuse_reservation = c.refuse_reservation;
        EngineOptions options = every_way_open(threads, 8192);
        FdOutput output(out.fd(), calls);
        const RunResult result =
            TaskEngine(mode, fastest_kernel(), options, {}, out.fd()).run(input.fd(), output, calls);
        std::string got = file_contents(out.fd());
        // What the other writer appended after the failure is all there, at
        // the end, where it went.
        std::string others;
        for (int i = 0; i < calls.others_records; ++i) others += OutputFileCalls::other_record;
        ASSERT_GE(got.size(), others.size()) << what;
        EXPECT_TRUE(got.substr(got.size() - others.size()) == others) << what << ": the other writer's records cut";
        got.resize(got.size() - others.size());
        const std::string expected = "Head\n" + testing::expected_output(mode, *c.text);
        EXPECT_EQ(lseek(out.fd(), 0, SEEK_CUR), static_cast<off_t>(got.size())) << what;
        if (c.fail_at > 0) {
          EXPECT_EQ(result.failure, RunResult::Failure::write) << what;
          EXPECT_EQ(result.error, ENOSPC) << what;
          EXPECT_TRUE(got == expected.substr(0, got.size())) << what;
          EXPECT_LT(got.size(), expected.size()) << what;
        } else {
          EXPECT_EQ(result.failure, RunResult::Failure::none) << what;
          EXPECT_TRUE(got == expected) << what;
        }
        EXPECT_GT(calls.reservations, 0) << what;
        // Nothing reserved is left past the end but what the failed write
        // had reserved: giving that back would cut the other writer's.
        struct stat status;
        ASSERT_EQ(fstat(out.fd(), &status), 0);
        const std::size_t file_size = got.size() + others.size();
        EXPECT_LE(static_cast<std::size_t>(status.st_blocks) * 512,
                  (file_size / page_size() + 1) * page_size() + calls.failed_write_size)
            << what;
      }
    }
  }
}

TEST(TaskEngine, OutputFileWithBytesPastItsOffsetIsWrittenInOrder) {
  // Bytes past the output's offset stay, as writing in order leaves them,
  // also when a write fails part way.
  std::mt19937_64 rng(24);
  const std::string text = random_lines(rng, 1'000'000);
  const std::string old = "Head\n" + std::string(2'000'000, 'z');
  for (const int fail_at : {0, 1, 5}) {
    for (const Mode mode : {Mode::plain, Mode::rotate}) {
      const std::string what = std::string(mode_name(mode)) + ", write " +
                               std::to_string(fail_at) + " failing";
      MemoryFile input(text);
      ASSERT_EQ(lseek(input.fd(), 0, SEEK_SET), 0);
      MemoryFile out(old);
      ASSERT_EQ(lseek(out.fd(), 5, SEEK_SET), 5);
      OutputFileCalls calls(out.fd());
      calls.fail_at = fail_at;
      EngineOptions options = every_way_open(4, 8192);
      FdOutput output(out.fd(), calls);
      const RunResult result =
          TaskEngine(mode, fastest_kernel(), options, {}, out.fd()).run(input.fd(), output, calls);
      const off_t written_to = lseek(out.fd(), 0, SEEK_CUR);
      ASSERT_GE(written_to, 5) << what;
      const std::string written = testing::expected_output(mode, text).substr(0, written_to - 5);
      std::string others;
      for (int i = 0; i < calls.others_records; ++i) others += OutputFileCalls::other_record;
      // The other writer appends at the end, past the old bytes.
      EXPECT_TRUE(file_contents(out.fd()) == "Head\n" + written + old.substr(5 + written.size()) + others) << what;
      if (fail_at > 0) {
        EXPECT_EQ(result.failure, RunResult::Failure::write) << what;
        EXPECT_GT(calls.others_records, 0) << what;
      } else {
        EXPECT_EQ(result.failure, RunResult::Failure::none) << what;
        EXPECT_EQ(written_to, static_cast<off_t>(5 + testing::expected_output(mode, text).size())) << what;
      }
    }
  }
}

TEST(TaskEngine, RestOfAFileChangedUnderItGoesThroughTheWriter) {
  // After a task finds the file cut under it, what is read on goes out
  // through the writer like the tasks: into a file on ext4 every write with
  // its blocks reserved and the signals held.
  if (const char* why = testing::why_file_cuts_are_fatal()) GTEST_SKIP() << why;
  std::mt19937_64 rng(27);
  const std::string old = short_lines(rng, 1'500'000);
  const std::size_t cut = 1'200'000;
  for (const unsigned threads : {1u, 4u}) {
    for (const Mode mode : {Mode::plain, Mode::rotate}) {
      const std::string what = std::string(mode_name(mode)) + ", " +
                               std::to_string(threads) + " threads";
      MemoryFile input(old);
      ASSERT_EQ(lseek(input.fd(), 0, SEEK_SET), 0);
      MemoryFile out("");
      OutputFileCalls calls(out.fd());
      FileRun run;
      calls.change_at = 3;
      calls.change = [&] {
        run.changed_at = lseek(input.fd(), 0, SEEK_CUR);
        testing::apply_change(testing::ChangeKind::cut, input.fd(), old, 0, cut);
      };
      EngineOptions options = every_way_open(threads, 8192);
      FdOutput output(out.fd(), calls);
      run.result = TaskEngine(mode, fastest_kernel(), options, {}, out.fd()).run(input.fd(), output, calls);
      run.offset = lseek(input.fd(), 0, SEEK_CUR);
      run.output = file_contents(out.fd());
      ASSERT_GE(run.changed_at, 0) << what;
      EXPECT_EQ(testing::check_changed_run(mode, old, testing::ChangeKind::cut, cut, run), "") << what;
      EXPECT_GT(calls.writes, 3) << what << ": nothing read on after the change";
      EXPECT_EQ(calls.writes_open_to_signals, 0) << what;
    }
  }
}

TEST(TaskEngine, WorkersFitTheMemoryThereIs) {
  constexpr std::size_t task = EngineOptions::default_task_size;
  EXPECT_EQ(workers_within_memory(8, task, 8 << 20), 0u) << "a small cgroup: the calling thread alone";
  EXPECT_EQ(workers_within_memory(8, task, std::numeric_limits<std::size_t>::max()), 8u);
  // However many are asked for, the process stays within 64 MiB: each worker
  // holds two slots of twice a task and a task's input pages in flight.
  const unsigned most = workers_within_memory(1024, task, std::numeric_limits<std::size_t>::max());
  EXPECT_GE(most, 8u);
  EXPECT_LE((16 << 20) + most * 6 * task, std::size_t{64} << 20);
  EXPECT_LE(workers_within_memory(1024, task, 24 << 20), workers_within_memory(1024, task, 48 << 20));
}

// A signal sent to the process must not end it in a worker, while the
// writer holds signals across a write; the faults a worker's own work
// raises stay open (the bus guard catches SIGBUS).
TEST(Crew, WorkersTakeNoSignalButTheirOwnFaults) {
  struct MaskOfWorkers final : Work {
    std::mutex lock;
    std::vector<sigset_t> masks;
    void work() override {
      sigset_t mask;
      pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      const std::lock_guard hold(lock);
      masks.push_back(mask);
    }
    void stop() override {}
  } work;
  sigset_t before, after;
  pthread_sigmask(SIG_BLOCK, nullptr, &before);
  {
    // A worker that joins later as well as the first.
    Crew crew(work, 3, 2);
    crew.keep_up(2, 4);
    ASSERT_EQ(crew.size(), 3u);
  }
  pthread_sigmask(SIG_BLOCK, nullptr, &after);
  ASSERT_EQ(work.masks.size(), 3u);
  const std::vector<int> faults = {SIGBUS, SIGSEGV, SIGFPE, SIGILL};
  for (const sigset_t& mask : work.masks) {
    for (int signal = 1; signal < 32; ++signal) {
      if (signal == SIGKILL || signal == SIGSTOP) continue;
      const bool fault = std::find(faults.begin(), faults.end(), signal) != faults.end();
      EXPECT_EQ(sigismember(&mask, signal), fault ? 0 : 1) << strsignal(signal);
    }
    // qemu-user keeps real-time signals of its own, which a program it runs
    // cannot block.
    if (keyfold_emulator[0]) continue;
    EXPECT_EQ(sigismember(&mask, SIGRTMIN), 1);
    EXPECT_EQ(sigismember(&mask, SIGRTMAX), 1);
  }
  for (int signal = 1; signal <= SIGRTMAX; ++signal) {
    EXPECT_EQ(sigismember(&after, signal), sigismember(&before, signal)) << "the caller's mask, signal " << signal;
  }
}

// One worker joins each time the writer finds the task it waits for not
// ready while the input is there for a task a worker, once the tasks cut
// before the last one joined are out of the way, up to the most the crew
// may have; counted from the task the crew starts at.
TEST(Crew, GrowsByOneWhenTheWriterWaitsForBusyWorkersUpToItsMost) {
  struct IdleWork final : Work {
    std::mutex lock;
    std::condition_variable stopped;
    bool stopping = false;
    void work() override {
      std::unique_lock hold(lock);
      stopped.wait(hold, [this] { return stopping; });
    }
    void stop() override {
      {
        const std::lock_guard hold(lock);
        stopping = true;
      }
      stopped.notify_all();
    }
  };
  struct Wait {
    std::int64_t task;
    std::int64_t cut_before;
    std::size_t workers;
  };
  // A stream's crew counts its tasks from its own first: its ring starts
  // with it.
  const Wait waits[] = {
      {0, 2, 2},    // the first tasks, cut as the first workers start
      {1, 3, 2},    //
      {2, 3, 2},    // one task cut for two workers: the input is slow to come
      {2, 4, 3},    //
      {4, 7, 3},    // tasks 3 and 4 may have been cut before the third joined
      {5, 7, 3},    // two cut for three workers
      {5, 8, 4},    //
      {9, 13, 5},   //
      {20, 40, 5},  // the most
  };
  {
    IdleWork work;
    Crew crew(work, 5, 2);
    EXPECT_EQ(crew.size(), 2u);
    for (const auto& [task, cut_before, workers] : waits) {
      crew.keep_up(task, cut_before);
      EXPECT_EQ(crew.size(), workers) << "task " << task << " waited for, " << cut_before << " cut";
    }
  }
  // All at once: none joins.
  IdleWork all;
  {
    Crew crew(all, 3, 3);
    crew.keep_up(5, 10);
    EXPECT_EQ(crew.size(), 3u);
  }
}

// Tasks of nothing but their numbers, each filled with the thread that
// filled it; workers wait at their start until let go.
class GatedCutter {
 public:
  struct Task {
    std::int64_t number = 0;
    bool last = false;
    std::thread::id filled_by;
  };
  struct Cut {
    std::int64_t number = 0;
    bool last = false;
  };
  struct Scratch {};

  static constexpr bool cut_waits_for_input = false;

  explicit GatedCutter(std::int64_t last) : last_(last) {}
  // Each worker asks for its scratch first; the thread that made the
  // tasks is never held.
  Scratch scratch() const {
    if (std::this_thread::get_id() != maker_) {
      std::unique_lock hold(lock_);
      opened_.wait(hold, [this] { return open_; });
    }
    return {};
  }
  std::size_t slot_bytes() const { return 16; }
  bool cut_off() const { return false; }
  Cut cut(const Scratch&, Cutting& cutting) {
    const Cut cut{next_, next_ == last_};
    ++next_;
    if (cut.last) cutting = Cutting::over;
    return cut;
  }
  void fill(Slot<Task>& slot, const Cut& cut) { slot.task = {cut.number, cut.last, std::this_thread::get_id()}; }
  static bool ends_cutting(const Cut& cut) { return cut.last; }
  void between_tasks() {}

  void let_go() {
    {
      const std::lock_guard hold(lock_);
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  const std::int64_t last_;
  const std::thread::id maker_ = std::this_thread::get_id();
  std::int64_t next_ = 0;
  mutable std::mutex lock_;
  mutable std::condition_variable opened_;
  bool open_ = false;
};

TEST(Crew, WriterDoesTheTasksNoWorkerHasBegun) {
  // Workers that do not run, as a busy process on their CPUs may keep them
  // off for a time slice: the writer cuts and fills every task itself, in
  // order, rather than wait for them.
  GatedCutter cutter(9);
  Tasks<GatedCutter> tasks(cutter, 6);
  struct LetGo {
    GatedCutter& cutter;
    ~LetGo() { cutter.let_go(); }
  };
  Crew crew(tasks, 2, 2);
  const LetGo let_go{cutter};  // before the crew is joined, on every way out
  for (std::int64_t task = 0;; ++task) {
    const Slot<GatedCutter::Task>& slot = tasks.result(task, crew);
    EXPECT_EQ(slot.task.number, task);
    EXPECT_EQ(slot.task.filled_by, std::this_thread::get_id()) << "task " << task;
    if (slot.task.last) break;
    tasks.release(task);
  }
}

TEST(Crew, PlanStartsTwoIntoAFileAndAllElsewhere) {
  const struct {
    unsigned most;
    bool into_file;
    unsigned first;
    std::size_t slots;
  } plans[] = {{0, false, 0, 1}, {0, true, 0, 1},  {1, true, 1, 4},
               {2, true, 2, 6},  {8, true, 2, 6},  {8, false, 8, 18}};
  for (const auto& p : plans) {
    const CrewPlan plan = plan_crew(p.most, p.into_file);
    EXPECT_EQ(plan.first_workers, p.first) << p.most << (p.into_file ? " into a file" : "");
    EXPECT_EQ(plan.slots, p.slots) << p.most << (p.into_file ? " into a file" : "");
  }
}

}  // namespace
}  // namespace keyfold
