// The way a run takes, chosen once, before a byte is read, from what the
// input is and how the engine is tuned (docs/design.md has the table of
// ways). TaskEngine::run() asks for the plan and runs its driver; what a
// driver hands back (the file changed under the mapping: read on from
// here) goes back there.
#pragma once

#include <cstddef>

#include "io.hpp"

namespace keyfold {

// How the engine is tuned; the defaults serve every input. The sizes were
// measured (docs/performance.md, "Where workers start"): below them one
// thread is the faster.
struct EngineOptions {
  static constexpr std::size_t default_task_size = 512 << 10;
  static constexpr std::size_t default_threshold = 24 << 20;
  static constexpr std::size_t default_rotate_threshold = 16 << 20;
  static constexpr std::size_t default_rotate_into_file_threshold = 8 << 20;
  static constexpr std::size_t default_map_from = 2 << 20;
  static constexpr std::size_t default_stream_threshold = 4 << 20;
  // Files with fewer bytes than this get tasks of half the size: the first
  // round of the ring is written into memory never touched before, which
  // costs a page fault a page, and smaller slots touch less of it.
  static constexpr std::size_t default_full_tasks_from = 64 << 20;
  // A file read with read(2) from this size on enlarges an output pipe, as
  // workers do: the reader takes fewer, larger pieces (from 4 MB into `cat`
  // 0.74 times cat's own time against 0.85, at 1 MB no change).
  static constexpr std::size_t enlarge_pipe_from = 1 << 20;

  // The most workers; the memory there is may allow fewer. 1: the calling
  // thread does everything.
  unsigned threads = 1;
  std::size_t task_size = default_task_size;
  // Files with fewer bytes from the offset on get no workers; a rotation
  // costs more a byte, so its workers pay from fewer bytes, and fewer still
  // into a regular file, where one thread both rotates and writes.
  std::size_t threshold = default_threshold;
  std::size_t rotate_threshold = default_rotate_threshold;
  std::size_t rotate_into_file_threshold = default_rotate_into_file_threshold;
  // Other input gets workers once this many bytes have been read.
  std::size_t stream_threshold = default_stream_threshold;
  // Files with fewer bytes from the offset on are read, not mapped, even
  // into a regular file.
  std::size_t map_from = default_map_from;
  std::size_t full_tasks_from = default_full_tasks_from;
};

// The lines a run handles, as bytes from the descriptor's offset: those that
// start in [begin, end). Regular files only.
struct LineRange {
  std::size_t begin = 0;
  std::size_t end = no_end;  // on to the file's end
  bool whole() const { return begin == 0 && end == no_end; }
};

// What the engine knows of its input before reading it.
struct InputShape {
  bool regular_file = false;
  std::size_t size = 0;  // a regular file's bytes from the offset on
};

// What the engine knows of the run before reading: the mode, the input, and
// whether the output is a regular file.
struct RunShape {
  Mode mode = Mode::plain;
  InputShape input;
  bool into_regular_file = false;
};

enum class Way {
  read,          // a regular file read with read(2) by the calling thread
  mapped,        // a regular file mapped, cut into tasks for the workers,
                 // or with none into a regular file: the writer's whole
                 // tasks into reserved blocks beat read(2)'s 64 KiB
  stream,        // anything else, read by the calling thread alone
  stream_tasks,  // anything else, cut into tasks as it is read; workers
                 // once it has shown itself long
};

struct RunPlan {
  Way way = Way::read;
  // The workers there may be: for a mapped file those the memory allows
  // (0: the calling thread does every task); for a stream with tasks the
  // most that may start, the memory asked once it has shown itself long.
  unsigned workers = 0;
  // The bytes a task of a mapped file is cut at.
  std::size_t task_size = EngineOptions::default_task_size;
  // An output pipe is enlarged before the first write: a file read with
  // read(2) of enlarge_pipe_from or more. (Workers enlarge it when they
  // start.)
  bool enlarge_output_pipe = false;
};

// The plan for the run. `obtainable` gives the memory this process can
// obtain, asked only where workers may run.
RunPlan plan_run(const EngineOptions& options, LineRange lines, RunShape run, std::size_t (*obtainable)());

}  // namespace keyfold
