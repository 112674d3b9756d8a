#include "fs/proto/common.pb.h"

#include <gtest/gtest.h>

#include "fs/proto/wire_test_util.h"

namespace vorn {
namespace fs {
namespace {

using namespace wiretest;

const uint32_t kIp10_1_2_3 = 0x0A010203;
const int32_t kIp192_168_1_5 = static_cast<int32_t>(0xC0A80105u);

FileTimeMsg Time(uint32_t sec, uint32_t husec) {
  FileTimeMsg t;
  t.set_sec(sec);
  t.set_husec(husec);
  return t;
}

TEST(CommonSchema, Encodings) {
  CheckEncodings({
      {"empty fid", [] { return Wire(FidMsg()); }, ""},
      {"fid fields are unsigned",
       [] {
         FidMsg f;
         f.set_cid(4294967295u);
         f.set_cinum(16);
         f.set_uniq(2);
         return Wire(f);
       },
       "08 FF FF FF FF 0F 10 10 18 02"},
      {"file time", [] { return Wire(Time(1, 5000)); }, "08 01 10 88 27"},
      {"guid",
       [] {
         GuidMsg g;
         g.set_word0(1);
         g.set_word1(2);
         return Wire(g);
       },
       "08 01 10 02"},
      {"volume ids tagged",
       [] {
         VolumeIdList l;
         l.add_volume_ids(5);
         l.add_volume_ids(6);
         l.add_volume_ids(7);
         return Wire(l);
       },
       "08 05 08 06 08 07"},
      {"address below 128.0.0.0: four-byte varint",
       [] {
         IPAddress a;
         a.set_ip(static_cast<int32_t>(kIp10_1_2_3));
         return Wire(a);
       },
       "08 83 84 84 50"},
      {"address from 128.0.0.0 up is negative: ten bytes",
       [] {
         IPAddress a;
         a.set_ip(kIp192_168_1_5);
         return Wire(a);
       },
       "08 85 82 A0 85 FC FF FF FF FF 01"},
      {"IPPort ips one tag each, then port",
       [] {
         IPPort p;
         p.add_ips(static_cast<int32_t>(kIp10_1_2_3));
         p.add_ips(kIp192_168_1_5);
         p.set_port(5660);
         return Wire(p);
       },
       "08 83 84 84 50 08 85 82 A0 85 FC FF FF FF FF 01 10 9C 2C"},
      {"server ips and topology",
       [] {
         Server s;
         s.set_topology("/r");
         IPAddress* a = s.add_ips();
         a->set_ip(static_cast<int32_t>(kIp10_1_2_3));
         a->set_port(5660);
         return Wire(s);
       },
       "32 08 08 83 84 84 50 10 9C 2C 5A 02 2F 72"},
      {"empty setattr", [] { return Wire(SetattrMsg()); }, ""},
      {"setattr fields set to their defaults are written",
       [] {
         SetattrMsg s;
         s.set_use_server_ctime(true);
         s.set_compress(true);
         return Wire(s);
       },
       "48 01 60 01"},
      {"attr: type, mtime, field 32 takes a two-byte tag",
       [] {
         AttrMsg a;
         a.set_wire_encrypt(true);
         *a.mutable_mtime() = Time(1, 2340);
         a.set_filetype(FTDirectory);
         return Wire(a);
       },
       "10 02 72 05 08 01 10 A4 12 80 02 01"},
      {"attr replication is a signed int32",
       [] {
         AttrMsg a;
         a.set_replication(-1);
         return Wire(a);
       },
       "98 01 FF FF FF FF FF FF FF FF FF 01"},
      {"volume link kind",
       [] {
         VolLinkAttrMsg v;
         v.set_vtype(VolLinkMirror);
         v.set_opt_flag_4(true);
         return Wire(v);
       },
       "18 02 20 01"},
      {"weak attr",
       [] {
         AttrWeakMsg w;
         w.set_opt_num_1(1);
         *w.mutable_opt_time_3() = Time(2, 3);
         return Wire(w);
       },
       "08 01 1A 04 08 02 10 03"},
      {"storage pool guid",
       [] {
         StoragePoolInfo p;
         p.mutable_guid()->set_word0(1);
         p.mutable_guid()->set_word1(2);
         return Wire(p);
       },
       "12 04 08 01 10 02"},
      {"container identity repeated uint64",
       [] {
         ContainerIdentity c;
         c.add_opt_num_5(1);
         c.add_opt_num_5(1ull << 63);
         return Wire(c);
       },
       "28 01 28 80 80 80 80 80 80 80 80 80 01"},
      {"cid list",
       [] {
         CidList l;
         l.add_cids(1);
         l.add_cids(2);
         l.add_container_identities();
         l.add_containers_on_sps()->mutable_range()->set_upper(3);
         return Wire(l);
       },
       "08 01 08 02 12 00 1A 04 1A 02 10 03"},
      {"interface opt_num_1 is int64",
       [] {
         InterfaceInfo i;
         i.set_opt_num_1(-1);
         return Wire(i);
       },
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"empty cluster defaults", [] { return Wire(VornClusterDefaults()); }, ""},
      {"cluster defaults 13 and 14 set",
       [] {
         VornClusterDefaults d;
         d.set_opt_num_13(2147483600);
         d.set_mirror_max_lag_sec(3600);
         return Wire(d);
       },
       "68 D0 FF FF FF 07 70 90 1C"},
      {"feature list of three",
       [] {
         FeatureList f;
         f.add_features("a");
         f.add_features("b");
         f.add_features("c");
         return Wire(f);
       },
       "0A 01 61 0A 01 62 0A 01 63"},
      {"feature list of none", [] { return Wire(FeatureList()); }, ""},
      {"thread info: stack entries between fields 5 and 7",
       [] {
         ThreadInfo t;
         t.set_opt_num_7(1);
         t.set_opt_str_1("x");
         for (int i = 1; i <= 3; ++i) t.add_stack()->set_opt_num_3(i);
         return Wire(t);
       },
       "0A 01 78 32 02 18 01 32 02 18 02 32 02 18 03 38 01"},
      {"stack info skips number 2",
       [] {
         StackInfo s;
         s.set_opt_num_4(4);
         s.set_opt_num_3(3);
         s.set_opt_str_1("a");
         return Wire(s);
       },
       "0A 01 61 18 03 20 04"},
      {"alarm",
       [] {
         AlarmMsg a;
         a.set_alarm_type(AlarmType_3);
         a.set_alarm_id(AlarmId_151);
         a.mutable_alarm_config()->set_opt_num_4(1);
         return Wire(a);
       },
       "08 03 10 97 01 3A 02 20 01"},
  });
}

TEST(CommonSchema, NonZeroDefaults) {
  CheckDefaults({
      VORN_DEFAULT_ROW(VornClusterDefaults, cluster_root_volume, "x", "vorn.cluster.root"),
      VORN_DEFAULT_ROW(VornClusterDefaults, root_path, "x", "/"),
      VORN_DEFAULT_ROW(VornClusterDefaults, opt_num_3, 1u, 2048u),
      VORN_DEFAULT_ROW(VornClusterDefaults, opt_num_4, 1u, 256000000u),
      VORN_DEFAULT_ROW(VornClusterDefaults, opt_num_5, 1u, 256000048u),
      VORN_DEFAULT_ROW(VornClusterDefaults, default_cluster, "x", "vorn.default.cluster"),
      VORN_DEFAULT_ROW(VornClusterDefaults, cldb_internal, "x", "vorn.cldb.internal"),
      VORN_DEFAULT_ROW(VornClusterDefaults, kvstore_table, "x", "vorn.kvstore.table"),
      VORN_DEFAULT_ROW(VornClusterDefaults, opt_num_9, 1u, 6u),
      VORN_DEFAULT_ROW(VornClusterDefaults, opt_num_10, 1u, 10u),
      VORN_DEFAULT_ROW(VornClusterDefaults, opt_num_11, 1u, 256000000u),
      VORN_DEFAULT_ROW(VornClusterDefaults, opt_num_12, 1u, 256000048u),
      VORN_DEFAULT_ROW(VornClusterDefaults, opt_num_13, -1, int64_t{2147483600}),
      VORN_DEFAULT_ROW(VornClusterDefaults, mirror_max_lag_sec, 1u, uint64_t{3600}),
      VORN_DEFAULT_ROW(VornSharedConfigInfo, opt_num_1, 1u, 256u),
      VORN_DEFAULT_ROW(VornSharedConfigInfo, opt_num_2, 1u, 4096u),
      VORN_DEFAULT_ROW(VornSharedConfigInfo, opt_num_3, 1u, 4096u),
      VORN_DEFAULT_ROW(VornSharedConfigInfo, opt_num_4, 1u, 256u),
      VORN_DEFAULT_ROW(VornSharedConfigInfo, opt_num_5, 1u, 128u),
      VORN_DEFAULT_ROW(VornSharedConfigInfo, opt_num_11, 1u, 15u),
      VORN_DEFAULT_ROW(VornSharedConfigInfo, opt_num_12, 1u, 90u),
      VORN_DEFAULT_ROW(VornSharedConfigInfo, opt_num_13, 1u, 15u),
      VORN_DEFAULT_ROW(VornSharedConfigInfo, opt_num_14, 1u, 32u),
      VORN_DEFAULT_ROW(Version2Features, cldb_features, "x",
                       "cldb.feature.multi.compression,cldb.feature.compression.lz4,"
                       "cldb.feature.compression.zlib,cldb.feature.setgid,"
                       "cldb.feature.vorn.user.enabled,cldb.feature.separate.cldbvol.rpcs"),
      VORN_DEFAULT_ROW(Version2Features, cldb_cache_features, "x",
                       "cldb.feature.policiesmap.incache.enabled,"
                       "cldb.feature.volumenumcntrs.incache.enabled,"
                       "cldb.feature.volumenumsnapshots.incache.enabled"),
      VORN_DEFAULT_ROW(Version3Features, fileserver_features, "x",
                       "vnfs.feature.tables,vnfs.feature.bulkwrite"),
      VORN_DEFAULT_ROW(Version3Features, extra_features, "x", ""),
      VORN_DEFAULT_ROW(VolLinkAttributeTypeNames, default_name, "x", "default"),
      VORN_DEFAULT_ROW(VolLinkAttributeTypeNames, writeable_name, "x", "writeable"),
      VORN_DEFAULT_ROW(VolLinkAttributeTypeNames, mirror_name, "x", "mirror"),
      VORN_DEFAULT_ROW(SetattrMsg, use_server_ctime, false, true),
      VORN_DEFAULT_ROW(SetattrMsg, compress, false, true),
      VORN_DEFAULT_ROW(Server, opt_flag_2, false, true),
      VORN_DEFAULT_ROW(Server, replica_state, Server::ReplicaState_1, Server::ReplicaState_5),
      VORN_DEFAULT_ROW(IPAddress, opt_flag_3, false, true),
      VORN_DEFAULT_ROW(IPAddress, replica_state, IPAddress::ReplicaState_1,
                       IPAddress::ReplicaState_5),
      VORN_DEFAULT_ROW(AttrMsg, filetype, FTDirectory, FTRegular),
      VORN_DEFAULT_ROW(AlarmMsg, alarm_id, AlarmId_2, AlarmId_1),
      // Enum fields without a default read their enum's first value.
      VORN_DEFAULT_ROW(AttrMsg, keytype, FSKeyType_1, FSKeyType_0),
      VORN_DEFAULT_ROW(AttrMsg, filesubtype, FSTTable, FileSubType_0),
      VORN_DEFAULT_ROW(AttrMsg, delete_flags, DeleteFlagsType_1, DeleteFlagsType_0),
      VORN_DEFAULT_ROW(VolLinkAttrMsg, vtype, VolLinkMirror, VolLinkDefault),
      VORN_DEFAULT_ROW(AlarmMsg, alarm_type, AlarmType_1, AlarmType_0),
  });
  // A string with a default is edited from its default text.
  VornClusterDefaults d;
  d.mutable_cluster_root_volume()->append(".x");
  EXPECT_EQ(d.cluster_root_volume(), "vorn.cluster.root.x");
}

TEST(CommonSchema, EnumValueSets) {
  std::vector<std::pair<int, std::string>> fileType = {
      {1, "FTRegular"}, {2, "FTDirectory"}, {3, "FTSymlink"}, {4, "FTVolLink"}, {5, "FTKvstore"}};
  for (auto& v : Numbered("FileType", Range(6, 12))) fileType.push_back(v);
  std::vector<std::pair<int, std::string>> subType = {{0, "FileSubType_0"}, {1, "FSTTable"}};
  for (auto& v : Numbered("FileSubType", {2, 3, 4, 5, 6, 7, 15})) subType.push_back(v);
  std::vector<int> alarmIds = Range(1, 9);
  for (int v : Range(11, 20)) alarmIds.push_back(v);
  for (int v : Range(31, 56)) alarmIds.push_back(v);
  for (int v : Range(60, 68)) alarmIds.push_back(v);
  alarmIds.push_back(101);
  alarmIds.push_back(151);
  ASSERT_EQ(alarmIds.size(), 56u);
  auto replicaStates = Numbered("ReplicaState", Range(1, 5));

  CheckEnums({
      {"ProgramId",
       ProgramId_IsValid,
       [](int v) { return ProgramId_Name(v); },
       {{28, "FileServer"},
        {30, "Program30"},
        {31, "Program31"},
        {32, "Program32"},
        {33, "Program33"},
        {34, "Program34"},
        {35, "DBServer"},
        {36, "Program36"},
        {667, "Program667"},
        {777, "Program777"},
        {2345, "Cldb"},
        {2346, "Program2346"},
        {3001, "RpcAdminServer"},
        {4001, "SecureServer"}}},
      {"ContainerReplType", ContainerReplType_IsValid,
       [](int v) { return ContainerReplType_Name(v); }, Numbered("ContainerReplType", {1, 2, 99})},
      {"FileType", FileType_IsValid, [](int v) { return FileType_Name(v); }, fileType},
      {"FileSubType", FileSubType_IsValid, [](int v) { return FileSubType_Name(v); }, subType},
      {"FSKeyType", FSKeyType_IsValid, [](int v) { return FSKeyType_Name(v); },
       Numbered("FSKeyType", Range(0, 3))},
      {"FileCompressionType",
       FileCompressionType_IsValid,
       [](int v) { return FileCompressionType_Name(v); },
       {{0, "CompressDefault"},
        {1, "CompressLzf"},
        {2, "CompressLz4"},
        {3, "CompressZlib"},
        {31, "CompressNone"}}},
      {"VolLinkAttributeType",
       VolLinkAttributeType_IsValid,
       [](int v) { return VolLinkAttributeType_Name(v); },
       {{0, "VolLinkDefault"}, {1, "VolLinkWriteable"}, {2, "VolLinkMirror"}}},
      {"DeleteFlagsType", DeleteFlagsType_IsValid, [](int v) { return DeleteFlagsType_Name(v); },
       Numbered("DeleteFlagsType", Range(0, 3))},
      {"AlarmType", AlarmType_IsValid, [](int v) { return AlarmType_Name(v); },
       Numbered("AlarmType", Range(0, 3))},
      {"AlarmId", AlarmId_IsValid, [](int v) { return AlarmId_Name(v); },
       Numbered("AlarmId", alarmIds)},
      {"OpFailureCause", OpFailureCause_IsValid, [](int v) { return OpFailureCause_Name(v); },
       Numbered("OpFailureCause", {0, 1})},
      {"Server.ReplicaState", Server_ReplicaState_IsValid,
       [](int v) { return Server_ReplicaState_Name(v); }, replicaStates},
      {"IPAddress.ReplicaState", IPAddress_ReplicaState_IsValid,
       [](int v) { return IPAddress_ReplicaState_Name(v); }, replicaStates},
  });
}

TEST(CommonSchema, RequiredFieldsAtAnyDepth) {
  CheckInit({
      {"time with sec only",
       [] {
         FileTimeMsg t;
         t.set_sec(1);
         return Wire(t);
       },
       Make<FileTimeMsg>(), false},
      {"time with husec only",
       [] {
         FileTimeMsg t;
         t.set_husec(1);
         return Wire(t);
       },
       Make<FileTimeMsg>(), false},
      {"time with both at 0", [] { return Wire(Time(0, 0)); }, Make<FileTimeMsg>(), true},
      {"guid with word0 only",
       [] {
         GuidMsg g;
         g.set_word0(1);
         return Wire(g);
       },
       Make<GuidMsg>(), false},
      {"attr whose mtime lacks husec",
       [] {
         AttrMsg a;
         a.mutable_mtime()->set_sec(1);
         return Wire(a);
       },
       Make<AttrMsg>(), false},
      {"attr with complete times",
       [] {
         AttrMsg a;
         *a.mutable_atime() = Time(1, 2);
         *a.mutable_ctime() = Time(3, 4);
         return Wire(a);
       },
       Make<AttrMsg>(), true},
      {"weak attr whose second time lacks sec",
       [] {
         AttrWeakMsg w;
         w.mutable_opt_time_3()->set_husec(1);
         return Wire(w);
       },
       Make<AttrWeakMsg>(), false},
      {"setattr whose ctime is empty",
       [] {
         SetattrMsg s;
         s.mutable_ctime();
         return Wire(s);
       },
       Make<SetattrMsg>(), false},
      {"server whose pool guid lacks word1",
       [] {
         Server s;
         s.mutable_storage_pool()->mutable_guid()->set_word0(1);
         return Wire(s);
       },
       Make<Server>(), false},
      {"server with addresses and topology",
       [] {
         Server s;
         s.add_ips()->set_ip(1);
         s.set_topology("/a");
         return Wire(s);
       },
       Make<Server>(), true},
      {"cid list with nested entries",
       [] {
         CidList l;
         l.add_container_identities()->set_opt_num_1(1);
         l.add_containers_on_sps()->add_containers();
         return Wire(l);
       },
       Make<CidList>(), true},
      {"every message without required fields parses from nothing", [] { return std::string(); },
       Make<VornClusterDefaults>(), true},
  });
}

TEST(CommonSchema, UnknownValuesAndFieldsReadAsAbsent) {
  // filetype 13 and keytype 4 are outside their enums; field 1 does not exist.
  AttrMsg a;
  ASSERT_TRUE(a.ParseFromString(Unhex("08 05 10 0D 80 01 04 18 07")));
  EXPECT_FALSE(a.has_filetype());
  EXPECT_EQ(a.filetype(), FTRegular);
  EXPECT_FALSE(a.has_keytype());
  EXPECT_EQ(a.mode(), 7u);

  // Parsed without fields 2 and 4 (and with a replica state of 6).
  Server s;
  ASSERT_TRUE(s.ParseFromString(Unhex("20 06 5A 01 2F")));
  EXPECT_FALSE(s.has_opt_flag_2());
  EXPECT_TRUE(s.opt_flag_2());
  EXPECT_FALSE(s.has_replica_state());
  EXPECT_EQ(s.replica_state(), Server::ReplicaState_5);
  EXPECT_EQ(s.topology(), "/");

  IPAddress ip;  // number 4 is not a field of IPAddress
  ASSERT_TRUE(ip.ParseFromString(Unhex("20 01 38 00 10 05")));
  EXPECT_TRUE(ip.opt_flag_3());
  EXPECT_EQ(ip.replica_state(), IPAddress::ReplicaState_5);
  EXPECT_FALSE(ip.has_replica_state());
  EXPECT_EQ(ip.port(), 5);

  AlarmMsg alarm;
  ASSERT_TRUE(alarm.ParseFromString(Unhex("08 04 10 0A 18 01")));
  EXPECT_FALSE(alarm.has_alarm_type());
  EXPECT_FALSE(alarm.has_alarm_id());
  EXPECT_EQ(alarm.alarm_id(), AlarmId_1);
  EXPECT_TRUE(alarm.opt_flag_3());

  VornSharedConfigInfo shared;  // 6 to 10 are not fields
  ASSERT_TRUE(shared.ParseFromString(Unhex("38 05")));
  EXPECT_EQ(shared.opt_num_5(), 128u);

  StackInfo stack;
  ASSERT_TRUE(stack.ParseFromString(Unhex("10 09 18 03")));
  EXPECT_EQ(stack.opt_num_3(), 3);
}

TEST(CommonSchema, PackedRunsParseLikeTaggedElements) {
  VolumeIdList tagged, packed;
  ASSERT_TRUE(tagged.ParseFromString(Unhex("08 05 08 06 08 07")));
  ASSERT_TRUE(packed.ParseFromString(Unhex("0A 03 05 06 07")));
  EXPECT_EQ(Wire(packed), Wire(tagged));

  IPPort port;
  ASSERT_TRUE(
      port.ParseFromString(Unhex("0A 0E 83 84 84 50 85 82 A0 85 FC FF FF FF FF 01 10 9C 2C")));
  ASSERT_EQ(port.ips_size(), 2);
  EXPECT_EQ(port.ips(1), kIp192_168_1_5);
  EXPECT_EQ(Hex(Wire(port)), "08 83 84 84 50 08 85 82 A0 85 FC FF FF FF FF 01 10 9C 2C");

  CidList cids;
  ASSERT_TRUE(cids.ParseFromString(Unhex("0A 02 01 02 08 03")));
  EXPECT_EQ(cids.cids_size(), 3);
}

TEST(CommonSchema, CopyOntoItselfChangesNothing) {
  AttrMsg a;
  a.set_mode(0755);
  *a.mutable_mtime() = Time(1, 2);
  std::string before = Wire(a);
  a.CopyFrom(a);
  EXPECT_EQ(Wire(a), before);
}

TEST(CommonSchema, TypeNames) {
  CheckTypeNames({{&FidMsg::default_instance(), "vorn.fs.FidMsg"},
                  {&Server::default_instance(), "vorn.fs.Server"},
                  {&ZNodeSalt::default_instance(), "vorn.fs.ZNodeSalt"}});
}

}  // namespace
}  // namespace fs
}  // namespace vorn
