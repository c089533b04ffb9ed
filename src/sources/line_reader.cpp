/*
 * Streams lines from a line start through a fresh StreamEngine, up to the first line start at or
 * after the bound. Given an arbitrary byte, read() first skips to a line start, then leaves the
 * rest to lines(). Reads may run past a line's end, so the descriptor is moved again before the
 * next stage.
 */
#include "line_reader.hpp"

#include <unistd.h>

#include <cerrno>

#include "stream_engine.hpp"

namespace keyfold {

RunResult LineReader::seek(std::size_t at) const {
  if (calls_.lseek(fd_, offset_ + static_cast<off_t>(at), SEEK_SET) < 0) return {RunResult::Failure::read, errno};
  return {};
}

LineReader::Lines LineReader::lines(std::size_t begin, std::size_t bound) const {
  if (begin >= bound) return {seek(begin), begin};
  if (const RunResult sought = seek(begin); sought.failure != RunResult::Failure::none) return {sought, begin};
  FdInput input(fd_, calls_);
  StreamEngine engine(mode_, kernel_);
  if (bound == no_end) return {engine.run(input, output_), begin, true};
  // Counted from `begin`, as the input counts its own bytes; the first check keeps it at least 1.
  LineEndInput lines(input, bound - begin);
  const RunResult result = engine.run(lines, output_);
  const std::size_t end = begin + lines.taken();
  if (result.failure != RunResult::Failure::none) return {result, end};
  return {seek(end), end, lines.input_ended()};
}

RunResult LineReader::read(std::size_t begin, Start start, std::size_t bound) const {
  if (start == Start::anywhere && begin > 0) {
    // The line start after the first newline from byte begin - 1 on.
    if (const RunResult sought = seek(begin - 1); sought.failure != RunResult::Failure::none) return sought;
    FdInput input(fd_, calls_);
    LineEndInput skipped(input, 1);
    char scratch[64 << 10];
    ReadResult got;
    while ((got = skipped.read(scratch)).bytes > 0) {
    }
    if (got.error) return {RunResult::Failure::read, got.error};
    if (skipped.input_ended()) return {};  // no line starts there
    // With `begin` 10 and a newline at byte 12, bytes 9 to 12 are taken, so the line starts at 10
    // + 4 - 1 = 13; a newline at byte 9 leaves 10.
    begin += skipped.taken() - 1;
  }
  return lines(begin, bound).result;
}

}  // namespace keyfold
