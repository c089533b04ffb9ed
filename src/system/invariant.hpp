// Conditions that memory safety rests on, checked in every build: a broken
// one stops keyfold loudly (a message and SIGABRT) rather than let it touch
// memory that is not its own. The places that check them run once per task
// or per batch of pages, never per byte.
#pragma once

namespace keyfold {

[[noreturn]] void invariant_failed(const char* condition, const char* file, int line);

}  // namespace keyfold

// The file's name alone, not the path it was built at: a release holds the
// same bytes wherever it was built.
#define KEYFOLD_INVARIANT(condition)         \
  ((condition) ? static_cast<void>(0)        \
               : ::keyfold::invariant_failed(#condition, __FILE_NAME__, __LINE__))
