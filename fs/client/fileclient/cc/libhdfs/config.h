// The C API's own configuration: the values read from core-site.xml at the
// start and the two tuning values a program may set before it.
//
// Written before the start (the tuning functions) or under g_LibMutex
// during it, read afterwards; the start publishes g_LibHdfsConfig before it
// marks the C API ready.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_CONFIG_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_CONFIG_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/coresite.h"

namespace vorn {
namespace fs {

constexpr int32_t kDefaultPageCount = 2560;
constexpr int32_t kDefaultUmask = 022;
constexpr int32_t kThreadsWithAggregation = 8;
constexpr int32_t kThreadsWithoutAggregation = 32;
// fs.vorn.rpc.timeout values below this are ignored.
constexpr int32_t kMinConfiguredRpcTimeout = 30;
// Configured block sizes are multiples of this.
constexpr int32_t kBlockSizeUnit = 65536;

struct LibHdfsConfig {
  int32_t pages = kDefaultPageCount;
  std::string traceLevel;  // empty: none
  bool remoteOnly = false;
  bool aggregateWrites = true;
  int32_t threads = 0;  // the write-flusher count the start uses
  int32_t rpcTimeout = 0;
  int32_t slowOpsThresholdMs = 0;
  int64_t blockSize = 0;
  bool blockSizeConfigured = false;
  int32_t umask = kDefaultUmask;
  bool umaskConfigured = false;
  bool disableNameCache = false;
  // The fs.vorn.working.dir values in file order; the start applies each.
  std::vector<std::string> workingDirs;
  // Values refused as unusable ("<key> <value>: why, ignored"), in file
  // order; the start reports each once.
  std::vector<std::string> ignored;
};

// Applies core-site.xml's properties to *cfg (keys ignore case; unknown
// keys, empty values and numbers not above 0 are ignored), then chooses the
// thread count: setThreads when positive, else fs.vorn.threads when
// positive, else 8 with write aggregation and 32 without. dfs.umaskmode
// with a leading 0 is octal; dfs.umask is decimal. A block size that is no
// multiple of 65536 is left out (listed in cfg->ignored), as if the
// property were not there.
void ApplyCoreSite(const std::vector<CoreSiteProperty>& props, int32_t setThreads,
                   LibHdfsConfig* cfg);

// The configuration the start applied (defaults before it).
extern LibHdfsConfig g_LibHdfsConfig;
// hdfsSetThreads: 0 until a program chooses a count.
extern std::atomic<int32_t> g_ApiThreads;
// hdfsSetRpcTimeout(0): calls are retried without limit (a hard mount).
extern std::atomic<bool> g_NoRpcTimeout;

// mode with the configured umask's bits cleared.
int32_t ApplyUmask(int32_t mode);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_CONFIG_H_
