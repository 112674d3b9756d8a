// Callers asleep on their calls when one dispatch pass completes many of
// them: the loop wakes one, the woken wake the rest. A raw server in the
// test answers some calls in one write while the RPC thread is held inside
// a step that also times the others out, so that replies and time-outs
// complete in the same pass. The clock is frozen: the time-outs come only
// from the ticks the step runs.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fs/rpc/rpc_testutil.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/rpc/rpcoutstanding.h"
#include "fs/rpc/rpcstats.h"
#include "fs/rpc/rpctimer.h"
#include "fs/rpc/synccall.h"
#include "testing/testutil/joining_thread.h"

namespace vorn {
namespace fs {
namespace {

using testing::TestMessage;

constexpr uint16_t kProg = 3001;
constexpr uint16_t kProc = 1;
constexpr int64_t kLimitMs = 20000;

int Outstanding() {
  int n = 0;
  RpcRunOnRpcThread([](void* arg) { *static_cast<int*>(arg) = OutstandingCount(); }, &n);
  return n;
}

template <class Pred>
bool YieldUntil(Pred pred) {
  int64_t end = MonotonicMs() + kLimitMs;
  while (!pred()) {
    if (MonotonicMs() > end) return false;
    sched_yield();
  }
  return true;
}

// Holds the RPC thread inside one dispatch step until released; the step
// then runs `ticks` ticks of the time-out clock before it returns.
class LoopHold {
 public:
  explicit LoopHold(int ticks) : ticks_(ticks) {
    thread_ = std::thread([this] { RpcRunOnRpcThread(&Step, this); });
  }
  ~LoopHold() { Release(); }
  bool WaitHeld() {
    return YieldUntil([this] { return held_.load(); });
  }
  void Release() {
    release_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  static void Step(void* arg) {
    LoopHold* h = static_cast<LoopHold*>(arg);
    h->held_.store(true);
    YieldUntil([h] { return h->release_.load(); });
    for (int i = 0; i < h->ticks_; i++) RpcTickOnce();
  }

  const int ticks_;
  std::atomic<bool> held_{false};
  std::atomic<bool> release_{false};
  std::thread thread_;
};

class RpcWakeBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.Install();
    clock_.AdvanceMs(-2000);
    ASSERT_GT(StartTestLayer(), 0);
    ASSERT_TRUE(SetRpcTryTimeout(5));
  }
  void TearDown() override { clock_.Remove(); }
  // n calls answered or timed out in one pass of the loop.
  void OnePass(int n, uint64_t wantChained);
  TestClock clock_;
};

TEST_F(RpcWakeBatchTest, RepliesAndTimeOutsOfOnePassReachEachSleepingCaller) {
  // Even callers are kept off the time-outs and answered; odd ones are
  // never answered and time out. A few callers the loop wakes itself; more
  // make a wake-up tree of several levels, within what one pass runs.
  struct Case {
    int callers;
    uint64_t chained;  // woken by another caller
  };
  for (Case c : {Case{3, 0}, Case{24, 23}}) {
    SCOPED_TRACE(c.callers);
    OnePass(c.callers, c.chained);
    if (HasFatalFailure()) return;
  }
}

void RpcWakeBatchTest::OnePass(int n, uint64_t wantChained) {
  uint16_t port = 0;
  int ls = RawListen(&port);
  ASSERT_GE(ls, 0);
  RpcBinding* b = CreateBindingFor(kLoopback, port, nullptr, 1);
  std::vector<int> rc(n, -1);
  std::vector<std::string> got(n);
  std::atomic<int> returned{0};
  int conn = -1;
  // Should the test leave early: the end of the connection fails the calls
  // kept off the time-outs, the ticks the others. A caller left asleep
  // would never return: end the process rather than wait for it for good.
  const std::function<void()> release = [&] {
    if (conn >= 0) shutdown(conn, SHUT_RDWR);
    TimeOutEveryCall();
    if (!YieldUntil([&] { return returned.load() == n; })) std::abort();
  };
  std::vector<testutil::JoiningThread> callers;
  for (int i = 0; i < n; i++) {
    callers.emplace_back(
        [&, i] {
          RpcHeader req = TestMessage(0, "call-" + std::to_string(i));
          RpcHeader resp;
          uint16_t proc = i % 2 == 0 ? (kProc | LocalProcFlag) : kProc;
          rc[i] =
              RpcSendAndWait(b, kProg, proc, &req, 0, nullptr, &resp, 0, nullptr, nullptr, nullptr);
          got[i] = resp.aux_text();
          returned++;
        },
        release);
  }
  conn = RawAccept(ls);
  ASSERT_GE(conn, 0);
  std::string replies;
  for (int i = 0; i < n; i++) {
    RawFrame f;
    RpcHeader h, body;
    ASSERT_TRUE(RawReadFrame(conn, &f)) << i;
    ASSERT_TRUE(h.ParseFromString(f.header));
    ASSERT_TRUE(body.ParseFromString(f.body));
    if (!h.do_not_timeout()) continue;
    replies += RawEncode(Serialize(ReplyHeaderFor(h)),
                         Serialize(TestMessage(0, "reply-" + body.aux_text())), "");
  }
  ASSERT_TRUE(SpinUntil([n] { return Outstanding() == n; }));
  ASSERT_TRUE(YieldUntil([n] { return g_RpcStats.waitersAsleep.load() == n; }))
      << g_RpcStats.waitersAsleep.load() << " callers asleep";
  uint64_t chainedBefore = g_RpcStats.chainedWakes.load();
  {
    LoopHold hold(6);
    ASSERT_TRUE(hold.WaitHeld());
    ASSERT_TRUE(RawWriteAll(conn, replies));
  }
  // A caller left asleep would never return: give up (and end the test
  // process) rather than wait for it for good.
  ASSERT_TRUE(YieldUntil([&] { return returned.load() == n; }))
      << n - returned.load() << " callers were never woken";
  for (auto& t : callers) t.join();
  for (int i = 0; i < n; i++) {
    if (i % 2 == 0) {
      EXPECT_EQ(rc[i], 0) << i;
      EXPECT_EQ(got[i], "reply-call-" + std::to_string(i));
    } else {
      EXPECT_EQ(rc[i], ErrRpcTimedOut) << i;
    }
  }
  // One pass completed them all.
  EXPECT_EQ(g_RpcStats.chainedWakes.load() - chainedBefore, wantChained);
  EXPECT_EQ(g_RpcStats.waitersAsleep.load(), 0);
  EXPECT_EQ(Outstanding(), 0);
  close(conn);
  close(ls);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
