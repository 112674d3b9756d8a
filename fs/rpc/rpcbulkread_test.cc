// Requests whose bulk data does not arrive as announced: the connection is
// cut (FIN or RST) in the middle of it, or the program's buffers are too
// small for it. A raw client against the peer process, and the loop stepped
// in this process for a read that is queued after its connection failed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/rpc/dispatch.h"
#include "fs/rpc/rpc_testutil.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/rpc/rpcprogram.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpctimer.h"
#include "fs/rpc/rpcworkarea.h"
#include "fs/rpc/synccall.h"
#include "testing/rpcpeer/rawpeer.h"
#include "testing/rpcpeer/testprogram.h"
#include "testing/testutil/fresh_process.h"

namespace vorn {
namespace fs {
namespace {

using testing::kTestProgram;
using testing::RawPeer;
using testing::RawReply;
using testing::RawRequest;
using testing::RawRequestHeader;

std::string Body(const std::string& text) {
  std::string s;
  testing::TestMessage(0, text).SerializeToString(&s);
  return s;
}

std::string TextOf(const RawReply& r) {
  RpcHeader m;
  return m.ParseFromString(r.body) ? m.aux_text() : std::string("<unparsed>");
}

class BulkReadFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = peer_.Start();
    ASSERT_NE(port_, 0);
  }

  // Whether the peer process still serves: an echo call on a new
  // connection is answered under its own call id.
  bool Serves() {
    RawPeer c;
    if (!c.Connect(port_)) return false;
    std::string bulk(100, 'b');
    if (!c.Send(RawRequest(RawRequestHeader(kTestProgram, testing::kEcho, 77, 1),
                           Body("still here"), bulk))) {
      return false;
    }
    RawReply r;
    return c.Read(&r) && r.header.callid() == 77u && TextOf(r) == "still here";
  }

  PeerProcess peer_;
  uint16_t port_ = 0;
};

TEST_F(BulkReadFaultTest, ConnectionCutDuringBulkDataLeavesTheServerServing) {
  enum Cut { kFin, kRst };
  struct Case {
    const char* what;
    uint16_t proc;
    uint32_t sent;  // of 100000 announced bulk bytes
    Cut cut;
  } cases[] = {
      {"FIN before any bulk byte", testing::kEcho, 0, kFin},
      {"FIN in the middle of the bulk data", testing::kEcho, 40000, kFin},
      {"RST in the middle of the bulk data", testing::kEcho, 40000, kRst},
      {"FIN, the program releases its context", testing::kReleaseOnFail, 40000, kFin},
      {"RST, the program releases its context", testing::kReleaseOnFail, 40000, kRst},
      {"buffers too small, then FIN", testing::kShortRead, 40000, kFin},
      {"buffers too small, then RST", testing::kShortRead, 100, kRst},
      {"answered unread, then FIN", testing::kNoRead, 40000, kFin},
      {"held unanswered, then FIN", testing::kHold, 10, kFin},
  };
  const uint32_t announced = 100000;
  for (const Case& c : cases) {
    // Twice, so that the second round runs on pooled contexts.
    for (int round = 0; round < 2; round++) {
      RawPeer p;
      ASSERT_TRUE(p.Connect(port_)) << c.what;
      std::string hdr;
      RawRequestHeader(kTestProgram, c.proc, 100 + round, 1).SerializeToString(&hdr);
      std::string head = testing::RawFrameHead(hdr, Body(c.what), announced);
      ASSERT_TRUE(p.Send(head + std::string(c.sent, 'x'))) << c.what;
      ASSERT_TRUE(p.WaitSent()) << c.what;
      if (c.cut == kRst) {
        // Give the server a moment to take what was sent, so that the reset
        // lands in the middle of the data read rather than before it.
        usleep(20000);
        p.Reset();
      } else {
        p.Close();
      }
      ASSERT_TRUE(Serves()) << c.what << ", round " << round;
    }
  }
}

TEST_F(BulkReadFaultTest, FailedBulkReadNeverAnswersUnderAnotherCallsId) {
  // The first call's data does not fit the program's buffers (the read
  // fails with 7); two more calls follow on the same connection at once.
  struct Case {
    const char* what;
    uint16_t firstProc;
    bool firstAnswered;
  } cases[] = {
      {"the program answers after the failed read", testing::kShortRead, true},
      {"the program releases after the failed read", testing::kReleaseOnFail, false},
  };
  for (const Case& c : cases) {
    RawPeer p;
    ASSERT_TRUE(p.Connect(port_)) << c.what;
    std::string calls =
        RawRequest(RawRequestHeader(kTestProgram, c.firstProc, 0x1111, 1), Body("first"),
                   std::string(3000, 'f')) +
        RawRequest(RawRequestHeader(kTestProgram, testing::kEcho, 0x2222, 2), Body("second"),
                   std::string(10, 's')) +
        RawRequest(RawRequestHeader(kTestProgram, testing::kEcho, 0x3333, 3), Body("third"));
    ASSERT_TRUE(p.Send(calls)) << c.what;
    struct Want {
      uint32_t callId;
      uint64_t seq;
      const char* text;
      uint64_t bulkRead;
    };
    std::vector<Want> want;
    if (c.firstAnswered) want.push_back({0x1111, 1, "first", 0});
    want.push_back({0x2222, 2, "second", 10});
    want.push_back({0x3333, 3, "third", 0});
    // Replies may come in any order; each must carry its own call's
    // answer, and only the calls that were answered get one.
    std::vector<bool> seen(want.size(), false);
    for (size_t i = 0; i < want.size(); i++) {
      RawReply r;
      ASSERT_TRUE(p.Read(&r)) << c.what << ", reply " << i;
      EXPECT_FALSE(r.header.is_request()) << c.what;
      size_t k = 0;
      while (k < want.size() && want[k].callId != r.header.callid()) k++;
      ASSERT_LT(k, want.size()) << c.what << ": a reply under call id " << r.header.callid();
      const Want& w = want[k];
      EXPECT_FALSE(seen[k]) << c.what << ": two replies for " << w.text;
      seen[k] = true;
      EXPECT_EQ(r.header.seq(), w.seq) << c.what << ", " << w.text;
      RpcHeader m;
      ASSERT_TRUE(m.ParseFromString(r.body)) << c.what;
      EXPECT_EQ(m.aux_text(), w.text) << c.what << ": the reply under " << w.text << "'s id";
      EXPECT_EQ(m.seq(), w.bulkRead) << c.what << ", " << w.text;
    }
    // Nothing more is due on the connection: the next reply is the next
    // call's.
    ASSERT_TRUE(p.Send(
        RawRequest(RawRequestHeader(kTestProgram, testing::kEcho, 0x4444, 4), Body("fourth"))));
    RawReply last;
    ASSERT_TRUE(p.Read(&last)) << c.what;
    EXPECT_EQ(last.header.callid(), 0x4444u) << c.what;
    EXPECT_EQ(TextOf(last), "fourth") << c.what;
  }
  EXPECT_TRUE(Serves());
}

// Keeps the context it is handed, for the test to act as its program.
class KeepProgram : public RpcProgram {
 public:
  static constexpr uint32_t kId = 7778;
  KeepProgram() : RpcProgram(kId) {}
  int Dispatch(RpcBinding* b, RpcCallContext* c, uint16_t, uint32_t, const char*) override {
    binding = b;
    ctx = c;
    return 0;
  }
  RpcBinding* binding = nullptr;
  RpcCallContext* ctx = nullptr;
};

void RecordStatus(void* arg, int32_t status) { *static_cast<int*>(arg) = status; }

TEST(BulkReadSteppedTest, ReadQueuedAfterItsConnectionFailedLeavesTheContextToItsProgram) {
  // Steps its own server on this thread: needs a process without the RPC
  // thread, whatever ran before.
  testutil::InFreshProcess([&] {
    ASSERT_FALSE(RpcStarted());
    GlobalDispatch::SetMyQid(GlobalDispatch::CpuQ_Rpc);
    SetupRpcSlabs();
    {
      KeepProgram program;  // outlives the server
      RpcServer server(false, nullptr);
      server.RegisterProgram(&program, GlobalDispatch::CpuQ_Rpc);
      int port = server.Listen(0, false);
      ASSERT_GT(port, 0);
      RawPeer p;
      ASSERT_TRUE(p.Connect(static_cast<uint16_t>(port)));
      std::string hdr;
      RawRequestHeader(KeepProgram::kId, 1, 5, 1).SerializeToString(&hdr);
      ASSERT_TRUE(p.Send(testing::RawFrameHead(hdr, Body("held"), 5000) + "0123456789"));
      for (int turns = 0; program.ctx == nullptr && turns < 100; turns++) server.RunOnce(100);
      ASSERT_NE(program.ctx, nullptr);
      RpcCallContext* ctx = program.ctx;
      ASSERT_EQ(ctx->state, RpcCallContext::WaitingForDataRead);
      // The connection fails while the program's read is still on its way.
      ctx->conn->Close(ErrConnectionClosed);
      EXPECT_EQ(ctx->state, RpcCallContext::CallFailed);
      RpcWorkArea wa;
      std::string buf(5000, '\0');
      struct iovec iov = {&buf[0], buf.size()};
      int status = -1;
      program.binding->ReadReplyData(ctx, 1, &iov, &RecordStatus, &status, &wa);
      for (int turns = 0; status == -1 && turns < 100; turns++) server.RunOnce(0);
      EXPECT_EQ(status, ErrBindingFailed);
      // Still the program's, which answers it as its contract says.
      EXPECT_FALSE(ctx->isFree);
      program.binding->ReleaseCallContext(ctx);
      EXPECT_TRUE(ctx->isFree);
    }
    GlobalDispatch::SetMyQid(0);
  });
}

TEST(BulkReadSteppedTest, ReadThatTimesOutLeavesTheContextToItsProgramUntilTheDataEnds) {
  // Steps its own server on this thread: needs a process without the RPC
  // thread, whatever ran before.
  testutil::InFreshProcess([&] {
    ASSERT_FALSE(RpcStarted());
    GlobalDispatch::SetMyQid(GlobalDispatch::CpuQ_Rpc);
    SetupRpcSlabs();
    ASSERT_TRUE(SetRpcTryTimeout(5));
    {
      KeepProgram program;  // outlives the server
      RpcServer server(false, nullptr);
      server.RegisterProgram(&program, GlobalDispatch::CpuQ_Rpc);
      int port = server.Listen(0, false);
      ASSERT_GT(port, 0);
      RawPeer p;
      ASSERT_TRUE(p.Connect(static_cast<uint16_t>(port)));
      std::string hdr;
      RawRequestHeader(KeepProgram::kId, 1, 6, 1).SerializeToString(&hdr);
      ASSERT_TRUE(p.Send(testing::RawFrameHead(hdr, Body("slow"), 5000) + "0123456789"));
      for (int turns = 0; program.ctx == nullptr && turns < 100; turns++) server.RunOnce(100);
      ASSERT_NE(program.ctx, nullptr);
      RpcCallContext* ctx = program.ctx;
      RpcWorkArea wa;
      std::string buf(5000, '\0');
      struct iovec iov = {&buf[0], buf.size()};
      int status = -1;
      program.binding->ReadReplyData(ctx, 1, &iov, &RecordStatus, &status, &wa);
      for (int turns = 0; turns < 20; turns++) server.RunOnce(0);
      EXPECT_EQ(status, -1);  // 10 of 5000 bytes came
      // The rest does not come within the try time-out.
      for (int ticks = 0; status == -1 && ticks < 20; ticks++) {
        RpcTickOnce();
        server.RunOnce(0);
      }
      for (int turns = 0; status == -1 && turns < 100; turns++) server.RunOnce(0);
      EXPECT_EQ(status, ErrRpcTimedOut);
      EXPECT_FALSE(ctx->isFree);
      // The program gives the call up while the data is still due; the
      // context is freed once, by the receive path, when more bytes come
      // and nobody reads them.
      program.binding->ReleaseCallContext(ctx);
      EXPECT_FALSE(ctx->isFree);
      ASSERT_TRUE(p.Send(std::string(100, 'x')));
      for (int turns = 0; !ctx->isFree && turns < 100; turns++) server.RunOnce(100);
      EXPECT_TRUE(ctx->isFree);
      EXPECT_TRUE(p.SeesClose());
    }
    GlobalDispatch::SetMyQid(0);
  });
}

}  // namespace
}  // namespace fs
}  // namespace vorn
