// Calls between two processes on 127.0.0.1: this test process (the RPC
// layer started once) and the peer process serving the test program.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fs/rpc/rpc_testutil.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/rpc/synccall.h"
#include "testing/rpcpeer/testprogram.h"

namespace vorn {
namespace fs {
namespace {

using testing::Checksum;
using testing::FillPattern;
using testing::kTestProgram;
using testing::TestMessage;

class TwoProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(RpcInit(0, nullptr), 0);
    port_ = peer_.Start();
    ASSERT_NE(port_, 0);
    binding_ = CreateBindingFor(kLoopback, port_, nullptr, 1);
    ASSERT_NE(binding_, nullptr);
  }

  // One echo call with n request and m reply bulk bytes; checks every byte.
  int Echo(size_t n, size_t m, uint32_t seed, const std::string& text = "hello") {
    std::vector<char> out(n), in(m);
    FillPattern(out.data(), n, seed * 3);
    struct iovec reqIov = {out.data(), n};
    struct iovec respIov = {in.data(), m};
    RpcHeader req = TestMessage(static_cast<uint32_t>(m), text, seed);
    RpcHeader resp;
    int rc = RpcSendAndWait(binding_, kTestProgram, testing::kEcho, &req, n > 0 ? 1 : 0, &reqIov,
                            &resp, m > 0 ? 1 : 0, &respIov, nullptr, nullptr);
    if (rc != 0) return rc;
    EXPECT_EQ(resp.aux_text(), text);
    EXPECT_EQ(resp.seq(), n);
    EXPECT_EQ(resp.callid(), Checksum(out.data(), n));
    std::vector<char> want(m);
    FillPattern(want.data(), m, seed);
    EXPECT_TRUE(want == in) << "reply bulk of " << m;
    return 0;
  }

  PeerProcess peer_;
  uint16_t port_ = 0;
  RpcBinding* binding_ = nullptr;
};

TEST_F(TwoProcessTest, CallsWithBulkDataBothWaysFromManyThreads) {
  EXPECT_EQ(Echo(0, 0, 1), 0);
  EXPECT_EQ(Echo(100000, 0, 2), 0);
  EXPECT_EQ(Echo(0, 1 << 20, 3), 0);
  EXPECT_EQ(Echo(3 << 20, 2 << 20, 4), 0);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 16; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; i++) {
        size_t n = (static_cast<size_t>(t) * 7919 + i * 104729) % 70000;
        size_t m = (static_cast<size_t>(t) * 104729 + i * 7919) % 50000;
        if (i % 3 == 0) n = 0;
        if (i % 4 == 0) m = 0;
        if (Echo(n, m, static_cast<uint32_t>(t * 1000 + i), std::string(i, 'x')) != 0) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
