#include "fs/client/fileclient/cc/core/fcclusterconf.h"

#include <strings.h>
#include <uriparser/Uri.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "baseutils/src/cc/clusteroptions.h"
#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/coresite.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/common/settings.h"

VORN_TRACE_FILE(vorn::fs::FileId::FcClusterConf, vorn::fs::TraceModule::LibHdfsFCClusterConf);

namespace vorn {
namespace fs {

namespace {

constexpr char kVornScheme[] = "vornfs";
constexpr size_t kVornSchemeLen = sizeof(kVornScheme) - 1;
constexpr char kDefaultNameKey[] = "fs.default.name";

std::string Range(const UriTextRangeA& r) {
  if (r.first == nullptr || r.afterLast == nullptr || r.afterLast < r.first) return std::string();
  return std::string(r.first, r.afterLast - r.first);
}

}  // namespace

int ParseVornUri(const char* text, std::string* host, int* port) {
  host->clear();
  *port = kDefaultCldbPort;
  if (text == nullptr) return ErrInvalid;
  UriUriA uri;
  const char* errorPos = nullptr;
  if (uriParseSingleUriA(&uri, text, &errorPos) != URI_SUCCESS) return ErrInvalid;
  std::string scheme = Range(uri.scheme);
  int rc = 0;
  if (scheme.size() < kVornSchemeLen || strncasecmp(scheme.c_str(), kVornScheme, kVornSchemeLen)) {
    rc = ErrInvalid;
  } else {
    *host = Range(uri.hostText);
    std::string p = Range(uri.portText);
    long n = p.empty() ? 0 : std::strtol(p.c_str(), nullptr, 10);
    if (n > 0 && n <= 65535) {
      *port = static_cast<int>(n);
    } else if (n > 65535) {
      // Cut to 16 bits, or replaced by the default, it would name another
      // server than the URI does.
      host->clear();
      rc = ErrInvalid;
    }
  }
  uriFreeUriMembersA(&uri);
  return rc;
}

FCClusterConf::FCClusterConf(HostResolver resolve)
    : resolve_(resolve != nullptr ? resolve : &ResolveHostIpv4) {
  mu_.Init();
}

FCClusterConf::~FCClusterConf() { mu_.Destroy(); }

int FCClusterConf::Load(const std::string& defaultName, const std::string& listPath) {
  if (!defaultName.empty()) AddClusterFromUri(defaultName.c_str());
  FILE* f = std::fopen(listPath.c_str(), "re");
  if (f == nullptr) {
    int err = errno != 0 ? errno : ErrIo;
    if (err == ENOENT) {
      VORN_TRACE(TraceLevel::Warn, "File %s not found", listPath.c_str());
      return 0;
    }
    // Out of descriptors or memory, say: the list is there, and an empty
    // registry would stand for it until the process ends.
    VORN_TRACE(TraceLevel::Error, "error opening %s, err: %s", listPath.c_str(), ErrorString(err));
    return err;
  }
  std::string line;
  bool tooLong = false;
  while (ReadListLine(f, &line, &tooLong)) {
    if (tooLong) {
      VORN_TRACE(TraceLevel::Warn, "Skipping a line of more than %lld characters in %s",
                 static_cast<long long>(kClusterLineBufSize - 1), listPath.c_str());
      continue;
    }
    size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos || line[start] == '#') continue;
    AddClusterLine(line.c_str() + start);
  }
  const int readErr = std::ferror(f) ? (errno != 0 ? errno : ErrIo) : 0;
  std::fclose(f);
  if (readErr != 0) {
    VORN_TRACE(TraceLevel::Error, "error reading %s, err: %s", listPath.c_str(),
               ErrorString(readErr));
    return readErr;
  }
  AddClusterHostPort(kLoopbackHost, kDefaultCldbPort);
  return 0;
}

int FCClusterConf::LoadFromInstallation(const std::vector<CoreSiteProperty>& coreSite) {
  return Load(CoreSiteValue(coreSite, kDefaultNameKey), VornConfPath(kClusterListFile));
}

ClusterEntry* FCClusterConf::Append(ClusterLine line) {
  auto e = std::make_unique<ClusterEntry>();
  e->name = std::move(line.name);
  e->cldbs = std::move(line.cldbs);
  e->createMu.Init();
  ClusterEntry* raw = e.get();
  port::MutexLock l(&mu_);
  entries_.push_back(std::move(e));
  return raw;
}

ClusterEntry* FCClusterConf::AddClusterLine(const char* line) {
  if (line == nullptr) return nullptr;
  ClusterLine parsed;
  if (!ParseClusterLine(line, resolve_, &parsed)) return nullptr;
  return Append(std::move(parsed));
}

int FCClusterConf::HostPortLine(const char* host, int port, ClusterLine* out) const {
  // Built from the parts, never printed into a line and parsed again: a
  // host text must not add CLDBs, options or a port of its own.
  *out = ClusterLine();
  CldbEntry cldb;
  int rc = HostPortCldb(host, port, resolve_, &cldb);
  if (rc != 0) return rc;
  out->name = std::string(host) + ":" + std::to_string(port);
  out->cldbs.push_back(std::move(cldb));
  SetClusterOptionsParsed();
  return 0;
}

ClusterEntry* FCClusterConf::AddClusterHostPort(const char* host, int port, int* err) {
  ClusterLine parsed;
  int rc = HostPortLine(host, port, &parsed);
  if (err != nullptr) *err = rc;
  if (rc != 0) return nullptr;
  return Append(std::move(parsed));
}

ClusterEntry* FCClusterConf::FindOrAddHostPort(const char* host, uint16_t port, int* err) {
  if (err != nullptr) *err = 0;
  if (!IsHostText(host)) {
    if (err != nullptr) *err = ErrInvalid;
    return nullptr;
  }
  ClusterEntry* e = FindByHostPort(host, port);
  if (e != nullptr) return e;
  // The look-up of a host name runs without the lock; the second search
  // and the append run under it.
  ClusterLine parsed;
  int rc = HostPortLine(host, port, &parsed);
  if (rc != 0) {
    if (err != nullptr) *err = rc;
    return nullptr;
  }
  port::MutexLock l(&mu_);
  e = FindByHostPort(host, port);
  return e != nullptr ? e : Append(std::move(parsed));
}

int FCClusterConf::AddClusterFromUri(const char* uri) {
  std::string host;
  int port = 0;
  int rc = ParseVornUri(uri, &host, &port);
  if (rc != 0) return rc;
  if (!host.empty()) AddClusterHostPort(host.c_str(), port);
  return 0;
}

ClusterEntry* FCClusterConf::DefaultEntry() const {
  port::MutexLock l(&mu_);
  return entries_.empty() ? nullptr : entries_.front().get();
}

std::string FCClusterConf::DefaultClusterName() const {
  ClusterEntry* e = DefaultEntry();
  return e != nullptr ? e->name : std::string();
}

ClusterEntry* FCClusterConf::FindByName(const char* name) const {
  if (name == nullptr) return nullptr;
  port::MutexLock l(&mu_);
  for (const auto& e : entries_) {
    if (strcasecmp(e->name.c_str(), name) == 0) return e.get();
  }
  return nullptr;
}

ClusterEntry* FCClusterConf::FindByHostPort(const char* host, uint16_t port) const {
  if (host == nullptr) return nullptr;
  uint32_t ip = 0;
  bool isIp = ParseIpv4(host, &ip);
  port::MutexLock l(&mu_);
  for (const auto& e : entries_) {
    for (const CldbEntry& c : e->cldbs) {
      if (port != 0 && port != c.port) continue;
      if (!c.hostName.empty() && strcasecmp(c.hostName.c_str(), host) == 0) return e.get();
      if (isIp && c.HasIp(ip)) return e.get();
    }
  }
  return nullptr;
}

std::vector<uint64_t> FCClusterConf::GetCldbList(const ClusterEntry& entry) {
  std::vector<uint64_t> list;
  for (const CldbEntry& c : entry.cldbs) {
    list.push_back((static_cast<uint64_t>(c.addresses[0]) << 32) | static_cast<uint16_t>(c.port));
  }
  return list;
}

void FCClusterConf::SetClient(ClusterEntry* entry, VrnClient* client) {
  port::MutexLock l(&mu_);
  entry->client.store(client);
}

size_t FCClusterConf::size() const {
  port::MutexLock l(&mu_);
  return entries_.size();
}

ClusterEntry* FCClusterConf::at(size_t i) const {
  port::MutexLock l(&mu_);
  return i < entries_.size() ? entries_[i].get() : nullptr;
}

VrnClient* ClientForEntry(FCClusterConf* conf, ClusterEntry* entry, bool disableNameCache,
                          int* err) {
  if (err != nullptr) *err = 0;
  if (conf == nullptr || entry == nullptr) return nullptr;
  VrnClient* c = entry->client.load();
  if (c != nullptr) return c;
  port::MutexLock l(&entry->createMu);
  c = entry->client.load();
  if (c != nullptr) return c;
  std::vector<uint64_t> cldbs = FCClusterConf::GetCldbList(*entry);
  if (cldbs.empty()) return nullptr;
  c = CreateVrnClient(entry->name.c_str(), cldbs.data(), static_cast<int>(cldbs.size()), 0, 0, 0,
                      nullptr, nullptr, disableNameCache);
  if (c == nullptr) {
    if (err != nullptr) *err = errno != 0 ? errno : ErrIo;
    return nullptr;
  }
  conf->SetClient(entry, c);
  return c;
}

}  // namespace fs
}  // namespace vorn
