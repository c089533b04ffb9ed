// The byte ranges of KEYFOLD_PART: N ranges that tile a region exactly, cut
// as split -n l/K/N cuts, for regions up to the largest file offset.
#include <gtest/gtest.h>

#include <limits>

#include "part_setting.hpp"
#include "test_streams.hpp"

namespace {

TEST(PartBytes, RangesTileTheRegionTheLastTakingTheRemainder) {
  constexpr off_t largest = std::numeric_limits<off_t>::max();
  const struct {
    off_t start, end;
  } regions[] = {{0, 0}, {0, 1}, {5, 5}, {7, 1000}, {0, off_t{1} << 62},
                 {largest / 3, largest}, {0, largest}, {1, largest}};
  for (const auto& region : regions) {
    for (const unsigned long count : {1ul, 2ul, 3ul, 7ul, 64ul, 999'983ul, keyfold::most_parts}) {
      const off_t share = (region.end - region.start) / static_cast<off_t>(count);
      off_t expected_begin = region.start;
      for (unsigned long index = 1; index <= count; ++index) {
        const keyfold::ByteRange bytes = keyfold::part_bytes({index, count}, region.start, region.end);
        ASSERT_EQ(bytes.begin, expected_begin) << index << "/" << count << " of " << region.end;
        if (index < count) {
          ASSERT_EQ(bytes.end - bytes.begin, share) << index << "/" << count << " of " << region.end;
        }
        expected_begin = bytes.end;
      }
      EXPECT_EQ(expected_begin, region.end) << count << " parts of " << region.end;
    }
  }
}

TEST(PartBytes, ByHand) {
  EXPECT_EQ(keyfold::part_bytes({2, 3}, 100, 108).begin, 102);
  EXPECT_EQ(keyfold::part_bytes({2, 3}, 100, 108).end, 104);
  EXPECT_EQ(keyfold::part_bytes({3, 3}, 100, 108).begin, 104);
  EXPECT_EQ(keyfold::part_bytes({3, 3}, 100, 108).end, 108);
  // Fewer bytes than parts: all in the last.
  EXPECT_EQ(keyfold::part_bytes({2, 3}, 0, 2).end, 0);
  EXPECT_EQ(keyfold::part_bytes({3, 3}, 0, 2).begin, 0);
  EXPECT_EQ(keyfold::part_bytes({3, 3}, 0, 2).end, 2);
}

TEST(TakePart, TheLastPartGoesOnToTheFilesEndAsAWholeRunDoes) {
  // A file appended to once the parts' ranges are known: the last part
  // reads on to the end, as a run of the whole file would; the first stops
  // where its range does.
  const std::string old = "Alpha One\nBeta Two\nGamma Three\nDelta Four";
  const std::string grown = keyfold::testing::changed_text(keyfold::testing::ChangeKind::append, old, 0);
  for (const keyfold::Mode mode : {keyfold::Mode::plain, keyfold::Mode::rotate}) {
    for (const unsigned long index : {1ul, 2ul}) {
      keyfold::testing::MemoryFile file(old);
      ASSERT_EQ(lseek(file.fd(), 0, SEEK_SET), 0);
      keyfold::EngineOptions options;
      options.map_from = 0;
      const keyfold::LineRange lines = keyfold::part_lines({index, 2}, file.fd());
      // Grown once the part's range is known.
      keyfold::testing::apply_change(keyfold::testing::ChangeKind::append, file.fd(), old, 0, 0);
      keyfold::testing::CollectingOutput output;
      const keyfold::RunResult result =
          keyfold::TaskEngine(mode, keyfold::fastest_kernel(), options, lines).run(file.fd(), output);
      ASSERT_EQ(result.failure, keyfold::RunResult::Failure::none);
      const std::size_t second = old.find('\n', old.size() / 2 - 1) + 1;
      const std::string expected = index == 1 ? keyfold::testing::expected_output(mode, old.substr(0, second))
                                              : keyfold::testing::expected_output(mode, grown.substr(second));
      EXPECT_EQ(output.text, expected) << index << "/2";
    }
  }
}

}  // namespace
