// Defaults other than zero, false and empty: a new message, its default
// instance and a cleared message all read the protocol's value while the field
// is absent and write nothing for it; set to the default, it is written.
#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "fs/proto/cldb.pb.h"
#include "fs/proto/wire_test_util.h"

namespace vorn {
namespace fs {
namespace cldb {
namespace {

using wiretest::Wire;

// Parses bytes that are well formed; completeness is not the point here.
template <typename M>
M Parsed(const std::string& bytes) {
  // The partial parse accepts a message whose required fields are missing, where ParseFromString
  // would return false. This lets CheckDefault run the same steps on each message type in the
  // table, whatever that type requires.
  M m;
  // EXPECT rather than ASSERT: a failed parse is reported under the message's full type name and m
  // is still returned, since ASSERT macros cannot be used in a function that returns a value.
  EXPECT_TRUE(m.ParsePartialFromString(bytes)) << m.GetTypeName();
  return m;
}

// One row of the table. The std::function hides the message and field types, so rows for different
// messages can share one array. The check captures nothing and is handed its own label when it
// runs.
struct DefaultCase {
  const char* what;
  std::function<void(const char*)> check;
};

// `other` is a valid value of the field's type that differs from `def` where
// the type has one.
template <typename M, typename Get, typename Has, typename Set, typename V>
void CheckDefault(const char* what, Get get, Has has, Set set, V def, V other) {
  // The first half covers absence reached in three ways: by construction, in the shared default
  // instance, and by a parse that supplies no fields. Each must give the same value, with has()
  // still false for the constructed and the parsed message.
  M fresh;
  EXPECT_EQ(def, get(fresh)) << what << ": new message";
  EXPECT_FALSE(has(fresh)) << what;
  EXPECT_EQ("", Wire(fresh)) << what;
  EXPECT_EQ(def, get(M::default_instance())) << what << ": default instance";
  M parsed = Parsed<M>("");
  EXPECT_EQ(def, get(parsed)) << what << ": parsed from nothing";
  EXPECT_FALSE(has(parsed)) << what;

  // Presence has to come from the setter call and not from comparing values, so storing the
  // default itself must turn has() on and put the field on the wire.
  M m;
  set(&m, def);
  EXPECT_TRUE(has(m)) << what;
  EXPECT_NE("", Wire(m)) << what << ": a set default is written";
  set(&m, other);
  // The second value goes in before Clear() on purpose. Were m still holding def, a Clear() that
  // only dropped the presence bit and left the stored value alone would pass the checks below.
  EXPECT_EQ(other, get(m)) << what;
  m.Clear();
  EXPECT_EQ(def, get(m)) << what << ": cleared";
  EXPECT_FALSE(has(m)) << what;
  EXPECT_EQ("", Wire(m)) << what;
}

// Builds one row: the label, such as "MirrorInfo.mirror_type", and a lambda that passes
// CheckDefault the field's getter, has and set functions. V is taken from the getter's return
// type, and both values are cast to it. Without the casts a plain 1 would make V an int, which an
// enum setter does not accept. Pasting the field name into has_ and set_ means a misspelled field
// fails to compile.
#define DEFAULT_CASE(Msg, field, def, other)                                 \
  {                                                                          \
#Msg "." #field, [](const char* what) {                                    \
     CheckDefault<Msg>(                                                       \
         what, [](const Msg& m) { return m.field(); },                        \
         [](const Msg& m) { return m.has_##field(); },                        \
         [](Msg* m, decltype(std::declval<Msg>().field()) v) { m->set_##field(v); }, \
         static_cast<decltype(std::declval<Msg>().field())>(def),             \
         static_cast<decltype(std::declval<Msg>().field())>(other));          \
   } \
  }

using RetainPeriod = PolicyRule::RetainPeriod;

// The columns are message, field, expected default and a second value. For an enum field the
// second value must be a member of that enum, because generated setters assert validity in debug
// builds. For example, FileServerCommand.work uses 26 and DumpInfoRequest.dump_op uses 23, the top
// values listed for those enums in cldb_enums_test.cc. Where an enum has a single value, as with
// rlimit_resource_type, both columns hold it.
const DefaultCase kCases[] = {
    // Container locations and volume properties.
    DEFAULT_CASE(ContainerInfo, repl_type, 1, 99),
    DEFAULT_CASE(ContainerLookupRequest, int32_4, 100, 0),
    DEFAULT_CASE(ContainerOnFileServerFailRequest, bool_3, true, false),
    DEFAULT_CASE(VolumeProperties, mode, 493, 0),
    DEFAULT_CASE(MirrorInfo, mirror_status, 1, 5),
    DEFAULT_CASE(MirrorInfo, mirror_type, 1, 2),
    DEFAULT_CASE(ReplicationPolicy, uint32_1, 3, 0),
    DEFAULT_CASE(ReplicationPolicy, uint32_2, 2, 0),
    DEFAULT_CASE(ReplicationPolicy, bool_3, true, false),
    DEFAULT_CASE(ReplicationPolicy, container_repl_type_4, 1, 2),
    DEFAULT_CASE(SnapshotInfo, create_incomplete, true, false),
    // File servers.
    DEFAULT_CASE(FileServerProperties, int32_12, 50000, 7),
    DEFAULT_CASE(FileServerCommand, work, 1, 26),
    DEFAULT_CASE(FSMasterForContainer, bool_3, true, false),
    DEFAULT_CASE(FSMasterForContainer, repl_type, 1, 99),
    DEFAULT_CASE(FSMasterForContainerInfo, bool_2, true, false),
    DEFAULT_CASE(FSMasterForContainerInfo, repl_type, 1, 2),
    DEFAULT_CASE(FSReconnectToRequest, repl_type, 1, 2),
    DEFAULT_CASE(FileServerContainerResync, repl_type, 1, 99),
    DEFAULT_CASE(FileServerUpdateEpochRequest, bool_2, true, false),
    DEFAULT_CASE(FileServerUpdateEpochRequest, bool_4, true, false),
    DEFAULT_CASE(FileServerContainerOnFileServerFailRequest, bool_3, true, false),
    DEFAULT_CASE(FileServerContainerOnFileServerFailRequest, op_failure_cause, 0, 1),
    DEFAULT_CASE(FileServerHeartbeatRequest, bool_8, true, false),
    DEFAULT_CASE(FileServerActiveContainerReportRequest, flag_25, true, false),
    DEFAULT_CASE(FileServerInfo, node_state, 1, 25),
    DEFAULT_CASE(FileServerInfo, number_12, 50000, 0),
    // Containers, volumes, policies.
    DEFAULT_CASE(ContainerCreateRequest, number_5, 1, 0),
    DEFAULT_CASE(ContainerAssignRequest, number_5, 10, 0),
    DEFAULT_CASE(ContainerAssignResponse, number_9, 20, 0),
    DEFAULT_CASE(RetainPeriod, retain_time_units, 1, 6),
    DEFAULT_CASE(PolicyRule, policy_frequency, 1, 10),
    DEFAULT_CASE(Policy, policy_type, 1, 2),
    DEFAULT_CASE(SchedulePolicyProcRequest, schedule_policy_op, 1, 4),
    DEFAULT_CASE(SchedulePolicyProcResponse, schedule_policy_op, 1, 4),
    DEFAULT_CASE(VolumeUpdateRequest, mirror_op, 1, 3),
    DEFAULT_CASE(VolumeLookupRequest, flag_5, true, false),
    DEFAULT_CASE(VolumeContainersMapRequest, number_6, 100, 0),
    DEFAULT_CASE(VolumeMoveRequest, flag_4, true, false),
    // Snapshots.
    DEFAULT_CASE(SnapshotCreateAllocCidsRequest, int32_4, 100, 0),
    DEFAULT_CASE(SnapshotContainersMapRequest, int32_7, 100, 0),
    // Cluster configuration and administration.
    DEFAULT_CASE(DumpInfoRequest, dump_op, 1, 23),
    DEFAULT_CASE(DumpInfoRequest, int32_5, 50, 0),
    DEFAULT_CASE(DumpInfoRequest, int32_9, 10, 0),
    DEFAULT_CASE(DumpInfoRequest, int32_12, 50, 0),
    DEFAULT_CASE(DumpInfoRequest, int32_14, 200, 0),
    DEFAULT_CASE(DumpInfoRequest, int32_17, 200, 0),
    DEFAULT_CASE(DumpInfoRequest, int32_19, 200, 0),
    DEFAULT_CASE(SecurityGetAclRequest, secure_object_type, 1, 2),
    DEFAULT_CASE(SecurityModifyAclRequest, secure_object_type, 1, 2),
    DEFAULT_CASE(ListVirtualIpRequest, bool_1, true, false),
    DEFAULT_CASE(ListVirtualIpRequest, list_type, 1, 4),
    DEFAULT_CASE(MirrorStartRequest, mirror_type, 1, 2),
    DEFAULT_CASE(MirrorGetNewContainerListRequest, int32_3, 100, 7),
    DEFAULT_CASE(DialHomeConfig, dial_home_status, 1, 2),
    DEFAULT_CASE(DialHomeStatusResponse, dial_home_status, 1, 2),
    DEFAULT_CASE(ContainerForceMasterRequest, bool_3, true, false),
    DEFAULT_CASE(ResourceUsageLimit, resource_usage_unit, 1, 6),
    DEFAULT_CASE(RLimitRequest, rlimit_request_type, 1, 2),
    DEFAULT_CASE(RLimitRequest, rlimit_resource_type, 1, 1),
};

TEST(CldbDefaultsTest, NonZeroDefaultsReadWhileAbsentAndAfterClear) {
  // The checks inside are EXPECTs, so one wrong default does not hide the rows after it, and the
  // label passed back in tells which row failed.
  for (const DefaultCase& c : kCases) c.check(c.what);
}

// Guards against a default being attached to the neighbouring field. The six int32 rows for this
// message in kCases and the seven getters below add up to the thirteen "i32" fields that
// cldb_layout_test.cc counts for it.
TEST(CldbDefaultsTest, DumpInfoRequestReadsZeroInItsOtherParameters) {
  const DumpInfoRequest& m = DumpInfoRequest::default_instance();
  for (int v : {m.int32_4(), m.int32_8(), m.int32_13(), m.int32_15(), m.int32_16(), m.int32_18(),
                m.int32_20()}) {
    EXPECT_EQ(0, v);
  }
}

// The schema's one string default. The runtime keeps the default text apart
// from each message's own string, so neither setting nor clearing a message
// may change what another message reads.
TEST(CldbDefaultsTest, ChangeLogLevelRequestField2DefaultsToRoot) {
  // Strings get a test of their own because the accessors hand out references and pointers to
  // storage, so sharing between messages has to be checked as well as the value.
  ChangeLogLevelRequest m;
  EXPECT_EQ("root", m.string_2());
  EXPECT_FALSE(m.has_string_2());
  EXPECT_EQ("root", ChangeLogLevelRequest::default_instance().string_2());

  // Asking for the mutable string already marks the field present, before anything is written. It
  // must start out as a copy of the default text, owned by m.
  std::string* own = m.mutable_string_2();
  EXPECT_TRUE(m.has_string_2());
  EXPECT_EQ("root", *own);
  // Writing through the pointer must touch m alone. If it reached the shared default text, the new
  // message and the default instance read next would both give "debug".
  own->assign("debug");
  EXPECT_EQ("root", ChangeLogLevelRequest().string_2());
  EXPECT_EQ("root", ChangeLogLevelRequest::default_instance().string_2());

  // Clear() must bring back "root" and not leave "debug" or a blank string behind. The pointer
  // taken above is not used from here on.
  m.Clear();
  EXPECT_FALSE(m.has_string_2());
  EXPECT_EQ("root", m.string_2());
  EXPECT_EQ("", Wire(m));

  // Presence, not content, decides what the getter returns: an explicitly set value reads back as
  // it is, and clearing just this field makes the default show again.
  m.set_string_2("");
  EXPECT_TRUE(m.has_string_2());
  EXPECT_EQ("", m.string_2());
  m.clear_string_2();
  EXPECT_EQ("root", m.string_2());
}

}  // namespace
}  // namespace cldb
}  // namespace fs
}  // namespace vorn
