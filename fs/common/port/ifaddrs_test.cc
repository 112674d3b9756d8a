/*
 * Expects the host's list to hold the loopback address, named and marked up; htonl is needed
 * because the entries keep addresses in network byte order.
 */
#include "fs/common/port/ifaddrs.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace vorn {
namespace port {
namespace {

TEST(IfAddrsTest, ListsLoopbackUpAndIpv4Only) {
  std::vector<InterfaceAddr> list;
  ASSERT_EQ(GetIfAddrs(&list), 0);
  bool loopback = false;
  for (const auto& a : list) {
    if (a.ipv4 == htonl(INADDR_LOOPBACK)) {
      loopback = true;
      EXPECT_TRUE(a.flags & kIfUp);
      EXPECT_FALSE(a.name.empty());
    }
  }
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace port
}  // namespace vorn
