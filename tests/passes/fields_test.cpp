/*
 * Checks against results written by hand how a single line is rewritten in plain mode and with -c,
 * and where its fields are found to begin and end. A table gives a line with its two results, and
 * one parameterised test runs transform_line on a copy for each mode, since the call changes its
 * argument in place. Separate tests take fields of 9000 bytes and the positions find_field_bounds
 * returns.
 */
#include "fields.hpp"

#include <gtest/gtest.h>

#include <string>

#include "line_engine.hpp"

namespace keyfold {
namespace {

using namespace std::string_literals;

struct LineCase {
  std::string input;
  std::string plain;    // written in plain mode
  std::string rotated;  // written with -c
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LineCase. It names a failing case by its input, with control bytes escaped.
void PrintTo(const LineCase& c, std::ostream* out) {
  *out << ::testing::PrintToString(c.input);
}

// A first field of every byte value but the separators, in order, and what
// lowercasing makes of it: only A-Z change, not their neighbours.
std::string every_field_byte(bool lowercased) {
  std::string field;
  for (int value = 1; value < 256; ++value) {
    const char byte = static_cast<char>(value);
    if (is_field_separator(static_cast<unsigned char>(byte))) continue;
    // 'A' is 65 and becomes 97, 'a'; '@' (64) and '[' (91) stay. Values from 128 up are negative
    // where char is signed, yet they fall outside A-Z either way.
    field += lowercased && byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 32) : byte;
  }
  // The loop starts at 1 and NUL is put in front here; the s suffix keeps it, where a plain
  // literal would end at it and add nothing.
  return "\0"s + field;
}

class LineTransform : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineTransform, BothModes) {
  std::string plain = GetParam().input, rotated = GetParam().input;
  transform_line(Mode::plain, plain);
  transform_line(Mode::rotate, rotated);
  EXPECT_EQ(plain, GetParam().plain);
  EXPECT_EQ(rotated, GetParam().rotated);
}

// With -c the second field, lowercased, and all after it move to the front, and the first field
// follows behind its own leading blanks. So "  MiXeD", a tab and "Case Rest" give "case Rest
// MiXeD". Without leading blanks a tab goes between, and the blanks that stood between the fields
// are dropped.
INSTANTIATE_TEST_SUITE_P(
    Lines, LineTransform,
    ::testing::Values(
        LineCase{"Host   Alias\n", "host   Alias\n", "alias\tHost\n"},
        LineCase{"Hello World\n", "hello World\n", "world\tHello\n"},
        LineCase{"  MiXeD\tCase Rest\n", "  mixed\tCase Rest\n", "case Rest  MiXeD\n"},
        LineCase{"KEY\tVALUE ONE\n", "key\tVALUE ONE\n", "value ONE\tKEY\n"},
        LineCase{"ONE TWO THREE\n", "one TWO THREE\n", "two THREE\tONE\n"},
        LineCase{"Key   Value   \n", "key   Value   \n", "value   \tKey\n"},
        LineCase{"Key Value\r\n", "key Value\r\n", "value\r\tKey\n"},
        LineCase{"  Alpha   Beta Gamma  \n", "  alpha   Beta Gamma  \n",
                 "beta Gamma    Alpha\n"},
        LineCase{"\tAlpha Beta\n", "\talpha Beta\n", "beta\tAlpha\n"},
        LineCase{" \tKey Val\n", " \tkey Val\n", "val \tKey\n"},
        LineCase{"A B\n", "a B\n", "b\tA\n"},
        LineCase{"A   B\n", "a   B\n", "b\tA\n"},
        // No second field, or no first-field end: never rotated.
        LineCase{"Alpha\n", "alpha\n", "alpha\n"},
        LineCase{"Alpha  \n", "alpha  \n", "alpha  \n"},
        LineCase{"\n", "\n", "\n"},
        LineCase{"   \t \n", "   \t \n", "   \t \n"},
        LineCase{"", "", ""},
        // The last line without a newline.
        LineCase{"ABC DEF", "abc DEF", "abc DEF"},
        LineCase{"ABC", "ABC", "ABC"},
        LineCase{"  ABC", "  ABC", "  ABC"},
        // Field bytes that are not separators, nor lowercased.
        LineCase{"KEY\r\n", "key\r\n", "key\r\n"},
        LineCase{"\xC4" "BC\xE9 X\n", "\xC4" "bc\xE9 X\n", "x\t\xC4" "BC\xE9\n"},
        LineCase{"Key-1.A_B X\n", "key-1.a_b X\n", "x\tKey-1.A_B\n"},
        LineCase{"A\fB\vC D\n", "a\fb\vc D\n", "d\tA\fB\vC\n"},
        // NUL is a field byte like any other.
        LineCase{"K\0EY V\0AL\n"s, "k\0ey V\0AL\n"s, "v\0al\tK\0EY\n"s},
        LineCase{"\0 X\n"s, "\0 X\n"s, "x\t\0\n"s},
        LineCase{every_field_byte(false) + " X\n", every_field_byte(true) + " X\n",
                 "x\t" + every_field_byte(false) + "\n"},
        LineCase{"Key " + every_field_byte(false) + "\n", "key " + every_field_byte(false) + "\n",
                 every_field_byte(true) + "\tKey\n"}));

TEST(LineTransform, LongLinesAreOneLine) {
  const std::string key(9000, 'A'), value(9000, 'B');
  std::string plain = key + " B\n";
  transform_line(Mode::plain, plain);
  EXPECT_EQ(plain, std::string(9000, 'a') + " B\n");

  // Two blanks between the fields become one tab, and the key keeps its capitals.
  std::string rotated = key + "  " + value + "\n";
  transform_line(Mode::rotate, rotated);
  EXPECT_EQ(rotated, std::string(9000, 'b') + "\t" + key + "\n");
}

TEST(FieldBounds, FindsEndAndSecondStart) {
  // Offsets count from 0 and an end is one past the last byte: "ab" fills 2 and 3, so it ends at
  // 4, and "cd" starts at 7 after three separators.
  const FieldBounds two = find_field_bounds(std::string_view{"  ab \t cd\n"});
  EXPECT_EQ(two.first_field_end, 4u);
  EXPECT_EQ(two.second_field_start, 7u);
  // With no second field the search passes the newline as well, and the start it gives is the
  // length of the line, 5.
  const FieldBounds one = find_field_bounds(std::string_view{"ab  \n"});
  EXPECT_EQ(one.first_field_end, 2u);
  EXPECT_EQ(one.second_field_start, 5u);
  EXPECT_EQ(find_field_bounds(std::string_view{" \t\n"}).first_field_end, FieldBounds::none);
  // A field that runs to the end of the text has no end either, which is why an unfinished last
  // line keeps its capitals.
  EXPECT_EQ(find_field_bounds(std::string_view{" ab"}).first_field_end, FieldBounds::none);
}

}  // namespace
}  // namespace keyfold
