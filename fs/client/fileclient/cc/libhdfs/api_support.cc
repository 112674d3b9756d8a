#include "fs/client/fileclient/cc/libhdfs/api_support.h"

#include <strings.h>

#include <cerrno>
#include <cstring>

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/fcclusterconf.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/libhdfs/api_checks.h"
#include "fs/client/fileclient/cc/libhdfs/paths.h"
#include "fs/client/fileclient/cc/libhdfs/start.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"

VORN_TRACE_FILE(vorn::fs::FileId::LibHdfsApiSupport, vorn::fs::TraceModule::LibHdfsApiSupport);

namespace vorn {
namespace fs {

namespace {

constexpr size_t kPathPrefixLen = sizeof(kPathPrefix) - 1;
constexpr size_t kUriPrefixLen = sizeof(kUriPrefix) - 1;

// The client of an absolute path's cluster; null with *err 0 when the path
// names no cluster this process knows, else with the failure's code.
VrnClient* ClientForAbsolutePath(const char* path, int* err) {
  *err = 0;
  // Before ClusterNameOfPath, which takes a failed start for no default
  // cluster.
  if (InitLibHdfs() != 0) {
    *err = errno;
    return nullptr;
  }
  std::string name;
  if (!ClusterNameOfPath(path, &name)) return nullptr;
  return ClientForCluster(name.c_str(), err);
}

// ClientForPath but for the code of a path that names no cluster: null
// with *err 0 then.
VrnClient* FindClientForPath(const char* trail, int* err) {
  *err = 0;
  if (trail[0] == '/') return ClientForAbsolutePath(trail, err);
  std::string host;
  int port = 0;
  const int rc = ParseVornUri(trail, &host, &port);
  // A text that is no vornfs URI names no cluster; memory that ran out
  // is no answer about it.
  if (rc != 0) {
    if (rc != ErrInvalid) *err = rc;
    return nullptr;
  }
  if (!host.empty()) {
    VrnClient* c = ConnectToCluster(host.c_str(), static_cast<uint16_t>(port), false, err);
    // A host that does not resolve names no cluster either; one that is
    // no host name or address is refused as such (22).
    if (c == nullptr && *err == ErrHostUnreachable) *err = 0;
    return c;
  }
  // "vornfs:///vorn/c2/..." names its cluster by the path alone.
  if (strncasecmp(trail, kUriPrefix, kUriPrefixLen) != 0) return nullptr;
  return ClientForAbsolutePath(trail + kUriPrefixLen, err);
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

VrnClient* ClientForPath(const char* trail, int* err) {
  int why = 0;
  VrnClient* c = nullptr;
  if (trail == nullptr || trail[0] == '\0') {
    VORN_TRACE(TraceLevel::Error, "NULL uri");
    why = ErrInvalid;
  } else {
    c = FindClientForPath(trail, &why);
    if (c == nullptr && why == 0) why = ErrCrossCluster;
  }
  if (c == nullptr) {
    if (err != nullptr) *err = why;
    SetErrno(ErrnoOf(why));
  }
  return c;
}

int RunAcrossClusters(VrnClient** client, const std::string& path, const ClusterStep& step) {
  std::string current = path;
  int switches = 0;
  bool retried = false;
  for (;;) {
    StepOutcome out;
    const int rc = step(*client, current, &out);
    if (IsStaleEntry(rc) && !out.failedFids.empty() && !retried) {
      retried = true;
      for (const auto& f : out.failedFids) (*client)->ForgetFailedFid(f.first, f.second);
      continue;
    }
    if (rc != ErrCrossCluster) return rc;
    if (out.trail.empty()) return ErrCrossCluster;
    if (switches >= kMaxClusterSwitches) {
      VORN_TRACE(TraceLevel::Error, "Path %s, last trail path %s: more than %lld cluster switches",
                 path.c_str(), out.trail.c_str(), static_cast<long long>(kMaxClusterSwitches));
      return ErrLinkLoop;
    }
    int why = 0;
    VrnClient* next = ClientForPath(out.trail.c_str(), &why);
    if (next == nullptr) return why;
    switches++;
    *client = next;
    current = out.trail;
  }
}

std::string ClusterLocalPath(const VrnClient* client, const std::string& path) {
  if (strncasecmp(path.c_str(), kUriPrefix, kUriPrefixLen) == 0) {
    const char* rest = NormalizePath(path.c_str());
    if (rest == nullptr) return path;
    return ClusterLocalPath(client, rest);
  }
  const std::string& prefix = client->clusterPrefix();
  if (path.compare(0, prefix.size(), prefix) != 0) return path;
  if (path.size() == prefix.size()) return "/";
  if (path[prefix.size()] != '/') return path;
  return path.substr(prefix.size());
}

VrnClient* StartClient(VrnClient* fs, const std::string& path, int* err) {
  *err = 0;
  if (path.compare(0, kPathPrefixLen, kPathPrefix) != 0) return fs;
  std::string name;
  if (!ClusterNameOfPath(path.c_str(), &name) || name == fs->clusterName()) return fs;
  // A path under "/vorn/" that names no known cluster may still be a
  // directory of this one; a known cluster whose client cannot be had
  // fails the operation with why.
  int saved = errno;
  VrnClient* other = ClientForCluster(name.c_str(), err);
  if (other != nullptr || *err != 0) return other;
  SetErrno(saved);
  return fs;
}

int RunOnPath(VrnClient** client, const std::string& path, const ClusterStep& step) {
  int err = 0;
  VrnClient* start = StartClient(*client, path, &err);
  if (start == nullptr) return err;
  *client = start;
  return RunAcrossClusters(client, path,
                           [&step](VrnClient* c, const std::string& p, StepOutcome* out) {
                             return step(c, ClusterLocalPath(c, p), out);
                           });
}

std::string TrailWithName(const std::string& trail, const std::string& name) {
  if (!trail.empty() && trail.back() == '/') return trail + name;
  return trail + "/" + name;
}

}  // namespace fs
}  // namespace vorn
