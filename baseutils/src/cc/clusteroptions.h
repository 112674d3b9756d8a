// Per-cluster security options: tokens key=value of the cluster list file
// (or set from Java) such as whether a cluster is secure.
//
// The option table is constant. Records are created once per cluster and
// key, never changed (no option may be overridden) and live as long as the
// process; they are read and created under g_SecurityMutex. The parsed flag
// only goes from false to true and needs no lock. Diagnostics go to
// standard error. Held by value in the security object.
#ifndef VORN_BASEUTILS_CLUSTEROPTIONS_H_
#define VORN_BASEUTILS_CLUSTEROPTIONS_H_

#include <atomic>
#include <cstdint>
#include <string>

namespace vorn {
namespace fs {

enum ClusterOptionType : int32_t { boolType = 0, intType = 1, stringType = 2, endType = 3 };

enum ClusterOptionKey : int32_t {
  OpSecure = 0,
  OpCldbHttpsPort = 1,
  OpKerberosEnable = 2,
  OpDisableReplayDetection = 3,
  OpCldbPrincipal = 4,
  OpMaxKeyType = 5,
};

constexpr int MAX_PORT_NO = 65535;

struct ClusterOptionDef {
  int32_t key;
  int32_t type;
  char name[32];
  char defaultValue[32];
  int32_t overridable;
};

// The table: one row per key, then the end row.
extern const ClusterOptionDef g_ClusterOptionDefs[OpMaxKeyType + 1];

struct ClusterOptionRecord {
  int32_t key;
  std::string value;
  std::string cluster;
  ClusterOptionRecord* next;
};

class ClusterOptions {
 public:
  ClusterOptions();
  ClusterOptions(const ClusterOptions&) = delete;
  ClusterOptions& operator=(const ClusterOptions&) = delete;
  ~ClusterOptions();

  // Stores value for the cluster under the option of that name (names and
  // bool values compared without case). Marks the options parsed whenever
  // all three arguments are given. 0 (also for the stored value again, in
  // any case); 22 for a null argument, an unknown name, an invalid value or
  // a value other than the stored one; 12 out of memory.
  int SetClusterOption(const char* cluster, const char* name, const char* value);
  // Copies the option's value (the stored one, else the default) with its
  // NUL into buf. 0; 22 for a null argument, unparsed options or an
  // unknown name; 12 when len is less than the value's length + 1.
  int GetClusterOption(const char* cluster, const char* name, char* buf, int len);
  // The cluster's record of the key, or null. Requires g_SecurityMutex.
  ClusterOptionRecord* GetRecord(const char* cluster, int key);
  // The option as a number (bool 0 or 1, port 0..65535); -1 for a null
  // cluster or unparsed options (with a message).
  int GetIntValue(const char* cluster, int key);

  // The typed reads. Asked before the options are parsed they print the
  // error of GetIntValue and answer the table's default; a null cluster
  // prints an error and answers false (-1 for the port).
  bool IsSecurityEnabled(const char* cluster);
  bool IsUseKerberoseEnabled(const char* cluster);
  bool IsReplayDetectionDisabled(const char* cluster);
  int GetCldbHttpsPort(const char* cluster);
  int GetCldbPrincipal(const char* cluster, char* buf, int len);

  // bool: 0 or 1; int: 0..65535; -1 for anything else, for every string
  // option and for a key outside the table.
  static int ParseValue(int key, const char* text);
  // Whether text is a valid value of the key.
  static bool IsValidValue(int key, const char* text);
  // The key of an option name (without case), or -1.
  static int KeyOfName(const char* name);

  void SetParsed() { parsed_.store(true, std::memory_order_release); }
  bool IsParsed() const { return parsed_.load(std::memory_order_acquire); }

 private:
  // The bool option's value; the default when unparsed.
  bool BoolOption(const char* cluster, int key, const char* who);

  ClusterOptionRecord* heads_[OpMaxKeyType];
  std::atomic<bool> parsed_{false};
};

// For the cluster list reader: one token key=value of a cluster's line,
// cut in place at its first "=". As SetClusterOption; 22 for a null
// argument or a token without "=".
int SetClusterOptionFromConf(const char* cluster, char* token);
// For the cluster list reader: marks the options parsed.
void SetClusterOptionsParsed();

// Reads the process's cluster list for its options and marks them parsed
// (also when there is no list: the defaults are then the options); 0, or
// the errno of a list that is there but could not be read.
using ClusterOptionsLoader = int (*)();
// Installed by the library's start: a read of an option asked for before
// the options were parsed runs it first, so that only a process that never
// started the library (a real misuse) is told it read them too early.
void SetClusterOptionsLoader(ClusterOptionsLoader loader);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_BASEUTILS_CLUSTEROPTIONS_H_
