// The rule of each mode over a stream of bytes: how far the bytes seen so far
// may go out now, the kernel call that transforms them, and what the end of
// input does to the bytes still held.
//
// A pass is given bytes and tells how many it has used; the rest, which it
// keeps, must come back at the front of its next call with whatever follows
// them. transform() only reads the bytes and writes the output, so that it
// can run over a mapped file's pages; commit() then takes its step. plan()
// tells the same step without the output, and a pass can start from the
// state() another left: so a stream can be cut wherever a read ends, each
// piece's pass run by another thread (stream_cutter.hpp).
#pragma once

#include <cstddef>

#include "kernels.hpp"

namespace keyfold {

struct PassStep {
  std::size_t used = 0;     // bytes transformed and written to the output
  std::size_t written = 0;  // output bytes
  std::size_t kept = 0;     // bytes after the used ones, held for the next call
};

// Plain mode: everything goes out at once except an unfinished first field
// at the end, held from its first capital on (the bytes before it come out
// the same whatever follows).
class PlainPass {
 public:
  // Where the next byte lies in its line.
  enum class Place { leading_run, first_field, past_first_field };
  struct Step : PassStep {
    Place next = Place::leading_run;
    // When the pass began inside a first field: where that field ends, or
    // `used` when it goes on past them.
    std::size_t first_field_end = 0;
  };
  // Where the next byte lies, and how many bytes at the front of the next
  // call are held from the last.
  struct State {
    Place place = Place::leading_run;
    std::size_t kept = 0;
  };

  static constexpr bool in_place = true;

  explicit PlainPass(const Kernel& kernel) : kernel_(kernel) {}
  PlainPass(const Kernel& kernel, State state) : kernel_(kernel), place_(state.place), kept_(state.kept) {}

  // Output may be in place (`to` == `from`); `to` has the kernels' slack.
  Step transform(char* to, const char* from, std::size_t size) const;
  Step plan(const char* from, std::size_t size) const;
  void commit(const Step& step) { place_ = step.next, kept_ = step.kept; }
  State state() const { return {place_, kept_}; }
  // End of input: the held bytes are a last field with nothing after it.
  std::size_t finish(char* to, const char* from, std::size_t size) const;
  std::size_t kept() const { return kept_; }

 private:
  const Kernel& kernel_;
  Place place_ = Place::leading_run;
  std::size_t kept_ = 0;
};

// Rotation: whole lines go out, rotated; a line without its newline yet is
// held.
class RotatePass {
 public:
  using Step = PassStep;
  // How many bytes at the front of the next call are held from the last: a
  // line's start, with no newline.
  struct State {
    std::size_t kept = 0;
  };

  static constexpr bool in_place = false;

  explicit RotatePass(const Kernel& kernel) : kernel_(kernel) {}
  RotatePass(const Kernel& kernel, State state) : kernel_(kernel), kept_(state.kept) {}

  // `to` may not be `from`; it holds `size` bytes and the kernels' slack.
  Step transform(char* to, const char* from, std::size_t size) const;
  // The step, but for the bytes written, which only rotating tells.
  Step plan(const char* from, std::size_t size) const;
  void commit(const Step& step) { kept_ = step.kept; }
  State state() const { return {kept_}; }
  // End of input: the held bytes are a last line without a newline, never
  // rotated but lowercased. `to` may be `from`.
  std::size_t finish(char* to, const char* from, std::size_t size) const;
  std::size_t kept() const { return kept_; }

 private:
  const Kernel& kernel_;
  std::size_t kept_ = 0;
};

}  // namespace keyfold
