#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fs/rpc/dispatch.h"
#include "fs/rpc/rpc_testutil.h"
#include "fs/rpc/rpcadminserver.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/secureserver.h"
#include "fs/rpc/synccall.h"
#include "testing/rpcpeer/testprogram.h"
#include "testing/testutil/fresh_process.h"
#include "testing/testutil/no_free_descriptor.h"

namespace vorn {
namespace fs {
namespace {

// The layer starts once per process: the test needs one where it has not.
TEST(RpcStartTest, FailedListenLeavesTheLayerNotStartedThenStartsOnce) {
  testutil::InFreshProcess([] {
    ASSERT_FALSE(RpcStarted());
    uint16_t busy = 0;
    int ls = RawListen(&busy);
    ASSERT_GE(ls, 0);
    int rc = RpcInit(busy, nullptr);
    EXPECT_LT(rc, 0);  // the negative socket error
    EXPECT_FALSE(RpcStarted());
    EXPECT_EQ(g_RpcListenPort.load(), 0);
    close(ls);
    int port = StartTestLayer();
    ASSERT_GT(port, 0);
    EXPECT_TRUE(RpcStarted());
    EXPECT_EQ(g_RpcListenPort.load(), port);
    // Later starts return the first port and start nothing.
    EXPECT_EQ(RpcInit(0, nullptr), port);
    EXPECT_EQ(RpcStart(1234, nullptr, 0, nullptr), port);
  });
}

// A start without a descriptor left fails with EMFILE instead of ending the
// process, and leaves nothing that keeps the next start from running.
TEST(RpcStartTest, AStartWithoutADescriptorFailsThenTheNextStarts) {
  testutil::InFreshProcess([] {
    // The sanitizers' type checks take a descriptor (a pipe) the first time
    // they meet an object's type: the start's types are met here first.
    {
      RpcServer warm(false, nullptr);
      warm.RegisterProgram(rpc::RpcAdminServer::Instance(), GlobalDispatch::CpuQ_Rpc);
      warm.RegisterProgram(rpc::SecureServer::Instance(), GlobalDispatch::CpuQ_Rpc);
    }
    {
      testutil::NoFreeDescriptor none;
      ASSERT_TRUE(none.ok());
      EXPECT_EQ(RpcInitLocal(), -EMFILE);
      EXPECT_EQ(RpcInitLocal(), -EMFILE);
    }
    EXPECT_FALSE(RpcStarted());
    int port = RpcInitLocal();
    ASSERT_GT(port, 0);
    EXPECT_TRUE(RpcStarted());
    EXPECT_EQ(RpcInit(0, nullptr), port);
    int s = RawConnect(static_cast<uint16_t>(port));
    EXPECT_GE(s, 0);
    if (s >= 0) close(s);
  });
}

// A call whose binding must connect first, made while no descriptor is
// free, fails at once with the connect's EMFILE; the binding connects at
// its next call.
TEST(RpcStartTest, ACallThatCannotConnectForWantOfADescriptorFailsWithEmfile) {
  testutil::InFreshProcess([] {
    ASSERT_GT(StartTestLayer(), 0);
    PeerProcess warm, peer;
    uint16_t warmPort = warm.Start();
    uint16_t port = peer.Start();
    ASSERT_NE(warmPort, 0);
    ASSERT_NE(port, 0);
    RpcHeader req = testing::TestMessage(0, "x");
    RpcHeader resp;
    // The call's own types are met once with descriptors to spare (the
    // sanitizers' checks need one the first time).
    ASSERT_EQ(RpcSendAndWait(CreateBindingFor(kLoopback, warmPort, nullptr, 1),
                             testing::kTestProgram, testing::kEcho, &req, 0, nullptr, &resp, 0,
                             nullptr, nullptr, nullptr),
              0);
    RpcBinding* b = CreateBindingFor(kLoopback, port, nullptr, 1);
    int rc = 0;
    {
      testutil::NoFreeDescriptor none;
      ASSERT_TRUE(none.ok());
      rc = RpcSendAndWait(b, testing::kTestProgram, testing::kEcho, &req, 0, nullptr, &resp, 0,
                          nullptr, nullptr, nullptr);
    }
    EXPECT_EQ(rc, EMFILE);
    EXPECT_EQ(RpcSendAndWait(b, testing::kTestProgram, testing::kEcho, &req, 0, nullptr, &resp, 0,
                             nullptr, nullptr, nullptr),
              0);
  });
}

// The local addresses (host order) of the TCP sockets listening on `port`.
std::vector<uint32_t> ListenersOn(uint16_t port) {
  std::vector<uint32_t> out;
  FILE* f = fopen("/proc/net/tcp", "r");
  if (f == nullptr) return out;
  char line[512];
  while (fgets(line, sizeof(line), f) != nullptr) {
    unsigned slot, ip, p, rip, rp, st;
    if (sscanf(line, " %u: %8X:%4X %8X:%4X %2X", &slot, &ip, &p, &rip, &rp, &st) == 6 &&
        st == 0x0A && p == port) {
      out.push_back(ntohl(ip));
    }
  }
  fclose(f);
  return out;
}

TEST(RpcStartTest, AClientListensOnLoopbackOnlyAServerEverywhere) {
  // Nobody calls a client, so its listener is no wider than its host; a
  // process that serves programs of its own listens where its callers are.
  PeerProcess client, server;
  uint16_t cport = client.Start(0, "client");
  uint16_t sport = server.Start(0);
  ASSERT_NE(cport, 0);
  ASSERT_NE(sport, 0);
  EXPECT_EQ(ListenersOn(cport), std::vector<uint32_t>{kLoopback});
  EXPECT_EQ(ListenersOn(sport), std::vector<uint32_t>{0});
}

}  // namespace
}  // namespace fs
}  // namespace vorn
