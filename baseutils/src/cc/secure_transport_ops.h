// The operations of the secure transport that the security natives call:
// server key retrieval from the CLDBs and the blacklist requests that close
// the connections of revoked users.
//
// Their home is the secure transport (handshake, receive checks, server
// keys). Until it lands, secure_transport_interim.cc defines them in the
// form that fits a process without it (see there); that file goes when the
// real definitions come, and the linker reports the pair if both exist.
//
// Threads: any thread except the RPC thread (they may wait for it).
#ifndef VORN_BASEUTILS_SECURE_TRANSPORT_OPS_H_
#define VORN_BASEUTILS_SECURE_TRANSPORT_OPS_H_

#include <cstdint>

namespace vorn {
namespace fs {

class RpcBinding;

// Fetches the cluster's server key and tickets through the CLDB bindings
// (count >= 1, cluster not null) and returns when that is over: 0 or an
// error code.
int PopulateServerKeyAndTicket(RpcBinding* const* bindings, int count, const char* cluster);

// Blacklists the uids (each from its time, milliseconds since 1970; with
// replace set the blacklist is emptied first) and closes every connection
// whose peer ticket is now revoked. The arrays are copied.
void BlacklistAndCloseConnections(const uint32_t* uids, const uint64_t* times, int count,
                                  bool replace);

// Removes the uids from the blacklist; connections are not touched.
void RemoveFromBlacklist(const uint32_t* uids, int count);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_BASEUTILS_SECURE_TRANSPORT_OPS_H_
