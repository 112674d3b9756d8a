#include "fs/client/fileclient/cc/core/clusterline.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "baseutils/src/cc/clusteroptions.h"
#include "fs/common/errors.h"

namespace vorn {
namespace fs {

namespace {

constexpr int kMaxPort = 65535;
constexpr size_t kMaxHostNameLen = 253;
constexpr size_t kMaxHostLabelLen = 63;

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find(sep, i);
    if (j == std::string::npos) j = text.size();
    if (j > i) parts.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// One address of a CLDB token into the entry's next slot. True when the
// slot got an address; a name the resolver could not look up just now sets
// *lookupError to its code.
bool AddAddress(const std::string& piece, HostResolver resolve, CldbEntry* entry,
                int* lookupError) {
  std::string label;
  std::string addr = piece;
  size_t comma = piece.find(',');
  if (comma != std::string::npos) {
    label = piece.substr(0, comma);
    addr = piece.substr(comma + 1);
  }
  std::string host = addr;
  size_t colon = addr.find(':');
  if (colon != std::string::npos) {
    host = addr.substr(0, colon);
    long port = std::strtol(addr.c_str() + colon + 1, nullptr, 10);
    // A port that does not fit 16 bits would name another server once cut.
    if (port > kMaxPort) return false;
    if (port > 0) entry->port = static_cast<int>(port);
  }
  if (host.empty()) return false;
  uint32_t ip = 0;
  if (ParseIpv4(host.c_str(), &ip)) {
    if (!label.empty()) entry->hostName = label;
  } else {
    entry->hostName = host;
    if (resolve == nullptr) return false;
    const int rc = resolve(host.c_str(), &ip);
    if (rc != 0) {
      if (rc != ErrHostUnreachable) *lookupError = rc;
      return false;
    }
  }
  if (ip == 0) return false;
  entry->addresses[entry->addressCount++] = ip;
  return true;
}

}  // namespace

bool CldbEntry::HasIp(uint32_t ip) const {
  for (int i = 0; i < addressCount; i++) {
    if (addresses[i] == ip) return true;
  }
  return false;
}

int HostLookupFailure(int gaiCode) {
  switch (gaiCode) {
    // A name the resolver had no memory for may well resolve: it must not
    // be dropped as one that does not.
    case EAI_MEMORY:
      throw std::bad_alloc();
    // The name servers did not answer, or the look-up itself failed (out of
    // descriptors, say): nothing was learnt about the name.
    case EAI_AGAIN:
    case EAI_SYSTEM:
      return ErrAgain;
    default:
      return ErrHostUnreachable;
  }
}

int ResolveHostIpv4(const char* host, uint32_t* ip) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host, nullptr, &hints, &res);
  if (rc != 0) return HostLookupFailure(rc);
  if (res == nullptr) return ErrHostUnreachable;
  const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
  *ip = ntohl(sin->sin_addr.s_addr);
  freeaddrinfo(res);
  return 0;
}

bool ParseIpv4(const char* text, uint32_t* ip) {
  // inet_pton takes exactly four decimal parts of 0..255 and nothing more.
  in_addr a;
  if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return false;
  *ip = ntohl(a.s_addr);
  return true;
}

bool IsHostText(const char* text) {
  if (text == nullptr || text[0] == '\0') return false;
  uint32_t ip = 0;
  if (ParseIpv4(text, &ip)) return true;
  const size_t n = std::strlen(text);
  if (n > kMaxHostNameLen + 1 || (n == kMaxHostNameLen + 1 && text[n - 1] != '.')) return false;
  size_t label = 0;
  bool digitsOnly = true;  // the last label so far
  bool lastDigitsOnly = true;
  for (size_t i = 0; i < n; i++) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '.') {
      // Empty labels ("a..b", ".a") name nothing; a final '.' is the root.
      if (label == 0) return false;
      lastDigitsOnly = digitsOnly;
      label = 0;
      digitsOnly = true;
      continue;
    }
    const bool digit = c >= '0' && c <= '9';
    const bool alnum = digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && c != '-' && c != '_') return false;
    if (!digit) digitsOnly = false;
    if (++label > kMaxHostLabelLen) return false;
  }
  if (label > 0) lastDigitsOnly = digitsOnly;
  // A name's last label is never a number ("10.1.1.256" is no address and
  // no name), and the resolver reads "10.1" or "0x7f000001" as addresses:
  // numbers in forms other than the dotted quad are refused, not looked up.
  if (lastDigitsOnly) return false;
  in_addr a;
  return inet_aton(text, &a) == 0;
}

int HostPortCldb(const char* host, int port, HostResolver resolve, CldbEntry* entry) {
  *entry = CldbEntry();
  if (!IsHostText(host)) return ErrInvalid;
  if (port > 0 && port <= kMaxPort) entry->port = port;
  uint32_t ip = 0;
  if (!ParseIpv4(host, &ip)) {
    entry->hostName = host;
    if (resolve == nullptr) return ErrHostUnreachable;
    const int rc = resolve(host, &ip);
    if (rc != 0) return rc;
  }
  if (ip == 0) return ErrHostUnreachable;
  entry->addresses[0] = ip;
  entry->addressCount = 1;
  return 0;
}

int ParseCldbToken(const std::string& token, HostResolver resolve, CldbEntry* entry) {
  *entry = CldbEntry();
  int lookupError = 0;
  for (const std::string& piece : Split(token, ';')) {
    if (entry->addressCount >= kMaxCldbAddresses) break;
    AddAddress(piece, resolve, entry, &lookupError);
  }
  return lookupError;
}

bool ParseClusterLine(const char* line, HostResolver resolve, ClusterLine* out,
                      int* lineError) {
  *out = ClusterLine();
  std::vector<std::string> tokens = Split(line, ' ');
  if (tokens.empty()) return false;
  out->name = tokens[0];
  for (size_t i = 1; i < tokens.size(); i++) {
    const std::string& t = tokens[i];
    if (t.find('=') != std::string::npos) {
      // The option call cuts its token in place.
      std::vector<char> copy(t.begin(), t.end());
      copy.push_back('\0');
      const int rc = SetClusterOptionFromConf(out->name.c_str(), copy.data());
      if (rc != 0) {
        if (rc == ErrNoMemory && lineError != nullptr) *lineError = ErrNoMemory;
        out->cldbs.clear();
        return false;
      }
      continue;
    }
    if (static_cast<int>(out->cldbs.size()) >= kMaxCldbEntries) continue;
    CldbEntry e;
    const int lookupError = ParseCldbToken(t, resolve, &e);
    if (lookupError != 0) {
      // An address not known yet may be the CLDB that answers: the line
      // is not known, which is no line without a cluster.
      if (lineError != nullptr) *lineError = lookupError;
      out->cldbs.clear();
      return false;
    }
    if (e.addressCount > 0) out->cldbs.push_back(e);
  }
  if (out->cldbs.empty()) return false;
  SetClusterOptionsParsed();
  return true;
}

bool ReadListLine(FILE* f, std::string* line, bool* tooLong) {
  char buf[kClusterLineBufSize];
  line->clear();
  *tooLong = false;
  bool any = false;
  while (std::fgets(buf, sizeof(buf), f) != nullptr) {
    any = true;
    size_t n = std::strlen(buf);
    bool ended = n > 0 && buf[n - 1] == '\n';
    if (ended) buf[--n] = '\0';
    if (ended && n > 0 && buf[n - 1] == '\r') buf[--n] = '\0';
    if (!*tooLong) line->append(buf, n);
    if (static_cast<int>(line->size()) > kClusterLineBufSize - 1) {
      *tooLong = true;
      line->clear();
    }
    if (ended) break;
  }
  return any;
}

}  // namespace fs
}  // namespace vorn
