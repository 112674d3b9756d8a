// The serving side against raw TCP clients written in the test: malformed
// frames close the connection with their status while the server keeps
// serving others; well-formed requests in every read path are answered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fs/rpc/rpc_testutil.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpcstats.h"
#include "fs/rpc/synccall.h"
#include "testing/rpcpeer/testprogram.h"

namespace vorn {
namespace fs {
namespace {

using testing::Checksum;
using testing::kTestProgram;
using testing::TestMessage;

RpcHeader RequestHeader(uint16_t prog, uint16_t proc, uint64_t seq = 1) {
  RpcHeader h;
  h.set_version(1);
  h.set_epoch(77);
  h.set_prog_proc((uint32_t{prog} << 16) | proc);
  h.set_seq(seq);
  h.set_callid(static_cast<uint32_t>(seq) + 100);
  h.set_is_request(true);
  h.set_conn_id(9);
  return h;
}

std::string EchoRequest(uint64_t seq, uint32_t replyBulk, const std::string& text,
                        const std::string& bulk) {
  return RawEncode(Serialize(RequestHeader(kTestProgram, testing::kEcho, seq)),
                   Serialize(TestMessage(replyBulk, text)), bulk);
}

// Reads one reply and checks that it answers request `seq`.
void ExpectEchoReply(int s, uint64_t seq, const std::string& text, size_t bulkIn,
                     const std::string& sentBulk) {
  RawFrame f;
  ASSERT_TRUE(RawReadFrame(s, &f));
  EXPECT_EQ(f.hdrXor, RawXor(f.header));
  EXPECT_EQ(f.bodyXor, RawXor(f.body));
  RpcHeader h;
  ASSERT_TRUE(h.ParseFromString(f.header));
  EXPECT_FALSE(h.is_request());
  EXPECT_EQ(h.epoch(), 77u);
  EXPECT_EQ(h.seq(), seq);
  EXPECT_EQ(h.callid(), seq + 100);
  EXPECT_EQ(h.conn_id(), 9u);
  EXPECT_EQ(h.prog_proc(), (kTestProgram << 16) | testing::kEcho);
  RpcHeader body;
  ASSERT_TRUE(body.ParseFromString(f.body));
  EXPECT_EQ(body.aux_text(), text);
  EXPECT_EQ(body.seq(), sentBulk.size());
  EXPECT_EQ(body.callid(), Checksum(sentBulk.data(), sentBulk.size()));
  EXPECT_EQ(f.bulk.size(), bulkIn);
}

class RpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = static_cast<uint16_t>(StartTestLayer());
    ASSERT_GT(port_, 0);
  }
  uint16_t port_ = 0;
};

TEST_F(RpcServerTest, EveryReadPathAnswers) {
  int s = RawConnect(port_);
  ASSERT_GE(s, 0);
  struct Case {
    std::string text;
    std::string bulk;
    uint32_t replyBulk;
  } cases[] = {
      {"small", "", 0},
      {"whole message", std::string(1000, 'a'), 300},  // read in one step
      {"head then data", std::string(20000, 'b'), 5000},
      {std::string(3000, 't'), "", 0},  // ticket and header first, then the body
      {std::string(3000, 'u'), std::string(70000, 'c'), 70000},
  };
  uint64_t seq = 1;
  for (const Case& c : cases) {
    ASSERT_TRUE(RawWriteAll(s, EchoRequest(seq, c.replyBulk, c.text, c.bulk)));
    ExpectEchoReply(s, seq, c.text, c.replyBulk, c.bulk);
    seq++;
  }
  // The boundary: 1536 bytes after the preamble are read whole, 1537 leave
  // their data on the socket.
  std::string hdr = Serialize(RequestHeader(kTestProgram, testing::kEcho, seq));
  std::string body = Serialize(TestMessage(0, "edge"));
  for (size_t after : {size_t{1536}, size_t{1537}}) {
    std::string bulk(after - 7 - hdr.size() - body.size(), 'e');
    ASSERT_TRUE(RawWriteAll(s, RawEncode(hdr, body, bulk)));
    ExpectEchoReply(s, seq, "edge", 0, bulk);
  }
  // Delivered a byte at a time, after a wake-up message.
  std::string slow = std::string(11, '\0') + EchoRequest(seq, 10, "slow", "xyz");
  for (char ch : slow) ASSERT_TRUE(RawWriteAll(s, std::string(1, ch)));
  ExpectEchoReply(s, seq, "slow", 10, "xyz");
  // A program that answers without reading the data: the data is dropped
  // and the connection goes on.
  std::string unread(50000, 'd');
  ASSERT_TRUE(RawWriteAll(s, RawEncode(Serialize(RequestHeader(kTestProgram, testing::kNoRead, 1)),
                                       Serialize(TestMessage(0, "noread")), unread) +
                                 EchoRequest(2, 0, "after", "")));
  RawFrame f;
  ASSERT_TRUE(RawReadFrame(s, &f));
  ExpectEchoReply(s, 2, "after", 0, "");
  close(s);
}

TEST_F(RpcServerTest, MalformedFramesCloseWithTheirStatus) {
  std::string goodHdr = Serialize(RequestHeader(kTestProgram, testing::kEcho));
  std::string goodBody = Serialize(TestMessage(0, "x"));
  RpcHeader v2 = RequestHeader(kTestProgram, testing::kEcho);
  v2.set_version(2);
  RpcHeader noCallid = RequestHeader(kTestProgram, testing::kEcho);
  noCallid.clear_callid();
  uint32_t t11 = 11, tMax = 0x82010008, tShort = 20;
  std::string hdr151 = std::string(151, '\x01');
  struct Row {
    const char* name;
    std::string bytes;
    int status;
  } rows[] = {
      {"totalLen 11", RawEncode(goodHdr, goodBody, "", &t11), ErrBadLengths},
      {"totalLen too big", RawEncode(goodHdr, goodBody, "", &tMax), ErrBadLengths},
      {"hdrLen 9", RawEncode(std::string(9, '\0'), "", ""), ErrBadLengths},
      {"hdrLen 151", RawEncode(hdr151, "", ""), ErrBadLengths},
      {"lengths longer than the message", RawEncode(goodHdr, goodBody, "", &tShort), ErrBadLengths},
      {"header check byte", RawEncode(goodHdr, goodBody, "", nullptr, 0x10), ErrBadMessage},
      {"header does not parse", RawEncode(std::string(20, '\xff'), goodBody, ""), ErrBadMessage},
      {"header version 2", RawEncode(Serialize(v2), goodBody, ""), ErrBadMessage},
      {"header without callid", RawEncode(Serialize(noCallid), goodBody, ""), ErrBadMessage},
      {"body check byte", RawEncode(goodHdr, goodBody, "", nullptr, 0, 1), ErrBadMessage},
      {"program not served", RawEncode(Serialize(RequestHeader(7, 1)), goodBody, ""),
       ErrRpcRejected},
      {"peer closes mid-message", RawEncode(goodHdr, goodBody, "").substr(0, 15), 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int s = RawConnect(port_);
    ASSERT_GE(s, 0);
    struct sockaddr_in me = {};
    socklen_t len = sizeof(me);
    getsockname(s, reinterpret_cast<struct sockaddr*>(&me), &len);
    ASSERT_TRUE(RawWriteAll(s, row.bytes));
    if (row.status == 1) shutdown(s, SHUT_WR);
    EXPECT_TRUE(RawSeesClose(s));
    // The close is recorded before the socket is closed.
    EXPECT_EQ(g_RpcStats.CloseStatusOfPeerPort(ntohs(me.sin_port)), row.status);
    close(s);
    // The server keeps serving.
    int other = RawConnect(port_);
    ASSERT_TRUE(RawWriteAll(other, EchoRequest(1, 0, "still", "")));
    ExpectEchoReply(other, 1, "still", 0, "");
    close(other);
  }
}

TEST_F(RpcServerTest, WhatPeersDoWritesNothingToStandardError) {
  // The application's standard error is its own: a peer that resets a
  // connection in the middle of a reply or sends a frame that is refused
  // leaves no line there.
  char path[] = "/tmp/vorn-rpc-stderr-XXXXXX";
  int cap = mkstemp(path);
  ASSERT_GE(cap, 0);
  unlink(path);
  fflush(stderr);
  int saved = dup(2);
  ASSERT_EQ(dup2(cap, 2), 2);
  int idle = AcceptedSockets();
  // A reset while a large reply is being written: the first reply bytes
  // show that the writing has begun, the rest meets the reset.
  int s = RawConnect(port_);
  ASSERT_GE(s, 0);
  ASSERT_TRUE(RawWriteAll(s, EchoRequest(1, 16u << 20, "big", "")));
  std::string some;
  EXPECT_TRUE(RawReadAll(s, 11, &some));
  struct linger lg = {1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  close(s);
  // Frames the server refuses and closes on.
  uint32_t t11 = 11;
  for (const std::string& bad :
       {RawEncode(Serialize(RequestHeader(kTestProgram, testing::kEcho)), "", "", &t11),
        RawEncode(Serialize(RequestHeader(7, 1)), Serialize(TestMessage(0, "x")), "")}) {
    int b = RawConnect(port_);
    ASSERT_GE(b, 0);
    ASSERT_TRUE(RawWriteAll(b, bad));
    EXPECT_TRUE(RawSeesClose(b));
    close(b);
  }
  EXPECT_TRUE(SpinUntil([&] { return AcceptedSockets() == idle; }));
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string got;
  char buf[4096];
  ssize_t n;
  lseek(cap, 0, SEEK_SET);
  while ((n = read(cap, buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
  close(cap);
  EXPECT_EQ(got, "");
}

TEST_F(RpcServerTest, UnknownProcedureIsRejected) {
  int s = RawConnect(port_);
  ASSERT_TRUE(RawWriteAll(s, RawEncode(Serialize(RequestHeader(kTestProgram, 99)),
                                       Serialize(TestMessage(0, "?")), "")));
  RawFrame f;
  ASSERT_TRUE(RawReadFrame(s, &f));
  RpcHeader h;
  ASSERT_TRUE(h.ParseFromString(f.header));
  EXPECT_EQ(h.prog_proc(), (1u << 16) | 2);  // program 1, not served
  EXPECT_EQ(f.body.size(), 0u);
  EXPECT_EQ(h.seq(), 1u);
  EXPECT_TRUE(RawStaysOpen(s));
  close(s);
}

void AnswerHeld(void*) { TestLayerProgram()->AnswerHeld(); }
void CountHeld(void* arg) { *static_cast<size_t*>(arg) = TestLayerProgram()->HeldCount(); }

TEST_F(RpcServerTest, ReplyAfterTheCallerWentAwayIsStale) {
  RpcRunOnRpcThread([](void*) { TestLayerProgram()->heldResults.clear(); }, nullptr);
  int s = RawConnect(port_);
  ASSERT_TRUE(RawWriteAll(s, RawEncode(Serialize(RequestHeader(kTestProgram, testing::kHold)),
                                       Serialize(TestMessage(0, "hold")), "")));
  size_t held = 0;
  ASSERT_TRUE(SpinUntil([&] {
    RpcRunOnRpcThread(&CountHeld, &held);
    return held == 1;
  }));
  struct sockaddr_in me = {};
  socklen_t len = sizeof(me);
  getsockname(s, reinterpret_cast<struct sockaddr*>(&me), &len);
  close(s);
  // The binding of that connection is closed once the server sees the
  // close; the program's late answer is then refused.
  ASSERT_TRUE(SpinUntil([&] { return g_RpcStats.CloseStatusOfPeerPort(ntohs(me.sin_port)) == 1; }));
  RpcRunOnRpcThread(&AnswerHeld, nullptr);
  std::vector<int> results;
  EXPECT_TRUE(SpinUntil([&] {
    RpcRunOnRpcThread(
        [](void* arg) { *static_cast<std::vector<int>*>(arg) = TestLayerProgram()->heldResults; },
        &results);
    return !results.empty();
  }));
  EXPECT_EQ(results, std::vector<int>{ErrStaleEpoch});
}

}  // namespace
}  // namespace fs
}  // namespace vorn
