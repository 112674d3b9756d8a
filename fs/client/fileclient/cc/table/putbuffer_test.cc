// Put-buffer decisions that need no cluster: when a buffer must go before
// a row, what a put reply's acks ask for, and how rows land in pages.
#include "fs/client/fileclient/cc/table/putbuffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/common/errors.h"
#include "fs/proto/row_checksum.h"

namespace vorn {
namespace fs {
namespace {

TEST(PutBufferTest, ShouldFlushBeforeARowWouldOverflowTheBuffer) {
  ASSERT_EQ(g_PutBufferSize.load(), 131072);
  struct Case {
    const char* what;
    uint64_t held;
    bool large;  // the buffer already holds a large row
    uint64_t needed;
    bool flush;
  };
  const Case cases[] = {
      {"a row that fills the buffer exactly", 100000, false, 31072, false},
      {"one byte more", 100000, false, 31073, true},
      {"a large row joins small rows however full", 131000, false, 200000, false},
      {"a second large row does not", 1000, true, 131073, true},
      {"a small row after a large one", 200000, true, 10, true},
      {"an empty buffer takes a row of the whole size", 0, false, 131072, false},
      {"page count limit", (kMaxPutBufferPages - 1) * kPutPageSize, true, 1, true},
  };
  for (const Case& c : cases) {
    DbClntPutBuffer* b = AllocPutBuffer();
    b->rowBytes_ = c.held;
    b->hasLargeRow_ = c.large ? 1 : 0;
    EXPECT_EQ(ShouldFlush(b, c.needed), c.flush) << c.what;
    b->pbRef_ = 1;
    b->rowBytes_ = 0;
    b->Free();
  }
}

PutResponse Acks(std::vector<int32_t> acks) {
  PutResponse r;
  r.set_status(0);
  for (int32_t a : acks) r.add_acks(a);
  return r;
}

TEST(PutBufferTest, AcksDecideWhatTheFlushDoesNext) {
  struct Case {
    const char* what;
    int rows;
    std::vector<int32_t> acks;
    PutAcks::Kind kind;
    int result;
    int32_t badRow;
  };
  const Case cases[] = {
      {"all written", 3, {0, 0, 0}, PutAcks::kDone, 0, -1},
      {"all asked again", 2, {11, 11}, PutAcks::kRetryAll, 0, -1},
      {"all moved", 2, {34, 34}, PutAcks::kMovedAll, 0, -1},
      {"a mix is split", 5, {0, 11, 11, 0, 34}, PutAcks::kSplit, 0, -1},
      {"moved and retried together", 2, {34, 11}, PutAcks::kSplit, 0, -1},
      {"an invalid row fails the flush", 3, {0, 22, 11}, PutAcks::kFailed, ErrInvalid, 1},
      {"permission denied", 2, {13, 0}, PutAcks::kFailed, ErrAccess, 0},
      {"an unknown status reads as invalid", 2, {0, 5}, PutAcks::kFailed, ErrInvalid, 1},
      {"the first bad status decides", 3, {11, 13, 22}, PutAcks::kFailed, ErrAccess, 1},
      {"fewer acks than rows", 4, {0, 0, 0}, PutAcks::kFailed, ErrInvalid, -1},
      {"more acks than rows", 1, {0, 0}, PutAcks::kFailed, ErrInvalid, -1},
  };
  for (const Case& c : cases) {
    const PutAcks a = ClassifyPutAcks(c.rows, Acks(c.acks));
    EXPECT_EQ(a.kind, c.kind) << c.what;
    EXPECT_EQ(a.result, c.result) << c.what;
    EXPECT_EQ(a.badRow, c.badRow) << c.what;
    EXPECT_EQ(a.badCount, c.acks.size() != static_cast<size_t>(c.rows)) << c.what;
  }
}

// Rows copied into pages: a row may start anywhere and span pages, a row
// that ends at a page's end is followed at the next page's start, and its
// checksum is that of its bytes as one block; an estimate that fell short
// takes more pages instead of failing.
TEST(PutBufferTest, CopyInFillsPagesAcrossTheirEnds) {
  DbClntPutBuffer* b = AllocPutBuffer();
  b->pbRef_ = 1;
  b->nsiov_ = 1;  // as if the estimate were one page
  b->iovs_.resize(1);
  b->iovs_[0].iov_base = new char[kPutPageSize];
  b->iovs_[0].iov_len = kPutPageSize;
  b->bytesAlloced_ = kPutPageSize;

  std::string first(kPutPageSize - 100, 'a');
  std::string exact(100, 'b');
  std::string spanning(2 * kPutPageSize + 7, '\0');
  for (size_t i = 0; i < spanning.size(); ++i) spanning[i] = static_cast<char>(i * 31 + 7);
  b->CopyIn(first.data(), first.size());
  b->CopyIn(exact.data(), exact.size());
  EXPECT_EQ(b->currentIov_, 0);
  EXPECT_EQ(b->currentOff_, static_cast<uint64_t>(kPutPageSize));
  b->rowSum_ = RowChecksum();
  b->CopyIn(spanning.data(), 3);
  b->CopyIn(spanning.data() + 3, spanning.size() - 3);
  EXPECT_EQ(b->rowSum_.value(), RowChecksumOf(spanning.data(), spanning.size()));
  ASSERT_EQ(b->nsiov_, 4);
  EXPECT_EQ(b->currentIov_, 3);
  EXPECT_EQ(b->currentOff_, 7u);
  EXPECT_EQ(b->bytesCopied_, first.size() + exact.size() + spanning.size());
  EXPECT_EQ(static_cast<const char*>(b->iovs_[1].iov_base)[0], spanning[0]);
  EXPECT_EQ(std::string(static_cast<const char*>(b->iovs_[3].iov_base), 7),
            spanning.substr(spanning.size() - 7));
  b->Free();  // the pool gives the pages back at the next reset
}

}  // namespace
}  // namespace fs
}  // namespace vorn
