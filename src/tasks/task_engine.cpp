#include "task_engine.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "bus_guard.hpp"
#include "crew.hpp"
#include "in_order.hpp"
#include "line_reader.hpp"
#include "memory_limits.hpp"
#include "pipe_size.hpp"
#include "stoppable_input.hpp"
#include "stream_engine.hpp"

namespace keyfold {

RunResult TaskEngine::run(int fd, Output& output, SystemCalls& calls) {
  struct stat status;
  const off_t offset = calls.lseek(fd, 0, SEEK_CUR);
  InputShape shape;
  if (offset >= 0 && calls.fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    shape.regular_file = true;
    shape.size = status.st_size > offset ? static_cast<std::size_t>(status.st_size - offset) : 0;
  }
  struct stat output_status;
  const bool into_regular_file =
      output_fd_ >= 0 && calls.fstat(output_fd_, &output_status) == 0 && S_ISREG(output_status.st_mode);
  const RunPlan plan = plan_run(options_, lines_, {mode_, shape, into_regular_file}, obtainable_memory);
  if (plan.way == Way::stream) {
    FdInput input(fd, calls);
    return StreamEngine(mode_, kernel_).run(input, output);
  }
  if (plan.way == Way::stream_tasks) {
    StoppableInput input(fd, calls);
    return run_stream_tasks(input, output, plan.workers);
  }
  if (plan.enlarge_output_pipe && output_fd_ >= 0) enlarge_pipe(output_fd_);
  if (plan.way == Way::read || !install_bus_guard(calls)) {
    return LineReader(fd, offset, mode_, kernel_, output, calls).read(lines_.begin, LineReader::Start::anywhere,
                                                                      lines_.end);
  }
  // Every write of a run over the mapping in order through one writer, what
  // is read on after it as well as the tasks: on XFS a write past the end
  // into blocks not reserved has the file system allocate far ahead, and
  // once a file has had blocks reserved it keeps those past its end when
  // closed.
  InOrderWriter writer(output, output_fd_, calls);
  const MappedRun mapped = run_mapped(fd, offset, shape.size, plan, writer, calls);
  if (!mapped.read_from) return mapped.result;
  const LineReader::Start start = mapped.from_line_start ? LineReader::Start::line_start : LineReader::Start::anywhere;
  return LineReader(fd, offset, mode_, kernel_, writer, calls).read(*mapped.read_from, start, lines_.end);
}

RunResult TaskEngine::run(Input& input, Output& output) {
  const RunPlan plan = plan_run(options_, lines_, {mode_, InputShape{}, false}, obtainable_memory);
  if (plan.way == Way::stream_tasks) return run_stream_tasks(input, output, plan.workers);
  return StreamEngine(mode_, kernel_).run(input, output);
}

}  // namespace keyfold
