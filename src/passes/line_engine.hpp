// The plain engine: one whole line at a time through the field functions.
// It is the reference the fast engine is checked against.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "io.hpp"

namespace keyfold {

// Applies the mode's transformations to one line (its newline included, if it
// has one) in place and returns its new size.
std::size_t transform_line(Mode mode, std::span<char> line);
void transform_line(Mode mode, std::string& line);

RunResult run_line_engine(Mode mode, Input& input, Output& output);

}  // namespace keyfold
