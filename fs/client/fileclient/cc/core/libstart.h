// Starting the library once per process and applying the process-wide
// client configuration.
//
// InitFileClient may be called by every entry point (Java, the C API, the
// key-value store open) from any thread; the first call that succeeds does
// the work, later calls return 0, and a call after a failed start runs it
// again.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_LIBSTART_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_LIBSTART_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "fs/common/port/mutex.h"
#include "fs/common/settings.h"

namespace vorn {
namespace fs {

// The library mutex: the entry families (Java initialisation, C API,
// key-value store client) start the library under it.
extern port::Mutex g_LibMutex;
// Set once the library is started and the process configuration applied,
// by whichever entry family came first; never cleared.
extern std::atomic<bool> g_LibInitDone;

// This client process's id: the first non-loopback IPv4 address << 32 |
// pid; the scanner ids' base: that address << 32 | (pid << 16, 32 bits).
extern std::atomic<uint64_t> g_ClientId;
extern std::atomic<uint64_t> g_ScannerIdBase;
// Cleared when the client must not do I/O through the same-host path.
extern std::atomic<bool> g_LocalIoEnabled;
// Small writes of a file gather in its buffer before they are sent; on
// until a configuration turns it off, so that a process that never applies
// one (a key-value store client) aggregates as a configured one does.
extern std::atomic<bool> g_AggregateWrites;
extern std::atomic<int32_t> g_Pages;
extern std::atomic<uint64_t> g_PutBufferMemoryThreshold;  // bytes
extern std::atomic<int32_t> g_PutBufferFlushInterval;     // seconds
extern std::atomic<int32_t> g_PutBufferSize;              // bytes
extern std::atomic<uint64_t> g_BulkLoaderQueueBytes;
extern std::atomic<int32_t> g_BulkLoaderFlags;
extern std::atomic<int32_t> g_SlowOpsThresholdMs;

constexpr const char* kCidCacheExpiryEnv = kCidCacheExpireEnv;
constexpr char kFileClientProgram[] = "fileclient";

// True in a process forked from one that had begun the library's threads
// or connections, or that was inside a StartUnderWay when it forked: the
// child has the parent's clients, locks and queues but none of its
// threads, so a call there could wait for ever. A start that failed before
// it began any (a configuration file that could not be read) leaves later
// children free to start their own. Lock-free; any thread.
bool StartedInAnotherProcess();

// Lives around every taking of g_LibMutex that starts or sets up the
// library (made before the lock, gone after it is let go): a child forked
// meanwhile may find the lock held by a thread it does not have, so it is
// treated as forked from a started process. Lock-free; any thread.
class StartUnderWay {
 public:
  StartUnderWay();
  ~StartUnderWay();
  StartUnderWay(const StartUnderWay&) = delete;
  StartUnderWay& operator=(const StartUnderWay&) = delete;
};

// Trace logger, RPC layer on an ephemeral port, client ids, the per-try
// time-out, default credentials. 0 or the failing step's code (the RPC
// start's negative result as it is). Records this process as the one
// that started the library before it starts any thread; g_LibMutex is
// taken inside a StartUnderWay.
int InitFileClient();

struct ClientConfig {
  int pages = 0;
  const char* traceLevel = nullptr;
  bool remoteOnly = false;
  bool aggregateWrites = true;
  int threads = 0;
  int rpcTimeout = 0;
  int putBufferThresholdMB = 0;
  int putBufferFlushIntervalSecs = 0;
  int putBufferSizeBytes = 0;
  int slowOpsThresholdMs = 0;
  int bulkLoaderQueueMB = 0;
  int bulkLoaderFlags = 0;
};
// Applies a configuration; values of 0 (or below) keep the defaults.
// Returns 0, the page pool's failure, or 11 when not one write flusher
// could be started (the rest is then not applied; a later call applies it
// all again).
int InitClientConfig(const ClientConfig& c);

// Takes the system's recommended sizes for the user and group look-up
// buffers (g_UserBufSize, g_GroupBufSize); a size of 0 or below, or one
// past what 32 bits hold, keeps the current one. InitClientConfig calls it
// with the system's answers.
void ApplyLookupBufferSizes(long userSize, long groupSize);

// Applies the text of VORN_CIDCACHE_EXPIRE_SECS: decimal seconds, 0 for
// never (text without leading digits reads as 0). A value below 0 or past
// 32 bits keeps the current lifetime and logs one line.
void ApplyCidCacheExpiry(const std::string& text);

// The client-side trace modules a configured level applies to.
extern const uint8_t kClientTraceModules[14];

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_LIBSTART_H_
