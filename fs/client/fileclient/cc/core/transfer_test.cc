// The pure parts of a transfer: cutting a buffer into pieces and page
// vectors, and the pieces of a block-location walk. (Reads and writes
// through the pieces run against the mini cluster in the C API's tests.)
#include "fs/client/fileclient/cc/core/transfer.h"

#include <gtest/gtest.h>

#include <vector>

#include "fs/client/fileclient/cc/core/pagepool.h"

namespace vorn {
namespace fs {
namespace {

TEST(TransferTest, FillIovCutsAtPageBoundariesOfTheFile) {
  static char buf[4 * 8192 + 100];
  struct Case {
    uint64_t offset;
    uint64_t length;
    int niov;
    std::vector<size_t> lens;
  } cases[] = {
      {0, 0, 4, {}},
      {0, 8192, 4, {8192}},
      {0, 8193, 4, {8192, 1}},
      {100, 20000, 4, {8092, 8192, 3716}},
      {8191, 2, 4, {1, 1}},
      {8192 * 5, 8192 * 2, 4, {8192, 8192}},
      {(1ull << 40) + 10, 50, 4, {50}},
      // Vectors run out before the length: the rest is not described.
      {100, 4 * 8192, 2, {8092, 8192}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
    struct iovec iov[4] = {};
    int n = FillIov(iov, c.niov, buf, c.offset, c.length);
    ASSERT_EQ(n, static_cast<int>(c.lens.size()));
    char* at = buf;
    for (int i = 0; i < n; i++) {
      EXPECT_EQ(iov[i].iov_base, at);
      EXPECT_EQ(iov[i].iov_len, c.lens[i]);
      at += iov[i].iov_len;
    }
  }
}

TEST(TransferTest, AFlatBufferIsCutInPiecesOfOneRequest) {
  struct Case {
    uint64_t offset;
    uint64_t length;
    std::vector<uint32_t> pieces;
  } cases[] = {
      {0, 0, {}},
      {0, 1, {1}},
      {0, kMaxTransferPiece, {kMaxTransferPiece}},
      {100, 2 * kMaxTransferPiece + 37, {kMaxTransferPiece, kMaxTransferPiece, 37}},
      {(1ull << 40) + 8191, kMaxTransferPiece + 1, {kMaxTransferPiece, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
    std::vector<char> buf(c.length + 1);
    std::vector<struct iovec> iov;
    const std::vector<TransferPiece> pieces = CutFlatRange(buf.data(), c.offset, c.length, &iov);
    ASSERT_EQ(pieces.size(), c.pieces.size());
    uint64_t at = c.offset;
    char* p = buf.data();
    for (size_t i = 0; i < pieces.size(); i++) {
      EXPECT_EQ(pieces[i].offset, at);
      EXPECT_EQ(pieces[i].length, c.pieces[i]);
      // One vector per page of the file, covering the piece's bytes in order.
      ASSERT_EQ(pieces[i].niov, static_cast<int>(NumPagesSpanned(at, c.pieces[i])));
      for (int v = 0; v < pieces[i].niov; v++) {
        EXPECT_EQ(pieces[i].iov[v].iov_base, p);
        EXPECT_LE(PageOffset(at) + pieces[i].iov[v].iov_len, kPageSize);
        p += pieces[i].iov[v].iov_len;
        at += pieces[i].iov[v].iov_len;
      }
    }
    EXPECT_EQ(at, c.offset + c.length);
  }
}

TEST(TransferTest, BlockWalksCutAtTheFirst64KiBAndAtChunks) {
  constexpr uint64_t M = 1 << 20;
  constexpr uint64_t K64 = 65536;
  struct Case {
    uint64_t start, length, chunk, size;
    bool usePri;
    int64_t maxPieces;
    std::vector<BlockPiece> want;  // offset, length, lookAt
  } cases[] = {
      // The first 64 KiB apart, or with the first chunk (whose data lie past them).
      {0,
       3 * M,
       M,
       3 * M,
       true,
       -1,
       {{0, K64, 0}, {K64, M - K64, K64}, {M, M, M}, {2 * M, M, 2 * M}}},
      {0, 3 * M, M, 3 * M, false, -1, {{0, M, K64}, {M, M, M}, {2 * M, M, 2 * M}}},
      {100, 10, M, 3 * M, false, -1, {{100, 10, K64}}},
      {M - 1, 2, M, 3 * M, true, -1, {{M - 1, 1, M - 1}, {M, 1, M}}},
      // Not chunked, or all of it in the first 64 KiB: one piece.
      {5, 3 * M, 0, 4 * M, false, -1, {{5, 3 * M, 5}}},
      {5, 100, M, K64, false, -1, {{5, 100, 5}}},
      // A count of pieces: the later ones empty once the range ends.
      {M + 5,
       10,
       M,
       3 * M,
       true,
       3,
       {{M + 5, 10, M + 5}, {M + 15, 0, M + 15}, {M + 15, 0, M + 15}}},
      {0, 0, M, 3 * M, true, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.start << " length " << c.length << " chunk "
                                    << c.chunk << " usePri " << c.usePri);
    std::vector<BlockPiece> got;
    EXPECT_EQ(WalkBlockPieces(c.start, c.length, c.chunk, c.size, c.usePri, c.maxPieces,
                              [&](int64_t i, const BlockPiece& p) {
                                EXPECT_EQ(i, static_cast<int64_t>(got.size()));
                                got.push_back(p);
                                return 0;
                              }),
              0);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].offset, c.want[i].offset) << i;
      EXPECT_EQ(got[i].length, c.want[i].length) << i;
      EXPECT_EQ(got[i].lookAt, c.want[i].lookAt) << i;
    }
  }
  // A step's failure ends the walk with it.
  int steps = 0;
  EXPECT_EQ(WalkBlockPieces(0, 3 * M, M, 3 * M, true, -1,
                            [&](int64_t, const BlockPiece&) { return ++steps == 2 ? 116 : 0; }),
            116);
  EXPECT_EQ(steps, 2);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
