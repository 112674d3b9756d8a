// Who is at the other end of a TCP connection on this host.
//
// The admin program lets a caller on a binding that is not secure change
// things only when it runs on this host as this process's user. The kernel
// records the owner of every socket; for a connection over the loopback
// network the peer's socket is on this host, and its owner is looked up by
// the connection's two endpoints (the socket-diagnostics netlink query, an
// exact look-up, not a listing).
#ifndef VORN_FS_RPC_RPCPEERUSER_H_
#define VORN_FS_RPC_RPCPEERUSER_H_

#include <sys/types.h>

namespace vorn {
namespace fs {

// Stores in *uid the owner of the peer's socket of the connected TCP socket
// `sock`, when both ends are loopback addresses. False when either end is
// not, or the peer's socket cannot be found (it closed meanwhile). Any
// thread; one netlink round trip.
bool LoopbackPeerUid(int sock, uid_t* uid);

// The peer of `sock` runs on this host as this process's effective user.
bool PeerIsLocalSameUser(int sock);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_RPC_RPCPEERUSER_H_
