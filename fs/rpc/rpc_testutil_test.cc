// The transport tests' own listeners: a port the system hands out again
// after an earlier test of the binary made a binding to it is never given
// to a test (that test would reach its server through the old binding, or
// get no binding at all under another cluster's name).
#include "fs/rpc/rpc_testutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fs/rpc/synccall.h"
#include "testing/testutil/bound_endpoint.h"

namespace vorn {
namespace fs {
namespace {

// n listeners at once: their sockets and ports (fewer when one fails).
std::vector<std::pair<int, uint16_t>> Listeners(int n) {
  std::vector<std::pair<int, uint16_t>> out;
  for (int i = 0; i < n; i++) {
    uint16_t port = 0;
    int s = RawListen(&port);
    if (s < 0) break;
    out.emplace_back(s, port);
  }
  return out;
}

TEST(RawListenTest, NeverHandsOutAPortThisProcessHasABindingTo) {
  ASSERT_GT(StartTestLayer(), 0);
  // Servers of earlier tests: bound under their clusters' names, then gone.
  constexpr int kOld = 32;
  std::set<uint16_t> stale;
  const auto old = Listeners(kOld);
  ASSERT_EQ(old.size(), size_t{kOld});
  for (const auto& [s, port] : old) {
    std::string name = "gone" + std::to_string(port);
    ASSERT_NE(CreateBindingFor(kLoopback, port, name.c_str(), 1), nullptr);
    EXPECT_TRUE(testutil::HasBindingTo(kLoopback, port));
    stale.insert(port);
    close(s);
  }
  // The cause of the failures this prevents: another cluster's name at a
  // port bound under one gets no binding.
  EXPECT_EQ(CreateBindingFor(kLoopback, *stale.begin(), "another", 1), nullptr);

  const auto fresh = Listeners(kOld);
  ASSERT_EQ(fresh.size(), size_t{kOld});
  for (const auto& [s, port] : fresh) {
    EXPECT_EQ(stale.count(port), 0u) << port;
    EXPECT_FALSE(testutil::HasBindingTo(kLoopback, port)) << port;
    close(s);
  }
}

}  // namespace
}  // namespace fs
}  // namespace vorn
