#include "fs/proto/block_checksum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace vorn {
namespace fs {
namespace {

// The reference form: every byte shifted into its lane, one at a time.
uint32_t LaneByLane(const uint8_t* base, uint64_t offset, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i < length; ++i)
    sum ^= static_cast<uint32_t>(base[offset + i]) << (8 * ((offset + i) % 4));
  return sum;
}

TEST(BlockChecksum, KnownValues) {
  struct Case {
    const char* bytes;
    uint64_t offset;  // position of the first byte relative to the base
    uint32_t want;
  } cases[] = {
      {"abc", 0, 0x00636261u}, {"abc", 1, 0x63626100u},  {"abcde", 0, 0x64636204u}, {"", 0, 0u},
      {"a", 3, 0x61000000u},   {"abcd", 2, 0x62616463u},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buf(c.offset + strlen(c.bytes) + 8, 0xEE);
    memcpy(buf.data() + c.offset, c.bytes, strlen(c.bytes));
    EXPECT_EQ(BlockChecksum(buf.data(), c.offset, strlen(c.bytes)), c.want)
        << c.bytes << " at " << c.offset;
  }
}

// Blocks are checksummed by their place in their 8 KiB page: 100 bytes
// written at offset 8292 of a chunk start at position 100 (lane 0); a read
// reply whose first block starts at position 4095 puts its first byte in
// lane 3.
TEST(BlockChecksum, LanesFollowThePagePosition) {
  std::vector<uint8_t> page(8192, 0);
  page[100] = 0x11;
  page[101] = 0x22;
  EXPECT_EQ(BlockChecksum(page.data(), 8292 % 8192, 2), 0x00002211u);
  page[4095] = 0x33;
  page[4096] = 0x44;
  EXPECT_EQ(BlockChecksum(page.data(), 4095, 2), 0x33000044u);
}

TEST(BlockChecksum, OnlyOffsetModFourMatters) {
  std::vector<uint8_t> buf(64);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 7 + 1);
  // The same bytes copied to positions 4 apart give the same value.
  std::vector<uint8_t> moved(80, 0);
  memcpy(moved.data() + 9, buf.data() + 1, 40);
  EXPECT_EQ(BlockChecksum(buf.data(), 1, 40), BlockChecksum(moved.data(), 9, 40));
  EXPECT_NE(BlockChecksum(buf.data(), 1, 40), BlockChecksum(moved.data() + 1, 9, 40));
}

// A run checksums to the XOR of its pieces, each at its own position, for
// every split point and every starting lane; and the word-wise loop agrees
// with the byte-wise definition for every length and alignment (lengths
// around the 64-byte step of the wide loop included).
TEST(BlockChecksum, SplitAndXorAndReference) {
  std::mt19937 rng(7);
  std::vector<uint8_t> buf(8192 + 16);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  for (uint64_t start = 0; start < 4; ++start) {
    for (size_t len :
         {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 63u, 64u, 65u, 100u, 127u, 128u, 129u, 8191u, 8192u}) {
      uint32_t whole = BlockChecksum(buf.data(), start, len);
      ASSERT_EQ(whole, LaneByLane(buf.data(), start, len)) << start << "+" << len;
      for (size_t cut = 0; cut <= len; cut += (len > 16 ? len / 7 + 1 : 1)) {
        uint32_t parts = BlockChecksum(buf.data(), start, cut) ^
                         BlockChecksum(buf.data(), start + cut, len - cut);
        ASSERT_EQ(whole, parts) << start << "+" << len << " cut " << cut;
      }
    }
  }
}

TEST(BlockChecksum, UnalignedBaseGivesSameResult) {
  // The lanes follow positions relative to the base, not memory addresses.
  alignas(8) uint8_t a[32] = {};
  alignas(8) uint8_t b[40] = {};
  for (int i = 0; i < 20; ++i) a[i] = b[i + 3] = static_cast<uint8_t>(0x30 + i);
  EXPECT_EQ(BlockChecksum(a, 0, 20), BlockChecksum(b + 3, 0, 20));
}

}  // namespace
}  // namespace fs
}  // namespace vorn
