/*
 * Finds which servers hold a container and caches the answer, asking a CLDB on a miss. A request
 * goes from GetBinding through AllocateAndFill, which finds or claims an entry under lock_,
 * releases the lock for the RPC, then takes it again to store the reply. Entries come from a fixed
 * pool and name servers by index into a shared slot table, where 0 means none. An entry on the LRU
 * list may be reused; one off the list is in use or being filled. Threads wanting a container that
 * is being filled wait for that result, so each fill must end by waking them. CommonInit must run
 * before any look-up, since it builds the pool and the list.
 */
#include "fs/client/fileclient/cc/core/cidcache.h"

#include <algorithm>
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
using cldb::ContainerLookupRequest;
using cldb::ContainerLookupResponse;
using cldb::ContainerOnFileServerFailRequest;
using cldb::ContainerOnFileServerFailResponse;

using cidcache_detail::IpPortOf;
using cidcache_detail::IsTicketError;
using cidcache_detail::kMaxBindingIps;
using cidcache_detail::kServerKeyType;
using cidcache_detail::NowSecs;
using cidcache_detail::Octet;
using cidcache_detail::PortOf;

namespace {

std::vector<uint32_t> RealLocalIps() {
  uint32_t ips[16];
  int n = GetLocalIps(ips, 16);
  // A negative count from GetLocalIps becomes an empty list instead of a broken range.
  return std::vector<uint32_t>(ips, ips + std::max(n, 0));
}

}  // namespace

CidCache::CidCache(const char* clusterName, RpcCaller* caller)
    : caller_(caller ? caller : SyncRpcCaller::Instance()) {
  // A null name is kept apart from an empty one, because SlotFor passes null on to the binding
  // when no name was given.
  if (clusterName) {
    hasClusterName_ = true;
    clusterName_ = clusterName;
  }
  lock_.Init();
  cldbLock_.Init();
  volLock_.Init();
}

CidCache::~CidCache() {
  for (auto& head : volBuckets_) {
    // The next pointer is read before the delete, as the node is gone afterwards.
    while (head) {
      VolCacheEntry* v = head;
      head = v->next_;
      delete v;
    }
  }
  lock_.Destroy();
  cldbLock_.Destroy();
  volLock_.Destroy();
}

// Takes no lock and rebuilds every structure that points into entries_, so no other thread may be
// using the cache meanwhile.
void CidCache::CommonInit(bool disableNameCache) {
  hardMount_.store(false);
  noVolumeCache_ = disableNameCache;
  // Growing to eight and shrinking to one keeps the room for eight slots but leaves only slot 0 in
  // the table.
  serverSlots_.assign(8, ServerSlot());
  serverSlots_.resize(1);  // slot 0 means no server
  slotOf_.clear();
  // Buckets and the LRU list hold raw pointers into this vector, so it must not be resized once
  // they are in use.
  entries_.assign(entryCount_, CidEntry());
  std::fill(std::begin(buckets_), std::end(buckets_), nullptr);
  lruHead_ = lruTail_ = nullptr;
  for (auto& e : entries_) LruAppend(&e);
}

int CidCache::EntryWaitersForTest() {
  port::MutexLock l(&lock_);
  return lruWaiting_;
}

// --- LRU and hashing (lock_ held).

void CidCache::LruAppend(CidEntry* e) {
  // An entry already on the list keeps its place; to count as used again it must have been
  // unlinked first.
  if (e->onLru) return;
  e->lruNext_ = nullptr;
  e->lruPrev_ = lruTail_;
  if (lruTail_) {
    lruTail_->lruNext_ = e;
  } else {
    lruHead_ = e;
  }
  lruTail_ = e;
  e->onLru = true;
  if (lruWaiting_ > 0) lruFree_.Broadcast();
}

// Puts an entry at the head, where FindOrAllocate takes its next victim. It suits entries that
// hold nothing worth keeping, and unlike LruAppend it moves one that is already listed.
void CidCache::LruPrepend(CidEntry* e) {
  if (e->onLru) LruUnlink(e);
  e->lruPrev_ = nullptr;
  e->lruNext_ = lruHead_;
  if (lruHead_) {
    lruHead_->lruPrev_ = e;
  } else {
    lruTail_ = e;
  }
  lruHead_ = e;
  e->onLru = true;
  if (lruWaiting_ > 0) lruFree_.Broadcast();
}

void CidCache::LruUnlink(CidEntry* e) {
  if (!e->onLru) return;
  if (e->lruPrev_) {
    e->lruPrev_->lruNext_ = e->lruNext_;
  } else {
    lruHead_ = e->lruNext_;
  }
  if (e->lruNext_) {
    e->lruNext_->lruPrev_ = e->lruPrev_;
  } else {
    lruTail_ = e->lruPrev_;
  }
  e->lruNext_ = e->lruPrev_ = nullptr;
  e->onLru = false;
}

// Finds the bucket from cid_, so it must run before cid_ is given a new value. The walk keeps the
// address of the link that leads to the entry, so the first entry of a bucket needs no special
// case.
void CidCache::Unhash(CidEntry* e) {
  if (!e->hashed) return;
  CidEntry** p = &buckets_[e->cid_ % kCidCacheBuckets];
  while (*p && *p != e) p = &(*p)->hashNext_;
  if (*p) *p = e->hashNext_;
  e->hashNext_ = nullptr;
  e->hashed = false;
}

// Call with lock_ held. The nodes live on the stacks of threads waiting in LookupOrWait and vanish
// once those threads get the lock and go on.
void CidCache::WakeWaiters(Waiter** list) {
  Waiter* w = *list;
  *list = nullptr;
  while (w) {
    Waiter* next = w->next;
    w->woken = true;
    w->cv.Signal();
    w = next;
  }
}

// Ends a failed fill or discards a stale location. Waiters look the container up again, find
// nothing under its cid, and the first of them becomes the new filler. The entry goes to the head
// of the LRU list, to be reused before entries that still hold a location.
void CidCache::DropEntry(CidEntry* e) {
  WakeWaiters(&e->waiters_);
  Unhash(e);
  e->valid = false;
  e->filling = false;
  LruPrepend(e);
}

bool CidCache::Expired(const CidEntry* e) const {
  uint32_t expiry = static_cast<uint32_t>(g_CidCacheExpiry.load());
  // An expiry of 0 turns ageing off, and pinned entries do not age. The comparison is strict:
  // filled at 1000 with an expiry of 300, an entry is still good at 1300 and expired at 1301.
  return e->valid && !e->noDelete && expiry != 0 && e->fillTime_ + expiry < NowSecs();
}

// Returns the entry for cid off the LRU list, so that nobody can reuse it; the caller must put it
// back. It needs lock_, but may release it while waiting for a free entry, so whatever the caller
// read before the call may be out of date.
CidCache::CidEntry* CidCache::FindOrAllocate(uint32_t cid, bool* mustFill) {
  for (;;) {
    for (CidEntry* e = buckets_[cid % kCidCacheBuckets]; e; e = e->hashNext_) {
      if (e->cid_ != cid) continue;
      LruUnlink(e);
      *mustFill = false;
      if (Expired(e)) {
        VORN_TRACE(TraceLevel::Debug, "cidcache entry for cid %llu has expired, refreshing",
                   static_cast<unsigned long long>(cid));
        // An expired entry is refilled in place and stays hashed, so other threads find it and
        // wait instead of sending a look-up of their own.
        e->valid = false;
        *mustFill = true;
      }
      return e;
    }
    if (lruHead_) break;
    // Every entry is in use or being filled: wait for one to come back.
    ++lruWaiting_;
    // Waiting lets go of lock_, so the bucket is searched again afterwards: another thread may
    // have added this very cid in the meantime.
    lruFree_.Wait(&lock_);
    --lruWaiting_;
  }
  CidEntry* e = lruHead_;
  LruUnlink(e);
  // Must come before the new cid is stored, or the entry would be sought in the wrong bucket and
  // stay linked in the old one.
  Unhash(e);
  e->cid_ = cid;
  e->masterIndex = 0;
  e->numServers = 0;
  e->hasSrcCluster = false;
  e->srcCluster_.clear();
  e->valid = false;
  // Reuse also clears the pin, which belonged to the previous container.
  e->noDelete = false;
  e->filling = false;
  e->hashNext_ = buckets_[cid % kCidCacheBuckets];
  buckets_[cid % kCidCacheBuckets] = e;
  e->hashed = true;
  *mustFill = true;
  return e;
}

// Returns 0 with a usable entry, or 1 when the caller has become the filler. A filler must finish
// by marking the entry valid and calling WakeWaiters, or by calling DropEntry. Both results leave
// lock_ held and the entry off the LRU list.
int CidCache::LookupOrWait(uint32_t cid, CidEntry** out) {
  for (;;) {
    bool mustFill = false;
    CidEntry* e = FindOrAllocate(cid, &mustFill);
    if (!mustFill && e->filling) {
      Waiter w;
      w.next = e->waiters_;
      e->waiters_ = &w;
      while (!w.woken) w.cv.Wait(&lock_);
      // Being woken does not tell whether the fill worked, and the entry may serve another cid by
      // now, so the search starts afresh.
      continue;
    }
    if (!mustFill && e->valid && e->numServers > 0) {
      VORN_TRACE(TraceLevel::Debug, "Found valid entry for cid %llu, numSer %lld",
                 static_cast<unsigned long long>(cid), static_cast<long long>(e->numServers));
      *out = e;
      return 0;
    }
    VORN_TRACE(TraceLevel::Debug, "Created new entry for cid %llu",
               static_cast<unsigned long long>(cid));
    e->valid = false;
    // Set before lock_ is released, so the next thread asking for this cid waits instead of
    // filling too.
    e->filling = true;
    *out = e;
    return 1;
  }
}

// A plain search that neither allocates nor waits, and leaves the LRU order alone unless it drops
// an expired entry. It can return an entry that is still being filled, so callers must check
// valid.
CidCache::CidEntry* CidCache::LookupEntry(uint32_t cid) {
  for (CidEntry* e = buckets_[cid % kCidCacheBuckets]; e; e = e->hashNext_) {
    if (e->cid_ != cid) continue;
    if (Expired(e)) {
      VORN_TRACE(TraceLevel::Debug, "cidcache entry for cid %llu has expired, discarding",
                 static_cast<unsigned long long>(cid));
      LruUnlink(e);
      DropEntry(e);
      return nullptr;
    }
    return e;
  }
  return nullptr;
}

bool CidCache::IsLocalBinding(RpcBinding* b) {
  // Only the first address decides: a server that shares just a later address with this host
  // counts as remote.
  if (!b || b->numIps() < 1) return false;
  std::vector<uint32_t> local = localIps_ ? localIps_() : RealLocalIps();
  return std::find(local.begin(), local.end(), b->ip(0)) != local.end();
}

// The slot of a server's binding, added when new (lock_ held). 0 when the
// server has no address or the table is full.
int CidCache::SlotFor(const Server& server, uint32_t cid, RpcBinding** binding) {
  *binding = nullptr;
  if (server.ips_size() == 0) {
    VORN_TRACE(TraceLevel::Error, "ContainerInfo reported with a server with no ips for cid: %llu",
               static_cast<unsigned long long>(cid));
    return 0;
  }
  uint32_t ips[kMaxBindingIps];
  int n = std::min(server.ips_size(), kMaxBindingIps);
  bool hasName = false;
  std::string name;
  // The loop runs over all addresses, beyond those the binding takes, because the host name may
  // stand on a later one. The first name that is not empty wins.
  for (int i = 0; i < server.ips_size(); ++i) {
    const IPAddress& a = server.ips(i);
    if (i < n) ips[i] = static_cast<uint32_t>(a.ip());
    if (a.has_hostname() && (!hasName || name.empty())) {
      hasName = true;
      if (name.empty()) name = a.hostname();
    }
  }
  // One port serves the whole binding, that of the first address; ports on the others are ignored.
  uint16_t port = static_cast<uint16_t>(server.ips(0).port());
  RpcBinding* b = CreateBindingForIps(
      n, ips, port, hasClusterName_ ? clusterName_.c_str() : nullptr, kServerKeyType, false);
  if (!b) return 0;
  *binding = b;
  int index;
  // Slots are keyed by the binding's pointer, so a server keeps its index for as long as the same
  // binding comes back for it. Entries store these indexes, so a slot must not be moved or given
  // to another server.
  auto it = slotOf_.find(b);
  if (it != slotOf_.end()) {
    index = it->second;
  } else {
    // Slot 0 is part of the size, so the limit counts real servers: with a limit of 4, a size of 5
    // means that slots 1 to 4 are taken.
    if (serverSlots_.size() > static_cast<size_t>(kMaxServerSlots)) {
      VORN_TRACE(TraceLevel::Error, "PopulateEntry: server table full, cid %llu",
                 static_cast<unsigned long long>(cid));
      return 0;
    }
    index = static_cast<int>(serverSlots_.size());
    serverSlots_.emplace_back();
    serverSlots_[index].binding = b;
    slotOf_[b] = static_cast<uint16_t>(index);
    VORN_TRACE(TraceLevel::Debug,
               "PopulateEntry: Adding binding %p with server index %lld for peer with %lld IPs:",
               static_cast<void*>(b), static_cast<long long>(index), static_cast<long long>(n));
  }
  // A newer name replaces the old one, while a reply without a name leaves the known one in place.
  if (hasName) {
    serverSlots_[index].hasHostname = true;
    serverSlots_[index].hostname = name;
  }
  return index;
}

// Returns how many servers were stored. lock_ must be held, and setting valid and waking the
// waiters is left to the caller.
int CidCache::PopulateEntry(CidEntry* e, const ContainerInfo& info, const char* srcCluster) {
  // Nearest first: the seven kept are the seven nearest.
  ContainerInfo ordered(info);
  OrderServersByTopology(&ordered, myTopology_.data(),
                         hasTopology_ ? static_cast<int>(myTopology_.size()) : 0);
  // Servers on this host go before the rest, and each group keeps its order by distance. If slots
  // 3, 5 and 2 come nearest first and 5 is local, the entry gets 5, 3, 2.
  uint16_t local[kMaxEntryServers];
  uint16_t remote[kMaxEntryServers];
  int nl = 0, nr = 0;
  for (int i = 0; i < ordered.servers_size() && nl + nr < kMaxEntryServers; ++i) {
    RpcBinding* b = nullptr;
    int index = SlotFor(ordered.servers(i), e->cid_, &b);
    if (index == 0) continue;
    uint16_t* list = IsLocalBinding(b) ? local : remote;
    int& count = (list == local) ? nl : nr;
    // Two server records can lead to the same binding and thus the same slot; it is kept once and
    // does not use up a second place.
    bool dup = false;
    for (int k = 0; k < nl; ++k) dup |= local[k] == index;
    for (int k = 0; k < nr; ++k) dup |= remote[k] == index;
    if (!dup) list[count++] = static_cast<uint16_t>(index);
  }
  // Leaves before anything in the entry is changed, so a refused refresh of a valid entry keeps
  // its old servers.
  if (nl + nr == 0) return 0;
  // Only the presence of either field counts, not its value.
  e->anyServer = info.has_int32_3() || info.has_int32_12();
  std::copy(local, local + nl, e->servers_);
  std::copy(remote, remote + nr, e->servers_ + nl);
  e->numServers = static_cast<uint8_t>(nl + nr);
  if (info.has_master()) {
    // The master's own slot, even when it is not among the servers kept: an
    // index must never name another server.
    RpcBinding* b = nullptr;
    e->masterIndex = static_cast<uint16_t>(SlotFor(info.master(), e->cid_, &b));
  }
  if (srcCluster) {
    e->hasSrcCluster = true;
    e->srcCluster_ = srcCluster;
  }
  e->fillTime_ = NowSecs();
  return nl + nr;
}

// Call without lock_, since this sends RPCs and may sleep between tries. Despite its name it loops
// on a hard mount; a soft mount returns after its first failed call. A result of 0 means resp
// holds a reply with status 0, though it may still list no container.
int CidCache::ContainerLookupOnce(uint32_t cid, ContainerLookupResponse* resp) {
  ContainerLookupRequest req;
  req.add_cids(static_cast<int32_t>(cid));
  FillRequestCreds(req.mutable_creds());
  int tries = 0;
  int index = GetCurCldb();
  for (;;) {
    RpcBinding* cldb = CldbAt(index);
    if (!cldb) {
      VORN_TRACE(TraceLevel::Error, "ContainerLookup for cid %llu: no CLDB to ask",
                 static_cast<unsigned long long>(cid));
      // Nobody can say where it is: no server for it, never a retry marker.
      return ErrNoServer;
    }
    uint64_t at = IpPortOf(cldb);
    // Clears what an earlier try may have left in the reply.
    resp->Clear();
    int rc = caller_->Call(cldb, kCldbProg, cldb::ContainerLookupProc, req, resp);
    VORN_TRACE(TraceLevel::Debug,
               "lookup cid %llu, at CLDB %lld.%lld.%lld.%lld:%lld, hardmnt %lld, return %lld",
               static_cast<unsigned long long>(cid), Octet(at, 0), Octet(at, 1), Octet(at, 2),
               Octet(at, 3), PortOf(at), static_cast<long long>(IsHardMount()),
               static_cast<long long>(rc));
    // Ticket errors end the look-up at once, on hard mounts too, with no back-off and no other
    // CLDB asked.
    if (rc == ErrNoTicket) {
      VORN_TRACE(TraceLevel::Error,
                 "ContainerLookup RPC failed since there is no ticket to reach CLDB. Use vornlogin "
                 "to obtain a ticket and retry");
      return rc;
    }
    if (rc == ErrInvalidTicket) {
      VORN_TRACE(TraceLevel::Error,
                 "ContainerLookup RPC failed due to an invalid ticket to reach CLDB. Use vornlogin "
                 "to obtain a ticket and retry");
      return rc;
    }
    int status = rc == 0 ? resp->status() : 0;
    // A CLDB that answers ErrReadOnly is treated like one that could not be reached: the next one
    // is tried.
    if (rc != 0 || status == ErrReadOnly) {
      int result = rc != 0 ? rc : status;
      if (rc != 0) {
        VORN_TRACE(TraceLevel::Error,
                   "ContainerLookup RPC error %s(%lld) to CLDB %lld.%lld.%lld.%lld:%lld for cid "
                   "%llu failed",
                   ErrorString(rc), static_cast<long long>(rc), Octet(at, 0), Octet(at, 1),
                   Octet(at, 2), Octet(at, 3), PortOf(at), static_cast<unsigned long long>(cid));
      }
      ++tries;
      bool allTried = MoveToNextCldb(&index);
      // Once all CLDBs were tried a soft mount returns without sleeping. Otherwise it sleeps first
      // and then returns the same error, so only a hard mount reaches the next pass.
      if (allTried && !IsHardMount()) return result;
      CldbFastBackoff(allTried, tries, IsHardMount());
      if (!IsHardMount()) return result;
      continue;
    }
    if (status == ErrNoMaster) {
      // With no master the cache turns itself into a hard mount, unless soft mounts were asked for
      // globally, and from then on keeps retrying.
      if (!g_SoftMount.load()) hardMount_.store(true);
      ++tries;
      CldbBackoff(tries, IsHardMount());
      if (!IsHardMount()) return status;
      // Starts again from the current CLDB, which another thread may have changed during the
      // back-off.
      index = GetCurCldb();
      continue;
    }
    if (status == ErrNoEntry) {
      VORN_TRACE(TraceLevel::Error,
                 "ContainerLookup failed, %s(%lld), No servers found for cid %llu at CLDB: "
                 "%lld.%lld.%lld.%lld:%lld",
                 ErrorString(status), static_cast<long long>(status),
                 static_cast<unsigned long long>(cid), Octet(at, 0), Octet(at, 1), Octet(at, 2),
                 Octet(at, 3), PortOf(at));
      // The CLDB does not know the container, so cached volumes that refer to it go as well. Other
      // errors leave them alone.
      RemoveVolumesOfCid(cid);
      return status;
    }
    if (status != 0) {
      VORN_TRACE(TraceLevel::Error,
                 "ContainerLookup failed, cldb returned error %s(%lld) for cid %llu, CLDB: "
                 "%lld.%lld.%lld.%lld:%lld",
                 ErrorString(status), static_cast<long long>(status),
                 static_cast<unsigned long long>(cid), Octet(at, 0), Octet(at, 1), Octet(at, 2),
                 Octet(at, 3), PortOf(at));
      return status;
    }
    // Recorded only after a reply with status 0, so a CLDB that answered with an error is not
    // remembered as good.
    SetLastGoodCldb(index);
    return 0;
  }
}

// On success returns the entry with lock_ still held and the entry off the LRU list: the caller
// must append it and unlock. On failure returns null with lock_ released and the reason in err.
CidCache::CidEntry* CidCache::AllocateAndFill(uint32_t cid, bool isUpd, int* err) {
  VORN_TRACE(TraceLevel::Debug, ">allocate and fill for cid %llu, isUpd %lld",
             static_cast<unsigned long long>(cid), static_cast<long long>(isUpd));
  *err = 0;
  lock_.Lock();
  CidEntry* e = nullptr;
  if (LookupOrWait(cid, &e) == 0) return e;
  // The RPC must not run under lock_, or one slow CLDB would stall every user of the cache. Being
  // off the LRU list and marked as filling protects the entry meanwhile.
  lock_.Unlock();

  // The entry is filling until this ends: whatever throws in the look-up
  // or in the filling drops it first, or its waiters would wait for ever.
  // The exception goes on: a location that could not be had for want of
  // memory is no missing server.
  ContainerLookupResponse resp;
  int rc;
  try {
    rc = ContainerLookupOnce(cid, &resp);
  } catch (...) {
    port::MutexLock l(&lock_);
    DropEntry(e);
    throw;
  }
  if (rc == 0) {
    // An answer without a container, without servers, or without the master
    // an update needs is no location: the entry must not stay half filled.
    if (resp.container_infos_size() == 0 || resp.container_infos(0).servers_size() == 0) {
      VORN_TRACE(TraceLevel::Error,
                 "ContainerLookup failed, cldb returned empty list, no servers found for cid %llu",
                 static_cast<unsigned long long>(cid));
      rc = ErrNoEntry;
    } else if (isUpd && !resp.container_infos(0).has_master()) {
      VORN_TRACE(TraceLevel::Error, "ContainerLookup failed, No master found for cid %llu",
                 static_cast<unsigned long long>(cid));
      rc = ErrNoEntry;
    }
  }
  lock_.Lock();
  if (rc == 0) {
    const ContainerInfo& info = resp.container_infos(0);
    VORN_TRACE(TraceLevel::Debug, "ContainerLookup: CLDB returned %llu servers for cid %llu",
               static_cast<unsigned long long>(info.servers_size()),
               static_cast<unsigned long long>(cid));
    int populated = 0;
    try {
      populated = PopulateEntry(e, info, nullptr);
    } catch (...) {
      DropEntry(e);
      lock_.Unlock();
      throw;
    }
    if (populated > 0) {
      e->valid = true;
      e->filling = false;
      WakeWaiters(&e->waiters_);
      return e;
    }
    // The reply named servers, but none of them got a slot, so this ends like an empty reply.
    rc = ErrNoEntry;
  }
  // Common end of all refused fills: waiters are released before lock_ is, and the next one to
  // look takes over the filling.
  DropEntry(e);
  lock_.Unlock();
  *err = rc;
  return nullptr;
}

// Picks the server for a request: the first in the list, local or nearest, for a read, and the
// master for an update. The index returned beside the binding is what RemoveServer and
// ReportNodeFailure later use to tell which server failed.
RpcBinding* CidCache::GetBinding(uint32_t cid, bool isUpd, int32_t* index) {
  *index = 0;
  VORN_TRACE(TraceLevel::Debug, "GetBinding: for cid %lld", static_cast<long long>(cid));
  if (cid == 0) {
    VORN_TRACE(TraceLevel::Error, "GetBinding failed, req for invalid cid 0");
    return nullptr;
  }
  int err = 0;
  CidEntry* e = AllocateAndFill(cid, isUpd, &err);
  if (!e) {
    VORN_TRACE(TraceLevel::Error,
               "GetBinding failed, could not allocate entry for cid %llu, in cidcache",
               static_cast<unsigned long long>(cid));
    return nullptr;
  }
  int i = (!isUpd && e->numServers > 0) ? e->servers_[0] : e->masterIndex;
  // Index 0 yields null, so an update on an entry without a known master gets no binding.
  RpcBinding* b =
      i > 0 && static_cast<size_t>(i) < serverSlots_.size() ? serverSlots_[i].binding : nullptr;
  *index = b ? i : 0;
  // Goes to the tail, the end reused last, and must happen before the unlock so that the entry is
  // not lost from the list.
  LruAppend(e);
  lock_.Unlock();
  return b;
}

// Stores a location the caller already has, without asking a CLDB. If another thread is filling
// the same cid, this waits for it and then writes over its result.
RpcBinding* CidCache::AddContainerInfo(uint32_t cid, const ContainerInfo& info, bool isUpd,
                                       const char* srcCluster) {
  if (info.servers_size() == 0 || cid == 0) {
    VORN_TRACE(TraceLevel::Error, "AddContainerInfo failed, no servers found for cid %lld",
               static_cast<long long>(cid));
    return nullptr;
  }
  port::MutexLock l(&lock_);
  CidEntry* e = nullptr;
  bool mustFill = LookupOrWait(cid, &e) == 1;
  if (srcCluster) {
    VORN_TRACE(TraceLevel::Debug, "Setting srcCluster %s, Cid %llu", srcCluster,
               static_cast<unsigned long long>(cid));
  }
  // The entry is out of the LRU, and filling when this must fill it: a
  // filling that fails or throws settles it as a refused one does, or its
  // waiters would wait for ever.
  auto settleRefused = [&] {
    if (mustFill) {
      DropEntry(e);
    } else {
      // The entry was valid before and nothing in it was replaced, so it returns to the list as it
      // was; dropping it would throw away a working location.
      LruAppend(e);
    }
  };
  int populated = 0;
  try {
    populated = PopulateEntry(e, info, srcCluster);
  } catch (...) {
    settleRefused();
    throw;
  }
  if (populated == 0) {
    settleRefused();
    return nullptr;
  }
  e->valid = true;
  e->filling = false;
  WakeWaiters(&e->waiters_);
  // Unlike a fill through AllocateAndFill, an update is not refused for want of a master: the
  // location is stored, and only the returned binding is null when masterIndex is 0.
  int i = isUpd ? e->masterIndex : e->servers_[0];
  LruAppend(e);
  return i > 0 ? serverSlots_[i].binding : nullptr;
}

RpcBinding* CidCache::AddEntryForCid(uint32_t cid, uint32_t ip, uint16_t port, const char* hostname,
                                     bool isUpd) {
  VORN_TRACE(TraceLevel::Debug, "AddEntryForCid: cid %lld, ip:%lld, port: %lld",
             static_cast<long long>(cid), static_cast<long long>(ip), static_cast<long long>(port));
  ContainerInfo info;
  IPAddress* a = info.add_servers()->add_ips();
  a->set_ip(static_cast<int32_t>(ip));
  a->set_port(port);
  if (hostname && *hostname) a->set_hostname(hostname);
  *info.mutable_master() = info.servers(0);
  return AddContainerInfo(cid, info, isUpd, nullptr);
}

RpcBinding* CidCache::AddEntriesForCid(uint32_t cid, int n, const uint32_t* ips,
                                       const uint16_t* ports, bool isUpd) {
  ContainerInfo info;
  // Each address becomes a server of its own, not one more address of a single server, and the
  // first is made master. With n at 0 the info stays empty and AddContainerInfo returns null.
  for (int i = 0; i < n; ++i) {
    VORN_TRACE(TraceLevel::Debug, "AddEntriesForCid: cid %lld, ip %lld, port %lld",
               static_cast<long long>(cid), static_cast<long long>(ips[i]),
               static_cast<long long>(ports[i]));
    IPAddress* a = info.add_servers()->add_ips();
    a->set_ip(static_cast<int32_t>(ips[i]));
    a->set_port(ports[i]);
  }
  if (n > 0) *info.mutable_master() = info.servers(0);
  return AddContainerInfo(cid, info, isUpd, nullptr);
}

// Goes by the slot index alone; the binding is ignored. Entries that are pinned or still being
// filled are left as they are.
void CidCache::RemoveServer(uint32_t cid, RpcBinding* /*binding*/, bool isUpd, int32_t index) {
  port::MutexLock l(&lock_);
  CidEntry* e = LookupEntry(cid);
  if (!e || !e->valid || e->noDelete) return;
  int kept = 0;
  for (int i = 0; i < e->numServers; ++i) {
    // Closes the gap in place and keeps the order: removing 7 from 4, 7, 2 leaves 4, 2.
    if (e->servers_[i] != index) e->servers_[kept++] = e->servers_[i];
  }
  e->numServers = static_cast<uint8_t>(kept);
  // Losing the master matters only to updates: the whole entry then goes, so that the next request
  // asks the CLDB for the new one. After a failed read the remaining servers stay in use.
  if (kept == 0 || (isUpd && index == e->masterIndex)) {
    LruUnlink(e);
    DropEntry(e);
  }
}

void CidCache::RefreshEntry(uint32_t cid) {
  bool pinned = false;
  {
    port::MutexLock l(&lock_);
    CidEntry* e = LookupEntry(cid);
    pinned = e && e->noDelete;
    // An entry still being filled is not dropped, since its filler holds a pointer to it and will
    // settle it.
    if (e && e->valid && !e->noDelete) {
      LruUnlink(e);
      DropEntry(e);
    }
  }
  // Runs after the block has released lock_. A pinned container keeps both its entry and its
  // volumes.
  if (!pinned) RemoveVolumesOfCid(cid);
}

// Tells the CLDB that a server failed, takes that server out of the entry and stores the new
// location if the reply has one. Returns 0 when the caller may try again with what the cache
// holds, otherwise an error. Call without lock_: it sends RPCs, may sleep, and takes the lock
// itself through RemoveServer and AddContainerInfo.
int CidCache::ReportNodeFailure(uint32_t cid, RpcBinding* binding, int32_t index) {
  uint64_t srv = IpPortOf(binding);
  VORN_TRACE(TraceLevel::Debug,
             "ReportNodeFailure: for cid: %llu, server: %lld.%lld.%lld.%lld:%lld",
             static_cast<unsigned long long>(cid), Octet(srv, 0), Octet(srv, 1), Octet(srv, 2),
             Octet(srv, 3), PortOf(srv));
  ContainerOnFileServerFailRequest req;
  req.set_cid(static_cast<int32_t>(cid));
  // The packed value has the address in its upper 32 bits and the port in its lowest 16: address 7
  // with port 80 is 0x700000050.
  req.mutable_failed_server()->set_ip(static_cast<int32_t>(srv >> 32));
  req.mutable_failed_server()->set_port(static_cast<int32_t>(srv & 0xffff));
  FillRequestCreds(req.mutable_creds());
  ContainerOnFileServerFailResponse resp;
  int tries = 0;
  int index2 = GetCurCldb();
  int result = 0;
  int status = 0;
  for (;;) {
    RpcBinding* cldb = CldbAt(index2);
    if (!cldb) {
      // Without CLDBs nobody can name a new master: the caller backs off.
      result = ErrAgain;
      break;
    }
    resp.Clear();
    int rc = caller_->Call(cldb, kCldbProg, cldb::ContainerOnFileServerFailProc, req, &resp);
    // Reset to 0 when the call itself failed, so that the check after the loop can tell an
    // ErrAgain sent by the CLDB from one that arose here.
    status = rc == 0 ? resp.status() : 0;
    if (IsTicketError(rc)) {
      VORN_TRACE(TraceLevel::Error,
                 rc == ErrNoTicket ? "ReportNodeFailure RPC failed since there is no ticket to "
                                     "reach CLDB. Use vornlogin to obtain a ticket and retry"
                                   : "ReportNodeFailure RPC failed due to an invalid ticket to "
                                     "reach CLDB. Use vornlogin to obtain a ticket and retry");
      result = rc;
      break;
    }
    if (rc != 0 || status == ErrReadOnly) {
      // A CLDB that dropped the connection reads as unreachable.
      result = rc == 0 ? status : (IsConnectionLoss(rc) ? ErrConnectionClosed : rc);
      VORN_TRACE(TraceLevel::Error, "ReportNodeFailure failed, error %s(%lld) for cid %llu",
                 ErrorString(result), static_cast<long long>(result),
                 static_cast<unsigned long long>(cid));
      ++tries;
      bool allTried = MoveToNextCldb(&index2);
      // Leaving the loop does not skip the removal below: a soft mount drops the server even
      // though no CLDB took the report.
      if (allTried && !IsHardMount()) break;
      CldbFastBackoff(allTried, tries, IsHardMount());
      if (!IsHardMount()) break;
      continue;
    }
    if (status == ErrNoMaster) {
      if (!g_SoftMount.load()) hardMount_.store(true);
      result = status;
      ++tries;
      CldbBackoff(tries, IsHardMount());
      if (!IsHardMount()) break;
      index2 = GetCurCldb();
      continue;
    }
    result = status;
    break;
  }
  // Both must match. With no CLDB to ask, result is ErrAgain but status is not, and the server is
  // removed and the error returned.
  if (result == ErrAgain && status == ErrAgain) return 0;  // the CLDB keeps its view
  // Passes true for isUpd, so a failed master takes the whole entry with it.
  RemoveServer(cid, binding, true, index);
  if (result != 0) {
    VORN_TRACE(
        TraceLevel::Error,
        "ReportNodeFailure failed, error %s(%lld),Could not allocate new master for cid %llu",
        ErrorString(result), static_cast<long long>(result), static_cast<unsigned long long>(cid));
    return result;
  }
  // Must follow the removal, which would otherwise edit the new location. The returned binding is
  // not needed, so the false for isUpd has no effect on what is stored.
  if (resp.has_container_info()) AddContainerInfo(cid, resp.container_info(), false, nullptr);
  SetLastGoodCldb(index2);
  return 0;
}

int32_t CidCache::NumServers(uint32_t cid) {
  port::MutexLock l(&lock_);
  CidEntry* e = LookupEntry(cid);
  // Gives 0 for a container that is unknown, expired or still being filled; it does not start a
  // look-up.
  return e && e->valid ? e->numServers : 0;
}

bool CidCache::IsAnyServerEntry(uint32_t cid) {
  port::MutexLock l(&lock_);
  CidEntry* e = LookupEntry(cid);
  return e && e->valid && e->anyServer;
}

void CidCache::SetNoDelete(uint32_t cid, bool on) {
  port::MutexLock l(&lock_);
  CidEntry* e = LookupEntry(cid);
  // Does nothing when the cid is not cached, so the entry must exist before it can be pinned. A
  // pin keeps it from expiring and makes RemoveServer and RefreshEntry pass it over.
  if (e) e->noDelete = on;
}

int CidCache::GetServerNames(uint32_t cid, std::vector<std::string>* names,
                             std::vector<uint16_t>* ports, std::string* masterName,
                             uint16_t* masterPort) {
  int err = 0;
  CidEntry* e = AllocateAndFill(cid, false, &err);
  // The caller sees one error for all failures; the detailed one in err is dropped.
  if (!e) return ErrNoServerForData;
  // lock_ is held and the entry is off the LRU list at this point; giving both back is left to
  // hold, so every return below is covered.
  FilledEntryHold hold(this, e);
  if (names && ports) {
    for (int i = 0; i < e->numServers; ++i) {
      const ServerSlot& s = serverSlots_[e->servers_[i]];
      // Skips the port together with the name, so both lists stay in step. They are appended to,
      // not cleared.
      if (!s.hasHostname) continue;
      names->push_back(s.hostname);
      ports->push_back(s.binding->port());
    }
  }
  // Without a known master both outputs keep what the caller put there.
  if (e->masterIndex != 0) {
    const ServerSlot& m = serverSlots_[e->masterIndex];
    if (masterName && m.hasHostname) *masterName = m.hostname;
    if (masterPort) *masterPort = m.binding->port();
  }
  return 0;
}

// Unlike GetServerNames this lists every server of the entry, with or without a host name, and
// appends in the entry's order, so local ones come first.
int CidCache::GetServerAddresses(uint32_t cid, std::vector<uint64_t>* ipports) {
  int err = 0;
  CidEntry* e = AllocateAndFill(cid, false, &err);
  if (!e) return ErrNoServerForData;
  FilledEntryHold hold(this, e);
  for (int i = 0; i < e->numServers; ++i)
    ipports->push_back(serverSlots_[e->servers_[i]].binding->GetIpPort());
  return 0;
}

std::string CidCache::MyTopology() {
  port::MutexLock l(&lock_);
  // The copy is made while lock_ is held, so the caller's string does not change with later
  // updates.
  return myTopology_;
}

}  // namespace fs
}  // namespace vorn
