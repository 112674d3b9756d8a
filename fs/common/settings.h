// The environment settings of the library, read here and nowhere else, so
// that each one has a single default. Every value is read at the call (no
// caching), so a test may change the environment between calls. An empty
// value counts as unset for every setting. Any thread; not safe against a
// concurrent setenv, like getenv itself.
#ifndef VORN_FS_COMMON_SETTINGS_H_
#define VORN_FS_COMMON_SETTINGS_H_

#include <string>

namespace vorn {
namespace fs {

// The variables' names.
constexpr char kVornHomeEnv[] = "VORN_HOME";
constexpr char kTempDirEnv[] = "TEMP";
constexpr char kTicketFileLocationEnv[] = "VORN_TICKETFILE_LOCATION";
constexpr char kKeyFileKeyEnv[] = "VORN_KEYFILE_KEY_FILE";
constexpr char kRpcTraceEnv[] = "VORN_RPCTRACE";
constexpr char kSubnetsEnv[] = "VORN_SUBNETS";
constexpr char kCidCacheExpireEnv[] = "VORN_CIDCACHE_EXPIRE_SECS";

// The install directory when VORN_HOME is unset or empty.
constexpr char kDefaultVornHome[] = "/opt/vorn";
// The temporary directory when TEMP is unset or empty.
constexpr char kDefaultTempDir[] = "/tmp";

// The install directory: $VORN_HOME, else "/opt/vorn".
std::string VornHome();

// A file of the installation's configuration folder:
// VornHome() + "/conf/" + name.
std::string VornConfPath(const std::string& name);

// The directory for per-user temporary files (the default ticket file):
// $TEMP, else "/tmp".
std::string TempDirectory();

// The value of a setting without a default: the variable's text, or ""
// when it is unset or empty.
std::string TicketFileLocation();  // VORN_TICKETFILE_LOCATION
std::string KeyFileKeyFile();      // VORN_KEYFILE_KEY_FILE
std::string RpcTrace();            // VORN_RPCTRACE
std::string Subnets();             // VORN_SUBNETS
std::string CidCacheExpireSecs();  // VORN_CIDCACHE_EXPIRE_SECS

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_COMMON_SETTINGS_H_
