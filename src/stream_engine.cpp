#include "stream_engine.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "fields.hpp"
#include "line_engine.hpp"

namespace keyfold {
namespace {

bool is_sep(char c) { return is_field_separator(static_cast<unsigned char>(c)); }

std::size_t find_field_byte(const char* data, std::size_t from, std::size_t size) {
  while (from < size && is_sep(data[from])) ++from;
  return from;
}

std::size_t find_separator(const char* data, std::size_t from, std::size_t size) {
  while (from < size && !is_sep(data[from])) ++from;
  return from;
}

}  // namespace

void ByteBlock::allocate(std::size_t capacity) {
  // Left uninitialised: pages of a large block cost memory only once used.
  bytes_.reset(new char[capacity + slack]);
  capacity_ = capacity;
}

void ByteBlock::grow(std::size_t keep) {
  std::unique_ptr<char[]> old = std::move(bytes_);
  allocate(std::max<std::size_t>(capacity_ * 2, StreamEngine::block_size));
  std::memcpy(bytes_.get(), old.get(), keep);
}

void ByteBlock::reserve(std::size_t capacity) {
  if (capacity > capacity_ || !bytes_) allocate(capacity);
}

StreamEngine::StreamEngine(Mode mode, const Kernel& kernel)
    : mode_(mode), kernel_(kernel) {
  if (mode_ == Mode::rotate) out_.reserve(in_.capacity());
}

RunResult StreamEngine::run(Input& input, Output& output) {
  held_ = 0;
  at_line_start_ = true;
  for (;;) {
    if (held_ == in_.capacity()) {
      // A line (or first field) longer than the block: the only growth.
      in_.grow(held_);
      if (mode_ == Mode::rotate) out_.reserve(in_.capacity());
    }
    const ReadResult got = input.read({in_.data() + held_, in_.capacity() - held_});
    if (got.bytes == 0) {
      // End of input, or a failed read: what is held is a last line without
      // its newline, handled as such.
      std::span<char> last{in_.data(), held_};
      lowercase_first_field(last);
      if (!last.empty()) {
        if (const int error = output.write(last)) return {RunResult::Failure::write, error};
      }
      if (got.error) return {RunResult::Failure::read, got.error};
      return {};
    }
    const std::size_t size = held_ + got.bytes;
    std::memset(in_.data() + size, 0, ByteBlock::slack);
    const int error = mode_ == Mode::plain ? pass_plain(size, output) : pass_rotate(size, output);
    if (error) return {RunResult::Failure::write, error};
  }
}

int StreamEngine::pass_plain(std::size_t size, Output& output) {
  // Everything can go out now except a first field still running at the end
  // of the data: whether it is lowercased depends on what follows it.
  char* data = in_.data();
  const auto* newline = static_cast<const char*>(memrchr(data + held_, '\n', size - held_));
  std::size_t limit = size;
  bool next_at_line_start = false;
  if (newline || at_line_start_) {
    const std::size_t tail = newline ? static_cast<std::size_t>(newline - data) + 1 : 0;
    // Held bytes are an unfinished field: known field bytes, not rescanned.
    const bool resume_field = tail == 0 && held_ > 0;
    const std::size_t field = resume_field ? 0 : find_field_byte(data, tail, size);
    if (field == size) {
      next_at_line_start = true;
    } else if (find_separator(data, resume_field ? held_ : field, size) == size) {
      limit = field;
      next_at_line_start = true;
    }
  }
  kernel_.lowercase_first_fields(data, limit, at_line_start_);
  if (limit > 0) {
    if (const int error = output.write({data, limit})) return error;
  }
  keep_from(limit, size);
  at_line_start_ = next_at_line_start;
  return 0;
}

int StreamEngine::pass_rotate(std::size_t size, Output& output) {
  char* data = in_.data();
  const auto* newline = static_cast<const char*>(memrchr(data + held_, '\n', size - held_));
  if (!newline) {
    held_ = size;
    return 0;
  }
  const std::size_t complete = static_cast<std::size_t>(newline - data) + 1;
  const std::size_t out_size = rotate_lines(complete);
  if (const int error = output.write({out_.data(), out_size})) return error;
  keep_from(complete, size);
  return 0;
}

std::size_t StreamEngine::rotate_lines(std::size_t size) {
  // data[0, size) is whole lines.
  rotated_size_ = size;
  const LongLineFn long_line = [](void* self, std::size_t line, char* out) {
    return static_cast<StreamEngine*>(self)->rotate_long_line(line, out);
  };
  const char* end = kernel_.rotate_lines(in_.data(), size, out_.data(), long_line, this);
  return static_cast<std::size_t>(end - out_.data());
}

// A line too long for the kernel: rare, so it takes the line-at-a-time
// transformation on its copy in the output.
RotateProgress StreamEngine::rotate_long_line(std::size_t line, char* out) {
  const char* text = in_.data() + line;
  const auto* newline = static_cast<const char*>(std::memchr(text, '\n', rotated_size_ - line));
  const std::size_t length = static_cast<std::size_t>(newline - text) + 1;
  std::memcpy(out, text, length);
  return {line + length, out + transform_line(Mode::rotate, {out, length})};
}

void StreamEngine::keep_from(std::size_t from, std::size_t size) {
  held_ = size - from;
  if (held_ > 0 && from > 0) std::memmove(in_.data(), in_.data() + from, held_);
}

}  // namespace keyfold
