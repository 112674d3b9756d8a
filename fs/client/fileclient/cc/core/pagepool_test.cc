/*
 * Checks page arithmetic, the locked page pool, the process-wide heap page list and compression
 * into page vectors. The pool tests seed a private pool from one array, so the exact pages handed
 * out can be predicted. The heap tests share one list with whatever ran earlier in the process, so
 * they measure against a length read first instead of assuming an empty list. Both threaded tests
 * stamp whole pages, yield and read the stamps back, which exposes a buffer with two owners.
 */
#include "fs/client/fileclient/cc/core/pagepool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fs/common/compressor.h"
#include "fs/common/lzf.h"

namespace vorn {
namespace fs {
namespace {

TEST(PageArithmeticTest, PagesOffsetsAndClusters) {
  // The count is last page minus first page plus one: {8191, 2} ends on byte 8192, in page 1, and
  // starts in page 0, giving 2, while {8191, 1} stays in page 0.
  struct {
    uint64_t offset;
    uint32_t length;
    uint64_t pages;
  } spans[] = {
      {8191, 2, 2},
      {8192, 8192, 1},
      {0, 0, 0},
      {123456789, 0, 0},
      {0, 1, 1},
      {0, 8193, 2},
      {8191, 1, 1},
      {1ull << 40, 8192, 1},
      {(1ull << 40) + 1, 8192, 2},
      // 64-bit sums: a length near 4 GiB at a high offset.
      {(1ull << 45) + 8191, 0xFFFFFFFFu, 524289},
  };
  for (const auto& s : spans)
    EXPECT_EQ(NumPagesSpanned(s.offset, s.length), s.pages) << s.offset << "+" << s.length;

  EXPECT_EQ(PageOffset(8191), 8191u);
  EXPECT_EQ(PageOffset(8192), 0u);
  EXPECT_EQ(PageOffset((1ull << 40) + 5), 5u);

  // Rounding adds 65535 and clears the low 16 bits: 65536 becomes 131071 and falls back to 65536,
  // while 65537 becomes 131072 and stays there.
  struct {
    uint64_t offset;
    bool aligned;
    uint64_t up;
  } clusters[] = {
      {0, true, 0},         {1, false, 65536},      {65535, false, 65536},
      {65536, true, 65536}, {65537, false, 131072}, {(1ull << 40) + 1, false, (1ull << 40) + 65536},
  };
  for (const auto& c : clusters) {
    EXPECT_EQ(IsClusterAligned(c.offset), c.aligned) << c.offset;
    EXPECT_EQ(RoundUpToCluster(c.offset), c.up) << c.offset;
  }
}

// A pool seeded with pages cut from one array, as a segment would be.
class PagePoolTest : public ::testing::Test {
 protected:
  // Call once per test, since the free list keeps raw pointers into mem_ and stores its links
  // there. Init comes before Lock because it prepares the lock. Pages are pushed from the highest
  // down, so the last-in first-out list hands out Page(0) first.
  void Seed(int pages) {
    mem_.assign(static_cast<size_t>(pages) * kPageSize, 0);
    pool_.Init(pages);
    pool_.Lock();
    for (int i = pages - 1; i >= 0; --i) pool_.PutPage(Page(i));
    pool_.Unlock();
  }
  char* Page(int i) { return mem_.data() + static_cast<size_t>(i) * kPageSize; }
  // Empties the pool and returns what it held.
  std::vector<void*> Drain() {
    // GetPage requires the lock, held here over the whole walk. Pages come out in list order, so
    // comparing the vector checks order as well as content.
    std::vector<void*> out;
    pool_.Lock();
    while (void* p = pool_.GetPage()) out.push_back(p);
    pool_.Unlock();
    return out;
  }

  std::vector<char> mem_;
  PagePool pool_;
};

TEST_F(PagePoolTest, TheProcessPoolStaysEmpty) {
  EXPECT_EQ(g_PagePool.Init(4096), 0);
  EXPECT_EQ(g_PagePool.NumPages(), 0);
  EXPECT_EQ(g_PagePool.ShmId(), 0);
  char junk[2];
  // Non-null bases to begin with, so the nulls seen below must have been written by AllocatePages,
  // including the one for the second vector, which it never tried to fill.
  struct iovec v[2] = {{&junk[0], 1}, {&junk[1], 1}};
  EXPECT_EQ(g_PagePool.AllocatePages(v, 2), 0);
  EXPECT_EQ(v[0].iov_base, nullptr);
  EXPECT_EQ(v[1].iov_base, nullptr);
}

TEST_F(PagePoolTest, AllocationIsAllOrNothing) {
  Seed(3);
  struct iovec a[2];
  ASSERT_EQ(pool_.AllocatePages(a, 2), 2);
  EXPECT_EQ(a[0].iov_base, Page(0));
  EXPECT_EQ(a[1].iov_base, Page(1));
  EXPECT_EQ(a[0].iov_len, kPageSize);
  // Pages named to a server by index: consecutive pages differ by one.
  EXPECT_EQ(pool_.PageIndex(Page(1)) - pool_.PageIndex(Page(0)), 1);

  // One page left: asking for two takes none and keeps the one.
  struct iovec b[2] = {{Page(0), 1}, {Page(0), 1}};
  EXPECT_EQ(pool_.AllocatePages(b, 2), 0);
  EXPECT_EQ(b[0].iov_base, nullptr);
  EXPECT_EQ(b[1].iov_base, nullptr);
  // Page(2) was popped for b[0] and pushed back once b[1] found the list empty; had it been lost,
  // this would be an empty vector.
  EXPECT_EQ(Drain(), std::vector<void*>{Page(2)});
}

TEST_F(PagePoolTest, FreeStopsAtTheFirstNullBase) {
  Seed(3);
  struct iovec v[3];
  ASSERT_EQ(pool_.AllocatePages(v, 3), 3);
  void* third = v[2].iov_base;
  // Hides Page(1) from FreePages, which then stops before Page(2) too. Only Page(0) goes back;
  // mem_ still owns the memory of the other two.
  v[1].iov_base = nullptr;
  pool_.FreePages(v, 3);
  EXPECT_EQ(v[0].iov_base, nullptr);
  EXPECT_EQ(v[2].iov_base, third);  // past the null: not returned
  EXPECT_EQ(Drain(), std::vector<void*>{Page(0)});
}

TEST_F(PagePoolTest, ConcurrentAllocationsNeverShareAPage) {
  // Four threads wanting 3 pages each need 12 of the 10, so an allocation may fail under
  // contention: with three threads served, one page is left.
  constexpr int kPages = 10, kThreads = 4, kRounds = 300, kPer = 3;
  Seed(kPages);
  // Sized before the threads start, and each thread touches only its own element, so the counters
  // need no lock.
  std::vector<int> ok(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &ok] {
      for (int r = 0; r < kRounds; ++r) {
        struct iovec v[kPer];
        if (pool_.AllocatePages(v, kPer) != kPer) {
          for (const auto& x : v) EXPECT_EQ(x.iov_base, nullptr);
          continue;
        }
        ++ok[t];
        // A page given to two callers at once shows as a foreign stamp.
        for (auto& x : v) memset(x.iov_base, 'a' + t, kPageSize);
        std::this_thread::yield();
        for (auto& x : v) {
          const char* p = static_cast<const char*>(x.iov_base);
          // The first 8 bytes hold the list link while the page is free.
          EXPECT_EQ(p[8], 'a' + t);
          EXPECT_EQ(p[kPageSize - 1], 'a' + t);
        }
        pool_.FreePages(v, kPer);
      }
    });
  }
  for (auto& th : threads) th.join();
  int total = 0;
  for (int n : ok) total += n;
  // Keeps the test from passing on refusals alone.
  EXPECT_GT(total, 0);
  std::vector<void*> left = Drain();
  // The two sizes together show that no page was lost and none is listed twice.
  EXPECT_EQ(std::set<void*>(left.begin(), left.end()).size(), static_cast<size_t>(kPages));
  EXPECT_EQ(left.size(), static_cast<size_t>(kPages));
}

TEST(HeapPagesTest, ListIsLastInFirstOutAndGrowsOnly) {
  void* a = AllocatePage();
  void* b = AllocatePage();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(a, b);
  // Read while a and b are both out, so the list must return to this length once they are taken
  // again.
  const size_t before = HeapPageListLength();
  FreePage(a);
  FreePage(b);
  FreePage(nullptr);
  EXPECT_EQ(HeapPageListLength(), before + 2);
  EXPECT_EQ(AllocatePage(), b);
  EXPECT_EQ(AllocatePage(), a);
  EXPECT_EQ(HeapPageListLength(), before);
  FreePage(a);
  FreePage(b);
}

TEST(HeapPagesTest, IovsTakeListBuffersFirstThenNewOnes) {
  // Guarantees a non-empty list with a known buffer at its head.
  void* listed = AllocatePage();
  FreePage(listed);
  const size_t before = HeapPageListLength();
  ASSERT_GE(before, 1u);

  // More vectors than the list holds: the list is used up, the rest is new.
  const int n = static_cast<int>(before) + 2;
  std::vector<struct iovec> v(n);
  ASSERT_EQ(AllocatePageIovs(v.data(), n), 0);
  EXPECT_EQ(v[0].iov_base, listed);
  EXPECT_EQ(HeapPageListLength(), 0u);
  std::set<void*> seen;
  for (auto& x : v) {
    EXPECT_EQ(x.iov_len, kPageSize);
    seen.insert(x.iov_base);
    memset(x.iov_base, 0x5a, x.iov_len);  // every byte is ours
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(n));

  // Null bases are skipped, the others nulled and listed.
  FreePage(v[1].iov_base);
  // FreePage cannot null the caller's base. Left set, it would make FreeIovs push the same page
  // again, linking the list into a cycle that HeapPageListLength would never leave.
  v[1].iov_base = nullptr;
  std::vector<void*> given;
  for (auto& x : v)
    if (x.iov_base) given.push_back(x.iov_base);
  FreeIovs(v.data(), n);
  for (auto& x : v) EXPECT_EQ(x.iov_base, nullptr);
  EXPECT_EQ(HeapPageListLength(), given.size() + 1);
}

TEST(HeapPagesTest, SizesAboveAPageNeverComeFromTheList) {
  FreePage(AllocatePage());
  const size_t before = HeapPageListLength();
  ASSERT_GE(before, 1u);
  struct iovec big[2];
  ASSERT_EQ(AllocateIovs(big, 2, 3 * kPageSize), 0);
  EXPECT_EQ(HeapPageListLength(), before);
  for (auto& x : big) {
    EXPECT_EQ(x.iov_len, 3u * kPageSize);
    memset(x.iov_base, 1, x.iov_len);
  }
  // The list records no lengths, so these 24576-byte arrays serve as plain 8192-byte pages from
  // now on.
  FreeIovs(big, 2);

  // Small sizes are served by whole pages, so a buffer first handed out
  // for 100 bytes can later serve a full page from the list.
  struct iovec small[1];
  ASSERT_EQ(AllocateIovs(small, 1, 100), 0);
  EXPECT_EQ(small[0].iov_len, 100u);
  FreeIovs(small, 1);
  void* p = AllocatePage();
  memset(p, 2, kPageSize);
  FreePage(p);
}

TEST(HeapPagesTest, ThreadsCycleBuffersWithoutSharingOne) {
  constexpr int kThreads = 8, kRounds = 200, kPer = 4;
  const size_t before = HeapPageListLength();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int r = 0; r < kRounds; ++r) {
        struct iovec v[kPer];
        // A fatal failure here returns from this thread's lambda only; the others run on and the
        // joins still complete.
        ASSERT_EQ(AllocatePageIovs(v, kPer), 0);
        void* single = AllocatePage();
        for (auto& x : v) memset(x.iov_base, 'A' + t, kPageSize);
        // Lower case against upper case also tells the single page from the same thread's vector
        // pages.
        memset(single, 'a' + t, kPageSize);
        std::this_thread::yield();
        for (auto& x : v) {
          EXPECT_EQ(static_cast<char*>(x.iov_base)[8], 'A' + t);
          EXPECT_EQ(static_cast<char*>(x.iov_base)[kPageSize - 1], 'A' + t);
        }
        EXPECT_EQ(static_cast<char*>(single)[kPageSize - 1], 'a' + t);
        FreePage(single);
        FreeIovs(v, kPer);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Buffers are reused, not piled up: each thread holds at most kPer + 1 at
  // a time, so the list grows by no more than that.
  EXPECT_LE(HeapPageListLength(), before + static_cast<size_t>(kThreads * (kPer + 1)));
}

TEST(CompressIntoIovsTest, PacksFromTheSkipAndLeavesTheVectorsAlone) {
  std::string block(CompressChunkSize, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>("vorn"[i % 4] + i / 1024);
  std::vector<char> page0(kPageSize, '#'), page1(kPageSize, '#');
  // Leaves 8192 - 8150 = 42 bytes in the first page.
  const uint32_t skip = 8150;  // the output runs over into the second page
  struct iovec v[2] = {{page0.data(), kPageSize}, {page1.data(), kPageSize}};

  for (uint32_t type : {0u, 2u, 3u}) {
    SCOPED_TRACE(type);
    uint16_t len = 0;
    uint32_t check = 0;
    ASSERT_EQ(CompressIntoIovs(type, block.data(), CompressChunkSize, v, 2, skip, &len, &check), 0);
    // The skip is applied to a copy of the vectors; the next type reuses v as it stands.
    EXPECT_EQ(v[0].iov_base, page0.data());
    EXPECT_EQ(v[0].iov_len, kPageSize);
    for (uint32_t i = 0; i < skip; ++i) ASSERT_EQ(page0[i], '#') << i;
    ASSERT_GT(len, kPageSize - skip);
    // Joins the 42 bytes of the first page to the rest from the second. The assertion above keeps
    // the subtraction from wrapping.
    std::string packed(page0.data() + skip, kPageSize - skip);
    packed.append(page1.data(), len - (kPageSize - skip));
    // The check value covers the packed bytes, not the source block.
    EXPECT_EQ(check, BlockChecksum(packed.data(), 0, packed.size()));
    struct iovec in = {&packed[0], packed.size()};
    std::vector<char> out(CompressChunkSize);
    ASSERT_EQ(Uncompress(type, &in, 1, out.data(), CompressChunkSize),
              static_cast<int>(CompressChunkSize));
    EXPECT_EQ(std::string(out.data(), out.size()), block);
    std::fill(page0.begin(), page0.end(), '#');
  }
}

TEST(CompressIntoIovsTest, RefusesWhatItCannotDo) {
  std::vector<char> page(kPageSize);
  char src[16] = {0};
  // Four real entries, so the count of 4 below is refused for exceeding three, not for a short
  // array.
  struct iovec v[4] = {
      {page.data(), kPageSize}, {page.data(), 0}, {page.data(), 0}, {page.data(), 0}};
  uint16_t len = 0;
  uint32_t check = 0;
  EXPECT_EQ(CompressIntoIovs(4, src, sizeof(src), v, 1, 0, &len, &check), -22);
  EXPECT_EQ(CompressIntoIovs(0, src, sizeof(src), v, 0, 0, &len, &check), -22);
  EXPECT_EQ(CompressIntoIovs(0, src, sizeof(src), v, 4, 0, &len, &check), -22);
  // One byte past the vector's end; a skip equal to its length is not refused by this check.
  EXPECT_EQ(CompressIntoIovs(0, src, sizeof(src), v, 1, kPageSize + 1, &len, &check), -22);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
