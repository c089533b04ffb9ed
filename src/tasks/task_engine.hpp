// The engine for standard input, whatever the thread count: the one place
// that chooses the way the bytes take.
//
// - A regular file is mapped (file_source.hpp) and cut into tasks of whole
//   lines (file_cutter.hpp), which workers, or the calling thread alone, run
//   through the mode's pass into a ring of slots (crew.hpp, slot_ring.hpp);
//   the calling thread writes the slots in input order (file_way.cpp,
//   in_order.hpp). What the mapping cannot give is read with read(2) from a
//   line start (line_reader.hpp): a line too long for a slot, the bytes past
//   the mapped size, and everything from the first task that found the file
//   changed under it. So every byte is written once, in order, as reading
//   the file would have given it, and no pass runs across a switch between
//   the two ways.
// - A small file, or one that cannot be mapped, is read.
// - Anything else goes through the stream engine on the calling thread, or,
//   with workers, is cut into tasks as it is read, in either mode: the
//   calling thread does each task itself until the input has shown itself
//   long, then workers do (stream_cutter.hpp, stream_way.cpp).
#pragma once

#include <cstddef>
#include <limits>
#include <optional>

#include "fd_io.hpp"
#include "io.hpp"
#include "kernels.hpp"

namespace keyfold {

// How the engine is tuned; the defaults serve every input.
struct EngineOptions {
  static constexpr std::size_t default_task_size = 512 << 10;
  static constexpr std::size_t default_threshold = 32 << 20;
  static constexpr std::size_t default_map_from = 2 << 20;
  static constexpr std::size_t default_stream_threshold = 4 << 20;

  // The most workers; the memory there is may allow fewer. 1: the calling
  // thread does everything.
  unsigned threads = 1;
  std::size_t task_size = default_task_size;
  // Files with fewer bytes from the offset on get no workers.
  std::size_t threshold = default_threshold;
  // Other input gets workers once this many bytes have been read.
  std::size_t stream_threshold = default_stream_threshold;
  // Files with fewer bytes from the offset on are read, not mapped.
  std::size_t map_from = default_map_from;
};

// The lines a run handles, as bytes from the descriptor's offset: those that
// start in [begin, end). Regular files only.
struct LineRange {
  static constexpr std::size_t whole_file = std::numeric_limits<std::size_t>::max();
  std::size_t begin = 0;
  std::size_t end = whole_file;
};

class TaskEngine {
 public:
  // `output_fd` is the descriptor that the outputs given to run() write, or
  // -1: once workers run, it is enlarged if it is a pipe, as their output
  // comes faster than a pipe of 64 KiB passes it on; a regular file takes
  // each task's output, from a mapped file or a stream, in one write
  // (in_order.hpp).
  TaskEngine(Mode mode, const Kernel& kernel, EngineOptions options, LineRange lines = {}, int output_fd = -1)
      : mode_(mode), kernel_(kernel), options_(options), lines_(lines), output_fd_(output_fd) {}

  // Reads `fd` from its offset to its end (or the range's), and leaves the
  // offset just past the bytes used, never more than one task ahead of the
  // bytes written. No worker runs and nothing stays mapped once it returns
  // or throws.
  RunResult run(int fd, Output& output, SystemCalls& calls = real_system_calls());
  // Reads `input`, anything but a mapped file, to its end: with workers,
  // its reads cut into tasks of whole lines as they come.
  RunResult run(Input& input, Output& output);

 private:
  // What a run over the mapping leaves to read(2): nothing, or the input
  // from `read_from` on (or from the first line start after it).
  struct MappedRun {
    RunResult result;
    std::optional<std::size_t> read_from;
    bool from_line_start = true;
    static MappedRun done(RunResult result);
    static MappedRun read_on(std::size_t at, bool from_line_start);
  };
  MappedRun run_mapped(int fd, off_t offset, std::size_t size, Output& output, SystemCalls& calls);
  RunResult run_stream_tasks(Input& input, Output& output, unsigned workers);

  const Mode mode_;
  const Kernel& kernel_;
  const EngineOptions options_;
  const LineRange lines_;
  const int output_fd_;
};

}  // namespace keyfold
