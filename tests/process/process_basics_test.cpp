// The program as a process: byte-exact output in both modes.
#include "process_harness.hpp"

namespace {

const std::string fixture = slurp(KEYFOLD_EXAMPLES "/aliases.txt");

TEST(Process, ExampleFileByteExactInBothModes) {
  ASSERT_FALSE(fixture.empty());
  const Finished plain = run({.input = fixture});
  EXPECT_EQ(plain.out, slurp(KEYFOLD_EXAMPLES "/aliases.plain.out"));
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(plain.status, 0);
  const Finished rotated = run({.args = args_for(Mode::rotate), .input = fixture});
  EXPECT_EQ(rotated.out, slurp(KEYFOLD_EXAMPLES "/aliases.rotated.out"));
  EXPECT_EQ(rotated.err, "");
  EXPECT_EQ(rotated.status, 0);
}

TEST(Process, SmallInputsByteExact) {
  struct Case {
    Mode mode;
    std::string in, out;
  };
  const Case cases[] = {
      {Mode::plain, "", ""},
      {Mode::rotate, "", ""},
      {Mode::rotate, "A B\nC D\n", "b\tA\nd\tC\n"},
      {Mode::plain, "Last Line", "last Line"},
      {Mode::rotate, "Last Line", "last Line"},
      {Mode::plain, std::string("K\0EY V\n", 7), std::string("k\0ey V\n", 7)},
      // A separator's upper neighbour is a field byte (run once more on the
      // portable kernel, whose byte tests work a word at a time).
      {Mode::rotate, "Key !Value\n", "!value\tKey\n"},
      {Mode::rotate, "Key\t\bValue\n\vA B\n", "\bvalue\tKey\nb\t\vA\n"},
  };
  for (const Case& c : cases) {
    const Finished done = run({.args = args_for(c.mode), .input = c.in});
    EXPECT_EQ(done.out, c.out);
    EXPECT_EQ(done.err, "");
    EXPECT_EQ(done.status, 0);
  }
}

}  // namespace

// Every file's ProcessModes tests, once in each mode.
INSTANTIATE_TEST_SUITE_P(Process, ProcessModes, ::testing::ValuesIn(both_modes));
