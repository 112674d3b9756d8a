#include <gtest/gtest.h>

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

}  // namespace
}  // namespace fs
}  // namespace vorn
