#include "fs/client/fileclient/cc/core/idnamecache.h"

#include <utility>

#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/common/port/time.h"

namespace vorn {
namespace fs {

IdNameCache::IdNameCache(Lookup lookup, size_t capacity) : lookup_(lookup), capacity_(capacity) {
  mu_.Init();
}

std::string IdNameCache::Name(uint32_t id) {
  {
    port::MutexLock l(&mu_);
    auto it = entries_.find(id);
    if (it != entries_.end() && Live(it->second, port::NowMs())) return it->second.name;
  }
  bool settled = false;
  std::string name = lookup_(id, &settled);
  if (settled) Keep(id, name, port::NowMs());
  return name;
}

void IdNameCache::Keep(uint32_t id, const std::string& name, int64_t now) {
  // Made before anything changes: a copy that throws leaves the map as it
  // was, and so does an insertion that throws.
  Entry fresh{name, now};
  port::MutexLock l(&mu_);
  auto it = entries_.find(id);
  if (it != entries_.end()) {
    it->second = std::move(fresh);
    return;
  }
  if (entries_.size() >= capacity_) {
    // Full: every expired entry goes in the one pass, so that the next
    // misses find room at once; without any, the one that expires first.
    auto first = entries_.end();
    bool expired = false;
    for (auto e = entries_.begin(); e != entries_.end();) {
      if (!Live(e->second, now)) {
        e = entries_.erase(e);
        expired = true;
        continue;
      }
      if (first == entries_.end() || e->second.lookedUpMs < first->second.lookedUpMs) first = e;
      ++e;
    }
    if (!expired && first != entries_.end()) entries_.erase(first);
  }
  entries_.emplace(id, std::move(fresh));
}

void IdNameCache::Clear() {
  port::MutexLock l(&mu_);
  entries_.clear();
}

size_t IdNameCache::Size() {
  port::MutexLock l(&mu_);
  return entries_.size();
}

namespace {

// Built on first use and never destroyed: threads may still stat while
// the process's statics go.
IdNameCache& Users() {
  static auto* c = new IdNameCache(LookUpUserName);
  return *c;
}

IdNameCache& Groups() {
  static auto* c = new IdNameCache(LookUpGroupName);
  return *c;
}

}  // namespace

std::string CachedUserName(uint32_t uid) { return Users().Name(uid); }
std::string CachedGroupName(uint32_t gid) { return Groups().Name(gid); }

void ForgetCachedIdNames() {
  Users().Clear();
  Groups().Clear();
}

}  // namespace fs
}  // namespace vorn
