#include "fs/client/fileclient/cc/libhdfs/start.h"

#include <strings.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/coresite.h"
#include "fs/client/fileclient/cc/libhdfs/config.h"
#include "fs/client/fileclient/cc/libhdfs/paths.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/common/errors.h"

namespace vorn {
namespace fs {

std::atomic<FCClusterConf*> g_ClusterConf{nullptr};

namespace {

// Set once the C API's own part of the start is done. Separate from
// g_LibInitDone, which the Java initialisation may set first: the C API
// still needs its configuration, registry and working directory then.
std::atomic<bool> g_LibHdfsReady{false};

constexpr char kDefaultHost[] = "default";

int StartLocked() {
  LibHdfsConfig cfg;
  std::vector<CoreSiteProperty> props;
  // A missing or malformed file leaves every default.
  ReadCoreSiteProperties(CoreSitePath(), &props);
  ApplyCoreSite(props, g_ApiThreads.load(), &cfg);
  int rc = 0;
  for (const std::string& dir : cfg.workingDirs) rc = setWorkingDirectory(dir.c_str());
  if (rc != 0) return rc;

  if (!g_LibInitDone.load()) {
    rc = InitFileClient();
    if (rc != 0) return rc;
    ClientConfig cc;
    cc.pages = cfg.pages;
    cc.traceLevel = cfg.traceLevel.empty() ? nullptr : cfg.traceLevel.c_str();
    cc.remoteOnly = cfg.remoteOnly;
    cc.aggregateWrites = cfg.aggregateWrites;
    cc.threads = cfg.threads;
    cc.rpcTimeout = cfg.rpcTimeout;
    cc.slowOpsThresholdMs = cfg.slowOpsThresholdMs;
    rc = InitClientConfig(cc);
    if (rc != 0) return rc;
  }
  g_LibHdfsConfig = cfg;

  // Built before anything can fail, but published only with the rest.
  std::unique_ptr<FCClusterConf> conf(new (std::nothrow) FCClusterConf());
  if (!conf) {
    errno = ErrNoMemory;
    return ErrNoMemory;
  }
  conf->LoadFromInstallation();
  SetSoftMount(!g_NoRpcTimeout.load());
  if (WorkingDirectory().empty()) {
    rc = setWorkingDirectory(kDefaultWorkingDir);
    if (rc != 0) return rc;
  }
  g_ClusterConf.store(conf.release());
  g_LibInitDone.store(true);
  g_LibHdfsReady.store(true);
  return 0;
}

}  // namespace

int InitLibHdfs() {
  if (g_LibHdfsReady.load()) return 0;
  port::MutexLock l(&g_LibMutex);
  if (g_LibHdfsReady.load()) return 0;
  return StartLocked();
}

VrnClient* ConnectToCluster(const char* host, uint16_t port, bool /*forceNew*/) {
  if (InitLibHdfs() != 0) return nullptr;
  if (host == nullptr) return nullptr;
  FCClusterConf* conf = g_ClusterConf.load();
  ClusterEntry* entry = nullptr;
  if (strcasecmp(host, kDefaultHost) == 0) {
    entry = conf->DefaultEntry();
  } else {
    entry = conf->FindOrAddHostPort(host, port);
  }
  return ClientForEntry(conf, entry, g_LibHdfsConfig.disableNameCache);
}

VrnClient* ClientForCluster(const char* name) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  if (InitLibHdfs() != 0) return nullptr;
  FCClusterConf* conf = g_ClusterConf.load();
  return ClientForEntry(conf, conf->FindByName(name), g_LibHdfsConfig.disableNameCache);
}

}  // namespace fs
}  // namespace vorn
