// The plan of a run: which way each input takes, how many workers, and that
// the memory is asked only where workers may run.
#include "run_plan.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace keyfold {
namespace {

int memory_asked = 0;
std::size_t plenty() {
  ++memory_asked;
  return std::size_t{1} << 30;
}
std::size_t little() {
  ++memory_asked;
  return 8 << 20;
}

TEST(RunPlan, EachInputTakesItsWay) {
  constexpr std::size_t MiB = 1 << 20;
  const struct Case {
    const char* name;
    unsigned threads;
    InputShape input;
    LineRange lines;
    std::size_t (*obtainable)();
    Way way;
    unsigned workers;
    bool memory_asked;
  } cases[] = {
      {"a pipe, one thread", 1, {false, 0}, {}, plenty, Way::stream, 0, false},
      // The memory is asked once the stream has shown itself long.
      {"a pipe, four threads", 4, {false, 0}, {}, plenty, Way::stream_tasks, 4, false},
      {"an empty file", 4, {true, 0}, {}, plenty, Way::read, 0, false},
      {"a file under 2 MiB", 4, {true, 2 * MiB - 1}, {}, plenty, Way::read, 0, false},
      {"a file of 2 MiB", 4, {true, 2 * MiB}, {}, plenty, Way::mapped, 0, false},
      {"a file under 32 MiB", 4, {true, 32 * MiB - 1}, {}, plenty, Way::mapped, 0, false},
      {"a file of 32 MiB", 4, {true, 32 * MiB}, {}, plenty, Way::mapped, 4, true},
      {"a file of 32 MiB, one thread", 1, {true, 32 * MiB}, {}, plenty, Way::mapped, 0, false},
      {"a file of 32 MiB, memory short", 4, {true, 32 * MiB}, {}, little, Way::mapped, 0, true},
      // A part is mapped whatever its size, and gets workers by its own.
      {"a small part", 4, {true, 100}, {0, 50}, plenty, Way::mapped, 0, false},
      {"a part of 32 MiB of a larger file", 4, {true, 100 * MiB}, {10 * MiB, 42 * MiB}, plenty, Way::mapped, 4,
       true},
      {"a part under 32 MiB of a larger file", 4, {true, 100 * MiB}, {10 * MiB, 42 * MiB - 1}, plenty,
       Way::mapped, 0, false},
      {"the last part, under 32 MiB", 4, {true, 100 * MiB}, {68 * MiB + 1, no_end}, plenty, Way::mapped, 0,
       false},
      {"a part past the end", 4, {true, 100}, {200, no_end}, plenty, Way::mapped, 0, false},
  };
  for (const Case& c : cases) {
    EngineOptions options;
    options.threads = c.threads;
    memory_asked = 0;
    const RunPlan plan = plan_run(options, c.lines, c.input, c.obtainable);
    EXPECT_EQ(plan.way, c.way) << c.name;
    EXPECT_EQ(plan.workers, c.workers) << c.name;
    EXPECT_EQ(memory_asked > 0, c.memory_asked) << c.name;
  }
}

TEST(RunPlan, NoTasksAreReadOrStreamedAlone) {
  EngineOptions options;
  options.threads = 4;
  options.task_size = 0;
  memory_asked = 0;
  EXPECT_EQ(plan_run(options, {}, {true, 100 << 20}, plenty).way, Way::read);
  EXPECT_EQ(plan_run(options, {}, {false, 0}, plenty).way, Way::stream);
  EXPECT_EQ(memory_asked, 0);
}

}  // namespace
}  // namespace keyfold
