#include "fs/client/fileclient/cc/core/libstart.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/common/gtrace.h"
#include "fs/rpc/synccall.h"
#include "testing/testutil/fresh_process.h"

namespace vorn {
namespace fs {
namespace {

// Restores what a configuration changes. The library is started first, so
// that what is restored is the started library's state whichever test of
// the process started it.
class ClientConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(InitFileClient(), 0);
    tryTimeout_ = g_RpcTryTimeout.load();
    for (uint8_t m : kClientTraceModules) levels_.push_back(TraceModuleLevel(m));
    unsetenv(kCidCacheExpiryEnv);
    userBuf_ = g_UserBufSize.load();
    groupBuf_ = g_GroupBufSize.load();
  }
  void TearDown() override {
    g_UserBufSize.store(userBuf_);
    g_GroupBufSize.store(groupBuf_);
    SetRpcTryTimeout(tryTimeout_);
    for (size_t i = 0; i < levels_.size(); ++i)
      SetTrace(kClientTraceModules[i], levels_[i], nullptr, nullptr);
    g_GTrace.SetContinuousMode(0);
    unsetenv(kCidCacheExpiryEnv);
    SetCidCacheExpiry(kDefaultCidCacheExpirySecs);
    g_LocalIoEnabled.store(true);
  }
  int tryTimeout_ = 0;
  int32_t userBuf_ = 0, groupBuf_ = 0;
  std::vector<int> levels_;
};

TEST_F(ClientConfigTest, PagesAndTimeOuts) {
  struct Case {
    int pages, rpcTimeout;
    int wantPages, wantTry;
  } cases[] = {
      {0, 0, 0, 77}, {1, 30, 512, 77}, {100, 31, 512, 9}, {511, 300, 512, 99}, {600, 905, 600, 99}};
  ASSERT_TRUE(SetRpcTryTimeout(77));
  for (const Case& c : cases) {
    ClientConfig cfg;
    cfg.pages = c.pages;
    cfg.rpcTimeout = c.rpcTimeout;
    EXPECT_EQ(InitClientConfig(cfg), 0);
    EXPECT_EQ(g_Pages.load(), c.wantPages) << c.pages;
    EXPECT_EQ(g_RpcTryTimeout.load(), c.wantTry) << c.rpcTimeout;
  }
}

TEST_F(ClientConfigTest, TraceLevelsApplyToTheClientModulesOnly) {
  ClientConfig cfg;
  cfg.traceLevel = "bogus";
  const int before = TraceModuleLevel(TraceModule::Cidcache);
  InitClientConfig(cfg);
  EXPECT_EQ(TraceModuleLevel(TraceModule::Cidcache), before);
  const int rpc = TraceModuleLevel(TraceModule::RPC);
  cfg.traceLevel = "debug";
  InitClientConfig(cfg);
  for (uint8_t m : kClientTraceModules) EXPECT_EQ(TraceModuleLevel(m), TraceLevel::Debug) << int(m);
  EXPECT_EQ(TraceModuleLevel(TraceModule::RPC), rpc);
}

// Every thread of a client traces into the one buffer, and the first records
// allocate its area: unlocked, two first records at once lose an area.
TEST_F(ClientConfigTest, TheTraceBufferIsLocked) {
  ASSERT_EQ(InitFileClient(), 0);
  ASSERT_NE(g_GTrace.buffer(0), nullptr);
  EXPECT_TRUE(g_GTrace.buffer(0)->locked());
}

TEST_F(ClientConfigTest, SizesExpiryAndFlags) {
  ClientConfig cfg;
  cfg.remoteOnly = true;
  cfg.putBufferThresholdMB = 64;
  cfg.putBufferFlushIntervalSecs = 7;
  cfg.bulkLoaderQueueMB = 4096;  // past what 32 bits hold in bytes
  setenv(kCidCacheExpiryEnv, "120", 1);
  InitClientConfig(cfg);
  EXPECT_FALSE(g_LocalIoEnabled.load());
  EXPECT_EQ(g_PutBufferMemoryThreshold.load(), 64ull << 20);
  EXPECT_EQ(g_PutBufferFlushInterval.load(), 7);
  EXPECT_EQ(g_BulkLoaderQueueBytes.load(), 4096ull << 20);
  EXPECT_EQ(g_CidCacheExpiry.load(), 120);
  setenv(kCidCacheExpiryEnv, "soon", 1);  // no digits: never expire
  InitClientConfig(ClientConfig());
  EXPECT_EQ(g_CidCacheExpiry.load(), 0);
  // Values of 0 keep what was set.
  EXPECT_EQ(g_PutBufferFlushInterval.load(), 7);
}

// A process that never applies a configuration (a key-value store client)
// aggregates its writes, as one configured with the defaults does.
TEST(LibStartDefaults, WriteAggregationStartsOn) {
  testutil::InFreshProcess([] { EXPECT_TRUE(g_AggregateWrites.load()); });
  EXPECT_TRUE(ClientConfig().aggregateWrites);
}

TEST_F(ClientConfigTest, AnExpiryOutOfRangeKeepsTheCurrentOne) {
  struct Case {
    const char* text;
    int32_t want;
  } cases[] = {
      {"-1", kDefaultCidCacheExpirySecs},
      {"-43200", kDefaultCidCacheExpirySecs},
      {"2147483648", kDefaultCidCacheExpirySecs},
      {"99999999999999999999999", kDefaultCidCacheExpirySecs},
      {"2147483647", INT32_MAX},
      {"0", 0},
      {"90s", 90},
  };
  for (const Case& c : cases) {
    SetCidCacheExpiry(kDefaultCidCacheExpirySecs);
    setenv(kCidCacheExpiryEnv, c.text, 1);
    EXPECT_EQ(InitClientConfig(ClientConfig()), 0);
    EXPECT_EQ(g_CidCacheExpiry.load(), c.want) << c.text;
  }
}

TEST_F(ClientConfigTest, LookupBuffersStartAtTheSystemsSizes) {
  struct Case {
    long user, group;
    int32_t wantUser, wantGroup;
  } cases[] = {
      {4096, 2048, 4096, 2048},
      {0, -1, 4096, 2048},         // no answer: the sizes stay
      {1L << 40, 512, 4096, 512},  // past 32 bits: stays
      {100, 1L << 40, 100, 512},
  };
  for (const Case& c : cases) {
    ApplyLookupBufferSizes(c.user, c.group);
    EXPECT_EQ(g_UserBufSize.load(), c.wantUser) << c.user;
    EXPECT_EQ(g_GroupBufSize.load(), c.wantGroup) << c.group;
  }
  g_UserBufSize.store(1);
  g_GroupBufSize.store(1);
  InitClientConfig(ClientConfig());
  const long pw = sysconf(_SC_GETPW_R_SIZE_MAX), gr = sysconf(_SC_GETGR_R_SIZE_MAX);
  EXPECT_EQ(g_UserBufSize.load(), pw > 0 ? pw : 1);
  EXPECT_EQ(g_GroupBufSize.load(), gr > 0 ? gr : 1);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
