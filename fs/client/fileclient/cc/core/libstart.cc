#include "fs/client/fileclient/cc/core/libstart.h"

#include <stdio.h>
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <string>

#include "baseutils/src/cc/serverkey.h"
#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/clusterconfreader.h"
#include "fs/client/fileclient/cc/core/pagepool.h"
#include "fs/client/fileclient/cc/core/writequeue.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/thread.h"
#include "fs/rpc/synccall.h"

VORN_TRACE_FILE(vorn::fs::FileId::Client, vorn::fs::TraceModule::Client);

namespace vorn {
namespace fs {

port::Mutex g_LibMutex;
std::atomic<bool> g_LibInitDone{false};
std::atomic<uint64_t> g_ClientId{0};
std::atomic<uint64_t> g_ScannerIdBase{0};
std::atomic<bool> g_LocalIoEnabled{true};
std::atomic<bool> g_AggregateWrites{true};
std::atomic<int32_t> g_Pages{0};
std::atomic<uint64_t> g_PutBufferMemoryThreshold{32ull << 20};
std::atomic<int32_t> g_PutBufferFlushInterval{3};
std::atomic<int32_t> g_PutBufferSize{131072};
std::atomic<uint64_t> g_BulkLoaderQueueBytes{128ull << 20};
std::atomic<int32_t> g_BulkLoaderFlags{0};
std::atomic<int32_t> g_SlowOpsThresholdMs{0};

const uint8_t kClientTraceModules[14] = {
    TraceModule::Cidcache,
    TraceModule::Client,
    TraceModule::Fidcache,
    TraceModule::Fidmap,
    TraceModule::Inode,
    TraceModule::JniCommon,
    TraceModule::Shmem,
    TraceModule::Table,
    TraceModule::FSCommon,
    TraceModule::Tabletcache,
    TraceModule::LibHdfsApi,
    TraceModule::LibHdfsApiSupport,
    TraceModule::LibHdfsFCClusterConf,
    TraceModule::BulkLoadClient,
};

namespace {

constexpr int kStartRpcTimeoutSecs = 300;
// Minimum page-pool size when one is asked for at all.
constexpr int kMinPages = 512;

// The process whose start began threads or connections; 0 before. Kept
// after a failed start, which may have left threads behind.
std::atomic<pid_t> g_StartPid{0};
// StartUnderWay objects alive, and the process that made the last one (for
// a child whose fork could not be watched).
std::atomic<int> g_StartsUnderWay{0};
std::atomic<pid_t> g_UnderWayPid{0};

// Set once the library is started; a start that failed leaves it clear.
std::atomic<bool> g_FileClientStarted{false};
// Set once the trace buffer is bound: a start run again must not bind it
// afresh under threads that already trace.
bool g_TraceBound = false;  // guarded by g_LibMutex

void RecordStartProcess();

int StartOnce() {
  // From here on threads are started (the trace's flusher, the RPC thread).
  RecordStartProcess();
  // Locked: the client's threads (callers, flushers, the RPC thread) all
  // trace into the one buffer, and the first records allocate its area.
  if (!g_TraceBound) {
    int rc = g_GTrace.Init(true);
    if (rc != 0) {
      fprintf(stderr, "Failed to initialize trace buffer error: %s(%d)\n", ErrorString(rc), rc);
      return rc;
    }
    g_TraceBound = true;
  }
  static char host[256];
  if (gethostname(host, sizeof(host) - 1) != 0) host[0] = 0;
  // Nobody calls a client: its listen socket stays on this host.
  int r = RpcInitLocal();
  if (r < 0) {
    fprintf(stderr, "Failed to initialize Rpc, error %s(%d)\n", ErrorString(r), r);
    return r;
  }
  uint32_t ip = 0;
  if (GetLocalIps(&ip, 1) < 1) ip = 0;
  const uint64_t pid = static_cast<uint64_t>(getpid());
  g_GTrace.SetProgramInfo(host, ip, static_cast<uint32_t>(r), static_cast<uint32_t>(pid),
                          kFileClientProgram, nullptr);
  g_ClientId.store((static_cast<uint64_t>(ip) << 32) | pid);
  g_ScannerIdBase.store((static_cast<uint64_t>(ip) << 32) | static_cast<uint32_t>(pid << 16));
  SetRpcTimeout(kStartRpcTimeoutSecs);
  // The security layer learns the default cluster as the C API's cluster
  // list reader parses the file.
  SetDefaultClusterReader(&ReadDefaultClusterName);
  if (InitCreds() != 0) {
    VORN_TRACE(TraceLevel::Error, "Failed to initialize credentials, error: %lld", -1LL);
    return -1;
  }
  return 0;
}

}  // namespace

namespace {

// Set in the child of a fork made once the start had begun threads, or
// under a StartUnderWay, so that the check on every call reads a flag
// instead of asking the kernel its pid.
std::atomic<bool> g_InForkedChild{false};
std::atomic<bool> g_ForkWatched{false};

void MarkForkedChild() {
  if (g_StartPid.load(std::memory_order_relaxed) != 0 ||
      g_StartsUnderWay.load(std::memory_order_relaxed) > 0) {
    g_InForkedChild.store(true, std::memory_order_relaxed);
  }
}

void WatchForks() {
  g_ForkWatched.store(port::AtForkChild(&MarkForkedChild) == 0, std::memory_order_release);
}

void WatchForksOnce() {
  static port::OnceFlag watch;
  port::RunOnce(&watch, &WatchForks);
}

// Makes this process the one that started the library, unless one already
// is. Called under g_LibMutex, before the first thread of the start.
void RecordStartProcess() {
  WatchForksOnce();
  pid_t none = 0;
  g_StartPid.compare_exchange_strong(none, getpid(), std::memory_order_release);
}

}  // namespace

StartUnderWay::StartUnderWay() {
  WatchForksOnce();
  g_UnderWayPid.store(getpid(), std::memory_order_relaxed);
  g_StartsUnderWay.fetch_add(1, std::memory_order_acq_rel);
}

StartUnderWay::~StartUnderWay() { g_StartsUnderWay.fetch_sub(1, std::memory_order_release); }

bool StartedInAnotherProcess() {
  const pid_t started = g_StartPid.load(std::memory_order_acquire);
  const int underWay = g_StartsUnderWay.load(std::memory_order_acquire);
  if (started == 0 && underWay == 0) return false;
  if (g_ForkWatched.load(std::memory_order_acquire)) {
    return g_InForkedChild.load(std::memory_order_relaxed);
  }
  // Without the fork hook, the pid tells.
  const pid_t self = getpid();
  return (started != 0 && started != self) ||
         (underWay > 0 && g_UnderWayPid.load(std::memory_order_relaxed) != self);
}

int InitFileClient() {
  // Every entry point may call this: the logger and the credentials are set
  // up once. A start that failed is run again by the next call; each of its
  // steps either leaves nothing behind when it fails (the RPC start) or may
  // run again.
  if (g_FileClientStarted.load(std::memory_order_acquire)) return 0;
  StartUnderWay underWay;
  port::MutexLock l(&g_LibMutex);
  if (g_FileClientStarted.load(std::memory_order_acquire)) return 0;
  int rc = StartOnce();
  if (rc == 0) g_FileClientStarted.store(true, std::memory_order_release);
  return rc;
}

void ApplyLookupBufferSizes(long userSize, long groupSize) {
  if (userSize > 0 && userSize <= INT32_MAX) {
    g_UserBufSize.store(static_cast<int32_t>(userSize));
    VORN_TRACE(TraceLevel::Debug, "User buffersize = %lld", static_cast<long long>(userSize));
  } else {
    VORN_TRACE(TraceLevel::Debug, "Failed to get User buffersize, using default");
  }
  if (groupSize > 0 && groupSize <= INT32_MAX) {
    g_GroupBufSize.store(static_cast<int32_t>(groupSize));
    VORN_TRACE(TraceLevel::Debug, "Group buffersize = %lld", static_cast<long long>(groupSize));
  } else {
    VORN_TRACE(TraceLevel::Debug, "Failed to get Group buffersize, using default");
  }
}

void ApplyCidCacheExpiry(const std::string& text) {
  errno = 0;
  const long long secs = strtoll(text.c_str(), nullptr, 10);
  // The caches compare lifetimes unsigned: a negative one would expire
  // every entry at once.
  if (errno == ERANGE || secs < 0 || secs > INT32_MAX) {
    VORN_TRACE(TraceLevel::Error, "CidCache expiry %s out of range, keeping %lld", text.c_str(),
               static_cast<long long>(g_CidCacheExpiry.load()));
    return;
  }
  VORN_TRACE(TraceLevel::Debug, "CidCache expiry = %lld", secs);
  SetCidCacheExpiry(static_cast<int32_t>(secs));
}

int InitClientConfig(const ClientConfig& c) {
  int pages = c.pages;
  if (pages > 0 && pages < kMinPages) pages = kMinPages;
  // The page pool holds no pages on this platform; the size is only kept.
  g_Pages.store(pages);
  int rc = g_PagePool.Init(pages);
  if (rc != 0) {
    fprintf(stderr, "shmem init of %d pages failed, error: %s(%d)\n", pages, ErrorString(rc), rc);
    return rc;
  }
  if (c.rpcTimeout > kMinRpcTimeoutSecs) SetRpcTimeout(c.rpcTimeout);
  if (c.traceLevel) {
    int level = TraceLevelFromName(c.traceLevel);
    if (level >= 0) {
      for (uint8_t m : kClientTraceModules) SetTrace(m, level, nullptr, nullptr);
      g_GTrace.SetContinuousMode(1);
    }
  }
  ApplyLookupBufferSizes(sysconf(_SC_GETPW_R_SIZE_MAX), sysconf(_SC_GETGR_R_SIZE_MAX));
  if (c.remoteOnly) g_LocalIoEnabled.store(false);
  g_AggregateWrites.store(c.aggregateWrites);
  // Without one flusher no buffered write would ever be sent: the
  // configuration fails, and is applied again by the next start.
  if (g_WriteQueue.Start(c.threads > 0 ? c.threads : DefaultFlusherCount()) == 0) {
    return ErrAgain;
  }
  if (c.putBufferThresholdMB > 0)
    g_PutBufferMemoryThreshold.store(static_cast<uint64_t>(c.putBufferThresholdMB) << 20);
  if (c.putBufferFlushIntervalSecs > 0)
    g_PutBufferFlushInterval.store(c.putBufferFlushIntervalSecs);
  if (c.putBufferSizeBytes > 0) g_PutBufferSize.store(c.putBufferSizeBytes);
  VORN_TRACE(
      TraceLevel::Debug,
      "PutBuffer memory threshold = %llu MB, flush interval = %lld secs, bufferSize =  %lld bytes",
      static_cast<unsigned long long>(g_PutBufferMemoryThreshold.load() >> 20),
      static_cast<long long>(g_PutBufferFlushInterval.load()),
      static_cast<long long>(g_PutBufferSize.load()));
  // 64 bits: a queue of 2 GiB or more must not wrap.
  if (c.bulkLoaderQueueMB > 0)
    g_BulkLoaderQueueBytes.store(static_cast<uint64_t>(c.bulkLoaderQueueMB) << 20);
  if (c.bulkLoaderFlags > 0) g_BulkLoaderFlags.store(c.bulkLoaderFlags);
  VORN_TRACE(TraceLevel::Debug, "BulkLoader queueSz= %lldMB flags=%lld",
             static_cast<long long>(c.bulkLoaderQueueMB),
             static_cast<long long>(c.bulkLoaderFlags));
  std::string expiry = CidCacheExpireSecs();
  if (!expiry.empty()) ApplyCidCacheExpiry(expiry);
  if (c.slowOpsThresholdMs > 0) g_SlowOpsThresholdMs.store(c.slowOpsThresholdMs);
  return 0;
}

}  // namespace fs
}  // namespace vorn
