// The loop stepped one turn at a time on the test's own thread: no RPC
// thread, no timing.
#include <gtest/gtest.h>

#include "fs/rpc/dispatch.h"
#include "fs/rpc/rpc_testutil.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/synccall.h"
#include "testing/rpcpeer/testprogram.h"
#include "testing/testutil/fresh_process.h"

namespace vorn {
namespace fs {
namespace {

TEST(RpcRunOnceTest, ServesARequestTurnByTurn) {
  // Steps its own server on this thread: needs a process without the RPC
  // thread, whatever ran before.
  testutil::InFreshProcess([&] {
    ASSERT_FALSE(RpcStarted());
    GlobalDispatch::SetMyQid(GlobalDispatch::CpuQ_Rpc);
    SetupRpcSlabs();
    {
      testing::TestProgram program;  // outlives the server
      RpcServer server(false, nullptr);
      server.RegisterProgram(&program, GlobalDispatch::CpuQ_Rpc);
      int port = server.Listen(0, false);
      ASSERT_GT(port, 0);
      int s = RawConnect(static_cast<uint16_t>(port));
      RpcHeader h;
      h.set_version(1);
      h.set_epoch(3);
      h.set_prog_proc((testing::kTestProgram << 16) | testing::kEcho);
      h.set_seq(1);
      h.set_callid(1);
      h.set_is_request(true);
      ASSERT_TRUE(RawWriteAll(
          s, RawEncode(Serialize(h), Serialize(testing::TestMessage(5, "step")), "bulk")));
      // Accept, read, dispatch, reply: a handful of turns.
      int turns = 0;
      while (!RawWaitReadable(s, 0) && turns < 100) {
        server.RunOnce(100);
        turns++;
      }
      RawFrame f;
      ASSERT_TRUE(RawReadFrame(s, &f));
      RpcHeader body;
      ASSERT_TRUE(body.ParseFromString(f.body));
      EXPECT_EQ(body.aux_text(), "step");
      EXPECT_EQ(body.seq(), 4u);  // the request's bulk bytes
      EXPECT_EQ(f.bulk.size(), 5u);
      EXPECT_LT(turns, 100);
      close(s);
    }
    GlobalDispatch::SetMyQid(0);
  });
}

}  // namespace
}  // namespace fs
}  // namespace vorn
