// Every setting keyfold takes from its environment, read and checked in one
// place before any input is read:
//   KEYFOLD_THREADS  the most workers: a count from 1 to most_threads;
//                    unset, the CPUs keyfold may run on, up to thread_cap
//                    (the memory there is may allow fewer: crew.hpp)
//   KEYFOLD_PART     K/N: only the lines of the K-th of N parts of the
//                    regular file on standard input (part_setting.hpp)
//   KEYFOLD_KERNEL   the kernel by name, instead of the fastest this
//                    processor runs
// and, in the tests' build of the program only, the hook KEYFOLD_TASK_SIZE.
#pragma once

#include <optional>
#include <string_view>

#include "kernels.hpp"
#include "part_setting.hpp"
#include "task_engine.hpp"

namespace keyfold {

// Beyond this many workers the benchmark gains nothing: the memory bus and
// the single writer are the limit by then.
inline constexpr unsigned thread_cap = 8;
inline constexpr unsigned most_threads = 1024;

// The CPUs in the process's affinity mask, at most thread_cap; 1 if unknown.
unsigned default_threads();

struct Settings {
  EngineOptions engine;
  std::optional<Part> part;
  const Kernel* kernel = nullptr;
};

// What is wrong with a setting, in the words of its message: the variable,
// what is wrong, and the value where it helps.
struct SettingError {
  std::string_view variable;
  std::string_view problem;
  std::string_view value;
};

// The settings from the environment; with standard input on `input_fd`,
// which a part must be a regular file on. Nothing, with `error` filled in,
// when one is set to what it cannot be.
std::optional<Settings> read_settings(int input_fd, SettingError& error);

}  // namespace keyfold
