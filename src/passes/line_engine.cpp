/*
 * Gathers input into whole lines, however reads cut them, then transforms each in memory and
 * writes it with a call of its own.
 */
#include "line_engine.hpp"

#include <cstring>
#include <vector>

#include "fields.hpp"

namespace keyfold {

std::size_t transform_line(Mode mode, std::span<char> line) {
  // Rotation can leave fewer bytes, so the lowercasing and the returned size must go by the
  // narrowed span.
  if (mode == Mode::rotate) line = line.first(rotate_first_field(line));
  lowercase_first_field(line);
  return line.size();
}

void transform_line(Mode mode, std::string& line) {
  line.resize(transform_line(mode, std::span<char>(line)));
}

RunResult run_line_engine(Mode mode, Input& input, Output& output) {
  std::vector<char> block(64 * 1024);
  std::string line;
  const auto emit = [&]() {
    transform_line(mode, line);
    const int error = output.write(line);
    line.clear();
    return error;
  };
  for (;;) {
    const ReadResult got = input.read(block);
    if (got.bytes == 0) {
      // A failed read ends here too: the unfinished line still goes out first, and a write error
      // then hides the read error.
      if (!line.empty()) {
        if (const int error = emit()) return {RunResult::Failure::write, error};
      }
      if (got.error) return {RunResult::Failure::read, got.error};
      return {};
    }
    const char* at = block.data();
    const char* const end = at + got.bytes;
    while (at < end) {
      const char* newline = static_cast<const char*>(std::memchr(at, '\n', end - at));
      const char* stop = newline ? newline + 1 : end;
      line.append(at, stop);
      at = stop;
      if (newline) {
        if (const int error = emit()) return {RunResult::Failure::write, error};
      }
    }
  }
}

}  // namespace keyfold
