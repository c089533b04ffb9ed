// Built with -mavx2; called only when the processor reports AVX2.
#include "classify.hpp"

#if KEYFOLD_HAVE_AVX2
#include <immintrin.h>

namespace keyfold {
namespace {

struct HalfMasks {
  std::uint32_t newline, separator, capital;
};

// Loads without needing alignment. Each compare sets a matching byte to all ones, and movemask
// gathers the top bits, so bit i of a mask stands for data[i].
inline HalfMasks classify32(const char* data) {
  const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
  const __m256i newline = _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\n'));
  const __m256i blank = _mm256_or_si256(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(' ')),
                                        _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\t')));
  // 'A'..'Z' moved to -128..-103, so one signed compare finds them.
  const __m256i shifted = _mm256_add_epi8(bytes, _mm256_set1_epi8(128 - 'A'));
  // The limit, -102, is exclusive: 'Z' (90 + 63 = 153) wraps to -103 and passes, '[' gives -102
  // and fails, and '@' gives 127 and fails.
  const __m256i capital = _mm256_cmpgt_epi8(_mm256_set1_epi8(-128 + 26), shifted);
  return {static_cast<std::uint32_t>(_mm256_movemask_epi8(newline)),
          static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(newline, blank))),
          static_cast<std::uint32_t>(_mm256_movemask_epi8(capital))};
}

}  // namespace

void classify_avx2(const char* data, std::size_t words, WordMasks* out) {
  for (std::size_t w = 0; w < words; ++w, data += 64) {
    const HalfMasks low = classify32(data);
    const HalfMasks high = classify32(data + 32);
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // Byte 40 is bit 8 of `high` and ends up as bit 40.
    out[w] = {low.newline | std::uint64_t{high.newline} << 32,
              low.separator | std::uint64_t{high.separator} << 32,
              low.capital | std::uint64_t{high.capital} << 32};
  }
}

}  // namespace keyfold
#endif
