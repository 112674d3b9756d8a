#include "fs/proto/spill_layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vorn {
namespace fs {
namespace {

KeyBuf K(const char* s) { return KeyBuf::FromString(s); }

TEST(SpillHeader, EncodesThreeLittleEndianWords) {
  unsigned char b[kSpillHeaderBytes];
  EncodeSpillHeader(SpillHeader{0x01020304, 7, 2016}, b);
  const unsigned char want[] = {'S', 'P', 'I', 'L', 0x04, 0x03, 0x02, 0x01, 0x07, 0xE0, 0x07, 0x00};
  EXPECT_EQ(0, std::memcmp(b, want, sizeof want));

  SpillHeader h;
  ASSERT_TRUE(DecodeSpillHeader(b, sizeof b, &h));
  EXPECT_EQ(h.index_length, 0x01020304u);
  EXPECT_EQ(h.spill_id, 7);
  EXPECT_EQ(h.entry_size, 2016);
}

TEST(SpillHeader, DecodeRefusesWhatNoWriterProduces) {
  unsigned char good[kSpillHeaderBytes];
  EncodeSpillHeader(SpillHeader{100, 1, 50}, good);
  SpillHeader h;
  EXPECT_FALSE(DecodeSpillHeader(good, 11, &h));
  unsigned char b[kSpillHeaderBytes];
  std::memcpy(b, good, sizeof b);
  b[0] = 'X';
  EXPECT_FALSE(DecodeSpillHeader(b, sizeof b, &h));
  std::memcpy(b, good, sizeof b);
  b[11] = 1;  // above the 16-bit size
  EXPECT_FALSE(DecodeSpillHeader(b, sizeof b, &h));
  std::memcpy(b, good, sizeof b);
  b[9] = 0xE1, b[10] = 0x07;  // 2017
  EXPECT_FALSE(DecodeSpillHeader(b, sizeof b, &h));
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
  EXPECT_EQ(p.Place(65536, true), 720896);
  EXPECT_EQ(p.last_pad(), 0u);
  EXPECT_EQ(p.next(), 786432u);

  SpillFamilyPlacer high(0xFFFF0000u);
  EXPECT_EQ(high.Place(65536, true), 0xFFFF0000);  // ends at exactly 4 GiB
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
  EXPECT_EQ(LogicalBlocks(0, 100) + LogicalBlocks(65536, 8193) + LogicalBlocks(524288, 65536), 11u);
}

TEST(SpillLayout, PartitionBound) {
  std::vector<KeyBuf> starts = {K("b"), K("m")};
  struct Row {
    const char* first_row;
    const char* bound;
  } rows[] = {{"a", "b"}, {"b", "m"}, {"c", "m"}, {"m", "z"}, {"n", "z"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.first_row);
    KeyBuf b = SpillPartitionBound(starts, K("z"), K(r.first_row));
    EXPECT_TRUE(b.equals(K(r.bound)));
  }
  // The last tablet: no end key, no bound.
  EXPECT_TRUE(SpillPartitionBound(starts, KeyBuf(), K("n")).empty());
  EXPECT_TRUE(SpillPartitionBound({}, K("z"), K("a")).equals(K("z")));
}

}  // namespace
}  // namespace fs
}  // namespace vorn
