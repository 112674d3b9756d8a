// Calls between two processes on 127.0.0.1: this test process (the RPC
// layer started once) and the peer process serving the test program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <thread>
#include <vector>

#include "fs/rpc/rpc_testutil.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpcwire.h"
#include "fs/rpc/rpcstats.h"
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
    ASSERT_GT(StartTestLayer(), 0);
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

TEST_F(TwoProcessTest, ManySmallCallersEachGetTheirOwnReply) {
  // More callers than processors, on one connection: replies for many of
  // them arrive in one read and complete in one pass, and the sleeping
  // callers wake one another. Each reply must reach its own caller.
  constexpr int kThreads = 48;
  constexpr int kCalls = 150;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; i++) {
        uint32_t seed = static_cast<uint32_t>(t * kCalls + i);
        size_t m = (i % 5 == 0) ? 64 + t : 0;
        if (Echo(0, m, seed, "c" + std::to_string(seed)) != 0) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(g_RpcStats.waitersAsleep.load(), 0);
}

TEST_F(TwoProcessTest, SocketsAbove1024Work) {
  // Hold the low descriptors so that the next connection's socket gets a
  // number past 1024 (where a select set would overflow).
  struct rlimit lim;
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 1300 && lim.rlim_max >= 1300) {
    lim.rlim_cur = 1300;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < 1300) GTEST_SKIP() << "descriptor limit below 1300";
  std::vector<int> held;
  for (int i = 0; i < 1100; i++) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    held.push_back(fd);
  }
  ASSERT_GT(held.back(), 1024);
  PeerProcess other;
  uint16_t port = other.Start();
  ASSERT_NE(port, 0);
  RpcBinding* b = CreateBindingFor(kLoopback, port, nullptr, 1);
  RpcHeader req = TestMessage(2000, "high");
  RpcHeader resp;
  std::vector<char> in(2000);
  struct iovec iov = {in.data(), in.size()};
  EXPECT_EQ(RpcSendAndWait(b, kTestProgram, testing::kEcho, &req, 0, nullptr, &resp, 1, &iov,
                           nullptr, nullptr),
            0);
  EXPECT_EQ(resp.aux_text(), "high");
  for (int fd : held) close(fd);
}

// One echo call over a raw connection into this process, with `bulk`
// request bytes and as many reply bytes; checks every byte. False when the
// reply does not come within the raw helpers' limit.
bool RawEcho(int s, uint64_t seq, size_t bulk) {
  RpcHeader h;
  h.set_version(1);
  h.set_epoch(77);
  h.set_prog_proc((kTestProgram << 16) | testing::kEcho);
  h.set_seq(seq);
  h.set_callid(static_cast<uint32_t>(seq) + 100);
  h.set_is_request(true);
  h.set_conn_id(9);
  std::string out(bulk, '\0');
  FillPattern(&out[0], bulk, static_cast<uint32_t>(seq));
  RpcHeader req = TestMessage(static_cast<uint32_t>(bulk), "raw", static_cast<uint32_t>(seq) + 1);
  if (!RawWriteAll(s, RawEncode(Serialize(h), Serialize(req), out))) return false;
  RawFrame f;
  RpcHeader back, body;
  if (!RawReadFrame(s, &f) || !back.ParseFromString(f.header) || !body.ParseFromString(f.body)) {
    return false;
  }
  std::string want(bulk, '\0');
  FillPattern(&want[0], bulk, static_cast<uint32_t>(seq) + 1);
  return back.seq() == seq && body.seq() == bulk &&
         body.callid() == Checksum(out.data(), bulk) && f.bulk == want;
}

void SetAcceptLimit(int n) {
  RpcRunOnRpcThread(
      [](void* a) { TheRpcServer()->SetAcceptLimitForTest(*static_cast<int*>(a)); }, &n);
}

TEST_F(TwoProcessTest, EstablishedConnectionsAreServedThroughAConnectionFlood) {
  // A flood of idle connections past the accept limit, with one more
  // opened and closed all the time, while calls with bulk data in both
  // directions go on: out of this process to the peer (the replies' data
  // waits for its reader) and into it on a raw connection (the requests'
  // data does). Every call is answered within its time-out, during the
  // flood and after it.
  constexpr int kLimit = 1000;
  constexpr int kFlood = 1100;
  struct rlimit lim;
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 4096 && lim.rlim_max >= 4096) {
    lim.rlim_cur = 4096;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < 4096) GTEST_SKIP() << "descriptor limit below 4096";
  int oldTry = g_RpcTryTimeout.load();
  ASSERT_TRUE(SetRpcTryTimeout(5));  // a call left unserved fails instead of waiting
  ASSERT_EQ(Echo(1000, 1000, 1), 0);
  int in = RawConnect(g_RpcListenPort.load());
  ASSERT_GE(in, 0);
  ASSERT_TRUE(RawEcho(in, 1, 1000));
  int before = AcceptedSockets();
  uint64_t refusedBefore = g_RpcStats.refusedAccepts.load();
  SetAcceptLimit(kLimit);

  std::vector<int> flood;
  for (int i = 0; i < kFlood; i++) {
    int s = RawConnect(g_RpcListenPort.load());
    ASSERT_GE(s, 0);
    flood.push_back(s);
  }
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; i < 100000 && !stop.load(); i++) {
      int s = RawConnect(g_RpcListenPort.load());
      if (s >= 0) close(s);
    }
  });
  int failures = 0;
  for (uint32_t i = 0; i < 40; i++) {
    if (Echo(70000 + i, 300000 + i, 10 + i) != 0) failures++;
    if (!RawEcho(in, 10 + i, 200000 + i)) failures++;
  }
  stop.store(true);
  churn.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(SpinUntil([&] { return AcceptedSockets() <= kLimit; }));
  // Those past the limit were refused as they came.
  EXPECT_TRUE(SpinUntil([&] {
    return g_RpcStats.refusedAccepts.load() - refusedBefore >=
           static_cast<uint64_t>(kFlood + before - kLimit);
  }));

  for (int s : flood) close(s);
  EXPECT_TRUE(SpinUntil([&] { return AcceptedSockets() == before; }));
  SetAcceptLimit(-1);
  for (uint32_t i = 0; i < 5; i++) {
    EXPECT_EQ(Echo(50000, 50000, 100 + i), 0);
    EXPECT_TRUE(RawEcho(in, 100 + i, 100000));
  }
  close(in);
  SetRpcTryTimeout(oldTry);
}

uint32_t EpochOf(RpcBinding* b) {
  struct Q {
    RpcBinding* b;
    uint32_t epoch;
  } q{b, 0};
  RpcRunOnRpcThread([](void* a) { static_cast<Q*>(a)->epoch = static_cast<Q*>(a)->b->epoch(); },
                    &q);
  return q.epoch;
}

TEST_F(TwoProcessTest, ServerThatComesBackIsReconnectedWithANewEpoch) {
  ASSERT_EQ(Echo(10, 10, 1), 0);
  uint32_t first = EpochOf(binding_);
  EXPECT_GT(first, 1u);
  peer_.Kill();
  EXPECT_NE(Echo(0, 0, 2), 0);  // the connection is gone, nobody listens
  ASSERT_EQ(peer_.Start(port_), port_);
  EXPECT_EQ(Echo(10, 10, 3), 0);
  uint32_t second = EpochOf(binding_);
  EXPECT_GT(second, 1u);
  EXPECT_NE(second, first);
}

TEST_F(TwoProcessTest, FailedRepliesDropTheirBulkDataAndTheConnectionGoesOn) {
  // A reply that does not parse, followed by bulk data.
  RpcHeader req = TestMessage(10000, "bad");
  RpcHeader resp;
  std::vector<char> in(20000);
  struct iovec iov = {in.data(), in.size()};
  EXPECT_EQ(RpcSendAndWait(binding_, kTestProgram, testing::kBadBody, &req, 0, nullptr, &resp, 1,
                           &iov, nullptr, nullptr),
            ErrBadReply);
  EXPECT_EQ(Echo(100, 100, 5), 0);
  // More bulk data than the caller's vectors hold.
  req = TestMessage(5000, "too much");
  iov.iov_len = 1000;
  EXPECT_EQ(RpcSendAndWait(binding_, kTestProgram, testing::kEcho, &req, 0, nullptr, &resp, 1, &iov,
                           nullptr, nullptr),
            ErrReplyTooBig);
  EXPECT_EQ(Echo(100, 100, 6), 0);
  // A reject.
  EXPECT_EQ(RpcSendAndWait(binding_, kTestProgram, testing::kReject, &req, 0, nullptr, &resp, 0,
                           nullptr, nullptr, nullptr),
            ErrRpcRejected);
  EXPECT_EQ(Echo(100, 100, 7), 0);
}

// A message part of kMaxBodyLen bytes is sent; one byte more is refused
// before anything is sent, as a message or as a single vector.
TEST_F(TwoProcessTest, ARequestTooLargeForAFrameIsRefusedBeforeItIsSent) {
  RpcHeader req = TestMessage(0, "");
  req.set_aux_text(std::string(kMaxBodyLen - req.ByteSizeLong(), 'q'));
  req.mutable_aux_text()->resize(req.aux_text().size() - (req.ByteSizeLong() - kMaxBodyLen));
  ASSERT_EQ(req.ByteSizeLong(), kMaxBodyLen);
  RpcHeader resp;
  // (Answered with a short text: an echo would be a few bytes longer.)
  EXPECT_EQ(RpcSendAndWait(binding_, kTestProgram, testing::kHugeReply, &req, 0, nullptr, &resp, 0,
                           nullptr, nullptr, nullptr),
            0);
  req.mutable_aux_text()->push_back('q');
  EXPECT_EQ(RpcSendAndWait(binding_, kTestProgram, testing::kEcho, &req, 0, nullptr, &resp, 0,
                           nullptr, nullptr, nullptr),
            ErrMessageTooBig);
  std::string bytes(size_t{kMaxBodyLen} + 1, 'v');
  struct iovec one = {&bytes[0], bytes.size()};
  EXPECT_EQ(RpcSendAndWait(binding_, kTestProgram, testing::kEcho, nullptr, 1, &one, nullptr, 0,
                           nullptr, nullptr, nullptr),
            ErrMessageTooBig);
  EXPECT_EQ(Echo(100, 100, 8), 0);
}

struct Getdata {
  std::vector<char> buf;
  struct iovec iov;
  int calls = 0;
  int asked = 0;
};

void ReplaceVectors(void* arg, int remaining, int* count, struct iovec** iov) {
  Getdata* g = static_cast<Getdata*>(arg);
  g->calls++;
  g->asked = remaining;
  g->buf.assign(remaining + 500, 0);  // room to spare: the entry shrinks
  g->iov = {g->buf.data(), g->buf.size()};
  *count = 1;
  *iov = &g->iov;
}

TEST_F(TwoProcessTest, ReceiveCallbacks) {
  Getdata g;
  RpcHeader req = TestMessage(3000, "cb", 9);
  RpcHeader resp;
  ASSERT_EQ(RpcSendAndWait(binding_, kTestProgram, testing::kEcho, &req, 0, nullptr, &resp, 0,
                           nullptr, &ReplaceVectors, &g),
            0);
  EXPECT_EQ(g.calls, 1);
  EXPECT_EQ(g.asked, 3000);
  EXPECT_EQ(g.iov.iov_len, 3000u);
  std::vector<char> want(3000);
  FillPattern(want.data(), want.size(), 9);
  EXPECT_EQ(std::vector<char>(g.buf.begin(), g.buf.begin() + 3000), want);
  // Without bulk data the callback is not called.
  req = TestMessage(0, "none");
  ASSERT_EQ(RpcSendAndWait(binding_, kTestProgram, testing::kEcho, &req, 0, nullptr, &resp, 0,
                           nullptr, &ReplaceVectors, &g),
            0);
  EXPECT_EQ(g.calls, 1);

  // Raw mode: the request's one vector is its message part, the reply's
  // message part goes to the callback.
  struct Raw {
    int calls = 0;
    std::string bytes;
  } raw;
  JavaReplyFn onReply = [](int len, const char* bytes, void* arg) {
    static_cast<Raw*>(arg)->calls++;
    static_cast<Raw*>(arg)->bytes.assign(bytes, len);
  };
  std::string body = Serialize(TestMessage(0, "raw"));
  struct iovec bodyIov = {&body[0], body.size()};
  ASSERT_EQ(RpcSendAndWait(binding_, kTestProgram, testing::kEcho, nullptr, 1, &bodyIov, nullptr, 0,
                           nullptr, onReply, &raw),
            0);
  ASSERT_EQ(raw.calls, 1);
  RpcHeader back;
  ASSERT_TRUE(back.ParseFromString(raw.bytes));
  EXPECT_EQ(back.aux_text(), "raw");
  ASSERT_EQ(RpcSendAndWait(binding_, kTestProgram, testing::kEmpty, nullptr, 1, &bodyIov, nullptr,
                           0, nullptr, onReply, &raw),
            0);
  EXPECT_EQ(raw.calls, 2);
  EXPECT_EQ(raw.bytes.size(), 0u);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
