#include "fs/rpc/rpcsocket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "fs/rpc/rpc_testutil.h"

namespace vorn {
namespace fs {
namespace {

// A socket bound to a port of its own and connected to that port is
// connected to itself (the kernel completes such a connect); a connection to
// a listener, and a socket without a peer, are not.
TEST(SocketTest, ASocketConnectedToItselfIsTold) {
  int self = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(self, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(kLoopback);
  ASSERT_EQ(bind(self, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)), 0);
  socklen_t len = sizeof(a);
  ASSERT_EQ(getsockname(self, reinterpret_cast<struct sockaddr*>(&a), &len), 0);
  EXPECT_FALSE(SocketConnectedToItself(self));
  ASSERT_EQ(connect(self, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)), 0);
  EXPECT_TRUE(SocketConnectedToItself(self));
  close(self);

  uint16_t port = 0;
  int ls = RawListen(&port);
  ASSERT_GE(ls, 0);
  int out = -1;
  ASSERT_EQ(ConnectTcp(kLoopback, port, &out, false), 0);
  EXPECT_FALSE(SocketConnectedToItself(out));
  close(out);
  close(ls);
}

TEST(SocketSetsTest, MembershipBoundAndCapacity) {
  SocketSets sets;
  EXPECT_TRUE(sets.Add(5, SocketSets::kRead | SocketSets::kError));
  EXPECT_TRUE(sets.Add(9, SocketSets::kWrite));
  EXPECT_TRUE(sets.Add(7, SocketSets::kRead));
  EXPECT_EQ(sets.Bound(), 10);
  EXPECT_TRUE(sets.In(5, SocketSets::kError));
  EXPECT_FALSE(sets.In(9, SocketSets::kRead));
  sets.Remove(5, SocketSets::kRead | SocketSets::kError);  // not the highest
  EXPECT_EQ(sets.Bound(), 10);
  sets.RemoveAll(9);  // the highest: the bound follows the next member
  EXPECT_EQ(sets.Bound(), 8);
  EXPECT_EQ(sets.Count(SocketSets::kRead), 1);
  // Descriptors past 1024 are fine.
  EXPECT_TRUE(sets.Add(5000, SocketSets::kRead));
  EXPECT_EQ(sets.Bound(), 5001);
}

TEST(SocketSetsTest, ASocketKeepsItsPlaceWhileItIsOutOfTheReadSet) {
  // A connection whose bulk data waits for its reader leaves the read set
  // for a while; new sockets that come meanwhile must not take its place.
  SocketSets sets(4);
  for (int s = 10; s < 14; s++) ASSERT_TRUE(sets.Add(s, SocketSets::kRead | SocketSets::kError));
  EXPECT_EQ(sets.Members(), 4);
  EXPECT_FALSE(sets.Add(20, SocketSets::kRead | SocketSets::kError));
  sets.Remove(11, SocketSets::kRead);
  EXPECT_FALSE(sets.Add(20, SocketSets::kRead | SocketSets::kError));
  EXPECT_FALSE(sets.In(20, SocketSets::kRead));
  EXPECT_TRUE(sets.Add(11, SocketSets::kRead));
  EXPECT_TRUE(sets.Add(12, SocketSets::kWrite));
  // Only leaving every set gives the place up.
  sets.RemoveAll(13);
  EXPECT_EQ(sets.Members(), 3);
  EXPECT_TRUE(sets.Add(20, SocketSets::kRead | SocketSets::kError | SocketSets::kAccepted));
  EXPECT_EQ(sets.Count(SocketSets::kAccepted), 1);
  sets.RemoveAll(20);
  EXPECT_EQ(sets.Count(SocketSets::kAccepted), 0);
  EXPECT_EQ(sets.Count(SocketSets::kRead), 3);
}

TEST(SocketSetsTest, PollReportsReadableAndWritable) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  SocketSets sets;
  sets.Add(sv[0], SocketSets::kRead);
  std::vector<SocketSets::Event> ev;
  EXPECT_EQ(sets.Poll(0, &ev), 0);
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  sets.Add(sv[1], SocketSets::kWrite);
  ASSERT_EQ(sets.Poll(1000, &ev), 2);
  EXPECT_LT(ev[0].sock, ev[1].sock);  // ascending
  close(sv[0]);
  close(sv[1]);
}

TEST(RpcSocketTest, NonBlockingConnectToClosedPortFailsLater) {
  uint16_t port = 0;
  int ls = RawListen(&port);
  ASSERT_GE(ls, 0);
  close(ls);  // nobody listens there now
  int s = -1;
  ASSERT_EQ(ConnectTcp(kLoopback, port, &s, true), 0);
  struct pollfd p = {s, POLLOUT, 0};
  ASSERT_EQ(poll(&p, 1, kIoLimitMs), 1);
  EXPECT_EQ(SocketPendingError(s), ECONNREFUSED);
  close(s);
}

TEST(RpcSocketTest, KeepAliveFollowsTheTryTimeout) {
  int old = g_RpcTryTimeout.load();
  for (int t : {99, 100}) {
    g_RpcTryTimeout.store(t);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    SetSocketOptions(s);
    int on = 0;
    socklen_t len = sizeof(on);
    getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
    EXPECT_EQ(on != 0, t >= 100);
    int rcv = 0;
    len = sizeof(rcv);
    getsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcv, &len);
    EXPECT_GT(rcv, 0);
    close(s);
  }
  g_RpcTryTimeout.store(old);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
