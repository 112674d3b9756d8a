/*
 * Sends every getter through Read, so the rule for unset and empty variables sits in one place;
 * VornConfPath builds on VornHome and so follows the same variable.
 */
#include "fs/common/settings.h"

#include <cstdlib>

namespace vorn {
namespace fs {

namespace {

// The variable's text, or `fallback` when it is unset or empty.
std::string Read(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // The null test comes first because v[0] must not be read for an unset variable. Returning a
  // std::string copies the text, which a later change of the environment could otherwise
  // overwrite.
  return v != nullptr && v[0] != '\0' ? std::string(v) : std::string(fallback);
}

}  // namespace

std::string VornHome() { return Read(kVornHomeEnv, kDefaultVornHome); }

std::string VornConfPath(const std::string& name) { return VornHome() + "/conf/" + name; }

std::string TempDirectory() { return Read(kTempDirEnv, kDefaultTempDir); }

std::string TicketFileLocation() { return Read(kTicketFileLocationEnv, ""); }

std::string KeyFileKeyFile() { return Read(kKeyFileKeyEnv, ""); }

std::string RpcTrace() { return Read(kRpcTraceEnv, ""); }

std::string Subnets() { return Read(kSubnetsEnv, ""); }
std::string CidCacheExpireSecs() { return Read(kCidCacheExpireEnv, ""); }

}  // namespace fs
}  // namespace vorn
