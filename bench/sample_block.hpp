// The benchmarks' input: key/value lines like the corpus generator's.
#pragma once

#include <random>
#include <string>

namespace keyfold::bench {

// Lines of a 4-17 byte key, a tab and a 10-44 byte value, cut to whole lines.
inline std::string sample_block(std::size_t size) {
  std::mt19937_64 rng(7);
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string text;
  while (text.size() < size) {
    const auto roll = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::string line;
    for (int i = 4 + roll(14); i > 0; --i) line += letters[roll(sizeof letters - 1)];
    line += '\t';
    for (int i = 10 + roll(35); i > 0; --i) line += roll(6) ? letters[roll(sizeof letters - 1)] : ' ';
    text += line + "\n";
  }
  text.resize(text.rfind('\n', size - 1) + 1);
  return text;
}

// 64 KiB of them, the engine's block size.
inline const std::string& block() {
  static const std::string text = sample_block(64 * 1024);
  return text;
}

}  // namespace keyfold::bench
