// The stream cutter on its own, on the calling thread: tasks cut from reads
// of any size and filled, their outputs joined, give the reference's bytes
// in both modes; a line (in plain mode, a first field) longer than a slot
// comes whole as it was read, for the writer to read on, as the stream way
// does; the end comes after the last bytes, with the error of the read that
// ended the input; every byte the cutter reads is counted.
#include "stream_cutter.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "line_end_input.hpp"
#include "slot_ring.hpp"
#include "stream_engine.hpp"
#include "test_streams.hpp"

namespace keyfold {
namespace {

using testing::CollectingOutput;
using testing::mode_name;
using testing::ScriptedInput;

// One cut as the writer found it.
struct CutSeen {
  std::string kind;
  std::size_t end = 0;
  int error = 0;
  std::size_t read_so_far = 0;  // after the cut
  bool operator==(const CutSeen&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const CutSeen& cut) {
    return out << "{" << cut.kind << " " << cut.end << " error " << cut.error << " read " << cut.read_so_far << "}";
  }
};

struct StreamRun {
  std::vector<CutSeen> cuts;
  std::string output;
  std::size_t read_by_cutter = 0, read_by_writer = 0;
  bool ended_in_a_long_line = false;  // the writer read on to the input's end
};

template <class Kind>
const char* name(Kind kind) {
  switch (kind) {
    case Kind::bytes: return "bytes";
    case Kind::long_line: return "long_line";
    case Kind::last: return "last";
    case Kind::end: return "end";
  }
  return "?";
}

// Cuts and fills the tasks of `text` in its one slot, each read `plan` long,
// and writes them as the writer does; a long line is read on to its end
// through the stream engine, and what came after it goes back to the
// cutter. Checks that each task's input is the text's next bytes and that
// a long line's slot holds them as read.
template <class Pass>
StreamRun cut_all(Mode mode, const std::string& text, std::vector<std::size_t> plan, int error,
                  std::size_t task_size) {
  using Cutter = StreamCutter<Pass>;
  using Kind = typename Cutter::Task::Kind;
  ScriptedInput input(text, std::move(plan), error);
  Cutter cutter(fastest_kernel(), input, task_size);
  SlotRing<typename Cutter::Task> ring(1, cutter.slot_bytes());
  Slot<typename Cutter::Task>& slot = ring[0];
  const typename Cutter::Scratch scratch = cutter.scratch();
  CollectingOutput output;
  StreamRun run;
  std::size_t at = 0;  // where the next task's input starts in `text`
  for (;;) {
    if (run.cuts.size() > text.size() + 2) {
      ADD_FAILURE() << "more cuts than bytes";
      break;
    }
    Cutting cutting = Cutting::on;
    const typename Cutter::Cut cut = cutter.cut(scratch, cutting);
    cutter.fill(slot, cut);
    const typename Cutter::Task& task = slot.task;
    run.cuts.push_back({name(task.kind), task.end, task.error, cutter.read_so_far()});
    if (task.kind == Kind::end) {
      EXPECT_EQ(cutting, Cutting::over);
      break;
    }
    EXPECT_EQ(std::string(cut.in, task.end), text.substr(at, task.end)) << "task " << run.cuts.size() - 1;
    if (task.kind == Kind::long_line) {
      EXPECT_EQ(cutting, Cutting::waiting);
      EXPECT_EQ(task.end, cutter.slot_bytes());
      EXPECT_EQ(std::string(slot.out.get(), task.end), text.substr(at, task.end));
      LineEndInput line(input, task.end + 1, LineEndInput::After::kept, {slot.out.get(), task.end},
                        cutter.slot_bytes() - 1);
      const RunResult result = StreamEngine(mode, fastest_kernel()).run(line, output);
      run.read_by_writer += line.taken() - task.end + line.after().size();
      at += line.taken();
      if (result.failure != RunResult::Failure::none || line.input_ended()) {
        run.ended_in_a_long_line = line.input_ended();
        break;
      }
      cutter.restart_with(line.after());
    } else {
      EXPECT_EQ(cutting, Cutting::on);
      output.write({slot.out.get(), slot.written});
      at += task.end;
    }
  }
  run.read_by_cutter = cutter.read_so_far();
  run.output = std::move(output.text);
  return run;
}

StreamRun cut_all(Mode mode, const std::string& text, std::vector<std::size_t> plan, int error,
                  std::size_t task_size) {
  return mode == Mode::plain ? cut_all<PlainPass>(mode, text, std::move(plan), error, task_size)
                             : cut_all<RotatePass>(mode, text, std::move(plan), error, task_size);
}

TEST(StreamCutter, TasksJoinedAreTheReferenceWhateverTheReads) {
  std::mt19937_64 rng(35);
  for (const Mode mode : {Mode::plain, Mode::rotate}) {
    for (int round = 0; round < 40; ++round) {
      const std::size_t size = std::uniform_int_distribution<std::size_t>(0, 200'000)(rng);
      const std::string text = round % 2 ? testing::random_lines(rng, size) : testing::short_lines(rng, size);
      const std::size_t task_sizes[] = {1, 3, 64, 1000, 70'000};
      const std::size_t task_size = task_sizes[std::uniform_int_distribution<std::size_t>(0, 4)(rng)];
      const StreamRun run = cut_all(mode, text, testing::random_plan(rng), 0, task_size);
      const std::string what = std::string(mode_name(mode)) + ", round " + std::to_string(round) + ", " +
                               std::to_string(size) + " bytes, tasks of " + std::to_string(task_size);
      EXPECT_TRUE(run.output == testing::expected_output(mode, text)) << what;
      EXPECT_EQ(run.read_by_cutter + run.read_by_writer, text.size()) << what;
      ASSERT_FALSE(run.cuts.empty()) << what;
      if (!run.ended_in_a_long_line) {
        EXPECT_EQ(run.cuts.back(), (CutSeen{"end", 0, 0, run.read_by_cutter})) << what;
      }
    }
  }
}

TEST(StreamCutter, EachCutEndsWhereThePassLetsBytesOut) {
  const std::string long_field = std::string(10, 'Q');
  const struct Case {
    const char* name;
    Mode mode;
    std::string text;
    std::vector<std::size_t> plan;  // read sizes; none: as much as there is room for
    int error;
    std::size_t task_size;
    std::vector<CutSeen> cuts;
  } cases[] = {
      {"whole lines go out, a line's start waits for its newline", Mode::rotate, "ab\ncd\nef", {5}, 0, 100,
       {{"bytes", 3, 0, 5}, {"bytes", 3, 0, 8}, {"last", 2, 0, 8}, {"end", 0, 0, 8}}},
      {"plain: all goes out with no capital", Mode::plain, "ab\ncd\nef", {5}, 0, 100,
       {{"bytes", 5, 0, 5}, {"bytes", 3, 0, 8}, {"end", 0, 0, 8}}},
      {"plain: a first field waits from its first capital", Mode::plain, "ab Cd\nXy", {4}, 0, 100,
       {{"bytes", 4, 0, 4}, {"bytes", 2, 0, 8}, {"last", 2, 0, 8}, {"end", 0, 0, 8}}},
      {"a line longer than a slot, and the bytes read with its end", Mode::rotate, "Key vvvvvvvvvv\nnext\n", {}, 0,
       4, {{"long_line", 8, 0, 8}, {"bytes", 5, 0, 12}, {"end", 0, 0, 12}}},
      {"whole lines read with a long line's end go out without a read", Mode::rotate, "Key vvvvvvv\nab\ncd\n", {}, 0,
       4, {{"long_line", 8, 0, 8}, {"bytes", 3, 0, 8}, {"bytes", 3, 0, 10}, {"end", 0, 0, 10}}},
      {"plain: a first field longer than a slot", Mode::plain, long_field + " x\n", {}, 0, 4,
       {{"long_line", 8, 0, 8}, {"end", 0, 0, 8}}},
      {"plain: the bytes before a long first field's capital go first", Mode::plain, "ab" + long_field + "\n", {}, 0,
       4, {{"bytes", 2, 0, 8}, {"long_line", 8, 0, 10}, {"end", 0, 0, 10}}},
      {"a read error after a line's start: the start, then the error", Mode::rotate, "ab\ncd", {}, EIO, 100,
       {{"bytes", 3, 0, 5}, {"last", 2, 0, 5}, {"end", 0, EIO, 5}}},
      {"plain: a read error after a held field", Mode::plain, "ab\nCd", {}, EIO, 100,
       {{"bytes", 3, 0, 5}, {"last", 2, 0, 5}, {"end", 0, EIO, 5}}},
      {"a read error after whole lines", Mode::rotate, "ab\n", {}, EIO, 100,
       {{"bytes", 3, 0, 3}, {"end", 0, EIO, 3}}},
      {"plain: a read error after bytes let out", Mode::plain, "ab", {}, EIO, 100,
       {{"bytes", 2, 0, 2}, {"end", 0, EIO, 2}}},
      {"nothing to read", Mode::rotate, "", {}, 0, 100, {{"end", 0, 0, 0}}},
      {"plain: a read error at once", Mode::plain, "", {}, EIO, 100, {{"end", 0, EIO, 0}}},
  };
  for (const Case& c : cases) {
    const StreamRun run = cut_all(c.mode, c.text, c.plan, c.error, c.task_size);
    EXPECT_EQ(run.cuts, c.cuts) << c.name;
    // What was read before the error goes out as the end of input leaves it.
    EXPECT_EQ(run.output, testing::expected_output(c.mode, c.text)) << c.name;
  }
}

}  // namespace
}  // namespace keyfold
