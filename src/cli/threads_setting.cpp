#include "threads_setting.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdlib>

#include "decimal.hpp"

namespace keyfold {

unsigned default_threads() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return std::clamp(static_cast<unsigned>(CPU_COUNT(&cpus)), 1u, thread_cap);
}

std::optional<unsigned> parse_threads(const char* value) {
  if (!value) return std::nullopt;
  const std::optional<unsigned long> count = parse_count(value, most_threads);
  if (!count) return std::nullopt;
  return static_cast<unsigned>(*count);
}

std::optional<EngineOptions> engine_options_from_environment() {
  EngineOptions options;
  if (const char* value = std::getenv("KEYFOLD_THREADS")) {
    const std::optional<unsigned> threads = parse_threads(value);
    if (!threads) return std::nullopt;
    options.threads = *threads;
  } else {
    options.threads = default_threads();
  }
#ifdef KEYFOLD_TEST_HOOKS  // only in the tests' build of the program
  // A test hook, not a setting: KEYFOLD_TASK_SIZE=N gives the engine tasks
  // of N bytes, workers and a mapping for every file, so that process tests
  // reach its task boundaries with small files.
  const char* task_size_value = std::getenv("KEYFOLD_TASK_SIZE");
  if (const std::optional<unsigned long> task_size =
          task_size_value ? parse_count(task_size_value, 1ul << 30) : std::nullopt) {
    options.task_size = *task_size;
    options.threshold = 0;
    options.stream_threshold = 0;
    options.map_from = 0;
  }
#endif
  return options;
}

}  // namespace keyfold
