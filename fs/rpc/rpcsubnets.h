// The subnet filter that limits the local addresses a process advertises
// (VORN_SUBNETS: up to 4 comma-separated entries "a.b.c.d/n").
#ifndef VORN_FS_RPC_RPCSUBNETS_H_
#define VORN_FS_RPC_RPCSUBNETS_H_

#include <cstdint>

namespace vorn {
namespace fs {

// Parses "a.b.c.d/n,..." into at most `capacity` entries {prefix, shift}.
// Missing address parts count as 0 ("10/8" is 10.0.0.0/8). An entry without
// "/" or with n > 32 ends the parse. When fewer than capacity entries were
// stored, the next prefix is 0 (the end mark). Returns the number stored.
int ParseSubnets(const char* text, uint32_t* prefixes, uint8_t* shifts, int capacity);

// Whether the host-order address lies in one of the first `count` entries
// (stopping at a prefix of 0). An empty filter matches every address.
bool MatchesSubnets(uint32_t ip, const uint32_t* prefixes, const uint8_t* shifts, int count);

inline bool IsLoopback(uint32_t ip) { return (ip >> 24) == 127; }
// 127.0.0.1 in host byte order.
constexpr uint32_t kLoopbackAddress = 0x7f000001;

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_RPC_RPCSUBNETS_H_
