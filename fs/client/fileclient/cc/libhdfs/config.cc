#include "fs/client/fileclient/cc/libhdfs/config.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "fs/client/fileclient/cc/libhdfs/api_checks.h"

namespace vorn {
namespace fs {

LibHdfsConfig g_LibHdfsConfig;
std::atomic<int32_t> g_ApiThreads{0};
std::atomic<bool> g_NoRpcTimeout{false};

namespace {

// A signed 32-bit number read as strtol reads it (leading blanks, a sign,
// up to the first non-digit); 0 for text that does not fit.
int32_t Number(const std::string& text, int base) {
  SetErrno(0);
  long v = std::strtol(text.c_str(), nullptr, base);
  if (errno == ERANGE || v > INT32_MAX || v < INT32_MIN) return 0;
  return static_cast<int32_t>(v);
}

bool Is(const std::string& text, const char* word) { return strcasecmp(text.c_str(), word) == 0; }

void Ignore(LibHdfsConfig* cfg, const std::string& key, const std::string& value,
            const char* why) {
  cfg->ignored.push_back(key + " " + value + ": " + why + ", ignored");
}

// Hadoop writes dfs.umaskmode as octal ("022"); without a leading 0 it is
// read as decimal like every other number.
int32_t UmaskModeValue(const std::string& text) {
  size_t i = text.find_first_not_of(" \t");
  bool octal = i != std::string::npos && text[i] == '0';
  return Number(text, octal ? 8 : 10);
}

}  // namespace

void ApplyCoreSite(const std::vector<CoreSiteProperty>& props, int32_t setThreads,
                   LibHdfsConfig* cfg) {
  int32_t fileThreads = 0;
  for (const CoreSiteProperty& p : props) {
    const std::string& k = p.name;
    const std::string& v = p.value;
    if (v.empty()) continue;
    if (Is(k, "fs.vorn.disable.namecache")) {
      if (Is(v, "true")) cfg->disableNameCache = true;
    } else if (Is(k, "fs.vorn.aggregate.writes")) {
      if (Is(v, "false")) cfg->aggregateWrites = false;
    } else if (Is(k, "fs.vorn.io.remoteonly")) {
      if (Is(v, "true")) cfg->remoteOnly = true;
    } else if (Is(k, "fs.vorn.trace")) {
      cfg->traceLevel = v;
    } else if (Is(k, "fs.vorn.working.dir")) {
      cfg->workingDirs.push_back(v);
    } else if (Is(k, "fs.vorn.threads")) {
      int32_t n = Number(v, 10);
      if (n > 0) fileThreads = n;
    } else if (Is(k, "fs.vorn.shmpool.size")) {
      int32_t n = Number(v, 10);
      if (n > 0) cfg->pages = n;
    } else if (Is(k, "fs.vorn.rpc.timeout")) {
      int32_t n = Number(v, 10);
      if (n >= kMinConfiguredRpcTimeout) cfg->rpcTimeout = n;
    } else if (Is(k, "fs.vorn.slowops.threshold")) {
      int32_t n = Number(v, 10);
      if (n > 0) cfg->slowOpsThresholdMs = n;
    } else if (Is(k, "fs.vorn.block.size") || Is(k, "dfs.block.size")) {
      int32_t n = Number(v, 10);
      if (n <= 0) continue;
      // Every create and mkdir would send a size the servers refuse.
      if (n % kBlockSizeUnit != 0) {
        Ignore(cfg, k, v, "not a multiple of 65536");
        continue;
      }
      // dfs.block.size only while none is configured, so that
      // fs.vorn.block.size wins in any order.
      if (Is(k, "fs.vorn.block.size") || !cfg->blockSizeConfigured) {
        cfg->blockSize = n;
        cfg->blockSizeConfigured = true;
      }
    } else if (Is(k, "dfs.umaskmode")) {
      int32_t n = UmaskModeValue(v);
      if (n > 0) {
        cfg->umask = n;
        cfg->umaskConfigured = true;
      }
    } else if (Is(k, "dfs.umask")) {
      int32_t n = Number(v, 10);
      if (n > 0 && !cfg->umaskConfigured) {
        cfg->umask = n;
        cfg->umaskConfigured = true;
      }
    }
  }
  if (setThreads > 0) {
    cfg->threads = setThreads;
  } else if (fileThreads > 0) {
    cfg->threads = fileThreads;
  } else {
    cfg->threads = cfg->aggregateWrites ? kThreadsWithAggregation : kThreadsWithoutAggregation;
  }
}

int32_t ApplyUmask(int32_t mode) { return mode & ~g_LibHdfsConfig.umask; }

}  // namespace fs
}  // namespace vorn
