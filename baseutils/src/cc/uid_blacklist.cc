/*
 * Chains entries in a fixed array of buckets, each public operation on the table holding mu_ from
 * lookup to change. Find and ClearLocked do not lock by themselves; the destructor calls
 * ClearLocked without the lock, so no other thread may use the table by then.
 */
#include "baseutils/src/cc/uid_blacklist.h"

namespace vorn {
namespace fs {

UidBlacklist::UidBlacklist() {
  mu_.Init();
  for (auto& b : buckets_) b = nullptr;
}

UidBlacklist::~UidBlacklist() {
  ClearLocked();
  mu_.Destroy();
}

UidBlacklistEntry* UidBlacklist::Find(uint32_t uid, uint32_t bucket) {
  for (UidBlacklistEntry* e = buckets_[bucket]; e != nullptr; e = e->next) {
    if (e->uid == uid) return e;
  }
  return nullptr;
}

void UidBlacklist::Add(uint32_t uid, uint64_t time) {
  port::MutexLock l(&mu_);
  uint32_t b = Hash(uid);
  UidBlacklistEntry* e = Find(uid, b);
  if (e != nullptr) {
    if (time > e->time) e->time = time;
    return;
  }
  buckets_[b] = new UidBlacklistEntry{uid, time, buckets_[b]};
}

uint64_t UidBlacklist::Get(uint32_t uid) {
  port::MutexLock l(&mu_);
  UidBlacklistEntry* e = Find(uid, Hash(uid));
  // An entry whose time is 0 cannot be told from a missing one.
  return e != nullptr ? e->time : 0;
}

void UidBlacklist::Remove(uint32_t uid) {
  port::MutexLock l(&mu_);
  // p points at the link that leads to the entry, either the bucket head or a next field, so
  // unlinking the first entry needs no special case.
  for (UidBlacklistEntry** p = &buckets_[Hash(uid)]; *p != nullptr; p = &(*p)->next) {
    if ((*p)->uid == uid) {
      UidBlacklistEntry* dead = *p;
      *p = dead->next;
      delete dead;
      return;
    }
  }
}

void UidBlacklist::Clear() {
  port::MutexLock l(&mu_);
  ClearLocked();
}

void UidBlacklist::ClearLocked() {
  for (auto& b : buckets_) {
    while (b != nullptr) {
      UidBlacklistEntry* dead = b;
      b = dead->next;
      delete dead;
    }
  }
}

int UidBlacklist::Size() {
  port::MutexLock l(&mu_);
  int n = 0;
  for (auto* b : buckets_) {
    for (auto* e = b; e != nullptr; e = e->next) n++;
  }
  return n;
}

}  // namespace fs
}  // namespace vorn
