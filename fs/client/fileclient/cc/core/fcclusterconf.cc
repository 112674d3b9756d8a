#include "fs/client/fileclient/cc/core/fcclusterconf.h"

#include <strings.h>
#include <uriparser/Uri.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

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

// Frees a parsed URI's members however its reading ends.
class ParsedUri {
 public:
  ParsedUri() = default;
  ParsedUri(const ParsedUri&) = delete;
  ParsedUri& operator=(const ParsedUri&) = delete;
  ~ParsedUri() {
    if (parsed_) uriFreeUriMembersA(&uri_);
  }
  // 0, 22 for a text that is no URI, or ENOMEM.
  int Parse(const char* text) {
    const char* errorPos = nullptr;
    const int rc = uriParseSingleUriA(&uri_, text, &errorPos);
    if (rc == URI_ERROR_MALLOC) return ErrNoMemory;
    if (rc != URI_SUCCESS) return ErrInvalid;
    parsed_ = true;
    return 0;
  }
  const UriUriA& uri() const { return uri_; }

 private:
  UriUriA uri_;
  bool parsed_ = false;
};

// A list that is there but could not be taken whole: logged, and its code.
int ReadFailed(const std::string& path, int err) {
  VORN_TRACE(TraceLevel::Error, "error reading %s, err: %s", path.c_str(), ErrorString(err));
  return err;
}

}  // namespace

int ParseVornUri(const char* text, std::string* host, int* port) {
  host->clear();
  *port = kDefaultCldbPort;
  if (text == nullptr) return ErrInvalid;
  ParsedUri parsed;
  int rc = parsed.Parse(text);
  if (rc != 0) return rc;
  const UriUriA& uri = parsed.uri();
  std::string scheme = Range(uri.scheme);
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
  return rc;
}

FCClusterConf::FCClusterConf(HostResolver resolve)
    : resolve_(resolve != nullptr ? resolve : &ResolveHostIpv4) {
  mu_.Init();
}

FCClusterConf::~FCClusterConf() { mu_.Destroy(); }

int FCClusterConf::Load(const std::string& defaultName, const std::string& listPath) {
  // A registry that silently lacks a configured cluster sends its opens to
  // another cluster: a start out of memory fails, and runs again later.
  try {
    return LoadEntries(defaultName, listPath);
  } catch (const std::bad_alloc&) {
    return ReadFailed(listPath, ErrNoMemory);
  }
}

int FCClusterConf::LoadEntries(const std::string& defaultName, const std::string& listPath) {
  // Only a name that is no vornfs URI or names no usable host adds nothing.
  // A default name not known yet (memory, the resolver) fails the start.
  if (!defaultName.empty()) {
    const int rc = AddClusterFromUri(defaultName.c_str());
    if (rc == ErrNoMemory || rc == ErrAgain) {
      VORN_TRACE(TraceLevel::Error, "error adding %s, err: %s", defaultName.c_str(),
                 ErrorString(rc));
      return rc;
    }
  }
  // Closed however the reading ends.
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(listPath.c_str(), "re"), &std::fclose);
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
  while (ReadListLine(f.get(), &line, &tooLong)) {
    if (tooLong) {
      VORN_TRACE(TraceLevel::Warn, "Skipping a line of more than %lld characters in %s",
                 static_cast<long long>(kClusterLineBufSize - 1), listPath.c_str());
      continue;
    }
    size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos || line[start] == '#') continue;
    int err = 0;
    if (AddClusterLine(line.c_str() + start, &err) == nullptr && err != 0) {
      return ReadFailed(listPath, err);
    }
  }
  const int readErr = std::ferror(f.get()) ? (errno != 0 ? errno : ErrIo) : 0;
  f.reset();
  if (readErr != 0) return ReadFailed(listPath, readErr);
  // The loopback address always makes an entry, but for memory.
  int err = 0;
  if (AddClusterHostPort(kLoopbackHost, kDefaultCldbPort, &err) == nullptr) {
    return ReadFailed(listPath, err);
  }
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

ClusterEntry* FCClusterConf::AddClusterLine(const char* line, int* err) {
  int rc = 0;
  ClusterEntry* e = nullptr;
  if (line != nullptr) {
    try {
      ClusterLine parsed;
      if (ParseClusterLine(line, resolve_, &parsed, &rc)) e = Append(std::move(parsed));
    } catch (const std::bad_alloc&) {
      rc = ErrNoMemory;
    }
  }
  if (err != nullptr) *err = rc;
  return e;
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
  int rc = 0;
  ClusterEntry* e = nullptr;
  try {
    ClusterLine parsed;
    rc = HostPortLine(host, port, &parsed);
    if (rc == 0) e = Append(std::move(parsed));
  } catch (const std::bad_alloc&) {
    rc = ErrNoMemory;
  }
  if (err != nullptr) *err = rc;
  return e;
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
  int rc = 0;
  try {
    ClusterLine parsed;
    rc = HostPortLine(host, port, &parsed);
    if (rc == 0) {
      port::MutexLock l(&mu_);
      e = FindByHostPort(host, port);
      if (e == nullptr) e = Append(std::move(parsed));
    }
  } catch (const std::bad_alloc&) {
    rc = ErrNoMemory;
  }
  if (err != nullptr) *err = rc;
  return e;
}

int FCClusterConf::AddClusterFromUri(const char* uri) {
  try {
    std::string host;
    int port = 0;
    const int rc = ParseVornUri(uri, &host, &port);
    if (rc != 0 || host.empty()) return rc;
    int err = 0;
    AddClusterHostPort(host.c_str(), port, &err);
    // A host that is refused or does not resolve adds nothing, and is no
    // failure of the URI; one not known yet (memory, the resolver) is.
    return err == ErrNoMemory || err == ErrAgain ? err : 0;
  } catch (const std::bad_alloc&) {
    return ErrNoMemory;
  }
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
