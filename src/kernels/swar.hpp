// Byte-wise tests on eight bytes held in a 64-bit word.
#pragma once

#include <cstdint>

namespace keyfold::swar {

constexpr std::uint64_t every_byte(unsigned char byte) {
  return std::uint64_t{0x0101010101010101} * byte;
}

// 0x80 in each byte that is zero, 0 elsewhere.
constexpr std::uint64_t zero_bytes(std::uint64_t word) {
  const std::uint64_t low7 = every_byte(0x7F);
  return ~(((word & low7) + low7) | word | low7);
}

// 0x80 in each byte that is one of A-Z, 0 elsewhere.
constexpr std::uint64_t capital_bytes(std::uint64_t word) {
  const std::uint64_t low7 = word & every_byte(0x7F);
  const std::uint64_t at_least_a = low7 + every_byte(0x80 - 'A');
  const std::uint64_t past_z = low7 + every_byte(0x80 - 'Z' - 1);
  return at_least_a & ~past_z & ~word & every_byte(0x80);
}

// The eight high bits, as the low eight bits.
constexpr std::uint64_t high_bits(std::uint64_t word) {
  return ((word >> 7) * 0x0102040810204080) >> 56;
}

// The low eight bits, each spread to the high bit of its byte.
constexpr std::uint64_t spread_bits(std::uint64_t bits) {
  // Seven bits by one multiplication (their copies never overlap), the eighth
  // on its own.
  const std::uint64_t low = (((bits & 0x7F) * 0x0002040810204081) & every_byte(1)) << 7;
  return low | ((bits >> 7 & 1) << 63);
}

// Lowercases the capitals among the bytes whose high bit is set in `select`.
constexpr std::uint64_t lowercase_selected(std::uint64_t word, std::uint64_t select) {
  return word | ((capital_bytes(word) & select) >> 2);
}

}  // namespace keyfold::swar
