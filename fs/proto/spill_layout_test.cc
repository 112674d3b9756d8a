/*
 * Checks the header bytes, the start of the data areas, the placement of families and the block
 * count at the boundaries where a rule changes its result. Expected offsets are written out as
 * numbers, so a changed layout constant fails here. The placement test is one running sequence, in
 * which an expected offset depends on the calls before it.
 */
#include "fs/proto/spill_layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vorn {
namespace fs {
namespace {

TEST(SpillHeader, EncodesThreeLittleEndianWords) {
  unsigned char b[kSpillHeaderBytes];
  EncodeSpillHeader(SpillHeader{0x01020304, 7, 2016}, b);
  // 2016 is 0x07E0, so it fills bytes 9 and 10 behind the id, and the top byte stays zero.
  const unsigned char want[] = {'S', 'P', 'I', 'L', 0x04, 0x03, 0x02, 0x01, 0x07, 0xE0, 0x07, 0x00};
  EXPECT_EQ(0, std::memcmp(b, want, sizeof want));
}

TEST(SpillLayout, DataStart) {
  struct Row {
    uint32_t index, bloom;
    uint64_t start;
  } rows[] = {
      {0, 0, 524288},
      {524288 - 12 - 2016, 0, 524288},      // exactly fills the reserved room
      {524288 - 12 - 2016 + 1, 0, 589824},  // one byte more: next 64 KiB multiple
      {100000, 524288, 655360},             // 12 + 100000 + 2016 + 524288 = 626316
      {0xFFFFFFFFu, 524288, 4295557120ull},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.index);
    EXPECT_EQ(SpillDataStart(r.index, r.bloom), r.start);
  }
}

TEST(SpillLayout, FamilyAreas) {
  SpillFamilyPlacer p(524288);
  EXPECT_EQ(p.Place(100, false), 524288);  // plain: no alignment
  EXPECT_EQ(p.last_pad(), 0u);
  EXPECT_EQ(p.Place(10, true), 589824);  // compressed: next 64 KiB boundary
  EXPECT_EQ(p.last_pad(), 65536u - 10);
  EXPECT_EQ(p.Place(0, true), 655360);   // no data: no area, nothing moves
  EXPECT_EQ(p.Place(5, false), 655360);  // follows the padded compressed area
  // The 5 plain bytes end at 655365, so alignment skips to 11 * 65536.
  EXPECT_EQ(p.Place(65536, true), 720896);
  EXPECT_EQ(p.last_pad(), 0u);
  EXPECT_EQ(p.next(), 786432u);

  SpillFamilyPlacer high(0xFFFF0000u);
  EXPECT_EQ(high.Place(65536, true), 0xFFFF0000);  // ends at exactly 4 GiB
  // next() is now 4 GiB itself, so a single byte ends beyond the limit.
  EXPECT_EQ(high.Place(1, false), -1);
}

TEST(SpillLayout, LogicalBlocks) {
  struct Row {
    uint64_t offset, length, blocks;
  } rows[] = {
      {65536, 100, 1}, {0, 8192, 1},       {0, 8193, 2}, {8191, 2, 2},
      {8192, 8192, 1}, {524288, 65536, 8}, {100, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.offset);
    SCOPED_TRACE(r.length);
    EXPECT_EQ(LogicalBlocks(r.offset, r.length), r.blocks);
  }
  // Each write is counted by itself: 1 + 2 + 8.
  EXPECT_EQ(LogicalBlocks(0, 100) + LogicalBlocks(65536, 8193) + LogicalBlocks(524288, 65536), 11u);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
