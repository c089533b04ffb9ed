// First stage of the fast engine: 64 bytes at a time into bit masks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace keyfold {

// Bit i of each mask describes byte i of the 64-byte word.
struct WordMasks {
  std::uint64_t newline;
  std::uint64_t separator;  // space, tab or newline
  std::uint64_t capital;    // A-Z
};

// Classifies `words` consecutive 64-byte words starting at `data`.
using ClassifyFn = void (*)(const char* data, std::size_t words, WordMasks* out);

struct Classifier {
  const char* name;
  ClassifyFn classify;
};

void classify_portable(const char* data, std::size_t words, WordMasks* out);
#if KEYFOLD_HAVE_AVX2
void classify_avx2(const char* data, std::size_t words, WordMasks* out);
#endif

// Every classifier this processor can run, fastest first.
std::span<const Classifier> available_classifiers();

inline const Classifier& fastest_classifier() { return available_classifiers().front(); }

}  // namespace keyfold
