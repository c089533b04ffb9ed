// Built with -mavx2 -mbmi -mbmi2; used only when the processor reports them.
#if KEYFOLD_HAVE_AVX2
#include <immintrin.h>

#define KEYFOLD_ISA avx2
#include "kernel_loops.hpp"

namespace keyfold::avx2 {
namespace {

struct Path {
  static WordMasks classify(const char* data) {
    const __m256i low = load(data), high = load(data + 32);
    return {bits(newlines(low)) | bits(newlines(high)) << 32,
            bits(separators(low)) | bits(separators(high)) << 32};
  }

  static void lowercase_where(char* to, const char* from, std::uint64_t region) {
    // One move of the mask into a vector register serves both halves.
    const __m256i mask = _mm256_set1_epi64x(static_cast<long long>(region));
    store(to, lowercase_selected(load(from), spread(mask, 0)));
    store(to + 32, lowercase_selected(load(from + 32), spread(mask, 4)));
  }

  static void copy_lowercased_prefix(char* to, const char* from, unsigned size) {
    // prefix_table[64 - size + i] is 0xFF exactly for i < size.
    alignas(64) static constexpr signed char prefix_table[128] = {
        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    const auto* prefix = reinterpret_cast<const char*>(prefix_table + 64) - size;
    const __m256i low = load(from), high = load(from + 32);
    store(to, lowercase_selected(low, load(prefix)));
    // Most fields end within the first half.
    store(to + 32, size > 32 ? lowercase_selected(high, load(prefix + 32)) : high);
  }

  static void copy(char* to, const char* from, unsigned size) {
    store(to, load(from));
    if (size > 32) store(to + 32, load(from + 32));  // most fields are short
  }

 private:
  static __m256i load(const char* at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  }
  static void store(char* at, __m256i bytes) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), bytes);
  }
  static std::uint64_t bits(__m256i bytes) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(bytes));
  }

  static __m256i newlines(__m256i bytes) {
    return _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\n'));
  }

  static __m256i separators(__m256i bytes) {
    // The separators' low nibbles (0, 9, A) differ: look each byte's nibble
    // up and keep the bytes equal to what the table holds there. Bytes from
    // 0x80 look up 0, which only NUL could equal, and NUL's nibble holds a
    // space.
    const __m256i separator_of_nibble =
        _mm256_setr_epi8(' ', 0, 0, 0, 0, 0, 0, 0, 0, '\t', '\n', 0, 0, 0, 0, 0,  //
                         ' ', 0, 0, 0, 0, 0, 0, 0, 0, '\t', '\n', 0, 0, 0, 0, 0);
    return _mm256_cmpeq_epi8(_mm256_shuffle_epi8(separator_of_nibble, bytes), bytes);
  }

  static __m256i lowercase_selected(__m256i bytes, __m256i selected) {
    const __m256i case_bits = _mm256_and_si256(_mm256_and_si256(capitals(bytes), selected),
                                               _mm256_set1_epi8(0x20));
    return _mm256_or_si256(bytes, case_bits);
  }

  static __m256i capitals(__m256i bytes) {
    // 'A'..'Z' moved to -128..-103, so one signed compare finds them.
    const __m256i shifted = _mm256_add_epi8(bytes, _mm256_set1_epi8(static_cast<char>(128 - 'A')));
    return _mm256_cmpgt_epi8(_mm256_set1_epi8(-128 + 26), shifted);
  }

  // 0xFF in every byte whose bit is set among the 32 bits from mask byte
  // `from` of the 64-bit mask in each lane: each byte takes its mask byte by
  // a shuffle, then keeps only its own bit.
  static __m256i spread(__m256i mask, char from) {
    const __m256i mask_byte_of_byte = _mm256_add_epi8(
        _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,  //
                         2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3),
        _mm256_set1_epi8(from));
    const __m256i bit_of_byte = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201));
    const __m256i mask_bytes = _mm256_shuffle_epi8(mask, mask_byte_of_byte);
    return _mm256_cmpeq_epi8(_mm256_and_si256(mask_bytes, bit_of_byte), bit_of_byte);
  }
};

}  // namespace
}  // namespace keyfold::avx2

const keyfold::Kernel keyfold::avx2_kernel = keyfold::avx2::make_kernel<keyfold::avx2::Path>("avx2");
#endif
