#include "invariant.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace keyfold {

void invariant_failed(const char* condition, const char* file, int line) {
  // No allocation: the heap may be what went wrong.
  char message[512];
  const int size = std::snprintf(message, sizeof message, "keyfold: internal error: %s (%s:%d)\n",
                                 condition, file, line);
  if (size > 0 && ::write(STDERR_FILENO, message, static_cast<std::size_t>(size)) < 0) {
    // Nothing more can be said.
  }
  std::abort();
}

}  // namespace keyfold
