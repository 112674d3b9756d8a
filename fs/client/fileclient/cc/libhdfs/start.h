// The C API's one-time start and its clients: the start reads
// core-site.xml, starts the library (unless the Java initialisation already
// did), builds the cluster registry and sets the working directory; the
// connect functions and the cross-cluster switches then find one client
// per registry entry.
//
// Any thread. The start runs once under g_LibMutex; a failed start is run
// again from the beginning by the next call that needs it.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_START_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_START_H_

#include <atomic>
#include <cstdint>

#include "fs/client/fileclient/cc/core/fcclusterconf.h"

namespace vorn {
namespace fs {

class VrnClient;

// The registry; null until the start built it, then never replaced.
extern std::atomic<FCClusterConf*> g_ClusterConf;

// 0 when the C API is (or already was) started; else the failing step's
// code with errno set: -1 from a refused working directory or from a
// core-site.xml or cluster list file that exists but could not be read
// (errno says why), or the library start's own result (errno ErrnoOf it).
// A missing file is no failure: it configures nothing.
int InitLibHdfs();

// The client of the default entry for the host "default" (any case),
// otherwise of the entry with a CLDB of that host and port (0: any port),
// added when none has one. forceNew is ignored: one client per cluster.
// Null with errno (and *err, may be null) saying why: the start's failure;
// 22 for a null host or one that is no host name or dotted quad; 2 when
// there is no default cluster; 113 for a host name that does not resolve;
// 11 for one the resolver could not look up just now; ErrnoOf the
// client's creation (the CLDB, the tickets).
VrnClient* ConnectToCluster(const char* host, uint16_t port, bool forceNew, int* err = nullptr);

// The client of the entry of that name (ignoring case); null for a missing
// or empty name, a failed start or an unknown cluster. *err (may be null)
// says which: 0 for no such cluster, else the start's errno or the code of
// the client's creation (positive: the CLDB, the tickets, memory).
VrnClient* ClientForCluster(const char* name, int* err = nullptr);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_START_H_
