// KEYFOLD_PART=K/N: keyfold handles only the lines that start in the K-th of
// N equal byte ranges of the regular file on standard input, from its offset
// to its end, so that the outputs of parts 1 to N, joined in order, are the
// bytes of one run. A line belongs to the range it starts in; the ranges and
// so the lines of each part are those of split -n l/K/N.
#pragma once

#include <sys/types.h>

#include <optional>

#include "task_engine.hpp"

namespace keyfold {

// The most parts: far more than the tasks a cluster runs at once.
inline constexpr unsigned long most_parts = 1'000'000;

struct Part {
  unsigned long index = 1;  // from 1 to count
  unsigned long count = 1;
};

// "K/N": two decimal counts, 1 <= K <= N <= most_parts, nothing else; nothing
// when `value` is not one.
std::optional<Part> parse_part(const char* value);

// Byte offsets [begin, end) in a file.
struct ByteRange {
  off_t begin = 0;
  off_t end = 0;
};

// The part's share of [start, end): ranges of (end - start) / N bytes, the
// last one to the end, so that parts 1 to N tile it exactly, in order.
ByteRange part_bytes(Part part, off_t start, off_t end);

// Whether `fd` is open on a regular file, the only input a part can be
// found in.
bool is_regular_file(int fd);

// The part of the regular file on `fd` from its offset on, for the engine:
// the lines that start in the part's byte range. The last part goes on to
// the file's end, as a whole run does.
LineRange part_lines(Part part, int fd);

}  // namespace keyfold
