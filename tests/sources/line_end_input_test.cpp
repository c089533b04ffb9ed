// The input read to the end of a line, on its own: it gives the bytes up to
// the first newline at or after its bound (counted from the head's first
// byte), and no more; what the read that ended the line brought after it is
// dropped or kept, at most `most_kept` of it; the rest stays in the input.
#include "line_end_input.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "test_streams.hpp"

namespace keyfold {
namespace {

using testing::ScriptedInput;
using After = LineEndInput::After;

TEST(LineEndInput, GivesUpToTheFirstNewlineAtOrAfterItsBound) {
  const struct Case {
    const char* name;
    std::string text;
    std::vector<std::size_t> plan;  // read sizes; none: as much as there is room for
    int error;
    std::size_t bound;
    After after;
    std::string head;
    std::size_t most_kept;
    std::size_t buffer;  // bytes asked of each read
    std::string given, kept, rest;
    bool input_ended;
  } cases[] = {
      {"a bound inside the first line", "abc\ndef\n", {}, 0, 2, After::dropped, "", no_end, 64,
       "abc\n", "", "", false},
      {"a bound just past a newline ends there", "abc\ndef\n", {}, 0, 4, After::dropped, "", no_end, 64,
       "abc\n", "", "", false},
      {"a bound past the first newline", "abc\ndef\nghi", {}, 0, 5, After::kept, "", no_end, 64,
       "abc\ndef\n", "ghi", "", false},
      {"a read ending at the bound", "abc\ndef\n", {4}, 0, 4, After::kept, "", no_end, 64,
       "abc\n", "", "def\n", false},
      {"reads of a byte", "abc\ndef\n", {1}, 0, 2, After::kept, "", no_end, 64, "abc\n", "", "def\n", false},
      {"small reads asked", "abc\ndef\n", {}, 0, 2, After::kept, "", no_end, 3, "abc\n", "de", "f\n", false},
      {"the first byte a newline", "\nabc", {}, 0, 1, After::kept, "", no_end, 64, "\n", "abc", "", false},
      {"no newline after the bound", "abc\ndef", {}, 0, 5, After::kept, "", no_end, 64, "abc\ndef", "", "",
       true},
      {"a read error before the bound", "abc", {}, EIO, 5, After::kept, "", no_end, 64, "abc", "", "", false},
      {"no_end: on to the end", "abc\ndef", {}, 0, no_end, After::kept, "", no_end, 64, "abc\ndef", "", "",
       true},
      {"dropped: nothing kept", "ab\ncdefg", {}, 0, 1, After::dropped, "", no_end, 64, "ab\n", "", "", false},
      {"kept: what came after the line", "ab\ncdefg", {}, 0, 1, After::kept, "", no_end, 64, "ab\n", "cdefg",
       "", false},
      {"most_kept bounds each read", "a\nbcdefg", {}, 0, 1, After::kept, "", 3, 64, "a\n", "bc", "defg",
       false},
      {"most_kept of 0", "a\nbcdefg", {}, 0, 1, After::kept, "", 0, 64, "a\n", "", "bcdefg", false},
      {"the head first, counted toward the bound", "d\nmore\nend", {}, 0, 4, After::kept, "Hea", no_end, 64,
       "Head\n", "more\nend", "", false},
      {"the head in small reads", "d\nmore", {}, 0, 4, After::kept, "Hea", no_end, 2, "Head\n", "", "more",
       false},
      {"most_kept after a head", "d\nmore", {}, 0, 4, After::kept, "Hea", 2, 64, "Head\n", "m", "ore", false},
      {"a head and a bound past the next newline", "d\nmore\nend", {}, 0, 6, After::kept, "Hea", no_end, 64,
       "Head\nmore\n", "end", "", false},
  };
  for (const Case& c : cases) {
    ScriptedInput input(c.text, c.plan, c.error);
    LineEndInput line(input, c.bound, c.after, c.head, c.most_kept);
    std::string given;
    std::vector<char> buffer(c.buffer);
    ReadResult got;
    while ((got = line.read(buffer)).bytes > 0) given.append(buffer.data(), got.bytes);
    EXPECT_EQ(got.error, c.error) << c.name;
    EXPECT_EQ(given, c.given) << c.name;
    EXPECT_EQ(line.taken(), c.given.size()) << c.name;
    EXPECT_EQ(std::string(line.after().data(), line.after().size()), c.kept) << c.name;
    EXPECT_EQ(line.input_ended(), c.input_ended) << c.name;
    // Once the line has ended nothing more is read of the input.
    std::string rest;
    char piece[64];
    while ((got = input.read(piece)).bytes > 0) rest.append(piece, got.bytes);
    EXPECT_EQ(rest, c.rest) << c.name;
  }
}

TEST(LineEndInput, EndsAfterTheFirstNewlineAtOrAfterTheBound) {
  // What it gives, read by reads of every size, and what the read that
  // ended the line brought after it, kept or dropped; a read keeps no more
  // than asked, and no end to that (no_end) keeps all of it.
  const struct {
    const char* text;
    std::size_t bound;
    After after;
    std::size_t most_kept;
    const char* given;
    const char* kept;  // with reads of the whole input
    bool input_ended;
  } cases[] = {
      {"ab\ncd\nef", 1, After::kept, no_end, "ab\n", "cd\nef", false},
      {"ab\ncd\nef", 3, After::kept, no_end, "ab\n", "cd\nef", false},
      {"ab\ncd\nef", 4, After::kept, no_end, "ab\ncd\n", "ef", false},
      {"ab\ncd\nef", 4, After::kept, 1, "ab\ncd\n", "", false},
      {"ab\ncd\nef", 4, After::dropped, no_end, "ab\ncd\n", "", false},
      {"ab\ncd\nef", 7, After::kept, no_end, "ab\ncd\nef", "", true},
      {"", 1, After::kept, no_end, "", "", true},
  };
  for (const auto& c : cases) {
    for (const std::size_t read_size : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{64}}) {
      ScriptedInput input(c.text, {read_size});
      LineEndInput line(input, c.bound, c.after, {}, c.most_kept);
      std::string given;
      char buffer[64];
      for (ReadResult got; (got = line.read(buffer)).bytes > 0;) given.append(buffer, got.bytes);
      EXPECT_EQ(given, c.given) << c.text << " to " << c.bound << " in reads of " << read_size;
      EXPECT_EQ(line.taken(), given.size());
      EXPECT_EQ(line.input_ended(), c.input_ended) << c.text << " to " << c.bound << " in reads of " << read_size;
      if (read_size == 64) {
        EXPECT_EQ(std::string(line.after().data(), line.after().size()), c.kept) << c.text << " to " << c.bound;
      }
    }
  }
}

}  // namespace
}  // namespace keyfold
