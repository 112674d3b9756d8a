/*
 * Checks the dispatcher at two levels. The DispatchQueue tests run a private queue on the test
 * thread posing as the RPC thread: they append items under chosen producer ids, step a replaceable
 * clock, run single passes, and check either the order recorded in g_Ran or the queue's own
 * answers. The last test sends items from several threads through g_Dispatch to a real blocking
 * queue thread, so there the items must have run before the test body ends.
 */
#include "fs/rpc/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fs/common/port/time.h"
#include "fs/rpc/rpc_testutil.h"

namespace vorn {
namespace fs {
namespace {

constexpr int kRpc = GlobalDispatch::CpuQ_Rpc;

// Records the order in which items ran.
std::vector<int> g_Ran;
void Record(void* /*arg*/, int32_t v) { g_Ran.push_back(v); }

// Storage for one test's items, sized once in the constructor. The vector is never resized, so
// addresses linked on a queue stay valid.
struct Items {
  explicit Items(int n) : items(n) {}
  std::vector<DispatchItem> items;
  DispatchItem* Fill(int i, int value) {
    DispatchItem* it = &items[i];
    it->callback = &Record;
    it->value = value;
    it->next = nullptr;
    return it;
  }
};

class DispatchQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_Ran.clear();
    clock_.Install();
  }
  void TearDown() override { clock_.Remove(); }
  TestClock clock_;
};

// Of the 32 items queued, values 0 to 30 fill the pass limit and 31 stays behind, so Run returns
// true. The next pass must take 31 before the newer 32.
TEST_F(DispatchQueueTest, RpcPassRunsAtMost31AndKeepsTheRestFirst) {
  DispatchQueue q;
  Items items(33);
  for (int i = 0; i < 32; i++) q.Append(0, kRpc, items.Fill(i, i), &items.items[i]);
  EXPECT_TRUE(q.Run(kRpc, false));
  ASSERT_EQ(g_Ran.size(), 31u);
  EXPECT_EQ(g_Ran.back(), 30);
  // Queued after the pass: runs after the left-over item.
  q.Append(0, kRpc, items.Fill(32, 32), &items.items[32]);
  g_Ran.clear();
  EXPECT_FALSE(q.Run(kRpc, false));
  EXPECT_EQ(g_Ran, (std::vector<int>{31, 32}));
}

// Items are added in an order unlike the expected one, so the result shows the pass's own order.
// The clock steps 1 ms because a timer of delay 0 is not due at its expiry itself.
TEST_F(DispatchQueueTest, PassOrderIsInboundByProducerThenTimersThenLocal) {
  DispatchQueue q;
  Items items(4);
  q.AddTimer(0, &Record, nullptr, 30, nullptr, &items.items[0]);
  clock_.AdvanceMs(1);
  q.Append(kRpc, kRpc, items.Fill(1, 40), &items.items[1]);  // local
  q.Append(2, kRpc, items.Fill(2, 20), &items.items[2]);
  q.Append(0, kRpc, items.Fill(3, 10), &items.items[3]);
  q.Run(kRpc, false);
  EXPECT_EQ(g_Ran, (std::vector<int>{10, 20, 30, 40}));
}

// With T as the start, timer 0 expires at T but runs only at T+1. Timers 1 and 2 expire at T+10
// and timer 3 at T+5, so the pass at T+11 runs 3, then 1 and 2 in the order they were armed.
TEST_F(DispatchQueueTest, TimerOrderAndDueRule) {
  DispatchQueue q;
  Items items(4);
  q.AddTimer(0, &Record, nullptr, 0, nullptr, &items.items[0]);
  q.Run(kRpc, false);
  EXPECT_TRUE(g_Ran.empty());  // not due within the same millisecond
  q.AddTimer(10, &Record, nullptr, 1, nullptr, &items.items[1]);
  q.AddTimer(10, &Record, nullptr, 2, nullptr, &items.items[2]);
  q.AddTimer(5, &Record, nullptr, 3, nullptr, &items.items[3]);
  clock_.AdvanceMs(1);
  q.Run(kRpc, false);
  EXPECT_EQ(g_Ran, (std::vector<int>{0}));
  clock_.AdvanceMs(10);
  q.Run(kRpc, false);
  EXPECT_EQ(g_Ran, (std::vector<int>{0, 3, 1, 2}));
  EXPECT_EQ(q.MsToNextTimer(), -1);
}

// The first timer is armed at T for T+1000. The clock drops to T-6000 and re-arming moves the
// expiry to T-5000, so the pass at T-5001 runs nothing and the one at T-4999 runs it.
TEST_F(DispatchQueueTest, ClockSetBackMoreThanFiveSecondsRearms) {
  DispatchQueue q;
  Items items(2);
  q.AddTimer(1000, &Record, nullptr, 1, nullptr, &items.items[0]);
  q.Run(kRpc, false);  // records the clock
  clock_.AdvanceMs(-6000);
  q.Run(kRpc, false);  // sees the step: re-armed at now + 1000
  clock_.AdvanceMs(999);
  q.Run(kRpc, false);
  EXPECT_TRUE(g_Ran.empty());
  clock_.AdvanceMs(2);
  q.Run(kRpc, false);
  EXPECT_EQ(g_Ran, (std::vector<int>{1}));

  // A step of 4 s keeps the absolute expiry: the timer fires 4 s late.
  g_Ran.clear();
  // Armed at U for U+1000, this timer is still waiting at U+999 and runs at U+1001.
  q.AddTimer(1000, &Record, nullptr, 2, nullptr, &items.items[1]);
  q.Run(kRpc, false);
  clock_.AdvanceMs(-4000);
  q.Run(kRpc, false);
  clock_.AdvanceMs(4999);
  q.Run(kRpc, false);
  EXPECT_TRUE(g_Ran.empty());
  clock_.AdvanceMs(2);
  q.Run(kRpc, false);
  EXPECT_EQ(g_Ran, (std::vector<int>{2}));
}

TEST_F(DispatchQueueTest, OverdueTimerGivesOneMillisecond) {
  DispatchQueue q;
  Items items(1);
  q.AddTimer(5, &Record, nullptr, 1, nullptr, &items.items[0]);
  EXPECT_EQ(q.MsToNextTimer(), 5);
  clock_.AdvanceMs(100);
  struct timeval delta, now;
  ASSERT_TRUE(q.TimeToNextTimer(&delta, &now));
  EXPECT_EQ(delta.tv_sec, 0);
  EXPECT_EQ(delta.tv_usec, 1000);
}

int g_Wakes = 0;
void CountWake(void*) { g_Wakes++; }

TEST_F(DispatchQueueTest, WakesOnlyWhenAListTurnsNonEmptyWhileIdle) {
  DispatchQueue q;
  q.SetWaker(&CountWake, nullptr);
  g_Wakes = 0;
  Items items(4);
  q.Append(0, kRpc, items.Fill(0, 0), &items.items[0]);
  q.Append(0, kRpc, items.Fill(1, 1), &items.items[1]);  // list not empty: no wake
  EXPECT_EQ(g_Wakes, 1);
  q.SetBusy();
  q.Append(2, kRpc, items.Fill(2, 2), &items.items[2]);  // consumer active: no wake
  EXPECT_EQ(g_Wakes, 1);
  q.Append(kRpc, kRpc, items.Fill(3, 3), &items.items[3]);  // own thread: never
  EXPECT_EQ(g_Wakes, 1);
  EXPECT_FALSE(q.Run(kRpc, false));
  EXPECT_EQ(g_Ran.size(), 4u);
  EXPECT_FALSE(q.IsActive());
}

// After three callbacks only three are reported, though eight were asked for. After ten, the two
// oldest have dropped out, leaving fns[2] to fns[9].
TEST_F(DispatchQueueTest, RecentCallbacksOldestFirst) {
  DispatchQueue q;
  std::vector<DispatchItem> items(10);
  DispatchFn fns[] = {[](void*, int32_t) {}, [](void*, int32_t) {}, [](void*, int32_t) {},
                      [](void*, int32_t) {}, [](void*, int32_t) {}, [](void*, int32_t) {},
                      [](void*, int32_t) {}, [](void*, int32_t) {}, [](void*, int32_t) {},
                      [](void*, int32_t) {}};
  for (int i = 0; i < 3; i++) {
    items[i].callback = fns[i];
    q.Append(0, kRpc, &items[i], &items[i]);
  }
  q.Run(kRpc, false);
  DispatchFn out[8];
  ASSERT_EQ(q.GetRecentCallbacks(out, 8), 3);
  EXPECT_EQ(out[0], fns[0]);
  EXPECT_EQ(out[2], fns[2]);
  for (int i = 3; i < 10; i++) {
    items[i].callback = fns[i];
    q.Append(0, kRpc, &items[i], &items[i]);
  }
  q.Run(kRpc, false);
  ASSERT_EQ(q.GetRecentCallbacks(out, 8), 8);
  EXPECT_EQ(out[0], fns[2]);
  EXPECT_EQ(out[7], fns[9]);
  EXPECT_EQ(q.GetRecentCallbacks(out, 2), 2);
}

// A callback that queues its own item again runs again at the next pass,
// not in the same one.
struct Requeue {
  DispatchItem item;
  int runs = 0;
  DispatchQueue* q = nullptr;
};
void RequeueFn(void* arg, int32_t) {
  Requeue* r = static_cast<Requeue*>(arg);
  // Runs 1 and 2 put the item on the local list again and run 3 does not, so the first pass
  // returns true with one item left over.
  if (++r->runs < 3) r->q->Append(kRpc, kRpc, &r->item, &r->item);
}

TEST_F(DispatchQueueTest, CallbackMayRequeueItsItem) {
  DispatchQueue q;
  Requeue r;
  r.q = &q;
  r.item.callback = &RequeueFn;
  r.item.arg = &r;
  q.Append(0, kRpc, &r.item, &r.item);
  EXPECT_TRUE(q.Run(kRpc, false));
  EXPECT_EQ(r.runs, 1);
  q.Run(kRpc, false);
  q.Run(kRpc, false);
  EXPECT_EQ(r.runs, 3);
}

// --- g_Dispatch with a real queue thread (queue 5, unused by the library).

constexpr int kWorkQ = 5;

struct Counter {
  Latch done;
  std::atomic<void*> lastContext{nullptr};
};
void CountItem(void* arg, int32_t) {
  Counter* c = static_cast<Counter*>(arg);
  // The context is stored before the count goes up, so a test that has waited for the full count
  // finds the store done.
  c->lastContext.store(GlobalDispatch::GetItemContext());
  c->done.Add();
}

void* QueueThread(void*) {
  GlobalDispatch::SetMyQid(kWorkQ);
  g_Dispatch.ProcessQueue(true);  // never returns
  return nullptr;
}

TEST(GlobalDispatchTest, BlockingQueueLosesNoWakeUps) {
  EXPECT_EQ(GlobalDispatch::GetMyQid(), 0);
  // The queue's thread never ends; one per process.
  static bool started = false;
  // The flag keeps a repeated run of the test from putting a second thread on queue 5, which may
  // have only one.
  if (!started) std::thread(QueueThread, nullptr).detach();
  started = true;
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  Counter counter;
  std::vector<std::vector<DispatchItem>> items(kProducers, std::vector<DispatchItem>(kPerProducer));
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&, p] {
      // Producers on different queues use different inbound lists.
      GlobalDispatch::SetMyQid(p == 0 ? 0 : 6 + p);
      for (int i = 0; i < kPerProducer; i++) {
        int src = -1;
        g_Dispatch.EnqueueWithSrc(kWorkQ, &src, &CountItem, &counter, i, &counter, &items[p][i]);
        EXPECT_EQ(src, GlobalDispatch::GetMyQid());
        // Yielding gives the queue's thread chances to drain its lists and go to sleep, the state
        // in which a wake-up matters.
        if (i % 512 == 0) port::Yield();
      }
    });
  }
  for (auto& t : producers) t.join();
  // All 20000 callbacks must have counted before items and counter go out of scope. A lost wake-up
  // could leave the count short.
  EXPECT_TRUE(counter.done.WaitFor(kProducers * kPerProducer));
  EXPECT_EQ(counter.lastContext.load(), &counter);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
