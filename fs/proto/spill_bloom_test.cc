/*
 * Checks the sizing rules against tables of worked values, the probe sequence against fixed bit
 * positions, and the filter's answers on 5000 keys and on an empty array. The positions pin the
 * seed and the step between probes: a change to either moves bits and fails here. Arrays built
 * before such a change would no longer match their keys.
 */
#include "fs/proto/spill_bloom.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vorn {
namespace fs {
namespace {

TEST(SpillBloom, BitsPerKeyAndProbes) {
  struct Row {
    BulkLoadKind kind;
    uint64_t rows;
    uint32_t bits_per_key;
    int probes;
  } rows[] = {
      {BulkLoadKind::kFull, 0, 8000, 30},  // no rows count as one
      {BulkLoadKind::kFull, 1, 8000, 30},
      {BulkLoadKind::kFull, 100, 80, 30},  // 55.2 truncated, lowered to 30
      {BulkLoadKind::kFull, 180, 44, 30},  // 30.36
      {BulkLoadKind::kFull, 186, 43, 29},  // 29.67
      {BulkLoadKind::kFull, 8000, 1, 1},   // 0.69 truncated, raised to 1
      {BulkLoadKind::kFull, 9000, 0, 1},
      {BulkLoadKind::kIncremental, 1, 7, 4},
      {BulkLoadKind::kIncremental, 600000, 7, 4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rows);
    EXPECT_EQ(SpillBloomBitsPerKey(r.kind, r.rows), r.bits_per_key);
    EXPECT_EQ(BloomProbeCount(r.bits_per_key), r.probes);
  }
  EXPECT_EQ(BloomProbeCount(4294967295u), 30);
}

TEST(SpillBloom, ArraySize) {
  struct Row {
    BulkLoadKind kind;
    uint64_t rows;
    uint32_t bytes;
  } rows[] = {
      {BulkLoadKind::kFull, 1, 1000},
      {BulkLoadKind::kFull, 1000000, 1000},
      {BulkLoadKind::kIncremental, 0, 1000},
      {BulkLoadKind::kIncremental, 1000, 1000},  // 875 raised
      {BulkLoadKind::kIncremental, 10000, 8750},
      {BulkLoadKind::kIncremental, 599186, 524287},  // just below the cap
      {BulkLoadKind::kIncremental, 600000, 524288},  // 525000 lowered
      {BulkLoadKind::kIncremental, ~uint64_t{0}, 524288},
  };
  // 599186 * 7 / 8 is 524287.75, truncated to 524287; the last row returns the cap before any
  // multiplication.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rows);
    EXPECT_EQ(SpillBloomBytes(r.kind, r.rows), r.bytes);
  }
}

std::set<uint64_t> SetBits(const std::vector<unsigned char>& a) {
  std::set<uint64_t> out;
  for (uint64_t b = 0; b < a.size() * 8; ++b) {
    if (a[b / 8] & (1u << (b % 8))) out.insert(b);
  }
  return out;
}

// Bit positions from an independent implementation of the probes.
TEST(SpillBloom, BitsOfASmallKeySet) {
  std::vector<unsigned char> bits(1000, 0);
  BloomFilterBuilder f(bits.data(), bits.size(), 4);
  for (std::string k : {"apple", "banana", "cherry"}) f.AddKey(k.data(), k.size());
  // Three keys with four probes each give twelve distinct positions, so no probes coincide here
  // and a missing or extra one shows up.
  EXPECT_EQ(SetBits(bits), (std::set<uint64_t>{96, 240, 1953, 2381, 3027, 3523, 3717, 4285, 4407,
                                               4906, 7334, 7431}));
  for (std::string k : {"apple", "banana", "cherry"})
    EXPECT_TRUE(f.KeyMayMatch(k.data(), k.size()));
  // An absent key can match by chance in general; this one has a clear bit among its four probes,
  // and the fixed seed makes that repeatable.
  EXPECT_FALSE(f.KeyMayMatch("durian", 6));
  // Bit b is bit b % 8 of byte b / 8, least significant first.
  EXPECT_EQ(bits[12], 0x01);   // bit 96
  EXPECT_EQ(bits[30], 0x01);   // bit 240
  EXPECT_EQ(bits[244], 0x02);  // bit 1953
}

TEST(SpillBloom, ThirtyProbesOfOneKey) {
  std::vector<unsigned char> bits(1000, 0);
  BloomFilterBuilder f(bits.data(), bits.size(), 30);
  f.AddKey("k", 1);
  EXPECT_EQ(SetBits(bits),
            (std::set<uint64_t>{274,  330,  386,  826,  1338, 1394, 1450, 1890, 2402, 2458,
                                2514, 2954, 3010, 3522, 3578, 4018, 4074, 4586, 4642, 5082,
                                5138, 5706, 6146, 6202, 6258, 6770, 7210, 7266, 7322, 7834}));
}

TEST(SpillBloom, EveryAddedKeyMatchesInALargeArray) {
  // 5000 * 7 / 8 gives 4375 bytes, or 35000 bits, which is above the 1000-byte minimum and keeps
  // the full seven bits per key.
  std::vector<unsigned char> bits(SpillBloomBytes(BulkLoadKind::kIncremental, 5000), 0);
  BloomFilterBuilder f(bits.data(), bits.size(), BloomProbeCount(kIncrementalBloomBitsPerKey));
  for (int i = 0; i < 5000; ++i) {
    std::string k = "key" + std::to_string(i);
    f.AddKey(k.data(), k.size());
  }
  int missing = 0, false_hits = 0;
  for (int i = 0; i < 5000; ++i) {
    std::string k = "key" + std::to_string(i);
    missing += !f.KeyMayMatch(k.data(), k.size());
    std::string other = "other" + std::to_string(i);
    false_hits += f.KeyMayMatch(other.data(), other.size());
  }
  // This must be exactly zero, since a bloom filter has no false negatives; the bound on false
  // hits allows 20% of the 5000 absent keys.
  EXPECT_EQ(missing, 0);
  // Seven bits per key and four probes give about 10% false hits.
  EXPECT_LT(false_hits, 1000);
}

TEST(SpillBloom, EmptyArraySetsNothingAndExcludesNothing) {
  // With zero bytes both calls return before they touch the null pointer or take a remainder by
  // zero.
  BloomFilterBuilder f(nullptr, 0, 4);
  f.AddKey("a", 1);
  EXPECT_TRUE(f.KeyMayMatch("a", 1));
}

}  // namespace
}  // namespace fs
}  // namespace vorn
