// A rough throughput figure for each kernel, with nothing but the compiler:
// for builds that have no Google Benchmark, such as cross builds run under an
// emulator. Each kernel runs on the benchmarks' sample block for about a
// second per mode, after a warm-up; the figure is bytes of input per second.
// With SECONDS 0 each mode is one batch of passes, for counting instructions
// (bench/instructions_per_byte.py).
//
//   kernel_rate [SECONDS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kernels.hpp"
#include "sample_block.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t batch = 16;  // passes between looks at the clock

// Runs `pass` over the block in batches until `seconds` have gone; input
// bytes a second.
template <class Pass>
double rate(double seconds, Pass pass) {
  const auto start = Clock::now();
  std::size_t passes = 0;
  std::chrono::duration<double> spent{};
  do {
    for (std::size_t i = 0; i < batch; ++i) pass();
    passes += batch;
    spent = Clock::now() - start;
  } while (spent.count() < seconds);
  return static_cast<double>(passes * keyfold::bench::block().size()) / spent.count();
}

template <class Pass>
double warm_rate(double seconds, Pass pass) {
  if (seconds > 0) rate(seconds / 4, pass);
  return rate(seconds, pass);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  const std::string& block = keyfold::bench::block();
  const std::string input = block + std::string(128, '\0');
  std::vector<char> output(input.size());
  volatile char sink = 0;  // keeps the output live
  std::printf("block of %zu bytes, %zu passes a batch\n", block.size(), batch);
  for (const keyfold::Kernel& kernel : keyfold::available_kernels()) {
    const double plain = warm_rate(seconds, [&] {
      kernel.lowercase_first_fields(output.data(), input.data(), block.size(), true);
      sink = output[block.size() / 2];
    });
    const double rotate = warm_rate(seconds, [&] {
      const keyfold::RotateProgress done =
          kernel.rotate_lines(output.data(), input.data(), block.size());
      if (done.line != block.size()) std::abort();  // the sample's lines are all short
      sink = output[block.size() / 2];
    });
    std::printf("%-10s plain %8.1f MB/s   rotate %8.1f MB/s\n", kernel.name, plain / 1e6,
                rotate / 1e6);
  }
  static_cast<void>(sink);
}
