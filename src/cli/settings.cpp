#include "settings.hpp"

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

std::optional<Settings> read_settings(int input_fd, SettingError& error) {
  Settings settings;
  if (const char* value = std::getenv("KEYFOLD_THREADS")) {
    const std::optional<unsigned long> threads = parse_count(value, most_threads);
    if (!threads) {
      error = {"KEYFOLD_THREADS", "invalid value: ", value};
      return std::nullopt;
    }
    settings.engine.threads = static_cast<unsigned>(*threads);
  } else {
    settings.engine.threads = default_threads();
  }
#ifdef KEYFOLD_TEST_HOOKS  // only in the tests' build of the program
  // A test hook, not a setting: KEYFOLD_TASK_SIZE=N gives the engine tasks
  // of N bytes, workers and a mapping for every file, so that process tests
  // reach its task boundaries with small files.
  const char* task_size_value = std::getenv("KEYFOLD_TASK_SIZE");
  if (const std::optional<unsigned long> task_size =
          task_size_value ? parse_count(task_size_value, 1ul << 30) : std::nullopt) {
    settings.engine.task_size = *task_size;
    settings.engine.threshold = 0;
    settings.engine.rotate_threshold = 0;
    settings.engine.rotate_into_file_threshold = 0;
    settings.engine.full_tasks_from = 0;
    settings.engine.stream_threshold = 0;
    settings.engine.map_from = 0;
  }
#endif

  if (const char* value = std::getenv("KEYFOLD_PART")) {
    settings.part = parse_part(value);
    if (!settings.part) {
      error = {"KEYFOLD_PART", "invalid value: ", value};
      return std::nullopt;
    }
    if (!is_regular_file(input_fd)) {
      error = {"KEYFOLD_PART", "standard input is not a regular file", ""};
      return std::nullopt;
    }
  }

  settings.kernel = &fastest_kernel();
  if (const char* chosen = std::getenv("KEYFOLD_KERNEL")) {
    settings.kernel = find_kernel(chosen);
    if (!settings.kernel) {
      error = {"KEYFOLD_KERNEL", "unknown kernel: ", chosen};
      return std::nullopt;
    }
  }
  return settings;
}

}  // namespace keyfold
