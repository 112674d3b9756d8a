// What a reader sees after parsing CLDB messages: values outside an enum's set
// are dropped, packed runs of unpacked lists are accepted, and numbers that a
// message does not declare (or declares with another wire type) land in no
// field. The runtime keeps such bytes as unknown fields; the tests check that
// they went there, not what is written back.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "fs/proto/cldb.pb.h"
#include "fs/proto/wire_test_util.h"

namespace vorn {
namespace fs {
namespace cldb {
namespace {

using wiretest::Hex;
using wiretest::Unhex;
using wiretest::Wire;

// Parses bytes that are well formed; completeness is not the point here.
template <typename M>
M Parsed(const std::string& bytes) {
  // The partial parse skips the check for required fields, so a row may feed just the bytes it is
  // about, such as "68 03" alone for a ContainerInfo. Malformed bytes fail the EXPECT with the
  // message's type name, but EXPECT does not leave the function: m is returned in whatever state
  // the parse left it, and the row goes on with it.
  M m;
  EXPECT_TRUE(m.ParsePartialFromString(bytes)) << m.GetTypeName();
  return m;
}

// As a varint, nine FF bytes carry 63 one bits and the final 01 carries bit 63, which together is
// the 64-bit pattern of -1. Rows put it after a tag to feed an enum field a negative number.
const char kMinusOne[] = "FF FF FF FF FF FF FF FF FF 01";

// True when every byte of the input went to the unknown-field store, so no
// declared field took any of it.
template <typename M>
bool NoFieldTakes(const std::string& hex) {
  // Three conditions must hold together: the parse succeeds, the unknown bytes equal the input in
  // content and order, and the encoded size equals the input's length, so no declared field adds
  // bytes of its own. For "18 01" on a message without field 3, the store holds 18 01 and the size
  // is 2. Were field 3 a declared varint, the store would be empty and the second condition would
  // fail.
  M m;
  std::string bytes = Unhex(hex);
  return m.ParsePartialFromString(bytes) && m.unknown_fields() == bytes &&
         m.ByteSizeLong() == bytes.size();
}

// Parses `in` and re-encodes it: packed input to an unpacked list, or the
// reverse, comes back in the declared form.
template <typename M>
std::string Reencoded(const std::string& in) {
  // A packed run is a single length-delimited record: in "0A 02 01 03" the tag 0A is field 1 with
  // wire type 2, 02 is the length in bytes, and 01 and 03 are the elements. Written unpacked it
  // becomes 08 01 08 03, with a varint tag before each element. The result is text, so rows must
  // spell the expected value as Hex prints it: upper case with single spaces.
  return Hex(Wire(Parsed<M>(Unhex(in))));
}

// One row of the table. The check returns a bool instead of asserting, so the loop in the test can
// attach the row's text to a failure.
struct ParseCase {
  const char* what;
  // The lambdas capture nothing and build their messages afresh on each call, so rows share no
  // state and can be added, moved or removed freely.
  std::function<bool()> check;
};

// The std::function members are constructed before main, but the lambdas run when the test calls
// them, so no message is parsed during start-up.
const ParseCase kCases[] = {
    // Container locations.
    {"ContainerInfo repl_type 3 is dropped and reads 1",
     [] {
       // Tag 68 is 104, that is field 13 times 8 plus wire type 0. The value 3 is outside the
       // enum's set, so presence stays false and the getter falls back to the default, 1.
       auto m = Parsed<ContainerInfo>(Unhex("68 03"));
       return !m.has_repl_type() && m.repl_type() == 1;
     }},
    {"ContainerInfo repl_type 99 is kept",
     [] {
       // Hex 63 is 99: the set has a gap, and a value far above the dropped 3 is still a member.
       auto m = Parsed<ContainerInfo>(Unhex("68 63"));
       return m.has_repl_type() && m.repl_type() == 99;
     }},
    {"ContainerInfo fields 3 and 12 are present even when 0",
     [] {
       // Tags 18 and 60 are fields 3 and 12. Presence is tracked apart from the value, so a 0 on
       // the wire differs from an absent field although both getters return 0. The empty parse in
       // c is the counterpart that proves it.
       auto a = Parsed<ContainerInfo>(Unhex("18 00"));
       auto b = Parsed<ContainerInfo>(Unhex("60 00"));
       auto c = Parsed<ContainerInfo>("");
       return a.has_int32_3() && !a.has_int32_12() && b.has_int32_12() && !b.has_int32_3() &&
              !c.has_int32_3() && !c.has_int32_12();
     }},
    {"ContainerInfo has no fields 4 to 7 and 14",
     [] { return NoFieldTakes<ContainerInfo>("20 01 28 01 30 01 38 01 70 01"); }},
    {"Container id of 2^31 and more reads back as the same unsigned id",
     [] {
       // The ten bytes decode to 0xFFFFFFFF80000001. An int32 field keeps the low 32 bits,
       // 0x80000001, which reads as -2147483647; the cast to uint32_t turns that back into
       // 2147483649. Comparing without the cast would set a negative number against the id.
       auto m = Parsed<ContainerLookupRequest>(Unhex("08 81 80 80 80 F8 FF FF FF FF 01"));
       return m.cids_size() == 1 && static_cast<uint32_t>(m.cids(0)) == 0x80000001u;
     }},
    {"ContainerOnFileServerFailRequest has no fields 7 to 30",
     [] { return NoFieldTakes<ContainerOnFileServerFailRequest>("38 01 F0 01 01"); }},
    {"ContainerRootLookupResponse without mirror candidates",
     [] {
       // Field 2 has length 2 and holds 08 05, so the inner 08 is the container's cid and not the
       // reply's status. Lists that never appear on the wire read as size 0.
       auto m = Parsed<ContainerRootLookupResponse>(Unhex("08 00 12 02 08 05"));
       return m.mirror_container_infos_size() == 0 && m.mirror_volume_properties_size() == 0 &&
              m.container_info().cid() == 5;
     }},
    // Volume properties.
    {"VolumeProperties has no fields 16 and 22",
     [] { return NoFieldTakes<VolumeProperties>("80 01 05 B0 01 07"); }},
    {"MirrorInfo status 6 is dropped",
     [] {
       // Tag 20 is field 4 as a varint. The getter returns 1 here because that is the default, not
       // because 6 was mapped to it.
       auto m = Parsed<MirrorInfo>(Unhex("20 06"));
       return !m.has_mirror_status() && m.mirror_status() == 1;
     }},
    {"MirrorInfo mirror type 3 is dropped, 2 is kept",
     [] {
       // Field 16 is the first number whose tag needs two bytes: 16 times 8 is 128, written 80 01.
       // The third byte is the value.
       auto a = Parsed<MirrorInfo>(Unhex("80 01 03"));
       auto b = Parsed<MirrorInfo>(Unhex("80 01 02"));
       return !a.has_mirror_type() && a.mirror_type() == 1 && b.mirror_type() == 2;
     }},
    {"SnapshotPolicy keeps only valid creation policies, in order",
     [] {
       // The wire carries 1, 4, 3. The 4 leaves no hole in the list: the 3 moves up to index 1, so
       // a reader cannot use the position on the wire as an index.
       auto m = Parsed<SnapshotPolicy>(Unhex("08 01 08 04 08 03"));
       return m.snapshot_create_policies_1_size() == 2 && m.snapshot_create_policies_1(0) == 1 &&
              m.snapshot_create_policies_1(1) == 3;
     }},
    {"SnapshotPolicy packed lists read like unpacked ones",
     [] { return Reencoded<SnapshotPolicy>("0A 02 01 03 12 01 02") == "08 01 08 03 10 02"; }},
    {"SnapshotPolicy retention list drops 3",
     [] {
       // The two lists of this message have different enums: 3 is dropped here in field 2, while
       // field 1 accepts it in the rows above.
       auto m = Parsed<SnapshotPolicy>(Unhex("10 03 10 01"));
       return m.snapshot_retain_policies_2_size() == 1 && m.snapshot_retain_policies_2(0) == 1;
     }},
    {"ReplicationPolicy field 4 drops 3",
     [] {
       // Tag 20 is field 4, and the value read back is the enum's default of 1.
       auto m = Parsed<ReplicationPolicy>(Unhex("20 03"));
       return !m.has_container_repl_type_4() && m.container_repl_type_4() == 1;
     }},
    // Snapshots and cluster information.
    {"SnapshotInfo field 12 carried as false",
     [] {
       // Presence must be asked as well as the value, since an absent flag would also read false.
       auto m = Parsed<SnapshotInfo>(Unhex("60 00"));
       return m.has_create_incomplete() && !m.create_incomplete();
     }},
    {"SnapshotInfo has no fields 2, 3 and 20",
     [] { return NoFieldTakes<SnapshotInfo>("10 01 18 01 A0 01 01"); }},
    {"SnapshotRemoveRequest field 6 accepts a packed run",
     [] { return Reencoded<SnapshotRemoveRequest>("32 03 01 02 03") == "30 01 30 02 30 03"; }},
    {"ClusterInfoResponse from empty input leaves the caller's outputs alone",
     [] {
       // Getters of absent fields return defaults, so a caller that copied them blindly would
       // overwrite its outputs with zeros. The has_ methods are what tell it to leave them as they
       // are.
       auto m = Parsed<ClusterInfoResponse>("");
       return m.status() == 0 && !m.has_capacity_mb() && !m.has_used_mb() &&
              !m.has_zk_connect_string();
     }},
    {"ClusterInfoResponse has no field 5",
     [] { return NoFieldTakes<ClusterInfoResponse>("28 01"); }},
    {"VolumeInfoSummary has no fields 5 and 6",
     [] { return NoFieldTakes<VolumeInfoSummary>("28 01 30 01"); }},
    // Server keys and tickets.
    {"GetServerTicketRequest key type 5 is dropped, 4 kept",
     [] {
       // Values 4 and 5 lie on the two sides of the set's upper edge; both arrive under tag 10,
       // field 2.
       auto a = Parsed<GetServerTicketRequest>(Unhex("10 05"));
       auto b = Parsed<GetServerTicketRequest>(Unhex("10 04"));
       return !a.has_server_key_type() && b.has_server_key_type() && b.server_key_type() == 4;
     }},
    {"GetServerKeyResponse keeps blacklist order",
     [] {
       // The status (08 00) sits between two list entries (tag 22) and does not split the list.
       // Within an entry 08 is the uid and 10 the time, so the entries read uid 9 without a time
       // and then uid 3 with time 1.
       auto m = Parsed<GetServerKeyResponse>(Unhex("22 02 08 09 08 00 22 04 08 03 10 01"));
       return m.status() == 0 && m.blacklisted_aes_size() == 2 && m.blacklisted_aes(0).uid() == 9 &&
              m.blacklisted_aes(1).uid() == 3 && m.blacklisted_aes(1).blacklist_time() == 1;
     }},

    // File servers.
    {"VirtualIPInfo interface fields stay apart",
     [] {
       // The tags are fields 1, 3, 9 and 9. A zero-length record still counts: it makes the single
       // field 1 present and adds one element to a list, which is why field 9 has size 2.
       auto m = Parsed<VirtualIPInfo>(Unhex("0A 00 1A 00 4A 00 4A 00"));
       return m.has_interface_info_1() && !m.has_interface_info_2() &&
              m.interface_infos_3_size() == 1 && m.interface_infos_9_size() == 2;
     }},
    {"FSContainerDel and FSSContainerDel field 1 accept packed runs",
     [] {
       // The second input mixes forms: the packed 05 07 is followed by an unpacked 08 09, and the
       // 9 is appended after them.
       return Reencoded<FSContainerDel>("0A 02 05 07") == "08 05 08 07" &&
              Reencoded<FSSContainerDel>("0A 02 05 07 08 09") == "08 05 08 07 08 09";
     }},
    {"FileServerCommand has no fields 3, 4 and 15",
     [] {
       // NoFieldTakes does not fit here, because 08 01 belongs to a declared field. The comparison
       // covers the remaining three records, and also shows that the work code 1 was accepted,
       // since a dropped enum value would have stayed among the unknown bytes.
       FileServerCommand m;
       return m.ParsePartialFromString(Unhex("08 01 18 01 20 01 78 01")) &&
              m.unknown_fields() == Unhex("18 01 20 01 78 01");
     }},
    {"FSMasterForContainer repl_type 3 is dropped",
     [] {
       // Tag 38 is field 7; the replication type has another number here than in ContainerInfo but
       // drops the same value.
       auto m = Parsed<FSMasterForContainer>(Unhex("38 03"));
       return !m.has_repl_type() && m.repl_type() == 1;
     }},
    {"FSMasterForContainer has no fields 4 to 6",
     [] { return NoFieldTakes<FSMasterForContainer>("20 01 28 01 30 01"); }},
    {"FSReconnectToRequest and FileServerContainerResync repl_type",
     [] {
       // Each message gives the type its own number or its own value: 0 is dropped, 2 and 99 (hex
       // 63) are kept. The same edge values appear in the ContainerInfo rows.
       auto a = Parsed<FSReconnectToRequest>(Unhex("10 00"));
       auto b = Parsed<FileServerContainerResync>(Unhex("18 02"));
       auto c = Parsed<FSMasterForContainerInfo>(Unhex("18 63"));
       return !a.has_repl_type() && b.repl_type() == 2 && c.repl_type() == 99;
     }},
    {"FileServerContainerOnFileServerFailRequest cause 2 is dropped, 1 kept",
     [] {
       // Tag 50 is field 10. The default is 0, which is itself a cause, so the value alone cannot
       // tell a dropped cause from a real 0; has_op_failure_cause() must be asked first.
       auto a = Parsed<FileServerContainerOnFileServerFailRequest>(Unhex("50 02"));
       auto b = Parsed<FileServerContainerOnFileServerFailRequest>(Unhex("50 01"));
       return !a.has_op_failure_cause() && a.op_failure_cause() == 0 && b.has_op_failure_cause() &&
              b.op_failure_cause() == 1;
     }},
    {"Epoch update has no field 3; failure report none of 2 and 4",
     [] {
       // The four checks are joined by &&, so the first that fails ends the row and the label is
       // the same whichever it was.
       return NoFieldTakes<FileServerUpdateEpochRequest>("18 01") &&
              NoFieldTakes<FileServerContainerOnFileServerFailRequest>("10 01 20 01") &&
              NoFieldTakes<FileServerUpdateEpochResponse>("28 01") &&
              NoFieldTakes<FileServerContainerOnFileServerFailResponse>("18 01");
     }},
    {"Registration request has no fields 5 and 6",
     [] { return NoFieldTakes<FileServerRegisterRequest>("28 01 30 01"); }},
    {"Heartbeat statistics end at field 51",
     [] { return NoFieldTakes<FileServerHeartbeatStats>("A0 03 01"); }},
    {"Heartbeat request has no fields 3, 4, 5 and 7",
     [] { return NoFieldTakes<FileServerHeartbeatRequest>("18 01 20 01 28 01 38 01"); }},
    {"Heartbeat response ends at field 25",
     [] { return NoFieldTakes<FileServerHeartbeatResponse>("D0 01 01"); }},
    {"Reconnect report and entry keep their two servers apart",
     [] {
       // The suffixes are wire numbers. In the report, fields 3 and 5 arrive and server_4 stays
       // absent; in the entry, field 4 arrives and server_3 stays absent. Swapping the two servers
       // would flip these presence flags.
       auto m = Parsed<FileServerReconnectResponse>(Unhex("1A 00 2A 00"));
       auto e = Parsed<ContainerReconnectInfo>(Unhex("22 00"));
       return m.has_server_3() && !m.has_server_4() && m.has_container() && !e.has_server_3() &&
              e.has_server_4();
     }},
    {"FileServerCompleteRWListRequest field 1 accepts a packed run",
     [] { return Reencoded<FileServerCompleteRWListRequest>("0A 02 05 07") == "08 05 08 07"; }},
    {"Container entries read as snapshot entries have no field set",
     [] {
       // The nested types use separate numbers: Container has 1 to 6, SnapshotContainer 11 to 16.
       // Each is fed the other's tags, with varints for the first five and an empty record for the
       // identity. The second SnapshotContainer is given 7 to 10 as well.
       return NoFieldTakes<FileServerContainerReportRequest::SnapshotContainer>(
                  "08 01 10 02 18 03 20 04 28 05 32 00") &&
              NoFieldTakes<FileServerContainerReportRequest::Container>(
                  "58 01 60 02 68 03 70 04 78 05 82 01 00") &&
              NoFieldTakes<FileServerActiveContainerReportRequest::SnapshotContainer>(
                  "08 01 10 02 18 03 20 04 28 05 32 00 38 01 40 01 48 01 50 01");
     }},
    {"Container report request has no field 23",
     [] { return NoFieldTakes<FileServerContainerReportRequest>("B8 01 01"); }},
    {"ContainerMap field 2 accepts a packed run",
     [] { return Reencoded<ContainerMap>("12 02 01 02") == "10 01 10 02"; }},
    {"SnapshotContainerMap and ContainerMap share fields 1 to 4",
     [] {
       // Field 5 is where the two part ways: ContainerMap lists its containers per storage pool
       // there, while SnapshotContainerMap leaves "2A 00" among the unknown bytes.
       std::string bytes = Unhex("08 01 10 02 18 03 22 00");
       auto m = Parsed<ContainerMap>(bytes);
       auto s = Parsed<SnapshotContainerMap>(Unhex("2A 00"));
       return Wire(m) == bytes && m.containers_on_sps_size() == 0 &&
              s.unknown_fields() == Unhex("2A 00");
     }},
    {"FileServerSnapshotCidMapsRequest has no field 3",
     [] { return NoFieldTakes<FileServerSnapshotCidMapsRequest>("18 01"); }},
    {"Read-write map lists stay apart whatever their order on the wire",
     [] {
       // The input's tags come as 6, 1, 8, 6. Elements of one list keep their arrival order, so
       // the entry with number 1 is index 1 of list 6. Writing then groups by field number, which
       // gives 1, 6, 6, 8.
       auto m = Parsed<FileServerReadwriteCidMapsRequest>(Unhex("32 00 0A 00 42 00 32 02 08 01"));
       return m.container_maps_1_size() == 1 && m.container_maps_6_size() == 2 &&
              m.container_maps_8_size() == 1 && m.container_maps_6(1).number_1() == 1 &&
              Wire(m) == Unhex("0A 00 32 00 32 02 08 01 42 00");
     }},
    {"Snapshot and volume list requests accept packed field 1",
     [] {
       return Reencoded<FileServerSnapshotListRequest>("0A 02 05 07") == "08 05 08 07" &&
              Reencoded<FileServerVolumeListRequest>("0A 01 05") == "08 05";
     }},
    {"A modify response reads as a move response",
     [] {
       // The bytes 08 00 are what a FileServerModifyResponse with status 0 encodes to. The move
       // response has a text field 3 besides; it was not sent, so its getter gives the empty
       // default.
       auto m = Parsed<FileServerMoveResponse>(Unhex("08 00"));
       return m.has_status() && m.status() == 0 && m.text_3().empty();
     }},
    {"FileServerMarkMaintenanceRequest has no field 4",
     [] { return NoFieldTakes<FileServerMarkMaintenanceRequest>("20 01"); }},
    {"FileServerActiveContainerReportRequest gaps",
     [] {
       // The tags stand for fields 1, 20, 23, 26, 27, 33, 36 and 39. For example, B8 02 is 56 plus
       // 2 times 128, or 312, and 312 divided by 8 is 39.
       return NoFieldTakes<FileServerActiveContainerReportRequest>(
           "08 01 A0 01 01 B8 01 01 D0 01 01 D8 01 01 88 02 01 A0 02 01 B8 02 01");
     }},
    {"FileServerInfo node state outside its set is dropped",
     [] {
       // Tag 48 is field 9, and the values are 0, 8, 10, 12, 14, 18, 24 and 26. The set has gaps,
       // so a plain range check would not describe it.
       for (const char* hex :
            {"48 00", "48 08", "48 0A", "48 0C", "48 0E", "48 12", "48 18", "48 1A"}) {
         auto m = Parsed<FileServerInfo>(Unhex(hex));
         if (m.has_node_state() || m.node_state() != 1) return false;
       }
       // The value 25 sits between the dropped 24 and 26. The flag after it shows that parsing
       // carries on into field 10.
       auto m = Parsed<FileServerInfo>(Unhex("48 19 50 01"));
       return m.node_state() == 25 && m.flag_10();
     }},
    {"FileServerInfo has no field 6", [] { return NoFieldTakes<FileServerInfo>("30 01"); }},
    {"FileServerRemoveRequest service outside 0 to 2 is dropped",
     [] {
       auto a = Parsed<FileServerRemoveRequest>(Unhex("30 03"));
       // The std::string is needed because two C strings cannot be joined with +. The value -1
       // must be dropped just like one above the range, and as the default is 0, presence is
       // checked along with it.
       auto b = Parsed<FileServerRemoveRequest>(Unhex(std::string("30 ") + kMinusOne));
       auto c = Parsed<FileServerRemoveRequest>(Unhex("30 02"));
       return !a.has_service() && !b.has_service() && b.service() == 0 && c.service() == 2;
     }},

    // Tickets, containers, volumes, policies.
    {"GetClusterTicketResp has no field 2",
     [] {
       // One record is unknown and one is declared, so the unknown store is compared with the
       // first record alone.
       auto m = Parsed<GetClusterTicketResp>(Unhex("10 01 1A 00"));
       return m.has_ticket_and_key() && m.unknown_fields() == Unhex("10 01");
     }},
    {"ContainerAssignResponse has no fields 4 and 5",
     [] { return NoFieldTakes<ContainerAssignResponse>("20 01 28 01"); }},
    {"ContainerCorruptRequest field 1 accepts a packed run",
     [] { return Reencoded<ContainerCorruptRequest>("0A 02 05 07") == "08 05 08 07"; }},
    {"ContainerLookupForVerificationRequest cid is not a list",
     [] {
       // Packed input is accepted for lists only. For a single varint field, wire type 2 is a
       // mismatch, so 0A 01 05 is skipped and no cid is set, though the same bytes would give a
       // list the element 5.
       auto m = Parsed<ContainerLookupForVerificationRequest>(Unhex("0A 01 05"));
       return !m.has_cid();
     }},
    {"Copy choice and blacklist enums drop values outside 0 to 2",
     [] {
       std::string minus = std::string("18 ") + kMinusOne;
       auto a = Parsed<ContainerChooseCopyResponse>(Unhex("18 03"));
       auto b = Parsed<ContainerChooseCopyResponse>(Unhex(minus));
       // A dropped value does not clear an earlier valid one: 2 is read, 3 goes to the unknown
       // bytes, and the field still holds 2.
       auto c = Parsed<BlacklistAddRequest>(Unhex("18 02 18 03"));
       auto d = Parsed<BlacklistListRequest>(Unhex("10 03"));
       return !a.has_container_select() && !b.has_container_select() && c.entity_type() == 2 &&
              !d.has_entity_type();
     }},
    {"VolumeInfo has no fields 1 and 7", [] { return NoFieldTakes<VolumeInfo>("08 01 38 01"); }},
    {"AeProperties has no field 3, AeLookupResponse no field 2",
     [] { return NoFieldTakes<AeProperties>("18 01") && NoFieldTakes<AeLookupResponse>("10 01"); }},
    {"Policy enums drop values outside their sets",
     [] {
       // Most values here are direct neighbours of valid ones: frequency 11 (0B) follows 10, time
       // unit 7 follows 6, and policy type 3 follows 2. For the frequency and the schedule
       // operation, 0 is tried too.
       auto r0 = Parsed<PolicyRule>(Unhex("08 00"));
       auto r11 = Parsed<PolicyRule>(Unhex("08 0B"));
       auto rp = Parsed<PolicyRule::RetainPeriod>(Unhex("10 07"));
       auto p = Parsed<Policy>(Unhex("18 03"));
       auto q0 = Parsed<SchedulePolicyProcRequest>(Unhex("08 00"));
       auto q5 = Parsed<SchedulePolicyProcRequest>(Unhex("08 05"));
       // The response reuses the request's operation enum, so 5 is dropped here as well and the
       // default 1 is read.
       auto s = Parsed<SchedulePolicyProcResponse>(Unhex("10 05"));
       return !r0.has_policy_frequency() && !r11.has_policy_frequency() &&
              !rp.has_retain_time_units() && !p.has_policy_type() && !q0.has_schedule_policy_op() &&
              !q5.has_schedule_policy_op() && !s.has_schedule_policy_op() &&
              s.schedule_policy_op() == 1;
     }},
    {"A valid policy frequency read later replaces the earlier one",
     [] {
       // The last valid value wins. 2 is stored, 0B (11) is put aside as unknown, and 3 then
       // replaces the 2.
       auto m = Parsed<PolicyRule>(Unhex("08 02 08 0B 08 03"));
       return m.policy_frequency() == 3;
     }},
    {"Policy lists read mixed forms in order",
     [] {
       // Two unpacked elements and a packed run of three join into one list in wire order, and
       // come back with a tag for each of the five.
       return Reencoded<Policy>("28 01 28 02 2A 03 03 04 05") == "28 01 28 02 28 03 28 04 28 05" &&
              Reencoded<PolicyVolumeMapping>("10 01 12 02 02 03") == "10 01 10 02 10 03";
     }},
    {"VolumeUpdateRequest mirror op drops 0 and 4",
     [] {
       // The default is 1, so a dropped operation reads like operation 1; code that acts on it has
       // to look at presence. In b the invalid 4 leaves the 3 in place.
       auto a = Parsed<VolumeUpdateRequest>(Unhex("10 00"));
       auto b = Parsed<VolumeUpdateRequest>(Unhex("10 03 10 04"));
       return !a.has_mirror_op() && a.mirror_op() == 1 && b.mirror_op() == 3;
     }},
    {"Volume lists accept packed runs",
     [] {
       return Reencoded<VolumeListRequest>("32 02 05 07") == "30 05 30 07" &&
              Reencoded<VolumePutInGfsckRequest>("22 01 09") == "20 09" &&
              Reencoded<VolumePutInGfsckResponse>("1A 02 01 02") == "18 01 18 02";
     }},

    // Snapshots.
    {"SnapshotCreateAllocCidsResponse lists accept packed runs",
     [] {
       // Two packed lists in a row: the lengths 03 and 01 are what separate field 2's run from
       // field 3's.
       return Reencoded<SnapshotCreateAllocCidsResponse>("12 03 01 02 03 1A 01 05") ==
              "10 01 10 02 10 03 18 05";
     }},
    {"SnapshotCreateRequest field 5 length-delimited is not the flag",
     [] {
       // The flag is a varint. A zero-length record under number 5 has another wire type, so it
       // must not be taken for a present flag with the value false.
       auto m = Parsed<SnapshotCreateRequest>(Unhex("2A 00"));
       return !m.has_bool_5() && !m.bool_5();
     }},
    {"SnapshotLookupRequest field 5 as a varint is not the credentials",
     [] {
       // The reverse case: field 5 is an embedded message here, and a varint under that number
       // must not make it present.
       auto m = Parsed<SnapshotLookupRequest>(Unhex("28 01"));
       return !m.has_creds();
     }},

    // Cluster configuration and administration.
    {"CountProtobuf field 1 with the fixed32 wire type is not the count",
     [] {
       // Tag 0D is field 1 with wire type 5, which is followed by four raw bytes. The parser has
       // to step over exactly these four; the count stays unset although the number matches.
       auto m = Parsed<CountProtobuf>(Unhex("0D 01 00 00 00"));
       return !m.has_count() && m.count() == 0;
     }},
    {"ChangeLogLevelResponse has no field 7",
     [] {
       auto m = Parsed<ChangeLogLevelResponse>(Unhex("08 00 38 05"));
       return m.has_status() && m.status() == 0 && m.unknown_fields() == Unhex("38 05");
     }},
    {"CLDBConfigRequest with flag 1 false",
     [] {
       auto m = Parsed<CLDBConfigRequest>(Unhex("08 00"));
       return m.has_bool_1() && !m.bool_1() && Wire(m) == Unhex("08 00");
     }},
    {"DumpInfoRequest dump op outside its set is dropped",
     [] {
       // The values are 0, 12, 14, 20 and 24; in "18 18" the first byte is the tag and the second
       // the value 24.
       for (const char* hex : {"18 00", "18 0C", "18 0E", "18 14", "18 18"}) {
         auto m = Parsed<DumpInfoRequest>(Unhex(hex));
         if (m.has_dump_op() || m.dump_op() != 1) return false;
       }
       // The kept 13, 21 and 23 each lie next to a dropped value. The last input shows that 12
       // after 13 does not disturb the stored 13.
       return Parsed<DumpInfoRequest>(Unhex("18 0D")).dump_op() == 13 &&
              Parsed<DumpInfoRequest>(Unhex("18 15")).dump_op() == 21 &&
              Parsed<DumpInfoRequest>(Unhex("18 17")).dump_op() == 23 &&
              Parsed<DumpInfoRequest>(Unhex("18 0D 18 0C")).dump_op() == 13;
     }},
    {"DumpInfoRequest field 1 accepts a packed run",
     [] { return Reencoded<DumpInfoRequest>("0A 02 01 02") == "08 01 08 02"; }},
    {"DumpInfoRequest has no fields 22 to 24 and 26 to 29",
     [] {
       // The tags run over fields 22 to 29 and step over 25 (C8 01), which is a declared field.
       return NoFieldTakes<DumpInfoRequest>(
           "B0 01 01 B8 01 01 C0 01 01 D0 01 01 D8 01 01 E0 01 01 E8 01 01");
     }},
    {"DumpInfoResponse has no fields 23 to 25",
     [] { return NoFieldTakes<DumpInfoResponse>("B8 01 05 C0 01 01 C8 01 01"); }},
    {"SecureObjectType outside 1 and 2 is dropped",
     [] {
       // 0 and 3 enclose the valid 1 and 2. The modify request is included because it carries the
       // same enum under the same number.
       auto a = Parsed<SecurityGetAclRequest>(Unhex("10 03"));
       auto b = Parsed<SecurityGetAclRequest>(Unhex("10 02 10 00"));
       auto c = Parsed<SecurityModifyAclRequest>(Unhex("10 00"));
       return !a.has_secure_object_type() && a.secure_object_type() == 1 &&
              b.secure_object_type() == 2 && !c.has_secure_object_type();
     }},
    {"CLDBEvent with two empty requests",
     [] {
       // Length 0 still makes an embedded request present, so an event can name a request that has
       // no content.
       auto m = Parsed<CLDBEvent>(Unhex("0A 00 12 00"));
       return m.has_snapshot_create_request() && m.has_snapshot_remove_request() &&
              Wire(m) == Unhex("0A 00 12 00");
     }},
    {"Field-less requests take no field",
     [] {
       return NoFieldTakes<isCLDBMasterRequest>("08 01 12 00") &&
              NoFieldTakes<DialHomeLastDialedRequest>("08 01") &&
              NoFieldTakes<DialHomeStatusRequest>("08 01");
     }},
    {"ListVirtualIpRequest list type outside 1 to 4 is dropped",
     [] {
       // Both edges are tried, 5 above and 0 below, and the loop then confirms that the four
       // values between them are accepted.
       auto a = Parsed<ListVirtualIpRequest>(Unhex("10 05"));
       auto b = Parsed<ListVirtualIpRequest>(Unhex("10 00"));
       for (const char* hex : {"10 01", "10 02", "10 03", "10 04"}) {
         if (!Parsed<ListVirtualIpRequest>(Unhex(hex)).has_list_type()) return false;
       }
       return !a.has_list_type() && a.list_type() == 1 && !b.has_list_type();
     }},
    {"MoveVirtualIpRequest has no field 5",
     [] {
       // The unknown record lies between two declared ones; it must not keep the credentials after
       // it from being read.
       auto m = Parsed<MoveVirtualIpRequest>(Unhex("08 01 28 07 22 00"));
       return m.uint64_1() == 1 && m.has_creds() && m.unknown_fields() == Unhex("28 07");
     }},
    {"MirrorStartRequest mirror type outside 1 and 2 is dropped",
     [] {
       auto a = Parsed<MirrorStartRequest>(Unhex("08 03"));
       auto b = Parsed<MirrorStartRequest>(Unhex("08 00"));
       auto c = Parsed<MirrorStartRequest>(Unhex("08 02"));
       return !a.has_mirror_type() && !b.has_mirror_type() && b.mirror_type() == 1 &&
              c.has_mirror_type() && c.mirror_type() == 2;
     }},
    {"MirrorStartRequest has no field 4",
     [] {
       // Number 4 is tried as a varint and as a length-delimited record, since a field declared
       // with one wire type would leave the other among the unknown bytes.
       return NoFieldTakes<MirrorStartRequest>("20 01") &&
              NoFieldTakes<MirrorStartRequest>("22 00");
     }},
    {"Mirror container lists accept packed runs",
     [] {
       return Reencoded<MirrorAddNewContainerListRequest>("1A 02 05 07") == "18 05 18 07" &&
              Reencoded<MirrorGetNewContainerListResponse>("12 01 09") == "10 09";
     }},
    {"MirrorAddNewContainerListResponse has no fields 2 and 3",
     [] { return NoFieldTakes<MirrorAddNewContainerListResponse>("10 01 1A 00"); }},
    {"MirrorDumpGetMirrorIdRequest field 3 length-delimited is not the number",
     [] {
       // Tag 1A is field 3 with wire type 2; the declared number is a varint, so presence stays
       // false.
       auto m = Parsed<MirrorDumpGetMirrorIdRequest>(Unhex("1A 00"));
       return !m.has_int32_3();
     }},
    {"DialHomeConfig reads both required fields",
     [] {
       // Parsed would also accept this message with a required field missing, so the values
       // themselves are compared.
       auto m = Parsed<DialHomeConfig>(Unhex("08 02 10 05"));
       return m.dial_home_status() == 2 && m.int64_2() == 5;
     }},
    {"DialHomeStatusResponse status 7 is dropped",
     [] {
       auto m = Parsed<DialHomeStatusResponse>(Unhex("10 07"));
       return !m.has_dial_home_status() && m.dial_home_status() == 1;
     }},
    {"ContainerForceMasterResponse has only field 1, as a varint",
     [] {
       // The second input has the declared number but wire type 2, so it lands in the unknown
       // bytes like the undeclared field 2 of the first.
       return NoFieldTakes<ContainerForceMasterResponse>("10 05") &&
              NoFieldTakes<ContainerForceMasterResponse>("0A 00");
     }},
    {"Resource-limit enums drop values outside their sets",
     [] {
       // Three enums are covered: request type in field 1, resource type in field 3 and usage unit
       // in field 2 of the limit. The pairs 3 and 2, and 7 and 6, test the upper edges, and -1
       // tests the unit's lower side.
       std::string minus = std::string("10 ") + kMinusOne;
       auto a = Parsed<RLimitRequest>(Unhex("08 03"));
       auto b = Parsed<RLimitRequest>(Unhex("08 02"));
       auto c = Parsed<RLimitRequest>(Unhex("18 02"));
       auto d = Parsed<ResourceUsageLimit>(Unhex("10 07"));
       auto e = Parsed<ResourceUsageLimit>(Unhex("10 06"));
       auto f = Parsed<ResourceUsageLimit>(Unhex(minus));
       return !a.has_rlimit_request_type() && b.rlimit_request_type() == 2 &&
              !c.has_rlimit_resource_type() && !d.has_resource_usage_unit() &&
              e.resource_usage_unit() == 6 && !f.has_resource_usage_unit();
     }},
    {"VerifyVornUserUidResponse field 5 reads both forms in order",
     [] {
       // Packed only and unpacked followed by packed must end in the same list, 1 then 2.
       return Reencoded<VerifyVornUserUidResponse>("2A 02 01 02") == "28 01 28 02" &&
              Reencoded<VerifyVornUserUidResponse>("28 01 2A 01 02") == "28 01 28 02";
     }},
    {"DbNodeStats reads unpacked input and writes it packed",
     [] { return Reencoded<DbNodeStats>("08 01 08 02 20 07") == "0A 02 01 02 22 01 07"; }},
    {"TabletInfoRequest field 1 accepts a packed run",
     [] { return Reencoded<TabletInfoRequest>("0A 02 05 07") == "08 05 08 07"; }},
    {"TabletInfo has only fields 1 to 3 and 28",
     [] {
       // E2 01 is 226, that is field 28 with wire type 2, while the declared field is a varint.
       // The next line tries 4, 27 and 29, the numbers beside the declared ones.
       auto m = Parsed<TabletInfo>(Unhex("E2 01 00"));
       return NoFieldTakes<TabletInfo>("20 01 D8 01 01 E8 01 01") && !m.has_uint32_28();
     }},
};

TEST(CldbParseTest, ReadersSeeWhatTheProtocolDefines) {
  // A failed row does not stop the loop, so one run reports the texts of all rows that fail.
  for (const ParseCase& c : kCases) {
    EXPECT_TRUE(c.check()) << c.what;
  }
}

}  // namespace
}  // namespace cldb
}  // namespace fs
}  // namespace vorn
