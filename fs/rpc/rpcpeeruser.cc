/*
 * Finds the owner of a loopback connection's other end by asking the kernel for the socket whose
 * endpoints mirror ours. Endpoint reads both addresses, LoopbackPeerUid sends the query and checks
 * the record, and PeerIsLocalSameUser compares the owner with the effective user. Any failure on
 * the way reads as false, and *uid is then left as it was.
 */
#include "fs/rpc/rpcpeeruser.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "fs/rpc/rpcsubnets.h"

namespace vorn {
namespace fs {

namespace {

bool Endpoint(int sock, bool peer, uint32_t* ip, uint16_t* port) {
  struct sockaddr_in sa = {};
  socklen_t len = sizeof(sa);
  int rc = peer ? getpeername(sock, reinterpret_cast<struct sockaddr*>(&sa), &len)
                : getsockname(sock, reinterpret_cast<struct sockaddr*>(&sa), &len);
  // Outputs are written only on success, in host byte order; the query turns them back to network
  // order.
  if (rc != 0 || sa.sin_family != AF_INET) return false;
  *ip = ntohl(sa.sin_addr.s_addr);
  *port = ntohs(sa.sin_port);
  return true;
}

}  // namespace

bool LoopbackPeerUid(int sock, uid_t* uid) {
  uint32_t localIp = 0, peerIp = 0;
  uint16_t localPort = 0, peerPort = 0;
  if (!Endpoint(sock, false, &localIp, &localPort) || !Endpoint(sock, true, &peerIp, &peerPort)) {
    return false;
  }
  if (!IsLoopback(localIp) || !IsLoopback(peerIp)) return false;
  int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return false;
  struct {
    struct nlmsghdr nlh;
    struct inet_diag_req_v2 req;
  } msg;
  memset(&msg, 0, sizeof(msg));
  msg.nlh.nlmsg_len = sizeof(msg);
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  // The peer's socket: its own end is the peer's address, its far end ours.
  msg.req.id.idiag_sport = htons(peerPort);
  msg.req.id.idiag_dport = htons(localPort);
  msg.req.id.idiag_src[0] = htonl(peerIp);
  msg.req.id.idiag_dst[0] = htonl(localIp);
  // No cookie is known for the peer's socket, so the look-up goes by addresses and ports alone.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  struct sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  bool found = false;
  if (sendto(nl, &msg, sizeof(msg), 0, reinterpret_cast<struct sockaddr*>(&kernel),
             sizeof(kernel)) == static_cast<ssize_t>(sizeof(msg))) {
    // The kernel answers an exact look-up before sendto returns.
    alignas(struct nlmsghdr) char buf[1024];
    // Does not block: with no answer n is -1, which fails the length test below. That test casts
    // kNeed to a signed type so that -1 does not turn into a huge unsigned number.
    ssize_t n = recv(nl, buf, sizeof(buf), MSG_DONTWAIT);
    // One answer: the socket's record, or an error message.
    const struct nlmsghdr* h = reinterpret_cast<const struct nlmsghdr*>(buf);
    constexpr size_t kNeed = NLMSG_LENGTH(sizeof(struct inet_diag_msg));
    if (n >= static_cast<ssize_t>(kNeed) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        h->nlmsg_len >= kNeed && h->nlmsg_len <= static_cast<size_t>(n)) {
      const struct inet_diag_msg* m = reinterpret_cast<const struct inet_diag_msg*>(
          buf + NLMSG_LENGTH(0));
      // The uid counts only if the record names exactly the endpoints asked for.
      if (m->id.idiag_sport == htons(peerPort) && m->id.idiag_dport == htons(localPort) &&
          m->id.idiag_src[0] == htonl(peerIp) && m->id.idiag_dst[0] == htonl(localIp)) {
        *uid = m->idiag_uid;
        found = true;
      }
    }
  }
  close(nl);
  return found;
}

bool PeerIsLocalSameUser(int sock) {
  uid_t uid = 0;
  // The look-up's result must be tested before uid is compared: uid starts at 0, which would match
  // a process running as root.
  return sock >= 0 && LoopbackPeerUid(sock, &uid) && uid == geteuid();
}

}  // namespace fs
}  // namespace vorn
