// Descriptor I/O under interrupted, short, non-blocking and failing calls,
// with the fast engine running on top.
#include "fd_io.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "stream_engine.hpp"
#include "task_engine.hpp"
#include "test_streams.hpp"

namespace keyfold {
namespace {

// Descriptor 0 reads from `input`, descriptor 1 writes to `output`.
class FakeCalls final : public SystemCalls {
 public:
  std::string input, output;
  std::size_t read_size = 1 << 20;  // most bytes one read returns
  std::size_t write_size = 1 << 20; // most bytes one write takes
  bool interrupt_every_other = false;
  bool would_block_every_other = false;
  std::size_t fail_read_after = std::string::npos;
  std::size_t fail_write_after = std::string::npos;
  int polls = 0, calls = 0;
  int writes_after_failure = 0;

  ssize_t read(int, void* buffer, std::size_t size) override {
    if (int error = hiccup()) return fail(error);
    if (offset_ >= fail_read_after) return fail(EIO);
    const std::size_t n =
        std::min({size, read_size, input.size() - offset_, fail_read_after - offset_});
    std::memcpy(buffer, input.data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(int, const void* buffer, std::size_t size) override {
    if (write_failed_) ++writes_after_failure;
    if (int error = hiccup()) return fail(error);
    if (output.size() >= fail_write_after) {
      write_failed_ = true;
      return fail(ENOSPC);
    }
    const std::size_t n = std::min({size, write_size, fail_write_after - output.size()});
    output.append(static_cast<const char*>(buffer), n);
    return static_cast<ssize_t>(n);
  }

  int poll(pollfd* fds, nfds_t, int) override {
    ++polls;
    if (polls % 2) return fail(EINTR);  // poll itself may be interrupted
    fds->revents = fds->events;
    ready_ = true;
    return 1;
  }

 private:
  static int fail(int error) {
    errno = error;
    return -1;
  }
  int hiccup() {
    const bool odd = calls++ % 2 == 0;
    if (interrupt_every_other && odd) return EINTR;
    if (would_block_every_other && odd) {
      if (!ready_) return EAGAIN;
      ready_ = false;  // the next would-block needs a poll again
    }
    return 0;
  }
  std::size_t offset_ = 0;
  bool ready_ = false;
  bool write_failed_ = false;
};

struct Outcome {
  std::string output;
  RunResult result;
};

Outcome run_over(FakeCalls& calls, Mode mode) {
  FdInput input(0, calls);
  FdOutput output(1, calls);
  const RunResult result = StreamEngine(mode, fastest_kernel()).run(input, output);
  return {calls.output, result};
}

std::string sample_text() {
  std::string text;
  for (int i = 0; i < 12000; ++i) text += "Key" + std::to_string(i) + "  Value " + std::to_string(i) + "\n";
  return text + "LAST Line";
}

TEST(FdIo, HardConditionsGiveTheSameBytes) {
  struct Condition {
    const char* name;
    void (*apply)(FakeCalls&);
  };
  const Condition conditions[] = {
      {"one-byte reads", [](FakeCalls& c) { c.read_size = 1; }},
      {"three-byte writes", [](FakeCalls& c) { c.write_size = 3; }},
      {"EINTR every other call", [](FakeCalls& c) { c.interrupt_every_other = true; }},
      {"EAGAIN then readiness", [](FakeCalls& c) { c.would_block_every_other = true; }},
      {"all at once",
       [](FakeCalls& c) {
         c.read_size = 7;
         c.write_size = 3;
         c.would_block_every_other = true;
       }},
  };
  const std::string text = sample_text();
  for (const Condition& condition : conditions) {
    for (const Mode mode : {Mode::plain, Mode::rotate}) {
      FakeCalls calls;
      calls.input = text;
      condition.apply(calls);
      const Outcome got = run_over(calls, mode);
      EXPECT_EQ(got.result.failure, RunResult::Failure::none) << condition.name;
      EXPECT_EQ(got.output, testing::expected_output(mode, text)) << condition.name;
      if (calls.would_block_every_other) {
        EXPECT_GT(calls.polls, 0) << condition.name;
      }
    }
  }
}

TEST(FdIo, ReadErrorAfterNBytesKeepsEverythingBefore) {
  const std::string text = sample_text();
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{17}, std::size_t{65536},
                              std::size_t{70001}}) {
    for (const Mode mode : {Mode::plain, Mode::rotate}) {
      FakeCalls calls;
      calls.input = text;
      calls.fail_read_after = n;
      calls.read_size = 4096;
      const Outcome got = run_over(calls, mode);
      EXPECT_EQ(got.result.failure, RunResult::Failure::read) << n;
      EXPECT_EQ(got.result.error, EIO);
      EXPECT_EQ(got.output, testing::expected_output(mode, text.substr(0, n))) << n;
    }
  }
}

TEST(FdIo, WriteErrorAfterNBytesStopsThere) {
  const std::string text = sample_text();
  for (const std::size_t n : {std::size_t{0}, std::size_t{5}, std::size_t{40000}}) {
    for (const Mode mode : {Mode::plain, Mode::rotate}) {
      FakeCalls calls;
      calls.input = text;
      calls.fail_write_after = n;
      calls.write_size = 1000;
      const Outcome got = run_over(calls, mode);
      EXPECT_EQ(got.result.failure, RunResult::Failure::write) << n;
      EXPECT_EQ(got.result.error, ENOSPC);
      EXPECT_EQ(got.output, testing::expected_output(mode, text).substr(0, n)) << n;
      EXPECT_EQ(calls.writes_after_failure, 0) << n;
    }
  }
}

TEST(FdIo, WriteThatTakesNothingIsAnError) {
  // A write that neither takes a byte nor reports why would be tried
  // forever: it is an I/O error at once.
  struct TakesNothing final : SystemCalls {
    int writes = 0;
    ssize_t write(int, const void*, std::size_t) override {
      if (++writes < 1000) return 0;
      errno = ENOSPC;  // so that a loop that tries again ends all the same
      return -1;
    }
  } calls;
  EXPECT_EQ(FdOutput(1, calls).write(std::string_view("Key Value\n")), EIO);
  EXPECT_EQ(calls.writes, 1);
}

// The real calls on a file in memory, with the mapping's calls counted or
// made to fail, or each mapping followed by a page that faults when touched.
class MappingCalls final : public SystemCalls {
 public:
  bool fail_sigaction = false;
  bool fail_mmap = false;
  bool guard_page_after = false;
  int fail_lseek_call = 0;  // this lseek (from 1) fails
  int mmaps = 0, lseeks = 0;

  int sigaction(int signal, const struct sigaction* action, struct sigaction* old) override {
    if (fail_sigaction) {
      errno = EINVAL;
      return -1;
    }
    return SystemCalls::sigaction(signal, action, old);
  }
  void* mmap(void* address, std::size_t size, int protection, int flags, int fd,
             off_t offset) override {
    ++mmaps;
    if (fail_mmap) {
      errno = ENOMEM;
      return MAP_FAILED;
    }
    if (!guard_page_after) return SystemCalls::mmap(address, size, protection, flags, fd, offset);
    // Address space for the mapping and one page more, all inaccessible; the
    // file then mapped over its front.
    const std::size_t reserved = (size + page_size() - 1) / page_size() * page_size() + page_size();
    void* area = ::mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return area;
    void* mapped = ::mmap(area, size, protection, flags | MAP_FIXED, fd, offset);
    if (mapped == MAP_FAILED) {
      ::munmap(area, reserved);
      return mapped;
    }
    reserved_[mapped] = reserved;
    return mapped;
  }
  int munmap(void* address, std::size_t size) override {
    const auto area = reserved_.find(address);
    if (area == reserved_.end()) return SystemCalls::munmap(address, size);
    const std::size_t reserved = area->second;
    reserved_.erase(area);
    return ::munmap(address, reserved);
  }
  off_t lseek(int fd, off_t offset, int whence) override {
    if (++lseeks == fail_lseek_call) {
      errno = ESPIPE;
      return -1;
    }
    return SystemCalls::lseek(fd, offset, whence);
  }

 private:
  std::map<void*, std::size_t> reserved_;
};

// The engine over a mapped file, however small, in tasks of 4 KiB.
RunResult run_mapped(int fd, MappingCalls& calls, Mode mode, testing::CollectingOutput& output) {
  EngineOptions options;
  options.task_size = 4096;
  options.map_from = 0;
  return TaskEngine(mode, fastest_kernel(), options, {}, testing::file_output_to_plan_for()).run(fd, output, calls);
}

Outcome run_mapped_over(MappingCalls& calls, const std::string& text, Mode mode) {
  testing::MemoryFile file(text);
  lseek(file.fd(), 0, SEEK_SET);
  testing::CollectingOutput output;
  const RunResult result = run_mapped(file.fd(), calls, mode, output);
  return {output.text, result};
}

TEST(MappedFile, WithoutTheFaultHandlerTheFileIsRead) {
  const std::string text = sample_text();
  for (const Mode mode : {Mode::plain, Mode::rotate}) {
    MappingCalls calls;
    calls.fail_sigaction = true;
    const Outcome got = run_mapped_over(calls, text, mode);
    EXPECT_EQ(calls.mmaps, 0);
    EXPECT_EQ(got.result.failure, RunResult::Failure::none);
    EXPECT_EQ(got.output, testing::expected_output(mode, text));
  }
}

TEST(MappedFile, WhereMappingFailsTheFileIsRead) {
  // Whole, and in parts that join into the whole: each the lines that start
  // in its range, with ranges that end at a line start, a byte before one
  // and a byte after one.
  const std::string text = sample_text();
  std::vector<std::size_t> ends;
  for (std::size_t at = 997; at < text.size(); at += 997) {
    const std::size_t line_start = text.find('\n', at) + 1;
    for (const std::size_t end : {at, line_start - 1, line_start, line_start + 1}) {
      if (end > (ends.empty() ? 0 : ends.back()) && end < text.size()) ends.push_back(end);
    }
  }
  ends.push_back(text.size());
  for (const Mode mode : {Mode::plain, Mode::rotate}) {
    MappingCalls calls;
    calls.fail_mmap = true;
    const Outcome whole = run_mapped_over(calls, text, mode);
    EXPECT_EQ(whole.result.failure, RunResult::Failure::none);
    EXPECT_EQ(whole.output, testing::expected_output(mode, text));
    testing::MemoryFile file(text);
    std::string joined;
    std::size_t begin = 0;
    for (const std::size_t end : ends) {
      ASSERT_EQ(lseek(file.fd(), 0, SEEK_SET), 0);
      EngineOptions options;
      options.task_size = 4096;
      options.map_from = 0;
      testing::CollectingOutput output;
      const RunResult result =
          TaskEngine(mode, fastest_kernel(), options, {begin, end}, testing::file_output_to_plan_for())
              .run(file.fd(), output, calls);
      ASSERT_EQ(result.failure, RunResult::Failure::none);
      joined += output.text;
      begin = end;
    }
    EXPECT_TRUE(joined == testing::expected_output(mode, text)) << "parts joined";
  }
}

TEST(MappedFile, NothingIsReadPastTheMapping) {
  // The page after the mapping faults when touched, as where nothing is
  // mapped after it; the kernels' reads past their bytes must stay inside.
  for (const std::size_t size : {std::size_t{4096}, std::size_t{8192 - 1}, std::size_t{8192 + 64},
                                 std::size_t{12288 - 100}, std::size_t{16384 - 130}}) {
    // Ending in a short line, whose rotation copies whole words from it.
    std::string text;
    while (text.size() + 40 < size) text += "Key" + std::to_string(text.size()) + " Value\n";
    text += std::string(size - text.size() - 5, 'x') + "\nA B\n";
    for (const Mode mode : {Mode::plain, Mode::rotate}) {
      MappingCalls calls;
      calls.guard_page_after = true;
      const Outcome got = run_mapped_over(calls, text, mode);
      EXPECT_EQ(calls.mmaps, 1);
      EXPECT_EQ(got.result.failure, RunResult::Failure::none);
      EXPECT_EQ(got.output, testing::expected_output(mode, text)) << size;
    }
  }
}

TEST(MappedFile, LostOffsetIsAReadError) {
  // The offset found at the start, then the one kept ahead of the output.
  const std::string text = sample_text();
  for (const int failing : {1, 2}) {
    MappingCalls calls;
    calls.fail_lseek_call = failing;
    const Outcome got = run_mapped_over(calls, text, Mode::plain);
    if (failing == 1) {  // nothing mapped: the file is read
      EXPECT_EQ(calls.mmaps, 0);
      EXPECT_EQ(got.result.failure, RunResult::Failure::none);
      EXPECT_EQ(got.output, testing::expected_output(Mode::plain, text));
    } else {
      EXPECT_GT(calls.mmaps, 0);
      EXPECT_EQ(got.result.failure, RunResult::Failure::read);
      EXPECT_EQ(got.result.error, ESPIPE);
    }
  }
}

TEST(MappedFile, FilePastTwoGibibytesIsMapped) {
  // Read from 2 GiB on; before it a hole. A 32-bit build needs 64-bit file
  // offsets for fstat to describe the file at all.
  const std::string text = sample_text();
  const off_t start = off_t{1} << 31;
  testing::MemoryFile file("");
  ASSERT_EQ(pwrite(file.fd(), text.data(), text.size(), start), static_cast<ssize_t>(text.size()));
  ASSERT_EQ(lseek(file.fd(), start, SEEK_SET), start);
  MappingCalls calls;
  testing::CollectingOutput output;
  const RunResult result = run_mapped(file.fd(), calls, Mode::rotate, output);
  EXPECT_GT(calls.mmaps, 0);
  EXPECT_EQ(result.failure, RunResult::Failure::none);
  EXPECT_EQ(output.text, testing::expected_output(Mode::rotate, text));
}

}  // namespace
}  // namespace keyfold
