// How many workers the engine may have: KEYFOLD_THREADS, or the CPUs keyfold
// may run on, up to where more stop paying; the memory there is may allow
// fewer (task_engine.hpp).
#pragma once

#include <optional>

#include "task_engine.hpp"

namespace keyfold {

// Beyond this many workers the benchmark gains nothing: the memory bus and
// the single writer are the limit by then.
inline constexpr unsigned thread_cap = 8;
inline constexpr unsigned most_threads = 1024;

// The CPUs in the process's affinity mask, at most thread_cap; 1 if unknown.
unsigned default_threads();

// A KEYFOLD_THREADS value: a decimal count from 1 to most_threads, or
// nothing when it is not one.
std::optional<unsigned> parse_threads(const char* value);

// The engine's options from the environment; nothing when KEYFOLD_THREADS is
// set to something that is not a count.
std::optional<EngineOptions> engine_options_from_environment();

}  // namespace keyfold
