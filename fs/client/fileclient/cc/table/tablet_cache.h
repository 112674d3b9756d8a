// The tablet cache: which tablet of a table holds a row key, answered from
// memory and asked of the table service (LookupTablet) only on a miss.
//
// Each table keeps a range map [start, end) -> cached TabletEntry; one
// process-wide LRU bounds the cached tablets of all tables at
// kTabletLruLimit. Entries are pooled on a free list and never deleted.
// Callers never keep a pointer into the cache: GetTableEntry copies the
// cached entry into one the caller owns, and a caller whose copy turned
// out stale (status 34 or 116) hands it to InvalidateTablet and asks again.
//
// Locks: a table's TableLock before g_TabletCacheMutex; the cache mutex is
// never held while a table lock is taken, and no lock is held across a
// look-up. Any thread except the RPC thread.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_TABLET_CACHE_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_TABLET_CACHE_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "fs/common/port/mutex.h"
#include "fs/proto/common.pb.h"
#include "fs/server/db/keybuf.h"
#include "fs/server/db/rangemap.h"

namespace vorn {
namespace fs {

class Inode;
class VrnClient;

// More cached tablets than this, over all tables, evict the oldest.
constexpr int32_t kTabletLruLimit = 512;
constexpr int kNumTableLocks = 7;

// One tablet of a table: its fid, its key range (an empty key is unbounded)
// and optionally its partition start keys. A cached entry belongs to the
// cache; a copy (CopyFrom) belongs to its caller and is never valid, used
// or linked.
class TabletEntry {
 public:
  TabletEntry() = default;
  ~TabletEntry() { Reset(); }
  TabletEntry(const TabletEntry&) = delete;
  TabletEntry& operator=(const TabletEntry&) = delete;

  // Frees keys and partition keys and clears links, flags, table and
  // indexes; the fid stays.
  void Reset();
  // Reset, then deep copies of fid, keys and partition keys; a copy that
  // throws leaves *this as it was.
  void CopyFrom(const TabletEntry& o);
  // Heap copies of the bounds and the fid.
  void Fill(const FidMsg& fid, const KeyBuf& start, const KeyBuf& end);

  const FidMsg& fid() const { return fid_; }
  FidMsg* mutable_fid() { return &fid_; }
  const KeyBuf& startKey() const { return startKey_; }
  const KeyBuf& endKey() const { return endKey_; }
  Inode* table() const { return table_; }
  void set_table(Inode* t) { table_ = t; }
  bool is_valid() const { return valid_ != 0; }
  bool is_used() const { return used_ != 0; }
  bool in_lru() const { return inLru_ != 0; }

  // Partition start keys, in key order as the service gave them.
  // REQUIRES: none stored yet.
  void AllocPartitionKeys(int32_t n);
  // False when the room AllocPartitionKeys made is full.
  bool AddPartitionKey(const void* bytes, uint64_t length);
  const KeyBuf* getPartitionStartKeys() const { return partStartKeys_; }
  int32_t getPartitionStartKeysIdx() const { return curIdx_; }
  int32_t hintIdx() const { return hintIdx_; }
  // The upper bound of the partition that holds `key`: empty without
  // partition keys. A view of the entry's bytes.
  KeyBuf PartitionLimit(const KeyBuf& key);

  // The same object, or equal bounds and fid.
  static bool SameTablet(const TabletEntry* a, const TabletEntry* b);

 private:
  friend class TabletCache;
  FidMsg fid_;
  TabletEntry* next_ = nullptr;  // LRU toward the older end; free-list link
  TabletEntry* prev_ = nullptr;
  KeyBuf startKey_;
  KeyBuf endKey_;
  uint8_t valid_ = 0;
  uint8_t used_ = 0;
  uint8_t inLru_ = 0;
  Inode* table_ = nullptr;
  KeyBuf* partStartKeys_ = nullptr;
  int32_t partCapacity_ = 0;
  int32_t curIdx_ = 0;
  int32_t hintIdx_ = 0;
  // Counts the entry's allocations, so that an eviction that had to let go
  // of the cache mutex can tell the same allocation from a later one.
  uint64_t gen_ = 0;
};

// The table lock for a table fid: one of kNumTableLocks, chosen by
// (cid * 16 + cinum + uniq) mod 7 in unsigned 32-bit arithmetic. Guards the
// table's tablet map, its owners' pending flush errors and its schema cache.
port::Mutex* TableLock(const FidMsg& tableFid);

// The lock of a table inode (TableLock of its primary fid).
port::Mutex* TableLock(const Inode* table);

// Copies the tablet that holds `key` into *out, looking it up when it is
// not cached. 0, or the look-up's status with *out unchanged.
int GetTableEntry(Inode* table, VrnClient* client, const KeyBuf& key, TabletEntry* out,
                  bool withPartitions);
// Publishes a filled entry from AllocTabletEntry; drops it when the same
// tablet is cached already. Takes the entry whatever happens (a throw
// gives it back to the pool). May evict the LRU's oldest entry.
void AddTablet(Inode* table, TabletEntry* n);
// Marks the cached entry that is the same tablet as `e` invalid, so that
// the next GetTableEntry of its range looks it up again.
void InvalidateTablet(Inode* table, const TabletEntry* e);
// Removes and releases every cached tablet of the table.
void ClearTablets(Inode* table);
// A reset entry marked used, from the free list when it has one.
TabletEntry* AllocTabletEntry();
// Back to the free list (leaves the LRU first). Null and unused entries
// are ignored.
void ReleaseTabletEntry(TabletEntry* e);

// For tests: the LRU's length, its newest entry, and the free list's.
int32_t TabletLruCountForTest();
const TabletEntry* TabletLruHeadForTest();
int32_t TabletFreeCountForTest();

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_TABLET_CACHE_H_
