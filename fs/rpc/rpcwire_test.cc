/*
 * Pins the preamble layout byte by byte, the limits CheckPreamble enforces, and the agreement of
 * XorBytes with a plain byte loop. Expected bytes and limits are written out as literals, so an
 * encoder and decoder that drift together, or a changed constant, still fail here.
 */
#include "fs/rpc/rpcwire.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vorn {
namespace fs {
namespace {

TEST(RpcWireTest, PreambleByteOrders) {
  Preamble p;
  p.totalLen = 0x01020304;
  p.hdrLen = 0x0a0b;
  p.reqLen = 0x112233;
  p.hdrXor = 0xaa;
  p.bodyXor = 0x55;
  uint8_t b[15];
  EncodePreamble(p, false, b);
  const uint8_t ordinary[11] = {1, 2, 3, 4, 0x0a, 0x0b, 0x33, 0x22, 0x11, 0xaa, 0x55};
  EXPECT_EQ(memcmp(b, ordinary, 11), 0);

  p.encrypted = true;
  p.ticketLen = 70000;  // carried at its full 24-bit width
  EncodePreamble(p, true, b);
  // 70000 is 0x011170, so its little-endian bytes are 70 11 01.
  const uint8_t secure[15] = {1,    2,    3,    4,    1,    0x70, 0x11, 0x01,
                              0x0a, 0x0b, 0x33, 0x22, 0x11, 0xaa, 0x55};
  EXPECT_EQ(memcmp(b, secure, 15), 0);
  Preamble q;
  DecodePreamble(b, true, &q);
  EXPECT_EQ(q.totalLen, p.totalLen);
  EXPECT_TRUE(q.encrypted);
  EXPECT_EQ(q.ticketLen, 70000u);
  EXPECT_EQ(q.hdrLen, p.hdrLen);
  EXPECT_EQ(q.reqLen, p.reqLen);
  EXPECT_EQ(q.hdrXor, 0xaa);
  EXPECT_EQ(q.bodyXor, 0x55);

  // A value below 256: three zero bytes then the value (BE); the value then
  // two zero bytes (LE).
  Preamble small;
  small.totalLen = 17;
  small.hdrLen = 10;
  small.reqLen = 200;
  EncodePreamble(small, false, b);
  const uint8_t s[9] = {0, 0, 0, 17, 0, 10, 200, 0, 0};
  EXPECT_EQ(memcmp(b, s, 9), 0);
}

TEST(RpcWireTest, PreambleChecks) {
  // In the 200-byte rows 200 - 7 = 193 bytes follow the preamble, so a 150-byte header leaves room
  // for a request of 43 but not 44. In the secure rows 21 - 11 = 10, which the header uses up, so
  // a single ticket byte is too many.
  struct Row {
    uint32_t total, hdr, req, ticket;
    bool secure;
    PreambleCheck want;
  } rows[] = {
      {0, 0, 0, 0, false, kPreambleWakeUp},
      {11, 10, 0, 0, false, kPreambleBadTotal},
      {0x82010008, 10, 0, 0, false, kPreambleBadTotal},
      {12, 10, 0, 0, false, kPreambleBadSum},  // passes the first check only
      {16, 10, 0, 0, false, kPreambleBadSum},
      {17, 10, 0, 0, false, kPreambleOk},  // the smallest valid message
      {17, 9, 0, 0, false, kPreambleBadHdrLen},
      {200, 151, 0, 0, false, kPreambleBadHdrLen},
      {200, 150, 43, 0, false, kPreambleOk},
      {200, 150, 44, 0, false, kPreambleBadSum},
      {21, 10, 0, 0, true, kPreambleOk},
      {21, 10, 0, 1, true, kPreambleBadSum},
      {0x82010007, 10, 0, 0, false, kPreambleBadBulk},  // bulk over 2^31 - 1
      {0x80000010, 10, 0, 0, false, kPreambleOk},
  };
  for (const Row& r : rows) {
    Preamble p;
    p.totalLen = r.total;
    p.hdrLen = r.hdr;
    p.reqLen = r.req;
    p.ticketLen = r.ticket;
    EXPECT_EQ(CheckPreamble(p, r.secure), r.want) << r.total << " " << r.hdr << " " << r.req;
  }
  Preamble p;
  p.totalLen = 0x80000010;
  p.hdrLen = 10;
  // 17 is the 7 preamble bytes after totalLen plus the header's 10. The result, 0x7FFFFFFF, is the
  // largest bulk length CheckPreamble accepts.
  EXPECT_EQ(BulkLength(p, false), 0x80000010u - 17);
}

TEST(RpcWireTest, XorOfRanges) {
  EXPECT_EQ(XorBytes(nullptr, 0), 0);
  const uint8_t body[] = {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
  // Nine 0xff bytes cancel down to one: 0x08 ^ 0xff ^ 0x01 = 0xf6. The 11 bytes take one
  // eight-byte step and a tail of three.
  EXPECT_EQ(XorBytes(body, sizeof(body)), 0xf6);
  uint8_t big[1000];
  for (int i = 0; i < 1000; i++) big[i] = static_cast<uint8_t>(i * 37);
  uint8_t x = 0;
  // x is the byte-wise XOR of the first n bytes. Growing n by one meets each tail length from 0 to
  // 7.
  for (int n = 0; n < 1000; n++) {
    EXPECT_EQ(XorBytes(big, n), x) << n;
    x ^= big[n];
  }
}

}  // namespace
}  // namespace fs
}  // namespace vorn
