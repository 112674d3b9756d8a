/*
 * Checks the table alone, without a Security object: times that only rise, entries that share a
 * bucket, and a reader thread running against a writer. The race test can notice a wrong value,
 * but its interleaving differs from run to run.
 */
#include "baseutils/src/cc/uid_blacklist.h"

#include <gtest/gtest.h>

#include <atomic>

#include "fs/common/port/thread.h"

namespace vorn {
namespace fs {
namespace {

TEST(UidBlacklistTest, TimesOnlyGrow) {
  UidBlacklist b;
  EXPECT_EQ(b.Get(7), 0u);
  b.Add(7, 100);
  b.Add(7, 50);
  EXPECT_EQ(b.Get(7), 100u);
  b.Add(7, 200);
  EXPECT_EQ(b.Get(7), 200u);
  EXPECT_EQ(b.Size(), 1);
}

TEST(UidBlacklistTest, SharedBucketsAndRemoval) {
  UidBlacklist b;
  ASSERT_EQ(UidBlacklist::Hash(5), 5u);
  ASSERT_EQ(UidBlacklist::Hash(1028), 5u);
  ASSERT_EQ(UidBlacklist::Hash(0xffffffffu), 0xffffffffu % 1023);
  b.Add(5, 10);
  b.Add(1028, 20);
  // 1028 = 1023 + 5 and 2051 = 2 * 1023 + 5, so all three uids chain in bucket 5, the newest at
  // the head.
  b.Add(2051, 30);
  b.Remove(1028);  // the middle of the chain
  EXPECT_EQ(b.Get(5), 10u);
  EXPECT_EQ(b.Get(1028), 0u);
  EXPECT_EQ(b.Get(2051), 30u);
  b.Remove(2051);  // the head
  b.Remove(99);    // absent: nothing happens
  EXPECT_EQ(b.Get(5), 10u);
  EXPECT_EQ(b.Size(), 1);
  b.Clear();
  EXPECT_EQ(b.Size(), 0);
  EXPECT_EQ(b.Get(5), 0u);
}

struct Race {
  UidBlacklist* list;
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<bool> bad{false};
};

void* Reader(void* p) {
  auto* r = static_cast<Race*>(p);
  while (!r->stop.load()) {
    uint64_t t = r->list->Get(3);
    // A reader sees 0 or a time that was added, never anything else.
    if (t != 0 && (t < 1000 || t > 2000)) r->bad = true;
    r->reads++;
  }
  return nullptr;
}

TEST(UidBlacklistTest, ReadersOnOtherThreadsWhileItChanges) {
  UidBlacklist b;
  Race r;
  r.list = &b;
  port::Thread t;
  ASSERT_EQ(port::ThreadCreate(&t, nullptr, &Reader, &r), 0);
  for (int i = 0; i < 2000; i++) {
    b.Add(3, 1000 + static_cast<uint64_t>(i % 1000));
    // Uids 3, 1026, 2049 and so on fall into bucket 3, so the chain that the reader walks keeps
    // changing. Both times stay within the 1000 to 2000 it accepts.
    b.Add(3 + 1023 * (i % 7), 1500);
    if (i % 3 == 0) b.Remove(3);
    if (i % 500 == 0) b.Clear();
  }
  // Must come before the join, as the reader loops until it sees the flag.
  r.stop = true;
  port::ThreadJoin(&t, nullptr);
  EXPECT_FALSE(r.bad.load());
}

}  // namespace
}  // namespace fs
}  // namespace vorn
