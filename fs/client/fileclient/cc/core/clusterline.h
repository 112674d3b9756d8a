// The cluster list file "vorn-clusters.conf": one cluster a line,
//   <name> [<option key>=<value> | <CLDB entry>]...
// tokens separated by runs of spaces (no other white space separates). A
// CLDB entry is up to 5 addresses joined by ";", each [<label>,]<host>[:<port>];
// the port (7222 unless given) belongs to the whole entry, a later one
// replacing an earlier one. Options go to the security layer's per-cluster
// table as they are met; a refused option rejects the line. A line keeps at
// most 12 CLDB entries and is a cluster only with at least one entry that
// has a usable address.
//
// Pure functions apart from the option table and the host-name look-up;
// any thread.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_FCCLUSTERCONF_CLUSTERLINE_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_FCCLUSTERCONF_CLUSTERLINE_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vorn {
namespace fs {

constexpr char kClusterListFile[] = "vorn-clusters.conf";
constexpr int kDefaultCldbPort = 7222;
constexpr int kMaxCldbAddresses = 5;
constexpr int kMaxCldbEntries = 12;
// Lines are read into buffers of this size; a line that does not fit is
// skipped whole rather than parsed in pieces.
constexpr int kClusterLineBufSize = 4096;

// One CLDB of a cluster line.
struct CldbEntry {
  std::string hostName;                        // the label or the host name; empty when none
  uint32_t addresses[kMaxCldbAddresses] = {};  // IPv4, host byte order
  int addressCount = 0;
  int port = kDefaultCldbPort;

  bool HasIp(uint32_t ip) const;
};

struct ClusterLine {
  std::string name;
  std::vector<CldbEntry> cldbs;  // in line order, each with an address
};

// Resolves a host name to its first IPv4 address (host byte order). 0 when
// it did, 113 (EHOSTUNREACH) for a name that does not resolve, 11 (EAGAIN)
// when the resolver could not answer just now (the name may well resolve on
// the next try); throws std::bad_alloc when the look-up ran out of memory,
// which says nothing about the name either.
using HostResolver = int (*)(const char* host, uint32_t* ip);
// The system's look-up.
int ResolveHostIpv4(const char* host, uint32_t* ip);
// What a failed getaddrinfo code says about the name, as ResolveHostIpv4
// returns it (throws std::bad_alloc for EAI_MEMORY).
int HostLookupFailure(int gaiCode);

// A dotted quad and nothing else: four decimal numbers 0..255. Anything
// else (out-of-range parts, a sign, trailing text) is not an address but
// may be a host name.
bool ParseIpv4(const char* text, uint32_t* ip);

// A host as a connect or a URI names one: a dotted quad, or a host name of
// labels of letters, digits, '-' and '_' joined by single '.' (1 to 63
// characters each, 253 in all, one final '.' allowed) whose last label is
// not all digits and that is not a number in another form ("10.1",
// "0x7f000001"). Anything else (':', ',', ';', blanks, brackets, ...) is
// no host.
bool IsHostText(const char* text);

// The entry of one CLDB at host and port (0: the default port), built from
// the host's text without parsing it as a line: the host name is kept for
// look-ups by name, a name is resolved with resolve. 0, 22 for a text that
// IsHostText refuses, 113 (EHOSTUNREACH) for a name that does not resolve
// (or the address 0), or 11 (EAGAIN) for one the resolver could not look up
// just now.
int HostPortCldb(const char* host, int port, HostResolver resolve, CldbEntry* entry);

// Parses one CLDB token into *entry. Addresses that yield nothing (a name
// that does not resolve, a port outside 1..65535) are skipped. 0, or the
// resolver's code (EAGAIN) when a name could not be looked up just now.
int ParseCldbToken(const std::string& token, HostResolver resolve, CldbEntry* entry);

// Parses a line whose line end is already removed. True with *out filled
// when it is a cluster. The caller has skipped comments and empty lines.
// A line whose option could not be stored for lack of memory, or one of
// whose host names the resolver could not look up just now, is no cluster
// and sets *lineError (when given) to ENOMEM or EAGAIN: what the line
// configures (say, that the cluster is secure, or where its CLDBs are) is
// then not known. Any other allocation that fails throws std::bad_alloc.
bool ParseClusterLine(const char* line, HostResolver resolve, ClusterLine* out,
                      int* lineError = nullptr);

// Reads the next line of f into *line without its line end. False at end
// of file. *tooLong is set for a line longer than kClusterLineBufSize - 1
// characters, which has been consumed whole.
bool ReadListLine(FILE* f, std::string* line, bool* tooLong);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_FCCLUSTERCONF_CLUSTERLINE_H_
