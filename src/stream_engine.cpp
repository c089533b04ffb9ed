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
    : mode_(mode), kernel_(kernel) {}

RunResult StreamEngine::run(Input& input, Output& output) {
  held_ = 0;
  at_line_start_ = true;
  // Lent bytes first, for as long as the input lends them.
  for (std::span<const char> lent; !(lent = input.lend()).empty();) {
    struct Use {
      StreamEngine& engine;
      std::span<const char> lent;
      Output& output;
      int error = 0;
    } use{*this, lent, output};
    lent_used_ = 0;
    const bool intact = input.use_lent(
        [](void* context) {
          auto& use = *static_cast<Use*>(context);
          use.error = use.engine.pass_lent(use.lent, use.output);
        },
        &use, lent_used_);
    if (use.error) return {RunResult::Failure::write, use.error};
    if (!intact) break;
  }
  for (;;) {
    make_room();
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
    if (const int error = consume(got.bytes, output)) return {RunResult::Failure::write, error};
  }
}

void StreamEngine::make_room() {
  if (held_ == in_.capacity()) {
    // A line (or first field) longer than the block: the only growth.
    in_.grow(held_);
    if (mode_ == Mode::rotate) out_.reserve(in_.capacity());
  }
}

int StreamEngine::consume(std::size_t bytes, Output& output) {
  const std::size_t size = held_ + bytes;
  std::memset(in_.data() + size, 0, ByteBlock::slack);
  return mode_ == Mode::plain ? pass_plain(size, output) : pass_rotate(size, output);
}

int StreamEngine::pass_lent(std::span<const char> lent, Output& output) {
  // Whole lines go through the kernels straight from the lent bytes, a
  // block's worth at a time; the rest (a line begun before them, a line
  // longer than a block, the lines too near their end for the kernels'
  // reads past the data) goes through the block as if read. Nothing here
  // needs destroying: a page of a file cut short jumps out of it.
  const char* data = lent.data();
  const std::size_t size = lent.size();
  if (held_ > 0 || !at_line_start_) {
    if (const int error = feed_line(data, size, output)) return error;
  }
  const std::size_t readable = size > ByteBlock::slack ? size - ByteBlock::slack : 0;
  while (lent_used_ < readable) {
    const char* from = data + lent_used_;
    const std::size_t span = std::min(readable - lent_used_, block_size);
    const auto* last_newline = static_cast<const char*>(memrchr(from, '\n', span));
    if (!last_newline) {
      if (const int error = feed_line(from, size - lent_used_, output)) return error;
      continue;
    }
    const auto lines = static_cast<std::size_t>(last_newline + 1 - from);
    std::size_t out_size = lines;
    if (mode_ == Mode::plain) {
      kernel_.lowercase_first_fields(from, out_.data(), lines, true);
    } else {
      out_size = rotate_lines(from, lines);
    }
    if (const int error = output.write({out_.data(), out_size})) return error;
    lent_used_ += lines;
  }
  return feed(data + lent_used_, size - lent_used_, output);
}

int StreamEngine::feed_line(const char* from, std::size_t size, Output& output) {
  const auto* newline = static_cast<const char*>(std::memchr(from, '\n', size));
  return feed(from, newline ? static_cast<std::size_t>(newline + 1 - from) : size, output);
}

int StreamEngine::feed(const char* from, std::size_t size, Output& output) {
  while (size > 0) {
    make_room();
    const std::size_t piece = std::min(size, in_.capacity() - held_);
    std::memcpy(in_.data() + held_, from, piece);
    from += piece;
    size -= piece;
    lent_used_ += piece;
    if (const int error = consume(piece, output)) return error;
  }
  return 0;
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
  kernel_.lowercase_first_fields(data, data, limit, at_line_start_);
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
  const std::size_t out_size = rotate_lines(data, complete);
  if (const int error = output.write({out_.data(), out_size})) return error;
  keep_from(complete, size);
  return 0;
}

std::size_t StreamEngine::rotate_lines(const char* data, std::size_t size) {
  // data[0, size) is whole lines.
  rotated_ = {data, size};
  const LongLineFn long_line = [](void* self, std::size_t line, char* out) {
    return static_cast<StreamEngine*>(self)->rotate_long_line(line, out);
  };
  const char* end = kernel_.rotate_lines(data, size, out_.data(), long_line, this);
  return static_cast<std::size_t>(end - out_.data());
}

// A line too long for the kernel: rare, so it takes the line-at-a-time
// transformation on its copy in the output.
RotateProgress StreamEngine::rotate_long_line(std::size_t line, char* out) {
  const char* text = rotated_.data() + line;
  const auto* newline = static_cast<const char*>(std::memchr(text, '\n', rotated_.size() - line));
  const std::size_t length = static_cast<std::size_t>(newline - text) + 1;
  std::memcpy(out, text, length);
  return {line + length, out + transform_line(Mode::rotate, {out, length})};
}

void StreamEngine::keep_from(std::size_t from, std::size_t size) {
  held_ = size - from;
  if (held_ > 0 && from > 0) std::memmove(in_.data(), in_.data() + from, held_);
}

}  // namespace keyfold
