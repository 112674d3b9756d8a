#include "fs/client/fileclient/cc/table/tablet_cache.h"

#include <cassert>
#include <memory>
#include <utility>

#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/table/schema_cache.h"
#include "fs/client/fileclient/cc/core/slowop.h"
#include "fs/client/fileclient/cc/table/table_rpc.h"
#include "fs/client/fileclient/cc/table/table_state.h"
#include "fs/common/gtrace.h"

VORN_TRACE_FILE(vorn::fs::FileId::TabletCache, vorn::fs::TraceModule::Tabletcache);

namespace vorn {
namespace fs {

namespace {

constexpr size_t kPrintableKey = 64;

port::Mutex g_TableLocks[kNumTableLocks];

// Guards the free list, the LRU and every entry's links, used_ and inLru_.
port::Mutex g_TabletCacheMutex;
TabletEntry* g_TabletFreeList = nullptr;
int32_t g_TabletFreeCount = 0;
TabletEntry* g_TabletLruHead = nullptr;
TabletEntry* g_TabletLruTail = nullptr;
// Read without the mutex as a shortcut by TrimTabletLru.
std::atomic<int32_t> g_TabletLruCount{0};

struct Printable {
  char buf[kPrintableKey];
  explicit Printable(const KeyBuf& k) { ToPrintable(k.data(), k.size(), buf, sizeof(buf)); }
};

}  // namespace

// The cache's private steps, all under g_TabletCacheMutex.
class TabletCache {
 public:
  static void LruAdd(TabletEntry* p) {
    assert(!p->in_lru());
    p->prev_ = nullptr;
    p->next_ = g_TabletLruHead;
    if (g_TabletLruHead != nullptr) {
      g_TabletLruHead->prev_ = p;
    } else {
      g_TabletLruTail = p;
    }
    g_TabletLruHead = p;
    p->inLru_ = 1;
    int32_t n = ++g_TabletLruCount;
    VORN_TRACE(TraceLevel::Debug, "TabletCache LRU items = %lld", static_cast<long long>(n));
  }

  static void LruRemove(TabletEntry* p) {
    if (!p->in_lru()) return;
    if (p->prev_ != nullptr) {
      p->prev_->next_ = p->next_;
    } else {
      g_TabletLruHead = p->next_;
    }
    if (p->next_ != nullptr) {
      p->next_->prev_ = p->prev_;
    } else {
      g_TabletLruTail = p->prev_;
    }
    p->next_ = p->prev_ = nullptr;
    p->inLru_ = 0;
    int32_t n = --g_TabletLruCount;
    VORN_TRACE(TraceLevel::Debug, "TabletCache LRU items = %lld", static_cast<long long>(n));
  }

  static void Free(TabletEntry* e) {
    if (!e->is_used()) return;
    e->used_ = 0;
    e->Reset();
    e->next_ = g_TabletFreeList;
    g_TabletFreeList = e;
    g_TabletFreeCount++;
  }

  static TabletEntry* Alloc() {
    TabletEntry* e = g_TabletFreeList;
    if (e != nullptr) {
      g_TabletFreeList = e->next_;
      g_TabletFreeCount--;
      assert(!e->is_used());
      e->Reset();
    } else {
      e = new TabletEntry();
    }
    e->used_ = 1;
    e->gen_++;
    return e;
  }

  static void Touch(TabletEntry* e) {
    port::MutexLock l(&g_TabletCacheMutex);
    LruRemove(e);
    LruAdd(e);
  }

  static void SetValid(TabletEntry* e, bool on) { e->valid_ = on ? 1 : 0; }
  // Swaps the partition keys of two entries; allocates nothing.
  static void SwapPartitions(TabletEntry* a, TabletEntry* b) noexcept {
    std::swap(a->partStartKeys_, b->partStartKeys_);
    std::swap(a->partCapacity_, b->partCapacity_);
    std::swap(a->curIdx_, b->curIdx_);
    std::swap(a->hintIdx_, b->hintIdx_);
  }
  static uint64_t Generation(const TabletEntry* e) { return e->gen_; }
};

// --- TabletEntry.

void TabletEntry::Reset() {
  startKey_.Free();
  endKey_.Free();
  if (partStartKeys_ != nullptr) {
    for (int32_t i = 0; i < curIdx_; i++) partStartKeys_[i].Free();
    delete[] partStartKeys_;
    partStartKeys_ = nullptr;
  }
  partCapacity_ = 0;
  next_ = prev_ = nullptr;
  valid_ = used_ = inLru_ = 0;
  table_ = nullptr;
  curIdx_ = 0;
  hintIdx_ = 0;
}

void TabletEntry::CopyFrom(const TabletEntry& o) {
  if (&o == this) return;
  // Made whole aside, then swapped in: a copy that fails half way leaves
  // *this as it was, and what the copy made so far goes with it.
  TabletEntry copy;
  copy.fid_.CopyFrom(o.fid_);
  copy.startKey_.CopyFrom(o.startKey_);
  copy.endKey_.CopyFrom(o.endKey_);
  if (o.partStartKeys_ != nullptr) {
    copy.AllocPartitionKeys(o.curIdx_);
    // Counted key by key, so that the copy's Reset frees those made.
    for (; copy.curIdx_ < o.curIdx_; copy.curIdx_++)
      copy.partStartKeys_[copy.curIdx_].CopyFrom(o.partStartKeys_[copy.curIdx_]);
    copy.hintIdx_ = o.hintIdx_;
  }
  Reset();
  fid_.Swap(&copy.fid_);
  std::swap(startKey_, copy.startKey_);
  std::swap(endKey_, copy.endKey_);
  TabletCache::SwapPartitions(this, &copy);
}

void TabletEntry::Fill(const FidMsg& fid, const KeyBuf& start, const KeyBuf& end) {
  startKey_.Free();
  endKey_.Free();
  fid_.CopyFrom(fid);
  startKey_.CopyFrom(start);
  endKey_.CopyFrom(end);
}

void TabletEntry::AllocPartitionKeys(int32_t n) {
  assert(curIdx_ == 0);
  const int32_t capacity = n < 0 ? 0 : n;
  // One slot at least, so that "looked up, none" differs from "never".
  // Made before the old room goes, so that a failed allocation keeps it.
  KeyBuf* keys = new KeyBuf[capacity > 0 ? capacity : 1];
  delete[] partStartKeys_;
  partStartKeys_ = keys;
  partCapacity_ = capacity;
}

bool TabletEntry::AddPartitionKey(const void* bytes, uint64_t length) {
  if (partStartKeys_ == nullptr || curIdx_ >= partCapacity_) return false;
  partStartKeys_[curIdx_].CopyFrom(KeyBuf(bytes, length));
  VORN_TRACE(TraceLevel::Debug, "Partition %lld got key=[%s]", static_cast<long long>(curIdx_),
             Printable(partStartKeys_[curIdx_]).buf);
  curIdx_++;
  return true;
}

namespace {

bool InRange(const KeyBuf& k, const KeyBuf& lo, const KeyBuf& hi) {
  return k.cmp(lo) >= 0 && (hi.empty() || k.cmp(hi) < 0);
}

}  // namespace

KeyBuf TabletEntry::PartitionLimit(const KeyBuf& key) {
  if (curIdx_ == 0) return KeyBuf();
  if (hintIdx_ < 0 || hintIdx_ >= curIdx_) hintIdx_ = 0;
  const KeyBuf* p = partStartKeys_;
  // Partition j covers [lo(j), p[j]) for j < curIdx_, the last one ends at
  // the tablet's end.
  auto lo = [&](int32_t j) { return j == 0 ? startKey_ : p[j - 1]; };
  const int32_t i = hintIdx_;
  if (key.cmp(p[i]) < 0) {
    for (int32_t j = i; j >= 0; j--) {
      if (InRange(key, lo(j), p[j])) {
        hintIdx_ = j;
        return p[j];
      }
    }
    hintIdx_ = 0;
    return startKey_;
  }
  for (int32_t j = i + 1; j < curIdx_; j++) {
    if (InRange(key, lo(j), p[j])) {
      hintIdx_ = j;
      return p[j];
    }
  }
  hintIdx_ = curIdx_ - 1;
  return endKey_;
}

bool TabletEntry::SameTablet(const TabletEntry* a, const TabletEntry* b) {
  if (a == b) return true;
  return a->startKey_.equals(b->startKey_) && a->endKey_.equals(b->endKey_) &&
         a->fid_.cinum() == b->fid_.cinum() && a->fid_.uniq() == b->fid_.uniq() &&
         a->fid_.cid() == b->fid_.cid();
}

// --- Table state.

port::Mutex* TableLock(const FidMsg& f) {
  const uint32_t sum = f.cid() * 16u + f.cinum() + f.uniq();
  return &g_TableLocks[sum % kNumTableLocks];
}

port::Mutex* TableLock(const Inode* table) { return TableLock(table->primaryFid()); }

// --- Pool.

TabletEntry* AllocTabletEntry() {
  port::MutexLock l(&g_TabletCacheMutex);
  return TabletCache::Alloc();
}

void ReleaseTabletEntry(TabletEntry* e) {
  if (e == nullptr) return;
  port::MutexLock l(&g_TabletCacheMutex);
  TabletCache::LruRemove(e);
  TabletCache::Free(e);
}

namespace {

// Removes `e` from `table`'s map when the map still holds this very entry
// for its start key. Under the table's lock.
bool UnmapIfPresent(Inode* table, TabletEntry* e) {
  RangeMap<TabletEntry>::Entry* m = TableState(table)->tabletMap_.FindRange(e->startKey());
  if (m == nullptr || m->value != e) return false;
  return TableState(table)->tabletMap_.Remove(e->startKey(), e->endKey());
}

// Evicts the LRU's oldest entry once the LRU is over its limit. The entry
// leaves the LRU under the cache mutex; its table's lock can only be taken
// after that mutex is released, and meanwhile the entry may be touched,
// dropped or handed to another table. So the entry is removed only when,
// under both locks, it is still the same allocation of the same table,
// still mapped there and still out of the LRU.
void TrimTabletLru() {
  if (g_TabletLruCount.load() <= kTabletLruLimit) return;
  TabletEntry* victim;
  Inode* table;
  uint64_t gen;
  FidMsg tableFid;
  {
    port::MutexLock l(&g_TabletCacheMutex);
    if (g_TabletLruCount.load() <= kTabletLruLimit || g_TabletLruTail == nullptr) return;
    victim = g_TabletLruTail;
    VORN_TRACE(TraceLevel::Debug,
               "TabletCache LRU threshold crossed items = %llu limit = %llu ..removing tablet "
               "%llu.%llu.%llu",
               static_cast<unsigned long long>(g_TabletLruCount.load()),
               static_cast<unsigned long long>(kTabletLruLimit + 1),
               static_cast<unsigned long long>(victim->fid().cid()),
               static_cast<unsigned long long>(victim->fid().cinum()),
               static_cast<unsigned long long>(victim->fid().uniq()));
    TabletCache::LruRemove(victim);
    table = victim->table();
    gen = TabletCache::Generation(victim);
    // A cached entry's table is alive while the entry is: the table drops
    // its entries (under the cache mutex) before it goes.
    if (table == nullptr) return;
    tableFid.CopyFrom(table->primaryFid());
  }
  port::MutexLock tl(TableLock(tableFid));
  {
    port::MutexLock l(&g_TabletCacheMutex);
    if (!victim->is_used() || TabletCache::Generation(victim) != gen || victim->table() != table ||
        victim->in_lru()) {
      return;
    }
  }
  if (UnmapIfPresent(table, victim)) ReleaseTabletEntry(victim);
}

// Gives the cached entry of the same tablet the partitions fetched for a
// copy of it, when it still has none, so that the next such request is a
// plain hit. The keys are copied before the lock and handed over whole: a
// cached entry never holds part of its partitions.
void KeepPartitions(Inode* table, const TabletEntry& with) {
  TabletEntry keys;
  const int32_t n = with.getPartitionStartKeysIdx();
  keys.AllocPartitionKeys(n);
  for (int32_t i = 0; i < n; i++) {
    const KeyBuf& k = with.getPartitionStartKeys()[i];
    keys.AddPartitionKey(k.data(), k.size());
  }
  port::MutexLock tl(TableLock(table));
  RangeMap<TabletEntry>::Entry* m = TableState(table)->tabletMap_.FindRange(with.startKey());
  if (m == nullptr) return;
  TabletEntry* c = m->value;
  if (!c->is_valid() || !TabletEntry::SameTablet(c, &with) || c->getPartitionStartKeys() != nullptr)
    return;
  TabletCache::SwapPartitions(c, &keys);
}

// Gives a pool entry back when the caller's work with it throws.
struct EntryReturn {
  void operator()(TabletEntry* e) const { ReleaseTabletEntry(e); }
};
using HeldEntry = std::unique_ptr<TabletEntry, EntryReturn>;

}  // namespace

// --- Cache operations.

void AddTablet(Inode* table, TabletEntry* n) {
  HeldEntry held(n);
  InstallTableStateHook();
  {
    port::MutexLock tl(TableLock(table));
    RangeMap<TabletEntry>::Entry* m = TableState(table)->tabletMap_.FindRange(n->startKey());
    if (m != nullptr) {
      TabletEntry* old = m->value;
      VORN_TRACE(TraceLevel::Debug, "TabletCache AddTablet tablename=%s, Old TE[%s,%s]",
                 table->path(), Printable(old->startKey()).buf, Printable(old->endKey()).buf);
      if (TabletEntry::SameTablet(old, n)) {
        held.release();
        port::MutexLock l(&g_TabletCacheMutex);
        TabletCache::Free(n);
        return;
      }
      TableState(table)->tabletMap_.Remove(old->startKey(), old->endKey());
      ReleaseTabletEntry(old);
    }
    n->set_table(table);
    TabletCache::SetValid(n, true);
    // A throw here leaves the old range dropped (a miss) and `n` returned.
    if (TableState(table)->tabletMap_.Insert(n->startKey(), n->endKey(), n) != nullptr) {
      // A range with the same start that the look-up above could not reach
      // (the service gave a range that holds no key): keep the map as it
      // is; the caller has its copy.
      return;
    }
    held.release();
    VORN_TRACE(TraceLevel::Debug, "TabletCache AddTablet tablename=%s, TE[%s,%s]", table->path(),
               Printable(n->startKey()).buf, Printable(n->endKey()).buf);
    port::MutexLock l(&g_TabletCacheMutex);
    TabletCache::LruRemove(n);
    TabletCache::LruAdd(n);
  }
  TrimTabletLru();
}

int GetTableEntry(Inode* table, VrnClient* client, const KeyBuf& key, TabletEntry* out,
                  bool withPartitions) {
  const SlowOpTimer slow;
  bool hit = false;
  // A cached tablet that was looked up without its partitions, asked for
  // with them: the partitions are fetched for the caller's copy.
  TabletEntry partless;
  bool needPartitions = false;
  {
    port::MutexLock tl(TableLock(table));
    RangeMap<TabletEntry>::Entry* m = TableState(table)->tabletMap_.FindRange(key);
    if (m != nullptr) {
      TabletEntry* e = m->value;
      if (e->is_valid()) {
        VORN_TRACE(TraceLevel::Debug,
                   "TabletCache GetTablet HIT VALID search table %s, key %s TE[%s,%s]",
                   table->path(), Printable(key).buf, Printable(e->startKey()).buf,
                   Printable(e->endKey()).buf);
        TabletCache::Touch(e);
        if (withPartitions && e->getPartitionStartKeys() == nullptr) {
          partless.CopyFrom(*e);
          needPartitions = true;
        } else {
          out->CopyFrom(*e);
        }
        hit = true;
      } else {
        VORN_TRACE(TraceLevel::Debug,
                   "TabletCache GetTablet HIT INVALID search table %s, key %s TE[%s,%s]",
                   table->path(), Printable(key).buf, Printable(e->startKey()).buf,
                   Printable(e->endKey()).buf);
        TableState(table)->tabletMap_.Remove(e->startKey(), e->endKey());
        ReleaseTabletEntry(e);
      }
    }
    if (!hit) {
      VORN_TRACE(TraceLevel::Debug, "TabletCache GetTablet MISS search table %s, key %s",
                 table->path(), Printable(key).buf);
    }
  }
  if (needPartitions) {
    const int rc = LookupPartitionRPC(client, table, &partless);
    if (rc != 0) {
      VORN_TRACE(TraceLevel::Error, "Failed to lookup tablet for table %s, key %s", table->path(),
                 Printable(key).buf);
      return rc;
    }
    out->CopyFrom(partless);
    KeepPartitions(table, partless);
  }
  if (!hit) {
    // Back to the pool on every way out but the cache's.
    HeldEntry n(AllocTabletEntry());
    int rc = LookupTablet(client, table, key, n.get(), withPartitions);
    if (rc != 0) {
      VORN_TRACE(TraceLevel::Error, "Failed to lookup tablet for table %s, key %s", table->path(),
                 Printable(key).buf);
      return rc;
    }
    out->CopyFrom(*n);
    AddTablet(table, n.release());
  }
  const int64_t ms = slow.Reached();
  if (ms >= 0) {
    VORN_TRACE(TraceLevel::Error, "GetTableEntry for table %s took %lld ms", table->path(),
               static_cast<long long>(ms));
  }
  return 0;
}

void InvalidateTablet(Inode* table, const TabletEntry* e) {
  port::MutexLock tl(TableLock(table));
  RangeMap<TabletEntry>::Entry* m = TableState(table)->tabletMap_.FindRange(e->startKey());
  if (m == nullptr) return;
  TabletEntry* c = m->value;
  if (!c->is_valid() || !TabletEntry::SameTablet(c, e)) return;
  VORN_TRACE(TraceLevel::Debug, "TabletCache invalidate name %s %llu.%llu.%llu %p\n", table->path(),
             static_cast<unsigned long long>(c->fid().cid()),
             static_cast<unsigned long long>(c->fid().cinum()),
             static_cast<unsigned long long>(c->fid().uniq()), static_cast<void*>(c));
  TabletCache::SetValid(c, false);
}

void ClearTablets(Inode* table) {
  VORN_TRACE(TraceLevel::Debug, "TabletCache clear %s", table->path());
  port::MutexLock tl(TableLock(table));
  RangeMap<TabletEntry>* map = &TableState(table)->tabletMap_;
  const int32_t n = map->Count();
  RangeMap<TabletEntry>::Iterator it(map);
  it.SeekToFirst();
  for (int32_t i = 0; i < n && it.IsValid(); i++) {
    TabletEntry* e = *it.Value();
    it.Next();
    map->Remove(e->startKey(), e->endKey());
    VORN_TRACE(TraceLevel::Debug, "TabletCache removing name %s %llu.%llu.%llu %p\n", table->path(),
               static_cast<unsigned long long>(e->fid().cid()),
               static_cast<unsigned long long>(e->fid().cinum()),
               static_cast<unsigned long long>(e->fid().uniq()), static_cast<void*>(e));
    ReleaseTabletEntry(e);
  }
}

int32_t TabletLruCountForTest() { return g_TabletLruCount.load(); }

const TabletEntry* TabletLruHeadForTest() {
  port::MutexLock l(&g_TabletCacheMutex);
  return g_TabletLruHead;
}

int32_t TabletFreeCountForTest() {
  port::MutexLock l(&g_TabletCacheMutex);
  return g_TabletFreeCount;
}

}  // namespace fs
}  // namespace vorn
