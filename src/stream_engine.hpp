// The fast engine: reads blocks, finds lines by bit masks, transforms them in
// bulk and writes what each read completed before reading again.
#pragma once

#include <cstddef>
#include <memory>

#include "kernels.hpp"
#include "io.hpp"

namespace keyfold {

// A byte buffer with readable, writable slack past its capacity, so that
// word-wide loads and stores near the end need no bounds checks.
class ByteBlock {
 public:
  static constexpr std::size_t slack = 128;

  explicit ByteBlock(std::size_t capacity) { allocate(capacity); }
  char* data() { return bytes_.get(); }
  std::size_t capacity() const { return capacity_; }
  // Doubles the capacity, keeping the first `keep` bytes.
  void grow(std::size_t keep);
  // Makes room for at least `capacity` bytes; the contents are lost.
  void reserve(std::size_t capacity);

 private:
  void allocate(std::size_t capacity);
  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_ = 0;
};

class StreamEngine {
 public:
  static constexpr std::size_t block_size = 64 * 1024;

  StreamEngine(Mode mode, const Kernel& kernel);
  RunResult run(Input& input, Output& output);

 private:
  void make_room();
  // Takes `bytes` just placed after the held ones through the block.
  int consume(std::size_t bytes, Output& output);
  int pass_plain(std::size_t size, Output& output);
  int pass_rotate(std::size_t size, Output& output);
  int pass_lent(std::span<const char> lent, Output& output);
  // Copies lent bytes into the block and takes them through it.
  int feed(const char* from, std::size_t size, Output& output);
  // The same for the line starting at `from`: up to its newline, or all
  // `size` bytes if they hold none.
  int feed_line(const char* from, std::size_t size, Output& output);
  // Rotates whole lines into `out_`; returns the output's size.
  std::size_t rotate_lines(const char* data, std::size_t size);
  RotateProgress rotate_long_line(std::size_t line, char* out);
  void keep_from(std::size_t from, std::size_t size);

  Mode mode_;
  const Kernel& kernel_;
  ByteBlock in_{block_size};
  ByteBlock out_{block_size};
  // Bytes at the front of `in_` carried over from the last read: the
  // unfinished line (rotation) or the unfinished first field (plain).
  std::size_t held_ = 0;
  // Rotation: the whole lines being rotated.
  std::span<const char> rotated_;
  // How many of the bytes last lent are done with.
  std::size_t lent_used_ = 0;
  // Plain mode: the next byte starts a line or continues its leading run,
  // rather than lying past the line's first field.
  bool at_line_start_ = true;
};

}  // namespace keyfold
