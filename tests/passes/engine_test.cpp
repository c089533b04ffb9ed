// The fast engine against the line-at-a-time engine, and the failure rules
// both share.
#include <gtest/gtest.h>

#include <cerrno>
#include <random>

#include "fields.hpp"
#include "kernels.hpp"
#include "line_engine.hpp"
#include "stream_engine.hpp"
#include "test_streams.hpp"

namespace keyfold {
namespace {

using testing::CollectingOutput;
using testing::ScriptedInput;

// What one run leaves behind, in one shape for both engines, so that a test can hold either to the
// same rules.
struct Transcript {
  std::string text;
  RunResult result;
  std::size_t writes_after_failure = 0;
};

// Input and output are taken by value and the engine is built for this call, so no state passes
// from one run to the next.
Transcript run_fast(Mode mode, const Kernel& kernel, ScriptedInput input,
             CollectingOutput output = CollectingOutput{}) {
  StreamEngine engine(mode, kernel);
  const RunResult result = engine.run(input, output);
  return {output.text, result, output.writes_after_failure};
}

// The order of parameters follows run_fast, so that a lambda around either engine fits
// expect_read_error_keeps_what_was_read.
Transcript run_reference(Mode mode, ScriptedInput input, CollectingOutput output = CollectingOutput{}) {
  const RunResult result = run_line_engine(mode, input, output);
  return {output.text, result, output.writes_after_failure};
}

std::string describe(const Kernel& c, Mode mode) {
  return std::string(c.name) + (mode == Mode::rotate ? " -c" : " plain");
}

// The fast engine on every kernel, in both modes, against the reference.
void expect_same_as_reference(const std::string& text, const std::vector<std::size_t>& plan,
                              const std::string& context) {
  for (const Mode mode : {Mode::plain, Mode::rotate}) {
    const std::string expected = testing::expected_output(mode, text);
    for (const Kernel& kernel : available_kernels()) {
      // The input is built anew for each kernel, so that all of them meet the same text cut into
      // the same reads.
      const Transcript got = run_fast(mode, kernel, ScriptedInput{text, plan});
      // A failed assertion leaves this helper but not its caller: a test that loops over rounds
      // goes on to the next one.
      ASSERT_EQ(got.text, expected) << describe(kernel, mode) << " " << context;
      ASSERT_EQ(got.result.failure, RunResult::Failure::none);
    }
  }
}

TEST(StreamEngine, MatchesLineEngineOnRandomInputAndReadSplits) {
  // A fixed seed. All rounds draw from this one generator, so repeating round 57 means running the
  // 57 before it too.
  std::mt19937_64 rng(20261222);
  for (int round = 0; round < 200; ++round) {
    const std::size_t size = std::uniform_int_distribution<std::size_t>(0, 400000)(rng);
    const std::string text = testing::random_text(rng, size);
    expect_same_as_reference(text, testing::random_plan(rng), "round " + std::to_string(round));
  }
}

// Lines of a few long fields, so that fields start and end on either side of
// every word edge of the kernels' views of a line.
std::string random_field_lines(std::mt19937_64& rng, int lines) {
  const auto roll = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(rng);
  };
  std::string text;
  for (int i = 0; i < lines; ++i) {
    const auto blanks = [&](int low, int high) {
      for (int n = roll(low, high); n > 0; --n) text += roll(0, 1) ? ' ' : '\t';
    };
    // Three lines in four start with no blank; the others draw 0 to 3 of them.
    blanks(0, roll(0, 3) == 0 ? 3 : 0);
    // With no fields drawn, the line is empty or all blanks, which has no first field to
    // lowercase.
    for (int field = 0, fields = roll(0, 3); field < fields; ++field) {
      if (field > 0) blanks(1, 2);
      // Up to 140 bytes, so that a field can span several words. The letters include both ends of
      // the capitals, A and Z, and the carriage return is a field byte that must not end the
      // field.
      for (int n = roll(1, 140); n > 0; --n) text += "AbZq\r"[roll(0, 4)];
    }
    blanks(0, roll(0, 3) == 0 ? 2 : 0);
    text += '\n';
  }
  return text;
}

TEST(StreamEngine, MatchesLineEngineOnLongFields) {
  std::mt19937_64 rng(128);
  for (int round = 0; round < 40; ++round) {
    expect_same_as_reference(random_field_lines(rng, 3000), testing::random_plan(rng),
                             "round " + std::to_string(round));
  }
}

TEST(StreamEngine, OneByteReadsOfShortLines) {
  // The text mixes leading blanks, a lone field, an empty line, a blank line, a tab and a last
  // line without a newline, so that reads end at each kind of place in a line.
  expect_same_as_reference(
      "Host   Alias\n  Alpha   Beta Gamma  \nA\n\n  \nKEY\tVALUE ONE\nABC DEF", {1}, "");
}

TEST(StreamEngine, EveryByteValueAtEveryPlaceInAWord) {
  // Each line shifts a first field of all byte values but the separators
  // by one more byte, so that each value meets every lane of the kernels.
  std::string field;
  for (int value = 0; value < 256; ++value) {
    // A separator would end the field early and leave the values after it outside the field under
    // test.
    if (!is_field_separator(static_cast<unsigned char>(value))) field += static_cast<char>(value);
  }
  std::string text;
  for (int shift = 0; shift < 64; ++shift) {
    // Plain mode lowercases the values here, in the first field; the next line puts them in the
    // second field, which is the one lowercased with -c.
    text += std::string(static_cast<std::size_t>(shift), 'Q') + field + " Value\n";
    text += "Key " + std::string(static_cast<std::size_t>(shift), 'Q') + field + "\n";
  }
  expect_same_as_reference(text, {}, "");
}

TEST(StreamEngine, LongLinesAreNotCutIntoPieces) {
  const std::string capitals(9000, 'A');
  for (const Kernel& kernel : available_kernels()) {
    EXPECT_EQ(run_fast(Mode::plain, kernel, ScriptedInput{capitals + " B\n"}).text,
              std::string(9000, 'a') + " B\n");
    EXPECT_EQ(run_fast(Mode::rotate, kernel, ScriptedInput{"Key " + capitals + "\n"}).text,
              std::string(9000, 'a') + "\tKey\n");
    // A first field still open at the end of input has nothing after it.
    const std::string open_field(300000, 'Q');
    // The capitals come out unchanged: no separator ends the field, so plain mode must not
    // lowercase it, though most of it was read long before the end was known.
    EXPECT_EQ(run_fast(Mode::plain, kernel, ScriptedInput{open_field, {4096}}).text,
              open_field);
  }
}

// Both engines promise the same on failures; each is checked on its own.
template <class Runner>
void expect_read_error_keeps_what_was_read(Runner run) {
  const std::string text = "One Two\nThree Four\nFive Six";
  // The error comes before any byte, inside the second field (5, after "One T"), just after a
  // newline (8), after the blank behind "Three" (14), and after the whole text, whose last line
  // has no newline.
  for (std::size_t before : {std::size_t{0}, std::size_t{5}, std::size_t{8}, std::size_t{14},
                             text.size()}) {
    for (const Mode mode : {Mode::plain, Mode::rotate}) {
      // The expected text is that of an input which simply ends at the same byte, so an unfinished
      // line before the error must be written as a last line would be.
      const Transcript expected = run_reference(mode, ScriptedInput{text.substr(0, before)});
      const Transcript got = run(mode, ScriptedInput{text.substr(0, before), {3}, EIO});
      EXPECT_EQ(got.text, expected.text) << before;
      EXPECT_EQ(got.result.failure, RunResult::Failure::read);
      EXPECT_EQ(got.result.error, EIO);
    }
  }
}

TEST(StreamEngine, ReadErrorWritesEverythingReadBeforeIt) {
  for (const Kernel& kernel : available_kernels()) {
    expect_read_error_keeps_what_was_read(
        [&](Mode mode, ScriptedInput in) { return run_fast(mode, kernel, std::move(in)); });
  }
  // The reference engine is held to its own output on the shortened text, this time with the error
  // at its end.
  expect_read_error_keeps_what_was_read(
      [](Mode mode, ScriptedInput in) { return run_reference(mode, std::move(in)); });
}

TEST(StreamEngine, WriteErrorStopsAtOnce) {
  const std::string text = std::string(200000, 'x') + "\nA B\n" + std::string(200000, 'y');
  // Limits of 0 and 10 stop the output at once and inside the first long line. The first line
  // takes 200001 bytes, so 200003 falls two bytes into the short line, after "a " in plain mode or
  // "b" and a tab with -c.
  for (const std::size_t limit : {std::size_t{0}, std::size_t{10}, std::size_t{200003}}) {
    for (const Mode mode : {Mode::plain, Mode::rotate}) {
      for (const Kernel& kernel : available_kernels()) {
        const Transcript got =
            run_fast(mode, kernel, ScriptedInput{text, {1000}}, CollectingOutput{limit, ENOSPC});
        EXPECT_EQ(got.result.failure, RunResult::Failure::write);
        EXPECT_EQ(got.result.error, ENOSPC);
        // The output holds exactly the bytes up to the limit: none that fitted was held back, and
        // none was written past it.
        EXPECT_EQ(got.text.size(), limit);
        EXPECT_EQ(got.writes_after_failure, 0u) << describe(kernel, mode);
      }
      const Transcript reference = run_reference(mode, ScriptedInput{text}, CollectingOutput{limit, ENOSPC});
      EXPECT_EQ(reference.result.failure, RunResult::Failure::write);
      EXPECT_EQ(reference.text.size(), limit);
      EXPECT_EQ(reference.writes_after_failure, 0u);
    }
  }
}

TEST(StreamEngine, WritesCompleteLinesOfEachReadBeforeReadingAgain) {
  // Each read is answered before the next: after the first read of a whole
  // line, that line must already be out.
  class WatchingInput final : public Input {
   public:
    // Keeps a reference to the output, which must therefore be declared before the input and
    // outlive it.
    explicit WatchingInput(const CollectingOutput& out) : out_(out) {}
    ReadResult read(std::span<char> into) override {
      // The second call is the moment the engine asks for more, so what the output holds now was
      // written from the first read alone.
      if (step_ == 1) seen_after_first_line = out_.text;
      // From the second call on, the input is at its end without an error.
      if (step_++ > 0) return {0, 0};
      const std::string_view line = "Alpha Beta\nGam";
      // Copies 14 bytes without looking at the size of the span, so the engine must offer at least
      // that much room.
      std::copy(line.begin(), line.end(), into.begin());
      return {line.size(), 0};
    }
    std::string seen_after_first_line;

   private:
    const CollectingOutput& out_;
    int step_ = 0;
  };
  for (const Mode mode : {Mode::plain, Mode::rotate}) {
    CollectingOutput output;
    WatchingInput input(output);
    StreamEngine(mode, fastest_kernel()).run(input, output);
    // The comparison is exact, so "Gam", whose line is not complete yet, must not have been
    // written either.
    EXPECT_EQ(input.seen_after_first_line, mode == Mode::plain ? "alpha Beta\n" : "beta\tAlpha\n");
  }
}

}  // namespace
}  // namespace keyfold
