// FCClusterConf: the C API's registry of clusters. Built once by the C
// API's start from core-site.xml's fs.default.name, the cluster list file
// and a loopback entry, in that order; the first entry is the default
// cluster. Connects to hosts that no entry knows append entries later.
// Entries are never removed or changed, except that each is bound once to
// the client object that every later connect returns; both live until the
// process ends.
//
// Any thread. The registry's mutex guards the list and the bindings;
// parsing, host-name look-ups and client creation run without it.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_FCCLUSTERCONF_FCCLUSTERCONF_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_FCCLUSTERCONF_FCCLUSTERCONF_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/clusterline.h"
#include "fs/client/fileclient/cc/core/coresite.h"
#include "fs/common/port/mutex.h"

namespace vorn {
namespace fs {

class VrnClient;

struct ClusterEntry {
  std::string name;
  std::vector<CldbEntry> cldbs;
  std::atomic<VrnClient*> client{nullptr};
  // Serialises the creation of this entry's client, so that racing first
  // connects end with one client.
  port::Mutex createMu;
};

// The loopback entry that follows the clusters of the file.
constexpr char kLoopbackHost[] = "127.0.0.1";

class FCClusterConf {
 public:
  // An empty registry; `resolve` looks host names up (the system's when
  // null). Load fills it as the start does.
  explicit FCClusterConf(HostResolver resolve = nullptr);
  FCClusterConf(const FCClusterConf&) = delete;
  FCClusterConf& operator=(const FCClusterConf&) = delete;
  // Entries and their clients are kept for the life of the process; the
  // destructor exists for tests and frees the entries only.
  ~FCClusterConf();

  // The start's build: the entry of defaultName (a vornfs URI, may be
  // empty), then every cluster of the list file at listPath, then the
  // loopback entry when the file was read. A line that is no cluster is
  // skipped. 0, also for a missing file (logged at WARN: no clusters
  // configured); else the errno of why a file that exists could not be
  // opened or read, ENOMEM when an entry it configures could not be made,
  // or EAGAIN when one of its hosts could not be looked up just now (logged
  // at ERROR), with the registry to be dropped.
  int Load(const std::string& defaultName, const std::string& listPath);
  // The same with the installation's cluster list file and the default
  // name that core-site.xml's properties give.
  int LoadFromInstallation(const std::vector<CoreSiteProperty>& coreSite);

  // Parses a line (no line end) and appends its entry; null when the line
  // is not a cluster (*err, may be null, 0) or when memory ran out on the
  // way or a host could not be looked up just now (*err ENOMEM or EAGAIN;
  // nothing appended).
  ClusterEntry* AddClusterLine(const char* line, int* err = nullptr);
  // Appends the entry "<host>:<port>" with the one CLDB host:port (port 0:
  // the default port). Null, with *err (may be null) 22 for a host that is
  // no host name or dotted quad (IsHostText), 113 for a name that does
  // not resolve, 11 for one the resolver could not look up just now, or
  // ENOMEM (nothing appended).
  ClusterEntry* AddClusterHostPort(const char* host, int port, int* err = nullptr);
  // The entry FindByHostPort finds, else a new one as AddClusterHostPort
  // makes it; racing callers for one host and port get one entry, and so
  // do later ones. Failures as for AddClusterHostPort.
  ClusterEntry* FindOrAddHostPort(const char* host, uint16_t port, int* err = nullptr);
  // 0 when uri is a vornfs URI (an entry is added when it names a host
  // that is a host name or an address that resolves, with port 7222 when
  // it gives none or one not above 0); 22 when it does not parse or has
  // another scheme; ENOMEM when memory ran out, EAGAIN when the resolver
  // could not look the host up just now (nothing added).
  int AddClusterFromUri(const char* uri);

  ClusterEntry* DefaultEntry() const;
  // "" when the registry is empty.
  std::string DefaultClusterName() const;
  // Names compare ignoring case.
  ClusterEntry* FindByName(const char* name) const;
  // The first entry with a CLDB of that port (0: any port) whose host name
  // equals host ignoring case, or, when host is a dotted quad, one of
  // whose addresses it is.
  ClusterEntry* FindByHostPort(const char* host, uint16_t port) const;
  // The first address of each CLDB of the entry, ip << 32 | port.
  static std::vector<uint64_t> GetCldbList(const ClusterEntry& entry);
  void SetClient(ClusterEntry* entry, VrnClient* client);

  size_t size() const;
  ClusterEntry* at(size_t i) const;

 private:
  // Load but for its allocations failing, which throw.
  int LoadEntries(const std::string& defaultName, const std::string& listPath);
  ClusterEntry* Append(ClusterLine line);
  // The line of one host and port; 0 or the failure of HostPortCldb.
  int HostPortLine(const char* host, int port, ClusterLine* out) const;

  HostResolver resolve_;
  mutable port::Mutex mu_;
  // Only appended; entries never move, so their addresses stay valid.
  std::vector<std::unique_ptr<ClusterEntry>> entries_;
};

// A URI of the scheme vornfs (the scheme's first six characters, any
// case): 0 with its host ("" when it has none) and its port (7222 when it
// gives none or one not above 0); 22 when it does not parse, has another
// scheme or no scheme, or a port past 65535; ENOMEM when the URI parser
// ran out of memory (a copy that fails throws std::bad_alloc).
int ParseVornUri(const char* text, std::string* host, int* port);

// The entry's client, created with the entry's name and CLDB list on first
// use (disableNameCache as the C API's configuration says); null when it
// cannot be created, with *err (may be null) the creation's code
// (positive; 0 without an entry).
VrnClient* ClientForEntry(FCClusterConf* conf, ClusterEntry* entry, bool disableNameCache,
                          int* err = nullptr);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_FCCLUSTERCONF_FCCLUSTERCONF_H_
