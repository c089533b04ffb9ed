#include "passes.hpp"

#include <algorithm>
#include <cstring>
#include <span>

#include "fields.hpp"
#include "line_engine.hpp"

namespace keyfold {
namespace {

bool is_capital(char byte) { return byte >= 'A' && byte <= 'Z'; }

// The first capital in bytes[from, size), or the size.
std::size_t find_capital(std::span<const char> bytes, std::size_t from) {
  return static_cast<std::size_t>(
      std::find_if(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), is_capital) -
      bytes.begin());
}

std::size_t after_last_newline(const char* from, std::size_t begin, std::size_t size) {
  const auto* newline = static_cast<const char*>(memrchr(from + begin, '\n', size - begin));
  return newline ? static_cast<std::size_t>(newline - from) + 1 : 0;
}

}  // namespace

PlainPass::Step PlainPass::plan(const char* from, std::size_t size) const {
  const std::span<const char> bytes{from, size};
  Step step;
  Place place = place_;
  if (place == Place::first_field) {
    // The kept bytes are field bytes: the search for its end goes on after
    // them.
    const std::size_t end = find_separator(bytes, kept_);
    if (end == size) {
      step.used = step.written = step.first_field_end = find_capital(bytes, 0);
      step.kept = size - step.used;
      step.next = Place::first_field;
      return step;
    }
    step.first_field_end = end;
    place = Place::past_first_field;
  }
  const std::size_t done = step.first_field_end;
  // The last line start in the bytes decides what may wait: a first field
  // that has not ended.
  std::size_t line = after_last_newline(from, done, size);
  if (line == 0 && place == Place::leading_run) line = done;
  std::size_t limit = size;
  Place next = Place::past_first_field;
  if (line > 0 || place == Place::leading_run) {
    const std::size_t field = find_field_byte(bytes, line);
    if (field == size) {
      next = Place::leading_run;
    } else if (find_separator(bytes, field) == size) {
      next = Place::first_field;
      limit = find_capital(bytes, field);
    }
  }
  step.used = step.written = limit;
  step.kept = size - limit;
  step.next = next;
  return step;
}

PlainPass::Step PlainPass::transform(char* to, const char* from, std::size_t size) const {
  const Step step = plan(from, size);
  // A first field the last call left open is lowercased as from a line
  // start (it holds no separator before its end, and before the first
  // capital held nothing changes); the rest as the place it began in.
  const std::size_t done = step.first_field_end;
  if (place_ == Place::first_field) kernel_.lowercase_first_fields(to, from, done, true);
  kernel_.lowercase_first_fields(to + done, from + done, step.used - done,
                                 place_ == Place::leading_run);
  return step;
}

std::size_t PlainPass::finish(char* to, const char* from, std::size_t size) const {
  if (to != from) std::memcpy(to, from, size);
  return size;
}

RotatePass::Step RotatePass::plan(const char* from, std::size_t size) const {
  // The kept bytes hold no newline.
  const std::size_t lines = after_last_newline(from, kept_, size);
  Step step;
  step.used = lines;
  step.kept = size - lines;
  return step;
}

RotatePass::Step RotatePass::transform(char* to, const char* from, std::size_t size) const {
  const std::size_t lines = plan(from, size).used;
  std::size_t done = 0;
  char* out = to;
  while (done < lines) {
    const RotateProgress progress = kernel_.rotate_lines(out, from + done, lines - done);
    done += progress.line;
    out = progress.out;
    if (done < lines) {
      // A line the kernel leaves: rare, so it takes the line-at-a-time
      // transformation on its copy in the output. Over a mapped file another
      // process may have moved the newline meanwhile: the copy is then
      // whatever remains, and the task is not used.
      const auto* newline = static_cast<const char*>(std::memchr(from + done, '\n', lines - done));
      const std::size_t length =
          newline ? static_cast<std::size_t>(newline - (from + done)) + 1 : lines - done;
      std::memcpy(out, from + done, length);
      out += transform_line(Mode::rotate, {out, length});
      done += length;
    }
  }
  Step step;
  step.used = lines;
  step.written = static_cast<std::size_t>(out - to);
  step.kept = size - lines;
  return step;
}

std::size_t RotatePass::finish(char* to, const char* from, std::size_t size) const {
  if (to != from) std::memcpy(to, from, size);
  lowercase_first_field({to, size});
  return size;
}

}  // namespace keyfold
