// Counts written in settings: decimal digits only.
#pragma once

#include <optional>
#include <string_view>

namespace keyfold {

// A decimal count from 1 to `most`, nothing else: no sign, no blanks, not
// empty.
std::optional<unsigned long> parse_count(std::string_view text, unsigned long most);

}  // namespace keyfold
