/*
 * Keeps security options per cluster as text, in one linked list per option key, and falls back to
 * a constant table for options that were not set. A set turns the name into a key, checks the text
 * against the key's type and links a new record. A read first makes sure the options are parsed,
 * running the installed loader if needed, then looks up the record and, for typed reads, parses
 * its text anew. The lists are guarded by g_SecurityMutex, while the parsed flag and the loader
 * pointer are atomics. The free functions at the end feed the process's Security object.
 */
#include "baseutils/src/cc/clusteroptions.h"

#include <strings.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "baseutils/src/cc/security.h"

namespace vorn {
namespace fs {

namespace {

std::atomic<ClusterOptionsLoader> g_OptionsLoader{nullptr};

// Whether the options are read, after the library's reader had its turn:
// a read asked for before anything read the cluster list waits for it
// instead of answering without it.
bool ReadOptions(const ClusterOptions& o) {
  if (o.IsParsed()) return true;
  // Callers come here before they take g_SecurityMutex, so a loader that stores options through
  // SetClusterOption can lock it itself. The loader's result is dropped: only o's own flag, read
  // again below, decides.
  const ClusterOptionsLoader load = g_OptionsLoader.load(std::memory_order_acquire);
  if (load != nullptr) load();
  return o.IsParsed();
}

}  // namespace

void SetClusterOptionsLoader(ClusterOptionsLoader loader) {
  // Pairs with the acquire load in ReadOptions, so a thread that sees the pointer also sees what
  // was written before it was installed.
  g_OptionsLoader.store(loader, std::memory_order_release);
}

// Rows are indexed by key, so their order must follow ClusterOptionKey. Bool and port defaults
// must pass ParseValue, because the typed reads assert on the result. The last column is the
// overridable flag; with 0, the first value stored for a cluster stays.
const ClusterOptionDef g_ClusterOptionDefs[OpMaxKeyType + 1] = {
    {OpSecure, boolType, "secure", "false", 0},
    {OpCldbHttpsPort, intType, "cldbHttpsPort", "7443", 0},
    {OpKerberosEnable, boolType, "kerberosEnable", "false", 0},
    {OpDisableReplayDetection, boolType, "disableReplayDetection", "false", 0},
    {OpCldbPrincipal, stringType, "cldbPrincipal", "", 0},
    {OpMaxKeyType, endType, "", "", 0},
};

ClusterOptions::ClusterOptions() {
  // The array has no initializer in the class; without this loop the list walks would start from
  // indeterminate pointers.
  for (auto& h : heads_) h = nullptr;
}

ClusterOptions::~ClusterOptions() {
  for (auto& h : heads_) {
    while (h != nullptr) {
      ClusterOptionRecord* dead = h;
      // The link is read before the record that holds it is deleted. No lock is taken, so no other
      // thread may still be using the object.
      h = dead->next;
      delete dead;
    }
  }
}

int ClusterOptions::KeyOfName(const char* name) {
  if (name == nullptr) return -1;
  // The end row is left out, so a key returned from here is a valid index into heads_.
  for (int k = 0; k < OpMaxKeyType; k++) {
    if (strcasecmp(name, g_ClusterOptionDefs[k].name) == 0) return k;
  }
  return -1;
}

int ClusterOptions::ParseValue(int key, const char* text) {
  if (key < 0 || key >= OpMaxKeyType || text == nullptr) return -1;
  switch (g_ClusterOptionDefs[key].type) {
    case boolType:
      if (strcasecmp(text, "false") == 0) return 0;
      if (strcasecmp(text, "true") == 0) return 1;
      return -1;
    case intType: {
      // The range check below is the port's own; another intType key would get -1 until it has its
      // own case.
      if (key != OpCldbHttpsPort) return -1;
      // Read as the C runtime reads a number: leading blanks and a sign,
      // then digits up to the first other character ("8443abc" is 8443).
      // Text without any digit is not a port.
      char* end = nullptr;
      // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
      // make a good port look invalid.
      errno = 0;
      long v = std::strtol(text, &end, 10);
      if (end == text || errno == ERANGE) return -1;
      // Checked while still a long, before the narrowing cast: 65535 passes, 65536 gives -1.
      if (v < 0 || v > MAX_PORT_NO) return -1;
      return static_cast<int>(v);
    }
    default:
      return -1;
  }
}

bool ClusterOptions::IsValidValue(int key, const char* text) {
  if (key < 0 || key >= OpMaxKeyType || text == nullptr) return false;
  // Strings must be accepted before ParseValue is asked, since it answers -1 for them.
  if (g_ClusterOptionDefs[key].type == stringType) return true;
  return ParseValue(key, text) >= 0;
}

ClusterOptionRecord* ClusterOptions::GetRecord(const char* cluster, int key) {
  assert(cluster && (key >= 0) && (key < OpMaxKeyType));
  for (ClusterOptionRecord* r = heads_[key]; r != nullptr; r = r->next) {
    assert(r->key == key);
    // Compared with case, unlike option names: "c1" and "C1" have separate records.
    if (r->cluster == cluster) return r;
  }
  return nullptr;
}

int ClusterOptions::SetClusterOption(const char* cluster, const char* name, const char* value) {
  if (cluster == nullptr || name == nullptr || value == nullptr) {
    std::fprintf(stderr, "Invalid Option. Either clusterName or key or value is NULL\n");
    return kSecInvalid;
  }
  SetParsed();
  int key = KeyOfName(name);
  if (key < 0) {
    std::fprintf(stderr, "Invalid Option %s=%s for cluster: %s\n", name, value, cluster);
    return kSecInvalid;
  }
  // Held over both lookup and insertion, so two threads setting the same option cannot each add a
  // record.
  port::MutexLock l(&g_SecurityMutex);
  ClusterOptionRecord* r = GetRecord(cluster, key);
  if (r == nullptr) {
    if (!IsValidValue(key, value)) {
      std::fprintf(stderr, "Invalid Option %s=%s for cluster: %s\n", name, value, cluster);
      return kSecInvalid;
    }
    try {
      // The new record goes in front of the old head. If the allocation throws, heads_[key] has
      // not been assigned and the list is unchanged.
      heads_[key] = new ClusterOptionRecord{key, value, cluster, heads_[key]};
    } catch (const std::bad_alloc&) {
      std::fprintf(stderr, "Not enough memory\n");
      return kSecNoMemory;
    }
    return 0;
  }
  if (g_ClusterOptionDefs[key].overridable) {
    if (!IsValidValue(key, value)) {
      std::fprintf(stderr, "Invalid Option %s=%s for cluster: %s\n", name, value, cluster);
      return kSecInvalid;
    }
    r->value = value;
    return 0;
  }
  // Compares text, not parsed numbers: with "8443" stored, "08443" is refused although both parse
  // to 8443.
  if (strcasecmp(r->value.c_str(), value) == 0) return 0;
  std::fprintf(stderr,
               "Invalid Option, record already found, cannot override %s=%s for cluster: %s\n",
               name, value, cluster);
  return kSecInvalid;
}

int ClusterOptions::GetClusterOption(const char* cluster, const char* name, char* buf, int len) {
  if (cluster == nullptr || name == nullptr || buf == nullptr) {
    std::fprintf(stderr, "Invalid Option. Either clusterName or key or value is NULL\n");
    return kSecInvalid;
  }
  if (!ReadOptions(*this)) {
    std::fprintf(stderr, "Error: GetClusterOption called without parsing Conf file\n");
    return kSecInvalid;
  }
  int key = KeyOfName(name);
  if (key < 0) {
    std::fprintf(stderr, "Invalid Key, cluster:%s, key:%s\n", cluster, name);
    return kSecInvalid;
  }
  // Held until the copy is done, because v may point into the record's string.
  port::MutexLock l(&g_SecurityMutex);
  ClusterOptionRecord* r = GetRecord(cluster, key);
  const char* v = r != nullptr ? r->value.c_str() : g_ClusterOptionDefs[key].defaultValue;
  int need = static_cast<int>(std::strlen(v)) + 1;
  // Checked before anything is written, so buf keeps its content on failure; a negative len also
  // ends here.
  if (len < need) {
    std::fprintf(stderr, "The size of buffer provided = %d is less than required = %d\n", len,
                 need);
    return kSecNoMemory;
  }
  std::memcpy(buf, v, static_cast<size_t>(need));
  return 0;
}

int ClusterOptions::GetIntValue(const char* cluster, int key) {
  if (cluster == nullptr) {
    std::fprintf(stderr, "GetIntValue Error: clusterName is NULL\n");
    return -1;
  }
  if (!ReadOptions(*this)) {
    std::fprintf(stderr, "Error: GetIntValue called without parsing Conf file\n");
    return -1;
  }
  port::MutexLock l(&g_SecurityMutex);
  ClusterOptionRecord* r = GetRecord(cluster, key);
  int v = ParseValue(key, r != nullptr ? r->value.c_str() : g_ClusterOptionDefs[key].defaultValue);
  // Only valid values are ever stored.
  assert(v >= 0);
  return v;
}

bool ClusterOptions::BoolOption(const char* cluster, int key, const char* who) {
  // Caught here because GetIntValue answers -1 for a null cluster as well as for unparsed options,
  // and only the latter may turn into the default.
  if (cluster == nullptr) {
    std::fprintf(stderr, "%s Error: clusterName is NULL\n", who);
    return false;
  }
  int v = GetIntValue(cluster, key);
  // Unparsed options (GetIntValue said why): the table's default, so that
  // an early caller, such as an RPC server started before the cluster list
  // was read, does not stop the process.
  if (v < 0) v = ParseValue(key, g_ClusterOptionDefs[key].defaultValue);
  assert((v == 0) || (v == 1));
  return v == 1;
}

bool ClusterOptions::IsSecurityEnabled(const char* cluster) {
  return BoolOption(cluster, OpSecure, "IsSecurityEnabled");
}

bool ClusterOptions::IsUseKerberoseEnabled(const char* cluster) {
  return BoolOption(cluster, OpKerberosEnable, "IsUseKerberoseEnabled");
}

bool ClusterOptions::IsReplayDetectionDisabled(const char* cluster) {
  return BoolOption(cluster, OpDisableReplayDetection, "IsReplayDetectionDisabled");
}

int ClusterOptions::GetCldbHttpsPort(const char* cluster) {
  if (cluster == nullptr) {
    std::fprintf(stderr, "GetCldbHttpsPort Error: clusterName is NULL\n");
    return -1;
  }
  int v = GetIntValue(cluster, OpCldbHttpsPort);
  if (v < 0) v = ParseValue(OpCldbHttpsPort, g_ClusterOptionDefs[OpCldbHttpsPort].defaultValue);
  assert((v >= 0) && (v <= MAX_PORT_NO));
  return v;
}

int ClusterOptions::GetCldbPrincipal(const char* cluster, char* buf, int len) {
  // Unlike the other typed reads this one has no fallback to the default: before parsing it
  // returns 22, as GetClusterOption does.
  return GetClusterOption(cluster, g_ClusterOptionDefs[OpCldbPrincipal].name, buf, len);
}

int SetClusterOptionFromConf(const char* cluster, char* token) {
  if (cluster == nullptr || token == nullptr) {
    std::fprintf(stderr, "Invalid Option. Either clusterName or Option is NULL\n");
    return kSecInvalid;
  }
  // Only the first "=" separates, so a value may contain more of them: "cldbPrincipal=a=b" stores
  // "a=b". The token must be writable memory, not a string literal.
  char* eq = std::strchr(token, '=');
  if (eq == nullptr) {
    std::fprintf(stderr, "Invalid Option: %s for cluster: %s\n", token, cluster);
    return kSecInvalid;
  }
  *eq = '\0';
  return Security::GetInstance()->SetClusterOption(cluster, token, eq + 1);
}

void SetClusterOptionsParsed() { Security::GetInstance()->SetParsingDone(); }

}  // namespace fs
}  // namespace vorn
