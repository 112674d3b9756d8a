#include "fs/client/fileclient/cc/libhdfs/start.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/coresite.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/libhdfs/api_checks.h"
#include "fs/client/fileclient/cc/libhdfs/config.h"
#include "fs/client/fileclient/cc/libhdfs/exit_flush.h"
#include "fs/client/fileclient/cc/libhdfs/paths.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"

VORN_TRACE_FILE(vorn::fs::FileId::LibHdfsApi, vorn::fs::TraceModule::LibHdfsApi);

namespace vorn {
namespace fs {

std::atomic<FCClusterConf*> g_ClusterConf{nullptr};

namespace {

// Set once the C API's own part of the start is done. Separate from
// g_LibInitDone, which the Java initialisation may set first: the C API
// still needs its configuration, registry and working directory then.
std::atomic<bool> g_LibHdfsReady{false};

constexpr char kDefaultHost[] = "default";

// A refused host text as a log line may show it: its characters outside
// printable ASCII replaced, and cut to a length a line can hold.
std::string Printable(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0' && out.size() < 256; p++) {
    const unsigned char c = static_cast<unsigned char>(*p);
    out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
  }
  return out;
}

int StartLocked() {
  LibHdfsConfig cfg;
  std::vector<CoreSiteProperty> props;
  // A missing or malformed file leaves every default; one that is there
  // but could not be read fails the start, which the next call runs again.
  int readErr = 0;
  const std::string coreSite = CoreSitePath();
  ReadCoreSiteProperties(coreSite, &props, &readErr);
  if (readErr != 0) {
    // The trace is not bound yet.
    std::fprintf(stderr, "error reading %s, err: %s\n", coreSite.c_str(), ErrorString(readErr));
    SetErrno(readErr);
    return -1;
  }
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
  // Once the trace is bound; a start that failed reads the file again and
  // says it again.
  for (const std::string& why : cfg.ignored) {
    VORN_TRACE(TraceLevel::Error, "core-site.xml: %s", why.c_str());
  }
  g_LibHdfsConfig = cfg;

  // Built before anything can fail, but published only with the rest.
  std::unique_ptr<FCClusterConf> conf(new (std::nothrow) FCClusterConf());
  if (!conf) {
    SetErrno(ErrNoMemory);
    return ErrNoMemory;
  }
  rc = conf->LoadFromInstallation(props);
  if (rc != 0) {
    SetErrno(rc);
    return -1;
  }
  SetSoftMount(!g_NoRpcTimeout.load());
  if (WorkingDirectory().empty()) {
    rc = setWorkingDirectory(kDefaultWorkingDir);
    if (rc != 0) return rc;
  }
  RegisterExitFlush();
  g_ClusterConf.store(conf.release());
  g_LibInitDone.store(true);
  g_LibHdfsReady.store(true);
  return 0;
}

}  // namespace

int InitLibHdfs() {
  if (g_LibHdfsReady.load()) return 0;
  // Before the lock, which a child forked during a start would find held.
  StartUnderWay underWay;
  port::MutexLock l(&g_LibMutex);
  if (g_LibHdfsReady.load()) return 0;
  int rc = StartLocked();
  if (rc != 0) {
    // -1 comes with errno set; the library start's codes come either sign.
    SetErrno(rc == -1 ? errno : ErrnoOf(rc));
  }
  return rc;
}

VrnClient* ConnectToCluster(const char* host, uint16_t port, bool /*forceNew*/, int* err) {
  int why = 0;
  VrnClient* c = nullptr;
  if (InitLibHdfs() != 0) {
    why = errno;
  } else if (host == nullptr) {
    VORN_TRACE(TraceLevel::Error, "NULL host");
    why = ErrInvalid;
  } else {
    FCClusterConf* conf = g_ClusterConf.load();
    ClusterEntry* entry = nullptr;
    if (strcasecmp(host, kDefaultHost) == 0) {
      entry = conf->DefaultEntry();
      // The start logged that no cluster list was found.
      if (entry == nullptr) why = ErrNoEntry;
    } else {
      entry = conf->FindOrAddHostPort(host, port, &why);
      if (why == ErrInvalid) {
        VORN_TRACE(TraceLevel::Error, "Host %s: not a host name or a dotted IPv4 address",
                   Printable(host).c_str());
      } else if (why == ErrHostUnreachable) {
        VORN_TRACE(TraceLevel::Error, "Host %s does not resolve", host);
      } else if (why == ErrAgain) {
        VORN_TRACE(TraceLevel::Error, "Host %s could not be looked up just now", host);
      }
    }
    if (entry != nullptr) {
      // The client's creation logs why it failed.
      c = ClientForEntry(conf, entry, g_LibHdfsConfig.disableNameCache, &why);
      if (c == nullptr) why = ErrnoOf(why);
    }
  }
  if (c == nullptr) {
    if (why == 0) why = ErrIo;
    if (err != nullptr) *err = why;
    SetErrno(why);
  }
  return c;
}

VrnClient* ClientForCluster(const char* name, int* err) {
  if (err != nullptr) *err = 0;
  if (name == nullptr || name[0] == '\0') return nullptr;
  if (InitLibHdfs() != 0) {
    if (err != nullptr) *err = errno;
    return nullptr;
  }
  FCClusterConf* conf = g_ClusterConf.load();
  ClusterEntry* entry = conf->FindByName(name);
  if (entry == nullptr) return nullptr;
  int why = 0;
  VrnClient* c = ClientForEntry(conf, entry, g_LibHdfsConfig.disableNameCache, &why);
  if (c == nullptr && err != nullptr) *err = why != 0 ? why : ErrIo;
  return c;
}

}  // namespace fs
}  // namespace vorn
