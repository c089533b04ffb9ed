/*
 * Reads a count digit by digit, giving up at the first character or value out of range.
 */
#include "decimal.hpp"

namespace keyfold {

std::optional<unsigned long> parse_count(std::string_view text, unsigned long most) {
  if (text.empty()) return std::nullopt;
  unsigned long count = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') return std::nullopt;
    count = count * 10 + static_cast<unsigned long>(digit - '0');
    // Checked per digit, so long input stops early: with `most` 100, "1234" fails at 123.
    if (count > most) return std::nullopt;
  }
  if (count == 0) return std::nullopt;
  return count;
}

}  // namespace keyfold
