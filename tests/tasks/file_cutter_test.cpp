// The file cutter on its own, over a mapped file in memory, on the calling
// thread: its tasks partition the file from the line start it starts at to
// the first line start at or after the part's end, each ending at the first
// line start at or after its size; a line longer than a slot, or bytes too
// near the mapping's end for the kernels, are left to the writer; each
// task's output is the reference's for its lines.
#include "file_cutter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "slot_ring.hpp"
#include "test_streams.hpp"

namespace keyfold {
namespace {

using testing::MemoryFile;
using testing::mode_name;
using Kind = FileCutter::Task::Kind;

// The first line start at or after `bound` (at least 1): past the first
// newline at or after byte bound - 1, or the end.
std::size_t line_start_from(const std::string& text, std::size_t bound) {
  const std::size_t newline = text.find('\n', bound - 1);
  return newline == std::string::npos ? text.size() : newline + 1;
}

struct TaskSeen {
  std::string kind;
  std::size_t begin = 0, end = 0;
  bool operator==(const TaskSeen&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const TaskSeen& task) {
    return out << "{" << task.kind << " " << task.begin << " " << task.end << "}";
  }
};

const char* name(Kind kind) {
  switch (kind) {
    case Kind::lines: return "lines";
    case Kind::long_line: return "long_line";
    case Kind::changed: return "changed";
    case Kind::end: return "end";
  }
  return "?";
}

// Cuts and fills every task of `text` from `start` to `part_end`, with the
// writer's part played as the file way plays it: a long line is read on to
// the first line start at or after the task's end, where cutting goes on,
// unless the input ends first. Checks each task's output and how it leaves
// cutting.
std::vector<TaskSeen> cut_all(Mode mode, const std::string& text, std::size_t start, std::size_t part_end,
                              std::size_t task_size) {
  const MemoryFile file(text);
  FileSource source(file.fd(), 0, text.size(), real_system_calls());
  EXPECT_EQ(source.mapped(), !text.empty());
  FileCutter cutter(mode, fastest_kernel(), source, start, part_end, task_size);
  SlotRing<FileCutter::Task> ring(1, cutter.slot_bytes());
  Slot<FileCutter::Task>& slot = ring[0];
  std::vector<TaskSeen> tasks;
  for (;;) {
    if (tasks.size() > text.size() + 2) {
      ADD_FAILURE() << "more tasks than bytes";
      break;
    }
    Cutting cutting = Cutting::on;
    const FileCutter::Cut cut = cutter.cut({}, cutting);
    cutter.fill(slot, cut);
    const FileCutter::Task& task = slot.task;
    tasks.push_back({name(task.kind), task.begin, task.end});
    if (task.kind == Kind::end) {
      EXPECT_EQ(cutting, Cutting::over);
      break;
    }
    if (task.kind == Kind::lines) {
      EXPECT_EQ(cutting, Cutting::on);
      EXPECT_TRUE(std::string(slot.out.get(), slot.written) ==
                  testing::expected_output(mode, text.substr(task.begin, task.end - task.begin)))
          << "the output of " << tasks.back();
      continue;
    }
    EXPECT_EQ(cutting, Cutting::waiting) << tasks.back();
    if (task.kind != Kind::long_line) break;
    if (text.find('\n', task.end - 1) == std::string::npos) break;  // the input ends first
    cutter.restart_at(line_start_from(text, task.end));
  }
  return tasks;
}

TEST(FileCutter, TasksPartitionTheFileAtLineStarts) {
  std::mt19937_64 rng(351);
  for (int round = 0; round < 300; ++round) {
    const Mode mode = round % 2 ? Mode::rotate : Mode::plain;
    const std::size_t size = std::uniform_int_distribution<std::size_t>(1, round % 3 ? 5'000 : 300'000)(rng);
    const std::string text = round % 4 < 2 ? testing::short_lines(rng, size) : testing::random_lines(rng, size);
    const std::size_t task_size = std::uniform_int_distribution<std::size_t>(1, round % 5 ? 100 : 20'000)(rng);
    // From a line start; to anywhere, or the end.
    std::size_t start = std::uniform_int_distribution<std::size_t>(0, text.size())(rng);
    start = start == 0 ? 0 : line_start_from(text, start);
    const std::size_t part_end =
        round % 3 == 0 ? no_end : std::uniform_int_distribution<std::size_t>(start, text.size() + 10)(rng);
    const std::string what = std::string(mode_name(mode)) + ", round " +
                             std::to_string(round) + ", " + std::to_string(size) + " bytes from " +
                             std::to_string(start) + " to " + std::to_string(part_end) + ", tasks of " +
                             std::to_string(task_size);

    const std::vector<TaskSeen> tasks = cut_all(mode, text, start, part_end, task_size);
    const std::size_t slot = slot_limit(task_size);
    const std::size_t mapped_end = text.size() > ByteBlock::slack ? text.size() - ByteBlock::slack : 0;
    std::size_t at = start;  // the line start the next task begins at
    for (const TaskSeen& task : tasks) {
      ASSERT_EQ(task.begin, at) << what << ": " << task;
      if (task.kind == "end") break;
      const std::size_t bound = std::min(at + task_size, part_end);
      const std::size_t line_start = line_start_from(text, bound);
      if (task.kind == "lines") {
        EXPECT_EQ(task.end, line_start) << what << ": " << task;
        EXPECT_LE(task.end, at + slot) << what << ": " << task;
        EXPECT_LE(task.end, mapped_end) << what << ": " << task << ": the kernels would read past the mapping";
        at = task.end;
      } else {
        ASSERT_EQ(task.kind, "long_line") << what;
        EXPECT_EQ(task.end, bound) << what << ": " << task;
        // A line longer than a slot, or one the kernels could read past
        // the mapping in.
        EXPECT_TRUE(line_start > at + slot || line_start > mapped_end) << what << ": " << task;
        at = line_start;
      }
    }
    // Nothing left out: on to the first line start at or after the part's
    // end, or to the end of the input.
    if (tasks.back().kind == "end") {
      EXPECT_EQ(at, part_end == 0 ? 0 : line_start_from(text, std::min(part_end, text.size()))) << what;
    } else {
      EXPECT_EQ(at, text.size()) << what;
    }
  }
}

// Short lines after the ones a case looks at, so that the mapping's end is
// far.
std::string with_room_after(const std::string& lines) {
  std::string text = lines;
  while (text.size() < lines.size() + 4 * ByteBlock::slack) text += "pad\n";
  return text;
}

// Lines of three bytes, `size` bytes of them at the most.
std::string short_lines_of(std::size_t size) {
  std::string text;
  while (text.size() + 3 <= size) text += "ab\n";
  return text;
}

TEST(FileCutter, LineLongerThanASlotIsLeftToTheWriter) {
  // Tasks of 10 bytes, slots of 20.
  const auto line = [](std::size_t length) { return std::string(length - 1, 'x') + "\n"; };
  const struct Case {
    const char* name;
    std::string text;
    std::size_t part_end;
    TaskSeen first;
  } cases[] = {
      {"longer than a task, within a slot", with_room_after(line(15)), no_end, {"lines", 0, 15}},
      {"its newline the slot's last byte", with_room_after(line(20)), no_end, {"lines", 0, 20}},
      {"its newline past the slot", with_room_after(line(21)), no_end, {"long_line", 0, 10}},
      {"longer than a slot, in a part that ends before a task does", with_room_after(line(40)), 5,
       {"long_line", 0, 5}},
      {"short lines within the kernels' reach of the mapping's end", short_lines_of(ByteBlock::slack - 8), no_end,
       {"long_line", 0, 10}},
  };
  for (const Case& c : cases) {
    for (const Mode mode : {Mode::plain, Mode::rotate}) {
      const std::vector<TaskSeen> tasks = cut_all(mode, c.text, 0, c.part_end, 10);
      ASSERT_FALSE(tasks.empty()) << c.name;
      EXPECT_EQ(tasks.front(), c.first) << c.name;
    }
  }
}

TEST(FileCutter, TasksEndAtTheFirstLineStartAtOrAfterThePartsEnd) {
  const std::string text = with_room_after("aa\nbb\ncc\ndd\n");
  const struct Case {
    std::size_t start, part_end, task_size;
    std::vector<TaskSeen> tasks;
  } cases[] = {
      {0, 1, 100, {{"lines", 0, 3}, {"end", 3, 3}}},
      {0, 3, 100, {{"lines", 0, 3}, {"end", 3, 3}}},
      {0, 4, 100, {{"lines", 0, 6}, {"end", 6, 6}}},
      {0, 7, 2, {{"lines", 0, 3}, {"lines", 3, 6}, {"lines", 6, 9}, {"end", 9, 9}}},
      {3, 12, 4, {{"lines", 3, 9}, {"lines", 9, 12}, {"end", 12, 12}}},
      {3, 3, 100, {{"end", 3, 3}}},
      {0, 0, 100, {{"end", 0, 0}}},
  };
  for (const Case& c : cases) {
    for (const Mode mode : {Mode::plain, Mode::rotate}) {
      EXPECT_EQ(cut_all(mode, text, c.start, c.part_end, c.task_size), c.tasks)
          << "from " << c.start << " to " << c.part_end << ", tasks of " << c.task_size;
    }
  }
}

}  // namespace
}  // namespace keyfold
