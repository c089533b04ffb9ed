/*
 * Classifies and lowercases 64-byte words a byte at a time, and lists the kernels this processor
 * can run.
 */
#include <cstring>

#include "kernel_loops.hpp"

namespace keyfold {
namespace {

struct PortablePath {
  static WordMasks classify(const char* data) {
    std::uint64_t newline = 0, separator = 0, capital = 0;
    for (unsigned i = 0; i < 64; ++i) {
      const auto byte = static_cast<unsigned char>(data[i]);
      const std::uint64_t bit = std::uint64_t{1} << i;
      newline |= byte == '\n' ? bit : 0;
      separator |= (byte == '\n' || byte == ' ' || byte == '\t') ? bit : 0;
      // Bytes below 'A' wrap to large values, so one compare checks both ends: '@' gives 255, 'Z'
      // 25.
      capital |= static_cast<unsigned char>(byte - 'A') < 26 ? bit : 0;
    }
    return {newline, separator, capital};
  }

  static void copy(char* to, const char* from) { std::memcpy(to, from, 64); }

  static void copy_lowercased(char* to, const char* from, std::uint64_t mask) {
    if (to != from) std::memmove(to, from, 64);
    // Each pass clears the lowest set bit. The mask must select capitals only: 0x20 would turn a
    // newline into '*'.
    for (; mask; mask &= mask - 1) to[__builtin_ctzll(mask)] |= 0x20;
  }
};

}  // namespace

const Kernel portable_kernel = loops::make_kernel<PortablePath>("portable");

std::span<const Kernel> available_kernels() {
#if KEYFOLD_HAVE_AVX2
  // Static because the returned span points into it.
  static const Kernel both[] = {avx2_kernel, portable_kernel};
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  if (has_avx2) return both;
#endif
  return {&portable_kernel, 1};
}

}  // namespace keyfold
