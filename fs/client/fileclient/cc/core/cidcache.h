// CidCache: one client's container location cache and its CLDB table.
//
// For every container the client has used it keeps the servers that hold it
// (at most seven, local ones first), the master and one RPC binding per
// server; a miss is filled by one ContainerLookup at the CLDB. It also holds
// the cluster's CLDBs (at most seven) and the position in their rotation
// shared by all threads of the client, and a small cache of volume root
// look-ups.
//
// Any thread, except the RPC thread. No lock is held across a call or a
// sleep; `lock_` (entries, server table, topology) comes before the binding
// table's mutex, and `lock_`, `cldbLock_` and `volLock_` are never held
// together. Bindings belong to the transport and are never released here.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_CIDCACHE_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_CIDCACHE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "fs/common/errors.h"
#include "fs/common/port/mutex.h"
#include "fs/proto/cldb.pb.h"
#include "fs/proto/common.pb.h"

namespace vorn {
namespace fs {

class RpcBinding;
class RpcCaller;

constexpr int kCldbTabSz = 7;           // CLDB slots
constexpr int kMaxEntryServers = 7;     // servers kept per container
constexpr int kCidCacheEntries = 2048;  // entries, allocated once
constexpr int kCidCacheBuckets = 513;
constexpr int kMaxServerSlots = 65535;  // indexes are 16 bits; 0 means none
constexpr uint16_t kCldbProg = Cldb;
// The cluster's root volume: VornClusterDefaults' cluster_root_volume,
// kept here because the message library builds a long default string on
// its first read under a mutex that a failed allocation leaves locked.
constexpr char kClusterRootVolume[] = "vorn.cluster.root";

class CidCache {
 public:
  struct Waiter;
  struct CidEntry;
  struct VolCacheEntry;
  // The local IPv4 addresses (host order) a server is compared with.
  using LocalIpsFn = std::vector<uint32_t> (*)();

  // `caller` sends every CLDB call; it must outlive the cache.
  CidCache(const char* clusterName, RpcCaller* caller);
  ~CidCache();
  CidCache(const CidCache&) = delete;
  CidCache& operator=(const CidCache&) = delete;

  // --- Initialisation: once, by the owning client, before other calls.

  // Takes the first kCldbTabSz of `count` CLDB addresses (ip << 32 | port)
  // and looks the root volume up, which brings the cluster's own CLDB list.
  // Returns 0, 11 without addresses, or the look-up's status.
  int InitWithCldbs(const char* rootVolume, int count, const uint64_t* ipports, uint32_t* rootCid,
                    bool disableNameCache);
  // One known server for one container and no CLDB; hard-mounted.
  int InitSingleServer(uint32_t cid, uint32_t ip, uint16_t port, const char* hostname,
                       uint32_t* rootCid, bool disableNameCache);

  // --- Container side.

  // The binding for a request on `cid`: the first server (local first), or
  // the master when `isUpd`. Null for cid 0 or when the entry cannot be
  // filled or has no master for an update. *index is what RemoveServer and
  // ReportNodeFailure take back.
  RpcBinding* GetBinding(uint32_t cid, bool isUpd, int32_t* index);
  // Enters `info` (from another reply) for `cid`; the binding as GetBinding
  // would choose, or null when `info` lists no usable server.
  RpcBinding* AddContainerInfo(uint32_t cid, const cldb::ContainerInfo& info, bool isUpd,
                               const char* srcCluster);
  RpcBinding* AddEntryForCid(uint32_t cid, uint32_t ip, uint16_t port, const char* hostname,
                             bool isUpd);
  RpcBinding* AddEntriesForCid(uint32_t cid, int n, const uint32_t* ips, const uint16_t* ports,
                               bool isUpd);
  // Forgets server `index` of `cid` after it failed a request.
  void RemoveServer(uint32_t cid, RpcBinding* binding, bool isUpd, int32_t index);
  // Drops the entry of a container whose master is unknown (and the volumes
  // rooted in it).
  void RefreshEntry(uint32_t cid);
  // Reports a failed server to the CLDB and enters the new locations.
  // 0, or the failed call's result or status.
  int ReportNodeFailure(uint32_t cid, RpcBinding* binding, int32_t index);
  int32_t NumServers(uint32_t cid);
  bool IsAnyServerEntry(uint32_t cid);
  void SetNoDelete(uint32_t cid, bool on);
  // A closing client's cache is never hard-mounted: each of its loops ends
  // after the soft mount's tries.
  bool IsHardMount() const {
    return hardMount_.load(std::memory_order_relaxed) && !closing_.load(std::memory_order_relaxed);
  }
  // Marks the client closing (once set, for good): its requests stop
  // retrying.
  void SetClosing() { closing_.store(true, std::memory_order_relaxed); }
  bool Closing() const { return closing_.load(std::memory_order_relaxed); }
  // Host names and ports of the container's servers (those with a name).
  // 0, or ErrNoServerForData when the entry cannot be filled.
  int GetServerNames(uint32_t cid, std::vector<std::string>* names, std::vector<uint16_t>* ports,
                     std::string* masterName, uint16_t* masterPort);
  int GetServerAddresses(uint32_t cid, std::vector<uint64_t>* ipports);

  // --- CLDB table.

  int GetCurCldb();
  void SetLastGoodCldb(int index);
  // Moves the shared position on unless another thread already has; sets
  // *index to it. True when the rotation came back to the last good CLDB.
  bool MoveToNextCldb(int* index);
  void CldbFastBackoff(bool allTried, int tries, bool hard);
  // The binding in slot `index`, or null.
  RpcBinding* CldbAt(int index);
  int NumCldbs();
  // Whether any CLDB slot is filled: a cache without CLDBs fails its CLDB
  // calls at once instead of rotating.
  bool HasCldbs() { return NumCldbs() > 0; }

  // --- Volume side.

  // Root container of a volume (vtype 0 default, 1 writeable, 2 mirror);
  // 0 or a status. `parentCid` 0: no parent.
  int LookupVolume(const char* name, int vtype, uint32_t* rootCid, uint32_t parentCid,
                   bool atConnect, bool wantCldbIps);
  void RemoveVolume(const char* name);
  void RemoveVolumesOfCid(uint32_t cid);

  // --- Other CLDB queries (each with its own retry rule).

  // Cluster information into *resp (nothing when null).
  void GetClusterInfo(cldb::ClusterInfoResponse* resp);
  // The cluster's coordination-service connect string; false when the
  // query fails or the answer has none.
  bool GetZkConnectString(std::string* out);
  // Capacity and used bytes; an output stays as it was when the query
  // fails or its field is absent. No call when both are null.
  void GetClusterCapacity(uint64_t* capacity, uint64_t* used);
  // The fid a volume is mounted at, and whether it is the cluster's root
  // volume. 0, kNotMounted, or the failure's code.
  static constexpr int kNotMounted = -2;
  int GetVolMntPnt(uint32_t volumeId, FidMsg* fid, bool* isRoot);
  // Removes a snapshot with the given credentials; the status.
  int SnapshotRemove(uint32_t snapshotId, const CredentialsMsg& creds);
  // Looks up `count` containers at once; *resp is cleared and holds the
  // CLDB's answer. The status.
  int GetContainerInfo(const uint32_t* cids, uint32_t count, cldb::ContainerLookupResponse* resp);

  // The topology the CLDB reported for this client ("" until then).
  std::string MyTopology();
  // The coordination-service connect string the CLDB reported, if any: a
  // copy, so that a later refresh never frees what a reader holds.
  std::string ZkConnectString();
  // Replaces the stored connect string by a fresher answer of the CLDB.
  void StoreZkConnectString(const std::string& zk);

  // --- Tests.
  void SetLocalIpsForTest(LocalIpsFn fn) { localIps_ = fn; }
  // Fewer entries than kCidCacheEntries; before the initialisation.
  void SetEntryCountForTest(int n) { entryCount_ = n; }
  // Threads waiting for an entry to come free.
  int EntryWaitersForTest();
  RpcCaller* caller() const { return caller_; }

 private:
  int LookupOrWait(uint32_t cid, CidEntry** out);  // lock_ held on entry and return
  CidEntry* FindOrAllocate(uint32_t cid, bool* mustFill);
  CidEntry* AllocateAndFill(uint32_t cid, bool isUpd, int* err);
  // An entry AllocateAndFill returned, with lock_ held: back to the LRU and
  // lock_ released at the end of the scope, by return or by exception.
  class FilledEntryHold {
   public:
    FilledEntryHold(CidCache* cache, CidEntry* e) : cache_(cache), e_(e) {}
    ~FilledEntryHold() {
      cache_->LruAppend(e_);
      cache_->lock_.Unlock();
    }
    FilledEntryHold(const FilledEntryHold&) = delete;
    FilledEntryHold& operator=(const FilledEntryHold&) = delete;

   private:
    CidCache* const cache_;
    CidEntry* const e_;
  };
  int PopulateEntry(CidEntry* e, const cldb::ContainerInfo& info, const char* srcCluster);
  int SlotFor(const Server& server, uint32_t cid, RpcBinding** binding);
  CidEntry* LookupEntry(uint32_t cid);
  bool Expired(const CidEntry* e) const;
  void DropEntry(CidEntry* e);
  void LruAppend(CidEntry* e);
  void LruPrepend(CidEntry* e);
  void LruUnlink(CidEntry* e);
  void Unhash(CidEntry* e);
  static void WakeWaiters(Waiter** list);
  void CommonInit(bool disableNameCache);
  bool IsLocalBinding(RpcBinding* b);
  void ShuffleCldbs(int n);
  int ContainerLookupOnce(uint32_t cid, cldb::ContainerLookupResponse* resp);
  // The steps of LookupVolume. Takes volLock_: the fresh entry's root into
  // *rootCid and null, or the entry this thread now fills (root 0, so that
  // other threads wait for it).
  VolCacheEntry* ClaimVolumeEntry(const std::string& volName, bool wantMirror,
                                  const std::string& src, size_t bucket, uint32_t* rootCid);
  // Takes lock_ for the topology question.
  void FillVolumeRootRequest(const std::string& volName, bool wantMirror, const std::string* src,
                             bool atConnect, bool wantCldbIps,
                             cldb::ContainerRootLookupRequest* req);
  // Asks the CLDBs in turn, from *index on, with the mount's back-off.
  // The answer's status or the call's error; *failed when the loop gave
  // up (already traced).
  int AskCldbForVolumeRoot(const cldb::ContainerRootLookupRequest& req, const char* name,
                           bool atConnect, cldb::ContainerRootLookupResponse* resp, int* index,
                           bool* failed);
  // Replaces the CLDB table with the answer's list (cldbLock_).
  void AdoptCldbList(const cldb::ContainerRootLookupResponse& resp, int* index);
  // Learns the topology and the root container from the answer (lock_,
  // then volLock_ for the coordination-service string). 0 or EIO.
  int TakeVolumeRoot(cldb::ContainerRootLookupResponse* resp, bool wantMirror, const char* name,
                     uint32_t* root);
  // Publishes or drops the claimed entry and wakes its waiters (volLock_).
  void SettleVolumeEntry(VolCacheEntry* v, size_t bucket, int result, uint32_t root);
  // Moves the entries of one chain that `drop` picks onto *freeList and
  // wakes their waiters (volLock_ held); FreeVolumes deletes such a list
  // once the lock is left.
  static void UnlinkVolumes(VolCacheEntry** head,
                            const std::function<bool(const VolCacheEntry&)>& drop,
                            VolCacheEntry** freeList);
  static void FreeVolumes(VolCacheEntry* list);
  enum class Query { ClusterInfo, VolMntPnt, SnapshotRemove, ContainerInfo };
  int RunQuery(Query q, uint16_t proc, const google::protobuf::MessageLite& req,
               google::protobuf::MessageLite* resp,
               int (*statusOf)(const google::protobuf::MessageLite&));

  RpcCaller* caller_;
  std::atomic<bool> hardMount_{false};
  std::atomic<bool> closing_{false};
  bool allCldbsTried_ = false;
  bool noVolumeCache_ = true;
  LocalIpsFn localIps_ = nullptr;

  port::Mutex lock_;
  struct ServerSlot {
    bool hasHostname = false;
    std::string hostname;
    RpcBinding* binding = nullptr;
  };
  std::vector<ServerSlot> serverSlots_;  // index 0 unused
  // The slot of each binding: bindings are shared by every client of the
  // process, so the cache keeps its own map rather than a hint on them.
  std::unordered_map<RpcBinding*, uint16_t> slotOf_;
  int entryCount_ = kCidCacheEntries;
  std::vector<CidEntry> entries_;
  CidEntry* lruHead_ = nullptr;
  CidEntry* lruTail_ = nullptr;
  // Threads that found every entry in use wait here for one to be released.
  port::CondVar lruFree_;
  int lruWaiting_ = 0;
  CidEntry* buckets_[kCidCacheBuckets] = {};
  std::string myTopology_;
  bool hasTopology_ = false;
  uint32_t myTopologyTime_ = 0;

  port::Mutex cldbLock_;
  RpcBinding* cldbs_[kCldbTabSz] = {};
  int curCldb_ = 0;
  int lastGoodCldb_ = 0;

  port::Mutex volLock_;
  VolCacheEntry* volBuckets_[kCidCacheBuckets] = {};
  std::string zkConnect_;

  std::string clusterName_;
  bool hasClusterName_ = false;
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_CIDCACHE_H_
