// Time-outs, checked with a frozen clock and the tick hook: no real
// waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fs/rpc/rpc_testutil.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/rpc/rpcoutstanding.h"
#include "fs/rpc/synccall.h"
#include "testing/testutil/joining_thread.h"

namespace vorn {
namespace fs {
namespace {

using testing::TestMessage;

int Outstanding() {
  int n = 0;
  RpcRunOnRpcThread([](void* arg) { *static_cast<int*>(arg) = OutstandingCount(); }, &n);
  return n;
}

class RpcTimeoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Frozen in the past: the real one-second tick never comes due.
    clock_.Install();
    clock_.AdvanceMs(-2000);
    ASSERT_GT(StartTestLayer(), 0);
    ASSERT_TRUE(SetRpcTryTimeout(5));
  }
  void TearDown() override { clock_.Remove(); }
  TestClock clock_;
};

TEST_F(RpcTimeoutTest, SilentServerTimesOutAfterItsTicks) {
  uint16_t port = 0;
  int ls = RawListen(&port);
  RpcBinding* b = CreateBindingFor(kLoopback, port, nullptr, 1);
  RpcHeader req = TestMessage(0, "anyone?");
  RpcHeader resp;
  int rc = -1;
  testutil::JoiningThread t(
      [&] {
        rc = RpcSendAndWait(b, 3001, 1, &req, 0, nullptr, &resp, 0, nullptr, nullptr, nullptr);
      },
      TimeOutEveryCall);
  int conn = RawAccept(ls);
  RawFrame f;
  ASSERT_TRUE(RawReadFrame(conn, &f));
  ASSERT_TRUE(SpinUntil([] { return Outstanding() == 1; }));
  // Due 5 ticks after it was queued, failed on the 6th.
  ASSERT_EQ(RpcAdvanceTicks(5), 0);
  EXPECT_EQ(Outstanding(), 1);
  ASSERT_EQ(RpcAdvanceTicks(1), 0);
  t.join();
  EXPECT_EQ(rc, ErrRpcTimedOut);
  EXPECT_EQ(Outstanding(), 0);
  EXPECT_TRUE(RawStaysOpen(conn));  // the connection stays open

  // A call marked do-not-time-out is never failed by the tick, and its
  // header carries the procedure without the mark.
  // No tick ends this one: the end of its connection does.
  testutil::JoiningThread t2(
      [&] {
        rc = RpcSendAndWait(b, 3001, 1 | LocalProcFlag, &req, 0, nullptr, &resp, 0, nullptr,
                            nullptr, nullptr);
      },
      [&] { shutdown(conn, SHUT_RDWR); });
  RpcHeader h;
  ASSERT_TRUE(RawReadFrame(conn, &f));
  ASSERT_TRUE(h.ParseFromString(f.header));
  EXPECT_EQ(h.prog_proc(), (3001u << 16) | 1);
  EXPECT_TRUE(h.do_not_timeout());
  ASSERT_EQ(RpcAdvanceTicks(400), 0);
  EXPECT_EQ(Outstanding(), 1);
  RpcHeader r = ReplyHeaderFor(h);
  ASSERT_TRUE(RawWriteAll(conn, RawEncode(Serialize(r), Serialize(TestMessage(0, "late")), "")));
  t2.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(resp.aux_text(), "late");
  close(conn);
  close(ls);
}

TEST_F(RpcTimeoutTest, CallsBeingWrittenOrQueuedTimeOut) {
  // A peer that reads nothing: the first call stays half written, the
  // second waits on the binding's transmit queue.
  uint16_t port = 0;
  int ls = RawListen(&port);
  RpcBinding* b = CreateBindingFor(kLoopback, port, nullptr, 1);
  std::vector<char> big(64 << 20, 'z');
  struct iovec iov = {big.data(), big.size()};
  RpcHeader req = TestMessage(0, "big");
  RpcHeader resp;
  int rcBig = -1, rcSmall = -1;
  testutil::JoiningThread writer(
      [&] {
        rcBig = RpcSendAndWait(b, 3001, 1, &req, 1, &iov, &resp, 0, nullptr, nullptr, nullptr);
      },
      TimeOutEveryCall);
  int conn = RawAccept(ls);
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(SpinUntil([] { return Outstanding() == 1; }));
  testutil::JoiningThread queued(
      [&] {
        rcSmall = RpcSendAndWait(b, 3001, 1, &req, 0, nullptr, &resp, 0, nullptr, nullptr, nullptr);
      },
      TimeOutEveryCall);
  ASSERT_TRUE(SpinUntil([] { return Outstanding() == 2; }));
  ASSERT_EQ(RpcAdvanceTicks(6), 0);
  writer.join();
  queued.join();
  // The one being written costs its connection; the queued one just fails.
  EXPECT_EQ(rcBig, ErrRpcTimedOut);
  EXPECT_EQ(rcSmall, ErrRpcTimedOut);
  EXPECT_TRUE(RawSeesClose(conn));
  close(conn);
  close(ls);
}

TEST_F(RpcTimeoutTest, EveryWaiterOfASilentPeerIsHandedTheTimeOut) {
  // Many callers asleep at once on calls that the peer reads but never
  // answers: none returns before its bound, and each gets the time-out.
  constexpr int kCallers = 12;
  uint16_t port = 0;
  int ls = RawListen(&port);
  RpcBinding* b = CreateBindingFor(kLoopback, port, nullptr, 1);
  RpcHeader req = TestMessage(0, "anyone?");
  std::atomic<int> returned{0};
  std::vector<int> rc(kCallers, -1);
  std::vector<testutil::JoiningThread> callers;
  for (int i = 0; i < kCallers; i++) {
    callers.emplace_back(
        [&, i] {
          RpcHeader resp;
          rc[i] = RpcSendAndWait(b, 3001, 1, &req, 0, nullptr, &resp, 0, nullptr, nullptr, nullptr);
          returned++;
        },
        TimeOutEveryCall);
  }
  int conn = RawAccept(ls);
  ASSERT_GE(conn, 0);
  for (int i = 0; i < kCallers; i++) {
    RawFrame f;
    ASSERT_TRUE(RawReadFrame(conn, &f)) << i;
  }
  ASSERT_TRUE(SpinUntil([] { return Outstanding() == kCallers; }));
  ASSERT_EQ(RpcAdvanceTicks(5), 0);
  EXPECT_EQ(returned.load(), 0);
  EXPECT_EQ(Outstanding(), kCallers);
  ASSERT_EQ(RpcAdvanceTicks(1), 0);
  for (auto& t : callers) t.join();
  for (int i = 0; i < kCallers; i++) EXPECT_EQ(rc[i], ErrRpcTimedOut) << i;
  EXPECT_EQ(Outstanding(), 0);
  close(conn);
  close(ls);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
