#include "stream_engine.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "fields.hpp"
#include "swar.hpp"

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

// Lowercases A-Z in data[0, size) eight bytes at a time. Reads and rewrites up
// to seven bytes past the end unchanged.
void lowercase_span(char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    const std::uint64_t select =
        size - i < 8 ? swar::every_byte(0x80) & ((std::uint64_t{1} << (8 * (size - i))) - 1)
                     : swar::every_byte(0x80);
    word = swar::lowercase_selected(word, select);
    std::memcpy(data + i, &word, 8);
  }
}

// Copies in 16-byte strides; may write up to 15 bytes past the end.
inline char* copy_bytes(char* to, const char* from, std::size_t size) {
  if (size > 64) {
    std::memcpy(to, from, size);
  } else {
    for (std::size_t i = 0; i < size; i += 16) std::memcpy(to + i, from + i, 16);
  }
  return to + size;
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
    : mode_(mode), kernel_(kernel), masks_(kernel) {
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
  // data[0, size) is whole lines; a line too long for the kernel's one-word
  // view comes back here and is searched through the block's masks.
  masks_.start(in_.data(), size);
  const LongLineFn long_line = [](void* self, std::size_t line, char* out) {
    return static_cast<StreamEngine*>(self)->rotate_long_line(line, out);
  };
  const char* end = kernel_.rotate_lines(in_.data(), size, out_.data(), long_line, this);
  return static_cast<std::size_t>(end - out_.data());
}

// The same for one line of any length, with searches over the block's masks.
RotateProgress StreamEngine::rotate_long_line(std::size_t line, char* out) {
  char* data = in_.data();
  const std::size_t field = masks_.next_field_byte_or_newline(line);
  std::size_t end = field;  // the newline ending the line
  if (data[field] != '\n') {
    const std::size_t field_end = masks_.next_separator(field);
    const std::size_t second =
        data[field_end] == '\n' ? field_end : masks_.next_field_byte_or_newline(field_end);
    if (data[second] != '\n') {
      const std::size_t second_end = masks_.next_separator(second);
      end = data[second_end] == '\n' ? second_end : masks_.next_newline(second_end);
      lowercase_span(data + second, second_end - second);
      out = copy_bytes(out, data + second, end - second);
      if (!is_sep(data[line])) *out++ = '\t';
      out = copy_bytes(out, data + line, field_end - line);
      *out++ = '\n';
      return {end + 1, out};
    }
    lowercase_span(data + field, field_end - field);
    end = second;
  }
  return {end + 1, copy_bytes(out, data + line, end + 1 - line)};
}

void StreamEngine::keep_from(std::size_t from, std::size_t size) {
  held_ = size - from;
  if (held_ > 0 && from > 0) std::memmove(in_.data(), in_.data() + from, held_);
}

}  // namespace keyfold
