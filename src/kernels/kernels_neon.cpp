// Built for aarch64, where every processor has NEON (Advanced SIMD): four
// 16-byte registers a 64-byte word.
#if KEYFOLD_HAVE_NEON
#include <arm_neon.h>

#include <bit>

#define KEYFOLD_ISA neon
#include "kernel_loops.hpp"

namespace keyfold::neon {
namespace {

// The lanes of a register are memory order, and a 64-bit lane's byte i is
// its bits 8i..8i+7 only on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "NEON path: little-endian only");

struct Bytes {
  uint8x16_t part[4];
};

struct Path {
  static WordMasks classify(const char* data) {
    const Bytes bytes = load(data);
    Bytes newline, separator;
    for (int i = 0; i < 4; ++i) {
      newline.part[i] = vceqq_u8(bytes.part[i], vdupq_n_u8('\n'));
      separator.part[i] = separators(bytes.part[i]);
    }
    const uint64x2_t masks =
        vreinterpretq_u64_u8(vpaddq_u8(gather_bits(newline), gather_bits(separator)));
    return {vgetq_lane_u64(masks, 0), vgetq_lane_u64(masks, 1)};
  }

  static void lowercase_where(char* to, const char* from, std::uint64_t region) {
    const Bytes bytes = load(from);
    const uint8x16_t region_bytes = vreinterpretq_u8_u64(vdupq_n_u64(region));
    // Part i takes region bytes 2i and 2i + 1, eight bytes each, and keeps
    // each byte's own bit.
    const uint8x16_t region_byte_of_byte = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
    Bytes out;
    for (int i = 0; i < 4; ++i) {
      const uint8x16_t spread = vqtbl1q_u8(
          region_bytes, vaddq_u8(region_byte_of_byte, vdupq_n_u8(static_cast<std::uint8_t>(2 * i))));
      out.part[i] = lowercase_selected(bytes.part[i], vtstq_u8(spread, bit_of_byte()));
    }
    store(to, out);
  }

  static void copy_lowercased_prefix(char* to, const char* from, unsigned size) {
    const Bytes bytes = load(from);
    const uint8x16_t limit = vdupq_n_u8(static_cast<std::uint8_t>(size));
    const uint8x16_t index = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    Bytes out;
    for (int i = 0; i < 4; ++i) {
      const uint8x16_t in_prefix =
          vcltq_u8(vaddq_u8(index, vdupq_n_u8(static_cast<std::uint8_t>(16 * i))), limit);
      out.part[i] = lowercase_selected(bytes.part[i], in_prefix);
    }
    store(to, out);
  }

  static void copy(char* to, const char* from, unsigned size) {
    const auto* in = reinterpret_cast<const std::uint8_t*>(from);
    auto* out = reinterpret_cast<std::uint8_t*>(to);
    vst1q_u8_x2(out, vld1q_u8_x2(in));
    if (size > 32) vst1q_u8_x2(out + 32, vld1q_u8_x2(in + 32));  // most fields are short
  }

 private:
  static Bytes load(const char* at) {
    const uint8x16x4_t parts = vld1q_u8_x4(reinterpret_cast<const std::uint8_t*>(at));
    return {{parts.val[0], parts.val[1], parts.val[2], parts.val[3]}};
  }

  static void store(char* at, const Bytes& bytes) {
    const uint8x16x4_t parts = {{bytes.part[0], bytes.part[1], bytes.part[2], bytes.part[3]}};
    vst1q_u8_x4(reinterpret_cast<std::uint8_t*>(at), parts);
  }

  // 1, 2, 4 ... 128 in each half: byte i's bit within its group of eight.
  static uint8x16_t bit_of_byte() {
    return vreinterpretq_u8_u64(vdupq_n_u64(0x8040201008040201));
  }

  // The bits of 64 compare results, gathered four bytes' into each byte:
  // each byte keeps its own bit, and pairwise sums add them up. One more
  // pairwise sum of two such gatherings gives two 64-bit masks.
  static uint8x16_t gather_bits(const Bytes& results) {
    uint8x16_t bits[4];
    for (int i = 0; i < 4; ++i) bits[i] = vandq_u8(results.part[i], bit_of_byte());
    return vpaddq_u8(vpaddq_u8(bits[0], bits[1]), vpaddq_u8(bits[2], bits[3]));
  }

  static uint8x16_t separators(uint8x16_t bytes) {
    // The separators' low nibbles (0, 9, A) differ: look each byte's nibble
    // up and keep the bytes equal to what the table holds there. NUL's
    // nibble holds a space.
    const uint8x16_t separator_of_nibble = {' ', 0, 0, 0, 0, 0, 0, 0, 0, '\t', '\n', 0, 0, 0, 0, 0};
    return vceqq_u8(vqtbl1q_u8(separator_of_nibble, vandq_u8(bytes, vdupq_n_u8(0x0F))), bytes);
  }

  static uint8x16_t lowercase_selected(uint8x16_t bytes, uint8x16_t selected) {
    // 'A'..'Z' moved to 0..25, so one unsigned compare finds them.
    const uint8x16_t capitals = vcltq_u8(vsubq_u8(bytes, vdupq_n_u8('A')), vdupq_n_u8(26));
    return vorrq_u8(bytes, vandq_u8(vandq_u8(capitals, selected), vdupq_n_u8(0x20)));
  }
};

}  // namespace
}  // namespace keyfold::neon

const keyfold::Kernel keyfold::neon_kernel = keyfold::neon::make_kernel<keyfold::neon::Path>("neon");
#endif
