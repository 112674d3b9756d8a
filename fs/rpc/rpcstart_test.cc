#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fs/rpc/rpc_testutil.h"
#include "fs/rpc/synccall.h"
#include "testing/testutil/fresh_process.h"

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
