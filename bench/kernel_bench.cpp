// Throughput of the engines' inner loops on an in-memory corpus block, for
// every kernel this processor can run, next to the line-at-a-time engine.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kernels.hpp"
#include "line_engine.hpp"
#include "sample_block.hpp"
#include "stream_engine.hpp"

namespace {

using keyfold::bench::block;

// The kernels alone, from the block to an output buffer: what the engine
// runs on a mapped file's pieces.
void plain_kernel(benchmark::State& state, const keyfold::Kernel* kernel) {
  const std::string input = block() + std::string(128, '\0');
  std::vector<char> output(input.size());
  for (auto _ : state) {
    kernel->lowercase_first_fields(output.data(), input.data(), block().size(), true);
    benchmark::DoNotOptimize(output.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block().size()));
}

void rotate_kernel(benchmark::State& state, const keyfold::Kernel* kernel) {
  // The sample's lines are all short enough for the kernel to take whole.
  const std::string input = block() + std::string(128, '\0');
  std::vector<char> output(input.size());
  for (auto _ : state) {
    const keyfold::RotateProgress done =
        kernel->rotate_lines(output.data(), input.data(), block().size());
    if (done.line != block().size()) state.SkipWithError("a line was left to the caller");
    benchmark::DoNotOptimize(done.out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block().size()));
}

// The whole engine in either mode: reads into its hold buffer, the pass,
// the kernel, and an output that discards.
void engine(benchmark::State& state, const keyfold::Kernel* kernel) {
  struct Repeat final : keyfold::Input {
    std::size_t left = 0;
    keyfold::ReadResult read(std::span<char> into) override {
      if (left == 0) return {};
      --left;
      const std::size_t n = std::min(into.size(), block().size());
      std::copy_n(block().begin(), n, into.begin());
      return {n, 0};
    }
  };
  struct Discard final : keyfold::Output {
    int write(std::span<const char> bytes) override {
      benchmark::DoNotOptimize(bytes.data());
      return 0;
    }
  };
  const auto mode = static_cast<keyfold::Mode>(state.range(0));
  for (auto _ : state) {
    Repeat input;
    input.left = 64;
    Discard output;
    keyfold::StreamEngine(mode, *kernel).run(input, output);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 64 * block().size()));
}

void line_engine(benchmark::State& state) {
  const auto mode = static_cast<keyfold::Mode>(state.range(0));
  std::string line;
  for (auto _ : state) {
    std::size_t at = 0;
    while (at < block().size()) {
      const std::size_t end = block().find('\n', at) + 1;
      line.assign(block(), at, end - at);
      keyfold::transform_line(mode, line);
      benchmark::DoNotOptimize(line.data());
      at = end;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block().size()));
}

const int registered = [] {
  for (const keyfold::Kernel& kernel : keyfold::available_kernels()) {
    const std::string name = kernel.name;
    benchmark::RegisterBenchmark(("plain_kernel/" + name).c_str(), plain_kernel, &kernel);
    benchmark::RegisterBenchmark(("rotate_kernel/" + name).c_str(), rotate_kernel, &kernel);
    benchmark::RegisterBenchmark(("engine/" + name).c_str(), engine, &kernel)
        ->ArgName("rotate")
        ->Arg(0)
        ->Arg(1);
  }
  benchmark::RegisterBenchmark("line_engine", line_engine)->ArgName("rotate")->Arg(0)->Arg(1);
  return 0;
}();

}  // namespace
BENCHMARK_MAIN();
