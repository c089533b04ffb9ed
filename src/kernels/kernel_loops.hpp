// The inner loops of the fast engine, written once over a Path of 64-byte
// primitives (the SimdPath concept below). Each instruction set's source
// file defines KEYFOLD_ISA, the name of a namespace of its own, and then
// includes this file, so that no function here built with one set's flags
// can stand in for another's at link time.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstring>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "kernels.hpp"

#ifndef KEYFOLD_ISA
#error "define KEYFOLD_ISA, the instruction set's namespace, before including kernel_loops.hpp"
#endif

namespace keyfold {

// An instruction set's vocabulary; `to` comes first, as in memcpy.
template <class Path>
concept SimdPath = requires(char* to, const char* from, std::uint64_t region, unsigned size) {
  // Bit i of each mask describes from[i].
  { Path::classify(from) } -> std::same_as<WordMasks>;
  // Copies 64 bytes, lowercasing the capitals among those whose bits are set
  // in `region` (`to` may be `from`).
  { Path::lowercase_where(to, from, region) } -> std::same_as<void>;
  // Copies 64 bytes, lowercasing the capitals among the first `size`.
  { Path::copy_lowercased_prefix(to, from, size) } -> std::same_as<void>;
  // Copies at least `size` and at most 64 bytes.
  { Path::copy(to, from, size) } -> std::same_as<void>;
};

}  // namespace keyfold

namespace keyfold::KEYFOLD_ISA {

// The first set bit of `bits` at or after bit `at` (< 64); there must be one.
inline unsigned first_bit_from(std::uint64_t bits, unsigned at) {
  return at + static_cast<unsigned>(__builtin_ctzll(bits >> at));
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

// The 64 mask bits starting at bit `at` (< 64) of word `low`, continuing
// into `high`.
inline std::uint64_t bits_from(std::uint64_t low, std::uint64_t high, unsigned at) {
  // Two shifts for `high`, so that at == 0 shifts it out entirely.
  return (low >> at) | ((high << 1) << (63 - at));
}

// How far ahead of the bytes being classified the next are fetched: input
// lent from a file mapping comes from memory, not from the cache.
inline constexpr std::size_t prefetch_distance = 2048;

// A window's masks, the newline words and then the separator words, so that
// a word's masks are loads at fixed distances from one address.
template <std::size_t Words>
struct WindowMasks {
  static constexpr std::size_t separators = Words;
  std::uint64_t words[2 * Words];
};

template <SimdPath Path, std::size_t Words>
void classify(const char* data, std::size_t words, WindowMasks<Words>& masks) {
  for (std::size_t w = 0; w < words; ++w) {
    __builtin_prefetch(data + 64 * w + prefetch_distance);
    const WordMasks word = Path::classify(data + 64 * w);
    masks.words[w] = word.newline;
    masks.words[masks.separators + w] = word.separator;
  }
}

template <SimdPath Path>
void lowercase_first_fields(char* to, const char* from, std::size_t size, bool at_line_start) {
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
  const bool in_place = from == to;
  std::size_t at = 0;
  for (; at + 64 <= size; at += 64) {
    __builtin_prefetch(from + at + prefetch_distance);
    const std::uint64_t first_fields = first_fields_of(Path::classify(from + at));
    if (first_fields) {
      Path::lowercase_where(to + at, from + at, first_fields);
    } else if (!in_place) {
      Path::copy(to + at, from + at, 64);
    }
  }
  if (at < size) {  // a partial last word: its bytes past `size` are not ours
    const std::uint64_t first_fields =
        first_fields_of(Path::classify(from + at)) & ((std::uint64_t{1} << (size - at)) - 1);
    Path::lowercase_where(to + at, from + at, first_fields);
  }
}

// A line's mask bits, one bit a byte from its first byte: one word for lines
// under 64 bytes, two for lines under 128 where the compiler has a 128-bit
// integer.
#if defined(__SIZEOF_INT128__)
using WideBits = unsigned __int128;

inline unsigned first_bit_from(WideBits bits, unsigned at) {
  bits &= ~WideBits{0} << at;
  const auto low = static_cast<std::uint64_t>(bits);
  return low ? static_cast<unsigned>(__builtin_ctzll(low))
             : 64 + static_cast<unsigned>(__builtin_ctzll(static_cast<std::uint64_t>(bits >> 64)));
}
#else
using WideBits = std::uint64_t;
#endif
// Longer lines go to the caller's long-line path.
inline constexpr std::size_t longest_view_line = 8 * sizeof(WideBits) - 1;

// A mask's bits from bit `at` (< 64) of words[0] on.
template <class Bits>
Bits mask_bits(const std::uint64_t* words, unsigned at) {
  const std::uint64_t low = bits_from(words[0], words[1], at);
  if constexpr (sizeof(Bits) == 8) {
    return low;
  } else {
    return Bits{bits_from(words[1], words[2], at)} << 64 | low;
  }
}

// Copies at least `size` bytes, lowercasing the capitals among the first
// `lowercased`; 64 per word of Bits.
template <SimdPath Path, class Bits>
inline void copy_lowercasing(char* to, const char* from, unsigned size, unsigned lowercased) {
  if constexpr (sizeof(Bits) == 8) {
    Path::copy_lowercased_prefix(to, from, lowercased);
  } else {
    const unsigned in_first = std::min(lowercased, 64u);
    Path::copy_lowercased_prefix(to, from, in_first);
    if (size > 64) Path::copy_lowercased_prefix(to + 64, from + 64, lowercased - in_first);
  }
}

template <SimdPath Path, class Bits>
inline void copy(char* to, const char* from, unsigned size) {
  if constexpr (sizeof(Bits) == 8) {
    Path::copy(to, from, size);
  } else {
    Path::copy(to, from, std::min(size, 64u));
    if (size > 64) Path::copy(to + 64, from + 64, size - 64);
  }
}

// Rotates the line text[0, end], its separators' bits given from its first
// byte, into `out`.
template <SimdPath Path, class Bits>
inline char* rotate_line(const char* text, unsigned end, Bits separators, char* out) {
  // Only bits up to the newline are looked at; whatever follows it may be
  // stale.
  const Bits field_or_newline = ~separators | (Bits{1} << end);
  // The newline is in both masks, so no search passes it.
  const unsigned field = first_bit_from(field_or_newline, 0);
  const unsigned field_end = first_bit_from(separators, field);
  const unsigned second = first_bit_from(field_or_newline, field_end);
  if (second == end) {
    // The leading run holds no capitals, so the first field is a prefix.
    copy_lowercasing<Path, Bits>(out, text, end + 1, field_end);
    return out + end + 1;
  }
  const unsigned second_end = first_bit_from(separators, second);
  copy_lowercasing<Path, Bits>(out, text + second, end - second, second_end - second);
  out += end - second;
  // A leading run travels with the field and separates it; else a tab.
  *out = '\t';
  out += ~static_cast<unsigned>(separators) & 1;
  copy<Path, Bits>(out, text, field_end);
  out += field_end;
  *out = '\n';
  return out + 1;
}

// Rotates the lines of a window from `walk.line` on until its `held` bytes
// end or a line's newline lies past the view: a long line, or one running
// past the window. Each line's newline, like its other positions, is read
// from the mask bits from its start on, so no branch depends on how many
// lines a word holds. Makes no calls, so its constants stay in registers.
template <SimdPath Path, std::size_t Words>
void walk_lines(const char* window, std::size_t held, const WindowMasks<Words>& masks,
                RotateProgress& walk) {
  std::size_t line = walk.line;
  char* out = walk.out;
  while (line < held) {
    const std::uint64_t* newline = masks.words + line / 64;
    const std::uint64_t* separator = newline + masks.separators;
    const auto at = static_cast<unsigned>(line % 64);
    if (const std::uint64_t newlines = mask_bits<std::uint64_t>(newline, at)) {
      const unsigned length = first_bit_from(newlines, 0);
      out = rotate_line<Path>(window + line, length, mask_bits<std::uint64_t>(separator, at), out);
      line += length + 1;
    } else if (const WideBits wide = mask_bits<WideBits>(newline, at)) {
      const unsigned length = first_bit_from(wide, 0);
      out = rotate_line<Path>(window + line, length, mask_bits<WideBits>(separator, at), out);
      line += length + 1;
    } else {
      break;
    }
  }
  walk = {line, out};
}

template <SimdPath Path>
RotateProgress rotate_lines(char* out, const char* data, std::size_t size) {
  // The block is classified a window at a time. Output is stored a whole
  // word at a time, each store overwriting what the last wrote past its
  // part.
  constexpr std::size_t window = 512;
  WindowMasks<window + 2> masks;
  const std::size_t words = (size + 63) / 64;
  std::size_t line = 0;
  while (line < size) {
    const std::size_t first = line / 64;  // the window starts with the line
    const std::size_t count = std::min(window, words - first);
    const char* base = data + 64 * first;
    const std::size_t held = std::min(size - 64 * first, 64 * count);
    classify<Path>(base, count, masks);
    for (const std::size_t w : {count, count + 1}) {
      masks.words[w] = masks.words[masks.separators + w] = 0;
    }
    if (held % 64) masks.words[count - 1] &= (std::uint64_t{1} << held % 64) - 1;
    RotateProgress walk{line % 64, out};
    walk_lines<Path>(base, held, masks, walk);
    const std::size_t left = line;
    line = 64 * first + walk.line;
    out = walk.out;
    // A line the walk left runs past the window, and the next window starts
    // with it; unless it already runs past the view, or the walk could not
    // move at all: then it is the caller's, so that no window is walked twice.
    if (line < size && (line == left || 64 * (first + count) - line > longest_view_line)) break;
  }
  return {line, out};
}

template <SimdPath Path>
constexpr Kernel make_kernel(const char* name) {
  return {name, lowercase_first_fields<Path>, rotate_lines<Path>};
}

}  // namespace keyfold::KEYFOLD_ISA
