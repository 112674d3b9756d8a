// The volume cache of a CidCache: root look-ups by volume name.
#include "fs/client/fileclient/cc/core/cidcache.h"

#include <algorithm>
#include <memory>
#include <new>

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/cidcache_internal.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/topology.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/thread.h"
#include "fs/common/port/time.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccaller.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/rpc/synccall.h"

VORN_TRACE_FILE(vorn::fs::FileId::Cidcache, vorn::fs::TraceModule::Cidcache);

namespace vorn {
namespace fs {

using cldb::ContainerInfo;
using cldb::ContainerRootLookupRequest;
using cldb::ContainerRootLookupResponse;

using cidcache_detail::IsTicketError;
using cidcache_detail::kMaxBindingIps;
using cidcache_detail::kServerKeyType;
using cidcache_detail::NowSecs;

namespace {

// Bucket of a volume name: its first two bytes as unsigned values.
size_t VolBucket(const std::string& name) {
  unsigned b0 = name.empty() ? 0 : static_cast<unsigned char>(name[0]);
  unsigned b1 = name.size() < 2 ? 0 : static_cast<unsigned char>(name[1]);
  return (b0 + b1) % kCidCacheBuckets;
}

}  // namespace

// --- Volumes.

int CidCache::LookupVolume(const char* name, int vtype, uint32_t* rootCid, uint32_t parentCid,
                           bool atConnect, bool wantCldbIps) {
  if (!name) return ErrInvalid;
  std::string volName(name);
  bool wantMirror;
  bool hasSrc = false;
  std::string src;
  if (vtype < 0 || vtype > 2) {
    VORN_TRACE(TraceLevel::Error,
               "Volume Link to %s, failing with error %s(%lld), has unknown vollink type %lld",
               name, ErrorString(ErrNoEntry), static_cast<long long>(ErrNoEntry),
               static_cast<long long>(vtype));
    return ErrNoEntry;
  }
  wantMirror = vtype == 2;
  if (vtype != 1 && parentCid != 0) {
    port::MutexLock l(&lock_);
    CidEntry* p = LookupEntry(parentCid);
    if (p && p->hasSrcCluster) {
      hasSrc = true;
      src = p->srcCluster_;
      wantMirror = true;
    }
  }
  const size_t bucket = VolBucket(volName);
  VolCacheEntry* v = ClaimVolumeEntry(volName, wantMirror, src, bucket, rootCid);
  if (!v) return 0;

  // The claimed entry is settled on every path: others wait for it.
  int result = 0;
  uint32_t root = 0;
  try {
    ContainerRootLookupRequest req;
    FillVolumeRootRequest(volName, wantMirror, hasSrc ? &src : nullptr, atConnect, wantCldbIps,
                          &req);
    ContainerRootLookupResponse resp;
    int index = GetCurCldb();
    bool failed = false;
    result = AskCldbForVolumeRoot(req, name, atConnect, &resp, &index, &failed);
    if (!failed && result != 0) {
      VORN_TRACE(TraceLevel::Error,
                 "Lookup of volume %s failed, error %s(%lld) vtype %lld wantMirror %lld ", name,
                 ErrorString(result), static_cast<long long>(result), static_cast<long long>(vtype),
                 static_cast<long long>(wantMirror));
    }
    if (result == 0) {
      if (wantCldbIps && resp.ipports_size() > 0) AdoptCldbList(resp, &index);
      SetLastGoodCldb(index);
      result = TakeVolumeRoot(&resp, wantMirror, name, &root);
      if (result == 0) *rootCid = root;
    }
  } catch (const std::bad_alloc&) {
    result = ErrNoMemory;
    root = 0;
  } catch (...) {
    SettleVolumeEntry(v, bucket, ErrIo, 0);
    throw;
  }
  SettleVolumeEntry(v, bucket, result, root);
  return result;
}

CidCache::VolCacheEntry* CidCache::ClaimVolumeEntry(const std::string& volName, bool wantMirror,
                                                    const std::string& src, size_t bucket,
                                                    uint32_t* rootCid) {
  VolCacheEntry* v = nullptr;
  port::MutexLock l(&volLock_);
  for (;;) {
    v = volBuckets_[bucket];
    while (v && !(v->volName_ == volName && v->hasSrcCluster == wantMirror &&
                  (!wantMirror || v->srcCluster_ == src)))
      v = v->next_;
    if (!v) break;
    if (v->rootCid_ == 0) {
      Waiter w;
      w.next = v->waiters_;
      v->waiters_ = &w;
      while (!w.woken) w.cv.Wait(&volLock_);
      continue;
    }
    uint32_t expiry = static_cast<uint32_t>(g_CidCacheExpiry.load());
    if (expiry == 0 || v->fillTime_ + expiry >= NowSecs()) {
      *rootCid = v->rootCid_;
      return nullptr;
    }
    VORN_TRACE(TraceLevel::Debug,
               "volcache entry for Volume %s srcCluster %s has expired, refreshing",
               volName.c_str(), wantMirror ? src.c_str() : "null");
    break;
  }
  if (!v) {
    // Whole before it is linked: a copy that fails leaves no entry astray.
    std::unique_ptr<VolCacheEntry> made(new VolCacheEntry);
    made->volName_ = volName;
    made->hasSrcCluster = wantMirror;
    made->srcCluster_ = src;
    v = made.release();
    v->next_ = volBuckets_[bucket];
    volBuckets_[bucket] = v;
  }
  v->rootCid_ = 0;
  return v;
}

void CidCache::FillVolumeRootRequest(const std::string& volName, bool wantMirror,
                                     const std::string* src, bool atConnect, bool wantCldbIps,
                                     ContainerRootLookupRequest* req) {
  req->set_volume_name(volName);
  req->set_want_mirror(wantMirror);
  if (src) req->set_src_cluster(*src);
  {
    port::MutexLock l(&lock_);
    uint32_t expiry = static_cast<uint32_t>(g_CidCacheExpiry.load());
    req->set_want_my_topology(!hasTopology_ ||
                              (expiry != 0 && myTopologyTime_ + expiry < NowSecs()));
  }
  FillRequestCreds(req->mutable_creds());
  if (atConnect) req->set_at_connect(true);
  if (wantCldbIps) req->set_want_cldb_ips(true);
}

int CidCache::AskCldbForVolumeRoot(const ContainerRootLookupRequest& req, const char* name,
                                   bool atConnect, ContainerRootLookupResponse* resp, int* index,
                                   bool* failed) {
  int tries = 0;
  bool allTried = false;
  int result = 0;
  for (;;) {
    RpcBinding* cldb = CldbAt(*index);
    if (!cldb) {
      VORN_TRACE(TraceLevel::Error, "Lookup of volume %s failed: no CLDB to ask", name);
      *failed = true;
      return ErrNoServer;
    }
    resp->Clear();
    int rc = caller_->Call(cldb, kCldbProg, cldb::ContainerRootLookupProc, req, resp);
    int status = rc == 0 ? resp->status() : 0;
    if (IsTicketError(rc)) {
      VORN_TRACE(TraceLevel::Error,
                 rc == ErrNoTicket ? "Lookup of volume %s failed since there is no ticket to reach "
                                     "CLDB. Use vornlogin to obtain a ticket and retry"
                                   : "Lookup of volume %s failed due to an invalid ticket to reach "
                                     "CLDB. Use vornlogin to obtain a ticket and retry",
                 name);
      *failed = true;
      return rc;
    }
    if (rc != 0 || status == ErrReadOnly) {
      result = rc != 0 ? rc : status;
      if (IsHardMount()) {
        VORN_TRACE(TraceLevel::Error, "Lookup of volume %s failed, error %s(%lld) backing off ...",
                   name, ErrorString(result), static_cast<long long>(result));
        ++tries;
        allTried = MoveToNextCldb(index);
        CldbFastBackoff(allTried, tries, true);
      } else {
        allTried = MoveToNextCldb(index);
        if (!allTried) {
          VORN_TRACE(TraceLevel::Info,
                     "Lookup of volume %s failed, error %s(%lld) trying another CLDB", name,
                     ErrorString(result), static_cast<long long>(result));
        }
      }
      if (IsHardMount() || !allTried) continue;
      *failed = true;
      return result;
    }
    if (status == ErrNoMaster) {
      result = status;
      ++tries;
      if (!g_SoftMount.load()) hardMount_.store(true);
      if (!IsHardMount() && atConnect) {
        // A CLDB still electing its master: the connect waits for it.
        CldbBackoff(tries, true);
        continue;
      }
      allTried = MoveToNextCldb(index);
      if (allTried && !IsHardMount()) {
        *failed = true;
        return result;
      }
      CldbFastBackoff(allTried, tries, IsHardMount());
      continue;
    }
    return status;
  }
}

void CidCache::AdoptCldbList(const ContainerRootLookupResponse& resp, int* index) {
  port::MutexLock l(&cldbLock_);
  std::fill(std::begin(cldbs_), std::end(cldbs_), nullptr);
  int n = 0;
  // A list longer than the table keeps its first entries.
  for (int i = 0; i < resp.ipports_size() && n < kCldbTabSz; ++i) {
    const IPPort& p = resp.ipports(i);
    if (p.ips_size() == 0) continue;
    uint32_t ips[kMaxBindingIps];
    int k = std::min(p.ips_size(), kMaxBindingIps);
    for (int j = 0; j < k; ++j) ips[j] = static_cast<uint32_t>(p.ips(j));
    RpcBinding* b = CreateBindingForIps(k, ips, static_cast<uint16_t>(p.port()),
                                        hasClusterName_ ? clusterName_.c_str() : nullptr,
                                        kServerKeyType, false);
    if (b) cldbs_[n++] = b;
  }
  if (n > 0) {
    ShuffleCldbs(n);
    *index = 0;
    curCldb_ = 0;
    lastGoodCldb_ = 0;
    allCldbsTried_ = false;
  }
}

int CidCache::TakeVolumeRoot(ContainerRootLookupResponse* resp, bool wantMirror, const char* name,
                             uint32_t* root) {
  const ContainerInfo* info = &resp->container_info();
  {
    port::MutexLock l(&lock_);
    if (resp->has_my_topology()) {
      myTopologyTime_ = NowSecs();
      if (!hasTopology_ || myTopology_ != resp->my_topology()) {
        myTopology_ = resp->my_topology();
        hasTopology_ = true;
        VORN_TRACE(TraceLevel::Debug, "Setting myTopology to %s ", myTopology_.c_str());
      }
    }
    if (wantMirror && resp->mirror_container_infos_size() > 0) {
      OrderMirrorsByTopology(resp, myTopology_.data(),
                             hasTopology_ ? static_cast<int>(myTopology_.size()) : 0);
      info = &resp->mirror_container_infos(0);
    }
  }
  *root = static_cast<uint32_t>(info->cid());
  bool srcValid = resp->src_cluster_valid() && resp->has_src_cluster();
  if (*root == 0 ||
      !AddContainerInfo(*root, *info, false, srcValid ? resp->src_cluster().c_str() : nullptr)) {
    VORN_TRACE(TraceLevel::Error,
               "Lookup of volume %s: the CLDB's answer has no usable container", name);
    return ErrIo;
  }
  if (resp->has_zk_connect_string()) {
    port::MutexLock l(&volLock_);
    zkConnect_ = resp->zk_connect_string();
  }
  return 0;
}

void CidCache::SettleVolumeEntry(VolCacheEntry* v, size_t bucket, int result, uint32_t root) {
  VolCacheEntry* toFree = nullptr;
  {
    port::MutexLock l(&volLock_);
    Waiter* waiters = v->waiters_;
    v->waiters_ = nullptr;
    if (result == 0) {
      v->rootCid_ = root;
      v->fillTime_ = NowSecs();
    }
    if (result != 0 || noVolumeCache_) {
      VolCacheEntry** p = &volBuckets_[bucket];
      while (*p && *p != v) p = &(*p)->next_;
      if (*p) *p = v->next_;
      toFree = v;
    }
    WakeWaiters(&waiters);
  }
  delete toFree;
}

void CidCache::RemoveVolume(const char* name) {
  if (!name) return;
  std::string volName(name);
  VolCacheEntry* freeList = nullptr;
  {
    port::MutexLock l(&volLock_);
    UnlinkVolumes(
        &volBuckets_[VolBucket(volName)],
        [&](const VolCacheEntry& v) { return v.volName_ == volName && v.rootCid_ != 0; },
        &freeList);
  }
  FreeVolumes(freeList);
}

void CidCache::RemoveVolumesOfCid(uint32_t cid) {
  VolCacheEntry* freeList = nullptr;
  {
    port::MutexLock l(&volLock_);
    for (auto& head : volBuckets_) {
      UnlinkVolumes(
          &head, [&](const VolCacheEntry& v) { return v.rootCid_ == cid && cid != 0; }, &freeList);
    }
  }
  FreeVolumes(freeList);
}

void CidCache::UnlinkVolumes(VolCacheEntry** head,
                             const std::function<bool(const VolCacheEntry&)>& drop,
                             VolCacheEntry** freeList) {
  VolCacheEntry** p = head;
  while (*p) {
    VolCacheEntry* v = *p;
    if (drop(*v)) {
      *p = v->next_;
      WakeWaiters(&v->waiters_);
      v->next_ = *freeList;
      *freeList = v;
    } else {
      p = &v->next_;
    }
  }
}

void CidCache::FreeVolumes(VolCacheEntry* list) {
  while (list) {
    VolCacheEntry* v = list;
    list = v->next_;
    delete v;
  }
}

std::string CidCache::ZkConnectString() {
  port::MutexLock l(&volLock_);
  return zkConnect_;
}

void CidCache::StoreZkConnectString(const std::string& zk) {
  port::MutexLock l(&volLock_);
  zkConnect_ = zk;
}

}  // namespace fs
}  // namespace vorn
