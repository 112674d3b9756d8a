// The transport tests' own listeners: a port the system hands out again
// after an earlier test of the binary made a binding to it is never given
// to a test (that test would reach its server through the old binding, or
// get no binding at all under another cluster's name).
#include "fs/rpc/rpc_testutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "fs/rpc/synccall.h"
#include "testing/testutil/bound_endpoint.h"

namespace vorn {
namespace fs {
namespace {

TEST(RawListenTest, NeverHandsOutAPortThisProcessHasABindingTo) {
  ASSERT_GT(StartTestLayer(), 0);
  // Servers of earlier tests: bound under their clusters' names, then gone.
  constexpr int kOld = 32;
  std::vector<int> old;
  std::set<uint16_t> stale;
  for (int i = 0; i < kOld; i++) {
    uint16_t port = 0;
    int s = RawListen(&port);
    ASSERT_GE(s, 0);
    old.push_back(s);
    std::string name = "gone" + std::to_string(i);
    ASSERT_NE(CreateBindingFor(kLoopback, port, name.c_str(), 1), nullptr);
    EXPECT_TRUE(testutil::HasBindingTo(kLoopback, port));
    stale.insert(port);
  }
  for (int s : old) close(s);
  // The cause of the failures this prevents: another cluster's name at a
  // port bound under one gets no binding.
  EXPECT_EQ(CreateBindingFor(kLoopback, *stale.begin(), "another", 1), nullptr);

  std::vector<int> fresh;
  for (int i = 0; i < kOld; i++) {
    uint16_t port = 0;
    int s = RawListen(&port);
    ASSERT_GE(s, 0);
    fresh.push_back(s);
    EXPECT_EQ(stale.count(port), 0u) << port;
    EXPECT_FALSE(testutil::HasBindingTo(kLoopback, port)) << port;
  }
  for (int s : fresh) close(s);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
