// Stand-ins for the secure transport's operations (secure_transport_ops.h)
// while the library has no secure transport.
//
// Without it no connection authenticates, so none carries a peer ticket:
// blacklisting has no connection to close and is complete once the
// blacklist itself changed. Fetching a server key needs the exchange with
// the CLDBs, which is not there: on a secure cluster the call fails with
// EOPNOTSUPP instead of pretending to succeed. Delete this file when the
// secure transport defines these functions.
#include <errno.h>

#include <cstdio>

#include "baseutils/src/cc/secure_transport_ops.h"
#include "baseutils/src/cc/security.h"

namespace vorn {
namespace fs {

int PopulateServerKeyAndTicket(RpcBinding* const* bindings, int count, const char* cluster) {
  (void)bindings;
  (void)count;
  // A cluster that is not secure needs no server key.
  if (!Security::GetInstance()->IsSecurityEnabled(cluster)) return 0;
  fprintf(stderr, "Server key retrieval for cluster %s is not available in this build\n", cluster);
  return EOPNOTSUPP;
}

void BlacklistAndCloseConnections(const uint32_t* uids, const uint64_t* times, int count,
                                  bool replace) {
  Security::GetInstance()->AddToBlacklist(uids, times, count, replace);
}

void RemoveFromBlacklist(const uint32_t* uids, int count) {
  Security::GetInstance()->RemoveFromBlacklist(uids, count);
}

}  // namespace fs
}  // namespace vorn
