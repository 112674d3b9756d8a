/*
 * Checks option storage, defaults, parsing and error reports, mostly on a fresh local
 * ClusterOptions, which starts unparsed and shares no records with other tests. The last test goes
 * through the process's Security object instead, where records outlive the test. Return codes are
 * compared as the numbers 12 and 22, and most messages are compared word for word, so a changed
 * wording in the implementation must be changed here too. Each CaptureStderr has to be ended by
 * GetCapturedStderr before the next one starts, as gtest allows one capture of a stream at a time.
 */
#include "baseutils/src/cc/clusteroptions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "baseutils/src/cc/security.h"

namespace vorn {
namespace fs {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Gives the value or, on failure, the code in brackets such as "<22>", so a failed comparison
// shows which error came back. len is only what GetClusterOption is told; the real buffer has 64
// bytes, so a larger len must not be passed.
std::string Get(ClusterOptions* o, const char* cluster, const char* name, int len = 64,
                int* rc = nullptr) {
  char buf[64];
  std::memset(buf, 0, sizeof(buf));
  int r = o->GetClusterOption(cluster, name, buf, len);
  if (rc) *rc = r;
  return r == 0 ? buf : "<" + std::to_string(r) + ">";
}

TEST(ClusterOptionsTest, DefaultsOnceParsed) {
  ClusterOptions o;
  EXPECT_FALSE(o.IsParsed());
  // Without this the reads below would return 22 instead of the defaults.
  o.SetParsed();
  // Written out rather than taken from g_ClusterOptionDefs, so a changed default in the table
  // fails here until both agree.
  struct {
    const char* name;
    const char* value;
  } defaults[] = {{"secure", "false"},
                  {"cldbHttpsPort", "7443"},
                  {"kerberosEnable", "false"},
                  {"disableReplayDetection", "false"},
                  {"cldbPrincipal", ""}};
  for (const auto& d : defaults) EXPECT_EQ(Get(&o, "c2", d.name), d.value) << d.name;
  EXPECT_FALSE(o.IsSecurityEnabled("c2"));
  EXPECT_FALSE(o.IsUseKerberoseEnabled("c2"));
  EXPECT_FALSE(o.IsReplayDetectionDisabled("c2"));
  EXPECT_EQ(o.GetCldbHttpsPort("c2"), 7443);
  // The value and its NUL must fit.
  EXPECT_EQ(Get(&o, "c2", "cldbHttpsPort", 5), "7443");
  CaptureStderr();
  int rc = 0;
  // One byte short: "7443" has 4 characters and needs 5 with its NUL.
  Get(&o, "c2", "cldbHttpsPort", 4, &rc);
  EXPECT_EQ(rc, 12);
  EXPECT_EQ(GetCapturedStderr(), "The size of buffer provided = 4 is less than required = 5\n");
}

TEST(ClusterOptionsTest, SettingTable) {
  // The steps share one object and depend on their order. The third is refused because the first
  // stored "true". "8443abc" can be stored for c1 only because the three refused ports before it
  // left no record.
  struct {
    const char *cluster, *name, *value;
    int rc;
    const char* message;  // on standard error, "" for none
  } steps[] = {
      {"c1", "secure", "true", 0, ""},
      {"c1", "Secure", "TRUE", 0, ""},  // names and bool values ignore case
      {"c1", "secure", "false", 22,
       "Invalid Option, record already found, cannot override secure=false for cluster: c1\n"},
      {"C1", "secure", "false", 0, ""},  // cluster names keep their case
      {"c1", "cldbHttpsPort", "65536", 22, "Invalid Option cldbHttpsPort=65536 for cluster: c1\n"},
      {"c1", "cldbHttpsPort", "-1", 22, "Invalid Option cldbHttpsPort=-1 for cluster: c1\n"},
      {"c1", "cldbHttpsPort", "port", 22, "Invalid Option cldbHttpsPort=port for cluster: c1\n"},
      {"c1", "cldbHttpsPort", "8443abc", 0, ""},
      {"c3", "cldbHttpsPort", " +65535", 0, ""},
      {"c1", "kerberosEnable", "yes", 22, "Invalid Option kerberosEnable=yes for cluster: c1\n"},
      {"c1", "disableReplayDetection", "True", 0, ""},
      {"c1", "cldbPrincipal", "", 0, ""},
      {"c3", "cldbPrincipal", "cldb/host@REALM", 0, ""},
      {"c1", "nosuch", "1", 22, "Invalid Option nosuch=1 for cluster: c1\n"},
      {nullptr, "secure", "true", 22,
       "Invalid Option. Either clusterName or key or value is NULL\n"},
  };
  ClusterOptions o;
  for (const auto& s : steps) {
    // Captured anew for each step, so a message is matched to its own row and a successful step is
    // shown to print nothing.
    CaptureStderr();
    EXPECT_EQ(o.SetClusterOption(s.cluster, s.name, s.value), s.rc) << s.name << "=" << s.value;
    EXPECT_EQ(GetCapturedStderr(), s.message) << s.name << "=" << s.value;
  }
  EXPECT_TRUE(o.IsSecurityEnabled("c1"));
  EXPECT_FALSE(o.IsSecurityEnabled("C1"));
  // Still the first spelling: setting "TRUE" afterwards returned 0 but did not replace the stored
  // text.
  EXPECT_EQ(Get(&o, "c1", "SECURE"), "true");
  EXPECT_EQ(Get(&o, "c1", "cldbHttpsPort"), "8443abc");  // stored as given
  EXPECT_EQ(o.GetCldbHttpsPort("c1"), 8443);
  // Stored as " +65535"; the leading blank and the sign are accepted when the number is read.
  EXPECT_EQ(o.GetCldbHttpsPort("c3"), 65535);
  EXPECT_TRUE(o.IsReplayDetectionDisabled("c1"));
  // The refused "yes" created no record, so this is the table's default.
  EXPECT_FALSE(o.IsUseKerberoseEnabled("c1"));
  char buf[64];
  ASSERT_EQ(o.GetCldbPrincipal("c3", buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "cldb/host@REALM");
  ASSERT_EQ(o.GetCldbPrincipal("c1", buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "");
}

TEST(ClusterOptionsTest, ReadsBeforeParsing) {
  ClusterOptions o;
  int rc = 0;
  CaptureStderr();
  // Neither SetParsed nor a set call has run on o, so the read is refused before the name is even
  // looked up.
  Get(&o, "c1", "secure", 64, &rc);
  EXPECT_EQ(rc, 22);
  EXPECT_EQ(GetCapturedStderr(), "Error: GetClusterOption called without parsing Conf file\n");
  // The typed reads answer the defaults and say why.
  CaptureStderr();
  EXPECT_FALSE(o.IsSecurityEnabled("c1"));
  EXPECT_EQ(o.GetCldbHttpsPort("c1"), 7443);
  // GetIntValue passes the -1 on, while the two typed reads above replace it with the default; all
  // three print the same message.
  EXPECT_EQ(o.GetIntValue("c1", OpSecure), -1);
  EXPECT_EQ(GetCapturedStderr(),
            "Error: GetIntValue called without parsing Conf file\n"
            "Error: GetIntValue called without parsing Conf file\n"
            "Error: GetIntValue called without parsing Conf file\n");
  // Null clusters.
  CaptureStderr();
  // The typed reads catch a null cluster themselves and name themselves in the message, so there
  // is one line per call and none of the first four reaches GetIntValue.
  EXPECT_FALSE(o.IsSecurityEnabled(nullptr));
  EXPECT_FALSE(o.IsUseKerberoseEnabled(nullptr));
  EXPECT_FALSE(o.IsReplayDetectionDisabled(nullptr));
  EXPECT_EQ(o.GetCldbHttpsPort(nullptr), -1);
  EXPECT_EQ(o.GetIntValue(nullptr, OpSecure), -1);
  EXPECT_EQ(GetCapturedStderr(),
            "IsSecurityEnabled Error: clusterName is NULL\n"
            "IsUseKerberoseEnabled Error: clusterName is NULL\n"
            "IsReplayDetectionDisabled Error: clusterName is NULL\n"
            "GetCldbHttpsPort Error: clusterName is NULL\n"
            "GetIntValue Error: clusterName is NULL\n");
  // One set call with an unknown name still marks the options parsed.
  CaptureStderr();
  EXPECT_EQ(o.SetClusterOption("c1", "bogus", "x"), 22);
  // The text is not checked here, but the capture must be ended before the next one can start.
  GetCapturedStderr();
  EXPECT_TRUE(o.IsParsed());
  EXPECT_EQ(Get(&o, "c1", "secure"), "false");
  CaptureStderr();
  // Same code 22 as for the unparsed read above; only the message tells an unknown name from
  // options not yet parsed.
  Get(&o, "c1", "bogus", 64, &rc);
  EXPECT_EQ(rc, 22);
  EXPECT_EQ(GetCapturedStderr(), "Invalid Key, cluster:c1, key:bogus\n");
}

TEST(ClusterOptionsTest, ValueParsing) {
  // The two oversized ports fail in different places: 65536 fits a long and is stopped by the
  // range check, while the 20-digit number overflows strtol and is stopped by ERANGE. The keys
  // OpMaxKeyType and -1 lie just outside the valid range on either side.
  struct {
    int key;
    const char* text;
    int value;
  } cases[] = {
      {OpSecure, "false", 0},
      {OpSecure, "TRUE", 1},
      {OpSecure, "1", -1},
      {OpSecure, "", -1},
      {OpCldbHttpsPort, "0", 0},
      {OpCldbHttpsPort, "65535", 65535},
      {OpCldbHttpsPort, "65536", -1},
      {OpCldbHttpsPort, "", -1},
      {OpCldbHttpsPort, "99999999999999999999", -1},
      {OpCldbPrincipal, "x", -1},
      {OpMaxKeyType, "true", -1},
      {-1, "true", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClusterOptions::ParseValue(c.key, c.text), c.value) << c.key << " " << c.text;
  }
  EXPECT_TRUE(ClusterOptions::IsValidValue(OpCldbPrincipal, ""));
  EXPECT_FALSE(ClusterOptions::IsValidValue(OpCldbPrincipal, nullptr));
  // 5 is OpMaxKeyType, the end row, which is not an option.
  EXPECT_FALSE(ClusterOptions::IsValidValue(5, "x"));
  EXPECT_EQ(ClusterOptions::KeyOfName("DISABLEREPLAYDETECTION"), OpDisableReplayDetection);
  EXPECT_EQ(ClusterOptions::KeyOfName(""), -1);
}

// The cluster list reader's entry points work on the process's object.
TEST(ClusterOptionsTest, TokensFromTheClusterList) {
  // This object is shared by the whole process and its options cannot be set back, so the cluster
  // names here should not be used by other tests with other values.
  Security* s = Security::GetInstance();
  // An array, not a pointer to a literal, because the call overwrites the "=" with a NUL.
  char token[] = "secure=true";
  EXPECT_EQ(SetClusterOptionFromConf("conf-c1", token), 0);
  EXPECT_TRUE(s->IsSecurityEnabled("conf-c1"));
  EXPECT_FALSE(s->IsSecurityEnabled("conf-c2"));
  EXPECT_TRUE(s->IsParsingDone());

  char principal[] = "cldbPrincipal=";
  EXPECT_EQ(SetClusterOptionFromConf("conf-c1", principal), 0);
  // Filled beforehand, so the comparison below shows that the call wrote to the buffer.
  char buf[16] = "junk";
  EXPECT_EQ(s->GetCldbPrincipal("conf-c1", buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "");

  char bare[] = "secure";
  CaptureStderr();
  EXPECT_EQ(SetClusterOptionFromConf("conf-c1", bare), 22);
  // bare can be used twice: without a "=" the first call returns before it writes to the token.
  EXPECT_EQ(SetClusterOptionFromConf(nullptr, bare), 22);
  EXPECT_EQ(GetCapturedStderr(),
            "Invalid Option: secure for cluster: conf-c1\n"
            "Invalid Option. Either clusterName or Option is NULL\n");
  char port[] = "cldbHttpsPort=9443";
  EXPECT_EQ(SetClusterOptionFromConf("conf-c1", port), 0);
  EXPECT_EQ(s->GetCldbHttpsPort("conf-c1"), 9443);
  char kerb[] = "kerberosEnable=true";
  EXPECT_EQ(SetClusterOptionFromConf("conf-c1", kerb), 0);
  EXPECT_TRUE(s->IsKerberosEnabled("conf-c1"));
  // Never set for this cluster, so the default answers even though other options of conf-c1 have
  // records.
  EXPECT_FALSE(s->IsReplayDetectionDisabled("conf-c1"));
  // The set calls above have already marked the options parsed; marking them again must leave the
  // flag true.
  SetClusterOptionsParsed();
  EXPECT_TRUE(s->IsParsingDone());
}

}  // namespace
}  // namespace fs
}  // namespace vorn
