// The writer's way for output that goes out in order: write(2) in pieces.
#pragma once

#include <span>

#include "io.hpp"

namespace keyfold {

// Writes `bytes` in pieces of 64 KiB: a pipe's writer holds its lock for all
// of a write, so larger ones keep the reader waiting (a slot in one write
// took 1.7 times as long through a pipe to cat), and the reader copies one
// piece out while the next goes in. 0 or the errno of the failure.
int write_in_order(Output& output, std::span<const char> bytes);

}  // namespace keyfold
