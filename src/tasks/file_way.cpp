// The way of a mapped file: its tasks cut and filled by the crew, written by
// the calling thread in order.
#include <algorithm>
#include <optional>

#include "crew.hpp"
#include "file_cutter.hpp"
#include "in_order.hpp"
#include "line_reader.hpp"
#include "pipe_size.hpp"
#include "task_engine.hpp"

namespace keyfold {
namespace {

using FileSlot = Slot<FileCutter::Task>;
using Kind = FileCutter::Task::Kind;

}  // namespace

// The run's result, with nothing left to read.
TaskEngine::MappedRun TaskEngine::MappedRun::done(RunResult result) { return {result, std::nullopt, true}; }
// Nothing gone wrong, and the input from `at` on left to read.
TaskEngine::MappedRun TaskEngine::MappedRun::read_on(std::size_t at, bool from_line_start) {
  return {{}, at, from_line_start};
}

TaskEngine::MappedRun TaskEngine::run_mapped(int fd, off_t offset, std::size_t size, const RunPlan& run,
                                             InOrderWriter& writer, SystemCalls& calls) {
  FileSource source(fd, offset, size, calls);
  if (!source.mapped()) return MappedRun::read_on(lines_.begin, false);
  std::size_t start = lines_.begin;
  if (start > 0) {
    bool fault = false;
    const std::optional<std::size_t> newline = source.find_newline(start - 1, size, &fault);
    if (fault) return MappedRun::read_on(start, false);
    start = newline ? *newline + 1 : size;
  }
  const LineReader file(fd, offset, mode_, kernel_, writer, calls);
  const std::size_t part_end = lines_.end;
  FileCutter cutter(mode_, kernel_, source, start, part_end, run.task_size);
  const CrewPlan plan = plan_crew(run.workers, writer.regular_file());
  Tasks<FileCutter> tasks(cutter, plan.slots);
  Crew crew(tasks, run.workers, plan.first_workers);
  if (output_fd_ >= 0 && !crew.empty()) enlarge_pipe(output_fd_);

  std::size_t written_to = start;  // input bytes whose output is out
  for (std::int64_t task = 0;; ++task) {
    const FileSlot& slot = crew.empty() ? tasks.run(task) : tasks.result(task, crew);
    const FileCutter::Task& got = slot.task;
    if (got.kind == Kind::end) break;
    if (got.kind == Kind::changed) return MappedRun::read_on(got.begin, true);
    if (got.kind == Kind::lines) {
      // The offset goes ahead of the bytes written, as reading moves it
      // before they go out: a run that fails or is killed leaves it past
      // them, by a task at the most.
      if (const RunResult sought = file.seek(got.end); sought.failure != RunResult::Failure::none) {
        return MappedRun::done(sought);
      }
      if (const int error = writer.write({slot.out.get(), slot.written})) {
        return MappedRun::done({RunResult::Failure::write, error});
      }
      written_to = got.end;
      // The workers give pages back between their tasks, in batches; the
      // writer too, as on a busy machine it may do most tasks itself while
      // the workers wait for a CPU, and the pages read would pile up. It
      // waits for twice the batch, so that where the workers run they give
      // the pages back: each call is a stop of every CPU running a worker,
      // and in the writer it is paid in the one thread all output waits for
      // (a gigabyte from tmpfs took 0.88 times cat's time with the writer
      // giving back every batch, 0.55 without).
      source.drop_before(written_to, crew.empty() ? FileSource::map_block : writer_drop_batch);
    } else {
      const LineReader::Lines read = file.lines(got.begin, got.end);
      if (read.result.failure != RunResult::Failure::none) return MappedRun::done(read.result);
      written_to = read.end;
      if (read.input_ended) break;
      tasks.resume([&cutter, written_to] { cutter.restart_at(written_to); });
    }
    cutter.written_before(written_to);
    tasks.release(task);
  }
  return MappedRun::done(file.seek(written_to));
}

}  // namespace keyfold
