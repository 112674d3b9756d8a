#include "fs/server/db/ldb/arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace vorn {
namespace fs {
namespace {

uintptr_t Addr(const char* p) { return reinterpret_cast<uintptr_t>(p); }

TEST(ArenaTest, StartsEmptyAndKeepsItsTag) {
  Arena a;
  EXPECT_EQ(0, a.Tag());
  EXPECT_EQ(0u, a.BlocksMemSz());
  EXPECT_EQ(0u, a.NumBlocks());
  EXPECT_EQ(0u, a.BytesLeft());
  Arena spill(5);
  EXPECT_EQ(5, spill.Tag());
}

TEST(ArenaTest, FirstAllocationTakesOneBlockThenAlignedAllocationSkipsTheGap) {
  Arena a;
  char* first = a.Allocate(10);
  EXPECT_EQ(1u, a.NumBlocks());
  EXPECT_EQ(4096u, a.BlocksMemSz());
  EXPECT_EQ(4086u, a.BytesLeft());
  EXPECT_EQ(0u, Addr(first) % 8);  // blocks start aligned

  char* aligned = a.AllocateAligned(8);
  EXPECT_EQ(16, aligned - first);  // gap of 6 after the 10 bytes
  EXPECT_EQ(4096u - 24, a.BytesLeft());
  EXPECT_EQ(1u, a.NumBlocks());
}

TEST(ArenaTest, LargeRequestThatDoesNotFitGetsItsOwnBlock) {
  Arena a;
  char* first = a.Allocate(10);
  a.Allocate(3490);
  ASSERT_EQ(596u, a.BytesLeft());
  char* big = a.Allocate(1025);
  EXPECT_EQ(2u, a.NumBlocks());
  EXPECT_EQ(4096u + 1025, a.BlocksMemSz());
  EXPECT_EQ(596u, a.BytesLeft());  // the current block stays current
  EXPECT_EQ(first + 3500, a.Allocate(1));
  big[0] = big[1024] = 'x';  // all 1025 bytes are usable (ASan checks)

  // On a fresh arena too: the large block does not become the current one.
  Arena fresh;
  fresh.Allocate(2000);
  EXPECT_EQ(2000u, fresh.BlocksMemSz());
  EXPECT_EQ(0u, fresh.BytesLeft());
}

TEST(ArenaTest, RequestOfAtMost1024ThatDoesNotFitStartsANewStandardBlock) {
  Arena a;
  a.Allocate(10);
  a.Allocate(3490);
  ASSERT_EQ(596u, a.BytesLeft());
  char* p = a.Allocate(1024);
  EXPECT_EQ(2u, a.NumBlocks());
  EXPECT_EQ(2u * 4096, a.BlocksMemSz());
  EXPECT_EQ(4096u - 1024, a.BytesLeft());  // the old remainder is abandoned
  // The request was taken from the start of the new block.
  EXPECT_EQ(p + 1024, a.Allocate(1));
}

TEST(ArenaTest, ExactFitUsesUpTheBlockAndTheNextRequestStartsANewOne) {
  Arena a;
  a.Allocate(10);
  a.Allocate(4086);  // the rest, even though it is above 1024
  EXPECT_EQ(0u, a.BytesLeft());
  EXPECT_EQ(1u, a.NumBlocks());
  a.Allocate(1);
  EXPECT_EQ(2u, a.NumBlocks());
  EXPECT_EQ(4095u, a.BytesLeft());
}

TEST(ArenaTest, AlignedRequestCountsTheGapWhenCheckingTheFit) {
  // 9 bytes left with the pointer 7 past an 8-byte boundary: the gap is 1.
  Arena exact;
  exact.Allocate(7);
  exact.Allocate(4080);
  ASSERT_EQ(9u, exact.BytesLeft());
  char* p = exact.AllocateAligned(8);  // 1 + 8 fits exactly
  EXPECT_EQ(1u, exact.NumBlocks());
  EXPECT_EQ(0u, exact.BytesLeft());
  EXPECT_EQ(0u, Addr(p) % 8);

  Arena over;
  over.Allocate(7);
  over.Allocate(4080);
  p = over.AllocateAligned(9);  // 1 + 9 does not
  EXPECT_EQ(2u, over.NumBlocks());
  EXPECT_EQ(4096u - 9, over.BytesLeft());
  EXPECT_EQ(0u, Addr(p) % 8);
}

// Random mixes of sizes: every pointer usable for its full size without
// overlapping another (the patterns survive), aligned requests aligned, and
// the block total always equal to the sum of the block sizes.
TEST(ArenaTest, RandomMixKeepsDataAlignmentAndBlockTotal) {
  std::mt19937 rng(42);
  Arena a;
  struct Piece {
    char* p;
    size_t n;
    char fill;
  };
  std::vector<Piece> pieces;
  uint64_t expectedTotal = 0;
  for (int i = 0; i < 3000; i++) {
    size_t n = rng() % 8 == 0 ? 1 + rng() % 3000 : 1 + rng() % 64;
    bool aligned = rng() % 2 == 0;
    uint64_t left = a.BytesLeft();
    size_t blocks = a.NumBlocks();
    char* p = aligned ? a.AllocateAligned(n) : a.Allocate(n);
    if (aligned) {
      ASSERT_EQ(0u, Addr(p) % 8);
    }
    if (a.NumBlocks() != blocks) {
      ASSERT_EQ(blocks + 1, a.NumBlocks());
      // A new block only when the request did not fit.
      ASSERT_GT(n + (aligned ? 7 : 0), left);
      expectedTotal += n > 1024 ? n : 4096;
    }
    char fill = static_cast<char>(i);
    std::memset(p, fill, n);
    pieces.push_back({p, n, fill});
    ASSERT_EQ(expectedTotal, a.BlocksMemSz());
    ASSERT_EQ(a.SumBlockSizes(), a.BlocksMemSz());
  }
  for (const Piece& pc : pieces) {
    for (size_t j = 0; j < pc.n; j++) ASSERT_EQ(pc.fill, pc.p[j]);
  }
}

TEST(ArenaDeathTest, ZeroBytesAndBadTagsAreProgrammingErrors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Arena a;
        a.Allocate(0);
      },
      "bytes > 0");
  EXPECT_DEATH({ Arena a(ArenaDbg::TagMax); }, "tag < ArenaDbg::TagMax");
}

}  // namespace
}  // namespace fs
}  // namespace vorn
