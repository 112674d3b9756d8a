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

namespace vorn {
namespace fs {

class VrnClient;

// Switches between clusters one operation may make before it fails with 40
// (ELOOP): links that lead back and forth must not make it run forever.
constexpr int kMaxClusterSwitches = 16;
constexpr int kDefaultUriPort = 7222;

// The cluster of an absolute path: the first component after "/vorn/", or
// the default cluster's name for any other path. False when the component
// is empty or there is no default cluster.
bool ClusterNameOfPath(const char* path, std::string* name);

// The client of the cluster a trail path names: "/..." by its cluster
// name; "vornfs://host[:port]/..." through the host's registry entry;
// "vornfs:///..." as the path after "vornfs://". Null (errno 22 for a
// missing or empty text) when there is none.
VrnClient* ClientForPath(const char* trail);

// One step of an operation on one cluster's client: resolves `path` there.
// Returns 0 or an error (either sign); with 136 it may fill *trail with the
// path's continuation in another cluster.
using ClusterStep =
    std::function<int(VrnClient* client, const std::string& path, std::string* trail)>;

// Runs step on *client with path; after each 136 with a trail path it
// switches *client to the trail path's client and runs the step again
// with the trail path, at most kMaxClusterSwitches times. Returns 0, the
// step's error as a positive code, 136 when no client is found for the
// trail path (or there is none), or 40 after too many switches.
int RunAcrossClusters(VrnClient** client, const std::string& path, const ClusterStep& step);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_API_SUPPORT_H_
