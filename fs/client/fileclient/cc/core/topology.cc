/*
 * Turns slash-separated topology paths into distances and uses them to reorder the servers of a
 * container and the mirrors of a volume. Both reordering functions work alike: they compute a
 * distance for each entry, let SortByDistance permute an index array beside the distances, then
 * move whole records into new lists in that order and swap these into the message. Random bytes
 * are drawn only when at least two entries tie for nearest at a known distance.
 */
#include "fs/client/fileclient/cc/core/topology.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "baseutils/src/cc/thread_random.h"
#include "fs/proto/common.pb.h"

namespace vorn {
namespace fs {

namespace {

bool ValidPath(const char* p, int len) { return p != nullptr && len > 0 && p[0] == '/'; }

uint32_t NextRandom() {
  uint8_t b[4];
  GetThreadRandomPool()->Fill(b, sizeof(b));
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

int32_t DistanceTo(const std::string& candidate, const char* path, int len) {
  return TopologyDistance(path, len, candidate.data(), static_cast<int>(candidate.size()));
}

}  // namespace

// The scan remembers the last slash in the common prefix, and the distance is the number of
// slashes in a from there on, that one included. For /z/r1/h1 and /z/r2/h1 the scan stops at 4
// with last at 2, and the rest, /r1/h1, gives 2.
int32_t TopologyDistance(const char* a, int lenA, const char* b, int lenB) {
  if (!ValidPath(a, lenA) || !ValidPath(b, lenB)) return kUnknownDistance;
  int last = 0;
  int i = 0;
  for (; i < lenA && i < lenB && a[i] == b[i]; ++i) {
    if (a[i] == '/') last = i;
  }
  // The common prefix counts up to i only when i is a component boundary in
  // both paths: /r1/h1 and /r1/h share /r1, not /r1/h.
  if (i == lenA) {
    if (i == lenB || b[i] == '/') last = i;
  } else if (i == lenB) {
    if (a[i] == '/') last = i;
  }
  int32_t d = 0;
  for (int k = last; k < lenA; ++k) {
    if (a[k] == '/') ++d;
  }
  return d;
}

void SortByDistance(int n, int32_t* distances, int32_t* indexes) {
  if (n < 2) return;
  for (int i = 0; i < n - 1; ++i) {
    for (int j = i + 1; j < n; ++j) {
      // Equal entries can still change order through a third: distances 2, 2, 1 with indexes 0, 1,
      // 2 end with indexes 2, 1, 0.
      if (distances[j] < distances[i]) {
        std::swap(distances[i], distances[j]);
        std::swap(indexes[i], indexes[j]);
      }
    }
  }
  // After the sort, an unknown distance in front means that no entry has a known one.
  if (distances[0] >= kUnknownDistance) return;
  int g = 1;
  while (g < n && distances[g] == distances[0]) ++g;
  if (g == 1) return;
  // All distances of the group are equal, so only the indexes move.
  for (int m = g - 1; m >= 0; --m) {
    int r = static_cast<int>(NextRandom() % static_cast<uint32_t>(g));
    std::swap(indexes[m], indexes[r]);
  }
}

void OrderServersByTopology(cldb::ContainerInfo* info, const char* path, int len) {
  const int n = info->servers_size();
  if (n < 2) return;
  std::vector<int32_t> d(n);
  std::vector<int32_t> idx(n);
  for (int i = 0; i < n; ++i) {
    const Server& s = info->servers(i);
    d[i] = s.has_topology() ? DistanceTo(s.topology(), path, len) : kUnknownDistance;
    idx[i] = i;
  }
  SortByDistance(n, d.data(), idx.data());
  google::protobuf::RepeatedPtrField<Server> ordered;
  ordered.Reserve(n);
  // Each index occurs once in idx, so no record is moved from twice.
  for (int i = 0; i < n; ++i) *ordered.Add() = std::move(*info->mutable_servers(idx[i]));
  info->mutable_servers()->Swap(&ordered);
}

void OrderMirrorsByTopology(cldb::ContainerRootLookupResponse* resp, const char* path, int len) {
  const int n = resp->mirror_container_infos_size();
  if (n < 2 || resp->mirror_volume_properties_size() != n) return;
  std::vector<int64_t> t(n);
  int64_t newest = 0;
  for (int i = 0; i < n; ++i) {
    const cldb::VolumeProperties& vp = resp->mirror_volume_properties(i);
    t[i] = vp.has_mirror_info() ? static_cast<int64_t>(vp.mirror_info().last_mirror_time()) : 0;
    newest = std::max(newest, t[i]);
  }
  // Signed, so a newest time below the window leaves every mirror in.
  const int64_t window =
      static_cast<int64_t>(VornClusterDefaults::default_instance().mirror_max_lag_sec()) * 1000;
  std::vector<int32_t> d(n);
  std::vector<int32_t> idx(n);
  for (int i = 0; i < n; ++i) {
    const cldb::VolumeProperties& vp = resp->mirror_volume_properties(i);
    // Tested before topology, so a near but stale mirror cannot win. With a lag of 3600 s and a
    // newest time of 10000000, the limit is 6400000, and a mirror at exactly that time stays.
    if (t[i] < newest - window) {
      d[i] = kStaleMirrorDistance;
    } else if (vp.has_topology()) {
      d[i] = DistanceTo(vp.topology().topology(), path, len);
    } else {
      d[i] = kUnknownDistance;
    }
    idx[i] = i;
  }
  SortByDistance(n, d.data(), idx.data());
  google::protobuf::RepeatedPtrField<cldb::ContainerInfo> infos;
  google::protobuf::RepeatedPtrField<cldb::VolumeProperties> props;
  for (int i = 0; i < n; ++i) {
    // d was sorted together with idx, so d[i] belongs to mirror idx[i], not to mirror i.
    if (d[i] == kStaleMirrorDistance) continue;
    *infos.Add() = std::move(*resp->mutable_mirror_container_infos(idx[i]));
    *props.Add() = std::move(*resp->mutable_mirror_volume_properties(idx[i]));
  }
  resp->mutable_mirror_container_infos()->Swap(&infos);
  resp->mutable_mirror_volume_properties()->Swap(&props);
}

}  // namespace fs
}  // namespace vorn
