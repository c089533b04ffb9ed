#include "run_plan.hpp"

#include <algorithm>

#include "crew.hpp"

namespace keyfold {

RunPlan plan_run(const EngineOptions& options, LineRange lines, RunShape run, std::size_t (*obtainable)()) {
  const InputShape& input = run.input;
  if (!input.regular_file) {
    // One thread reads a stream the way it always ends: no tasks, no ring,
    // no event descriptor.
    if (options.threads <= 1 || options.task_size < 1) return {Way::stream, 0};
    return {Way::stream_tasks, options.threads};
  }
  // Workers, and a larger pipe, pay for the bytes this run handles: a
  // part's, not all the file past it.
  const std::size_t handled_end = std::min(input.size, lines.end);
  const std::size_t handled = handled_end > lines.begin ? handled_end - lines.begin : 0;
  const RunPlan read{Way::read, 0, options.task_size, handled >= EngineOptions::enlarge_pipe_from};
  if ((lines.whole() && input.size < std::max<std::size_t>(options.map_from, 1)) || options.task_size < 1) {
    return read;
  }
  const std::size_t task_size =
      handled < options.full_tasks_from ? std::max<std::size_t>(options.task_size / 2, 1) : options.task_size;
  const std::size_t threshold = run.mode == Mode::plain    ? options.threshold
                                : run.into_regular_file ? options.rotate_into_file_threshold
                                                        : options.rotate_threshold;
  const unsigned workers = handled < threshold || options.threads <= 1
                               ? 0
                               : workers_within_memory(options.threads, task_size, obtainable());
  if (workers > 0 || run.into_regular_file) return {Way::mapped, workers, task_size};
  // One thread maps nothing it would not read faster: a mapping's page
  // faults and unmapping cost more than read(2)'s copy, and only a regular
  // file's output gains from the writer's whole tasks.
  return read;
}

}  // namespace keyfold
