// Field rules and the two line transformations, on plain byte spans.
//
// A line is a run of fields separated by space, tab and newline; every other
// byte (carriage return, NUL, bytes 0x80-0xFF, ...) belongs to a field.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace keyfold {

inline constexpr std::string_view FIELD_SEPARATORS{" \t\n", 3};

constexpr bool is_field_separator(unsigned char byte) {
  return byte == FIELD_SEPARATORS[0] || byte == FIELD_SEPARATORS[1] ||
         byte == FIELD_SEPARATORS[2];
}

// Lowercasing of the "C" locale: A-Z only.
constexpr char to_lower_ascii(char byte) {
  return (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte + ('a' - 'A')) : byte;
}

// The first separator in bytes[from, size), or the size when there is none.
constexpr std::size_t find_separator(std::span<const char> bytes, std::size_t from) {
  while (from < bytes.size() && !is_field_separator(static_cast<unsigned char>(bytes[from]))) ++from;
  return from;
}

// The first field byte in bytes[from, size), or the size when there is none.
constexpr std::size_t find_field_byte(std::span<const char> bytes, std::size_t from) {
  while (from < bytes.size() && is_field_separator(static_cast<unsigned char>(bytes[from]))) ++from;
  return from;
}

struct FieldBounds {
  static constexpr std::size_t none = static_cast<std::size_t>(-1);
  // First separator after the leading run, or `none`.
  std::size_t first_field_end = none;
  // First field byte after `first_field_end`, or the line's size when no
  // second field follows.
  std::size_t second_field_start = none;
};

FieldBounds find_field_bounds(std::span<const char> line);

// Lowercases everything before the first-field end; leaves a line without one
// (empty, separators only, or a final field with nothing after it) unchanged.
void lowercase_first_field(std::span<char> line);

// Moves the first field of a complete line (ending in a newline) with two or
// more fields to its end; returns the new size, which is never larger.
std::size_t rotate_first_field(std::span<char> line);

}  // namespace keyfold
