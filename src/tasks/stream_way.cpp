// The way of a stream with workers: the calling thread does each task as it
// is read until the input has shown itself long, then workers cut and fill
// the tasks and the calling thread writes them in order.
#include <optional>

#include "crew.hpp"
#include "in_order.hpp"
#include "line_end_input.hpp"
#include "pipe_size.hpp"
#include "stream_cutter.hpp"
#include "stream_engine.hpp"
#include "task_engine.hpp"

namespace keyfold {

namespace {

template <class Pass>
RunResult run_tasks(Mode mode, const Kernel& kernel, const EngineOptions& options, int output_fd,
                    Input& input, Output& output, unsigned workers) {
  using Cutter = StreamCutter<Pass>;
  using Kind = typename Cutter::Task::Kind;
  // Every write of the run through one writer, a long line's as well as
  // the tasks' (in_order.hpp).
  InOrderWriter writer(output, output_fd, real_system_calls());
  Cutter cutter(kernel, input, options.task_size);
  const CrewPlan plan = plan_crew(workers, writer.regular_file());
  Tasks<Cutter> tasks(cutter, plan.slots);
  std::optional<Crew> crew;
  // Before the crew is joined, on every way out: a worker may be waiting in
  // a read, holding the cut lock, for input that is slow to come.
  const struct Stopper {
    Input& input;
    ~Stopper() { input.stop(); }
  } stopper{input};
  for (std::int64_t task = 0;; ++task) {
    if (!crew && cutter.read_so_far() >= options.stream_threshold) {
      crew.emplace(tasks, workers, plan.first_workers, task);
      if (output_fd >= 0 && !crew->empty()) enlarge_pipe(output_fd);
    }
    const Slot<typename Cutter::Task>& slot = crew && !crew->empty() ? tasks.result(task, *crew) : tasks.run(task);
    if (slot.task.kind == Kind::end) {
      if (slot.task.error) return {RunResult::Failure::read, slot.task.error};
      return {};
    }
    if (slot.task.kind == Kind::long_line) {
      // Read on to the line's end; what comes after it goes to the next
      // cut, no more than it can take.
      LineEndInput line(input, slot.task.end + 1, LineEndInput::After::kept, {slot.out.get(), slot.task.end},
                        cutter.slot_bytes() - 1);
      const RunResult result = StreamEngine(mode, kernel).run(line, writer);
      if (result.failure != RunResult::Failure::none || line.input_ended()) return result;
      tasks.resume([&cutter, &line] { cutter.restart_with(line.after()); });
    } else if (const int error = writer.write({slot.out.get(), slot.written})) {
      return {RunResult::Failure::write, error};
    }
    tasks.release(task);
  }
}

}  // namespace

RunResult TaskEngine::run_stream_tasks(Input& input, Output& output, unsigned workers) {
  if (mode_ == Mode::plain) {
    return run_tasks<PlainPass>(mode_, kernel_, options_, output_fd_, input, output, workers);
  }
  return run_tasks<RotatePass>(mode_, kernel_, options_, output_fd_, input, output, workers);
}

}  // namespace keyfold
