#include "fs/proto/file_pieces.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vorn {
namespace fs {
namespace {

constexpr uint64_t kChunk = 256ull << 20;  // a usual chunk size
constexpr uint64_t kSmall = 67584;         // just above 65536 + 2000

struct Want {
  bool primary;
  uint64_t chunk, objectOffset, length;
};

void ExpectPieces(uint64_t offset, uint64_t length, uint64_t chunkSize,
                  const std::vector<Want>& want) {
  std::vector<FilePiece> got = CutRange(offset, length, chunkSize);
  ASSERT_EQ(got.size(), want.size()) << offset << "+" << length << " C=" << chunkSize;
  uint64_t at = offset;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(testing::Message() << offset << "+" << length << " piece " << i);
    EXPECT_EQ(got[i].fileOffset, at);
    EXPECT_EQ(got[i].primary, want[i].primary);
    EXPECT_EQ(got[i].chunkIndex, want[i].chunk);
    EXPECT_EQ(got[i].objectOffset, want[i].objectOffset);
    EXPECT_EQ(got[i].length, want[i].length);
    at += got[i].length;
  }
}

TEST(FilePieces, CutsAtThePrimaryRegionAndAtChunks) {
  // Across the end of the primary region: the rest goes to chunk 0 at 65536.
  ExpectPieces(65000, 2000, kSmall, {{true, 0, 65000, 536}, {false, 0, 65536, 1464}});
  ExpectPieces(0, 100000, kChunk, {{true, 0, 0, 65536}, {false, 0, 65536, 34464}});
  // Inside one chunk, beyond the first.
  ExpectPieces(kSmall + 100, 50, kSmall, {{false, 1, 100, 50}});
  // Across a chunk boundary.
  ExpectPieces(2 * kChunk - 10, 20, kChunk, {{false, 1, kChunk - 10, 10}, {false, 2, 0, 10}});
  ExpectPieces(3 * kSmall + 10, kSmall, kSmall, {{false, 3, 10, kSmall - 10}, {false, 4, 0, 10}});
  // A whole chunk and more: one piece per chunk.
  ExpectPieces(kSmall, 2 * kSmall + 1, kSmall,
               {{false, 1, 0, kSmall}, {false, 2, 0, kSmall}, {false, 3, 0, 1}});
  // Chunk size 0: one piece to the primary fid, whatever the range.
  ExpectPieces(70000, 5u << 20, 0, {{true, 0, 70000, 5u << 20}});
  ExpectPieces(0, 65537, 0, {{true, 0, 0, 65537}});
  // Below 65536 the primary fid holds the data even in a chunk smaller than it.
  ExpectPieces(60000, 10000, 4096,
               {{true, 0, 60000, 5536}, {false, 16, 0, 4096}, {false, 17, 0, 368}});
}

TEST(FilePieces, EmptyAndOverflowingRanges) {
  EXPECT_TRUE(CutRange(123, 0, kChunk).empty());
  EXPECT_TRUE(CutRange(UINT64_MAX - 5, 10, kChunk).empty());
  // The last representable byte is still addressable.
  ASSERT_EQ(CutRange(UINT64_MAX - 1, 1, kChunk).size(), 1u);
}

TEST(FilePieces, AdviceRange) {
  struct {
    uint64_t offset, length, size, start, end;
  } cases[] = {
      {65000, 2000, 1 << 20, 65000, 67000},
      {100, 0, 5000, 100, 5000},         // length 0: to the end of the file
      {100, 10000, 5000, 100, 5000},     // never beyond the end
      {5000, 10, 5000, 5000, 5000},      // at the end: nothing
      {9000, 0, 5000, 5000, 5000},       // beyond the end: nothing
      {10, UINT64_MAX, 5000, 10, 5000},  // overflowing end
  };
  for (const auto& c : cases) {
    AdviceRange r = ClampAdviceRange(c.offset, c.length, c.size);
    EXPECT_EQ(r.start, c.start) << c.offset << "+" << c.length;
    EXPECT_EQ(r.end, c.end) << c.offset << "+" << c.length;
  }
}

TEST(FilePieces, PagesAndClusters) {
  EXPECT_EQ(PagesSpanned(8150, 100), 2u);  // a read crossing a page boundary
  EXPECT_EQ(PagesSpanned(0, 8192), 1u);
  EXPECT_EQ(PagesSpanned(1, 8192), 2u);
  EXPECT_EQ(PagesSpanned(8192, 0), 0u);
  EXPECT_EQ(PageOffset(8150), 8150u);
  EXPECT_EQ(PageOffset(8192 + 5), 5u);

  EXPECT_EQ(ClusterLength(0, 1 << 20), 65536u);
  EXPECT_EQ(ClusterLength(131072, 1 << 20), 65536u);
  EXPECT_EQ(ClusterLength(8292, 100), 100u);
  EXPECT_EQ(ClusterLength(8292, 1 << 20), 65536u - 8292);
  EXPECT_EQ(ClusterLength(65535, 10), 1u);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
