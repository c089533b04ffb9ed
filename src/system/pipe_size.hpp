// A larger pipe on standard input, and on standard output once workers run
// or a large file is read: fewer, larger transfers between keyfold and the
// process at the other end.
#pragma once

namespace keyfold {

inline constexpr int wanted_pipe_size = 1 << 20;

// When `fd` is a pipe smaller than wanted_pipe_size, asks for that size, or
// for what /proc/sys/fs/pipe-max-size allows if less; a refusal leaves the
// pipe as it was.
void enlarge_pipe(int fd);

}  // namespace keyfold
