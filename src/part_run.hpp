// One part of the regular file on standard input through the stream engine:
// the lines that start in the part's bytes (see part_setting.hpp), from the
// first such line start to the first line start at or after the part's end.
#pragma once

#include "io.hpp"
#include "kernels.hpp"
#include "part_setting.hpp"

namespace keyfold {

// Leaves `fd`'s offset just past the bytes used. A failed fstat, lseek or
// pread is a read error.
RunResult run_part(Mode mode, const Kernel& kernel, int fd, Part part, Output& output);

}  // namespace keyfold
