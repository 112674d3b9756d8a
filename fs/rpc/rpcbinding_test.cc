// Bindings: creation and lookup, incoming-connection matching, secure
// bindings without a ticket, retirement, and calls within the process.
#include "fs/rpc/rpcbinding.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fs/rpc/java_bindings.h"
#include "fs/rpc/rpc_testutil.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/synccall.h"
#include "testing/rpcpeer/testprogram.h"

namespace vorn {
namespace fs {
namespace {

using testing::Checksum;
using testing::FillPattern;
using testing::kTestProgram;
using testing::TestMessage;

constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// Runs f on the RPC thread.
template <class F>
void OnRpcThread(F f) {
  RpcRunOnRpcThread([](void* a) { (*static_cast<F*>(a))(); }, &f);
}

class RpcBindingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(StartTestLayer(), 0); }
};

TEST_F(RpcBindingTest, SameEndpointSameBindingAndAtMostFiveAddresses) {
  uint32_t ips[7] = {Ip(10, 1, 1, 1), Ip(10, 1, 1, 2), Ip(10, 1, 1, 3), Ip(10, 1, 1, 4),
                     Ip(10, 1, 1, 5), Ip(10, 1, 1, 6), Ip(10, 1, 1, 7)};
  // Bindings live as long as the process: a fresh port per run.
  static uint16_t port = 4242;
  port += 2;
  RpcBinding* a = CreateBindingForIps(1, ips, port, nullptr, 1, false);
  EXPECT_EQ(CreateBindingForIps(1, ips, port, nullptr, 1, false), a);
  EXPECT_NE(CreateBindingForIps(1, ips, port + 1, nullptr, 1, false), a);
  EXPECT_EQ(a->GetIpPort(), (IpPort{ips[0]} << 32) | port);
  EXPECT_EQ(CreateBindingForIps(3, ips, port, nullptr, 1, false), a);
  OnRpcThread([&] { EXPECT_EQ(a->numIps(), 3); });
  EXPECT_EQ(CreateBindingForIps(7, ips, port, nullptr, 1, false), a);
  OnRpcThread([&] {
    EXPECT_EQ(a->numIps(), 5);
    for (int i = 0; i < 5; i++) EXPECT_EQ(a->ip(i), ips[i]);
  });
  // Another address of the same endpoint finds the binding too.
  EXPECT_EQ(CreateBindingForIps(1, &ips[4], port, nullptr, 1, false), a);
  // The name keeps its first value.
  EXPECT_EQ(a->GetIpPort(), (IpPort{ips[0]} << 32) | port);
  EXPECT_TRUE(IsBindingValid(a));
  EXPECT_FALSE(IsBindingValid(reinterpret_cast<RpcBinding*>(&ips[0])));
  int rc = -1;
  OnRpcThread([&] { rc = CloseConnectionsToIp(Ip(10, 9, 9, 9)); });
  EXPECT_EQ(rc, 2);
}

TEST_F(RpcBindingTest, AnEndpointBoundUnderOneClusterIsRefusedUnderAnother) {
  // The addresses of a server come from a CLDB's reply: naming one under a
  // second cluster must fail the look-up, not end the process.
  uint32_t ips[2] = {Ip(10, 1, 2, 1), Ip(10, 1, 2, 2)};
  static uint16_t port = 5252;
  port += 2;
  RpcBinding* a = CreateBindingForIps(1, ips, port, "alpha.example", 1, false);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(CreateBindingForIps(1, ips, port, "alpha.example", 1, false), a);
  EXPECT_EQ(CreateBindingForIps(1, ips, port, "beta.example", 1, false), nullptr);
  EXPECT_EQ(CreateBindingForIps(2, ips, port, "beta.example", 1, false), nullptr);
  // Without a name the existing binding is found.
  EXPECT_EQ(CreateBindingForIps(1, ips, port, nullptr, 1, false), a);
}

TEST_F(RpcBindingTest, SecureBindingWithoutTicketFailsWithoutConnecting) {
  // Port 1: no other test makes a binding there, and nothing may connect.
  uint32_t lo = kLoopback;
  RpcBinding* b = CreateBindingForIps(1, &lo, 1, nullptr, 1, true);
  EXPECT_TRUE(b->IsSecure());
  RpcHeader req = TestMessage(0, "secret");
  RpcHeader resp;
  EXPECT_EQ(RpcSendAndWait(b, 3001, 1, &req, 0, nullptr, &resp, 0, nullptr, nullptr, nullptr),
            ErrNoTicket);
  OnRpcThread([&] {
    EXPECT_EQ(b->peer_[0].sock(), -1);
    EXPECT_EQ(b->peer_[0].state(), RpcConnection::Idle);
    EXPECT_EQ(b->state(), RpcBinding::Idle);
  });
}

TEST_F(RpcBindingTest, CallToThisProcessOverTcpAndInProcess) {
  std::vector<char> out(40000), in(30000);
  FillPattern(out.data(), out.size(), 1);
  struct iovec ri = {out.data(), out.size()};
  struct iovec ii = {in.data(), in.size()};
  RpcHeader req = TestMessage(static_cast<uint32_t>(in.size()), "self", 4);
  // Over TCP to the process's own port, and in-process on the server's own
  // endpoint (its loopback binding, which never opens a socket).
  uint32_t lo = kLoopback;
  RpcBinding* tcp = CreateBindingFor(kLoopback, g_RpcListenPort.load(), nullptr, 1);
  RpcBinding* local = CreateBinding(1, &lo, 0, 0, 0, false, nullptr, 1, false);
  OnRpcThread([&] { EXPECT_EQ(local->state(), RpcBinding::Loopback); });
  for (RpcBinding* b : {tcp, local}) {
    RpcHeader resp;
    std::fill(in.begin(), in.end(), 0);
    ASSERT_EQ(RpcSendAndWait(b, kTestProgram, testing::kEcho, &req, 1, &ri, &resp, 1, &ii, nullptr,
                             nullptr),
              0);
    EXPECT_EQ(resp.aux_text(), "self");
    EXPECT_EQ(resp.seq(), out.size());
    EXPECT_EQ(resp.callid(), Checksum(out.data(), out.size()));
    std::vector<char> want(in.size());
    FillPattern(want.data(), want.size(), 4);
    EXPECT_EQ(in, want);
    ii.iov_len = in.size();
  }
  RpcHeader resp;
  EXPECT_EQ(RpcSendAndWait(local, 7, 1, &req, 0, nullptr, &resp, 0, nullptr, nullptr, nullptr),
            ErrRpcRejected);
}

TEST_F(RpcBindingTest, AnonymousBindingIsRetiredWhenItsConnectionCloses) {
  int s = RawConnect(g_RpcListenPort.load());
  RpcHeader h;
  h.set_version(1);
  h.set_epoch(5);
  h.set_prog_proc((kTestProgram << 16) | testing::kEcho);
  h.set_seq(1);
  h.set_callid(1);
  h.set_is_request(true);
  ASSERT_TRUE(RawWriteAll(s, RawEncode(Serialize(h), Serialize(TestMessage(0, "anon")), "")));
  RawFrame f;
  ASSERT_TRUE(RawReadFrame(s, &f));
  const RpcBinding* anon = nullptr;
  OnRpcThread([&] {
    std::vector<RpcConnectionInfoRec> list;
    QueryBindings(0, &list);
    for (const RpcConnectionInfoRec& r : list) {
      if (r.anon && r.sock >= 0 && r.ip == kLoopback) anon = r.binding;
    }
  });
  ASSERT_NE(anon, nullptr);
  RpcBinding* b = const_cast<RpcBinding*>(anon);
  const int64_t javaHandle = JavaBindingHandle(b);
  EXPECT_EQ(JavaBindingHandle(b), javaHandle);
  EXPECT_EQ(JavaBindingOf(javaHandle), b);
  close(s);
  ASSERT_TRUE(SpinUntil([&] {
    int st = 0;
    OnRpcThread([&] { st = b->state(); });
    return st == RpcBinding::Removed;
  }));
  RpcHeader resp;
  EXPECT_EQ(RpcSendAndWait(b, kTestProgram, 1, &h, 0, nullptr, &resp, 0, nullptr, nullptr, nullptr),
            ErrConnectFailed);
  // The record goes back to the pool only 900 s after its retirement.
  OnRpcThread([&] {
    uint64_t retired = b->epoch();
    FreeRetiredBindings(retired + 900);
    EXPECT_TRUE(IsBindingValid(b));
    FreeRetiredBindings(retired + 901);
    EXPECT_FALSE(IsBindingValid(b));
  });
  // Java's handle of it is refused from now on, even once the record is
  // handed out again: new bindings take the free records, b's among them.
  EXPECT_EQ(JavaBindingOf(javaHandle), nullptr);
  static uint16_t port = 6100;
  RpcBinding* next = nullptr;
  for (int i = 0; i < 64 && next != b; i++) {
    next = CreateBindingFor(Ip(10, 8, 7, 6), ++port, nullptr, 1);
    ASSERT_NE(next, nullptr);
  }
  ASSERT_EQ(next, b);
  EXPECT_EQ(JavaBindingOf(javaHandle), nullptr);
  const int64_t nextHandle = JavaBindingHandle(next);
  EXPECT_NE(nextHandle, javaHandle);
  EXPECT_EQ(JavaBindingOf(nextHandle), next);
  EXPECT_EQ(JavaBindingOf(0), nullptr);
  EXPECT_EQ(JavaBindingHandle(nullptr), 0);
}

// Incoming connections from a non-loopback address of this host.
class IncomingTest : public RpcBindingTest {
 protected:
  void SetUp() override {
    RpcBindingTest::SetUp();
    if (GetLocalIps(&self_, 1) != 1) GTEST_SKIP() << "no non-loopback address";
  }
  // Sends one request from `self_` advertising `ips` and listen port 5555;
  // returns the binding the server attached the connection to.
  const RpcBinding* Attach(const std::vector<uint32_t>& ips, int* sockOut) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(self_);
    EXPECT_EQ(bind(s, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)), 0);
    sa.sin_port = htons(g_RpcListenPort.load());
    EXPECT_EQ(connect(s, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)), 0);
    RpcHeader h;
    h.set_version(1);
    h.set_epoch(5);
    h.set_prog_proc((kTestProgram << 16) | testing::kEcho);
    h.set_seq(1);
    h.set_callid(1);
    h.set_is_request(true);
    h.set_listen_port(5555);
    for (uint32_t ip : ips) h.add_ips(ip);
    EXPECT_TRUE(RawWriteAll(s, RawEncode(Serialize(h), Serialize(TestMessage(0, "in")), "")));
    RawFrame f;
    *sockOut = s;
    if (!RawReadFrame(s, &f)) return nullptr;
    const RpcBinding* found = nullptr;
    OnRpcThread([&] {
      std::vector<RpcConnectionInfoRec> list;
      QueryBindings(0, &list);
      for (const RpcConnectionInfoRec& r : list) {
        if (r.sock >= 0 && r.ip != kLoopback && r.port == 5555 && !r.anon) found = r.binding;
      }
    });
    return found;
  }
  uint32_t self_ = 0;
};

TEST_F(IncomingTest, JoinsOnlyABindingThatListsTheRealAddress) {
  // Another endpoint's binding on the same port: advertising its address
  // must not make this connection part of it.
  uint32_t other = Ip(192, 0, 2, 250);
  RpcBinding* victim = CreateBindingForIps(1, &other, 5555, nullptr, 1, false);
  int s1;
  const RpcBinding* b1 = Attach({other, self_}, &s1);
  ASSERT_NE(b1, nullptr);
  EXPECT_NE(b1, victim);
  OnRpcThread([&] {
    EXPECT_EQ(victim->numIps(), 1);
    EXPECT_EQ(b1->numIps(), 1);
    EXPECT_EQ(b1->ip(0), self_);
    EXPECT_EQ(b1->natIp_, 0u);
  });
  // A binding that lists the real address is joined.
  RpcBinding* mine = CreateBindingForIps(1, &self_, 5555, nullptr, 1, false);
  EXPECT_EQ(mine, b1);
  close(s1);
}

TEST_F(IncomingTest, SingleOtherAddressMeansTranslation) {
  uint32_t advertised = Ip(198, 51, 100, 7);
  int s;
  const RpcBinding* b = Attach({advertised}, &s);
  ASSERT_NE(b, nullptr);
  OnRpcThread([&] {
    EXPECT_EQ(b->ip(0), advertised);
    EXPECT_EQ(b->natIp_, self_);
  });
  // Callers never get a translated binding.
  EXPECT_NE(CreateBindingForIps(1, &advertised, 5555, nullptr, 1, false), b);
  close(s);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
