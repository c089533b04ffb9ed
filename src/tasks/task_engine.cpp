#include "task_engine.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "bus_guard.hpp"
#include "crew.hpp"
#include "in_order.hpp"
#include "line_reader.hpp"
#include "stoppable_input.hpp"
#include "stream_engine.hpp"

namespace keyfold {

RunResult TaskEngine::run(int fd, Output& output, SystemCalls& calls) {
  struct stat status;
  const off_t offset = calls.lseek(fd, 0, SEEK_CUR);
  if (offset < 0 || calls.fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    StoppableInput input(fd, calls);
    return run(input, output);
  }
  const std::size_t size = status.st_size > offset ? static_cast<std::size_t>(status.st_size - offset) : 0;
  const bool whole = lines_.begin == 0 && lines_.end == no_end;
  if ((whole && size < std::max<std::size_t>(options_.map_from, 1)) || options_.task_size < 1 ||
      !install_bus_guard(calls)) {
    return LineReader(fd, offset, mode_, kernel_, output, calls).read(lines_.begin, LineReader::Start::anywhere,
                                                                      lines_.end);
  }
  // Every write of a run over the mapping in order through one writer, what
  // is read on after it as well as the tasks: on XFS a write past the end
  // into blocks not reserved has the file system allocate far ahead, and
  // once a file has had blocks reserved it keeps those past its end when
  // closed.
  InOrderWriter writer(output, output_fd_, calls);
  const MappedRun mapped = run_mapped(fd, offset, size, writer, calls);
  if (!mapped.read_from) return mapped.result;
  const LineReader::Start start = mapped.from_line_start ? LineReader::Start::line_start : LineReader::Start::anywhere;
  return LineReader(fd, offset, mode_, kernel_, writer, calls).read(*mapped.read_from, start, lines_.end);
}

RunResult TaskEngine::run(Input& input, Output& output) {
  const unsigned workers = workers_for(options_.threads, options_.task_size);
  if (workers == 0 || options_.task_size < 1 || !input.reads_can_be_stopped()) {
    return StreamEngine(mode_, kernel_).run(input, output);
  }
  return run_stream_tasks(input, output, workers);
}

}  // namespace keyfold
