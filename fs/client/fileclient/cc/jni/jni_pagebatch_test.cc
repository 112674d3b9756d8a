/*
 * Holds the slice check, the batch cut and the vector fill to fixed tables of pages and expected
 * results. Small builders make the slices, and each cut is flattened to one string, so that a case
 * states offset, length, first index and count at once. The last test passes a batch from the cut
 * into the fill, as a caller would. No test moves a byte, so one shared buffer can stand behind
 * many pages.
 */
#include "fs/client/fileclient/cc/jni/jni_pagebatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/common/errors.h"

namespace vorn {
namespace fs {
namespace jni {
namespace {

// Only its address matters: some cases claim a capacity other than its 8192 bytes, so nothing may
// write through these slices.
char g_buf[8192];

PageSlice Whole(int64_t id) { return PageSlice{id, 0, 8192, g_buf, 8192}; }
PageSlice Part(int64_t id, int32_t start, int32_t len) {
  return PageSlice{id, start, len, g_buf, 8192};
}

// "offset+length@first:count" per batch, for compact expectations.
std::string Describe(const std::vector<PageBatch>& batches) {
  std::string s;
  for (const PageBatch& b : batches) {
    if (!s.empty()) s += " ";
    s += std::to_string(b.offset) + "+" + std::to_string(b.length) + "@" + std::to_string(b.first) +
         ":" + std::to_string(b.count);
  }
  return s;
}

// The accepted cases sit on the limits: 100 + 8092 ends exactly at 8192, and an empty range may
// start at 8192. One byte more is refused: 8000 + 193 is 8193.
TEST(PageSliceTest, RangesOutsideTheBufferOrThePageAreRefused) {
  struct {
    PageSlice s;
    int want;
  } cases[] = {
      {Whole(0), 0},
      {Part(3, 100, 8092), 0},
      {Part(3, 8192, 0), 0},
      {PageSlice{kMaxPageId, 0, 8192, g_buf, 8192}, 0},
      {PageSlice{0, 0, 100, g_buf, 100}, 0},
      {PageSlice{0, 0, 8192, nullptr, 8192}, ErrInvalid},  // no direct buffer
      {PageSlice{0, 0, 101, g_buf, 100}, ErrInvalid},      // past a short buffer
      {PageSlice{0, 1, 100, g_buf, 100}, ErrInvalid},
      {PageSlice{0, 0, 8193, g_buf, 65536}, ErrInvalid},  // a big buffer, still one page
      {Part(0, 8000, 193), ErrInvalid},
      {Part(0, -1, 10), ErrInvalid},
      {Part(0, 10, -1), ErrInvalid},
      {Part(0, 0x7fffffff, 0x7fffffff), ErrInvalid},  // the sum must not wrap
      {Part(-1, 0, 8192), ErrInvalid},
      {PageSlice{kMaxPageId + 1, 0, 8192, g_buf, 8192}, ErrInvalid},
      {PageSlice{0, 0, 10, g_buf, -1}, ErrInvalid},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CheckPageSlice(c.s), c.want)
        << c.s.pageId << " " << c.s.validStart << "+" << c.s.validLen << " cap " << c.s.capacity;
  // The last byte of the last page, plus one, is (kMaxPageId + 1) * 8192 = 2^63 - 8192, which
  // still fits a signed 64-bit offset.
  EXPECT_EQ(SliceOffset(PageSlice{kMaxPageId, 8191, 1, g_buf, 8192}) + 1,
            static_cast<uint64_t>(INT64_MAX >> 13) * 8192);
}

TEST(PageBatchTest, RunsOfWholeConsecutivePagesFormOneBatch) {
  std::vector<PageSlice> seventeen;
  // Pages 10 to 26: with 16 to a batch, the last one stands alone at 26 * 8192 = 212992.
  for (int i = 0; i < 17; ++i) seventeen.push_back(Whole(10 + i));
  std::vector<PageSlice> seventy;
  for (int i = 0; i < 70; ++i) seventy.push_back(Whole(i));

  // The number after '@' is an index into the array, not a page number: with page 2 empty, page 3
  // is still reported as @2. A short page closes its batch but counts in it: page 5 whole and 10
  // bytes of page 6 give 8192 + 10 = 8202, and page 7 starts anew.
  struct {
    const char* what;
    std::vector<PageSlice> pages;
    int maxPages;
    const char* want;
  } cases[] = {
      {"pages 3, 4 and 6",
       {Whole(3), Whole(4), Whole(6)},
       kMaxReadBatchPages,
       "24576+16384@0:2 49152+8192@2:1"},
      {"17 pages written", seventeen, kMaxWriteBatchPages, "81920+131072@0:16 212992+8192@16:1"},
      {"17 pages read", seventeen, kMaxReadBatchPages, "81920+139264@0:17"},
      {"70 pages read", seventy, kMaxReadBatchPages, "0+524288@0:64 524288+49152@64:6"},
      {"first starts inside, next follows",
       {Part(5, 100, 8092), Whole(6)},
       kMaxWriteBatchPages,
       "41060+16284@0:2"},
      {"last ends inside",
       {Whole(5), Part(6, 0, 10), Whole(7)},
       kMaxReadBatchPages,
       "40960+8202@0:2 57344+8192@2:1"},
      {"the next page starts inside",
       {Whole(1), Part(2, 1, 8191)},
       kMaxReadBatchPages,
       "8192+8192@0:1 16385+8191@1:1"},
      // Contiguous bytes within one page still make two calls: a path call
      // takes one vector per page.
      {"two pieces of one page",
       {Part(2, 0, 100), Part(2, 100, 100)},
       kMaxReadBatchPages,
       "16384+100@0:1 16484+100@1:1"},
      {"backwards", {Whole(4), Whole(3)}, kMaxReadBatchPages, "32768+8192@0:1 24576+8192@1:1"},
      {"repeated", {Whole(4), Whole(4)}, kMaxReadBatchPages, "32768+8192@0:1 32768+8192@1:1"},
      {"empty pages move nothing and cut",
       {Whole(1), Part(2, 0, 0), Whole(3), Part(9, 8192, 0)},
       kMaxReadBatchPages,
       "8192+8192@0:1 24576+8192@2:1"},
      {"only empty pages", {Part(1, 0, 0)}, kMaxReadBatchPages, ""},
      {"none", {}, kMaxReadBatchPages, ""},
  };
  for (const auto& c : cases) {
    // For the case without pages data() may be null, so the cut must go by n before it reads a
    // slice.
    EXPECT_EQ(
        Describe(CutIntoBatches(c.pages.data(), static_cast<int>(c.pages.size()), c.maxPages)),
        c.want)
        << c.what;
  }
}

TEST(PageBatchTest, VectorsPointAtEachPagesValidPart) {
  static char a[8192], b[8192];
  PageSlice pages[] = {{7, 100, 8092, a, 8192}, {8, 0, 50, b, 8192}};
  std::vector<PageBatch> batches = CutIntoBatches(pages, 2, kMaxWriteBatchPages);
  // Fatal on purpose: batches[0] is read below. One batch here also means that both slices joined,
  // which fills both vectors.
  ASSERT_EQ(batches.size(), 1u);
  struct iovec iov[2];
  FillBatchIovs(pages, batches[0], iov);
  EXPECT_EQ(iov[0].iov_base, a + 100);
  EXPECT_EQ(iov[0].iov_len, 8092u);
  EXPECT_EQ(iov[1].iov_base, b);
  EXPECT_EQ(iov[1].iov_len, 50u);
  EXPECT_EQ(batches[0].length, 8142u);
  EXPECT_EQ(batches[0].offset, 7u * 8192 + 100);
}

}  // namespace
}  // namespace jni
}  // namespace fs
}  // namespace vorn
