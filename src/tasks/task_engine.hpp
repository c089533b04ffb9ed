// The engine for standard input, whatever the thread count: run() makes the
// plan (run_plan.hpp) and runs its driver, the one place that chooses the
// way the bytes take and takes back what a driver hands back (the file
// changed under the mapping: read on from there). The ways, their
// fallbacks and the threads' hand-over: docs/design.md.
#pragma once

#include <cstddef>
#include <optional>

#include "fd_io.hpp"
#include "io.hpp"
#include "kernels.hpp"
#include "run_plan.hpp"

namespace keyfold {

class InOrderWriter;

class TaskEngine {
 public:
  // `output_fd` is the descriptor that the outputs given to run() write, or
  // -1: once workers run, or a large file is read, it is enlarged if it is
  // a pipe, as the output comes faster than a pipe of 64 KiB passes it on
  // (RunPlan::enlarge_output_pipe); a regular file takes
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
  // The drivers. run_mapped() writes through `writer`, which the caller
  // writes what is left to read through too.
  MappedRun run_mapped(int fd, off_t offset, std::size_t size, const RunPlan& plan, InOrderWriter& writer,
                       SystemCalls& calls);
  RunResult run_stream_tasks(Input& input, Output& output, unsigned most_workers);

  const Mode mode_;
  const Kernel& kernel_;
  const EngineOptions options_;
  const LineRange lines_;
  const int output_fd_;
};

}  // namespace keyfold
