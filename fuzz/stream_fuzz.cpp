// The streaming engine against the line-at-a-time engine, in both modes and
// on every kernel the processor can run, with read sizes taken from the
// input: its first bytes plan the reads (or the windows of lent input), the
// rest is the stream.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kernels.hpp"
#include "parallel_engine.hpp"
#include "stream_engine.hpp"
#include "test_streams.hpp"

using keyfold::testing::CollectingOutput;
using keyfold::testing::ScriptedInput;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Plan: a count byte, then two bytes per read size; sizes range from one
  // byte to past the engine's block. The count byte's high bit lends the
  // stream in windows of those sizes instead; its bits 4-5 pick a window
  // that vanishes before use. Bit 6 without bit 7 gives the file to the
  // parallel engine instead: the first size picks the thread count, the
  // last the task size.
  std::size_t at = 0;
  std::vector<std::size_t> plan;
  const unsigned control = size > 0 ? data[at++] : 0;
  const std::size_t steps = control % 9;
  for (std::size_t i = 0; i < steps && at + 1 < size; ++i, at += 2) {
    const std::size_t raw = std::size_t{data[at]} << 8 | data[at + 1];
    plan.push_back(raw % 4 == 0 ? 1 + raw : 1 + raw % 97);  // mostly small, some > 64 KiB
  }
  const std::string text(reinterpret_cast<const char*>(data) + at, size - at);

  const bool mapped = control & 0x80 && !plan.empty();
  const bool parallel = (control & 0xC0) == 0x40 && !plan.empty();
  for (const keyfold::Mode mode : {keyfold::Mode::plain, keyfold::Mode::rotate}) {
    const std::string expected = keyfold::testing::expected_output(mode, text);
    for (const keyfold::Kernel& kernel : keyfold::available_kernels()) {
      if (parallel) {
        keyfold::testing::MemoryFile file(text);
        if (lseek(file.fd(), 0, SEEK_SET) != 0) std::abort();
        keyfold::ParallelOptions options;
        options.threads = 1 + static_cast<unsigned>(plan.front() % 8);
        options.task_size = plan.back();
        options.threshold = 0;
        CollectingOutput got;
        const keyfold::RunResult result =
            keyfold::ParallelEngine(mode, kernel, options).run(file.fd(), got);
        if (result.failure != keyfold::RunResult::Failure::none || got.text != expected) {
          std::abort();
        }
        continue;
      }
      if (mapped) {
        const keyfold::testing::MappedRun got =
            keyfold::testing::run_mapped(mode, kernel, text, 0, plan.front(),
                                         control >> 4 & 3, plan.back());
        if (got.result.failure != keyfold::RunResult::Failure::none ||
            got.output != keyfold::testing::expected_output(mode, got.input)) {
          std::abort();
        }
        continue;
      }
      ScriptedInput input(text, plan);
      CollectingOutput got;
      const keyfold::RunResult result = keyfold::StreamEngine(mode, kernel).run(input, got);
      if (result.failure != keyfold::RunResult::Failure::none || got.text != expected) {
        std::abort();
      }
    }
  }
  return 0;
}
