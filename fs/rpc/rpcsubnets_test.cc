#include "fs/rpc/rpcsubnets.h"

#include <gtest/gtest.h>

namespace vorn {
namespace fs {
namespace {

constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

TEST(RpcSubnetsTest, ParseAndMatch) {
  uint32_t prefixes[4];
  uint8_t shifts[4];
  ASSERT_EQ(ParseSubnets("10.0.0.0/8,192.168.1.0/24", prefixes, shifts, 4), 2);
  EXPECT_EQ(prefixes[0], 10u);
  EXPECT_EQ(shifts[0], 24);
  EXPECT_EQ(prefixes[1], Ip(192, 168, 1, 0) >> 8);
  EXPECT_EQ(prefixes[2], 0u);  // end mark
  EXPECT_TRUE(MatchesSubnets(Ip(10, 9, 8, 7), prefixes, shifts, 4));
  EXPECT_TRUE(MatchesSubnets(Ip(192, 168, 1, 77), prefixes, shifts, 4));
  EXPECT_FALSE(MatchesSubnets(Ip(172, 16, 0, 1), prefixes, shifts, 4));
  EXPECT_FALSE(MatchesSubnets(Ip(192, 168, 2, 1), prefixes, shifts, 4));

  // Missing parts count as zero.
  ASSERT_EQ(ParseSubnets("10/8", prefixes, shifts, 4), 1);
  EXPECT_EQ(prefixes[0], 10u);

  // An entry without a length ends the parse: the empty filter matches all.
  EXPECT_EQ(ParseSubnets("10.0.0.0", prefixes, shifts, 4), 0);
  EXPECT_TRUE(MatchesSubnets(Ip(172, 16, 0, 1), prefixes, shifts, 4));
  EXPECT_EQ(ParseSubnets("10.0.0.0/8,1.2.3.4/33,11.0.0.0/8", prefixes, shifts, 4), 1);

  // At most `capacity` entries, without an end mark when full.
  EXPECT_EQ(ParseSubnets("1.0.0.0/8,2.0.0.0/8,3.0.0.0/8,4.0.0.0/8,5.0.0.0/8", prefixes, shifts, 4),
            4);
  EXPECT_TRUE(MatchesSubnets(Ip(4, 1, 1, 1), prefixes, shifts, 4));
  EXPECT_FALSE(MatchesSubnets(Ip(5, 1, 1, 1), prefixes, shifts, 4));
}

TEST(RpcSubnetsTest, Loopback) {
  EXPECT_TRUE(IsLoopback(Ip(127, 0, 0, 1)));
  EXPECT_TRUE(IsLoopback(Ip(127, 200, 0, 9)));
  EXPECT_FALSE(IsLoopback(Ip(128, 0, 0, 1)));
}

}  // namespace
}  // namespace fs
}  // namespace vorn
