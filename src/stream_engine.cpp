#include "stream_engine.hpp"

#include <algorithm>
#include <cstring>

#include "passes.hpp"

namespace keyfold {
namespace {

// Copies bytes up to and including the first newline, as many as fit.
std::size_t copy_line(std::span<char> to, std::span<const char> from) {
  const std::size_t most = std::min(to.size(), from.size());
  const auto* newline = static_cast<const char*>(std::memchr(from.data(), '\n', most));
  const std::size_t size = newline ? static_cast<std::size_t>(newline - from.data()) + 1 : most;
  std::memcpy(to.data(), from.data(), size);
  return size;
}

}  // namespace

RunResult StreamEngine::run(Input& input, Output& output, MappedInput* mapped) {
  hold_.keep_from(hold_.size());
  if (mode_ == Mode::plain) return run_pass(PlainPass{kernel_}, input, output, mapped);
  return run_pass(RotatePass{kernel_}, input, output, mapped);
}

template <class Pass>
RunResult StreamEngine::run_pass(Pass pass, Input& input, Output& output, MappedInput* mapped) {
  if (mapped) {
    if (const int error = take_windows(pass, *mapped, output)) return {RunResult::Failure::write, error};
    if (mapped->error()) return {RunResult::Failure::read, mapped->error()};
  }
  for (;;) {
    const ReadResult got = input.read(hold_.room());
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
    if (const int error = pass_held(pass, output)) return {RunResult::Failure::write, error};
  }
}

template <class Pass>
int StreamEngine::pass_held(Pass& pass, Output& output) {
  char* to = Pass::in_place ? hold_.data() : output_for(hold_.capacity());
  const typename Pass::Step step = pass.transform(to, hold_.data(), hold_.size());
  if (step.written > 0) {
    if (const int error = output.write({to, step.written})) return error;
  }
  pass.commit(step);
  hold_.keep_from(step.used);
  // Once a long line has gone out, its memory goes back.
  if (hold_.capacity() >= large_block && hold_.size() <= block_size) {
    hold_.shrink_to(block_size);
    out_.shrink_to(block_size);
  }
  return 0;
}

template <class Pass>
int StreamEngine::take_windows(Pass& pass, MappedInput& mapped, Output& output) {
  // Whole pieces go through the kernels straight from the window; the line
  // begun before it and the bytes too near its end for the kernels' reads
  // past the data go through the hold buffer as if read.
  for (std::span<const char> window; !(window = mapped.next_window()).empty();) {
    std::size_t used = 0;
    const auto take_into_hold = [&](auto copy) {
      // The bytes the pass kept must all come back in front.
      const std::span<char> room = hold_.room(std::max<std::size_t>(pass.kept() - hold_.size(), 1));
      std::size_t copied = 0;
      if (!mapped.guarded([&] { copied = copy(room, window.subspan(used)); }) ||
          !mapped.still_holds(copied)) {
        return false;
      }
      hold_.fill(copied);
      used += copied;
      mapped.use(copied);
      return true;
    };
    while (hold_.size() > 0 && used < window.size()) {
      if (!take_into_hold(copy_line)) return 0;
      if (const int error = pass_held(pass, output)) return error;
    }
    // Each piece holds the bytes the last kept, and more.
    while (window.size() - used > ByteBlock::slack + pass.kept()) {
      const std::size_t piece = std::min(window_piece, window.size() - ByteBlock::slack - used);
      char* const to = output_for(window_piece);
      typename Pass::Step step;
      if (!mapped.guarded([&] { step = pass.transform(to, window.data() + used, piece); }) ||
          !mapped.still_holds(piece)) {
        return 0;
      }
      // Taken before the write: the offset of a failed run stays at or past
      // what went out, as when reading.
      pass.commit(step);
      used += step.used;
      mapped.use(step.used);
      if (step.written > 0) {
        if (const int error = output.write({to, step.written})) return error;
      }
      if (step.used == 0) break;  // a line longer than a piece
    }
    while (used < window.size()) {
      const auto copy_all = [](std::span<char> into, std::span<const char> from) {
        const std::size_t size = std::min(into.size(), from.size());
        std::memcpy(into.data(), from.data(), size);
        return size;
      };
      if (!take_into_hold(copy_all)) return 0;
      if (const int error = pass_held(pass, output)) return error;
    }
  }
  return 0;
}

char* StreamEngine::output_for(std::size_t size) {
  if (out_.capacity() < size) out_.reserve(size);
  return out_.data();
}

}  // namespace keyfold
