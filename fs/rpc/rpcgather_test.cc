// Packets that queue on a connection while its socket is full go out
// gathered, several to one sendmsg, and a write that the socket cuts short
// may end anywhere inside one of them. Both directions are checked between
// two processes on 127.0.0.1, with a peer that reads slowly into a small
// receive buffer, so that the writer keeps hitting a full socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fs/rpc/rpc_testutil.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcoutstanding.h"
#include "fs/rpc/rpcstats.h"
#include "fs/rpc/synccall.h"
#include "testing/rpcpeer/testprogram.h"
#include "testing/testutil/fresh_process.h"
#include "testing/testutil/joining_thread.h"

namespace vorn {
namespace fs {
namespace {

using testing::Checksum;
using testing::FillPattern;
using testing::kTestProgram;
using testing::TestMessage;

constexpr int kCalls = 64;
// The slow side reads at most this much per recv.
constexpr size_t kSip = 997;

void SmallReceiveBuffer(int s) {
  int bytes = 4096;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
}

// Reads exactly n bytes in small bites. False on close, error or after the
// I/O limit without data.
bool SlowRead(int s, size_t n, std::string* out) {
  out->resize(n);
  size_t off = 0;
  while (off < n) {
    if (!RawWaitReadable(s)) return false;
    ssize_t got = recv(s, &(*out)[off], std::min(n - off, kSip), 0);
    if (got <= 0) return false;
    off += static_cast<size_t>(got);
  }
  return true;
}

bool SlowReadFrame(int s, RawFrame* f) {
  if (!SlowRead(s, 11, &f->preamble)) return false;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(f->preamble.data());
  f->totalLen = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  f->hdrLen = (uint32_t{p[4]} << 8) | p[5];
  f->reqLen = uint32_t{p[6]} | (uint32_t{p[7]} << 8) | (uint32_t{p[8]} << 16);
  f->hdrXor = p[9];
  f->bodyXor = p[10];
  if (f->totalLen < 7 + f->hdrLen + f->reqLen) return false;
  return SlowRead(s, f->hdrLen, &f->header) && SlowRead(s, f->reqLen, &f->body) &&
         SlowRead(s, f->totalLen - 7 - f->hdrLen - f->reqLen, &f->bulk) &&
         f->hdrXor == RawXor(f->header) && f->bodyXor == RawXor(f->body);
}

// Request and reply bulk sizes of call i: zeros and sizes around a packet
// header's length among larger ones, so that cuts land in every part.
size_t RequestBytes(int i) { return i % 5 == 0 ? 0 : i % 7 == 0 ? 40 : (i * 7919) % 60000 + 1; }
size_t ReplyBytes(int i) { return i % 4 == 0 ? 0 : i % 9 == 0 ? 3 : (i * 104729) % 50000 + 1; }

// The child's side of the first test: a raw echo server that waits for the
// go-ahead and then reads slowly. Checks that requests come whole and with
// contiguous sequence numbers (in order, none lost or repeated) and answers
// each as the test program's echo does. Returns its exit status.
int SlowEchoServer(int ls, int goFd, int calls) {
  int s = RawAccept(ls);
  if (s < 0) return 3;
  char c;
  if (!RawWaitReadable(goFd) || read(goFd, &c, 1) != 1) return 4;
  for (int i = 0; i < calls; i++) {
    RawFrame f;
    RpcHeader h, body;
    if (!SlowReadFrame(s, &f) || !h.ParseFromString(f.header) || !body.ParseFromString(f.body)) {
      return 5;
    }
    if (h.seq() != static_cast<uint64_t>(i) + 1) return 6;
    RpcHeader resp = body;
    resp.set_is_request(false);
    resp.set_seq(f.bulk.size());
    resp.set_callid(Checksum(f.bulk.data(), f.bulk.size()));
    std::string bulk(body.aux_value(), '\0');
    FillPattern(&bulk[0], bulk.size(), body.epoch());
    if (!RawWriteAll(s, RawEncode(Serialize(ReplyHeaderFor(h)), Serialize(resp), bulk))) return 7;
  }
  close(s);
  return 0;
}

TEST(RpcGatherTest, QueuedRequestsGoOutGatheredAcrossShortWrites) {
  // The peer is forked from this process, which must have no other thread.
  testutil::InFreshProcess([&] {
    ASSERT_FALSE(RpcStarted());
    uint16_t port = 0;
    int ls = RawListen(&port);
    ASSERT_GE(ls, 0);
    SmallReceiveBuffer(ls);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(go[1]);
      _exit(SlowEchoServer(ls, go[0], kCalls));
    }
    close(ls);
    close(go[0]);
    ASSERT_GT(StartTestLayer(), 0);
    RpcBinding* b = CreateBindingFor(kLoopback, port, nullptr, 1);
    uint64_t gatheredBefore = g_RpcStats.gatheredWrites.load();
    uint64_t cutsBefore = g_RpcStats.gatheredCuts.load();

    std::atomic<int> failures{0};
    std::vector<testutil::JoiningThread> callers;
    for (int i = 0; i < kCalls; i++) {
      callers.emplace_back(
          [&, i] {
            size_t n = RequestBytes(i), m = ReplyBytes(i);
            std::vector<char> out(n), in(m);
            FillPattern(out.data(), n, i * 3);
            struct iovec reqIov = {out.data(), n};
            struct iovec respIov = {in.data(), m};
            RpcHeader req = TestMessage(static_cast<uint32_t>(m), std::string(i % 50, 't'), i);
            RpcHeader resp;
            int rc = RpcSendAndWait(b, kTestProgram, testing::kEcho, &req, n > 0 ? 1 : 0, &reqIov,
                                    &resp, m > 0 ? 1 : 0, &respIov, nullptr, nullptr);
            std::vector<char> want(m);
            FillPattern(want.data(), m, i);
            if (rc != 0 || resp.aux_text() != req.aux_text() || resp.seq() != n ||
                resp.callid() != Checksum(out.data(), n) || want != in) {
              failures++;
            }
          },
          TimeOutEveryCall);
    }
    // Every call is queued or written before the peer reads a byte.
    bool queued = SpinUntil([] {
      int n = 0;
      RpcRunOnRpcThread([](void* arg) { *static_cast<int*>(arg) = OutstandingCount(); }, &n);
      return n == kCalls;
    });
    EXPECT_TRUE(queued);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    for (auto& t : callers) t.join();
    close(go[1]);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the peer saw a damaged or misordered request";
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(g_RpcStats.gatheredWrites.load(), gatheredBefore);
    EXPECT_GT(g_RpcStats.gatheredCuts.load(), cutsBefore);
  });
}

// The reply side: the peer process serves the test program; this process
// sends every request at once and only then reads the replies, slowly, so
// that the peer's replies queue behind a full socket.
TEST(RpcGatherTest, QueuedRepliesComeWholeAndInOrderAcrossShortWrites) {
  PeerProcess peer;
  uint16_t port = peer.Start();
  ASSERT_NE(port, 0);
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  SmallReceiveBuffer(s);
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(kLoopback);
  sa.sin_port = htons(port);
  ASSERT_EQ(connect(s, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)), 0);
  std::string all;
  for (int i = 0; i < kCalls; i++) {
    RpcHeader h;
    h.set_version(1);
    h.set_epoch(3);
    h.set_prog_proc((kTestProgram << 16) | testing::kEcho);
    h.set_seq(i + 1);
    h.set_callid(i + 1);
    h.set_is_request(true);
    RpcHeader body = TestMessage(static_cast<uint32_t>(ReplyBytes(i) * 3), "r", i);
    all += RawEncode(Serialize(h), Serialize(body), "");
  }
  ASSERT_TRUE(RawWriteAll(s, all));
  for (int i = 0; i < kCalls; i++) {
    RawFrame f;
    RpcHeader h, body;
    ASSERT_TRUE(SlowReadFrame(s, &f)) << "reply " << i;
    ASSERT_TRUE(h.ParseFromString(f.header));
    ASSERT_TRUE(body.ParseFromString(f.body));
    EXPECT_FALSE(h.is_request());
    EXPECT_EQ(h.callid(), static_cast<uint32_t>(i) + 1);
    EXPECT_EQ(h.seq(), static_cast<uint64_t>(i) + 1);
    std::string want(ReplyBytes(i) * 3, '\0');
    FillPattern(&want[0], want.size(), i);
    EXPECT_TRUE(f.bulk == want) << "reply " << i << " bulk of " << want.size();
  }
  close(s);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
