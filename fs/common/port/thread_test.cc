#include "fs/common/port/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vorn {
namespace port {
namespace {

void* StoreSelfId(void* arg) {
  *static_cast<uint32_t*>(arg) = ThreadSelfId();
  return nullptr;
}

TEST(ThreadTest, CreateJoinAndIds) {
  uint32_t childId = 0;
  Thread t;
  ASSERT_EQ(ThreadCreate(&t, nullptr, &StoreSelfId, &childId), 0);
  EXPECT_EQ(ThreadJoin(&t, nullptr), 0);
  EXPECT_NE(childId, 0u);
  EXPECT_NE(childId, ThreadSelfId());
  // A handle that was joined, or never filled, is refused.
  EXPECT_EQ(ThreadJoin(&t, nullptr), 22);
  Thread empty;
  EXPECT_EQ(ThreadJoin(&empty, nullptr), 22);
  EXPECT_EQ(ThreadJoin(nullptr, nullptr), 22);
}

// What a detached thread signals: it cannot be joined, so it tells. Global,
// since such a thread may outlive the test that started it.
struct RanSignal {
  std::mutex mu;
  std::condition_variable cv;
  int ran = 0;
  void Mark() {
    std::lock_guard<std::mutex> l(mu);
    ran = 1;
    cv.notify_all();
  }
  // Waits for the mark; a minute is room enough on any loaded machine.
  int Wait() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, std::chrono::minutes(1), [this] { return ran != 0; });
    return ran;
  }
};
RanSignal g_DetachedRan;
RanSignal g_DetachedStarted;

void* MarkRan(void*) {
  g_DetachedRan.Mark();
  return nullptr;
}

TEST(ThreadTest, DetachedThreadRunsAndCannotBeJoined) {
  ThreadAttr attr;
  ASSERT_EQ(ThreadAttrInit(&attr), 0);
  EXPECT_EQ(attr.detachState, kThreadJoinable);
  ASSERT_EQ(ThreadAttrSetDetachState(&attr, kThreadDetached), 0);
  EXPECT_EQ(ThreadAttrInit(nullptr), 22);
  EXPECT_EQ(ThreadAttrSetDetachState(nullptr, 1), 22);
  Thread t;
  ASSERT_EQ(ThreadCreate(&t, &attr, &MarkRan, nullptr), 0);
  EXPECT_EQ(ThreadJoin(&t, nullptr), 22);
  EXPECT_EQ(g_DetachedRan.Wait(), 1);
}

TEST(ThreadTest, StartRunsTheFunctionJoinableOrDetached) {
  // Joinable: the function's effects are seen after the join, and the
  // function object (with what it captured) is gone by then.
  auto held = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  Thread t;
  ASSERT_EQ(ThreadStart(&t, [held, &ran] { ran.store(*held + 1); }), 0);
  EXPECT_TRUE(t.valid);
  EXPECT_EQ(ThreadJoin(&t, nullptr), 0);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(held.use_count(), 1);
  // Detached: no handle to join (it marks a global, which outlives a
  // thread that runs late).
  ASSERT_EQ(ThreadStart(nullptr, [] { g_DetachedStarted.Mark(); }), 0);
  EXPECT_EQ(g_DetachedStarted.Wait(), 1);
}

OnceFlag g_Once;
std::atomic<int> g_OnceRuns{0};
std::atomic<bool> g_OnceDone{false};
void OnceRoutine() {
  g_OnceRuns++;
  // Slow enough that racing callers arrive while it runs.
  for (int i = 0; i < 1000; i++) std::this_thread::yield();
  g_OnceDone.store(true);
}

TEST(ThreadTest, RunOnceRunsOnceAndLaterCallersWait) {
  std::atomic<int> sawUnfinished{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&] {
      EXPECT_EQ(RunOnce(&g_Once, &OnceRoutine), 0);
      if (!g_OnceDone.load()) sawUnfinished++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(g_OnceRuns.load(), 1);
  EXPECT_EQ(sawUnfinished.load(), 0);
}

std::atomic<int> g_KeyDestroyed{0};
void CountDestroy(void* v) {
  if (v == reinterpret_cast<void*>(0x1234)) g_KeyDestroyed++;
}

TEST(ThreadTest, KeysArePerThreadAndDestructorRunsAtThreadEnd) {
  ThreadKey key;
  ASSERT_EQ(KeyCreate(&key, &CountDestroy), 0);
  ASSERT_EQ(SetSpecific(key, reinterpret_cast<void*>(0x99)), 0);
  std::thread([&] {
    EXPECT_EQ(GetSpecific(key), nullptr);
    EXPECT_EQ(SetSpecific(key, reinterpret_cast<void*>(0x1234)), 0);
  }).join();
  EXPECT_EQ(GetSpecific(key), reinterpret_cast<void*>(0x99));
  EXPECT_EQ(g_KeyDestroyed.load(), 1);
  SetSpecific(key, nullptr);
}

}  // namespace
}  // namespace port
}  // namespace vorn
