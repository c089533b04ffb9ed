/*
 * Finds a line's first-field end and second-field start, and by them lowercases the field or moves
 * it to the line's end, in place.
 */
#include "fields.hpp"

#include <algorithm>
#include <cstring>

namespace keyfold {

FieldBounds find_field_bounds(std::span<const char> line) {
  FieldBounds bounds;
  const std::size_t end = find_separator(line, find_field_byte(line, 0));
  // A last field with no separator after it leaves both bounds at `none`, and both callers then
  // change nothing.
  if (end == line.size()) return bounds;
  bounds.first_field_end = end;
  bounds.second_field_start = find_field_byte(line, end);
  return bounds;
}

void lowercase_first_field(std::span<char> line) {
  const FieldBounds bounds = find_field_bounds(line);
  if (bounds.first_field_end == FieldBounds::none) return;
  std::transform(line.begin(), line.begin() + bounds.first_field_end, line.begin(),
                 to_lower_ascii);
}

std::size_t rotate_first_field(std::span<char> line) {
  const std::size_t size = line.size();
  const FieldBounds bounds = find_field_bounds(line);
  if (bounds.first_field_end == FieldBounds::none || bounds.second_field_start == size ||
      line[size - 1] != '\n') {
    return size;
  }
  const std::size_t field_size = bounds.first_field_end;
  // A leading run is part of field_size and moves along, so it then separates the field from the
  // rest.
  const bool has_leading_run = is_field_separator(static_cast<unsigned char>(line[0]));
  // [field][gap][rest]\n  ->  [rest][field][gap]\n
  std::rotate(line.begin(), line.begin() + bounds.second_field_start, line.end() - 1);
  std::size_t at = size - 1 - bounds.second_field_start;
  if (!has_leading_run) {
    // The gap holds at least one byte, so the field has room to shift.
    std::memmove(line.data() + at + 1, line.data() + at, field_size);
    line[at++] = '\t';
  }
  at += field_size;
  // Lands on what is left of the gap: "ab", two spaces, "cd\n" becomes "cd\tab\n", 7 bytes cut to
  // 6.
  line[at++] = '\n';
  return at;
}

}  // namespace keyfold
