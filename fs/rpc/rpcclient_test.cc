// The calling side against a raw TCP server written in the test: the bytes
// of a call on the wire, and what a call sees for each kind of reply.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fs/rpc/rpc_testutil.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/rpc/rpcoutstanding.h"
#include "fs/rpc/synccall.h"
#include "testing/testutil/bound_endpoint.h"
#include "testing/testutil/joining_thread.h"

namespace vorn {
namespace fs {
namespace {

using testing::TestMessage;

constexpr uint16_t kProg = 3001;
constexpr uint16_t kProc = 1;

// A call made on its own thread.
struct AsyncCall {
  AsyncCall(RpcBinding* b, size_t reqBulk, size_t respRoom, uint16_t proc = kProc) {
    out.assign(reqBulk, 'q');
    in.assign(respRoom, 0);
    req = TestMessage(0, "request");
    thread = std::thread([this, b, proc] {
      struct iovec ri = {out.data(), out.size()};
      struct iovec ii = {in.data(), in.size()};
      rc = RpcSendAndWait(b, kProg, proc, &req, out.empty() ? 0 : 1, &ri, &resp, in.empty() ? 0 : 1,
                          &ii, nullptr, nullptr);
      done.Add();
    });
  }
  // A test that left before the answer times the call out rather than wait
  // out its try time-out.
  ~AsyncCall() {
    if (!thread.joinable()) return;
    TimeOutEveryCall();
    thread.join();
  }
  int Wait() {
    EXPECT_TRUE(done.WaitFor(1));
    thread.join();
    return rc;
  }

  std::vector<char> out, in;
  RpcHeader req, resp;
  int rc = -1;
  Latch done;
  std::thread thread;
};

// A server written with raw sockets, and a binding of the library to it.
struct RawServer {
  RawServer() {
    ls = RawListen(&port);
    binding = CreateBindingFor(kLoopback, port, nullptr, 1);
  }
  ~RawServer() {
    if (conn >= 0) close(conn);
    close(ls);
  }
  // Accepts the library's connection (once) and reads one request.
  bool NextRequest(RawFrame* f, RpcHeader* h) {
    if (conn < 0) conn = RawAccept(ls);
    if (conn < 0 || !RawReadFrame(conn, f)) return false;
    return h->ParseFromString(f->header);
  }
  bool Send(const std::string& bytes) { return RawWriteAll(conn, bytes); }

  int ls = -1;
  int conn = -1;
  uint16_t port = 0;
  RpcBinding* binding = nullptr;
};

std::string GoodReply(const RpcHeader& reqHdr, const std::string& text,
                      const std::string& bulk = "") {
  RpcHeader body = TestMessage(0, text);
  return RawEncode(Serialize(ReplyHeaderFor(reqHdr)), Serialize(body), bulk);
}

class RpcClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(StartTestLayer(), 0); }
};

TEST_F(RpcClientTest, WireBytesOfACall) {
  RawServer srv;
  std::vector<char> bulk(3000);
  for (size_t i = 0; i < bulk.size(); i++) bulk[i] = static_cast<char>(i);
  RpcHeader req = TestMessage(0, "wire");
  std::string want = Serialize(req);
  for (uint64_t n = 1; n <= 2; n++) {
    RpcHeader resp;
    testutil::JoiningThread t(
        [&] {
          struct iovec iov = {bulk.data(), bulk.size()};
          EXPECT_EQ(RpcSendAndWait(srv.binding, kProg, kProc, &req, 1, &iov, &resp, 0, nullptr,
                                   nullptr, nullptr),
                    0);
        },
        TimeOutEveryCall);
    RawFrame f;
    RpcHeader h;
    ASSERT_TRUE(srv.NextRequest(&f, &h));
    // Preamble: lengths in their byte orders and the check bytes.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(f.preamble.data());
    uint32_t total = 7 + f.header.size() + f.body.size() + bulk.size();
    EXPECT_EQ(p[0], total >> 24);
    EXPECT_EQ(p[3], total & 0xff);
    EXPECT_EQ(p[4], f.header.size() >> 8);
    EXPECT_EQ(p[5], f.header.size() & 0xff);
    EXPECT_EQ(p[6], f.body.size() & 0xff);
    EXPECT_EQ(p[8], 0);
    EXPECT_EQ(f.hdrXor, RawXor(f.header));
    EXPECT_EQ(f.bodyXor, RawXor(f.body));
    EXPECT_EQ(f.body, want);
    EXPECT_EQ(f.bulk, std::string(bulk.begin(), bulk.end()));
    // The header's fields.
    EXPECT_EQ(h.version(), 1u);
    EXPECT_GT(h.epoch(), 1u);
    EXPECT_EQ(h.prog_proc(), (uint32_t{kProg} << 16) | kProc);
    EXPECT_EQ(h.seq(), n);
    EXPECT_EQ(h.callid(), n);
    EXPECT_TRUE(h.is_request());
    EXPECT_FALSE(h.has_do_not_timeout());
    EXPECT_EQ(h.listen_port(), g_RpcListenPort.load());
    EXPECT_EQ(h.conn_id(), 1u);
    EXPECT_LE(h.ips_size(), 5);
    for (uint32_t ip : h.ips()) EXPECT_NE(ip >> 24, 127u);
    ASSERT_TRUE(srv.Send(GoodReply(h, "answer")));
    t.join();
    EXPECT_EQ(resp.aux_text(), "answer");
  }
}

// What a waiting call sees for each kind of reply from the peer. Rows that
// keep the connection then answer a second call on the same connection.
TEST_F(RpcClientTest, RepliesTable) {
  struct Row {
    const char* name;
    int want;
    bool keepsConnection;
    std::string (*reply)(const RpcHeader& h);
  };
  static const Row rows[] = {
      {"good", 0, true, [](const RpcHeader& h) { return GoodReply(h, "ok"); }},
      {"body does not parse", ErrBadReply, true,
       [](const RpcHeader& h) { return RawEncode(Serialize(ReplyHeaderFor(h)), "\x08", ""); }},
      {"body does not parse, with bulk data", ErrBadReply, true,
       [](const RpcHeader& h) {
         return RawEncode(Serialize(ReplyHeaderFor(h)), "\x08", std::string(10000, 'b'));
       }},
      {"more bulk data than the vectors", ErrReplyTooBig, true,
       [](const RpcHeader& h) { return GoodReply(h, "big", std::string(5000, 'b')); }},
      {"reject, not served", ErrRpcRejected, true,
       [](const RpcHeader& h) {
         RpcHeader r = ReplyHeaderFor(h);
         r.set_prog_proc((1u << 16) | 2);
         return RawEncode(Serialize(r), "", "");
       }},
      {"reject, ticket refused", ErrInvalidTicket, false,
       [](const RpcHeader& h) {
         RpcHeader r = ReplyHeaderFor(h);
         r.set_prog_proc((1u << 16) | 3);
         return RawEncode(Serialize(r), "", "");
       }},
      {"wrong seq", ErrWrongCall, false,
       [](const RpcHeader& h) {
         RpcHeader r = ReplyHeaderFor(h);
         r.set_seq(h.seq() + 5);
         return RawEncode(Serialize(r), Serialize(TestMessage(0, "x")), "");
       }},
      {"totalLen 11", ErrBadLengths, false,
       [](const RpcHeader& h) {
         uint32_t t = 11;
         return RawEncode(Serialize(ReplyHeaderFor(h)), "", "", &t);
       }},
      {"hdrLen 151", ErrBadLengths, false,
       [](const RpcHeader& h) {
         RpcHeader r = ReplyHeaderFor(h);
         r.set_aux_text(std::string(140, 'h'));
         return RawEncode(Serialize(r), "", "");
       }},
      {"header check byte", ErrBadMessage, false,
       [](const RpcHeader& h) {
         return RawEncode(Serialize(ReplyHeaderFor(h)), "", "", nullptr, 1);
       }},
      {"body check byte", ErrBadMessage, false,
       [](const RpcHeader& h) {
         return RawEncode(Serialize(ReplyHeaderFor(h)), Serialize(TestMessage(0, "x")), "", nullptr,
                          0, 0x40);
       }},
      {"stale epoch dropped, then the reply", 0, true,
       [](const RpcHeader& h) {
         RpcHeader old = ReplyHeaderFor(h);
         old.set_epoch(h.epoch() - 1);
         return RawEncode(Serialize(old), Serialize(TestMessage(0, "old")),
                          std::string(3000, 'o')) +
                GoodReply(h, "ok");
       }},
      {"wake-up message, then the reply", 0, true,
       [](const RpcHeader& h) { return std::string(11, '\0') + GoodReply(h, "ok"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawServer srv;
    {
      AsyncCall call(srv.binding, 0, 1000);
      RawFrame f;
      RpcHeader h;
      ASSERT_TRUE(srv.NextRequest(&f, &h));
      ASSERT_TRUE(srv.Send(row.reply(h)));
      EXPECT_EQ(call.Wait(), row.want);
    }
    if (!row.keepsConnection) {
      EXPECT_TRUE(RawSeesClose(srv.conn));
      continue;
    }
    AsyncCall second(srv.binding, 0, 0);
    RawFrame f;
    RpcHeader h;
    ASSERT_TRUE(srv.NextRequest(&f, &h));
    ASSERT_TRUE(srv.Send(GoodReply(h, "second")));
    EXPECT_EQ(second.Wait(), 0);
    EXPECT_EQ(second.resp.aux_text(), "second");
  }
}

TEST_F(RpcClientTest, ReplyBeforeTheRequestIsWrittenCompletesWhenTheWriteEnds) {
  RawServer srv;
  AsyncCall call(srv.binding, 16 << 20, 0);
  int conn = RawAccept(srv.ls);
  ASSERT_GE(conn, 0);
  srv.conn = conn;
  // Read only the head of the request, answer, then drain the rest.
  std::string pre, head;
  ASSERT_TRUE(RawReadAll(conn, 11, &pre));
  const uint8_t* p = reinterpret_cast<const uint8_t*>(pre.data());
  uint32_t total = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  uint32_t hdrLen = (uint32_t{p[4]} << 8) | p[5];
  ASSERT_TRUE(RawReadAll(conn, hdrLen, &head));
  RpcHeader h;
  ASSERT_TRUE(h.ParseFromString(head));
  ASSERT_TRUE(srv.Send(GoodReply(h, "early")));
  std::string rest;
  ASSERT_TRUE(RawReadAll(conn, total - 7 - hdrLen, &rest));
  EXPECT_EQ(call.Wait(), 0);
  EXPECT_EQ(call.resp.aux_text(), "early");
}

TEST_F(RpcClientTest, PacketCutOffByAClosedConnectionIsSentAgainWhole) {
  // One peer reached over two addresses of this host: a binding with two
  // connections to a raw server listening on every address.
  uint32_t self = 0;
  if (GetLocalIps(&self, 1) != 1) GTEST_SKIP() << "no non-loopback address";
  // A port neither address has a binding to yet (see RawListen).
  std::vector<int> passed;
  int ls = -1;
  struct sockaddr_in sa = {};
  for (int i = 0; i < 64; i++) {
    ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sa = {};
    sa.sin_family = AF_INET;
    ASSERT_EQ(bind(ls, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)), 0);
    socklen_t len = sizeof(sa);
    getsockname(ls, reinterpret_cast<struct sockaddr*>(&sa), &len);
    const uint16_t port = ntohs(sa.sin_port);
    if (!testutil::HasBindingTo(kLoopback, port) && !testutil::HasBindingTo(self, port)) break;
    passed.push_back(ls);
  }
  for (int s : passed) close(s);
  ASSERT_EQ(listen(ls, 8), 0);
  uint32_t ips[2] = {kLoopback, self};
  RpcBinding* b = CreateBindingForIps(2, ips, ntohs(sa.sin_port), nullptr, 1, false);
  AsyncCall call(b, 8 << 20, 0);
  int first = RawAccept(ls);
  int second = RawAccept(ls);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  // Whichever connection carries the request: read part of it, then close
  // that connection.
  struct pollfd p[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
  ASSERT_GT(poll(p, 2, kIoLimitMs), 0);
  int carrier = (p[0].revents & POLLIN) ? first : second;
  int other = carrier == first ? second : first;
  std::string part;
  ASSERT_TRUE(RawReadAll(carrier, 100000, &part));
  close(carrier);
  // The whole packet comes again on the other connection.
  RawFrame f;
  RpcHeader h;
  ASSERT_TRUE(RawReadFrame(other, &f));
  ASSERT_TRUE(h.ParseFromString(f.header));
  EXPECT_EQ(f.bulk.size(), size_t{8} << 20);
  EXPECT_EQ(f.preamble.substr(0, 4), part.substr(0, 4));
  ASSERT_TRUE(RawWriteAll(other, GoodReply(h, "again")));
  EXPECT_EQ(call.Wait(), 0);
  EXPECT_EQ(call.resp.aux_text(), "again");
  close(other);
  close(ls);
}

int RunOnRpcThreadSendAndWait() {
  int rc = -1;
  RpcRunOnRpcThread(
      [](void* arg) {
        *static_cast<int*>(arg) = RpcSendAndWait(nullptr, kProg, kProc, nullptr, 0, nullptr,
                                                 nullptr, 0, nullptr, nullptr, nullptr);
      },
      &rc);
  return rc;
}

TEST_F(RpcClientTest, BlockingCallOnTheRpcThreadIsRefused) {
  EXPECT_EQ(RunOnRpcThreadSendAndWait(), ErrRpcDeadlock);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
