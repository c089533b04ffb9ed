/*
 * Classifies bytes one by one with plain C++, and lists the classifiers that can run here, asking
 * the processor about AVX2 when that version is built in.
 */
#include <cstring>

#include "classify.hpp"

namespace keyfold {

void classify_portable(const char* data, std::size_t words, WordMasks* out) {
  for (std::size_t w = 0; w < words; ++w, data += 64) {
    std::uint64_t newline = 0, separator = 0, capital = 0;
    for (unsigned i = 0; i < 64; ++i) {
      const auto byte = static_cast<unsigned char>(data[i]);
      const std::uint64_t bit = std::uint64_t{1} << i;
      newline |= byte == '\n' ? bit : 0;
      separator |= (byte == '\n' || byte == ' ' || byte == '\t') ? bit : 0;
      // One unsigned compare tests both ends: '@' - 'A' wraps to 255 and fails, as does '[' at 26.
      capital |= static_cast<unsigned char>(byte - 'A') < 26 ? bit : 0;
    }
    out[w] = {newline, separator, capital};
  }
}

std::span<const Classifier> available_classifiers() {
  static constexpr Classifier portable{"portable", classify_portable};
#if KEYFOLD_HAVE_AVX2
  static constexpr Classifier both[] = {{"avx2", classify_avx2}, portable};
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  // The spans point at static storage, so they stay valid for callers.
  if (has_avx2) return both;
#endif
  return {&portable, 1};
}

}  // namespace keyfold
