#include "fs/client/fileclient/cc/core/fidcache.h"

#include <cstring>

#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/time.h"
#include "fs/proto/murmur_hash.h"

VORN_TRACE_FILE(vorn::fs::FileId::Fidcache, vorn::fs::TraceModule::Fidcache);

namespace vorn {
namespace fs {

namespace {

int64_t NowSecs() { return port::NowMicros() / 1000000; }

bool SameFid(const FidCacheEntry& e, const FidMsg& f) {
  return e.cinum == f.cinum() && e.uniq == f.uniq() && e.cid == f.cid();
}

void CopyOut(const FidCacheEntry& e, FidMsg* f) {
  f->set_cid(e.cid);
  f->set_cinum(e.cinum);
  f->set_uniq(e.uniq);
}

}  // namespace

uint64_t FidCache::HashPath(const std::string& path) {
  uint64_t h = MurmurHash64A(path.data(), path.size(), kHashSeed);
  h = ((h & 0xFF) << 56) ^ (h & ~static_cast<uint64_t>(0xFF));
  return h == 0 ? 1 : h;
}

bool PathHasPrefix(const std::string& path, const char* prefix) {
  const size_t n = strlen(prefix);
  return path.size() >= n && path.compare(0, n, prefix, n) == 0;
}

FidCache::FidCache() = default;

FidCache::~FidCache() {
  if (disabled_) return;
  {
    port::MutexLock l(&lock_);
    while (newest_) RemoveEntry(newest_);
    while (freeEntries_) {
      FidCacheEntry* e = freeEntries_;
      freeEntries_ = e->older_;
      delete e;
    }
    delete table_;
    table_ = nullptr;
  }
  lock_.Destroy();
}

void FidCache::Init(VrnClient* client, bool disabled) {
  client_ = client;
  if (disabled || table_) return;
  lock_.Init();
  table_ = new Table(kBuckets, &HashKey, &EqualKey);
  disabled_ = false;
}

int32_t FidCache::count() {
  if (disabled_) return 0;
  port::MutexLock l(&lock_);
  return count_;
}

void FidCache::LinkNewest(FidCacheEntry* e) {
  e->newer_ = nullptr;
  e->older_ = newest_;
  if (newest_) newest_->newer_ = e;
  newest_ = e;
  if (!oldest_) oldest_ = e;
}

void FidCache::Unlink(FidCacheEntry* e) {
  if (e->newer_)
    e->newer_->older_ = e->older_;
  else
    newest_ = e->older_;
  if (e->older_)
    e->older_->newer_ = e->newer_;
  else
    oldest_ = e->newer_;
  e->older_ = e->newer_ = nullptr;
}

void FidCache::RemoveEntry(FidCacheEntry* e) {
  Unlink(e);
  --count_;
  table_->Remove(&e->path_);
  e->path_.clear();
  e->older_ = freeEntries_;
  freeEntries_ = e;
}

FidCacheEntry* FidCache::FindLive(const std::string& path, int64_t now) {
  FidCacheEntry* e = table_->Lookup(&path);
  if (!e) return nullptr;
  if (IsBeforeExpiry(now, e->stamp_, kLifetimeSecs)) return e;
  RemoveEntry(e);
  return nullptr;
}

bool FidCache::Lookup(const std::string& path, FidMsg* fid, bool followLast) {
  if (disabled_) return false;
  // The clock is read before the lock: it is the slowest step of a hit.
  const int64_t now = NowSecs();
  port::MutexLock l(&lock_);
  FidCacheEntry* e = FindLive(path, now);
  if (!e || (e->followedOnly_ && !followLast)) return false;
  CopyOut(*e, fid);
  if (e != newest_) {
    Unlink(e);
    LinkNewest(e);
  }
  return true;
}

ChangeTicket FidCache::Ticket() {
  if (disabled_) return ChangeTicket();
  port::MutexLock l(&lock_);
  return removals_.Ticket();
}

void FidCache::Insert(const std::string& path, const FidMsg& fid, const ChangeTicket& ticket,
                      bool followedOnly) {
  if (disabled_) return;
  const int64_t now = NowSecs();
  port::MutexLock l(&lock_);
  if (removals_.ChangedSince(
          ticket, [&path](const std::string& gone) { return PathHasPrefix(path, gone.c_str()); })) {
    VORN_TRACE(TraceLevel::Debug, "FidCache: %s removed since its look-up was sent, not cached",
               path.c_str());
    return;
  }
  FidCacheEntry* e = FindLive(path, now);
  if (e) {
    if (SameFid(*e, fid)) {
      // The object itself under either look-up: knowing it is no link
      // outweighs a following walk that reached it.
      e->followedOnly_ = e->followedOnly_ && followedOnly;
      e->stamp_ = now;
      return;
    }
    RemoveEntry(e);
  }
  // Copied before an entry is taken: a copy that fails leaves none astray.
  std::string key(path);
  e = freeEntries_;
  if (e)
    freeEntries_ = e->older_;
  else
    e = new FidCacheEntry;
  e->path_ = std::move(key);
  e->cid = fid.cid();
  e->cinum = fid.cinum();
  e->uniq = fid.uniq();
  e->stamp_ = now;
  e->followedOnly_ = followedOnly;
  try {
    table_->Insert(&e->path_, e);
  } catch (...) {
    e->older_ = freeEntries_;
    freeEntries_ = e;
    throw;
  }
  LinkNewest(e);
  ++count_;
  if (count_ > kMaxEntries) {
    FidCacheEntry* old = oldest_;
    VORN_TRACE(
        TraceLevel::Debug,
        "LRU threshold crossed items = %llu limit = %llu ..removing fid (%llu, %llu)",
        static_cast<unsigned long long>(count_), static_cast<unsigned long long>(kMaxEntries + 1),
        static_cast<unsigned long long>(old->cid), static_cast<unsigned long long>(old->cinum));
    RemoveEntry(old);
  }
}

bool FidCache::Remove(const std::string& path, FidMsg* fid) {
  if (disabled_) return false;
  const int64_t now = NowSecs();
  port::MutexLock l(&lock_);
  removals_.Add(path);
  FidCacheEntry* e = FindLive(path, now);
  if (!e) return false;
  if (fid) CopyOut(*e, fid);
  RemoveEntry(e);
  return true;
}

void FidCache::RemoveIfFid(const std::string& path, const FidMsg& fid) {
  if (disabled_) return;
  port::MutexLock l(&lock_);
  FidCacheEntry* e = table_->Lookup(&path);
  if (e && SameFid(*e, fid)) RemoveEntry(e);
}

void FidCache::RemoveEntries(int n, const char* const* paths) {
  if (disabled_) return;
  port::MutexLock l(&lock_);
  for (int i = 0; i < n; ++i) {
    if (paths[i]) removals_.Add(paths[i]);
  }
  FidCacheEntry* e = newest_;
  while (e) {
    FidCacheEntry* older = e->older_;
    for (int i = 0; i < n; ++i) {
      if (!paths[i] || !PathHasPrefix(e->path_, paths[i])) continue;
      FidMsg fid;
      CopyOut(*e, &fid);
      RemoveEntry(e);
      if (client_) client_->InvalidateInode(fid);
      break;
    }
    e = older;
  }
}

}  // namespace fs
}  // namespace vorn
