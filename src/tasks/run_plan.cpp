#include "run_plan.hpp"

#include <algorithm>

#include "crew.hpp"

namespace keyfold {

RunPlan plan_run(const EngineOptions& options, LineRange lines, InputShape input, std::size_t (*obtainable)()) {
  if (!input.regular_file) {
    // One thread reads a stream the way it always ends: no tasks, no ring,
    // no event descriptor.
    if (options.threads <= 1 || options.task_size < 1) return {Way::stream, 0};
    return {Way::stream_tasks, options.threads};
  }
  if ((lines.whole() && input.size < std::max<std::size_t>(options.map_from, 1)) || options.task_size < 1) {
    return {Way::read, 0};
  }
  // Workers pay for the bytes this run handles: a part's, not all the file
  // past it.
  const std::size_t handled_end = std::min(input.size, lines.end);
  const std::size_t handled = handled_end > lines.begin ? handled_end - lines.begin : 0;
  if (handled < options.threshold || options.threads <= 1) return {Way::mapped, 0};
  return {Way::mapped, workers_within_memory(options.threads, options.task_size, obtainable())};
}

}  // namespace keyfold
