#include "fs/proto/write_decisions.h"

#include <gtest/gtest.h>

#include <vector>

#include "fs/proto/file_pieces.h"
#include "fs/proto/verifiers.h"

namespace vorn {
namespace fs {
namespace {

const ChunkFid kFid{7, 100, 3};

TEST(WriteDecisions, ClusterMayJoin) {
  OpenWrite full{kFid, 131072, 65536, 65536, 48};  // just within every limit
  struct {
    const char* what;
    OpenWrite w;
    ChunkFid fid;
    uint64_t offset;
    uint32_t length;
    bool join;
  } cases[] = {
      {"empty request takes anything", {kFid, 0, 0, 0, 0}, {1, 2, 3}, 777, 10, true},
      {"at every limit", full, kFid, 196608, 65536, true},
      {"other fid", full, {7, 100, 4}, 196608, 65536, false},
      {"not contiguous", full, kFid, 196609, 100, false},
      {"payload above 65536", {kFid, 131072, 65536, 65537, 48}, kFid, 196608, 100, false},
      {"no room for 16 pieces", {kFid, 131072, 65536, 65536, 49}, kFid, 196608, 100, false},
      {"count at 524288", {kFid, 0, 458752, 60000, 40}, kFid, 458752, 65536, true},
      {"count beyond 524288", {kFid, 0, 458752, 60000, 40}, kFid, 458752, 65537, false},
      // 100 bytes at 0, then 100 at 100: the end is not on a page boundary.
      {"request end not aligned", {kFid, 0, 100, 100, 1}, kFid, 100, 100, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ClusterMayJoin(c.w, c.fid, c.offset, c.length), c.join) << c.what;
}

// 512 KiB of incompressible data at 1 MiB of a file with 256 MiB chunks: one
// piece of eight clusters, sent as four requests of two clusters each (the
// third cluster finds 131072 payload bytes, above 65536).
TEST(WriteDecisions, ClustersOfOneWrite) {
  std::vector<FilePiece> pieces = CutRange(1 << 20, 512 << 10, 256ull << 20);
  ASSERT_EQ(pieces.size(), 1u);
  const FilePiece& p = pieces[0];
  OpenWrite w{};
  std::vector<uint32_t> sentCounts;
  uint64_t at = p.objectOffset;
  uint64_t left = p.length;
  int clusters = 0;
  while (left > 0) {
    uint32_t len = static_cast<uint32_t>(ClusterLength(at, left));
    if (!ClusterMayJoin(w, kFid, at, len)) {
      sentCounts.push_back(w.count);
      w = OpenWrite{};
    }
    if (w.wireBytes == 0) w = OpenWrite{kFid, at, 0, 0, 0};
    w.count += len;
    w.wireBytes += len;      // sent uncompressed
    w.pieces += len / 8192;  // one payload piece per block
    at += len;
    left -= len;
    ++clusters;
    if (SendAfterCluster(left > 0, true, w.wireBytes)) {
      sentCounts.push_back(w.count);
      w = OpenWrite{};
    }
  }
  EXPECT_EQ(clusters, 8);
  EXPECT_EQ(sentCounts, (std::vector<uint32_t>{131072, 131072, 131072, 131072}));
}

TEST(WriteDecisions, SendAfterCluster) {
  EXPECT_FALSE(SendAfterCluster(true, false, 131072));  // more of the piece follows
  EXPECT_TRUE(SendAfterCluster(false, false, 100));     // aggregation off
  EXPECT_FALSE(SendAfterCluster(false, true, 65536));   // stays open for the next write
  EXPECT_TRUE(SendAfterCluster(false, true, 65537));
}

TEST(WriteDecisions, Compression) {
  // A full block at 131072 of a compressed file is compressed; a block of a
  // cluster that begins below 65536 of its object never is.
  EXPECT_TRUE(BlockCompressed(ClusterCompressed(true, 131072), 131072, 8192));
  EXPECT_FALSE(BlockCompressed(ClusterCompressed(true, 8192), 8192, 8192));
  EXPECT_FALSE(ClusterCompressed(true, 65535));
  EXPECT_TRUE(ClusterCompressed(true, 65536));
  EXPECT_FALSE(ClusterCompressed(false, 131072));
  // Only whole aligned blocks.
  EXPECT_FALSE(BlockCompressed(true, 8292, 100));
  EXPECT_FALSE(BlockCompressed(true, 131072 + 1, 8192));
  EXPECT_FALSE(BlockCompressed(true, 131072, 8191));
  // An imposed choice replaces the file's flag and the 65536 rule.
  EXPECT_TRUE(ClusterCompressed(false, 0, true, true));
  EXPECT_FALSE(ClusterCompressed(true, 131072, true, false));
  EXPECT_TRUE(ClusterCompressed(true, 131072, false, false));

  EXPECT_EQ(RequestCompressionType(2, true), 2u);
  EXPECT_EQ(RequestCompressionType(3, true), 3u);
  EXPECT_EQ(RequestCompressionType(1, true), 1u);
  EXPECT_EQ(RequestCompressionType(0, true), 1u);
  EXPECT_EQ(RequestCompressionType(31, true), 1u);
  EXPECT_EQ(RequestCompressionType(3, false), 1u);
}

TEST(Verifiers, Stamps) {
  CreateStamp s = MakeCreateStamp(1700000000, 123456);
  EXPECT_EQ(s.sec, 1700000000u);
  EXPECT_EQ(s.husec, 1234u);
  EXPECT_EQ(MakeCreateStamp(5, 99).husec, 0u);

  EXPECT_EQ(MakeSnapshotVerifier(1, 0), 1ull << 31);
  EXPECT_EQ(MakeSnapshotVerifier(0xFFFFFFFFu, 999999), (0xFFFFFFFFull << 31) + 9999);
  // Within the same 100 microseconds the verifiers are equal.
  EXPECT_EQ(MakeSnapshotVerifier(1700000000, 500), MakeSnapshotVerifier(1700000000, 599));
  EXPECT_NE(MakeSnapshotVerifier(1700000000, 599), MakeSnapshotVerifier(1700000000, 600));
}

}  // namespace
}  // namespace fs
}  // namespace vorn
