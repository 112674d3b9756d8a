// The process's memory of user and group names by id, so that a stat
// answered from the client's caches costs no look-up in the system's user
// database (several system calls each, or a round trip to a directory
// service behind it).
//
// An entry lives 60 seconds from its look-up, on the layer's clock
// (port::NowMs), so a name changed in the database shows within that; a
// clock that went back ends it too. An id without a name is kept as its
// decimal form, like a name; a look-up that failed is not kept, so its
// decimal form lasts one call. At most 1,024 ids of each kind are kept:
// a new one beyond that takes the place of the one that expires first.
// Any thread; no look-up is made with the cache's lock held.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_CORE_IDNAMECACHE_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_CORE_IDNAMECACHE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "fs/common/port/mutex.h"

namespace vorn {
namespace fs {

class IdNameCache {
 public:
  // The name of id; *settled false when the database failed (the answer
  // is then not kept).
  using Lookup = std::string (*)(uint32_t id, bool* settled);
  static constexpr int64_t kLifeMs = 60 * 1000;
  static constexpr size_t kCapacity = 1024;

  explicit IdNameCache(Lookup lookup, size_t capacity = kCapacity);
  IdNameCache(const IdNameCache&) = delete;
  IdNameCache& operator=(const IdNameCache&) = delete;

  // The kept name of id, or the look-up's answer (kept when settled).
  std::string Name(uint32_t id);
  // Forgets every name.
  void Clear();
  size_t Size();

 private:
  struct Entry {
    std::string name;
    int64_t lookedUpMs;
  };
  static bool Live(const Entry& e, int64_t now) {
    return now >= e.lookedUpMs && now - e.lookedUpMs < kLifeMs;
  }
  void Keep(uint32_t id, const std::string& name, int64_t now);

  const Lookup lookup_;
  const size_t capacity_;
  port::Mutex mu_;
  std::unordered_map<uint32_t, Entry> entries_;  // guarded by mu_
};

// UidToUserName and GidToGroupName through the process's caches.
std::string CachedUserName(uint32_t uid);
std::string CachedGroupName(uint32_t gid);
// Forgets the names of both caches.
void ForgetCachedIdNames();

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_CORE_IDNAMECACHE_H_
