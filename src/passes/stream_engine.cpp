/*
 * Runs an input through the mode's pass until it ends, with one buffer holding what the pass
 * cannot let go yet. Each round reads in behind the held bytes, transforms them all, writes the
 * result and keeps the unused rest for the front of the next round. A write or memory failure ends
 * the run at once, while a failed read, like the end of input, first has the held bytes finished
 * and written.
 */
#include "stream_engine.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "passes.hpp"

namespace keyfold {
namespace {

constexpr RunResult out_of_memory{RunResult::Failure::memory, ENOMEM};

}  // namespace

RunResult StreamEngine::run(Input& input, Output& output) {
  // Drops what an earlier run may have left, since the new pass starts with nothing kept.
  hold_.keep_from(hold_.size());
  if (mode_ == Mode::plain) return run_pass(PlainPass{kernel_}, input, output);
  return run_pass(RotatePass{kernel_}, input, output);
}

template <class Pass>
RunResult StreamEngine::run_pass(Pass pass, Input& input, Output& output) {
  for (;;) {
    const std::span<char> room = hold_.room();
    if (room.empty()) return out_of_memory;
    const ReadResult got = input.read(room);
    if (got.bytes == 0) {
      // End of input, or a failed read: the held bytes end the input.
      const std::size_t size = hold_.size();
      if (size > 0) {
        const std::size_t written = pass.finish(hold_.data(), hold_.data(), size);
        if (const int error = output.write({hold_.data(), written})) {
          return {RunResult::Failure::write, error};
        }
      }
      if (got.error) return {RunResult::Failure::read, got.error};
      return {};
    }
    hold_.fill(got.bytes);
    if (const RunResult passed = pass_held(pass, output); passed.failure != RunResult::Failure::none) {
      return passed;
    }
  }
}

template <class Pass>
RunResult StreamEngine::pass_held(Pass& pass, Output& output) {
  char* to = Pass::in_place ? hold_.data() : output_for(hold_.capacity());
  if (!to) return out_of_memory;
  const typename Pass::Step step = pass.transform(to, hold_.data(), hold_.size());
  if (step.written > 0) {
    if (const int error = output.write({to, step.written})) return {RunResult::Failure::write, error};
  }
  pass.commit(step);
  // Only after the write: in place, the output lies in this same buffer, and the step's bytes are
  // given up here.
  hold_.keep_from(step.used);
  // Once a long line has gone out, its memory goes back.
  if (hold_.capacity() >= large_block && hold_.size() <= block_size) {
    hold_.shrink_to(block_size);
    out_.shrink_to(block_size);
  }
  return {};
}

char* StreamEngine::output_for(std::size_t size) {
  if (out_.capacity() < size && !out_.reserve(size)) return nullptr;
  return out_.data();
}

}  // namespace keyfold
