// The way of a stream with workers (-c only): the calling thread does each
// task as it is read until the input has shown itself long, then workers
// cut and fill the tasks and the calling thread writes them in order.
#include <optional>

#include "crew.hpp"
#include "in_order.hpp"
#include "line_end_input.hpp"
#include "pipe_size.hpp"
#include "stream_cutter.hpp"
#include "stream_engine.hpp"
#include "task_engine.hpp"

namespace keyfold {

RunResult TaskEngine::run_stream_tasks(Input& input, Output& output, unsigned workers) {
  using Kind = StreamCutter::Task::Kind;
  StreamCutter cutter(kernel_, input, options_.task_size);
  Tasks<StreamCutter> tasks(cutter, 2 * workers + 2);
  std::optional<Crew> crew;
  // Before the crew is joined, on every way out: a worker may be waiting in
  // a read, holding the cut lock, for input that is slow to come.
  const struct Stopper {
    Input& input;
    ~Stopper() { input.stop(); }
  } stopper{input};
  for (std::int64_t task = 0;; ++task) {
    if (!crew && cutter.read_so_far() >= options_.stream_threshold) {
      crew.emplace(tasks, workers);
      if (output_fd_ >= 0 && !crew->empty()) enlarge_pipe(output_fd_);
    }
    const Slot<StreamCutter::Task>& slot = crew && !crew->empty() ? tasks.result(task) : tasks.run(task);
    if (slot.task.kind == Kind::end) {
      if (slot.task.error) return {RunResult::Failure::read, slot.task.error};
      return {};
    }
    if (slot.task.kind == Kind::long_line) {
      // Read on to the line's end; what comes after it goes to the next
      // cut, no more than it can take.
      LineEndInput line(input, slot.task.end + 1, LineEndInput::After::kept, {slot.out.get(), slot.task.end},
                        cutter.slot_bytes() - 1);
      const RunResult result = StreamEngine(mode_, kernel_).run(line, output);
      if (result.failure != RunResult::Failure::none || line.input_ended()) return result;
      tasks.resume([&cutter, &line] { cutter.restart_with(line.after()); });
    } else if (const int error = write_in_order(output, {slot.out.get(), slot.written})) {
      return {RunResult::Failure::write, error};
    }
    tasks.release(task);
  }
}

}  // namespace keyfold
