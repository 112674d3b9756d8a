/*
 * Checks the address and port helpers against fixed values, against the system's inet_pton and
 * through a real protobuf message. Refused input is tested with a marker in the output variable,
 * which has to survive the call.
 */
#include "fs/proto/ipv4.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "fs/proto/common.pb.h"

namespace vorn {
namespace fs {
namespace {

TEST(Ipv4, FirstOctetIsTheMostSignificantByte) {
  struct Case {
    uint32_t ip;
    const char* text;
    int32_t wire;
  } cases[] = {
      {Ipv4FromOctets(10, 1, 2, 3), "10.1.2.3", 0x0A010203},
      {Ipv4FromOctets(127, 0, 0, 1), "127.0.0.1", 0x7F000001},
      {Ipv4FromOctets(192, 168, 1, 5), "192.168.1.5", static_cast<int32_t>(0xC0A80105u)},
      {Ipv4FromOctets(128, 0, 0, 0), "128.0.0.0", INT32_MIN},
      {Ipv4FromOctets(255, 255, 255, 255), "255.255.255.255", -1},
      {0, "0.0.0.0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Ipv4ToString(c.ip), c.text);
    EXPECT_EQ(Ipv4ToWire(c.ip), c.wire);
    EXPECT_EQ(Ipv4FromWire(c.wire), c.ip);
    uint32_t parsed = 0;
    ASSERT_TRUE(ParseIpv4(c.text, &parsed));
    EXPECT_EQ(parsed, c.ip);
    // The system's own parser agrees, once its network order is undone.
    in_addr sys;
    ASSERT_EQ(inet_pton(AF_INET, c.text, &sys), 1);
    EXPECT_EQ(ntohl(sys.s_addr), c.ip);
  }
  // Ties the constant that sizes the formatting buffer to the longest text there is.
  EXPECT_EQ(Ipv4ToString(0xFFFFFFFFu).size(), kMaxIpv4TextLen);
}

TEST(Ipv4, NegativeWireAddressesSurviveTheMessage) {
  IPAddress a;
  a.set_ip(Ipv4ToWire(Ipv4FromOctets(192, 168, 1, 5)));
  IPAddress b;
  ASSERT_TRUE(b.ParseFromString(a.SerializeAsString()));
  EXPECT_EQ(Ipv4ToString(Ipv4FromWire(b.ip())), "192.168.1.5");
}

TEST(Ipv4, ParseRefusesAnythingButFourOctets) {
  const char* bad[] = {"",         "1.2.3",      "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ",
                       " 1.2.3.4", "1.2..4",     "1.2.3.",    "-1.2.3.4",  "0x1.2.3.4",
                       "1.2.3.a",  "0001.2.3.4", "1,2,3,4",   "1.2.3.4/8"};
  for (const char* t : bad) {
    uint32_t ip = 77;
    EXPECT_FALSE(ParseIpv4(t, &ip)) << t;
    EXPECT_EQ(ip, 77u);
  }
  uint32_t ip = 0;
  // Leading zeros are accepted and read as decimal, so 010 is 10 and not octal 8.
  EXPECT_TRUE(ParseIpv4("010.001.000.255", &ip));
  EXPECT_EQ(ip, Ipv4FromOctets(10, 1, 0, 255));
}

TEST(Ipv4, LoopbackAndPorts) {
  EXPECT_TRUE(IsLoopbackIpv4(Ipv4FromOctets(127, 255, 0, 9)));
  EXPECT_FALSE(IsLoopbackIpv4(Ipv4FromOctets(128, 0, 0, 1)));
  // Only the top byte decides; a 127 further down does not make a loopback address.
  EXPECT_FALSE(IsLoopbackIpv4(Ipv4FromOctets(10, 127, 0, 1)));

  struct Case {
    int32_t wire;
    bool ok;
  } cases[] = {{1, true},      {5660, true}, {65535, true},     {0, false},
               {65536, false}, {-1, false},  {INT32_MIN, false}};
  for (const Case& c : cases) {
    // The 9 shows that a refused value leaves the port alone. Without the range check, narrowing
    // to 16 bits would turn 65536 into 0 and -1 into 65535.
    uint16_t port = 9;
    EXPECT_EQ(PortFromWire(c.wire, &port), c.ok) << c.wire;
    EXPECT_EQ(port, c.ok ? static_cast<uint16_t>(c.wire) : 9);
  }
}

}  // namespace
}  // namespace fs
}  // namespace vorn
