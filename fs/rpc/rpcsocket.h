// TCP sockets of the RPC transport and the sets its loop waits on.
//
// The loop waits with poll(), so descriptor numbers have no upper bound.
// The sets together watch at most a capacity of sockets (kSetCapacity by
// default); a socket takes its place at its first Add and keeps it until
// RemoveAll, so that a connection whose socket leaves the read set for a
// while (its bulk data waits for a reader) always finds room to come back.
// Everything here but ConnectTcp's blocking form is used on the RPC thread
// only.
#ifndef VORN_FS_RPC_RPCSOCKET_H_
#define VORN_FS_RPC_RPCSOCKET_H_

#include <poll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn {
namespace fs {

// The per-try RPC time-out in seconds (5 .. 300). Keep-alive is switched
// on for outgoing connections when it is at least 100.
extern std::atomic<int> g_RpcTryTimeout;

// Switches the socket to non-blocking mode. Returns 0 or the error number.
int SetNonBlocking(int sock);
// Asks for a 256 KiB send and a 4 MiB receive buffer, halving each request
// until the system accepts it.
void SetSocketBuffers(int sock);
// SetSocketBuffers, and keep-alive when the per-try time-out is at least
// 100 s (outgoing connections).
void SetSocketOptions(int sock);
// Opens a TCP connection to ip:port (host byte order) from an ephemeral
// port. A non-blocking connect still in progress is not an error: its
// outcome shows as write readiness. Returns 0 and the socket in *out, or
// the error number.
int ConnectTcp(uint32_t ip, uint16_t port, int* out, bool nonBlocking);
// Whether a connected socket's local address and port are its peer's. A
// connect to a port of this host that nobody listens on can be handed that
// very port as its own and so connect to itself; such a connection is a
// failed connect. False when either address cannot be read.
bool SocketConnectedToItself(int sock);
// The peer's IPv4 address in host order, 0 on failure (with a message).
uint32_t SocketPeerAddress(int sock);
// The peer's address and port; false (outputs untouched) on failure.
bool SocketPeerAddress(int sock, uint32_t* ip, uint16_t* port);
// The pending error of a socket (SO_ERROR), or the getsockopt error.
int SocketPendingError(int sock);

// The read, write and error sets of the loop, as per-socket bits, and a
// mark for sockets accepted from a listen socket (counted, not polled).
class SocketSets {
 public:
  static constexpr int kSetCapacity = 16384;
  enum : uint8_t { kRead = 1, kWrite = 2, kError = 4, kAccepted = 8 };

  explicit SocketSets(int capacity = kSetCapacity) : capacity_(capacity) {}
  SocketSets(const SocketSets&) = delete;
  SocketSets& operator=(const SocketSets&) = delete;

  // Adds the socket to the sets in `bits` (those it is not yet in). A
  // socket that is in no set yet needs a free place: false when every
  // place is taken, and nothing is changed then. A socket that holds a
  // place is always added.
  bool Add(int sock, uint8_t bits);
  // Takes the socket out of the sets in `bits`; out of all of them, it
  // gives its place up.
  void Remove(int sock, uint8_t bits);
  void RemoveAll(int sock) { Remove(sock, kRead | kWrite | kError | kAccepted); }
  bool In(int sock, uint8_t bit) const {
    return sock >= 0 && static_cast<size_t>(sock) < bits_.size() && (bits_[sock] & bit) != 0;
  }
  // One more than the highest socket in any set (lowered as the highest
  // leaves).
  int Bound() const { return bound_; }
  // Sockets in the set (or with the mark) `bit`.
  int Count(uint8_t bit) const;
  // Sockets that hold a place, and how many places there are.
  int Members() const { return members_; }
  int capacity() const { return capacity_; }

  // One socket that poll reported.
  struct Event {
    int sock;
    short revents;
  };
  // Waits up to timeoutMs (-1: no limit) on every socket that is in the
  // read or the write set. Fills *out with the reported sockets in
  // ascending order. Returns the number of sockets reported, or -1 with
  // errno set.
  int Poll(int timeoutMs, std::vector<Event>* out);

 private:
  std::vector<uint8_t> bits_;
  int counts_[4] = {0, 0, 0, 0};
  int members_ = 0;
  int capacity_;
  int bound_ = 0;
  std::vector<struct pollfd> pollfds_;
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_RPC_RPCSOCKET_H_
