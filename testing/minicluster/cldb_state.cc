/*
 * Holds the cluster's layout in memory: servers by index, volumes by name, containers and
 * snapshots by id, all guarded by mu_. Containers refer to servers by index, and addresses are
 * looked up only when a reply is filled or a failure is matched. Look-ups copy records out under
 * the lock, so a caller's copy does not follow later changes. Servers have to be added before
 * SetContainerServers may name them, and AddVolume is what creates container records.
 */
#include "testing/minicluster/cldb_state.h"

#include <algorithm>

#include "fs/proto/ipv4.h"

namespace vorn {
namespace minicluster {

CldbState::CldbState() { mu_.Init(); }
CldbState::~CldbState() { mu_.Destroy(); }

// An index already in use is overwritten. Containers store only the index, so a server that comes
// back on another port is found there without touching them.
void CldbState::AddServer(const ServerInfo& info) {
  port::MutexLock l(&mu_);
  servers_[info.index] = info;
}

bool CldbState::GetServer(uint32_t index, ServerInfo* out) const {
  port::MutexLock l(&mu_);
  auto it = servers_.find(index);
  if (it == servers_.end()) return false;
  *out = it->second;
  return true;
}

std::vector<ServerInfo> CldbState::Servers() const {
  port::MutexLock l(&mu_);
  std::vector<ServerInfo> out;
  for (const auto& s : servers_) out.push_back(s.second);
  return out;
}

// Adds a volume or registers it again. Names and ids pair one to one: with ("a", 5) stored, ("a",
// 6) and ("b", 5) both give kExist, while ("a", 5) replaces the record. All checks come before the
// first write, so a refused call changes nothing.
int CldbState::AddVolume(const VolumeInfo& info, bool is_root_volume) {
  if (info.name.empty() || info.id == 0 || info.root_cid == 0) return kInval;
  port::MutexLock l(&mu_);
  auto it = volumes_.find(info.name);
  if (it != volumes_.end() && it->second.id != info.id) return kExist;
  for (const auto& v : volumes_) {
    if (v.second.id == info.id && v.first != info.name) return kExist;
  }
  VolumeInfo rec = info;
  // The root volume has no parent to be mounted in, so its mount point is the root directory of
  // its own root container.
  if (is_root_volume) {
    rec.mounted = true;
    rec.mount_point = Fid(info.root_cid, kRootCinum, kRootUniq);
    rec.mount_path = "/";
  } else if (it != volumes_.end()) {
    // A file server that registers again keeps the volume's mount point.
    rec.mounted = it->second.mounted;
    rec.mount_point = it->second.mount_point;
    rec.mount_path = it->second.mount_path;
  }
  volumes_[info.name] = rec;
  // Writes a fresh location with info.server as the one server. Registering a volume again
  // therefore discards any server list that SetContainerServers or ReportFailure left on these
  // containers. Containers missing from the new data_cids keep their old records.
  auto add = [&](uint32_t cid) {
    ContainerLoc loc;
    loc.cid = cid;
    loc.volume_id = info.id;
    loc.servers.push_back(info.server);
    containers_[cid] = loc;
  };
  add(info.root_cid);
  for (uint32_t cid : info.data_cids) add(cid);
  return kOk;
}

int CldbState::VolumeByName(const std::string& name, VolumeInfo* out) const {
  port::MutexLock l(&mu_);
  auto it = volumes_.find(name);
  if (it == volumes_.end()) return kNoEnt;
  *out = it->second;
  return kOk;
}

// Volumes are keyed by name, so this scans them. The first match is the only one, because
// AddVolume refuses an id held under another name.
int CldbState::VolumeById(uint32_t id, VolumeInfo* out) const {
  port::MutexLock l(&mu_);
  for (const auto& v : volumes_) {
    if (v.second.id == id) {
      *out = v.second;
      return kOk;
    }
  }
  return kNoEnt;
}

int CldbState::LookupContainer(uint32_t cid, ContainerLoc* out) const {
  port::MutexLock l(&mu_);
  auto it = containers_.find(cid);
  if (it == containers_.end()) return kNoEnt;
  *out = it->second;
  return kOk;
}

// Replaces the whole list; its order matters, since the first server is the master when there is
// one. Every index is checked before the list is stored, so one unknown server leaves the
// container as it was.
int CldbState::SetContainerServers(uint32_t cid, const std::vector<uint32_t>& servers,
                                   bool has_master) {
  port::MutexLock l(&mu_);
  auto it = containers_.find(cid);
  if (it == containers_.end()) return kNoEnt;
  for (uint32_t s : servers) {
    if (!servers_.count(s)) return kInval;
  }
  it->second.servers = servers;
  // A container without servers cannot have a master, whatever the caller asked.
  it->second.has_master = has_master && !servers.empty();
  return kOk;
}

// Moves the failed server to the end, which makes the next one master. With servers 1, 2, 3, a
// report on 1 gives 2, 3, 1 and master 2; repeating it changes nothing, as 1 is already last. A
// report on 3 would leave the order and master 1 alone.
int CldbState::ReportFailure(uint32_t cid, uint32_t ip, uint16_t port, ContainerLoc* out) {
  port::MutexLock l(&mu_);
  auto it = containers_.find(cid);
  if (it == containers_.end()) return kNoEnt;
  ContainerLoc& loc = it->second;
  auto failed = std::find_if(loc.servers.begin(), loc.servers.end(), [&](uint32_t s) {
    auto si = servers_.find(s);
    return si != servers_.end() && si->second.ip == ip && si->second.port == port;
  });
  // kAgain covers an address that is not among the container's servers and a container with no
  // other server to take over.
  if (failed == loc.servers.end() || loc.servers.size() < 2) return kAgain;
  // The index is copied out first because erase invalidates the iterator.
  uint32_t f = *failed;
  loc.servers.erase(failed);
  loc.servers.push_back(f);
  loc.has_master = true;
  *out = loc;
  return kOk;
}

// A volume has one mount point at a time: a second mount gives kBusy, even at the same place,
// until Unmount.
int CldbState::Mount(const std::string& volume, const Fid& mount_point, const std::string& path) {
  port::MutexLock l(&mu_);
  auto it = volumes_.find(volume);
  if (it == volumes_.end()) return kNoEnt;
  if (it->second.mounted) return kBusy;
  it->second.mounted = true;
  it->second.mount_point = mount_point;
  it->second.mount_path = path;
  return kOk;
}

int CldbState::Unmount(const std::string& volume) {
  port::MutexLock l(&mu_);
  auto it = volumes_.find(volume);
  if (it == volumes_.end()) return kNoEnt;
  if (!it->second.mounted) return kInval;
  it->second.mounted = false;
  it->second.mount_point = Fid();
  it->second.mount_path.clear();
  return kOk;
}

// Names are unique within a volume, not across volumes. For a duplicate, out receives the existing
// record with its own verifier, and no id is used up.
int CldbState::SnapshotCreate(uint32_t volume_id, const std::string& name, uint64_t verifier,
                              SnapshotRecord* out) {
  port::MutexLock l(&mu_);
  for (const auto& s : snapshots_) {
    if (s.second.volume_id == volume_id && s.second.name == name) {
      *out = s.second;
      return kExist;
    }
  }
  SnapshotRecord r;
  // The counter only goes up, so the id of a removed snapshot is not handed out again.
  r.id = next_snapshot_id_++;
  r.volume_id = volume_id;
  r.name = name;
  r.verifier = verifier;
  // Stays set until SnapshotFinish is called with this id.
  r.incomplete = true;
  snapshots_[r.id] = r;
  *out = r;
  return kOk;
}

int CldbState::SnapshotFinish(int32_t id) {
  port::MutexLock l(&mu_);
  auto it = snapshots_.find(id);
  if (it == snapshots_.end()) return kNoEnt;
  it->second.incomplete = false;
  return kOk;
}

int CldbState::SnapshotRemove(int32_t id) {
  port::MutexLock l(&mu_);
  return snapshots_.erase(id) ? kOk : kNoEnt;
}

std::vector<SnapshotRecord> CldbState::Snapshots() const {
  port::MutexLock l(&mu_);
  std::vector<SnapshotRecord> out;
  for (const auto& s : snapshots_) out.push_back(s.second);
  return out;
}

// Takes no lock: the caller must hold mu_. An unknown index leaves the message as it was, so the
// entry FillContainerInfo has already added stays empty.
void CldbState::FillServer(uint32_t index, fs::Server* s) const {
  auto it = servers_.find(index);
  if (it == servers_.end()) return;
  fs::IPAddress* ip = s->add_ips();
  ip->set_ip(fs::Ipv4ToWire(it->second.ip));
  ip->set_port(it->second.port);
  // A made-up name, such as "fs3" for index 3.
  ip->set_hostname("fs" + std::to_string(index));
  if (!it->second.topology.empty()) s->set_topology(it->second.topology);
}

// Uses the caller's copy for the server order but the current table for addresses. The master also
// appears in the servers list, as its first entry.
void CldbState::FillContainerInfo(const ContainerLoc& loc, fs::cldb::ContainerInfo* info) const {
  port::MutexLock l(&mu_);
  info->set_cid(static_cast<int32_t>(loc.cid));
  // Without a master the field must stay unset, and calling mutable_master() would already set it.
  if (loc.has_master && !loc.servers.empty())
    FillServer(loc.servers.front(), info->mutable_master());
  for (uint32_t s : loc.servers) FillServer(s, info->add_servers());
}

uint64_t CldbState::capacity_mb() const {
  port::MutexLock l(&mu_);
  return capacity_mb_;
}

uint64_t CldbState::used_mb() const {
  port::MutexLock l(&mu_);
  return used_mb_;
}

void CldbState::SetCapacity(uint64_t capacity_mb, uint64_t used_mb) {
  port::MutexLock l(&mu_);
  capacity_mb_ = capacity_mb;
  used_mb_ = used_mb;
}

}  // namespace minicluster
}  // namespace vorn
