// The host's IPv4 interface addresses.
#ifndef VORN_FS_COMMON_PORT_IFADDRS_H_
#define VORN_FS_COMMON_PORT_IFADDRS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace vorn {
namespace port {

constexpr uint32_t kIfUp = 1;  // bit 0 of InterfaceAddr::flags

struct InterfaceAddr {
  std::string name;    // the host's interface name ("lo", "eth0", "eth0:1")
  uint32_t flags = 0;  // kIfUp when the interface is up
  uint32_t ipv4 = 0;   // the address in network byte order
};

// Fills *out with one entry per IPv4 address of the host, in the order the
// host reports them. Returns 0, or -1 on any failure (out is then empty).
int GetIfAddrs(std::vector<InterfaceAddr>* out);

}  // namespace port
}  // namespace vorn

#endif  // VORN_FS_COMMON_PORT_IFADDRS_H_
