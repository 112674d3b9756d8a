// The loop's wake-up against producers: the loop is stepped on the test's
// own thread with no timer armed, so a lost wake-up would leave it asleep
// in poll for good. Producers on other threads queue work one item at a
// time, each right as the loop goes back to sleep.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fs/rpc/dispatch.h"
#include "fs/rpc/rpc_testutil.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpcstats.h"
#include "fs/rpc/synccall.h"
#include "testing/testutil/fresh_process.h"

namespace vorn {
namespace fs {
namespace {

struct Producer {
  DispatchItem item;
  std::atomic<int> ran{0};
};

void CountRun(void* arg, int32_t) {
  static_cast<Producer*>(arg)->ran.fetch_add(1, std::memory_order_release);
}

TEST(RpcWakeTest, ProducersRacingTheLoopIntoSleepAreNeverLost) {
  // Steps its own server on this thread: needs a process without the RPC
  // thread, whatever ran before.
  testutil::InFreshProcess([&] {
    ASSERT_FALSE(RpcStarted());
    GlobalDispatch::SetMyQid(GlobalDispatch::CpuQ_Rpc);
    SetupRpcSlabs();
    constexpr int kProducers = 4;
    constexpr int kItems = 2000;
    constexpr int64_t kLimitMs = 30000;
    {
      RpcServer server(false, nullptr);
      int port = server.Listen(0, false);
      ASSERT_GT(port, 0);
      // The loop sleeps at once, looks for a while, or looks for long: the
      // producers meet each phase of going to sleep. It looks after every
      // turn with activity, whatever its looks found.
      server.SetSpinHitFloor(0);
      for (int spin : {0, 5, 50}) {
        SCOPED_TRACE(spin);
        server.SetSpinMicros(spin);
        uint64_t wakesBefore = g_RpcStats.wakeWrites.load();
        Producer producers[kProducers];
        std::atomic<int> finished{0};
        std::atomic<bool> lost{false};
        std::vector<std::thread> threads;
        for (int p = 0; p < kProducers; p++) {
          threads.emplace_back([&, p] {
            Producer& me = producers[p];
            for (int i = 0; i < kItems && !lost.load(); i++) {
              // A varying pause, so that items land before, during and after
              // the loop's last look at its queues.
              for (int k = 0; k < (i * 7 + p * 13) % 200; k++) sched_yield();
              g_Dispatch.Enqueue(GlobalDispatch::CpuQ_Rpc, &CountRun, &me, 0, nullptr, &me.item);
              int64_t end = MonotonicMs() + kLimitMs;
              while (me.ran.load(std::memory_order_acquire) != i + 1) {
                if (MonotonicMs() > end) {
                  lost.store(true);
                  break;
                }
                sched_yield();
              }
            }
            if (finished.fetch_add(1) + 1 == kProducers || lost.load()) {
              // Gets the loop out of its wait whatever happened (a new
              // connection is an event of its own).
              int s = RawConnect(static_cast<uint16_t>(port));
              if (s >= 0) close(s);
            }
          });
        }
        int64_t end = MonotonicMs() + 2 * kLimitMs;
        while (finished.load() < kProducers && MonotonicMs() < end) server.RunOnce(-1);
        for (auto& t : threads) t.join();
        EXPECT_FALSE(lost.load()) << "a queued item waited while the loop slept";
        for (Producer& p : producers) EXPECT_EQ(p.ran.load(), kItems);
        // At most one counter write per item.
        EXPECT_LE(g_RpcStats.wakeWrites.load() - wakesBefore, uint64_t{kProducers * kItems});
      }
    }
    GlobalDispatch::SetMyQid(0);
  });
}

}  // namespace
}  // namespace fs
}  // namespace vorn
