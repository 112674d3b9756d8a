// The internal operations' common ground: which cluster a path belongs to,
// the client of a trail path, and the loop that follows a path from one
// cluster to the next when the client core reports that it continues
// elsewhere (136 with a trail path).
//
// Any thread.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_API_SUPPORT_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_API_SUPPORT_H_

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fs/client/fileclient/cc/core/pathsplit.h"  // SplitParent, shared with the natives
#include "fs/proto/common.pb.h"

namespace vorn {
namespace fs {

class VrnClient;

// Switches between clusters one operation may make before it fails with
// ErrLinkLoop (ELOOP to the caller): links that lead back and forth must
// not make it run forever.
constexpr int kMaxClusterSwitches = 16;
constexpr int kDefaultUriPort = 7222;

// The cluster of an absolute path: the first component after "/vorn/", or
// the default cluster's name for any other path. False when the component
// is empty or there is no default cluster.
bool ClusterNameOfPath(const char* path, std::string* name);

// The client of the cluster a trail path names: "/..." by its cluster
// name; "vornfs://host[:port]/..." through the host's registry entry;
// "vornfs:///..." as the path after "vornfs://". Null when there is none,
// with *err (may be null; errno is ErrnoOf it) saying why: 136 for a path
// that names no cluster this process can find (an unknown name, a host
// that does not resolve, no vornfs URI); 22 for a missing or empty text or
// a URI whose host is no host name or dotted quad; else the code of what
// failed (the start, memory, the cluster's CLDB or tickets).
VrnClient* ClientForPath(const char* trail, int* err = nullptr);

// What a step reports beside its result.
struct StepOutcome {
  // With 136: the path's continuation in another cluster.
  std::string trail;
  // The resolved fids the failing part of the step used, each with the
  // path it was resolved from: a stale cache entry may be the cause.
  std::vector<std::pair<std::string, FidMsg>> failedFids;
  void FailedOn(const std::string& path, const FidMsg& fid) { failedFids.emplace_back(path, fid); }
};

// One step of an operation on one cluster's client: resolves `path` there
// and works on it. Returns 0 or an error (positive).
using ClusterStep =
    std::function<int(VrnClient* client, const std::string& path, StepOutcome* out)>;

// Runs step on *client with path.
//  - 136 with a trail path: switches *client to the trail path's client
//    and runs the step again with the trail path (the caller's path names
//    the old cluster's namespace), at most kMaxClusterSwitches times, then
//    fails with ErrLinkLoop; 136 without a trail path ends with 136, and
//    a trail path without a client with ClientForPath's code.
//  - IsStaleEntry (calldiscipline.h) with failedFids, the first time: each
//    of those fids is forgotten (VrnClient::ForgetFailedFid: what its path
//    names now and a held inode stay) and the step runs again.
// Returns 0 or the final error as a positive code.
int RunAcrossClusters(VrnClient** client, const std::string& path, const ClusterStep& step);

// The path as the client's own namespace holds it: its "/vorn/<name>"
// prefix dropped ("/" when nothing follows), a "vornfs://" URI reduced to
// its path and then treated alike; any other path as it is.
std::string ClusterLocalPath(const VrnClient* client, const std::string& path);

// The client an operation on an absolute path starts on: the one of the
// cluster a "/vorn/<name>/..." path names when that is another known
// cluster, else fs. Null with *err (positive) when that cluster's client
// cannot be had.
VrnClient* StartClient(VrnClient* fs, const std::string& path, int* err);

// RunAcrossClusters from StartClient(*client, path) (its failure ends it),
// handing step the cluster-local path (ClusterLocalPath) of the client
// they run on. *client ends as the client of the last step.
int RunOnPath(VrnClient** client, const std::string& path, const ClusterStep& step);

// A trail path of a parent directory extended by the entry the caller
// walks to below it.
std::string TrailWithName(const std::string& trail, const std::string& name);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_API_SUPPORT_H_
