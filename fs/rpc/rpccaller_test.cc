// The library's typed call over two processes on 127.0.0.1: this test
// process and the peer process serving the test program.
#include "fs/rpc/rpccaller.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <string>
#include <thread>
#include <vector>

#include "fs/common/errors.h"
#include "fs/rpc/rpc_testutil.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/rpc/rpcoutstanding.h"
#include "fs/rpc/rpcwire.h"
#include "fs/rpc/synccall.h"
#include "testing/rpcpeer/testprogram.h"
#include "testing/testutil/joining_thread.h"

namespace vorn {
namespace fs {
namespace {

using testing::Checksum;
using testing::FillPattern;
using testing::kTestProgram;
using testing::TestMessage;

int Outstanding() {
  int n = 0;
  RpcRunOnRpcThread([](void* arg) { *static_cast<int*>(arg) = OutstandingCount(); }, &n);
  return n;
}

class RpcCallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(StartTestLayer(), 0);
    port_ = peer_.Start();
    ASSERT_NE(port_, 0);
    binding_ = CreateBindingFor(kLoopback, port_, nullptr, 1);
    ASSERT_NE(binding_, nullptr);
  }

  RpcCaller* caller() { return SyncRpcCaller::Instance(); }

  // A call on the test program that the peer holds unanswered, made on
  // its own thread; the result lands in *rc. A test that leaves early
  // times it out.
  testutil::JoiningThread HeldCall(int* rc) {
    return testutil::JoiningThread(
        [this, rc] {
          RpcHeader resp;
          *rc =
              caller()->Call(binding_, kTestProgram, testing::kHold, TestMessage(0, "hold"), &resp);
        },
        TimeOutEveryCall);
  }

  PeerProcess peer_;
  uint16_t port_ = 0;
  RpcBinding* binding_ = nullptr;
};

TEST_F(RpcCallerTest, RequestResponseAndBulkDataBothWays) {
  struct Case {
    const char* name;
    size_t in;    // request bulk bytes, split over two vectors
    size_t out;   // reply bulk bytes
    size_t room;  // bytes of the caller's reply vectors (two halves)
  } cases[] = {
      {"messages only", 0, 0, 0},
      {"bulk data in", 70001, 0, 0},
      {"bulk data out", 0, 1 << 20, 1 << 20},
      {"both ways, room to spare", 3 << 20, 100000, 150000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> sent(c.in), room(c.room, 0);
    FillPattern(sent.data(), sent.size(), 3);
    struct iovec in[2] = {{sent.data(), c.in / 2}, {sent.data() + c.in / 2, c.in - c.in / 2}};
    struct iovec out[2] = {{room.data(), c.room / 2},
                           {room.data() + c.room / 2, c.room - c.room / 2}};
    RpcBulk bulk;
    bulk.inCount = c.in > 0 ? 2 : 0;
    bulk.in = in;
    bulk.outCount = c.room > 0 ? 2 : 0;
    bulk.out = out;
    RpcHeader req = TestMessage(static_cast<uint32_t>(c.out), c.name, 11);
    RpcHeader resp;
    ASSERT_EQ(caller()->Call(binding_, kTestProgram, testing::kEcho, req, &resp, bulk), 0);
    EXPECT_EQ(resp.aux_text(), c.name);
    EXPECT_EQ(resp.seq(), c.in);
    EXPECT_EQ(resp.callid(), Checksum(sent.data(), sent.size()));
    // The request's vectors are as they were.
    EXPECT_EQ(in[0].iov_len + in[1].iov_len, c.in);
    if (c.out == 0) continue;
    std::vector<char> want(c.out);
    FillPattern(want.data(), want.size(), 11);
    EXPECT_EQ(out[0].iov_len + out[1].iov_len, c.out);  // cut to what came
    std::vector<char> got(room.begin(), room.begin() + c.out);
    EXPECT_TRUE(got == want);
  }
}

TEST_F(RpcCallerTest, RequestWithoutItsRequiredFieldsIsSentAsItIs) {
  // No seq, callid or is_request: the echo's reply sets them, so only a
  // partial serialisation gets the request there.
  RpcHeader req;
  req.set_version(1);
  req.set_epoch(5);
  req.set_prog_proc(0);
  req.set_aux_text("partial");
  ASSERT_FALSE(req.IsInitialized());
  RpcHeader resp;
  ASSERT_EQ(caller()->Call(binding_, kTestProgram, testing::kEcho, req, &resp), 0);
  EXPECT_EQ(resp.aux_text(), "partial");
  EXPECT_FALSE(resp.is_request());
}

struct Getdata {
  int calls = 0;
  int asked = 0;
  std::vector<char> buf;
  struct iovec iov = {};
};

void ReplaceVectors(void* arg, int remaining, int* count, struct iovec** iov) {
  Getdata* g = static_cast<Getdata*>(arg);
  g->calls++;
  g->asked = remaining;
  g->buf.assign(remaining + 100, 0);
  g->iov = {g->buf.data(), g->buf.size()};
  *count = 1;
  *iov = &g->iov;
}

TEST_F(RpcCallerTest, ReceiveCallbackPlacesTheBulkData) {
  Getdata g;
  RpcBulk bulk;
  bulk.getdata = &ReplaceVectors;
  bulk.getdataArg = &g;
  RpcHeader resp;
  ASSERT_EQ(caller()->Call(binding_, kTestProgram, testing::kEcho, TestMessage(5000, "cb", 4),
                           &resp, bulk),
            0);
  EXPECT_EQ(g.calls, 1);
  EXPECT_EQ(g.asked, 5000);
  ASSERT_EQ(g.iov.iov_len, 5000u);
  std::vector<char> want(5000);
  FillPattern(want.data(), want.size(), 4);
  EXPECT_TRUE(std::vector<char>(g.buf.begin(), g.buf.begin() + 5000) == want);
}

TEST_F(RpcCallerTest, RepliesThatCannotBeTakenFailTheirCallOnly) {
  struct Case {
    const char* name;
    uint16_t proc;
    uint32_t replyBulk;
    size_t room;
    int want;
  } cases[] = {
      {"message lacks required fields", testing::kBadBody, 1000, 2000, ErrBadReply},
      {"more bulk data than room", testing::kEcho, 5000, 1000, ErrReplyTooBig},
      {"the call is refused", testing::kReject, 0, 0, ErrRpcRejected},
      // Answered with a reject of its own reason, not dropped.
      {"the reply is too large for a frame", testing::kHugeReply, kMaxBodyLen, 0,
       ErrMessageTooBig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> room(c.room);
    struct iovec out = {room.data(), room.size()};
    RpcBulk bulk;
    bulk.outCount = c.room > 0 ? 1 : 0;
    bulk.out = &out;
    RpcHeader resp;
    EXPECT_EQ(
        caller()->Call(binding_, kTestProgram, c.proc, TestMessage(c.replyBulk, "x"), &resp, bulk),
        c.want);
    // The connection goes on.
    EXPECT_EQ(
        caller()->Call(binding_, kTestProgram, testing::kEcho, TestMessage(0, "after"), &resp), 0);
    EXPECT_EQ(resp.aux_text(), "after");
  }
  // An unparsable reply never reaches the receive callback.
  Getdata g;
  RpcBulk bulk;
  bulk.getdata = &ReplaceVectors;
  bulk.getdataArg = &g;
  RpcHeader resp;
  EXPECT_EQ(caller()->Call(binding_, kTestProgram, testing::kBadBody, TestMessage(1000, "x"), &resp,
                           bulk),
            ErrBadReply);
  EXPECT_EQ(g.calls, 0);
}

TEST_F(RpcCallerTest, SilentPeerTimesOut) {
  // Frozen in the past: only the ticks the test advances count.
  TestClock clock;
  clock.Install();
  clock.AdvanceMs(-2000);
  ASSERT_TRUE(SetRpcTryTimeout(5));
  int rc = -1;
  testutil::JoiningThread t = HeldCall(&rc);
  ASSERT_TRUE(SpinUntil([] { return Outstanding() == 1; }));
  ASSERT_EQ(RpcAdvanceTicks(6), 0);
  t.join();
  clock.Remove();
  ASSERT_TRUE(SetRpcTryTimeout(300));
  EXPECT_EQ(rc, ErrRpcTimedOut);
  EXPECT_EQ(rc, ErrTimedOut);
  RpcHeader resp;
  EXPECT_EQ(caller()->Call(binding_, kTestProgram, testing::kEcho, TestMessage(0, "on"), &resp), 0);
}

TEST_F(RpcCallerTest, PeerThatGoesAwayFailsTheCallWaitingForIt) {
  int rc = -1;
  testutil::JoiningThread t = HeldCall(&rc);
  ASSERT_TRUE(SpinUntil([] { return Outstanding() == 1; }));
  // A call answered after it on the same connection: the peer has read
  // every byte sent to it, so its end is an orderly one, not a reset.
  RpcHeader resp;
  ASSERT_EQ(caller()->Call(binding_, kTestProgram, testing::kEcho, TestMessage(0, "after"), &resp),
            0);
  peer_.Kill();
  t.join();
  // The end of the stream fails what waits on the connection.
  EXPECT_EQ(rc, ErrPeerClosed);
  // The binding connects again to a peer that comes back.
  ASSERT_EQ(peer_.Start(port_), port_);
  EXPECT_EQ(caller()->Call(binding_, kTestProgram, testing::kEcho, TestMessage(0, "back"), &resp),
            0);
  EXPECT_EQ(resp.aux_text(), "back");
}

TEST_F(RpcCallerTest, BadArgumentsSendNothing) {
  RpcHeader resp;
  RpcBulk negative;
  negative.outCount = -1;
  EXPECT_EQ(caller()->Call(nullptr, kTestProgram, testing::kEcho, TestMessage(0, "x"), &resp),
            ErrInvalid);
  EXPECT_EQ(caller()->Call(binding_, kTestProgram, testing::kEcho, TestMessage(0, "x"), nullptr),
            ErrInvalid);
  EXPECT_EQ(
      caller()->Call(binding_, kTestProgram, testing::kEcho, TestMessage(0, "x"), &resp, negative),
      ErrInvalid);
  // On the RPC thread a blocking call could never complete.
  struct OnRpc {
    RpcCaller* caller;
    RpcBinding* b;
    int rc;
  } on{caller(), binding_, -1};
  ASSERT_EQ(RpcRunOnRpcThread(
                [](void* a) {
                  OnRpc* o = static_cast<OnRpc*>(a);
                  RpcHeader r;
                  o->rc =
                      o->caller->Call(o->b, kTestProgram, testing::kEcho, TestMessage(0, "x"), &r);
                },
                &on),
            0);
  EXPECT_EQ(on.rc, ErrRpcDeadlock);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
