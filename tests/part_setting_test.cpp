// The byte ranges of KEYFOLD_PART: N ranges that tile a region exactly, cut
// as split -n l/K/N cuts, for regions up to the largest file offset.
#include <gtest/gtest.h>

#include <limits>

#include "part_setting.hpp"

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

}  // namespace
