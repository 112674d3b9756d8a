#include "fs/client/fileclient/cc/libhdfs/api_support.h"

#include <strings.h>

#include <cerrno>
#include <cstring>

#include "fs/client/fileclient/cc/fcclusterconf/fcclusterconf.h"
#include "fs/client/fileclient/cc/libhdfs/start.h"
#include "fs/client/fileclient/cc/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"

VORN_TRACE_FILE(vorn::fs::FileId::LibHdfsApiSupport, vorn::fs::TraceModule::LibHdfsApiSupport);

namespace vorn {
namespace fs {

namespace {

constexpr size_t kPathPrefixLen = sizeof(kPathPrefix) - 1;
constexpr size_t kUriPrefixLen = sizeof(kUriPrefix) - 1;

VrnClient* ClientForAbsolutePath(const char* path) {
  std::string name;
  if (!ClusterNameOfPath(path, &name)) return nullptr;
  return ClientForCluster(name.c_str());
}

}  // namespace

bool ClusterNameOfPath(const char* path, std::string* name) {
  name->clear();
  if (path == nullptr) return false;
  if (std::strncmp(path, kPathPrefix, kPathPrefixLen) != 0) {
    if (InitLibHdfs() != 0) return false;
    *name = g_ClusterConf.load()->DefaultClusterName();
    return !name->empty();
  }
  const char* start = path + kPathPrefixLen;
  const char* end = std::strchr(start, '/');
  name->assign(start, end != nullptr ? static_cast<size_t>(end - start) : std::strlen(start));
  return !name->empty();
}

VrnClient* ClientForPath(const char* trail) {
  if (trail == nullptr || trail[0] == '\0') {
    VORN_TRACE(TraceLevel::Error, "NULL uri");
    errno = ErrInvalid;
    return nullptr;
  }
  if (trail[0] == '/') return ClientForAbsolutePath(trail);
  std::string host;
  int port = 0;
  if (ParseVornUri(trail, &host, &port) != 0) return nullptr;
  if (!host.empty()) return ConnectToCluster(host.c_str(), static_cast<uint16_t>(port), false);
  // "vornfs:///vorn/c2/..." names its cluster by the path alone.
  if (strncasecmp(trail, kUriPrefix, kUriPrefixLen) != 0) return nullptr;
  return ClientForAbsolutePath(trail + kUriPrefixLen);
}

int RunAcrossClusters(VrnClient** client, const std::string& path, const ClusterStep& step,
                      const StaleHandler& onStale) {
  std::string current = path;
  int switches = 0;
  bool invalidated = false;
  for (;;) {
    StepOutcome out;
    int rc = step(*client, current, &out);
    if (rc < 0) rc = -rc;
    if ((rc == ErrStale || rc == ErrNoEntry) && out.onResolvedFid && onStale && !invalidated) {
      invalidated = true;
      onStale(*client, current);
      continue;
    }
    if (rc != ErrCrossCluster) return rc;
    if (out.trail.empty()) return ErrCrossCluster;
    if (switches >= kMaxClusterSwitches) {
      VORN_TRACE(TraceLevel::Error, "Path %s, last trail path %s: more than %lld cluster switches",
                 path.c_str(), out.trail.c_str(), static_cast<long long>(kMaxClusterSwitches));
      return ErrLoop;
    }
    VrnClient* next = ClientForPath(out.trail.c_str());
    if (next == nullptr) return ErrCrossCluster;
    switches++;
    *client = next;
    current = out.trail;
  }
}

}  // namespace fs
}  // namespace vorn
