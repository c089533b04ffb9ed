// The engine for standard input, whatever the thread count.
//
// A regular file is mapped (file_source.hpp) and cut into tasks of whole
// lines, in order, each boundary decided once by whoever cuts it: a task
// ends at the first line start at or after task_size bytes past its own
// start. Workers, or the calling thread alone, run the mode's pass over a
// task into an output slot and check that the file still holds what they
// read; the calling thread writes the slots in input order. What the mapping
// cannot give goes through the stream engine reading the descriptor with
// read(2), from a line start: a line too long for a slot, the bytes after
// the mapped size's last complete task, and everything from the first task
// that found the file changed under it (cut, or a recorded line end gone).
// So every byte is written once, in order, as reading the file would have
// given it, and no pass runs across a switch between the two ways.
//
// Anything else on standard input goes through the stream engine.
#pragma once

#include <cstddef>
#include <limits>

#include "fd_io.hpp"
#include "io.hpp"
#include "kernels.hpp"

namespace keyfold {

struct EngineOptions {
  static constexpr std::size_t default_task_size = 512 << 10;
  static constexpr std::size_t default_threshold = 32 << 20;
  static constexpr std::size_t default_map_from = 2 << 20;
  static constexpr std::size_t default_stream_threshold = 4 << 20;
  static constexpr std::size_t whole_file = std::numeric_limits<std::size_t>::max();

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
  // The lines handled, as bytes from the descriptor's offset: those that
  // start in [part_begin, part_end). Regular files only.
  std::size_t part_begin = 0;
  std::size_t part_end = whole_file;
  // Standard output, which `output` writes, once workers run: enlarged if it
  // is a pipe, as their output comes faster than a pipe of 64 KiB passes it
  // on; written by position by the workers themselves if it is a regular
  // file that allows it (positional_output.hpp). -1: none.
  int output_fd = -1;
};

// How many workers the memory there is allows for `wanted` (0: none), with
// tasks of `task_size` and `obtainable` bytes to be had: each worker's share
// of the ring of slots and of the mapped pages in flight, within a bound for
// the whole process.
unsigned workers_within_memory(unsigned wanted, std::size_t task_size, std::size_t obtainable);

class TaskEngine {
 public:
  TaskEngine(Mode mode, const Kernel& kernel, EngineOptions options)
      : mode_(mode), kernel_(kernel), options_(options) {}

  // Reads `fd` from its offset to its end (or the part's), and leaves the
  // offset just past the bytes used, never more than one task ahead of the
  // bytes written. No worker runs and nothing stays mapped once it returns
  // or throws.
  RunResult run(int fd, Output& output, SystemCalls& calls = real_system_calls());
  // Reads `input`, anything but a mapped file, to its end: with workers,
  // its reads cut into tasks of whole lines as they come.
  RunResult run(Input& input, Output& output);

 private:
  // `stoppable`, if given, is `input`, whose read under way it breaks off at
  // the end, so that a worker blocked in it can be joined.
  RunResult run_stream(Input& input, Output& output, class StoppableInput* stoppable);

  Mode mode_;
  const Kernel& kernel_;
  EngineOptions options_;
};

}  // namespace keyfold
