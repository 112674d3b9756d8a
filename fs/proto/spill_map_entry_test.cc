#include "fs/proto/spill_map_entry.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fs/proto/spill_bloom.h"
#include "fs/proto/wire_test_util.h"

namespace vorn {
namespace fs {
namespace {

using namespace wiretest;

SpillEntryStart Start(BulkLoadKind kind, uint64_t rows) {
  SpillEntryStart s;
  s.kind = kind;
  s.spill_fid.set_cid(2049);
  s.spill_fid.set_cinum(300);
  s.spill_fid.set_uniq(7);
  s.bits_per_key = SpillBloomBitsPerKey(kind, rows);
  s.index_length = 20000;
  s.ldbidx_length = 120;
  s.bloom_bytes = kind == BulkLoadKind::kIncremental ? SpillBloomBytes(kind, rows) : 0;
  return s;
}

// Steps 1 and 2 of a spill with two families: one with a compressed data
// area, one whose values all lie in the key entries.
void Fill(BulkLoadKind kind, SpillMapEntry* e) {
  ASSERT_EQ(BeginSpillMapEntry(Start(kind, 10000), e), 0);
  SpillFamilyPlacer p(SpillDataStart(20000, kind == BulkLoadKind::kIncremental ? 8750 : 0));
  int64_t off = p.Place(5000, true);
  ASSERT_EQ(AddSpillFamily(1, 10, 20, off, 5000, e), 0);
  ASSERT_EQ(AddSpillFamily(3, 7, 7, -1, 0, e), 0);
}

TEST(SpillMapEntry, StoredEntryOfAFullLoad) {
  SpillMapEntry e;
  Fill(BulkLoadKind::kFull, &e);
  std::string stored;
  ASSERT_EQ(MakeStoredSpillMapEntry(BulkLoadKind::kFull, &e, &stored), 0);
  EXPECT_EQ(Hex(stored),
            Hex(Unhex("0A 08 08 81 10 10 AC 02 18 07"  // the real spill fid
                      "18 00"                          // 8000 / 10000 rows bits per key
                      "20 78 28 0C 30 A0 9C 01"        // index block 120, index at 12, 20000 long
                      "3A 0F 08 01 18 80 80 20 20 88 27 2A 04 08 0A 10 14"  // area at 524288
                      "3A 08 08 03 2A 04 08 07 10 07"  // all values inline: no area
                      "48 02")));                      // format version 2
  EXPECT_FALSE(e.has_bloom());
  EXPECT_FALSE(e.has_space_usage());
  EXPECT_FALSE(e.has_end_offset());
  EXPECT_FALSE(e.has_bloom_size());
  EXPECT_FALSE(e.has_sme_size());
}

TEST(SpillMapEntry, StoredEntryOfAnIncrementalLoadPointsAtItsBloomArray) {
  SpillMapEntry e;
  Fill(BulkLoadKind::kIncremental, &e);
  std::string stored;
  ASSERT_EQ(MakeStoredSpillMapEntry(BulkLoadKind::kIncremental, &e, &stored), 0);
  EXPECT_EQ(e.spillfid().cid(), kOwnContainerCid);  // a five-byte varint
  EXPECT_EQ(e.bloom_bits_per_key(), 7u);
  EXPECT_EQ(e.bloom_size(), 8750u);
  EXPECT_EQ(static_cast<uint64_t>(e.end_offset()), 12u + 20000u + stored.size());

  // The header records that size, and the bytes parse back to the entry.
  SpillMapEntry back;
  ASSERT_TRUE(back.ParseFromString(stored));
  EXPECT_EQ(back.end_offset(), e.end_offset());
  EXPECT_EQ(back.spillfid().cid(), kOwnContainerCid);
  EXPECT_EQ(back.families_size(), 2);
  EXPECT_EQ(back.families(0).offset(), 524288u);
  EXPECT_FALSE(back.families(1).has_offset());
  EXPECT_FALSE(back.families(1).has_length());
  EXPECT_TRUE(back.families(1).has_time_range());
}

TEST(SpillMapEntry, EndOffsetIsFixedWidth) {
  SpillMapEntry e;
  e.set_end_offset(0);
  size_t zero = e.ByteSizeLong();
  e.set_end_offset(2147483647);
  EXPECT_EQ(e.ByteSizeLong(), zero);
  EXPECT_EQ(Hex(Wire(e)), "65 FF FF FF 7F");
}

TEST(SpillMapEntry, TheLastStepAndTheImportCopy) {
  SpillMapEntry e;
  Fill(BulkLoadKind::kFull, &e);
  std::string stored;
  ASSERT_EQ(MakeStoredSpillMapEntry(BulkLoadKind::kFull, &e, &stored), 0);
  std::vector<unsigned char> bloom(1000, 0xA5);
  CompleteSpillMapEntry(11, 10000, 0, bloom.data(), bloom.size(), &e);
  EXPECT_EQ(e.bloom().size(), 1000u);
  ASSERT_TRUE(e.has_space_usage());
  const SpaceUsage& u = e.space_usage();
  EXPECT_TRUE(u.has_int64_1() && u.has_num_logical_blocks() && u.has_num_rows() && u.has_int64_4());
  EXPECT_EQ(u.int64_1(), 0);
  EXPECT_EQ(u.num_logical_blocks(), 11);
  EXPECT_EQ(u.num_rows(), 10000);
  EXPECT_EQ(u.int64_4(), 0);
  // Field 4 counts the rows taken with a marker, when there are any.
  SpillMapEntry flagged = e;
  CompleteSpillMapEntry(11, 10000, 3, bloom.data(), bloom.size(), &flagged);
  EXPECT_EQ(flagged.space_usage().int64_4(), 3);

  ImportSegment seg;
  FillImportSegment(e, stored.size(), KeyBuf("a", 1), KeyBuf("z", 1), 11, false, &seg);
  EXPECT_EQ(seg.spill_map_entry().sme_size(), stored.size());
  EXPECT_EQ(seg.spill_map_entry().spillfid().cid(), 2049u);
  EXPECT_EQ(seg.first_key(), "a");
  EXPECT_EQ(seg.last_key(), "z");
  EXPECT_EQ(seg.num_logical_blocks(), 11);
  EXPECT_FALSE(seg.has_first_spill());  // sent only when true
  FillImportSegment(e, stored.size(), KeyBuf(), KeyBuf(), 11, true, &seg);
  EXPECT_TRUE(seg.first_spill());
  EXPECT_TRUE(seg.has_first_key());

  // An incremental array is longer; the entry takes its first 1000 bytes.
  std::vector<unsigned char> big(8750, 1);
  big[999] = 9;
  CompleteSpillMapEntry(1, 1, 0, big.data(), big.size(), &e);
  EXPECT_EQ(e.bloom().size(), 1000u);
  EXPECT_EQ(e.bloom()[999], 9);
}

TEST(SpillMapEntry, Refusals) {
  SpillMapEntry e;
  std::string stored = "junk";
  Fill(BulkLoadKind::kFull, &e);
  e.set_bloom("x");
  EXPECT_EQ(MakeStoredSpillMapEntry(BulkLoadKind::kFull, &e, &stored), EINVAL);
  EXPECT_TRUE(stored.empty());

  // Families beyond the room of the stored entry.
  Fill(BulkLoadKind::kFull, &e);
  for (int i = 0; e.ByteSizeLong() <= kSpillMapEntryMaxBytes; ++i)
    ASSERT_EQ(AddSpillFamily(i, 0, 0, 1 << 30, 1 << 30, &e), 0);
  EXPECT_EQ(MakeStoredSpillMapEntry(BulkLoadKind::kFull, &e, &stored), EFBIG);

  EXPECT_EQ(AddSpillFamily(1, 5, 4, -1, 0, &e), EINVAL);  // the empty range: no cells
  EXPECT_EQ(AddSpillFamily(1, 5, 5, int64_t{1} << 32, 1, &e), EINVAL);

  SpillEntryStart s = Start(BulkLoadKind::kIncremental, 1);
  s.index_length = 0x7FFFFFF0;
  EXPECT_EQ(BeginSpillMapEntry(s, &e), EFBIG);
  s.kind = BulkLoadKind::kFull;
  EXPECT_EQ(BeginSpillMapEntry(s, &e), 0);  // a full load records no end offset
}

TEST(SpillMapEntry, EntriesWithoutFieldsAreComplete) {
  CheckInit({
      {"map entry", [] { return std::string(); }, Make<SpillMapEntry>(), true},
      {"family entry", [] { return std::string(); }, Make<SpillMapEntry::FamilyEntry>(), true},
      {"key entry", [] { return std::string(); }, Make<SpillKeyEntry>(), true},
      {"family value", [] { return std::string(); }, Make<SpillKeyEntry::FamilyValue>(), true},
  });
}

}  // namespace
}  // namespace fs
}  // namespace vorn
