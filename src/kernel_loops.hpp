// The inner loops of the fast engine, written once over a Path of 64-byte
// primitives:
//   static WordMasks classify(const char* data);
//   static void lowercase_where(char* data, std::uint64_t region);
//     lowercases the capitals among the bytes whose bits are set;
//   static void copy_lowercased_prefix(char* to, const char* from, unsigned size);
//     copies 64 bytes, lowercasing the capitals among the first `size`;
//   static void copy(char* to, const char* from, unsigned size);
//     copies at least `size` and at most 64 bytes.
// Each instruction set's source file instantiates them with its own Path.
#pragma once

#include <algorithm>
#include <cstring>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "kernels.hpp"

namespace keyfold::loops {

inline unsigned first_bit_from(std::uint64_t bits, unsigned at) {
  return static_cast<unsigned>(__builtin_ctzll(bits & (~std::uint64_t{0} << at)));
}

// a + b + carry, leaving the carry out in `carry`.
inline std::uint64_t add_carry(std::uint64_t a, std::uint64_t b, unsigned char& carry) {
#if defined(__x86_64__)
  unsigned long long sum;
  carry = _addcarry_u64(carry, a, b, &sum);
  return sum;
#else
  const std::uint64_t partial = a + b;
  const std::uint64_t sum = partial + carry;
  carry = (partial < a) | (sum < partial);
  return sum;
#endif
}

// The 64 mask bits starting at bit `at` of word `low`, continuing into `high`.
inline std::uint64_t bits_from(std::uint64_t low, std::uint64_t high, unsigned at) {
  // Two shifts for `high`, so that at == 0 shifts it out entirely.
  return (low >> at) | ((high << 1) << (63 - at));
}

template <class Path>
void classify(const char* data, std::size_t words, WordMasks* out) {
  for (std::size_t w = 0; w < words; ++w) out[w] = Path::classify(data + 64 * w);
}

template <class Path>
void lowercase_first_fields(char* data, std::size_t size, bool at_line_start) {
  // Per word: the line starts are the bytes after newlines. Adding the blanks
  // of each leading run to its start carries across the run and lands on the
  // field's first byte (or on the newline of a blank line); adding the field
  // bytes to those landings clears exactly the first fields. Carries cross
  // words, so a run or field may span any number of them.
  std::uint64_t line_start = at_line_start;
  unsigned char run_carry = 0, field_carry = 0;
  const auto first_fields_of = [&](const WordMasks& m) {
    const std::uint64_t starts = (m.newline << 1) | line_start;
    const std::uint64_t blanks = m.separator & ~m.newline;
    const std::uint64_t field_bytes = ~m.separator;
    const std::uint64_t landings = add_carry(starts, blanks, run_carry);
    const std::uint64_t past_fields = add_carry(landings & field_bytes, field_bytes, field_carry);
    line_start = m.newline >> 63;
    return field_bytes & ~past_fields;
  };
  std::size_t at = 0;
  for (; at + 64 <= size; at += 64) {
    const std::uint64_t first_fields = first_fields_of(Path::classify(data + at));
    if (first_fields) Path::lowercase_where(data + at, first_fields);
  }
  if (at < size) {  // a partial last word: its bytes past `size` are not ours
    const std::uint64_t first_fields =
        first_fields_of(Path::classify(data + at)) & ((std::uint64_t{1} << (size - at)) - 1);
    if (first_fields) Path::lowercase_where(data + at, first_fields);
  }
}

template <class Path>
inline char* rotate_short_line(const char* text, unsigned end, const WordMasks* masks, unsigned at,
                               char* out) {
  // Only bits up to the newline are looked at; whatever follows it may be
  // stale.
  const std::uint64_t separators = bits_from(masks[0].separator, masks[1].separator, at);
  const std::uint64_t field_or_newline = ~separators | (std::uint64_t{1} << end);
  // The newline is in both masks, so no search passes it.
  const unsigned field = first_bit_from(field_or_newline, 0);
  const unsigned field_end = first_bit_from(separators, field);
  const unsigned second = first_bit_from(field_or_newline, field_end);
  if (second == end) {
    // The leading run holds no capitals, so the first field is a prefix.
    Path::copy_lowercased_prefix(out, text, field_end);
    return out + end + 1;
  }
  const unsigned second_end = first_bit_from(separators, second);
  Path::copy_lowercased_prefix(out, text + second, second_end - second);
  out += end - second;
  // A leading run travels with the field and separates it; else a tab.
  *out = '\t';
  out += ~separators & 1;
  Path::copy(out, text, field_end);
  out += field_end;
  *out = '\n';
  return out + 1;
}

// Where a walk over one classified window stands; positions count from the
// window's first byte.
struct WindowWalk {
  std::size_t word;         // the word being walked
  std::uint64_t newlines;   // its newlines not yet taken
  std::size_t line;         // start of the next line
  char* out;
};

// Rotates the short lines of a window of `count` words holding `size` bytes
// until it ends or a line of 64 bytes or more comes next. Makes no calls, so
// its constants stay in registers.
template <class Path>
void walk_short_lines(const char* window, std::size_t count, std::size_t size,
                      const WordMasks* masks, WindowWalk& walk) {
  std::size_t line = walk.line;
  char* out = walk.out;
  std::uint64_t newlines = walk.newlines;
  for (std::size_t w = walk.word; w < count;) {
    for (; newlines; newlines &= newlines - 1) {
      const std::size_t end = 64 * w + static_cast<std::size_t>(__builtin_ctzll(newlines));
      if (end - line >= 64) {
        walk = {w, newlines, line, out};
        return;
      }
      out = rotate_short_line<Path>(window + line, static_cast<unsigned>(end - line),
                                    masks + line / 64, static_cast<unsigned>(line % 64), out);
      line = end + 1;
    }
    if (++w < count) {
      newlines = masks[w].newline;
      if (size - 64 * w < 64) newlines &= (std::uint64_t{1} << (size - 64 * w)) - 1;
    }
  }
  walk = {count, 0, line, out};
}

template <class Path>
char* rotate_lines(const char* data, std::size_t size, char* out, LongLineFn long_line,
                   void* context) {
  // The block is classified a window at a time and its lines are found by
  // walking the newline bits, so that no line waits on the one before it.
  // Every position of a short line is read from the 64 mask bits at its
  // start. Output is stored a whole word at a time, each store overwriting
  // what the last wrote past its part.
  constexpr std::size_t window = 512;
  WordMasks masks[window + 1];
  const std::size_t words = (size + 63) / 64;
  std::size_t line = 0;
  while (line < size) {
    const std::size_t first = line / 64;  // the window starts with the line
    const std::size_t count = std::min(window, words - first);
    const char* base = data + 64 * first;
    const std::size_t held = std::min(size - 64 * first, 64 * count);
    classify<Path>(base, count, masks);
    masks[count] = {0, 0};
    std::uint64_t newlines = masks[0].newline & (~std::uint64_t{0} << (line % 64));
    if (held < 64) newlines &= (std::uint64_t{1} << held) - 1;
    WindowWalk walk{0, newlines, line % 64, out};
    for (;;) {
      walk_short_lines<Path>(base, count, held, masks, walk);
      if (walk.word == count) break;
      // A long line, its newline the lowest bit left: hand it over, then
      // go on after that newline.
      const RotateProgress done = long_line(context, 64 * first + walk.line, walk.out);
      walk.newlines &= walk.newlines - 1;
      walk.line = done.line - 64 * first;
      walk.out = done.out;
    }
    line = 64 * first + walk.line;
    out = walk.out;
    // A line still open at the window's end: when it already runs 64 bytes
    // or more it is a long line; else the next window starts with it.
    if (line < size && 64 * (first + count) - line >= 64) {
      const RotateProgress done = long_line(context, line, out);
      line = done.line;
      out = done.out;
    }
  }
  return out;
}

template <class Path>
constexpr Kernel make_kernel(const char* name) {
  return {name, classify<Path>, lowercase_first_fields<Path>, rotate_lines<Path>};
}

}  // namespace keyfold::loops
