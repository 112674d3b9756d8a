/*
 * Checks that a thread's storage is destroyed once, whether by thread exit, by ReleaseLocalStore
 * or by DestroyThreadStores. Create fills an Area with the calling thread's id and a tag, and the
 * callbacks append what they receive to g_LogA or g_LogB, which the tests then read back. The logs
 * are shared between the tests, so a test clears the ones it uses before it starts. Joining a
 * thread waits for its exit clean-up too, so its entries are in the log by then.
 */
#include "fs/common/thrdlocal.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vorn {
namespace fs {
namespace {

struct Area {
  uint32_t creator;
  int tag;
};

struct CallbackLog {
  port::Mutex mu;
  std::vector<std::pair<uint32_t, int>> calls;  // (thread that ran it, tag)
};
CallbackLog g_LogA, g_LogB;

void RecordA(void* user) {
  auto* a = static_cast<Area*>(user);
  EXPECT_EQ(a->creator, port::ThreadSelfId());  // runs on its own thread
  port::MutexLock l(&g_LogA.mu);
  g_LogA.calls.emplace_back(port::ThreadSelfId(), a->tag);
}
void RecordB(void* user) {
  port::MutexLock l(&g_LogB.mu);
  g_LogB.calls.emplace_back(port::ThreadSelfId(), static_cast<Area*>(user)->tag);
}

Area* Create(ThreadLocal* tl, int tag) {
  EXPECT_EQ(tl->GetLocalStore(), nullptr);
  auto* a = static_cast<Area*>(tl->createLocalStore(sizeof(Area)));
  EXPECT_NE(a, nullptr);
  a->creator = port::ThreadSelfId();
  a->tag = tag;
  EXPECT_EQ(tl->GetLocalStore(), a);
  return a;
}

TEST(ThreadLocalTest, EachEndingThreadCleansUpItsOwnStorageOnce) {
  // Static storage lets the lambdas use tl without a capture and keeps the object alive through
  // each thread's exit clean-up.
  static ThreadLocal tl(&RecordA);
  g_LogA.calls.clear();
  std::thread([] { EXPECT_EQ(tl.GetLocalStore(), nullptr); }).join();  // nothing to free
  EXPECT_TRUE(g_LogA.calls.empty());
  for (int i = 1; i <= 3; i++) {
    std::thread([i] { Create(&tl, i); }).join();
  }
  ASSERT_EQ(g_LogA.calls.size(), 3u);
  // Each thread was joined before the next one started, so the order is fixed: tags 1, 2, 3.
  for (int i = 0; i < 3; i++) EXPECT_EQ(g_LogA.calls[static_cast<size_t>(i)].second, i + 1);
  // The main thread never created one.
  EXPECT_EQ(tl.GetLocalStore(), nullptr);
}

TEST(ThreadLocalTest, ReleaseThenCreateGivesAFreshArea) {
  static ThreadLocal tl(&RecordA);
  g_LogA.calls.clear();
  std::thread([] {
    Create(&tl, 7);
    // Logs tag 7 at once; tag 8 follows only when the thread ends.
    tl.ReleaseLocalStore();
    EXPECT_EQ(tl.GetLocalStore(), nullptr);
    Create(&tl, 8);
  }).join();
  ASSERT_EQ(g_LogA.calls.size(), 2u);
  EXPECT_EQ(g_LogA.calls[0].second, 7);
  EXPECT_EQ(g_LogA.calls[1].second, 8);
}

TEST(ThreadLocalTest, ThreadWithStoragesInTwoObjectsRunsBothCallbacks) {
  static ThreadLocal a(&RecordA), b(&RecordB);
  g_LogA.calls.clear();
  g_LogB.calls.clear();
  std::thread([] {
    Create(&a, 1);
    Create(&b, 2);
  }).join();
  ASSERT_EQ(g_LogA.calls.size(), 1u);
  ASSERT_EQ(g_LogB.calls.size(), 1u);
  EXPECT_EQ(g_LogA.calls[0].first, g_LogB.calls[0].first);
  EXPECT_EQ(g_LogB.calls[0].second, 2);
}

TEST(ThreadLocalTest, DestroyThreadStoresFreesTheCallersStoragesNow) {
  // b has no callback, so its storage is freed without a log entry and one entry is expected for
  // the two storages.
  static ThreadLocal a(&RecordA), b(nullptr);
  g_LogA.calls.clear();
  Create(&a, 5);
  Create(&b, 6);
  EXPECT_EQ(ThreadLocal::DestroyThreadStores(), 0);
  EXPECT_EQ(a.GetLocalStore(), nullptr);
  EXPECT_EQ(b.GetLocalStore(), nullptr);
  ASSERT_EQ(g_LogA.calls.size(), 1u);
  EXPECT_EQ(g_LogA.calls[0].second, 5);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
