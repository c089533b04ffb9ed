// The engines against the line-at-a-time engine, in both modes and on every
// kernel the processor can run, with read sizes taken from the input: its
// first bytes plan the reads (or the file engine's threads, tasks and a
// change to the file while it runs), the rest is the stream.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kernels.hpp"
#include "stream_engine.hpp"
#include "task_engine.hpp"
#include "test_streams.hpp"

using keyfold::testing::CollectingOutput;
using keyfold::testing::ScriptedInput;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Plan: a count byte, then two bytes per read size; sizes range from one
  // byte to past the engine's block. The count byte's high bit gives the
  // stream as a file to the file engine instead: the first size picks the
  // thread count and the write at which the file is changed, the second the
  // byte where (for lines appended, how many bytes of them, up to 1 MiB, so
  // that the file grows past many tasks), the last the task size; bits 4-5
  // pick the change (none, a byte rewritten, a cut, lines appended). Else
  // bit 6 cuts the stream into tasks for workers: the first size picks their
  // number, the last the task size.
  std::size_t at = 0;
  std::vector<std::size_t> plan;
  const unsigned control = size > 0 ? data[at++] : 0;
  const std::size_t steps = control % 9;
  for (std::size_t i = 0; i < steps && at + 1 < size; ++i, at += 2) {
    const std::size_t raw = std::size_t{data[at]} << 8 | data[at + 1];
    plan.push_back(raw % 4 == 0 ? 1 + raw : 1 + raw % 97);  // mostly small, some > 64 KiB
  }
  const std::string text(reinterpret_cast<const char*>(data) + at, size - at);

  const bool file = control & 0x80 && !plan.empty();
  const bool tasks = control & 0x40 && !plan.empty();
  for (const keyfold::Mode mode : {keyfold::Mode::plain, keyfold::Mode::rotate}) {
    const std::string expected = keyfold::testing::expected_output(mode, text);
    for (const keyfold::Kernel& kernel : keyfold::available_kernels()) {
      if (file) {
        keyfold::EngineOptions options;
        options.threads = 1 + static_cast<unsigned>(plan.front() % 8);
        options.task_size = plan.back();
        options.threshold = 0;
        options.map_from = 0;
        const unsigned change = control >> 4 & 3;
        const auto kind = keyfold::testing::change_kinds[change > 0 ? change - 1 : 0];
        const std::size_t second = plan.size() > 1 ? plan[1] : 0;
        const std::size_t where = kind == keyfold::testing::ChangeKind::append
                                      ? second * 16
                                      : second % (text.size() + 1);
        const keyfold::testing::FileRun got = keyfold::testing::run_file(
            mode, kernel, text, 0, options, CollectingOutput{}, change ? 1 + plan.front() % 3 : 0,
            [&](int fd) { keyfold::testing::apply_change(kind, fd, text, 0, where); });
        if (!keyfold::testing::check_changed_run(mode, text, kind, where, got)
                 .empty()) {
          std::abort();
        }
        continue;
      }
      ScriptedInput input(text, plan);
      CollectingOutput got;
      keyfold::RunResult result;
      if (tasks) {
        keyfold::EngineOptions options;
        options.threads = 2 + static_cast<unsigned>(plan.front() % 3);
        options.task_size = plan.back();
        options.stream_threshold = 0;
        result = keyfold::TaskEngine(mode, kernel, options).run(input, got);
      } else {
        result = keyfold::StreamEngine(mode, kernel).run(input, got);
      }
      if (result.failure != keyfold::RunResult::Failure::none || got.text != expected) {
        std::abort();
      }
    }
  }
  return 0;
}
