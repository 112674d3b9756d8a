/*
 * Walks the host's interface list and keeps the IPv4 entries as copies of name, up flag and
 * address.
 */
#include "fs/common/port/ifaddrs.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vorn {
namespace port {

int GetIfAddrs(std::vector<InterfaceAddr>* out) {
  out->clear();
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return -1;
  for (struct ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    // An interface without an address has a null ifa_addr, so that is tested before the family is
    // read.
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET) continue;
    InterfaceAddr a;
    if (p->ifa_name != nullptr) a.name = p->ifa_name;
    a.flags = (p->ifa_flags & IFF_UP) ? kIfUp : 0;
    a.ipv4 = reinterpret_cast<const struct sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr;
    out->push_back(std::move(a));
  }
  freeifaddrs(list);
  return 0;
}

}  // namespace port
}  // namespace vorn
