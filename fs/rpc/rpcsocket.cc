/*
 * Opens IPv4 TCP connections, reads addresses and errors off sockets, and tracks which descriptors
 * the RPC loop polls. A connect goes through bind, mode and options before the handshake and hands
 * out the descriptor only on success, so a failed one leaves nothing to close. The sets store one
 * byte of bits per descriptor; adding and removing keep the counters and the bound in step with
 * those bytes, and Poll builds its request from them afresh.
 */
#include "fs/rpc/rpcsocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "fs/common/port/errno_string.h"
#include "fs/rpc/rpctrace.h"
#include "fs/rpc/rpcwire.h"

namespace vorn {
namespace fs {

std::atomic<int> g_RpcTryTimeout{300};

int SetNonBlocking(int sock) {
  int fl = fcntl(sock, F_GETFL, 0);
  if (fl < 0 || fcntl(sock, F_SETFL, fl | O_NONBLOCK) < 0) return errno;
  return 0;
}

namespace {

// Each refusal halves the request, so 262144 is followed by 131072; when even 1 byte is refused,
// the socket keeps the size it had.
void AskBuffer(int sock, int opt, int bytes) {
  while (bytes > 0) {
    if (setsockopt(sock, SOL_SOCKET, opt, &bytes, sizeof(bytes)) == 0) return;
    bytes /= 2;
  }
}

}  // namespace

void SetSocketBuffers(int sock) {
  AskBuffer(sock, SO_SNDBUF, 262144);
  AskBuffer(sock, SO_RCVBUF, 4194304);
}

void SetSocketOptions(int sock) {
  SetSocketBuffers(sock);
  if (g_RpcTryTimeout.load(std::memory_order_relaxed) >= 100) {
    int on = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0) {
      RPC_DIAG("keepalive: %s", port::ErrnoString(errno));
    }
  }
}

int ConnectTcp(uint32_t ip, uint16_t port, int* out, bool nonBlocking) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    int e = errno;
    RPC_DIAG("socket: error %d", e);
    return e;
  }
  struct sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = 0;
  if (bind(s, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) != 0) {
    // Copied first, since logging or close may overwrite errno.
    int e = errno;
    RPC_DIAG("bind: error %d", e);
    close(s);
    return e;
  }
  if (nonBlocking) SetNonBlocking(s);
  // Done before connect: TCP settles the window scale in the handshake, and a receive buffer
  // enlarged later could not raise it.
  SetSocketOptions(s);
  struct sockaddr_in peer = {};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(ip);
  peer.sin_port = htons(port);
  if (connect(s, reinterpret_cast<struct sockaddr*>(&peer), sizeof(peer)) != 0) {
    int e = errno;
    // While the connect is in progress the socket has no peer to compare, so the self-connection
    // test runs only after connect returned 0.
    if (e != EINPROGRESS) {
      RPC_DIAG("connect: failed to connect to %d.%d.%d.%d(%d) error: %d", VORN_IP4(ip), port,
               e);
      close(s);
      return e;
    }
  } else if (SocketConnectedToItself(s)) {
    // Nobody listens there: the port was handed to this socket itself.
    RPC_DIAG("connect: %d.%d.%d.%d(%d) connected to itself", VORN_IP4(ip), port);
    close(s);
    return ECONNREFUSED;
  }
  int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  *out = s;
  return 0;
}

bool SocketConnectedToItself(int sock) {
  struct sockaddr_in local = {}, peer = {};
  socklen_t llen = sizeof(local), plen = sizeof(peer);
  if (getsockname(sock, reinterpret_cast<struct sockaddr*>(&local), &llen) != 0 ||
      getpeername(sock, reinterpret_cast<struct sockaddr*>(&peer), &plen) != 0) {
    return false;
  }
  return local.sin_family == AF_INET && peer.sin_family == AF_INET &&
         local.sin_addr.s_addr == peer.sin_addr.s_addr && local.sin_port == peer.sin_port;
}

bool SocketPeerAddress(int sock, uint32_t* ip, uint16_t* port) {
  struct sockaddr_in sa = {};
  socklen_t len = sizeof(sa);
  if (getpeername(sock, reinterpret_cast<struct sockaddr*>(&sa), &len) != 0) {
    RPC_DIAG("getpeername: error %d", errno);
    return false;
  }
  *ip = ntohl(sa.sin_addr.s_addr);
  *port = ntohs(sa.sin_port);
  return true;
}

uint32_t SocketPeerAddress(int sock) {
  uint32_t ip = 0;
  uint16_t port = 0;
  // A failure leaves ip at the 0 set above, since this overload writes its outputs only on
  // success.
  SocketPeerAddress(sock, &ip, &port);
  return ip;
}

int SocketPendingError(int sock) {
  int err = 0;
  socklen_t len = sizeof(err);
  // Reading SO_ERROR also clears it, so an error is reported once and a second call can return 0.
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    int e = errno;
    RPC_DIAG("getsockopt: %s", port::ErrnoString(e));
    return e;
  }
  return err;
}

// ---------------------------------------------------------------------------
// SocketSets

namespace {
constexpr uint8_t kAllBits =
    SocketSets::kRead | SocketSets::kWrite | SocketSets::kError | SocketSets::kAccepted;
// Takes a single bit; a combined mask such as 3 would land on the last counter.
int SetIndex(uint8_t bit) {
  return bit == SocketSets::kRead    ? 0
         : bit == SocketSets::kWrite ? 1
         : bit == SocketSets::kError ? 2
                                     : 3;
}
}  // namespace

bool SocketSets::Add(int sock, uint8_t bits) {
  if (sock < 0) return false;
  if (static_cast<size_t>(sock) >= bits_.size()) bits_.resize(sock + 64, 0);
  // Bits already held are masked out, or their counters would rise twice: a socket holding 1 that
  // is given 5 adds just 4.
  uint8_t add = bits & kAllBits & ~bits_[sock];
  if (add == 0) return true;
  if (bits_[sock] == 0) {
    if (members_ >= capacity_) return false;
    members_++;
  }
  for (uint8_t b : {kRead, kWrite, kError, kAccepted}) {
    if (add & b) counts_[SetIndex(b)]++;
  }
  bits_[sock] |= add;
  if (sock >= bound_) bound_ = sock + 1;
  return true;
}

void SocketSets::Remove(int sock, uint8_t bits) {
  if (sock < 0 || static_cast<size_t>(sock) >= bits_.size()) return;
  // Limited to bits really held, so a repeated removal changes nothing and no counter drops below
  // 0.
  uint8_t del = bits & bits_[sock];
  if (del == 0) return;
  for (uint8_t b : {kRead, kWrite, kError, kAccepted}) {
    if (del & b) counts_[SetIndex(b)]--;
  }
  bits_[sock] &= ~del;
  // The bound is then lowered past cleared bytes: with 5, 7 and 9 held, dropping 9 moves it from
  // 10 to 8.
  if (bits_[sock] == 0) members_--;
  while (bound_ > 0 && bits_[bound_ - 1] == 0) bound_--;
}

int SocketSets::Count(uint8_t bit) const { return counts_[SetIndex(bit)]; }

int SocketSets::Poll(int timeoutMs, std::vector<Event>* out) {
  out->clear();
  pollfds_.clear();
  for (int s = 0; s < bound_; s++) {
    uint8_t b = bits_[s];
    // A socket with only the error or accepted bit is skipped; poll reports POLLERR and POLLHUP
    // unasked for those it does watch.
    if ((b & (kRead | kWrite)) == 0) continue;
    struct pollfd p;
    p.fd = s;
    p.events = static_cast<short>(((b & kRead) ? POLLIN : 0) | ((b & kWrite) ? POLLOUT : 0));
    p.revents = 0;
    pollfds_.push_back(p);
  }
  int n = poll(pollfds_.data(), pollfds_.size(), timeoutMs);
  if (n <= 0) return n;
  for (const struct pollfd& p : pollfds_) {
    if (p.revents != 0) out->push_back(Event{p.fd, p.revents});
  }
  return static_cast<int>(out->size());
}

}  // namespace fs
}  // namespace vorn
