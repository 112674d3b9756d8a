#include "fs/common/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorn {
namespace fs {
namespace {

// Sets (or, with nullopt, unsets) a variable for the scope and puts back
// what the process had.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    const char* old = std::getenv(name);
    if (old != nullptr) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct SettingRow {
  const char* variable;
  std::function<std::string()> read;
  std::string fallback;  // what unset and empty give
  std::string whenSet;   // what the value "/srv/x y" gives
};

// Unset and empty give the same default; any other text is taken as it is.
TEST(Settings, UnsetAndEmptyGiveTheDefaultAndAValueIsTakenAsItStands) {
  const std::vector<SettingRow> rows = {
      {"VORN_HOME", VornHome, "/opt/vorn", "/srv/x y"},
      {"VORN_HOME", [] { return VornConfPath("vorn-clusters.conf"); },
       "/opt/vorn/conf/vorn-clusters.conf", "/srv/x y/conf/vorn-clusters.conf"},
      {"TEMP", TempDirectory, "/tmp", "/srv/x y"},
      {"VORN_TICKETFILE_LOCATION", TicketFileLocation, "", "/srv/x y"},
      {"VORN_KEYFILE_KEY_FILE", KeyFileKeyFile, "", "/srv/x y"},
      {"VORN_RPCTRACE", RpcTrace, "", "/srv/x y"},
      {"VORN_SUBNETS", Subnets, "", "/srv/x y"},
      {"VORN_CIDCACHE_EXPIRE_SECS", CidCacheExpireSecs, "", "/srv/x y"},
  };
  for (const SettingRow& r : rows) {
    {
      ScopedEnv e(r.variable, std::nullopt);
      EXPECT_EQ(r.read(), r.fallback) << r.variable << " unset";
    }
    {
      ScopedEnv e(r.variable, std::string());
      EXPECT_EQ(r.read(), r.fallback) << r.variable << " empty";
    }
    {
      ScopedEnv e(r.variable, std::string("/srv/x y"));
      EXPECT_EQ(r.read(), r.whenSet) << r.variable << " set";
    }
  }
}

TEST(Settings, ConfPathJoinsTheHomeAndTheConfFolder) {
  ScopedEnv e("VORN_HOME", std::string("/h"));
  EXPECT_EQ(VornConfPath("core-site.xml"), "/h/conf/core-site.xml");
  EXPECT_EQ(VornConfPath("vornserverticket"), "/h/conf/vornserverticket");
}

}  // namespace
}  // namespace fs
}  // namespace vorn
