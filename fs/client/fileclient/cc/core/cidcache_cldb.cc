// The CLDB table of a CidCache and the rotation through it.
#include "fs/client/fileclient/cc/core/cidcache.h"

#include <algorithm>

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/cidcache_internal.h"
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

using cidcache_detail::IpPortOf;
using cidcache_detail::kServerKeyType;
using cidcache_detail::NowSecs;
using cidcache_detail::Octet;
using cidcache_detail::PortOf;

namespace {

// A private generator with the C library's simple algorithm: the host
// application's rand() keeps its own sequence.
class ShuffleRandom {
 public:
  // A given seed fixes the whole sequence; the caller below passes the clock's seconds.
  explicit ShuffleRandom(uint32_t seed) : next_(seed) {}
  int Next() {
    next_ = next_ * 1103515245u + 12345u;
    // Drops the low 16 bits, the weakest ones of such a generator, and yields 0 to 32767, so the
    // result is never negative and can serve as a modulus operand for an index.
    return static_cast<int>((next_ / 65536u) % 32768u);
  }

 private:
  uint32_t next_;
};

}  // namespace

// --- CLDB table.

int CidCache::GetCurCldb() {
  // The index is a snapshot: another thread may move the rotation right after. MoveToNextCldb is
  // built for that and takes the stale value back.
  port::MutexLock l(&cldbLock_);
  return curCldb_;
}

void CidCache::SetLastGoodCldb(int index) {
  port::MutexLock l(&cldbLock_);
  if (index == lastGoodCldb_) return;
  lastGoodCldb_ = index;
  allCldbsTried_ = false;
}

bool CidCache::MoveToNextCldb(int* index) {
  bool none = false;
  bool allTried;
  {
    port::MutexLock l(&cldbLock_);
    // Only a caller whose failed index is still the shared position advances it. If two threads
    // fail on slot 0, the first moves on to 1 and the second, still holding 0, just picks up 1
    // instead of skipping it.
    if (*index == curCldb_) {
      // Empty slots are stepped over, but the walk stops at the last good slot even if that is
      // empty, which bounds the loop. With slots 0 to 2 filled and 0 last good, the positions go
      // 1, 2, then past 3 to 6 back to 0, and all count as tried.
      do {
        curCldb_ = (curCldb_ + 1) % kCldbTabSz;
      } while (curCldb_ != lastGoodCldb_ && !cldbs_[curCldb_]);
      if (curCldb_ == lastGoodCldb_) {
        allCldbsTried_ = true;
        none = !cldbs_[curCldb_];
      }
    }
    *index = curCldb_;
    allTried = allCldbsTried_;
  }
  if (none) {
    VORN_TRACE(TraceLevel::Error,
               "MoveToNextCldb: No CLDB entries, cannot run, sleeping 5 seconds!");
    // Sleeps after the block above has released cldbLock_, so other threads can still read the
    // table.
    port::SleepSeconds(5);
  }
  return allTried;
}

void CidCache::CldbFastBackoff(bool allTried, int tries, bool hard) {
  if (allTried) {
    VORN_TRACE(TraceLevel::Debug, "CldbFastBackoff: doing regular backoff");
    CldbBackoff(tries, hard);
    return;
  }
  VORN_TRACE(TraceLevel::Debug,
             "CldbFastBackoff: numTries: %lld, isHardMount: %lld, Sleeping for %lld seconds",
             static_cast<long long>(tries), static_cast<long long>(hard), 1LL);
  port::SleepSeconds(1);
}

RpcBinding* CidCache::CldbAt(int index) {
  // Out of range reads like an empty slot, so callers need one null check.
  if (index < 0 || index >= kCldbTabSz) return nullptr;
  port::MutexLock l(&cldbLock_);
  return cldbs_[index];
}

int CidCache::NumCldbs() {
  port::MutexLock l(&cldbLock_);
  int n = 0;
  for (RpcBinding* b : cldbs_) n += b != nullptr;
  return n;
}

void CidCache::ShuffleCldbs(int n) {
  ShuffleRandom r(NowSecs());
  // The rotation walks the slots in order; a shuffled table spreads the
  // clients of a cluster over its CLDBs.
  for (int k = n - 1; k >= 2; --k) std::swap(cldbs_[r.Next() % (k - 1)], cldbs_[k]);
  if (n > 1 && r.Next() % 2 == 0) std::swap(cldbs_[0], cldbs_[1]);
}

int CidCache::InitWithCldbs(const char* rootVolume, int count, const uint64_t* ipports,
                            uint32_t* rootCid, bool disableNameCache) {
  if (count <= 0 || !ipports) {
    VORN_TRACE(TraceLevel::Error, "Cluster's CLDB ip/port not provided, error EAGAIN");
    return ErrAgain;
  }
  CommonInit(disableNameCache);
  {
    port::MutexLock l(&cldbLock_);
    std::fill(std::begin(cldbs_), std::end(cldbs_), nullptr);
    for (int i = 0; i < std::min(count, kCldbTabSz); ++i) {
      // The high half of the packed value is the address and its low 16 bits are the port.
      cldbs_[i] = CreateBindingFor(
          static_cast<uint32_t>(ipports[i] >> 32), static_cast<uint16_t>(ipports[i]),
          hasClusterName_ ? clusterName_.c_str() : nullptr, kServerKeyType);
    }
    allCldbsTried_ = false;
    lastGoodCldb_ = 0;
    curCldb_ = 0;
  }
  // Off during the connect, whose look-up runs without cldbLock_ because it uses the table itself.
  // Success turns it on unless the soft mount is set; a failed connect leaves it off.
  hardMount_.store(false);
  int r = LookupVolume(rootVolume, 2, rootCid, 0, true, true);
  if (r == 0) {
    hardMount_.store(!g_SoftMount.load());
  } else {
    VORN_TRACE(TraceLevel::Debug, "Lookup of volume %s failed, error %s(%lld)", rootVolume,
               ErrorString(r), static_cast<long long>(r));
  }
  return r;
}

int CidCache::InitSingleServer(uint32_t cid, uint32_t ip, uint16_t port, const char* hostname,
                               uint32_t* rootCid, bool disableNameCache) {
  CommonInit(disableNameCache);
  hardMount_.store(true);
  *rootCid = cid;
  {
    port::MutexLock l(&cldbLock_);
    // An empty table makes HasCldbs() false, so that a later miss fails at once instead of
    // rotating.
    std::fill(std::begin(cldbs_), std::end(cldbs_), nullptr);
  }
  RpcBinding* b = AddEntryForCid(cid, ip, port, hostname, false);
  uint64_t a = IpPortOf(b);
  VORN_TRACE(TraceLevel::Info, " vnfs binding (%lld.%lld.%lld.%lld:%lld) ", Octet(a, 0),
             Octet(a, 1), Octet(a, 2), Octet(a, 3), PortOf(a));
  return 0;
}

}  // namespace fs
}  // namespace vorn
