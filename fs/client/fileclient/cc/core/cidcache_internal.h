// The records behind CidCache's opaque entry types and the helpers its
// three parts share: the container cache (cidcache.cc), the CLDB rotation
// (cidcache_cldb.cc) and the volume cache (cidcache_volumes.cc). Only those
// files include it.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_CORE_CIDCACHE_INTERNAL_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_CORE_CIDCACHE_INTERNAL_H_

#include <cstdint>
#include <string>

#include "fs/client/fileclient/cc/core/cidcache.h"
#include "fs/common/errors.h"
#include "fs/common/port/mutex.h"
#include "fs/common/port/time.h"
#include "fs/rpc/rpcbinding.h"

namespace vorn {
namespace fs {

struct CidCache::Waiter {
  port::CondVar cv;
  bool woken = false;
  Waiter* next = nullptr;
};

struct CidCache::CidEntry {
  uint32_t cid_ = 0;
  uint16_t servers_[kMaxEntryServers + 1] = {};
  uint8_t numServers = 0;
  uint16_t masterIndex = 0;
  bool valid = false;
  bool onLru = false;
  bool noDelete = false;
  bool anyServer = false;
  bool hashed = false;
  // One thread is filling the entry without lock_; others wait for it.
  bool filling = false;
  uint32_t fillTime_ = 0;
  CidEntry* lruNext_ = nullptr;
  CidEntry* lruPrev_ = nullptr;
  CidEntry* hashNext_ = nullptr;
  Waiter* waiters_ = nullptr;
  bool hasSrcCluster = false;
  std::string srcCluster_;
};

struct CidCache::VolCacheEntry {
  std::string volName_;
  bool hasSrcCluster = false;
  std::string srcCluster_;
  uint32_t rootCid_ = 0;  // 0 while the look-up is in flight
  uint32_t fillTime_ = 0;
  VolCacheEntry* next_ = nullptr;
  Waiter* waiters_ = nullptr;
};

namespace cidcache_detail {

// Bindings of the client core use the server key type.
constexpr int kServerKeyType = 1;
constexpr int kMaxBindingIps = RpcBinding::kMaxIps;

inline uint32_t NowSecs() { return static_cast<uint32_t>(port::NowMicros() / 1000000); }

inline long long Octet(uint64_t ipport, int i) {
  return static_cast<long long>((ipport >> (56 - 8 * i)) & 0xff);
}
inline long long PortOf(uint64_t ipport) { return static_cast<long long>(ipport & 0xffff); }

inline uint64_t IpPortOf(RpcBinding* b) { return b ? b->GetIpPort() : 0; }

inline bool IsTicketError(int rc) { return rc == ErrNoTicket || rc == ErrInvalidTicket; }

}  // namespace cidcache_detail
}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_CORE_CIDCACHE_INTERNAL_H_
