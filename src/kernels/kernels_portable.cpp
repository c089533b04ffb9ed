// Built with no instruction-set flags: runs on any processor.
#include <bit>
#include <cstring>

#define KEYFOLD_ISA portable
#include "kernel_loops.hpp"
#include "swar.hpp"

namespace keyfold::portable {
namespace {

using namespace swar;

// Words are loaded and stored in little-endian order on every machine, so
// that byte i in memory is bits 8i..8i+7, as swar.hpp and the masks count.
// Big-endian machines swap within their load and store instructions (s390x)
// or in one more.
std::uint64_t little_endian(std::uint64_t word) {
  if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(word);
  return word;
}

std::uint64_t load(const char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, 8);
  return little_endian(word);
}

void store(char* at, std::uint64_t word) {
  word = little_endian(word);
  std::memcpy(at, &word, 8);
}

// Eight bytes at a time within a machine word.
struct Path {
  static WordMasks classify(const char* data) {
    std::uint64_t newline = 0, separator = 0;
    for (unsigned i = 0; i < 64; i += 8) {
      const std::uint64_t word = load(data + i);
      const std::uint64_t newlines = zero_bytes(word ^ every_byte('\n'));
      const std::uint64_t blanks =
          zero_bytes(word ^ every_byte(' ')) | zero_bytes(word ^ every_byte('\t'));
      newline |= high_bits(newlines) << i;
      separator |= high_bits(newlines | blanks) << i;
    }
    return {newline, separator};
  }

  static void lowercase_where(char* to, const char* from, std::uint64_t region) {
    for (unsigned i = 0; i < 64; i += 8) {
      const std::uint64_t bits = region >> i & 0xFF;
      const std::uint64_t word = load(from + i);
      store(to + i, bits ? lowercase_selected(word, spread_bits(bits)) : word);
    }
  }

  static void copy_lowercased_prefix(char* to, const char* from, unsigned size) {
    lowercase_where(to, from, size == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << size) - 1);
  }

  static void copy(char* to, const char* from, unsigned) { std::memmove(to, from, 64); }
};

}  // namespace
}  // namespace keyfold::portable

namespace keyfold {
const Kernel portable_kernel = portable::make_kernel<portable::Path>("portable");
}  // namespace keyfold
