// The plain engine: one whole line at a time through the field functions.
// It is the reference the fast engine is checked against.
#pragma once

#include <string>

#include "io.hpp"

namespace keyfold {

// Applies the mode's transformations to one line (its newline included, if it
// has one) and returns it.
void transform_line(Mode mode, std::string& line);

RunResult run_line_engine(Mode mode, Input& input, Output& output);

}  // namespace keyfold
