// The plan of a run: which way each input takes, how many workers, the task
// size, and that the memory is asked only where workers may run.
#include "run_plan.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace keyfold {
namespace {

// Counts the calls to either probe below and is never cleared by them, so a test that checks it
// must set it to zero first. The pipe test further down leaves it raised, as its plain file of 64
// MiB makes the plan ask.
int memory_asked = 0;
// Handed to plan_run as a function pointer, so the count rises only if the plan really asks. It
// reports 1 GiB, enough for the four workers wanted here.
std::size_t plenty() {
  ++memory_asked;
  return std::size_t{1} << 30;
}
// Reports 8 MiB, too little for even one worker at the default task size: a plan that would have
// had four falls back to none.
std::size_t little() {
  ++memory_asked;
  return 8 << 20;
}

// Rows come in pairs a byte apart, so that each threshold is pinned as inclusive: plain into a
// pipe, 24 MiB - 1 is read by the calling thread and 24 MiB is mapped with four workers.
TEST(RunPlan, EachInputTakesItsWay) {
  constexpr std::size_t MiB = 1 << 20;
  constexpr std::size_t half = EngineOptions::default_task_size / 2;
  constexpr std::size_t full = EngineOptions::default_task_size;
  constexpr Mode plain = Mode::plain;
  constexpr Mode rotate = Mode::rotate;
  const struct Case {
    const char* name;
    unsigned threads;
    Mode mode;
    InputShape input;
    bool into_file;
    // Empty means the whole file. Otherwise the part's own length counts, cut at the file's end:
    // 10 to 34 MiB is 24 MiB and gets workers, while 76 MiB + 1 to no_end in a file of 100 MiB
    // leaves 24 MiB - 1 and gets none.
    LineRange lines;
    std::size_t (*obtainable)();
    Way way;
    // Zero means that the calling thread does the work alone.
    unsigned workers;
    // Hides the counter of the same name inside the struct only. True beside zero workers marks a
    // row where memory was asked for and fell short.
    bool memory_asked;
    // Compared only for mapped rows; elsewhere the value is a filler.
    std::size_t task_size;
  } cases[] = {
      {"a pipe, one thread", 1, plain, {false, 0}, false, {}, plenty, Way::stream, 0, false, full},
      // The memory is asked once the stream has shown itself long.
      {"a pipe, four threads", 4, plain, {false, 0}, false, {}, plenty, Way::stream_tasks, 4, false, full},
      {"an empty file", 4, plain, {true, 0}, true, {}, plenty, Way::read, 0, false, full},
      {"a file under 2 MiB into a file", 4, plain, {true, 2 * MiB - 1}, true, {}, plenty, Way::read, 0, false,
       full},
      {"a file of 2 MiB into a file", 4, plain, {true, 2 * MiB}, true, {}, plenty, Way::mapped, 0, false, half},
      {"a file of 2 MiB into a pipe", 4, plain, {true, 2 * MiB}, false, {}, plenty, Way::read, 0, false, full},
      {"a file under 24 MiB", 4, plain, {true, 24 * MiB - 1}, false, {}, plenty, Way::read, 0, false, full},
      {"a file under 24 MiB into a file", 4, plain, {true, 24 * MiB - 1}, true, {}, plenty, Way::mapped, 0, false,
       half},
      {"a file of 24 MiB", 4, plain, {true, 24 * MiB}, false, {}, plenty, Way::mapped, 4, true, half},
      {"a file under 16 MiB, rotating", 4, rotate, {true, 16 * MiB - 1}, false, {}, plenty, Way::read, 0, false,
       full},
      {"a file of 16 MiB, rotating", 4, rotate, {true, 16 * MiB}, false, {}, plenty, Way::mapped, 4, true, half},
      {"a file of 16 MiB, plain", 4, plain, {true, 16 * MiB}, false, {}, plenty, Way::read, 0, false, full},
      {"a file under 8 MiB, rotating into a file", 4, rotate, {true, 8 * MiB - 1}, true, {}, plenty, Way::mapped,
       0, false, half},
      {"a file of 8 MiB, rotating into a file", 4, rotate, {true, 8 * MiB}, true, {}, plenty, Way::mapped, 4,
       true, half},
      {"a file of 8 MiB, rotating into a pipe", 4, rotate, {true, 8 * MiB}, false, {}, plenty, Way::read, 0, false,
       full},
      {"a file under 64 MiB", 4, plain, {true, 64 * MiB - 1}, false, {}, plenty, Way::mapped, 4, true, half},
      {"a file of 64 MiB", 4, plain, {true, 64 * MiB}, false, {}, plenty, Way::mapped, 4, true, full},
      {"a file of 64 MiB, one thread", 1, plain, {true, 64 * MiB}, false, {}, plenty, Way::read, 0, false, full},
      {"a file of 64 MiB, one thread, into a file", 1, plain, {true, 64 * MiB}, true, {}, plenty, Way::mapped, 0,
       false, full},
      {"a file of 64 MiB, memory short", 4, plain, {true, 64 * MiB}, false, {}, little, Way::read, 0, true, full},
      {"a file of 64 MiB, memory short, into a file", 4, plain, {true, 64 * MiB}, true, {}, little, Way::mapped,
       0, true, full},
      // A part is mapped into a file whatever its size, and gets workers by
      // its own.
      {"a small part into a file", 4, plain, {true, 100}, true, {0, 50}, plenty, Way::mapped, 0, false, half},
      {"a small part into a pipe", 4, plain, {true, 100}, false, {0, 50}, plenty, Way::read, 0, false, full},
      {"a part of 24 MiB of a larger file", 4, plain, {true, 100 * MiB}, false, {10 * MiB, 34 * MiB}, plenty,
       Way::mapped, 4, true, half},
      {"a part under 24 MiB of a larger file", 4, plain, {true, 100 * MiB}, false, {10 * MiB, 34 * MiB - 1},
       plenty, Way::read, 0, false, full},
      {"the last part, under 24 MiB", 4, plain, {true, 100 * MiB}, true, {76 * MiB + 1, no_end}, plenty,
       Way::mapped, 0, false, half},
      {"a part past the end", 4, plain, {true, 100}, true, {200, no_end}, plenty, Way::mapped, 0, false, half},
  };
  for (const Case& c : cases) {
    // Fresh for each row, so all thresholds stay at their defaults and only the thread count
    // varies.
    EngineOptions options;
    options.threads = c.threads;
    memory_asked = 0;
    const RunPlan plan = plan_run(options, c.lines, {c.mode, c.input, c.into_file}, c.obtainable);
    EXPECT_EQ(plan.way, c.way) << c.name;
    EXPECT_EQ(plan.workers, c.workers) << c.name;
    // Tells whether the probe ran, not how often.
    EXPECT_EQ(memory_asked > 0, c.memory_asked) << c.name;
    if (plan.way == Way::mapped) {
      EXPECT_EQ(plan.task_size, c.task_size) << c.name;
    }
  }
}

TEST(RunPlan, AFileReadOfAMebibyteOrMoreEnlargesAnOutputPipe) {
  constexpr std::size_t MiB = 1 << 20;
  EngineOptions options;
  options.threads = 4;
  // Also checks that the input is read, since a size that moved to another way would say nothing
  // about this rule.
  const auto enlarges = [&](std::size_t size, Mode mode = Mode::plain) {
    const RunPlan plan = plan_run(options, {}, {mode, {true, size}, false}, plenty);
    EXPECT_EQ(plan.way, Way::read) << size;
    return plan.enlarge_output_pipe;
  };
  EXPECT_FALSE(enlarges(0));
  EXPECT_FALSE(enlarges(MiB - 1));
  EXPECT_TRUE(enlarges(MiB));
  // The largest rotating input still read with four threads; one byte more would be mapped with
  // workers.
  EXPECT_TRUE(enlarges(16 * MiB - 1, Mode::rotate));
  // Workers enlarge it when they start; a stream's too.
  EXPECT_FALSE(plan_run(options, {}, {Mode::plain, {true, 64 * MiB}, false}, plenty).enlarge_output_pipe);
  EXPECT_FALSE(plan_run(options, {}, {Mode::plain, {false, 0}, false}, plenty).enlarge_output_pipe);
}

TEST(RunPlan, NoTasksAreReadOrStreamedAlone) {
  EngineOptions options;
  options.threads = 4;
  // Zero turns tasks off, which rules out both workers and the mapping despite four threads.
  options.task_size = 0;
  memory_asked = 0;
  // At the default task size, a file of 100 MiB into a file would be mapped.
  EXPECT_EQ(plan_run(options, {}, {Mode::plain, {true, 100 << 20}, true}, plenty).way, Way::read);
  // The same pipe with four threads gets stream_tasks in the table above.
  EXPECT_EQ(plan_run(options, {}, {Mode::plain, {false, 0}, false}, plenty).way, Way::stream);
  EXPECT_EQ(memory_asked, 0);
}

}  // namespace
}  // namespace keyfold
