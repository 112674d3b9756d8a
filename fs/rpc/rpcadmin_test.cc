// The administration program (3001) of a peer process: trace level,
// listings page by page, closing the connections to an address, and who
// may do what on a secure peer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fs/rpc/rpc_testutil.h"
#include "fs/rpc/rpcadminserver.h"
#include "fs/rpc/rpcadminserver.pb.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/rpc/rpcsecure_testutil.h"
#include "fs/rpc/synccall.h"
#include "testing/rpcpeer/testprogram.h"

namespace vorn {
namespace fs {
namespace {

using namespace sectest;

constexpr uint16_t kAdmin = 3001;

int Trace(RpcBinding* b, bool set, int level, RpcTraceResponse* resp) {
  RpcTraceRequest req;
  if (set) req.set_trace_level(level);
  return RpcSendAndWait(b, kAdmin, RpcTraceProc, &req, 0, nullptr, resp, 0, nullptr, nullptr,
                        nullptr);
}

int Query(RpcBinding* b, int start, uint32_t ip, QueryBindingsResponse* resp) {
  QueryBindingsRequest req;
  if (start != 0) req.set_start_index(start);
  if (ip != 0) req.set_ip(static_cast<int32_t>(ip));
  return RpcSendAndWait(b, kAdmin, QueryBindingsProc, &req, 0, nullptr, resp, 0, nullptr, nullptr,
                        nullptr);
}

int Remove(RpcBinding* b, uint32_t ip, RemoveBindingResponse* resp) {
  RemoveBindingRequest req;
  req.set_ip(static_cast<int32_t>(ip));
  return RpcSendAndWait(b, kAdmin, RemoveBindingProc, &req, 0, nullptr, resp, 0, nullptr, nullptr,
                        nullptr);
}

// A raw connection from another loopback address that made one call, so
// that the peer holds a connection to that address.
int ConnectFrom(uint32_t from, uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(from);
  if (bind(s, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(s);
    return -1;
  }
  sa.sin_addr.s_addr = htonl(kLoopback);
  sa.sin_port = htons(port);
  if (connect(s, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(s);
    return -1;
  }
  RpcHeader h = RequestHeader(testing::kTestProgram, testing::kEcho, 1, 1, 1);
  RawFrame f;
  if (!RawWriteAll(s, RawEncode(Serialize(h), Serialize(testing::TestMessage(0, "hi")), "")) ||
      !RawReadFrame(s, &f)) {
    close(s);
    return -1;
  }
  return s;
}

class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(StartTestLayer(), 0); }
  SecureFiles files_;
};

TEST_F(AdminTest, TraceLevelListingsAndRemovalOnAPeerThatIsNotSecure) {
  SecurePeer peer;
  ASSERT_NE(peer.Start({"--freeze-clock"}), 0);
  RpcBinding* b = CreateBindingFor(kLoopback, peer.port(), nullptr, 1);

  RpcTraceResponse t;
  ASSERT_EQ(Trace(b, true, 7, &t), 0);
  EXPECT_EQ(t.status(), 0);
  EXPECT_EQ(t.trace_level(), 7);
  ASSERT_EQ(Trace(b, true, -1, &t), 0);
  EXPECT_EQ(t.trace_level(), 7);
  ASSERT_EQ(Trace(b, false, 0, &t), 0);  // no level at all sets 0
  EXPECT_EQ(t.trace_level(), 0);
  ASSERT_EQ(Trace(b, true, 0x4005, &t), 0);
  EXPECT_EQ(t.trace_level(), 5);
  ASSERT_EQ(Trace(b, true, 0, &t), 0);

  int from = 0x7f000005;
  int raw = ConnectFrom(static_cast<uint32_t>(from), peer.port());
  ASSERT_GE(raw, 0);
  QueryBindingsResponse q;
  ASSERT_EQ(Query(b, 0, 0, &q), 0);
  EXPECT_EQ(q.status(), 0);
  EXPECT_FALSE(q.has_more());
  EXPECT_FALSE(q.has_next_index());
  bool sawRaw = false;
  for (const RpcConnectionInfo& c : q.connections()) {
    if (c.ip() == from) {
      sawRaw = true;
      EXPECT_TRUE(c.anon());
      EXPECT_GE(c.sock(), 0);
      EXPECT_EQ(c.conn_state(), RpcConnection::Connected);
    }
  }
  EXPECT_TRUE(sawRaw);
  EXPECT_GE(q.connections_size(), 2);
  ASSERT_EQ(Query(b, 0, 0, &q), 0);
  EXPECT_EQ(q.status(), 11);  // a listing is kept
  ASSERT_EQ(Query(b, 1, 0, &q), 0);
  EXPECT_EQ(q.status(), 0);
  ASSERT_EQ(Query(b, 5000, 0, &q), 0);
  EXPECT_EQ(q.status(), 0);
  EXPECT_EQ(q.connections_size(), 0);
  EXPECT_FALSE(q.has_more());
  ASSERT_EQ(Query(b, -1, 0, &q), 0);
  EXPECT_EQ(q.status(), 22);
  ASSERT_EQ(peer.Do("advance 2001"), "OK");
  ASSERT_EQ(Query(b, 1, 0, &q), 0);
  EXPECT_EQ(q.status(), 22);  // expired: no listing is ready
  ASSERT_EQ(Query(b, 0, static_cast<uint32_t>(from), &q), 0);
  EXPECT_EQ(q.status(), 0);
  ASSERT_EQ(q.connections_size(), 1);
  EXPECT_EQ(q.connections(0).ip(), from);

  RemoveBindingResponse r;
  ASSERT_EQ(Remove(b, static_cast<uint32_t>(from), &r), 0);
  EXPECT_EQ(r.status(), 0);
  EXPECT_TRUE(RawSeesClose(raw));
  close(raw);
  ASSERT_EQ(Remove(b, 0x7f000009, &r), 0);
  EXPECT_EQ(r.status(), 2);
  // A request without the address does not parse.
  RemoveBindingRequest empty;
  ASSERT_EQ(RpcSendAndWait(b, kAdmin, RemoveBindingProc, &empty, 0, nullptr, &r, 0, nullptr,
                           nullptr, nullptr),
            0);
  EXPECT_EQ(r.status(), 22);
  RpcTraceRequest any;
  EXPECT_EQ(RpcSendAndWait(b, kAdmin, 4, &any, 0, nullptr, &t, 0, nullptr, nullptr, nullptr),
            ErrRpcRejected);
}

TEST_F(AdminTest, OnASecurePeerOnlyItsOwnUserChangesAnything) {
  Key serverKey = MakeKey(50);
  SecurePeer peer;
  ASSERT_NE(peer.Start({"--cluster", "peer", "--key", "1", files_.KeyFile("k", serverKey)}), 0);
  uint32_t other = MyUid() + 1000;
  struct User {
    uint32_t uid;
    std::unique_ptr<Proxy> proxy;
    RpcBinding* b;
  } users[2] = {{MyUid(), nullptr, nullptr}, {other, nullptr, nullptr}};
  static int n = 0;
  for (User& u : users) {
    std::string name = "admin" + std::to_string(++n);
    SecureCluster(name.c_str());
    Security::GetInstance()->SetTicketAndKey(
        1, name.c_str(), MakeTicket(serverKey, u.uid, {port::GetGid()}, NowSeconds() + 3600));
    u.proxy.reset(new Proxy(peer.port()));
    u.b = CreateBindingFor(kLoopback, u.proxy->port(), name.c_str(), 1);
  }
  RpcTraceResponse t;
  QueryBindingsResponse q;
  RemoveBindingResponse r;
  ASSERT_EQ(Trace(users[0].b, true, 1, &t), 0);
  EXPECT_EQ(t.status(), 0);
  EXPECT_EQ(t.trace_level(), 1);
  ASSERT_EQ(Trace(users[0].b, true, 0, &t), 0);
  EXPECT_EQ(t.trace_level(), 0);
  ASSERT_EQ(Query(users[0].b, 0, 0, &q), 0);
  EXPECT_EQ(q.status(), 0);
  EXPECT_GE(q.connections_size(), 1);
  ASSERT_EQ(Remove(users[0].b, 0x0A010203, &r), 0);
  EXPECT_EQ(r.status(), 2);

  ASSERT_EQ(Trace(users[1].b, true, -1, &t), 0);
  EXPECT_EQ(t.status(), 0);
  EXPECT_EQ(t.trace_level(), 0);
  ASSERT_EQ(Trace(users[1].b, true, 9, &t), 0);
  EXPECT_EQ(t.status(), kAdminNotPermitted);
  EXPECT_EQ(t.trace_level(), 0);
  ASSERT_EQ(Query(users[1].b, 0, 0, &q), 0);
  EXPECT_EQ(q.status(), kAdminNotPermitted);
  EXPECT_EQ(q.connections_size(), 0);
  ASSERT_EQ(Remove(users[1].b, kLoopback, &r), 0);
  EXPECT_EQ(r.status(), kAdminNotPermitted);
  // Nothing was closed: the first user's binding still works.
  ASSERT_EQ(Trace(users[0].b, true, -1, &t), 0);
  EXPECT_EQ(t.status(), 0);
}

// A TCP socket connected to 127.0.0.1:port whose owner is `uid`: a thread
// takes that user as its effective one (raw setresuid changes the calling
// thread only) for the moment it creates the socket. The kernel keeps the
// creator as the socket's owner, so the peer sees a caller of another user
// on this host.
int ConnectAsUser(uid_t uid, uint16_t port) {
  int s = -1;
  std::thread t([&] {
    if (syscall(SYS_setresuid, -1, uid, -1) != 0) return;
    s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    syscall(SYS_setresuid, -1, 0, -1);
  });
  t.join();
  return RawConnectSocket(s, port);
}

// One admin call on a raw connection; the reply parsed into `resp`.
bool RawAdmin(int s, uint16_t proc, uint64_t seq, const google::protobuf::MessageLite& req,
              google::protobuf::MessageLite* resp) {
  RpcHeader h = RequestHeader(kAdmin, proc, seq, static_cast<uint32_t>(seq), 1);
  RawFrame f;
  RpcHeader back;
  return RawWriteAll(s, RawEncode(Serialize(h), Serialize(req), "")) && RawReadFrame(s, &f) &&
         back.ParseFromString(f.header) && back.prog_proc() == ((uint32_t{kAdmin} << 16) | proc) &&
         resp->ParseFromString(f.body);
}

TEST_F(AdminTest, OnAPlainBindingOnlyTheProcesssOwnUserOnThisHostChangesAnything) {
  // Remote here means a caller the process cannot tell to be its own user
  // on its own host: a connection from outside the loopback network, or
  // one over it whose socket belongs to another user. Tests stay on the
  // loopback network, so the stranger is a socket of another user.
  if (geteuid() != 0) GTEST_SKIP() << "making a socket of another user needs root";
  SecurePeer peer;
  ASSERT_NE(peer.Start({"--freeze-clock"}), 0);
  RpcBinding* b = CreateBindingFor(kLoopback, peer.port(), nullptr, 1);
  RpcTraceResponse t;
  ASSERT_EQ(Trace(b, true, 0, &t), 0);

  int stranger = ConnectAsUser(65534, peer.port());
  ASSERT_GE(stranger, 0);
  RpcTraceRequest set9, ask;
  set9.set_trace_level(9);
  ask.set_trace_level(-1);
  ASSERT_TRUE(RawAdmin(stranger, RpcTraceProc, 1, set9, &t));
  EXPECT_EQ(t.status(), kAdminNotPermitted);
  EXPECT_EQ(t.trace_level(), 0);
  ASSERT_TRUE(RawAdmin(stranger, RpcTraceProc, 2, ask, &t));  // reading stays open
  EXPECT_EQ(t.status(), 0);
  EXPECT_EQ(t.trace_level(), 0);
  QueryBindingsResponse q;
  ASSERT_TRUE(RawAdmin(stranger, QueryBindingsProc, 3, QueryBindingsRequest(), &q));
  EXPECT_EQ(q.status(), kAdminNotPermitted);
  EXPECT_EQ(q.connections_size(), 0);
  RemoveBindingRequest all;
  all.set_ip(static_cast<int32_t>(kLoopback));
  RemoveBindingResponse r;
  ASSERT_TRUE(RawAdmin(stranger, RemoveBindingProc, 4, all, &r));
  EXPECT_EQ(r.status(), kAdminNotPermitted);
  EXPECT_TRUE(RawStaysOpen(stranger));  // nothing was closed
  close(stranger);

  // The same calls from this process's user on this host go through.
  int own = ConnectAsUser(geteuid(), peer.port());
  ASSERT_GE(own, 0);
  ASSERT_TRUE(RawAdmin(own, RpcTraceProc, 1, set9, &t));
  EXPECT_EQ(t.status(), 0);
  EXPECT_EQ(t.trace_level(), 9);
  ASSERT_EQ(Trace(b, true, -1, &t), 0);  // the peer's level did change
  EXPECT_EQ(t.trace_level(), 9);
  ASSERT_EQ(Trace(b, true, 0, &t), 0);
  ASSERT_TRUE(RawAdmin(own, QueryBindingsProc, 2, QueryBindingsRequest(), &q));
  EXPECT_EQ(q.status(), 0);
  EXPECT_GE(q.connections_size(), 2);
  close(own);
}

TEST(AdminPagesTest, ListingOf2500EntriesInPagesOf1000) {
  QueryBindingsResponse listing;
  for (int i = 0; i < 2500; i++) listing.add_connections()->set_sock(i);
  struct Case {
    int start;
    int count;
    bool more;
    int next;  // -1: absent
  } cases[] = {{0, 1000, true, 1000},   {1000, 1000, true, 2000}, {2000, 500, false, -1},
               {1500, 1000, false, -1}, {2500, 0, false, -1},     {9999, 0, false, -1}};
  for (const Case& c : cases) {
    QueryBindingsResponse page;
    CopyListingPage(listing, c.start, &page);
    EXPECT_EQ(page.connections_size(), c.count) << c.start;
    EXPECT_EQ(page.has_more(), c.more) << c.start;
    EXPECT_EQ(page.has_next_index(), c.next >= 0) << c.start;
    if (c.next >= 0) {
      EXPECT_EQ(page.next_index(), c.next);
    }
    if (c.count > 0) {
      EXPECT_EQ(page.connections(0).sock(), c.start);
    }
  }
}

}  // namespace
}  // namespace fs
}  // namespace vorn
