#include "fs/client/fileclient/cc/core/fidcache.h"

#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/time.h"
#include "fs/proto/murmur_hash.h"

VORN_TRACE_FILE(vorn::fs::FileId::Fidcache, vorn::fs::TraceModule::Fidcache);

namespace vorn {
namespace fs {

namespace {

// Lives are measured on the monotonic clock: a change of the time of day
// must neither stretch nor cut them.
int64_t LifeClockMs() { return port::MonotonicMs(); }

bool SameFid(const FidCacheEntry& e, const FidMsg& f) {
  return e.cinum == f.cinum() && e.uniq == f.uniq() && e.cid == f.cid();
}

void CopyOut(const FidCacheEntry& e, FidMsg* f) {
  f->set_cid(e.cid);
  f->set_cinum(e.cinum);
  f->set_uniq(e.uniq);
}

bool IsObject(const FidCacheChange& c, uint32_t cid, uint32_t cinum, uint32_t uniq) {
  return c.cid == cid && c.cinum == cinum && c.uniq == uniq;
}

// The last component of a key ("" for the root).
const char* LeafOf(const std::string& key) { return key.c_str() + key.rfind('/') + 1; }

// Whether one component of key is name.
bool HasComponent(const std::string& key, const std::string& name) {
  for (size_t i = 1; i <= key.size();) {
    size_t j = key.find('/', i);
    if (j == std::string::npos) j = key.size();
    if (j - i == name.size() && key.compare(i, j - i, name) == 0) return true;
    i = j + 1;
  }
  return false;
}

bool StepIn(const FidCacheStep& s, uint32_t cid, uint32_t cinum, uint32_t uniq) {
  return s.cid == cid && s.cinum == cinum && s.uniq == uniq;
}

// The look-ups a fill went through: head then tail, from the root when
// whole.
struct Way {
  const FidCacheStep* head = nullptr;
  size_t nhead = 0;
  const FidCacheStep* tail = nullptr;
  size_t ntail = 0;
  bool whole = false;
  template <typename Pred>
  bool Any(Pred p) const {
    for (size_t i = 0; i < nhead; ++i) {
      if (p(head[i])) return true;
    }
    for (size_t i = 0; i < ntail; ++i) {
      if (p(tail[i])) return true;
    }
    return false;
  }
};

// Whether a fill of key -> fid, found in parent (may be null) by the
// look-ups of way, may bring back what change took away.
bool Contradicts(const FidCacheChange& c, const std::string& key, const FidMsg& fid,
                 const FidMsg* parent, const Way& way) {
  switch (c.kind) {
    case FidCacheChange::kPrefix:
      return PathHasPrefix(key, c.path.c_str());
    case FidCacheChange::kNamed:
      return (parent != nullptr && IsObject(c, parent->cid(), parent->cinum(), parent->uniq()) &&
              c.path == LeafOf(key)) ||
             way.Any([&c](const FidCacheStep& s) {
               return s.name == c.name && StepIn(s, c.cid, c.cinum, c.uniq);
             }) ||
             (!way.whole && HasComponent(key, c.path));
    case FidCacheChange::kObject:
      return IsObject(c, fid.cid(), fid.cinum(), fid.uniq()) ||
             (parent != nullptr && IsObject(c, parent->cid(), parent->cinum(), parent->uniq())) ||
             way.Any([&c](const FidCacheStep& s) { return StepIn(s, c.cid, c.cinum, c.uniq); });
  }
  return true;
}

}  // namespace

uint32_t FidCache::NameHash(const char* name, size_t n) {
  return static_cast<uint32_t>(MurmurHash64A(name, n, kHashSeed));
}

uint64_t FidCache::HashKey(std::string_view path) {
  uint64_t h = MurmurHash64A(path.data(), path.size(), kHashSeed);
  h = ((h & 0xFF) << 56) ^ (h & ~static_cast<uint64_t>(0xFF));
  return h == 0 ? 1 : h;
}

bool FidCache::NormalKey(const std::string& path, std::string* key) {
  key->clear();
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    const size_t n = j - i;
    if (n == 2 && path.compare(i, 2, "..") == 0) {
      key->clear();
      return false;
    }
    if (n > 0 && !(n == 1 && path[i] == '.')) {
      key->push_back('/');
      key->append(path, i, n);
    }
    i = j + 1;
  }
  if (key->empty()) key->push_back('/');
  return true;
}

// Whether NormalKey would give path back unchanged: it starts with '/' and
// has no empty, "." or ".." part and no trailing '/'.
static bool IsOwnKey(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  for (size_t i = 1; i <= path.size() && path.size() > 1;) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    const size_t n = j - i;
    if (n == 0 || (n == 1 && path[i] == '.') || (n == 2 && path.compare(i, 2, "..") == 0)) {
      return false;
    }
    i = j + 1;
  }
  return true;
}

// The key of path: path itself when it is spelt as its key, else one made
// in *spelt; null for a path without a key.
static const std::string* KeyOf(const std::string& path, std::string* spelt) {
  if (IsOwnKey(path)) return &path;
  return FidCache::NormalKey(path, spelt) ? spelt : nullptr;
}

std::string FidCache::RemovalKey(const std::string& path) {
  std::string key;
  if (!NormalKey(path, &key)) key = "/";
  return key;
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
  table_->Remove(e->path_);
  e->path_.clear();
  e->older_ = freeEntries_;
  freeEntries_ = e;
}

FidCacheEntry* FidCache::FindLive(std::string_view path, int64_t now) {
  FidCacheEntry* e = table_->Lookup(path);
  if (!e) return nullptr;
  if (IsBeforeExpiry(now, e->stamp_, kLifetimeMs)) return e;
  RemoveEntry(e);
  return nullptr;
}

bool FidCache::Lookup(const std::string& path, FidMsg* fid, bool followLast) {
  if (disabled_) return false;
  // Most paths come spelt as their key: a hit then copies nothing.
  std::string spelt;
  const std::string* key = KeyOf(path, &spelt);
  if (key == nullptr) return false;
  // The clock is read before the lock: it is the slowest step of a hit.
  const int64_t now = LifeClockMs();
  port::MutexLock l(&lock_);
  FidCacheEntry* e = FindLive(*key, now);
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
  ChangeTicket t;
  {
    port::MutexLock l(&lock_);
    t = removals_.Ticket();
  }
  t.sentMs = LifeClockMs();
  return t;
}

bool FidCache::Insert(const std::string& path, const FidMsg& fid, const ChangeTicket& ticket,
                      bool followedOnly, const FidMsg* parent, bool wholePath,
                      const FidCacheStep* via, size_t nvia) {
  if (disabled_) return true;
  // Most paths come spelt as their key: those are neither copied nor
  // rebuilt until an entry takes them. Made before an entry is taken: a
  // copy that fails leaves none astray.
  std::string spelt;
  const std::string* key = KeyOf(path, &spelt);
  if (key == nullptr) return true;
  // A walk of the whole path confirmed every part: no directory to ask.
  std::string_view dirKey;
  if (!wholePath && *key != "/") {
    const size_t slash = key->rfind('/');
    dirKey = slash == 0 ? std::string_view("/") : std::string_view(key->data(), slash);
  }
  const int64_t now = LifeClockMs();
  port::MutexLock l(&lock_);
  // Confirmed when the request went out: the server answered some time
  // after. A path found below a cached directory is as old as that
  // directory's entry: another process's rename of the directory must show
  // in time.
  int64_t stamp = ticket.sentMs < now ? ticket.sentMs : now;
  const FidCacheEntry* d = nullptr;
  if (!dirKey.empty()) {
    d = table_->Lookup(dirKey);
    if (d && !IsBeforeExpiry(now, d->stamp_, kLifetimeMs)) d = nullptr;
    if (d && d->stamp_ < stamp) stamp = d->stamp_;
  }
  // The look-ups that reached the path: the walk's own, or its directory's
  // and the last name's.
  Way way;
  FidCacheStep last;
  if (via != nullptr) {
    way.head = via;
    way.nhead = nvia;
    way.whole = true;
  } else {
    if (d != nullptr) {
      way.head = d->via_.begin();
      way.nhead = d->via_.size();
      way.whole = d->viaWhole_;
    }
    if (parent != nullptr) {
      const char* leaf = LeafOf(*key);
      last.cid = parent->cid();
      last.cinum = parent->cinum();
      last.uniq = parent->uniq();
      last.name = NameHash(leaf, key->size() - static_cast<size_t>(leaf - key->c_str()));
      way.tail = &last;
      way.ntail = 1;
    } else {
      way.whole = false;
    }
  }
  if (removals_.ChangedSince(ticket, [&](const FidCacheChange& gone) {
        return Contradicts(gone, *key, fid, parent, way);
      })) {
    VORN_TRACE(TraceLevel::Debug, "FidCache: %s removed since its look-up was sent, not cached",
               key->c_str());
    return false;
  }
  // What fails to be taken leaves the entry's look-ups as they were.
  auto takeWay = [&way](FidCacheEntry* to) {
    to->via_.Assign(way.head, way.nhead, way.tail, way.ntail);
    to->viaWhole_ = way.whole;
  };
  FidCacheEntry* e = FindLive(*key, now);
  if (e) {
    if (SameFid(*e, fid)) {
      // The object itself under either look-up: knowing it is no link
      // outweighs a following walk that reached it.
      // The look-ups known back to the root outweigh those that are not.
      if (way.whole || !e->viaWhole_) takeWay(e);
      e->followedOnly_ = e->followedOnly_ && followedOnly;
      if (stamp > e->stamp_) e->stamp_ = stamp;
      if (parent != nullptr) {
        e->pcid = parent->cid();
        e->pcinum = parent->cinum();
        e->puniq = parent->uniq();
      }
      return true;
    }
    RemoveEntry(e);
  }
  e = freeEntries_;
  if (e)
    freeEntries_ = e->older_;
  else
    e = new FidCacheEntry;
  try {
    // A reused entry's buffer mostly fits the new key already.
    if (key == &spelt) {
      e->path_ = std::move(spelt);
    } else {
      e->path_ = path;
    }
    takeWay(e);
  } catch (...) {
    e->older_ = freeEntries_;
    freeEntries_ = e;
    throw;
  }
  e->cid = fid.cid();
  e->cinum = fid.cinum();
  e->uniq = fid.uniq();
  e->pcid = parent != nullptr ? parent->cid() : 0;
  e->pcinum = parent != nullptr ? parent->cinum() : 0;
  e->puniq = parent != nullptr ? parent->uniq() : 0;
  e->stamp_ = stamp;
  e->followedOnly_ = followedOnly;
  try {
    table_->Insert(e->path_, e);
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
  return true;
}

bool FidCache::Remove(const std::string& path, FidMsg* fid) {
  if (disabled_) return false;
  std::string spelt;
  const std::string* key = KeyOf(path, &spelt);
  const bool keyed = key != nullptr;
  const int64_t now = LifeClockMs();
  port::MutexLock l(&lock_);
  // The server has changed already: a removal that cannot be recorded
  // refuses every fill in flight instead. A path without a key may have
  // been any: every fill in flight is refused too.
  try {
    removals_.Add(keyed ? *key : std::string("/"));
  } catch (...) {
    removals_.ForgetAll();
  }
  if (!keyed) return false;
  FidCacheEntry* e = FindLive(*key, now);
  if (!e) return false;
  if (fid) CopyOut(*e, fid);
  RemoveEntry(e);
  return true;
}

void FidCache::RemoveIfFid(const std::string& path, const FidMsg& fid) {
  if (disabled_) return;
  std::string spelt;
  const std::string* key = KeyOf(path, &spelt);
  if (key == nullptr) return;
  port::MutexLock l(&lock_);
  FidCacheEntry* e = table_->Lookup(*key);
  if (e && SameFid(*e, fid)) RemoveEntry(e);
}

void FidCache::RemoveEntries(int n, const char* const* paths) {
  if (disabled_) return;
  port::MutexLock l(&lock_);
  // The server has changed already, so the cache must come to agree by
  // steps that cannot fail: paths that cannot be recorded refuse every
  // fill in flight, and every entry goes.
  bool recorded = true;
  try {
    for (int i = 0; i < n; ++i) {
      if (paths[i]) removals_.Add(paths[i]);
    }
  } catch (...) {
    removals_.ForgetAll();
    recorded = false;
  }
  FidCacheEntry* e = newest_;
  while (e) {
    FidCacheEntry* older = e->older_;
    for (int i = 0; i < n; ++i) {
      if (recorded && (!paths[i] || !PathHasPrefix(e->path_, paths[i]))) continue;
      FidMsg fid;
      CopyOut(*e, &fid);
      RemoveEntry(e);
      if (client_) client_->InvalidateInode(fid);
      break;
    }
    e = older;
  }
}

void VrnClient::RemoveFromFidcache(int n, const char* const* paths) {
  std::vector<std::string> keys;
  std::vector<const char*> spelt;
  try {
    keys.reserve(n > 0 ? n : 0);
    for (int i = 0; i < n; ++i) keys.push_back(paths[i] ? FidCache::RemovalKey(paths[i]) : "");
    for (int i = 0; i < n; ++i) spelt.push_back(paths[i] ? keys[i].c_str() : nullptr);
  } catch (...) {
    // The objects are gone at the server whatever fails here: without
    // memory for their keys every entry goes.
    const char* const all[] = {"/"};
    fidCache_.RemoveEntries(1, all);
    return;
  }
  fidCache_.RemoveEntries(n, spelt.data());
}

void FidCache::RemoveNamed(const FidMsg& dir, const std::string& name, const FidMsg* object) {
  if (disabled_) return;
  port::MutexLock l(&lock_);
  // The server has changed the namespace: the cache must agree whatever
  // happens here. Without memory for the search everything goes, which
  // needs none.
  try {
    RemoveNamedLocked(dir, name, object);
  } catch (...) {
    VORN_TRACE(TraceLevel::Error, "FidCache: no memory to drop %s by name, dropping all",
               name.c_str());
    removals_.Add(FidCacheChange("/"));
    while (newest_) {
      FidMsg f;
      CopyOut(*newest_, &f);
      RemoveEntry(newest_);
      if (client_) client_->InvalidateInode(f);
    }
  }
}

void FidCache::RemoveNamedLocked(const FidMsg& dir, const std::string& name,
                                 const FidMsg* object) {
  FidCacheChange named;
  named.kind = FidCacheChange::kNamed;
  named.path = name;
  named.cid = dir.cid();
  named.cinum = dir.cinum();
  named.uniq = dir.uniq();
  named.name = NameHash(name.data(), name.size());
  // Collected first and changed after, so that only the collection may
  // throw. Stale entries count too: they still tell what lay below what
  // went. First the entries whose walk asked for the name there (or
  // naming the object), then, in rounds, every entry found in or through
  // a dropped one, naming the same object, or keyed below one, until a
  // round finds no more.
  std::vector<FidCacheEntry*> drop;
  std::unordered_set<const FidCacheEntry*> dropping;
  auto isObject = [object](const FidCacheEntry& e) {
    return object != nullptr && SameFid(e, *object);
  };
  auto throughObject = [object](const FidCacheStep& s) {
    return object != nullptr && StepIn(s, object->cid(), object->cinum(), object->uniq());
  };
  auto first = [&](const FidCacheEntry& e) {
    if (IsObject(named, e.pcid, e.pcinum, e.puniq) && name == LeafOf(e.path_)) return true;
    if (isObject(e)) return true;
    for (const FidCacheStep& s : e.via_) {
      if ((s.name == named.name && StepIn(s, named.cid, named.cinum, named.uniq)) ||
          throughObject(s)) {
        return true;
      }
    }
    // Its walk before what the cache knew of may have asked for the name.
    return !e.viaWhole_ && HasComponent(e.path_, name);
  };
  // Each round compares only with what the round before dropped: an
  // entry below an earlier one was found by the round after that one.
  size_t from = 0;
  auto below = [&drop, &from](const FidCacheEntry& e, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const FidCacheEntry* d = drop[i];
      if ((e.pcid == d->cid && e.pcinum == d->cinum && e.puniq == d->uniq) ||
          (e.cid == d->cid && e.cinum == d->cinum && e.uniq == d->uniq) ||
          PathHasPrefix(e.path_, d->path_.c_str())) {
        return true;
      }
      for (const FidCacheStep& s : e.via_) {
        if (StepIn(s, d->cid, d->cinum, d->uniq)) return true;
      }
    }
    return false;
  };
  for (bool firstRound = true, more = true; more; firstRound = false) {
    more = false;
    const size_t to = drop.size();
    for (FidCacheEntry* e = newest_; e; e = e->older_) {
      if (dropping.count(e)) continue;
      if (!(firstRound ? first(*e) : below(*e, to))) continue;
      drop.push_back(e);
      dropping.insert(e);
      more = true;
    }
    from = to;
  }
  // Logged as objects in and below which nothing may be filled, and as
  // path prefixes.
  std::vector<FidCacheChange> log;
  log.reserve(2 + 2 * drop.size());
  log.push_back(std::move(named));
  if (object != nullptr) {
    FidCacheChange gone;
    gone.kind = FidCacheChange::kObject;
    gone.cid = object->cid();
    gone.cinum = object->cinum();
    gone.uniq = object->uniq();
    log.push_back(std::move(gone));
  }
  for (const FidCacheEntry* e : drop) {
    FidCacheChange dropped;
    dropped.kind = FidCacheChange::kObject;
    dropped.cid = e->cid;
    dropped.cinum = e->cinum;
    dropped.uniq = e->uniq;
    log.push_back(std::move(dropped));
    log.emplace_back(e->path_);
  }
  std::vector<FidMsg> fids(drop.size());
  for (size_t i = 0; i < drop.size(); ++i) CopyOut(*drop[i], &fids[i]);
  for (FidCacheChange& c : log) removals_.Add(std::move(c));
  for (FidCacheEntry* e : drop) RemoveEntry(e);
  if (client_) {
    for (const FidMsg& f : fids) client_->InvalidateInode(f);
  }
}

}  // namespace fs
}  // namespace vorn
