#include "fs/client/fileclient/cc/core/clusterconfreader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "baseutils/src/cc/clusteroptions.h"
#include "fs/common/errors.h"
#include "fs/common/port/errno_string.h"
#include "fs/common/settings.h"

namespace vorn {
namespace fs {

ClusterConfReader::ClusterConfReader(const char* path, HostResolver resolve)
    : resolve_(resolve != nullptr ? resolve : &ResolveHostIpv4) {
  std::string p = path != nullptr ? std::string(path) : VornConfPath(kClusterListFile);
  file_ = std::fopen(p.c_str(), "re");
  if (file_ == nullptr) {
    const int err = errno != 0 ? errno : ErrIo;
    if (err != ENOENT) error_ = err;
    // Standard error, not output: the library shares its host's streams.
    std::fprintf(stderr, "error opening %s, err=%s\n", p.c_str(), port::ErrnoString(errno));
  }
}

ClusterConfReader::~ClusterConfReader() {
  if (file_ != nullptr) std::fclose(file_);
}

const ClusterLine* ClusterConfReader::NextCluster() {
  current_ = ClusterLine();
  if (file_ == nullptr) return nullptr;
  try {
    std::string line;
    bool tooLong = false;
    while (ReadListLine(file_, &line, &tooLong)) {
      if (tooLong || line.empty() || line[0] == '#') continue;
      if (ParseClusterLine(line.c_str(), resolve_, &current_, &error_)) return &current_;
    }
    if (std::ferror(file_) && error_ == 0) error_ = errno != 0 ? errno : ErrIo;
  } catch (const std::bad_alloc&) {
    // The lines after it, and what it configures, are not known.
    error_ = ErrNoMemory;
  }
  current_ = ClusterLine();
  return nullptr;
}

const char* ClusterConfReader::GetDefaultCluster() {
  if (file_ == nullptr) return nullptr;
  std::rewind(file_);
  const ClusterLine* c = NextCluster();
  return c != nullptr ? c->name.c_str() : nullptr;
}

namespace {

// The security layer asks for the default cluster on the RPC thread, which
// must not wait for name servers; the name of the cluster does not depend
// on its CLDBs' addresses, so any host name counts as one.
int AnyHostName(const char* host, uint32_t* ip) {
  *ip = 1;
  return host[0] != '\0' ? 0 : ErrHostUnreachable;
}

}  // namespace

int ReadDefaultClusterName(char* buf, int len) {
  // The security layer takes a code: memory that ran out is one.
  try {
    // Most processes have no cluster list file; that is no news for each
    // security call that asks.
    std::string path = VornConfPath(kClusterListFile);
    if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) return ErrNoEntry;
    ClusterConfReader reader(path.c_str(), &AnyHostName);
    const char* name = reader.GetDefaultCluster();
    // A line before the name that could not be taken may have been the
    // first cluster.
    if (reader.error() != 0) return reader.error();
    if (name == nullptr) return ErrNoEntry;
    size_t n = std::strlen(name);
    if (buf == nullptr || len <= 0 || n + 1 > static_cast<size_t>(len)) return ErrNoSpace;
    std::memcpy(buf, name, n + 1);
    return 0;
  } catch (const std::bad_alloc&) {
    return ErrNoMemory;
  }
}

int ReadClusterListOptions(std::string* defaultName) {
  defaultName->clear();
  try {
    std::string path = VornConfPath(kClusterListFile);
    if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) return 0;
    ClusterConfReader reader(path.c_str(), &AnyHostName);
    while (const ClusterLine* c = reader.NextCluster()) {
      if (defaultName->empty()) *defaultName = c->name;
    }
    return reader.error();
  } catch (const std::bad_alloc&) {
    return ErrNoMemory;
  }
}

int LoadClusterListOptions() {
  std::string first;
  const int rc = ReadClusterListOptions(&first);
  if (rc == 0) SetClusterOptionsParsed();
  return rc;
}

}  // namespace fs
}  // namespace vorn
