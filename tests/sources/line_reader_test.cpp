// The read with read(2) on its own, over a file in memory whose input starts
// past a few bytes of its own: lines from a line start up to the first line
// start at or after a bound, the descriptor's offset left there; to the end
// with no_end; from the first line start at or after a byte; a failed read.
#include "line_reader.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "test_streams.hpp"

namespace keyfold {
namespace {

using testing::CollectingOutput;
using testing::MemoryFile;
using testing::mode_name;

// Before the input, at the file's start.
const std::string before_input = "Not Input\n";
// Line starts 0, 6, 12, 13 and 16; the last line has no newline.
const std::string input = "Ab Cd\nEF gh\n\nIj\nkl MN";

off_t offset_of(int fd) { return lseek(fd, 0, SEEK_CUR); }

TEST(LineReader, LinesRunToTheFirstLineStartAtOrAfterTheBound) {
  const struct Case {
    std::size_t begin, bound;
    std::size_t end;  // the line start reached
    bool input_ended;
  } cases[] = {
      {0, 1, 6, false},   {0, 6, 6, false},         {0, 7, 12, false},  {6, 13, 13, false},
      {12, 13, 13, false}, {13, 14, 16, false},     {16, 17, 21, true}, {0, 21, 21, true},
      {0, 40, 21, true},  {6, 6, 6, false},         {13, 7, 13, false},
  };
  for (const Mode mode : {Mode::plain, Mode::rotate}) {
    for (const Case& c : cases) {
      const std::string what =
          std::string(mode_name(mode)) + ", from " + std::to_string(c.begin) + " to " + std::to_string(c.bound);
      const MemoryFile file(before_input + input);
      CollectingOutput output;
      const LineReader reader(file.fd(), static_cast<off_t>(before_input.size()), mode, fastest_kernel(), output,
                              real_system_calls());
      const LineReader::Lines lines = reader.lines(c.begin, c.bound);
      EXPECT_EQ(lines.result.failure, RunResult::Failure::none) << what;
      EXPECT_EQ(lines.end, c.end) << what;
      EXPECT_EQ(lines.input_ended, c.input_ended) << what;
      EXPECT_EQ(output.text, testing::expected_output(mode, input.substr(c.begin, c.end - c.begin))) << what;
      EXPECT_EQ(offset_of(file.fd()), static_cast<off_t>(before_input.size() + c.end)) << what;
    }
  }
}

TEST(LineReader, LinesWithNoEndRunToTheInputsEnd) {
  for (const Mode mode : {Mode::plain, Mode::rotate}) {
    for (const std::size_t begin : {0, 6, 16, 21}) {
      const std::string what = std::string(mode_name(mode)) + ", from " + std::to_string(begin);
      const MemoryFile file(before_input + input);
      CollectingOutput output;
      const LineReader reader(file.fd(), static_cast<off_t>(before_input.size()), mode, fastest_kernel(), output,
                              real_system_calls());
      const LineReader::Lines lines = reader.lines(begin, no_end);
      EXPECT_EQ(lines.result.failure, RunResult::Failure::none) << what;
      EXPECT_EQ(lines.end, begin) << what << ": the end is not counted";
      EXPECT_TRUE(lines.input_ended) << what;
      EXPECT_EQ(output.text, testing::expected_output(mode, input.substr(begin))) << what;
      EXPECT_EQ(offset_of(file.fd()), static_cast<off_t>(before_input.size() + input.size())) << what;
    }
  }
}

TEST(LineReader, ReadFromAnywhereStartsAtTheFirstLineStartAtOrAfterIt) {
  using Start = LineReader::Start;
  const struct Case {
    std::size_t begin;
    Start start;
    std::size_t bound;
    std::size_t from, to;  // the input whose output it writes
  } cases[] = {
      {0, Start::anywhere, no_end, 0, 21},  {1, Start::anywhere, no_end, 6, 21},
      {6, Start::anywhere, 7, 6, 12},       {7, Start::anywhere, no_end, 12, 21},
      {13, Start::anywhere, 14, 13, 16},    {12, Start::anywhere, 16, 12, 16},
      {17, Start::anywhere, no_end, 21, 21},  // no line starts there
      {7, Start::line_start, 13, 7, 13},    // taken for a line start as it is
  };
  for (const Mode mode : {Mode::plain, Mode::rotate}) {
    for (const Case& c : cases) {
      const std::string what = std::string(mode_name(mode)) + ", from " + std::to_string(c.begin) +
                               (c.start == Start::anywhere ? " (anywhere)" : "");
      const MemoryFile file(before_input + input);
      CollectingOutput output;
      const LineReader reader(file.fd(), static_cast<off_t>(before_input.size()), mode, fastest_kernel(), output,
                              real_system_calls());
      const RunResult result = reader.read(c.begin, c.start, c.bound);
      EXPECT_EQ(result.failure, RunResult::Failure::none) << what;
      EXPECT_EQ(output.text, testing::expected_output(mode, input.substr(c.from, c.to - c.from))) << what;
      EXPECT_EQ(offset_of(file.fd()), static_cast<off_t>(before_input.size() + c.to)) << what;
    }
  }
}

TEST(LineReader, FailedReadIsTheResult) {
  struct FailingReads final : SystemCalls {
    ssize_t read(int, void*, std::size_t) override {
      errno = EIO;
      return -1;
    }
  } calls;
  const MemoryFile file(input);
  CollectingOutput output;
  const LineReader reader(file.fd(), 0, Mode::plain, fastest_kernel(), output, calls);
  for (const std::size_t bound : {std::size_t{7}, no_end}) {
    const LineReader::Lines lines = reader.lines(0, bound);
    EXPECT_EQ(lines.result.failure, RunResult::Failure::read) << bound;
    EXPECT_EQ(lines.result.error, EIO) << bound;
    if (bound != no_end) {
      EXPECT_FALSE(lines.input_ended) << "an error is no end";
    }
  }
  EXPECT_EQ(output.text, "");
}

}  // namespace
}  // namespace keyfold
