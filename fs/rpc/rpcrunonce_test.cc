// The loop stepped one turn at a time on the test's own thread: no RPC
// thread, no timing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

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

// The descriptor from `from` to `to` that links to `target`, or -1.
int DescriptorOf(const char* target, int from, int to) {
  for (int n = from; n <= to; n++) {
    char path[64], link[256];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", n);
    ssize_t k = readlink(path, link, sizeof(link) - 1);
    if (k < 0) continue;
    link[k] = '\0';
    if (strcmp(link, target) == 0) return n;
  }
  return -1;
}

// Out of descriptors, the loop gives a waiting connection up through its
// spare descriptor. When even the spare cannot be had again, the listen
// socket rests instead of waking every turn, and comes back (spare and all)
// after a pause.
TEST(RpcRunOnceTest, ListenSocketsRestWhileNoSpareDescriptorCanBeHad) {
  testutil::InFreshProcess([&] {
    ASSERT_FALSE(RpcStarted());
    GlobalDispatch::SetMyQid(GlobalDispatch::CpuQ_Rpc);
    SetupRpcSlabs();
    {
      int first = open("/dev/null", O_RDONLY | O_CLOEXEC);
      ASSERT_GE(first, 0);
      close(first);
      RpcServer server(false, nullptr);
      int port = server.Listen(0, false);
      ASSERT_GT(port, 0);
      int listenSock = -1;
      for (int n = first; n < first + 8 && listenSock < 0; n++) {
        if (server.ListenSocketIndex(n) >= 0) listenSock = n;
      }
      ASSERT_GE(listenSock, 0);
      // The server's own descriptors come first, the spare among them.
      const int spare = DescriptorOf("/dev/null", first, listenSock);
      ASSERT_GE(spare, 0);
      int c = RawConnect(static_cast<uint16_t>(port));
      ASSERT_GE(c, 0);
      // Every descriptor below the spare's is taken, and the limit is the
      // spare's number: once given up, the spare cannot be had again.
      for (int n = 0; n < spare; n++) ASSERT_GE(fcntl(n, F_GETFD), 0) << n;
      struct rlimit saved, low;
      ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
      low = saved;
      low.rlim_cur = static_cast<rlim_t>(spare);
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
      server.RunOnce(0);
      // Checked once descriptors are back: a failing check needs some.
      const bool watched = server.sets()->In(listenSock, SocketSets::kRead);
      const int accepted = server.sets()->Count(SocketSets::kAccepted);
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
      EXPECT_FALSE(watched);
      EXPECT_EQ(accepted, 0);
      // After the pause the listen socket is back and its backlog served.
      for (int turns = 0; turns < 100 && server.sets()->Count(SocketSets::kAccepted) == 0;
           turns++) {
        server.RunOnce(100);
      }
      EXPECT_TRUE(server.sets()->In(listenSock, SocketSets::kRead));
      EXPECT_EQ(server.sets()->Count(SocketSets::kAccepted), 1);
      close(c);
    }
    GlobalDispatch::SetMyQid(0);
  });
}

}  // namespace
}  // namespace fs
}  // namespace vorn
