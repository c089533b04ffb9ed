// Built with -mavx2; used only when the processor reports AVX2.
#if KEYFOLD_HAVE_AVX2
#include <immintrin.h>

#include "kernel_loops.hpp"

namespace keyfold {
namespace {

struct Avx2Path {
  static WordMasks classify(const char* data) {
    const Half low = classify32(data), high = classify32(data + 32);
    return {low.newline | std::uint64_t{high.newline} << 32,
            low.separator | std::uint64_t{high.separator} << 32,
            low.capital | std::uint64_t{high.capital} << 32};
  }

  static void copy(char* to, const char* from) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), low);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 32), high);
  }

  static void copy_lowercased(char* to, const char* from, std::uint64_t mask) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to),
                        _mm256_or_si256(low, case_bits(static_cast<std::uint32_t>(mask))));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 32),
                        _mm256_or_si256(high, case_bits(static_cast<std::uint32_t>(mask >> 32))));
  }

 private:
  struct Half {
    std::uint32_t newline, separator, capital;
  };

  static Half classify32(const char* data) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
    const __m256i newline = _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\n'));
    // The separators' low nibbles (0, 9, A) differ: look each byte's nibble up
    // and keep the bytes equal to what the table holds there. Bytes from 0x80
    // look up 0, which only NUL could equal, and NUL's nibble holds a space.
    const __m256i separator_of_nibble = _mm256_setr_epi8(
        ' ', 0, 0, 0, 0, 0, 0, 0, 0, '\t', '\n', 0, 0, 0, 0, 0,  //
        ' ', 0, 0, 0, 0, 0, 0, 0, 0, '\t', '\n', 0, 0, 0, 0, 0);
    const __m256i separator =
        _mm256_cmpeq_epi8(_mm256_shuffle_epi8(separator_of_nibble, bytes), bytes);
    // 'A'..'Z' moved to -128..-103, so one signed compare finds them.
    const __m256i shifted = _mm256_add_epi8(bytes, _mm256_set1_epi8(static_cast<char>(128 - 'A')));
    const __m256i capital = _mm256_cmpgt_epi8(_mm256_set1_epi8(-128 + 26), shifted);
    return {static_cast<std::uint32_t>(_mm256_movemask_epi8(newline)),
            static_cast<std::uint32_t>(_mm256_movemask_epi8(separator)),
            static_cast<std::uint32_t>(_mm256_movemask_epi8(capital))};
  }

  // 0x20 in every byte whose bit is set in `bits`: each byte takes its mask
  // byte by a shuffle, then keeps only its own bit.
  static __m256i case_bits(std::uint32_t bits) {
    const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,  //
                                            2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    const __m256i bit_of_byte = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201));
    const __m256i spread_bits =
        _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(bits)), spread);
    const __m256i selected =
        _mm256_cmpeq_epi8(_mm256_and_si256(spread_bits, bit_of_byte), bit_of_byte);
    return _mm256_and_si256(selected, _mm256_set1_epi8(0x20));
  }
};

}  // namespace

const Kernel avx2_kernel = loops::make_kernel<Avx2Path>("avx2");

}  // namespace keyfold
#endif
