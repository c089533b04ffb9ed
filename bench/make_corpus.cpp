// Writes a deterministic key/value corpus of the given size to standard
// output: lines of 20-60 bytes, mixed case, some CRLF endings, some leading
// blanks, some blank lines.
//
//   make_corpus BYTES [SEED]
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

// The corpus comes out in blocks of whole lines, and the size is checked only against blocks
// already written. Output therefore ends at the first block that reaches BYTES: a request for 1
// byte still gives at least 65536, and a request for 0 gives none.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BYTES [SEED]\n", argv[0]);
    return 2;
  }
  const unsigned long long total = std::strtoull(argv[1], nullptr, 10);
  std::mt19937_64 rng(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);
  // Gives 0 to n - 1, so `1 + roll(3)` is 1 to 3; n must be above 0.
  const auto roll = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.";
  const auto word = [&](std::string& line, int size) {
    // The `- 1` keeps the string's closing NUL out of the choice.
    for (int i = 0; i < size; ++i) line += letters[roll(sizeof letters - 1)];
  };
  std::string line, block;
  unsigned long long written = 0;
  while (written < total) {
    line.clear();
    const int kind = roll(100);
    if (kind < 3) {
      line.push_back('\n');
    } else {
      // Kinds 3 to 9, 7 lines in 100, start with one to three equal blanks.
      if (kind < 10) line.append(1 + roll(3), roll(2) ? ' ' : '\t');
      word(line, 4 + roll(14));
      line += roll(3) ? '\t' : ' ';
      if (roll(4) == 0) line += "  ";
      const int target = 20 + roll(41);
      while (static_cast<int>(line.size()) < target - 2) {
        word(line, 2 + roll(10));
        line += ' ';
      }
      line.pop_back();
      line += roll(10) == 0 ? "\r\n" : "\n";
    }
    block += line;
    // `written` grows only here, so the loop cannot end with lines still held in `block`.
    if (block.size() >= 1 << 16) {
      std::fwrite(block.data(), 1, block.size(), stdout);
      written += block.size();
      block.clear();
    }
  }
  std::fwrite(block.data(), 1, block.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
