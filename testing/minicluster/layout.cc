/*
 * Computes a volume's ids and container ids from its place and name, without reading any state.
 */
#include "testing/minicluster/layout.h"

namespace vorn {
namespace minicluster {

VolumeSpec LayoutVolume(uint32_t server_index, uint32_t ordinal, const std::string& name,
                        uint32_t owner_uid, uint32_t owner_gid) {
  VolumeSpec v;
  v.name = name;
  const bool local = name == kLocalVolumeName;
  v.id = local ? 1 : server_index * 1000 + ordinal + 1;
  v.root_cid = local ? 1 : server_index * 65536 + ordinal * 4 + 1;
  // Server 2, ordinal 0: root 131073, data 131074 and 131075; ordinal 1 starts at 131077.
  for (uint32_t k = 1; k <= kDataContainersPerVolume; ++k) v.data_cids.push_back(v.root_cid + k);
  v.owner_uid = owner_uid;
  v.owner_gid = owner_gid;
  v.root_mode = 0755;
  return v;
}

}  // namespace minicluster
}  // namespace vorn
