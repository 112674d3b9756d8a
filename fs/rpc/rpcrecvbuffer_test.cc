// The receive buffer: messages that arrive together are cut from one read,
// messages that arrive in pieces are put together, bulk data larger than
// the buffer goes into a program's or a caller's vectors across the
// buffer's edges, and a peer that closes in the middle of a message leaves
// the messages before it answered. A raw peer over loopback TCP against the
// server's loop stepped on this thread, and a raw server against the
// library's RPC thread for replies.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fs/rpc/dispatch.h"
#include "fs/rpc/rpc_testutil.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/rpc/rpcprogram.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpcstats.h"
#include "fs/rpc/rpcworkarea.h"
#include "fs/rpc/synccall.h"
#include "testing/rpcpeer/rawpeer.h"
#include "testing/rpcpeer/testprogram.h"
#include "testing/testutil/fresh_process.h"
#include "testing/testutil/joining_thread.h"

namespace vorn {
namespace fs {
namespace {

using testing::Checksum;
using testing::FillPattern;
using testing::kEcho;
using testing::kTestProgram;
using testing::RawPeer;
using testing::RawReply;
using testing::RawRequestHeader;

// Reads a request's bulk data into vectors of uneven sizes (a byte, odd
// pages, more than the receive buffer), then answers as the test program's
// echo does: seq = bytes read, callid = their checksum.
class VectorProgram : public RpcProgram {
 public:
  static constexpr uint32_t kId = 7781;
  VectorProgram() : RpcProgram(kId) {}

  int Dispatch(RpcBinding* b, RpcCallContext* ctx, uint16_t, uint32_t len,
               const char* bytes) override {
    Job* job = new Job;
    job->b = b;
    job->ctx = ctx;
    job->req.ParsePartialFromArray(bytes, static_cast<int>(len));
    static const size_t kSizes[] = {1, 4093, RpcServer::kRecvBufferBytes + 7, 3, 200000};
    uint32_t left = ctx->moreToRead;
    for (size_t i = 0; left > 0; i++) {
      size_t n = std::min<size_t>(kSizes[i % 5], left);
      job->pieces.emplace_back(n, '\0');
      left -= static_cast<uint32_t>(n);
    }
    for (std::string& p : job->pieces) job->iov.push_back({&p[0], p.size()});
    if (job->iov.empty()) {
      OnRead(job, 0);
      return 0;
    }
    b->ReadReplyData(ctx, static_cast<int>(job->iov.size()), job->iov.data(), &OnRead, job,
                     &job->wa);
    return 0;
  }

 private:
  struct Job {
    RpcWorkArea wa;
    RpcBinding* b = nullptr;
    RpcCallContext* ctx = nullptr;
    RpcHeader req, resp;
    std::vector<std::string> pieces;
    std::vector<struct iovec> iov;
  };

  static void OnRead(void* arg, int32_t status) {
    Job* job = static_cast<Job*>(arg);
    std::string all;
    if (status == 0) {
      for (const std::string& p : job->pieces) all += p;
    }
    job->resp = job->req;
    job->resp.set_is_request(false);
    job->resp.set_seq(all.size());
    job->resp.set_callid(Checksum(all.data(), all.size()));
    job->b->SendReply(job->ctx, &job->resp, 0, nullptr, &OnSent, job, &job->wa);
  }
  static void OnSent(void* arg, int32_t) { delete static_cast<Job*>(arg); }
};

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  FillPattern(&s[0], n, seed);
  return s;
}

// A request frame: its body names it, its bulk data is a pattern.
std::string Request(uint32_t prog, uint32_t callId, const std::string& name, size_t bulk) {
  std::string hdr, body;
  RawRequestHeader(prog, kEcho, callId, callId).SerializeToString(&hdr);
  testing::TestMessage(0, name).SerializeToString(&body);
  return RawEncode(hdr, body, Pattern(bulk, callId));
}

struct Expected {
  uint32_t callId;
  std::string name;
  size_t bulk;
};

// The server's loop stepped on this thread, serving the test program and
// the vector program.
class SteppedServerTest : public ::testing::Test {
 protected:
  // Runs body in a fresh process (one without the RPC thread, whatever ran
  // before), with the server made for it and freed after.
  void Stepped(const std::function<void()>& body) {
    testutil::InFreshProcess([&] {
      StartServer();
      if (!HasFatalFailure()) body();
      StopServer();
    });
  }

  void StartServer() {
    ASSERT_FALSE(RpcStarted());
    GlobalDispatch::SetMyQid(GlobalDispatch::CpuQ_Rpc);
    SetupRpcSlabs();
    server_ = new RpcServer(false, nullptr);
    server_->RegisterProgram(&echo_, GlobalDispatch::CpuQ_Rpc);
    server_->RegisterProgram(&vectors_, GlobalDispatch::CpuQ_Rpc);
    int port = server_->Listen(0, false);
    ASSERT_GT(port, 0);
    port_ = static_cast<uint16_t>(port);
  }
  void StopServer() {
    delete server_;
    server_ = nullptr;
    GlobalDispatch::SetMyQid(0);
  }

  // Writes `bytes` in pieces of `piece` bytes, stepping the loop after
  // each (bounded).
  bool Feed(RawPeer* p, const std::string& bytes, size_t piece) {
    size_t off = 0;
    for (int rounds = 0; off < bytes.size() && rounds < 200000; rounds++) {
      size_t n = std::min(piece, bytes.size() - off);
      ssize_t put = send(p->fd(), bytes.data() + off, n, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (put > 0) off += static_cast<size_t>(put);
      if (put < 0 && errno != EAGAIN && errno != EINTR) return false;
      server_->RunOnce(0);
      server_->RunOnce(0);
    }
    return off == bytes.size();
  }

  // Steps the loop until n replies came (bounded), reading them as they
  // come; fewer when the connection closes first.
  std::vector<RawReply> Replies(RawPeer* p, size_t n) {
    std::vector<RawReply> out;
    for (int turn = 0; out.size() < n && turn < 3000; turn++) {
      server_->RunOnce(1);
      struct pollfd pf = {p->fd(), POLLIN, 0};
      while (out.size() < n && poll(&pf, 1, 0) == 1) {
        RawReply r;
        if (!p->Read(&r)) return out;
        out.push_back(r);
      }
    }
    return out;
  }

  // A reply for each request, with its name and bulk data. (Replies come
  // in the order the program answers, which is not the requests' order when
  // some read bulk data.)
  static void CheckReplies(std::vector<RawReply> got, const std::vector<Expected>& want) {
    ASSERT_EQ(got.size(), want.size());
    std::sort(got.begin(), got.end(), [](const RawReply& a, const RawReply& b) {
      return a.header.callid() < b.header.callid();
    });
    for (size_t i = 0; i < want.size(); i++) {
      SCOPED_TRACE("reply " + std::to_string(i));
      const Expected& w = want[i];
      EXPECT_EQ(got[i].header.callid(), w.callId);
      RpcHeader m;
      ASSERT_TRUE(m.ParseFromString(got[i].body));
      EXPECT_EQ(m.aux_text(), w.name);
      EXPECT_EQ(m.seq(), w.bulk);
      std::string bulk = Pattern(w.bulk, w.callId);
      EXPECT_EQ(m.callid(), Checksum(bulk.data(), bulk.size()));
    }
  }

  testing::TestProgram echo_;  // both outlive the server
  VectorProgram vectors_;
  RpcServer* server_ = nullptr;
  uint16_t port_ = 0;
};

TEST_F(SteppedServerTest, RequestsThatArriveTogetherAreCutFromOneRead) {
  Stepped([&] {
    RawPeer p;
    ASSERT_TRUE(p.Connect(port_));
    std::vector<Expected> want;
    std::string all;
    const size_t kBulk[] = {0, 1, 100, 0, 1500, 3, 0, 2000};
    for (uint32_t i = 0; i < 8; i++) {
      want.push_back({i + 1, "m" + std::to_string(i), kBulk[i]});
      all += Request(kTestProgram, i + 1, want.back().name, kBulk[i]);
    }
    ASSERT_TRUE(p.Send(all));
    ASSERT_TRUE(p.WaitSent());  // all of it waits in the server's socket
    uint64_t before = g_RpcStats.socketReads.load();
    CheckReplies(Replies(&p, want.size()), want);
    // One read took them all, bulk data included, and found the socket
    // empty: no read of the receive path came back with nothing.
    EXPECT_EQ(g_RpcStats.socketReads.load() - before, 1u);
  });
}

TEST_F(SteppedServerTest, MessagesInPiecesOfAnySizeAreJoined) {
  Stepped([&] {
    // Small and bulk-carrying requests, the last with more bulk data than
    // the buffer holds, read into the program's vectors.
    std::vector<Expected> want = {{1, "first", 3000},
                                  {2, "empty", 0},
                                  {3, "small", 17},
                                  {4, "vectors", RpcServer::kRecvBufferBytes + 4100}};
    std::string all;
    for (const Expected& w : want) {
      all += Request(w.callId == 4 ? VectorProgram::kId : kTestProgram, w.callId, w.name, w.bulk);
    }
    const size_t kPieces[] = {1, 7, 1000, 70000};
    for (size_t piece : kPieces) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      RawPeer p;
      ASSERT_TRUE(p.Connect(port_));
      // Byte by byte only through the first messages: the rest in pages.
      if (piece == 1) {
        size_t cut = all.size() - RpcServer::kRecvBufferBytes;
        ASSERT_TRUE(Feed(&p, all.substr(0, cut), 1));
        ASSERT_TRUE(Feed(&p, all.substr(cut), 4096));
      } else {
        ASSERT_TRUE(Feed(&p, all, piece));
      }
      CheckReplies(Replies(&p, want.size()), want);
    }
  });
}

TEST_F(SteppedServerTest, LargeBulkDataBesideOtherMessagesGoesIntoVectorsAcrossTheBufferEdges) {
  Stepped([&] {
    // Several megabytes of bulk data, one message before it (so that the
    // first read buffers the start of the data) and one after it (so that
    // the last read into the vectors also buffers the next message).
    std::vector<Expected> want = {
        {1, "before", 10}, {2, "big", (3u << 20) + 5}, {3, "after", 9}, {4, "big2", 300001}};
    std::string all;
    for (const Expected& w : want) {
      all += Request(w.bulk > 1000 ? VectorProgram::kId : kTestProgram, w.callId, w.name, w.bulk);
    }
    RawPeer p;
    ASSERT_TRUE(p.Connect(port_));
    ASSERT_TRUE(Feed(&p, all, 1 << 20));
    CheckReplies(Replies(&p, want.size()), want);
  });
}

TEST_F(SteppedServerTest, PeerClosingInTheMiddleOfABufferedMessageClosesTheConnection) {
  Stepped([&] {
    std::string first = Request(kTestProgram, 1, "whole", 40);
    std::string second = Request(kTestProgram, 2, "cut", 3000);
    std::string hdr;
    RawRequestHeader(kTestProgram, kEcho, 2, 2).SerializeToString(&hdr);
    struct Row {
      const char* where;
      size_t keep;  // bytes of the second message that are sent
    } rows[] = {
        {"in the preamble", 5},
        {"in the header", 11 + hdr.size() / 2},
        {"in the bulk data", second.size() - 1000},
        {"before the last byte", second.size() - 1},
    };
    for (const Row& r : rows) {
      SCOPED_TRACE(r.where);
      RawPeer p;
      ASSERT_TRUE(p.Connect(port_));
      ASSERT_TRUE(p.Send(first + second.substr(0, r.keep)));
      // The first is answered while the start of the second waits.
      CheckReplies(Replies(&p, 1), {{1, "whole", 40}});
      // The peer sends no more.
      ASSERT_EQ(shutdown(p.fd(), SHUT_WR), 0);
      struct sockaddr_in sa = {};
      socklen_t len = sizeof(sa);
      ASSERT_EQ(getsockname(p.fd(), reinterpret_cast<struct sockaddr*>(&sa), &len), 0);
      uint16_t peerPort = ntohs(sa.sin_port);
      for (int turn = 0; g_RpcStats.CloseStatusOfPeerPort(peerPort) == -1 && turn < 1000; turn++) {
        server_->RunOnce(1);
      }
      EXPECT_EQ(g_RpcStats.CloseStatusOfPeerPort(peerPort), ErrPeerClosed);
      EXPECT_TRUE(p.SeesClose());
    }
    // And the server serves the next connection from its first byte.
    RawPeer p;
    ASSERT_TRUE(p.Connect(port_));
    ASSERT_TRUE(p.Send(Request(kTestProgram, 9, "next", 5)));
    CheckReplies(Replies(&p, 1), {{9, "next", 5}});
  });
}

// --- Replies, against the library's RPC thread.

struct RawServer {
  RawServer() {
    ls = RawListen(&port);
    binding = CreateBindingFor(kLoopback, port, nullptr, 1);
  }
  ~RawServer() {
    if (conn >= 0) close(conn);
    close(ls);
  }
  int ls = -1;
  int conn = -1;
  uint16_t port = 0;
  RpcBinding* binding = nullptr;
};

TEST(RecvBufferClientTest, RepliesThatArriveTogetherReachTheirCallsWithTheirBulkData) {
  ASSERT_GT(StartTestLayer(), 0);
  RawServer srv;
  // Reply bulk sizes: none, small, and more than the receive buffer.
  const size_t kRoom[] = {0, 10, 3000, RpcServer::kRecvBufferBytes + 4500, 1, 200000};
  constexpr size_t kCalls = sizeof(kRoom) / sizeof(kRoom[0]);
  struct Call {
    std::vector<char> out, in;
    RpcHeader req, resp;
    int rc = -1;
  } calls[kCalls];
  std::vector<testutil::JoiningThread> threads;
  for (size_t k = 0; k < kCalls; k++) {
    Call& c = calls[k];
    // The request's bulk size tells the raw server which call it is.
    c.out.assign(k + 1, 'q');
    c.in.assign(kRoom[k], 0);
    c.req = testing::TestMessage(0, "request");
    threads.emplace_back(
        [&c, &srv] {
          struct iovec ri = {c.out.data(), c.out.size()};
          struct iovec ii = {c.in.data(), c.in.size()};
          c.rc = RpcSendAndWait(srv.binding, 3001, 1, &c.req, 1, &ri, &c.resp, c.in.empty() ? 0 : 1,
                                &ii, nullptr, nullptr);
        },
        TimeOutEveryCall);
  }
  std::string replies;
  srv.conn = RawAccept(srv.ls);
  ASSERT_GE(srv.conn, 0);
  std::vector<std::string> byCall(kCalls);
  for (size_t n = 0; n < kCalls; n++) {
    RawFrame f;
    ASSERT_TRUE(RawReadFrame(srv.conn, &f));
    RpcHeader h;
    ASSERT_TRUE(h.ParseFromString(f.header));
    size_t k = f.bulk.size() - 1;
    ASSERT_LT(k, kCalls);
    byCall[k] = RawEncode(Serialize(ReplyHeaderFor(h)),
                          Serialize(testing::TestMessage(0, "answer" + std::to_string(k))),
                          Pattern(kRoom[k], static_cast<uint32_t>(k)));
  }
  // All replies in one write, last call first.
  for (size_t k = kCalls; k-- > 0;) replies += byCall[k];
  std::thread writer([&] { EXPECT_TRUE(RawWriteAll(srv.conn, replies)); });
  for (testutil::JoiningThread& t : threads) t.join();
  writer.join();
  for (size_t k = 0; k < kCalls; k++) {
    SCOPED_TRACE("call " + std::to_string(k));
    EXPECT_EQ(calls[k].rc, 0);
    EXPECT_EQ(calls[k].resp.aux_text(), "answer" + std::to_string(k));
    EXPECT_EQ(std::string(calls[k].in.begin(), calls[k].in.end()),
              Pattern(kRoom[k], static_cast<uint32_t>(k)));
  }
}

}  // namespace
}  // namespace fs
}  // namespace vorn
