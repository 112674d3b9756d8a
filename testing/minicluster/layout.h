// Where the mini cluster puts its volumes: ids and container ids follow
// from the file server's index and the volume's place on it, so that every
// process agrees without asking. Pure; any thread.
#ifndef VORN_TESTING_MINICLUSTER_LAYOUT_H_
#define VORN_TESTING_MINICLUSTER_LAYOUT_H_

#include <cstdint>
#include <string>

#include "testing/minicluster/fileserver_state.h"

namespace vorn {
namespace minicluster {

// The cluster's root volume, always the first volume of file server 1.
constexpr char kRootVolumeName[] = "vorn.cluster.root";
// The volume of the local file server's own container 1, which clients
// bound to the fixed endpoint (kFixedEndpointPort) address without a CLDB:
// volume id 1, root container 1, data containers 2 and 3, wherever it lives.
constexpr char kLocalVolumeName[] = "vorn.local.kv";
// Data containers per volume (chunks are spread over them).
constexpr uint32_t kDataContainersPerVolume = 2;

// The description of volume number ordinal (0, 1, ...) of file server
// server_index (1, 2, ...): id server_index * 1000 + ordinal + 1, root
// container server_index * 65536 + ordinal * 4 + 1, data containers after
// it; kLocalVolumeName has its own fixed ids. The root directory belongs to owner_uid/owner_gid
// with mode 0755.
VolumeSpec LayoutVolume(uint32_t server_index, uint32_t ordinal, const std::string& name,
                        uint32_t owner_uid, uint32_t owner_gid);

}  // namespace minicluster
}  // namespace vorn

#endif  // VORN_TESTING_MINICLUSTER_LAYOUT_H_
