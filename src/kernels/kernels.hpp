// The fast engine's inner loops, built once for each instruction set (see
// kernel_loops.hpp) and chosen at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace keyfold {

// Bit i of each mask describes byte i of a 64-byte word.
struct WordMasks {
  std::uint64_t newline;
  std::uint64_t separator;  // space, tab or newline
};

struct RotateProgress {
  std::size_t line;  // start of the next line to rotate
  char* out;         // where its output goes
};

// How far past the bytes they are given the kernels may read.
inline constexpr std::size_t kernel_reads_past = 128;

struct Kernel {
  const char* name;
  // Copies from[0, size) to `to` with the first field of every line
  // lowercased; `to` may be `from`. The first byte starts a line when
  // `at_line_start`, else it lies past a first field. Both must stay
  // readable, and `to` writable, to the next multiple of 64.
  void (*lowercase_first_fields)(char* to, const char* from, std::size_t size,
                                 bool at_line_start);
  // Rotates and lowercases the whole lines of data[0, size) into `out`, up
  // to the end or to the first line it leaves to the caller: one of 128
  // bytes or more (64 without 128-bit integers). Returns where it stopped in
  // both. Reads up to kernel_reads_past bytes past the data and writes up
  // to 64 past the output.
  RotateProgress (*rotate_lines)(char* out, const char* data, std::size_t size);
};

extern const Kernel portable_kernel;
#if KEYFOLD_HAVE_AVX2
extern const Kernel avx2_kernel;
#endif
#if KEYFOLD_HAVE_NEON
extern const Kernel neon_kernel;
#endif

// Every kernel this processor can run, fastest first.
std::span<const Kernel> available_kernels();

inline const Kernel& fastest_kernel() { return available_kernels().front(); }

// The kernel of that name, if this processor can run it.
const Kernel* find_kernel(std::string_view name);

}  // namespace keyfold
