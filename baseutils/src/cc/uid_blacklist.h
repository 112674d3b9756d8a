// The user blacklist: a table from uid to the time (ms since 1970) up to
// which that user's blacklistable tickets are revoked.
//
// A fixed table of 1023 buckets of singly linked entries, no resizing.
// Every operation takes the table's own lock, so any thread may read it;
// the security object keeps its changes on the RPC queue (Security).
// Owned by the security object.
#ifndef VORN_BASEUTILS_UID_BLACKLIST_H_
#define VORN_BASEUTILS_UID_BLACKLIST_H_

#include <cstdint>

#include "fs/common/port/mutex.h"

namespace vorn {
namespace fs {

struct UidBlacklistEntry {
  uint32_t uid;
  uint64_t time;
  UidBlacklistEntry* next;
};

class UidBlacklist {
 public:
  static constexpr uint32_t kNumBuckets = 1023;

  UidBlacklist();
  UidBlacklist(const UidBlacklist&) = delete;
  UidBlacklist& operator=(const UidBlacklist&) = delete;
  ~UidBlacklist();

  // Inserts the uid, or raises its time when `time` is later; a time is
  // never lowered.
  void Add(uint32_t uid, uint64_t time);
  // The uid's time, 0 when it has none.
  uint64_t Get(uint32_t uid);
  // Unlinks and frees the uid's entry, if any.
  void Remove(uint32_t uid);
  // Frees every entry.
  void Clear();
  // Number of entries (for tests and diagnostics).
  int Size();

  // The bucket of a uid: uid mod 1023.
  static uint32_t Hash(uint32_t uid) { return uid % kNumBuckets; }

 private:
  // The uid's entry in its bucket, or null. Requires mu_.
  UidBlacklistEntry* Find(uint32_t uid, uint32_t bucket);
  void ClearLocked();

  port::Mutex mu_;
  UidBlacklistEntry* buckets_[kNumBuckets];
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_BASEUTILS_UID_BLACKLIST_H_
