// The operations of the secure transport that the security natives call:
// server key retrieval from the CLDBs (serverkey.h) and the blacklist
// requests that close the connections of revoked users (secureserver.h).
#ifndef VORN_BASEUTILS_SECURE_TRANSPORT_OPS_H_
#define VORN_BASEUTILS_SECURE_TRANSPORT_OPS_H_

#include "baseutils/src/cc/serverkey.h"
#include "fs/rpc/secureserver.h"

#endif  // VORN_BASEUTILS_SECURE_TRANSPORT_OPS_H_
