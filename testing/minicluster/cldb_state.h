// The in-memory state of the mini cluster's CLDB: file servers, containers
// with their servers and masters, volumes with their mount points, snapshot
// records and the cluster's numbers.
//
// File servers register themselves and their volumes at start; after that
// the CLDB answers container and volume look-ups from this state. Every
// method returns a Status (0 on success) unless it says otherwise.
// Thread-safe: one mutex guards the whole state.
#ifndef VORN_TESTING_MINICLUSTER_CLDB_STATE_H_
#define VORN_TESTING_MINICLUSTER_CLDB_STATE_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fs/common/port/mutex.h"
#include "fs/proto/cldb.pb.h"
#include "testing/minicluster/types.h"

namespace vorn {
namespace minicluster {

struct ServerInfo {
  uint32_t index = 0;  // 1, 2, ... in launch order
  uint32_t ip = 0;     // host byte order
  uint16_t port = 0;
  std::string topology;
};

struct ContainerLoc {
  uint32_t cid = 0;
  uint32_t volume_id = 0;
  std::vector<uint32_t> servers;  // server indices, in listing order
  bool has_master = true;         // the master is servers[0]
};

struct VolumeInfo {
  std::string name;
  uint32_t id = 0;
  uint32_t root_cid = 0;
  std::vector<uint32_t> data_cids;
  uint32_t server = 0;  // the file server that holds the volume
  bool mounted = false;
  Fid mount_point;  // the mount-point entry in the parent volume
  std::string mount_path;
};

struct SnapshotRecord {
  int32_t id = 0;
  uint32_t volume_id = 0;
  std::string name;
  uint64_t verifier = 0;
  bool incomplete = true;
};

class CldbState {
 public:
  CldbState();
  CldbState(const CldbState&) = delete;
  CldbState& operator=(const CldbState&) = delete;
  ~CldbState();

  // Adds or replaces the server with info.index.
  void AddServer(const ServerInfo& info);
  bool GetServer(uint32_t index, ServerInfo* out) const;
  std::vector<ServerInfo> Servers() const;

  // Registers a volume held by file server info.server, with its root and
  // data containers. The cluster's root volume counts as mounted at its own
  // root. kExist when the name or id belongs to another volume.
  int AddVolume(const VolumeInfo& info, bool is_root_volume);
  int VolumeByName(const std::string& name, VolumeInfo* out) const;
  int VolumeById(uint32_t id, VolumeInfo* out) const;

  int LookupContainer(uint32_t cid, ContainerLoc* out) const;
  // Lists the servers of a container; has_master false leaves it without one.
  int SetContainerServers(uint32_t cid, const std::vector<uint32_t>& servers, bool has_master);
  // A client reports that the server at ip:port failed for cid: when another
  // server is listed it becomes the master and the failed one goes last
  // (0 and *out set); otherwise kAgain.
  int ReportFailure(uint32_t cid, uint32_t ip, uint16_t port, ContainerLoc* out);

  // Mount points. Mount: kNoEnt for an unknown volume, kBusy when mounted.
  int Mount(const std::string& volume, const Fid& mount_point, const std::string& path);
  int Unmount(const std::string& volume);

  // Snapshots. Create: a new incomplete record (0) or kExist with the record
  // that already has the name in that volume.
  int SnapshotCreate(uint32_t volume_id, const std::string& name, uint64_t verifier,
                     SnapshotRecord* out);
  int SnapshotFinish(int32_t id);
  int SnapshotRemove(int32_t id);
  std::vector<SnapshotRecord> Snapshots() const;

  // Fills a ContainerInfo with the container's master and servers (each
  // with its address and topology).
  void FillContainerInfo(const ContainerLoc& loc, fs::cldb::ContainerInfo* info) const;

  // Cluster numbers.
  uint64_t capacity_mb() const;
  uint64_t used_mb() const;
  void SetCapacity(uint64_t capacity_mb, uint64_t used_mb);

 private:
  void FillServer(uint32_t index, fs::Server* s) const;

  mutable port::Mutex mu_;
  std::map<uint32_t, ServerInfo> servers_;
  std::map<uint32_t, ContainerLoc> containers_;
  std::map<std::string, VolumeInfo> volumes_;  // by name
  std::map<int32_t, SnapshotRecord> snapshots_;
  int32_t next_snapshot_id_ = 256;
  uint64_t capacity_mb_ = 1024 * 1024;
  uint64_t used_mb_ = 0;
};

}  // namespace minicluster
}  // namespace vorn

#endif  // VORN_TESTING_MINICLUSTER_CLDB_STATE_H_
