// Encodings of CLDB messages built through their accessors. Each row fixes a
// field's number, wire type, signedness or packing, or the order in which a
// message writes its fields; a wrong transcription changes the bytes.
#include <cstdint>
#include <functional>
#include <limits>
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

// Just bit 63 set: as a varint it is nine 80 bytes and a 01. A 32-bit field would cut it to 0, so
// the rows using it pin the field's width.
constexpr uint64_t kTop64 = uint64_t{1} << 63;
// In a uint32 field this takes five bytes, FF FF FF FF 0F. The same bits in an int32 field are -1
// and take ten, so the value tells the two types apart.
constexpr uint32_t kMax32 = std::numeric_limits<uint32_t>::max();
// Its varint equals that of -1, so rows with this value use kMinusOne for the expected bytes.
constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();
// A negative int32 or int64 is written sign-extended: ten bytes.
const char kMinusOne[] = "FF FF FF FF FF FF FF FF FF 01";

// One row: a way to build a message and the bytes it must encode to. Setters are often called out
// of number order on purpose, so that the expected text also fixes the order of writing.
struct WireCase {
  const char* what;
  // Returns raw bytes, not hex text; some rows join the bytes of several messages, with nothing
  // between them.
  std::function<std::string()> build;
  // An owned string rather than a pointer, because Cat returns a temporary that is gone once the
  // table is built.
  std::string hex;
};

// Puts one space between the parts, so the pieces must not bring their own. Calls are nested where
// an expected text holds more than two pieces. They run while the table is initialised, when
// kMinusOne is already in place as constant data.
std::string Cat(const std::string& a, const std::string& b) { return a + " " + b; }

// Expected texts can be read tag by tag: a tag is the field number times 8 plus the wire type, 0
// for varints, 1 for eight raw bytes and 2 for length-delimited records.
const WireCase kCases[] = {
    // Container locations.
    {"ContainerLookupRequest cids unpacked",
     [] {
       // Unpacked means that the tag 08 comes before each element; packed, the list would be 0A 02
       // 05 07.
       ContainerLookupRequest m;
       m.add_cids(5);
       m.add_cids(7);
       return Wire(m);
     },
     "08 05 08 07"},
    {"ContainerLookupRequest cid of 2^31 and more goes out negative",
     [] {
       ContainerLookupRequest m;
       // The cast turns 2147483649 into -2147483647. An int32 is widened with its sign to
       // 0xFFFFFFFF80000001 before encoding, which takes ten bytes instead of five. A reader must
       // cast back to uint32_t to get the id.
       m.add_cids(static_cast<int32_t>(uint32_t{0x80000001}));
       return Wire(m);
     },
     "08 81 80 80 80 F8 FF FF FF FF 01"},
    {"ContainerOnFileServerFailRequest as the client fills it",
     [] {
       ContainerOnFileServerFailRequest m;
       m.set_cid(5);
       // Calling a mutable_ accessor is enough to make the submessage present, even if the
       // returned pointer is ignored. It is then written with length 0, here as 12 00; many rows
       // below use this to show just a number and its wire type.
       m.mutable_failed_server();
       m.mutable_creds();
       return Wire(m);
     },
     "08 05 12 00 22 00"},
    {"ContainerOnFileServerFailRequest field 31",
     [] {
       ContainerOnFileServerFailRequest m;
       // 31 times 8 is 248, which does not fit in seven bits: the tag is F8 01 and the last 01 is
       // the value.
       m.set_bool_31(true);
       return Wire(m);
     },
     "F8 01 01"},
    {"ContainerInfo master and servers",
     [] {
       // Field 15 (tag 7A) is the last with a one-byte tag; from 16 on the tag takes two, as in 82
       // 01. The three server lists have the numbers 16, 17 and 18, so filling the wrong one
       // changes the bytes.
       ContainerInfo m;
       m.set_cid(9);
       m.mutable_master();
       m.add_servers();
       m.add_servers_17();
       m.add_servers_18();
       m.set_bytes_28("x");
       return Wire(m);
     },
     "08 09 7A 00 82 01 00 8A 01 00 92 01 00 E2 01 01 78"},
    {"ContainerRootLookupResponse reply fields",
     [] {
       // The status is 0 and still appears as 08 00, because it was set. The three lists at the
       // end get one empty element each under 8, 9 and 10.
       ContainerRootLookupResponse m;
       m.set_status(0);
       m.mutable_container_info();
       m.set_src_cluster("c");
       m.set_src_cluster_valid(true);
       m.set_zk_connect_string("z");
       m.set_my_topology("/t");
       m.add_mirror_container_infos();
       m.add_mirror_volume_properties();
       m.add_ipports();
       return Wire(m);
     },
     "08 00 12 00 22 01 63 28 01 32 01 7A 3A 02 2F 74 42 00 4A 00 52 00"},
    // Volume properties.
    {"VolumePropertiesLookupRequest volume id",
     [] {
       VolumePropertiesLookupRequest m;
       m.set_volume_id(7);
       return Wire(m);
     },
     "08 07"},
    {"SnapshotPolicy lists unpacked, in list order",
     [] {
       // The elements come out as they were added, 1 then 3, and list 1 is finished before list 2
       // starts.
       SnapshotPolicy m;
       m.add_snapshot_create_policies_1(SnapshotPolicy::SnapshotCreatePolicy_1);
       m.add_snapshot_create_policies_1(SnapshotPolicy::SnapshotCreatePolicy_3);
       m.add_snapshot_retain_policies_2(SnapshotPolicy::SnapshotRetainPolicy_2);
       return Wire(m);
     },
     "08 01 08 03 10 02"},
    {"VolumeProperties fields the client reads",
     [] {
       // Lengths nest: the topology is 2A 04 around 0A 02 2F 72, the string "/r". The mirror info
       // is 9A 01 04 around B8 01 AC 02, where B8 01 is field 23 and AC 02 is 44 plus 2 times 128,
       // or 300.
       VolumeProperties m;
       m.mutable_topology()->set_topology("/r");
       m.set_volume_name("v");
       m.set_mounted(true);
       m.mutable_mount_point_fid();
       m.mutable_mirror_info()->set_last_mirror_time(300);
       m.set_mode(0);
       // The suffix is the wire number: 34 times 8 plus 2 is 274, written 92 02.
       m.mutable_volume_topology_34();
       return Wire(m);
     },
     "2A 04 0A 02 2F 72 42 01 76 60 01 72 00 9A 01 04 B8 01 AC 02 E0 01 00 92 02 00"},
    // Snapshots and cluster information.
    {"SnapshotInfo field 33 has a two-byte tag",
     [] {
       // 33 times 8 is 264. Its low seven bits are 8, sent as 88, and the rest is 2, so the tag is
       // 88 02.
       SnapshotInfo m;
       m.set_bool_33(true);
       return Wire(m);
     },
     "88 02 01"},
    {"SnapshotInfo id, completion and verifier",
     [] {
       SnapshotInfo m;
       m.set_snapshot_id(3);
       // An explicit false is written as 60 00. Leaving the call out would drop the field, and the
       // reader could not tell "complete" from "not stated".
       m.set_create_incomplete(false);
       m.set_verifier(kMax64);
       return Wire(m);
     },
     Cat("58 03 60 00 90 01", kMinusOne)},
    {"ClusterInfoResponse field 19 is a double",
     [] {
       // 99 01 is 153, field 19 with wire type 1. The eight bytes are the double in little-endian
       // order: 1.5 is 0x3FF8000000000000, so F8 3F comes last.
       ClusterInfoResponse m;
       m.set_double_19(1.5);
       return Wire(m);
     },
     "99 01 00 00 00 00 00 00 F8 3F"},
    {"ClusterInfoResponse fields the client reads",
     [] {
       // Numbers jump from 3 to 14 and 16, so the last tag, 82 01, is the only two-byte one here.
       ClusterInfoResponse m;
       m.set_capacity_mb(1);
       m.set_used_mb(2);
       m.mutable_volume_info_summary();
       m.set_zk_connect_string("a");
       return Wire(m);
     },
     "10 01 18 02 72 00 82 01 01 61"},
    {"SnapshotRemoveRequest field 6 one tag per element",
     [] {
       SnapshotRemoveRequest m;
       // Field 6 repeats its tag 30 for the values 1 to 3, and the credentials follow as field 7.
       m.set_snapshot_id(4);
       m.add_int32_6(1);
       m.add_int32_6(2);
       m.add_int32_6(3);
       m.mutable_creds();
       return Wire(m);
     },
     "28 04 30 01 30 02 30 03 3A 00"},
    // Server keys and tickets.
    {"GetServerKeyRequest as the client sends it",
     [] {
       GetServerKeyRequest m;
       m.mutable_creds();
       m.set_client_flag(true);
       return Wire(m);
     },
     "0A 00 10 01"},
    {"GetServerKeyResponse blacklist entries after fields 1 to 3",
     [] {
       // The fields are filled from the highest number to the lowest, yet the reply starts with
       // the status. Fields 2 and 3 are empty records, and each blacklist entry is 22 04 with four
       // bytes of content.
       GetServerKeyResponse m;
       BlacklistedAeMsg* b = m.add_blacklisted_aes();
       b->set_uid(5);
       b->set_blacklist_time(7);
       // The pointer belongs to m and is reused for the second entry; what was set through it
       // before stays in the first.
       b = m.add_blacklisted_aes();
       b->set_uid(6);
       b->set_blacklist_time(8);
       m.mutable_creds();
       m.mutable_serverkey();
       m.set_status(0);
       return Wire(m);
     },
     "08 00 12 00 1A 00 22 04 08 05 10 07 22 04 08 06 10 08"},
    {"GetServerTicketRequest",
     [] {
       GetServerTicketRequest m;
       m.mutable_creds();
       // The cast gives the number directly. Generated setters for such enums assert in debug
       // builds that the value is in the set, so a number written this way has to be a declared
       // one.
       m.set_server_key_type(static_cast<vorn::fs::ServerKeyType>(4));
       m.set_target_cluster_name("k");
       return Wire(m);
     },
     "0A 00 10 04 1A 01 6B"},
    {"GetServerTicketResponse",
     [] {
       GetServerTicketResponse m;
       // 30 is hex 1E; the ticket follows as field 2, empty but present.
       m.set_status(30);
       m.mutable_serverticket();
       return Wire(m);
     },
     "08 1E 12 00"},

    // File-server descriptions, work orders and reports.
    {"FileServerProperties field 12 set to its default is written",
     [] {
       FileServerProperties m;
       // 50000 in groups of seven bits, lowest first, is 50, 06 and 03 in hex. With the
       // continuation bit on the first two this becomes D0 86 03. Being equal to the default does
       // not suppress it, since writing depends on presence.
       m.set_int32_12(50000);
       return Wire(m);
     },
     "60 D0 86 03"},
    {"FileServerProperties field 7 is signed",
     [] {
       FileServerProperties m;
       // A signed field turns -1 into ten bytes. Zigzag encoding would give the single byte 01, so
       // the row also rules out sint32.
       m.set_int32_7(-1);
       return Wire(m);
     },
     Cat("38", kMinusOne)},
    {"VirtualIPInfo field 4 is signed 64-bit; lists 3 and 9 apart",
     [] {
       VirtualIPInfo m;
       // List 9 is filled first and written last; had the element gone to list 3, its tag would be
       // 1A and it would stand before field 4.
       m.add_interface_infos_9();
       m.mutable_interface_info_2();
       m.set_int64_4(-1);
       return Wire(m);
     },
     Cat(Cat("12 00 20", kMinusOne), "4A 00")},
    {"FileServerCommand field 20 keeps 2^63",
     [] {
       FileServerCommand m;
       m.set_work(FileServerCommand::FileServerWork_26);
       // A0 01 is the tag of field 20, and the value's nine 80 bytes and 01 follow it. The maps
       // are filled as 24 then 21 and come out as AA 01 (21) and C2 01 (24).
       m.set_uint64_20(kTop64);
       m.mutable_container_map_24();
       m.mutable_container_map_21();
       return Wire(m);
     },
     "08 1A A0 01 80 80 80 80 80 80 80 80 80 01 AA 01 00 C2 01 00"},
    {"FSContainerDel field 1 written one tag per element",
     [] {
       FSContainerDel m;
       // The two numbers share tag 08 repeated, and the empty container record is field 3.
       m.add_int32_1(5);
       m.add_int32_1(7);
       m.add_containers();
       return Wire(m);
     },
     "08 05 08 07 1A 00"},
    {"FSMasterForContainer repl_type 99 and flags",
     [] {
       FSMasterForContainer m;
       // False is written because it was set, and 99 appears as hex 63 under field 7.
       m.set_bool_3(false);
       m.set_repl_type(static_cast<vorn::fs::ContainerReplType>(99));
       m.mutable_container();
       return Wire(m);
     },
     "18 00 38 63 42 00"},
    {"FileServerUpdateEpochRequest flags set to false are written",
     [] {
       FileServerUpdateEpochRequest m;
       // Two flags explicitly false give 10 00 and 20 00; unset flags would leave no bytes at all.
       m.set_bool_2(false);
       m.set_bool_4(false);
       m.set_int64_6(-1);
       return Wire(m);
     },
     Cat("10 00 20 00 30", kMinusOne)},
    {"FileServerContainerOnFileServerFailRequest cause 0 set explicitly",
     [] {
       FileServerContainerOnFileServerFailRequest m;
       // 0 is this enum's default, so the bytes 50 00 come from presence alone.
       m.set_op_failure_cause(static_cast<vorn::fs::OpFailureCause>(0));
       return Wire(m);
     },
     "50 00"},
    {"FileServerContainerOnFileServerFailResponse two servers and 2^63",
     [] {
       FileServerContainerOnFileServerFailResponse m;
       // Both servers are empty records, so their tags 2A (5) and 3A (7) are all that tells them
       // apart.
       m.mutable_server_7();
       m.mutable_server_5();
       m.set_uint64_8(kTop64);
       return Wire(m);
     },
     "2A 00 3A 00 40 80 80 80 80 80 80 80 80 80 01"},
    {"FileServerRegisterRequest signed fields 1 and 15",
     [] {
       FileServerRegisterRequest m;
       // Field 15 has the highest number that fits a one-byte tag: 15 times 8 is 120, hex 78.
       m.set_int64_1(-1);
       m.set_int32_15(-1);
       return Wire(m);
     },
     Cat(Cat("08", kMinusOne), Cat("78", kMinusOne))},
    {"FileServerRegisterResponse keys and guids apart, field 16 unsigned",
     [] {
       FileServerRegisterResponse m;
       // In the expected text 80 01 is the tag of field 16, and the nine 80 bytes and 01 after it
       // are the value 2^63. The key and guid are told apart by 7A (15) and 52 (10).
       m.mutable_key_15();
       m.mutable_guid_10();
       m.set_int32_8(-1);
       m.set_uint64_16(kTop64);
       return Wire(m);
     },
     Cat(Cat("40", kMinusOne), "52 00 7A 00 80 01 80 80 80 80 80 80 80 80 80 01")},
    {"FileServerHeartbeatStats signed fields 1 to 3 and 48",
     [] {
       FileServerHeartbeatStats m;
       // Signed and unsigned meet here: field 46 holds the largest uint32 in five bytes, while
       // field 48 holds -1 in ten. Their tags are F0 02 (368, or 46 times 8) and 80 03 (384, or 48
       // times 8).
       m.set_int64_1(-1);
       m.set_int64_3(-1);
       m.set_int32_48(-1);
       m.set_uint32_46(kMax32);
       return Wire(m);
     },
     Cat(Cat(Cat(Cat("08", kMinusOne), "18"), kMinusOne),
         Cat("F0 02 FF FF FF FF 0F 80 03", kMinusOne))},
    {"FileServerHeartbeatStats message fields 28 and 30",
     [] {
       FileServerHeartbeatStats m;
       // Records and varints alternate: 28 and 30 end in 2 in their wire type (E2 01, F2 01), 29
       // and 31 in 0 (E8 01, F8 01). A shift by one number would change type as well as tag.
       m.add_storage_pool_infos();
       m.mutable_file_time();
       m.set_bool_31(true);
       m.set_uint64_29(1);
       return Wire(m);
     },
     "E2 01 00 E8 01 01 F2 01 00 F8 01 01"},
    {"ContainerUsageList keeps an empty element",
     [] {
       ContainerUsageList m;
       // An element without content is kept as 0A 00, so the list's size and the position of the
       // second element survive a round trip.
       m.add_container_usages();
       m.add_container_usages()->set_uint32_1(1);
       return Wire(m);
     },
     "0A 00 0A 02 08 01"},
    {"FileServerStaleResponse field 1 is signed",
     [] {
       FileServerStaleResponse m;
       // This type and FileServerStaleMsg below both have a 32-bit field 1. -1 takes ten bytes
       // here, while all 32 bits set take five there.
       m.set_int32_1(-1);
       return Wire(m);
     },
     Cat("08", kMinusOne)},
    {"FileServerStaleMsg field 1 is unsigned",
     [] {
       FileServerStaleMsg m;
       m.set_uint32_1(kMax32);
       return Wire(m);
     },
     "08 FF FF FF FF 0F"},
    {"ContainerResyncCompleteInfo field 4 unsigned, field 3 signed",
     [] {
       ContainerResyncCompleteInfo m;
       // The two 64-bit values have different signs but equal length, so it is the tags 18 and 20
       // that show which is which.
       m.set_int64_3(-1);
       m.set_uint64_4(kTop64);
       return Wire(m);
     },
     Cat(Cat("18", kMinusOne), "20 80 80 80 80 80 80 80 80 80 01")},
    {"FileServerReconnectList nesting",
     [] {
       // Each accessor in the chain returns the new inner record, so the server ends up three
       // levels deep. From the inside out: 22 00 is the server, 12 02 wraps those two bytes, and
       // 12 04 wraps the resulting four.
       FileServerReconnectList m;
       m.add_reconnect_complete_on_storage_pools()
           ->add_container_reconnect_infos()
           ->mutable_server_4();
       m.add_reconnect_responses()->mutable_container();
       return Wire(m);
     },
     "0A 02 2A 00 12 04 12 02 22 00"},
    {"Storage-pool group writes an empty string that is set",
     [] {
       FileServerStaleContainersOnStoragePool m;
       // A string that is set but empty is written with length 0, just as a number set to 0 is.
       m.set_string_1("");
       return Wire(m);
     },
     "0A 00"},
    {"FileServerHeartbeatRequest field 8 set to false",
     [] {
       FileServerHeartbeatRequest m;
       // Tag 40 is field 8, and the 00 is the explicit false.
       m.set_bool_8(false);
       return Wire(m);
     },
     "40 00"},
    {"FileServerHeartbeatRequest embedded records",
     [] {
       FileServerHeartbeatRequest m;
       // The empty records fall on 2, 6, 12, 13 and 15, so each has a one-byte tag and a zero
       // length after the ten-byte value of field 1.
       m.set_int64_1(-1);
       m.mutable_heartbeat_stats();
       m.mutable_container_report_request();
       m.add_virtual_ip_infos();
       m.add_storage_pool_infos();
       m.mutable_db_stats();
       return Wire(m);
     },
     Cat(Cat("08", kMinusOne), "12 00 32 00 62 00 6A 00 7A 00")},
    {"FileServerHeartbeatResponse credentials 4 and 15, bytes 23",
     [] {
       FileServerHeartbeatResponse m;
       m.mutable_creds_15();
       m.mutable_creds_4();
       // The length is passed because the one-argument constructor would stop at the zero octet
       // and give an empty string. The element is written as BA 01 01 00: tag, length 1 and the
       // zero itself.
       m.add_bytes_23(std::string("\0", 1));
       m.add_blacklisted_aes();
       m.set_uint64_25(kTop64);
       return Wire(m);
     },
     "22 00 7A 00 B2 01 00 BA 01 01 00 C8 01 80 80 80 80 80 80 80 80 80 01"},
    {"FileServerContainerReportRequest flag 24",
     [] {
       FileServerContainerReportRequest m;
       // C0 01 is 192, or 24 times 8; flag 24 lies just past the undeclared 23.
       m.set_flag_24(true);
       return Wire(m);
     },
     "C0 01 01"},
    {"FileServerContainerReportRequest number 26",
     [] {
       FileServerContainerReportRequest m;
       m.set_number_26(1);
       return Wire(m);
     },
     "D0 01 01"},
    {"FileServerContainerReportRequest lists and credentials",
     [] {
       // The tags are 21, 22 and 25, each with a zero length, so a record under a neighbouring
       // number would show.
       FileServerContainerReportRequest m;
       m.mutable_creds();
       m.add_snapshot_containers();
       m.add_containers();
       return Wire(m);
     },
     "AA 01 00 B2 01 00 CA 01 00"},
    {"FileServerContainerReportRequest.SnapshotContainer tags",
     [] {
       FileServerContainerReportRequest::SnapshotContainer m;
       // Five zeros are set explicitly, and each is written as tag and 00. The numbers start at
       // 11, so the identity is field 16 with the two-byte tag 82 01.
       m.set_number_11(0);
       m.set_number_12(0);
       m.set_number_13(0);
       m.set_number_14(0);
       m.set_number_15(0);
       m.mutable_container_identity();
       return Wire(m);
     },
     "58 00 60 00 68 00 70 00 78 00 82 01 00"},
    {"FileServerContainerReportRequest.Container 64-bit fields",
     [] {
       FileServerContainerReportRequest::Container m;
       // The plain container counts from 1, so its identity is field 6 (32 00), not 16 as in the
       // snapshot entry.
       m.set_number_2(-1);
       m.set_number_5(1);
       m.mutable_container_identity();
       return Wire(m);
     },
     Cat(Cat("10", kMinusOne), "28 01 32 00")},
    {"FileServerReadwriteCidMapsRequest flags",
     [] {
       FileServerReadwriteCidMapsRequest m;
       m.set_flag_4(true);
       m.set_flag_5(false);
       m.set_flag_7(true);
       return Wire(m);
     },
     "20 01 28 00 38 01"},
    {"FileServerReadwriteCidMapsRequest three lists apart",
     [] {
       FileServerReadwriteCidMapsRequest m;
       // The lists are filled as 8, 6, 1 and written as 1, 6, 8, with credentials (2) and number 3
       // between them. An element in the wrong list would move as well as change its tag.
       m.add_container_maps_8();
       m.add_container_maps_6();
       m.add_container_maps_1();
       m.mutable_creds();
       m.set_number_3(1);
       return Wire(m);
     },
     "0A 00 12 00 18 01 32 00 42 00"},
    {"ContainerMap field 2 one tag per element",
     [] {
       ContainerMap m;
       m.add_number_2(1);
       m.add_number_2(2);
       // An empty element under field 5 ends the message; the numbers before it keep a tag each.
       m.add_containers_on_sps();
       return Wire(m);
     },
     "10 01 10 02 2A 00"},
    {"FileServerSnapshotCidMapsRequest has no field 3",
     [] {
       FileServerSnapshotCidMapsRequest m;
       // The tags are 1, 4 and 5; the step from 0A to 20 is the gap left by field 3 and the unused
       // number before it.
       m.add_container_maps();
       m.set_number_4(1);
       m.add_snapshot_container_maps();
       return Wire(m);
     },
     "0A 00 20 01 2A 00"},
    {"FileServerSnapshotListResponse status only",
     [] {
       FileServerSnapshotListResponse m;
       m.set_status(0);
       return Wire(m);
     },
     "08 00"},
    {"FileServerVolumeListRequest",
     [] {
       FileServerVolumeListRequest m;
       // The same number is added twice and written twice: lists do not remove duplicates. The
       // empty text is likewise an element and gives 22 00.
       m.add_number_1(1);
       m.add_number_1(1);
       m.set_number_3(-1);
       m.add_text_4("");
       return Wire(m);
     },
     Cat(Cat("08 01 08 01 18", kMinusOne), "22 00")},
    {"FileServerModifyRequest flags set to false",
     [] {
       FileServerModifyRequest m;
       m.set_flag_3(false);
       m.set_flag_4(false);
       return Wire(m);
     },
     "18 00 20 00"},
    {"FileServerModifyResponse status only",
     [] {
       FileServerModifyResponse m;
       m.set_status(0);
       return Wire(m);
     },
     "08 00"},
    {"FileServerMarkMaintenanceRequest writes in number order",
     [] {
       FileServerMarkMaintenanceRequest m;
       // Most values equal their field numbers, so a mix-up shows in the value byte as well as in
       // the tag.
       m.set_number_6(6);
       m.mutable_creds();
       m.set_number_3(3);
       m.mutable_ip_address();
       m.set_number_1(1);
       return Wire(m);
     },
     "08 01 12 00 18 03 2A 00 30 06"},
    {"FileServerActiveContainerReportRequest flag 25 set to false",
     [] {
       FileServerActiveContainerReportRequest m;
       // C8 01 is field 25, and the last byte is the explicit false.
       m.set_flag_25(false);
       return Wire(m);
     },
     "C8 01 00"},
    {"FileServerActiveContainerReportRequest lists",
     [] {
       FileServerActiveContainerReportRequest m;
       // The outer element is field 41 (CA 02), and its two bytes 12 00 are an empty inner entry
       // under number 2. In field 40 (C2 02) the three bytes hold the pool id "p". The other six
       // records are empty and use 24, 28 to 30, 34 and 35.
       m.add_snapshot_containers_on_sps()->add_snapshot_containers();
       m.add_active_containers_on_sps()->set_storage_pool_id("p");
       m.mutable_cid_list();
       m.mutable_fs_volume_create_snapshot_list();
       m.mutable_file_server_stale_list();
       m.mutable_file_server_reconnect_list();
       m.mutable_file_server_become_master_list();
       m.mutable_file_server_container_resync_list();
       return Wire(m);
     },
     "C2 01 00 E2 01 00 EA 01 00 F2 01 00 92 02 00 9A 02 00 C2 02 03 0A 01 70 "
     "CA 02 02 12 00"},
    {"FileServerActiveContainerReportRequest.SnapshotContainer identity",
     [] {
       FileServerActiveContainerReportRequest::SnapshotContainer m;
       // The identity has number 16 here as in the other report's snapshot entry.
       m.mutable_container_identity();
       return Wire(m);
     },
     "82 01 00"},
    {"FileServerActiveContainerReportResponse lists under their numbers",
     [] {
       FileServerActiveContainerReportResponse m;
       // Eight empty records fill the numbers 4 to 11 without a gap, so the tags step evenly by 8
       // from 22 to 5A. Three of them are cid lists (4, 5 and 11) and differ by nothing but the
       // tag.
       m.mutable_cid_list_11();
       m.mutable_fs_volume_create_snapshot_list();
       m.mutable_file_server_stale_list();
       m.mutable_file_server_reconnect_list();
       m.mutable_file_server_container_resync_list();
       m.mutable_file_server_become_master_list();
       m.mutable_cid_list_5();
       m.mutable_cid_list_4();
       return Wire(m);
     },
     "22 00 2A 00 32 00 3A 00 42 00 4A 00 52 00 5A 00"},
    {"FileServerListResponse writes in number order",
     [] {
       FileServerListResponse m;
       m.set_number_5(5);
       m.mutable_creds();
       m.set_number_3(3);
       m.add_file_server_infos();
       m.set_status(1);
       return Wire(m);
     },
     "08 01 12 00 18 03 22 00 28 05"},
    {"FileServerRemoveResponse field 1 is unsigned",
     [] {
       FileServerRemoveResponse m;
       // Five bytes and not ten: the value is not widened with a sign.
       m.set_number_1(kMax32);
       return Wire(m);
     },
     "08 FF FF FF FF 0F"},
    {"FileServerInfo record",
     [] {
       FileServerInfo m;
       // State 25 is hex 19 under field 9. The empty records beside it are 8 (42) and 13 (6A), and
       // number 12 is written although it is 0.
       m.set_node_state(NodeState_25);
       m.set_number_12(0);
       m.mutable_db_node_stats();
       m.add_alarms();
       m.set_number_5(kMax32);
       return Wire(m);
     },
     "28 FF FF FF FF 0F 42 00 48 19 60 00 6A 00"},
    {"FileServerListRequest bytes keep zero octets",
     [] {
       FileServerListRequest m;
       // The explicit length 2 is what keeps both octets, since a plain C string would end at the
       // first one. The field is written as 3A 02 00 01.
       m.set_bytes_7(std::string("\0\1", 2));
       m.mutable_limiter();
       return Wire(m);
     },
     "32 00 3A 02 00 01"},

    // Tickets, containers, volumes, policies.
    {"GetClusterTicketReq empty text is written",
     [] {
       GetClusterTicketReq m;
       // Unlike a missing text, an empty one that was set gives 12 00.
       m.set_text_2("");
       return Wire(m);
     },
     "12 00"},
    {"GetVornUserTicketResp and GetClusterTicketResp ticket numbers",
     [] {
       GetVornUserTicketResp a;
       a.set_number_2(1);
       a.mutable_ticket_and_key();
       GetClusterTicketResp b;
       b.set_status(1);
       b.mutable_ticket_and_key();
       // Bytes of two messages stand side by side: 10 01 1A 00 is the first and 08 01 1A 00 the
       // second. The ticket is field 3 in both, while the number before it is 2 in one and 1 in
       // the other.
       return Wire(a) + Wire(b);
     },
     "10 01 1A 00 08 01 1A 00"},
    {"ContainerSizeInfo field 9 signed, field 7 unsigned",
     [] {
       ContainerSizeInfo m;
       // 38 starts field 7 with 2^63, and 48 starts field 9 with -1; both values take ten bytes.
       m.set_number_7(kTop64);
       m.set_number_9(-1);
       return Wire(m);
     },
     Cat("38 80 80 80 80 80 80 80 80 80 01 48", kMinusOne)},
    {"ContainerAssignRequest two addresses apart",
     [] {
       ContainerAssignRequest m;
       m.mutable_ip_address_4();
       // The value 10 is sent as 0A, which looks like a tag but belongs to 28. The empty records
       // around it are 4 and 6.
       m.set_number_5(10);
       m.mutable_creds();
       return Wire(m);
     },
     "22 00 28 0A 32 00"},
    {"ContainerAssignResponse has no fields 4 and 5",
     [] {
       ContainerAssignResponse m;
       m.add_container_infos();
       // The tags go from 3 (1A) straight to 6 (30), and 20 is written as hex 14 at the end.
       m.set_number_6(6);
       m.mutable_creds();
       m.set_number_9(20);
       return Wire(m);
     },
     "1A 00 30 06 42 00 48 14"},
    {"ContainerCorruptRequest field 1 unpacked, field 3 signed",
     [] {
       ContainerCorruptRequest m;
       m.add_number_1(5);
       // The list is written with tag 08 twice, then the ten-byte -1 under 18 and the pool as an
       // empty field 4.
       m.add_number_1(7);
       m.set_number_3(-1);
       m.mutable_storage_pool_info();
       return Wire(m);
     },
     Cat(Cat("08 05 08 07 18", kMinusOne), "22 00")},
    {"ActiveMasterInfo true and false",
     [] {
       ActiveMasterInfo a, b;
       a.set_flag_1(true);
       b.set_flag_1(false);
       return Wire(a) + Wire(b);
     },
     "08 01 08 00"},
    {"ContainerChooseCopyRequest writes both pools apart",
     [] {
       ContainerChooseCopyRequest m;
       // The three numbers are set to their own field numbers and the two pools are empty, so an
       // exchange of 3 and 5 or of any two numbers would be visible only through these tags and
       // values.
       m.set_number_6(6);
       m.mutable_storage_pool_info_5();
       m.set_number_4(4);
       m.mutable_storage_pool_info_3();
       m.mutable_creds();
       m.set_number_1(1);
       return Wire(m);
     },
     "08 01 12 00 1A 00 20 04 2A 00 30 06"},
    {"Blacklist enum fields",
     [] {
       BlacklistAddRequest a;
       // The entity type has number 3 in the add request and 2 in the list request, hence 18 02
       // and 10 01. The last two bytes are the copy choice, again field 3.
       a.set_entity_type(BlacklistAddRequest::EntityType_2);
       BlacklistListRequest b;
       b.set_entity_type(BlacklistListRequest::EntityType_1);
       ContainerChooseCopyResponse c;
       c.set_container_select(ContainerChooseCopyResponse::ContainerSelect_2);
       return Wire(a) + Wire(b) + Wire(c);
     },
     "18 02 10 01 18 02"},
    {"VolumeTableId id 0 set explicitly",
     [] {
       VolumeTableId m;
       // An id of 0 is a value like others and must reach the server, which works because the
       // setter marks it present.
       m.set_id(0);
       return Wire(m);
     },
     "08 00"},
    {"VolumeInfo fields",
     [] {
       VolumeInfo m;
       // Filled from the back, written from 2 to 13. The jump from 32 to 42 is the missing number
       // 7, and the one from 52 to 60 skips 11.
       m.set_flag_13(true);
       m.set_number_12(kTop64);
       m.add_alarms();
       m.add_volume_replication_infos();
       m.mutable_ae_properties();
       m.add_snapshot_infos();
       m.mutable_container_info();
       m.set_number_4(-1);
       m.mutable_volume_quota_info();
       m.mutable_volume_properties();
       return Wire(m);
     },
     Cat(Cat("12 00 1A 00 20", kMinusOne),
         "2A 00 32 00 42 00 4A 00 52 00 60 80 80 80 80 80 80 80 80 80 01 68 01")},
    {"AeProperties empty text is written; no field 3",
     [] {
       AeProperties m;
       // The empty text gives 22 00, and going from tag 10 straight to 22 shows that nothing is
       // written for 3.
       m.set_text_4("");
       m.set_number_2(2);
       m.set_number_10(kTop64);
       return Wire(m);
     },
     "10 02 22 00 50 80 80 80 80 80 80 80 80 80 01"},
    {"AeLookupResponse has no field 2",
     [] {
       AeLookupResponse m;
       m.set_number_5(5);
       m.mutable_creds();
       m.add_ae_properties();
       m.set_status(0);
       return Wire(m);
     },
     "08 00 1A 00 22 00 28 05"},
    {"SchedulePolicyProcResponse order, default op written when set",
     [] {
       SchedulePolicyProcResponse m;
       m.mutable_creds();
       m.add_policies();
       // Operation 1 is also what an absent field reads as; the set call is what puts 10 01 on the
       // wire.
       m.set_schedule_policy_op(SchedulePolicyProcRequest::SchedulePolicyOP_1);
       m.set_status(0);
       return Wire(m);
     },
     "08 00 10 01 1A 00 22 00"},
    {"PolicyRule with retain period",
     [] {
       PolicyRule m;
       m.set_policy_frequency(PolicyFrequencyEnum_10);
       // The second mutable_retain_period() call returns the same record, so unit and duration end
       // up together. Its length 08 is one tag, five bytes of kMax32, one tag and the unit: 1 + 5
       // + 1 + 1.
       m.mutable_retain_period()->set_retain_time_units(RetainTimeUnitsEnum_6);
       m.mutable_retain_period()->set_duration(kMax32);
       m.set_number_5(5);
       return Wire(m);
     },
     "08 0A 22 08 08 FF FF FF FF 0F 10 06 28 05"},
    {"Policy and PolicyVolumeMapping lists unpacked",
     [] {
       Policy p;
       p.set_policy_type(PolicyTypeEnum_2);
       // The list holds signed numbers, so a single -1 takes the tag 28 and ten bytes. The second
       // message starts at 08 01.
       p.add_number_5(-1);
       PolicyVolumeMapping v;
       v.set_policy_id(1);
       v.add_volume_ids(2);
       v.add_volume_ids(3);
       return Wire(p) + Wire(v);
     },
     Cat(Cat("18 02 28", kMinusOne), "08 01 10 02 10 03")},
    {"VolumeUpdateRequest mirror op 1 set explicitly",
     [] {
       VolumeUpdateRequest m;
       // 1 is the default for this field, and it is written all the same.
       m.set_mirror_op(VolumeUpdateRequest::MirrorOp_1);
       return Wire(m);
     },
     "10 01"},
    {"Volume create response and mount response hold fields 2 and 3 apart",
     [] {
       // The properties are field 2 in the create response but 3 in the mount and unmount
       // responses, so these types cannot stand in for each other.
       VolumeCreateResponse c;
       c.mutable_volume_properties();
       VolumeMountResponse m;
       m.mutable_volume_properties();
       VolumeUnMountResponse u;
       u.mutable_volume_properties();
       return Wire(c) + Wire(m) + Wire(u);
     },
     "12 00 1A 00 1A 00"},
    {"VolumeMountRequest shared run of fields",
     [] {
       VolumeMountRequest m;
       // Fields 4 to 8 are filled from the back and followed by 10; the bytes "b" come out as 52
       // 01 62.
       m.set_bytes_10("b");
       m.mutable_creds();
       m.add_filters();
       m.set_number_6(-1);
       m.add_text_5("t");
       m.mutable_fid_4();
       return Wire(m);
     },
     Cat(Cat("22 00 2A 01 74 30", kMinusOne), "3A 00 42 00 52 01 62")},
    {"VolumeUnMountRequest fields 8 and 9",
     [] {
       VolumeUnMountRequest m;
       m.set_flag_8(true);
       // Empty bytes that are set are written as 4A 00 after the flag in 8.
       m.set_bytes_9("");
       m.mutable_fid();
       return Wire(m);
     },
     "12 00 40 01 4A 00"},
    {"VolumeRemoveRequest",
     [] {
       VolumeRemoveRequest m;
       m.set_bytes_7("");
       m.set_flag_5(true);
       // The same text is added twice and both copies are kept, with tag, length and content each
       // time.
       m.add_text_2("a");
       m.add_text_2("a");
       return Wire(m);
     },
     "12 01 61 12 01 61 28 01 3A 00"},
    {"VolumeLookupRequest flag 5 set either way",
     [] {
       VolumeLookupRequest a, b;
       // Both settings are sent, so a receiver can tell an explicit false from a flag that was
       // left out.
       a.set_flag_5(false);
       b.set_flag_5(true);
       return Wire(a) + Wire(b);
     },
     "28 00 28 01"},
    {"VolumeListRequest number 6 unpacked, number 1 signed 64-bit",
     [] {
       VolumeListRequest m;
       m.set_number_1(-1);
       // The elements 5 and 7 have a tag each, after the ten bytes of -1 in field 1.
       m.add_number_6(5);
       m.add_number_6(7);
       m.set_bytes_7("");
       return Wire(m);
     },
     Cat(Cat("08", kMinusOne), "30 05 30 07 3A 00")},
    {"VolumeListRequest number 1 above 2^32",
     [] {
       VolumeListRequest m;
       // Four 80 bytes carry 28 zero bits, and 10 in hex adds bit 4 of the next group: 28 + 4
       // gives 2^32. A 32-bit field would have kept only the low half, 0.
       m.set_number_1(int64_t{1} << 32);
       return Wire(m);
     },
     "08 80 80 80 80 10"},
    {"VolumeContainersMapRequest number 6 set to 100",
     [] {
       VolumeContainersMapRequest m;
       // 100 is below 128, so it fits in one byte, hex 64.
       m.set_number_6(100);
       return Wire(m);
     },
     "30 64"},
    {"VolumeMoveRequest flag 4 set to false",
     [] {
       VolumeMoveRequest m;
       m.set_flag_4(false);
       // The topology is written before the flag: 12 03 wraps 0A 01 2F, the string "/", and 20 00
       // follows.
       m.mutable_topology()->set_topology("/");
       return Wire(m);
     },
     "12 03 0A 01 2F 20 00"},
    {"Gfsck lists unpacked",
     [] {
       VolumePutInGfsckRequest a;
       // The repeated 9 is kept twice. The list is field 4 in the request and field 3 in the
       // response.
       a.add_number_4(9);
       a.add_number_4(9);
       VolumePutInGfsckResponse b;
       b.add_number_3(1);
       return Wire(a) + Wire(b);
     },
     "20 09 20 09 18 01"},

    // Snapshots.
    {"SnapshotCreateAllocCidsRequest field 4 set to 100",
     [] {
       SnapshotCreateAllocCidsRequest m;
       m.set_int32_4(100);
       return Wire(m);
     },
     "20 64"},
    {"SnapshotCreateAllocCidsResponse lists and servers",
     [] {
       SnapshotCreateAllocCidsResponse m;
       // Filling starts at the back and ends with the status, but the bytes start with it. In list
       // 2 the order 1, 2 is that of the calls.
       m.add_servers();
       m.add_int32_3(3);
       m.add_int32_2(1);
       m.add_int32_2(2);
       m.set_status(-1);
       return Wire(m);
     },
     Cat(Cat("08", kMinusOne), "10 01 10 02 18 03 32 00")},
    {"SnapshotCreateDoneRequest writes field 1 before field 4",
     [] {
       SnapshotCreateDoneRequest m;
       m.mutable_creds();
       m.set_int32_1(1);
       return Wire(m);
     },
     "08 01 22 00"},
    {"SnapshotCreateRequest fields",
     [] {
       SnapshotCreateRequest m;
       m.set_bytes_14("z");
       // Field 13 has a one-byte tag, 68, and then 2^63 in ten bytes. The string list (42) and the
       // bytes (72) each carry a length of 1.
       m.set_uint64_13(kTop64);
       m.mutable_creds();
       m.add_filters();
       m.add_string_8("s");
       m.set_bool_7(true);
       return Wire(m);
     },
     "38 01 42 01 73 52 00 62 00 68 80 80 80 80 80 80 80 80 80 01 72 01 7A"},
    {"SnapshotContainersMapRequest field 7 set to 100",
     [] {
       SnapshotContainersMapRequest m;
       m.set_int32_7(100);
       return Wire(m);
     },
     "38 64"},
    {"SnapshotListRequest writes field 1 before field 9; string lists",
     [] {
       SnapshotListRequest m;
       m.set_bytes_9("b");
       m.set_string_1("a");
       // List 3 keeps x before y, and the string of field 1 precedes them although it was set
       // later.
       m.add_string_3("x");
       m.add_string_3("y");
       m.set_int64_5(-1);
       return Wire(m);
     },
     Cat(Cat("0A 01 61 1A 01 78 1A 01 79 28", kMinusOne), "4A 01 62")},
    {"SnapshotsPreserveResponse",
     [] {
       SnapshotsPreserveResponse m;
       // The empty string is an element of list 4 and is written as 22 00, the same form as the
       // empty snapshot record in 12 00.
       m.add_string_4("");
       m.add_snapshot_infos();
       m.set_status(-1);
       return Wire(m);
     },
     Cat(Cat("08", kMinusOne), "12 00 22 00")},

    // Cluster configuration and administration.
    {"ChangeLogLevelRequest field 2 set to its default",
     [] {
       ChangeLogLevelRequest m;
       // "root" is the field's default. Setting it explicitly still writes the four letters 72 6F
       // 6F 74 after tag and length.
       m.set_string_2("root");
       return Wire(m);
     },
     "12 04 72 6F 6F 74"},
    {"ChangeLogLevelRequest mutable field 2 starts from the default",
     [] {
       ChangeLogLevelRequest m;
       // The accessor marks the field present and, for a string with a default, starts from that
       // default rather than from an empty string. So a mere call without a change sends "root".
       m.mutable_string_2();
       return Wire(m);
     },
     "12 04 72 6F 6F 74"},
    {"CountProtobuf 300 and 0",
     [] {
       CountProtobuf a, b;
       // 300 is 2 times 128 plus 44: the low part 2C gets the continuation bit and becomes AC,
       // followed by 02. The count 0 then appears as 08 00.
       a.set_count(300);
       b.set_count(0);
       return Wire(a) + Wire(b);
     },
     "08 AC 02 08 00"},
    {"ChangeLogLevelResponse negative status",
     [] {
       ChangeLogLevelResponse m;
       m.set_status(-1);
       return Wire(m);
     },
     Cat("08", kMinusOne)},
    {"ClusterTopologyResponse keeps an empty string",
     [] {
       ClusterTopologyResponse m;
       m.add_string_1("a");
       // The second element has no letters but remains an element, 0A 00.
       m.add_string_1("");
       return Wire(m);
     },
     "0A 01 61 0A 00"},
    {"ClusterTopologyResponse writes in number order",
     [] {
       ClusterTopologyResponse m;
       m.mutable_creds();
       m.set_int32_2(7);
       m.add_string_1("a");
       return Wire(m);
     },
     "0A 01 61 10 07 1A 00"},
    {"CLDBConfigRequest both flags",
     [] {
       CLDBConfigRequest m;
       m.set_bool_1(true);
       m.set_bool_2(true);
       return Wire(m);
     },
     "08 01 10 01"},
    {"CLDBConfig flag 3",
     [] {
       CLDBConfig m;
       m.set_bool_3(true);
       return Wire(m);
     },
     "18 01"},
    {"MutableConfigValue is signed",
     [] {
       MutableConfigValue m;
       // The low seven bits of -2 are 7E, sent as FE; the rest is ones. Zigzag encoding would give
       // the single byte 03, so this fixes the field as a plain signed varint.
       m.set_value(-2);
       return Wire(m);
     },
     "08 FE FF FF FF FF FF FF FF FF 01"},
    {"CLDBConfigParams entries",
     [] {
       CLDBConfigParams m;
       // Each entry is 0A 03 around its own 0A 01 and letter; the outer and inner tags are equal
       // because both are field 1.
       m.add_cldb_config_params()->set_string_1("a");
       m.add_cldb_config_params()->set_string_1("b");
       return Wire(m);
     },
     "0A 03 0A 01 61 0A 03 0A 01 62"},
    {"CLDBConfigParams empty entry",
     [] {
       CLDBConfigParams m;
       m.add_cldb_config_params();
       return Wire(m);
     },
     "0A 00"},
    {"AlarmUpdateRequest flags 2 and 4",
     [] {
       AlarmUpdateRequest m;
       m.set_bool_2(true);
       m.set_bool_4(true);
       return Wire(m);
     },
     "10 01 20 01"},
    {"Alarm lists in look-up request and response",
     [] {
       AlarmLookupRequest a;
       // The alarms are field 1 in the request but field 2 in the response, where a status usually
       // comes first.
       a.add_alarms();
       AlarmLookupResponse b;
       b.add_alarms();
       return Wire(a) + Wire(b);
     },
     "0A 00 12 00"},
    {"AlarmAddRequest empty alarm record",
     [] {
       AlarmAddRequest m;
       m.mutable_pluggable_alarm();
       return Wire(m);
     },
     "0A 00"},
    {"AlarmAddResponse negative status",
     [] {
       AlarmAddResponse m;
       m.set_status(-1);
       return Wire(m);
     },
     Cat("08", kMinusOne)},
    {"AlarmViewResponse list first, int32 second",
     [] {
       AlarmViewResponse m;
       // The number is set first but is field 2, so the empty alarm record 0A 00 stands before it.
       m.set_int32_2(3);
       m.add_pluggable_alarms();
       return Wire(m);
     },
     "0A 00 10 03"},
    {"DumpInfoRequest dump op set to its default",
     [] {
       DumpInfoRequest m;
       // An absent dump operation reads as 1 too; only the set call puts it on the wire.
       m.set_dump_op(DumpInfoRequest::DumpOp_1);
       return Wire(m);
     },
     "18 01"},
    {"DumpInfoRequest field 1 unpacked",
     [] {
       DumpInfoRequest m;
       m.add_int32_1(1);
       m.add_int32_1(2);
       return Wire(m);
     },
     "08 01 08 02"},
    {"DumpInfoRequest field 25",
     [] {
       DumpInfoRequest m;
       // 25 stands alone between two gaps in the numbering, so being off by one would land in an
       // undeclared number.
       m.set_int64_25(1);
       return Wire(m);
     },
     "C8 01 01"},
    {"DumpInfoRequest field 30",
     [] {
       DumpInfoRequest m;
       m.set_int64_30(1);
       return Wire(m);
     },
     "F0 01 01"},
    {"DumpInfoRequest field 21 after field 20",
     [] {
       DumpInfoRequest m;
       // The two highest numbers need two-byte tags: 20 is A0 01 and 21 is AA 01, the latter with
       // length 1 and the letter a. Fields 10 and 11 are an empty record and an empty string,
       // which look alike on the wire.
       m.set_string_21("a");
       m.set_int32_20(0);
       m.set_string_11("");
       m.mutable_cldb_config();
       return Wire(m);
     },
     "52 00 5A 00 A0 01 00 AA 01 01 61"},
    {"DumpInfoRequest parameters 4 to 9",
     [] {
       DumpInfoRequest m;
       // Six consecutive fields are filled backwards and come out as 4 to 9. The zeros are written
       // as 00, and so are the lengths of the empty record and string, so just the tags differ.
       m.set_int32_9(0);
       m.set_int32_8(0);
       m.mutable_ip_address();
       m.set_string_6("");
       m.set_int32_5(0);
       m.set_int32_4(-1);
       return Wire(m);
     },
     Cat(Cat("20", kMinusOne), "28 00 32 00 3A 00 40 00 48 00")},
    {"DumpInfoResponse field 16",
     [] {
       DumpInfoResponse m;
       // 80 01 is the tag of field 16, and the last 01 is the flag.
       m.set_bool_16(true);
       return Wire(m);
     },
     "80 01 01"},
    {"DumpInfoResponse field 27",
     [] {
       DumpInfoResponse m;
       m.set_bool_27(true);
       return Wire(m);
     },
     "D8 01 01"},
    {"DumpInfoResponse lists and records",
     [] {
       DumpInfoResponse m;
       // Twelve empty records and one signed number, thirteen calls in mixed order. The numbers
       // written are 3, 5, 7, 8, 10, 12, 13, 15, 17, 18, 19, 22 and 26. container_info and
       // container_infos are separate fields and both are filled here.
       m.add_active_split_tokens();
       m.set_int64_22(-1);
       m.mutable_rereplication_metrics();
       m.mutable_role_balancer_metrics();
       m.mutable_disk_balancer_metrics();
       m.add_active_container_copy_creates();
       m.add_active_container_role_switches();
       m.mutable_container_info();
       m.add_active_container_moves();
       m.add_active_storage_pools();
       m.add_cldb_configs();
       m.add_file_server_pending_works();
       m.add_container_infos();
       return Wire(m);
     },
     Cat(Cat("1A 00 2A 00 3A 00 42 00 52 00 62 00 6A 00 7A 00 8A 01 00 92 01 00 "
             "9A 01 00 B0 01",
             kMinusOne),
         "D2 01 00")},
    {"ActiveSplitToken field 1 signed",
     [] {
       ActiveSplitToken m;
       m.set_int64_1(-1);
       return Wire(m);
     },
     Cat("08", kMinusOne)},
    {"ActiveContainerCopyCreate replicas",
     [] {
       ActiveContainerCopyCreate m;
       // Each call to the add accessor makes a new element, so the two numbers end up in two
       // records and not in one.
       m.add_active_container_copy_replicas()->set_int32_1(1);
       m.add_active_container_copy_replicas()->set_int32_1(2);
       return Wire(m);
     },
     "22 02 08 01 22 02 08 02"},
    {"Active records' servers",
     [] {
       ActiveContainerMove mv;
       mv.mutable_server_4();
       // The largest uint64 has the same bytes as -1, hence kMinusOne in the expected text. The
       // server is field 4 in the move, 8 in the pool and 2 in the role switch.
       mv.set_uint64_6(kMax64);
       ActiveStoragePool sp;
       sp.mutable_server();
       sp.set_string_9("");
       ActiveContainerRoleSwitch rs;
       rs.mutable_server();
       return Wire(mv) + Wire(sp) + Wire(rs);
     },
     Cat(Cat("22 00 30", kMinusOne), "42 00 4A 00 12 00")},
    {"SecurityGetAclRequest object type set to its default",
     [] {
       SecurityGetAclRequest m;
       // Type 1 is the default and is written as 10 01 because it was set.
       m.set_secure_object_type(SecureObjectType_1);
       m.mutable_security_principal();
       return Wire(m);
     },
     "10 01 22 00"},
    {"SecurityGetAclResponse field 5 is unsigned",
     [] {
       SecurityGetAclResponse m;
       m.set_status(0);
       // Unsigned 32 bits take five bytes after tag 28.
       m.set_uint32_5(kMax32);
       return Wire(m);
     },
     "08 00 28 FF FF FF FF 0F"},
    {"SecurityModifyAclRequest flag 5",
     [] {
       SecurityModifyAclRequest m;
       m.set_bool_5(true);
       m.mutable_acl();
       return Wire(m);
     },
     "22 00 28 01"},
    {"CLDBEvent two embedded requests",
     [] {
       CLDBEvent m;
       // The remove request is created first but is field 2, so 0A 00 for the create request comes
       // before it.
       m.mutable_snapshot_remove_request();
       m.mutable_snapshot_create_request();
       return Wire(m);
     },
     "0A 00 12 00"},
    {"AddVirtualIpResponse status set to 0",
     [] {
       AddVirtualIpResponse m;
       m.set_status(0);
       return Wire(m);
     },
     "08 00"},
    {"ListVirtualIpRequest fields",
     [] {
       ListVirtualIpRequest m;
       m.add_filters();
       m.mutable_limiter();
       // 4 is the highest list type that the parser accepts; the flag before it is an explicit
       // false.
       m.set_list_type(ListVirtualIpRequest::ListType_4);
       m.set_bool_1(false);
       return Wire(m);
     },
     "08 00 10 04 1A 00 22 00"},
    {"DummyProtobuf negative value",
     [] {
       DummyProtobuf m;
       m.set_int32_1(-1);
       return Wire(m);
     },
     Cat("08", kMinusOne)},
    {"isCLDBMasterResponse",
     [] {
       isCLDBMasterResponse m;
       m.set_is_master(true);
       m.set_string_4("");
       return Wire(m);
     },
     "10 01 22 00"},
    {"MirrorStartRequest writes 1 to 3 and 5 to 13 in order",
     [] {
       MirrorStartRequest m;
       // The fields are set from 13 down to 1. Number 4 is missing, so 1A 01 63 is followed
       // directly by 28. The two credentials are 8 and 9 and differ by tag alone, and field 13 is
       // unsigned and takes five bytes.
       m.set_uint32_13(kMax32);
       m.set_int32_12(12);
       m.set_bool_11(true);
       m.set_bool_10(true);
       m.mutable_creds_9();
       m.mutable_creds_8();
       m.mutable_server();
       m.set_int64_6(-1);
       m.set_bool_5(true);
       m.set_string_3("c");
       m.set_string_2("b");
       m.set_mirror_type(MirrorType_2);
       return Wire(m);
     },
     Cat(Cat("08 02 12 01 62 1A 01 63 28 01 30", kMinusOne),
         "3A 00 42 00 4A 00 50 01 58 01 60 0C 68 FF FF FF FF 0F")},
    {"Mirror start and stop responses share their bytes",
     [] {
       // The bytes of both types are equal, so the receiver has to know from the call which of the
       // two it holds.
       MirrorStartResponse a;
       a.set_status(2);
       a.mutable_creds();
       MirrorStopResponse b;
       b.set_status(2);
       b.mutable_creds();
       return Wire(a) + Wire(b);
     },
     "08 02 12 00 08 02 12 00"},
    {"MirrorStopRequest two credentials",
     [] {
       MirrorStopRequest m;
       m.set_int32_5(5);
       // The second credentials are created first; the tags 1A and 22 keep 3 and 4 apart.
       m.mutable_creds_4();
       m.mutable_creds_3();
       return Wire(m);
     },
     "1A 00 22 00 28 05"},
    {"MirrorGetNewContainerListRequest field 3 set to 100",
     [] {
       MirrorGetNewContainerListRequest m;
       m.set_int32_3(100);
       return Wire(m);
     },
     "18 64"},
    {"MirrorAddNewContainerListRequest cids unpacked",
     [] {
       MirrorAddNewContainerListRequest m;
       // The cids are field 3 here, with tag 18 before each; in the response of the get call they
       // are field 2.
       m.add_cids(5);
       m.add_cids(7);
       return Wire(m);
     },
     "18 05 18 07"},
    {"MirrorAddNewContainerListResponse fields 1 and 4",
     [] {
       MirrorAddNewContainerListResponse m;
       // Credentials follow the status as field 4 (22 00), with nothing for the two numbers
       // between.
       m.mutable_creds();
       m.set_status(1);
       return Wire(m);
     },
     "08 01 22 00"},
    {"MirrorGetNewContainerListResponse",
     [] {
       MirrorGetNewContainerListResponse m;
       m.mutable_creds();
       m.set_bool_3(true);
       m.add_cids(9);
       return Wire(m);
     },
     "10 09 18 01 22 00"},
    {"MirrorDumpRestoreUpdateRequest credentials are field 6",
     [] {
       MirrorDumpRestoreUpdateRequest m;
       // 32 is field 6 with wire type 2, followed by the length 0.
       m.mutable_creds();
       return Wire(m);
     },
     "32 00"},
    {"MirrorDumpGetMirrorIdResponse",
     [] {
       MirrorDumpGetMirrorIdResponse m;
       m.set_mirror_id(-1);
       return Wire(m);
     },
     Cat("10", kMinusOne)},
    {"DialHomeConfig with both required fields",
     [] {
       DialHomeConfig m;
       m.set_dial_home_status(DialHomeStatus_1);
       // Both fields are required, so the 0 has to be set explicitly: a message without it would
       // count as incomplete.
       m.set_int64_2(0);
       return Wire(m);
     },
     "08 01 10 00"},
    {"DialHomeSuccessfulAckRequest negative value",
     [] {
       DialHomeSuccessfulAckRequest m;
       m.set_int64_1(-1);
       return Wire(m);
     },
     Cat("08", kMinusOne)},
    {"DialHomeEnableRequest enable set to false",
     [] {
       DialHomeEnableRequest m;
       // Switching off is the explicit value 0; without the call the request would be empty and
       // say nothing.
       m.set_enable(false);
       return Wire(m);
     },
     "08 00"},
    {"DialHome responses",
     [] {
       DialHomeLastDialedResponse a;
       // Field 2 has three meanings in these types: a signed number, a status enum and a string.
       // The third message ends with its credentials as field 3.
       a.set_last_dialed(-1);
       DialHomeStatusResponse b;
       b.set_dial_home_status(DialHomeStatus_2);
       DialHomeEnableResponse c;
       c.mutable_creds();
       c.set_string_2("");
       return Wire(a) + Wire(b) + Wire(c);
     },
     Cat(Cat("10", kMinusOne), "10 02 12 00 1A 00")},
    {"ContainerForceMasterRequest field 3 set to false",
     [] {
       ContainerForceMasterRequest m;
       m.set_bool_3(false);
       return Wire(m);
     },
     "18 00"},
    {"ContainerRemoveInvalidReplicaRequest keeps an empty string",
     [] {
       ContainerRemoveInvalidReplicaRequest m;
       m.add_string_2("a");
       // The empty string stays in the list as 12 00, after the one-letter entry.
       m.add_string_2("");
       return Wire(m);
     },
     "12 01 61 12 00"},
    {"ContainerRemoveInvalidReplicaRequest writes 4 before 5",
     [] {
       ContainerRemoveInvalidReplicaRequest m;
       // The calls go from 6 down to 4, while the bytes go up from the credentials (22) to the two
       // flags.
       m.set_bool_6(true);
       m.set_bool_5(true);
       m.mutable_creds();
       return Wire(m);
     },
     "22 00 28 01 30 01"},
    {"ContainerMoveReplicaRequest writes field 1 first",
     [] {
       ContainerMoveReplicaRequest m;
       m.set_string_6("b");
       m.set_int32_1(1);
       return Wire(m);
     },
     "08 01 32 01 62"},
    {"ContainerMoveReplicaRequest field 2 is unsigned 64-bit",
     [] {
       ContainerMoveReplicaRequest m;
       // With an unsigned field the ten bytes mean 2^64 - 1; the wire does not tell this from -1,
       // so the declared type decides.
       m.set_uint64_2(kMax64);
       return Wire(m);
     },
     Cat("10", kMinusOne)},
    {"ContainerRemoveInvalidReplicaResponse",
     [] {
       ContainerRemoveInvalidReplicaResponse m;
       m.set_bool_4(true);
       m.mutable_creds();
       m.set_bool_2(false);
       return Wire(m);
     },
     "10 00 1A 00 20 01"},
    {"ResourceUsageLimit limit 300",
     [] {
       ResourceUsageLimit m;
       m.set_limit(300);
       return Wire(m);
     },
     "08 AC 02"},
    {"RLimitRequest fields",
     [] {
       RLimitRequest m;
       // The limit is reached through its accessor and holds one enum: 22 02 wraps 10 06. The
       // request type is set last and written first as 08 02.
       m.mutable_resource_usage_limit()->set_resource_usage_unit(ResourceUsageUnit_6);
       m.set_rlimit_resource_type(RLimitResourceType_1);
       m.mutable_creds();
       m.set_rlimit_request_type(RLimitRequestType_2);
       return Wire(m);
     },
     "08 02 12 00 18 01 22 02 10 06"},
    {"RLimitResponse disk usage with an empty limit",
     [] {
       RLimitResponse m;
       // The chain makes both levels present: the inner limit is 0A 00, and these two bytes are
       // the content of 22 02.
       m.mutable_rlimit_disk_usage()->mutable_resource_usage_limit();
       return Wire(m);
     },
     "22 02 0A 00"},
    {"VerifyVornUserUidResponse field 5 unpacked",
     [] {
       VerifyVornUserUidResponse m;
       // List 5 keeps its tag 28 per element and comes after the flag (3) and the empty server
       // record (4).
       m.add_int32_5(1);
       m.add_int32_5(2);
       m.add_servers();
       m.set_bool_3(true);
       return Wire(m);
     },
     "18 01 22 00 28 01 28 02"},
    {"DbStats with empty node statistics",
     [] {
       DbStats m;
       m.mutable_db_node_stats();
       return Wire(m);
     },
     "0A 00"},
    {"DbNodeStats lists are packed",
     [] {
       DbNodeStats m;
       // In contrast to the lists above, one tag covers the whole run. The length counts bytes and
       // not elements: 1 takes one byte and 300 takes two (AC 02), hence 03.
       m.add_uint32_1(1);
       m.add_uint32_1(300);
       return Wire(m);
     },
     "0A 03 01 AC 02"},
    {"DbNodeStats 64-bit lists are packed",
     [] {
       DbNodeStats m;
       // 2^32 needs five bytes, so list 3 has length 05 with a single element. List 4 has two
       // elements of one byte each and length 02.
       m.add_uint64_3(uint64_t{1} << 32);
       m.add_uint64_2(1);
       m.add_uint64_4(2);
       m.add_uint64_4(3);
       return Wire(m);
     },
     "12 01 01 1A 05 80 80 80 80 10 22 02 02 03"},
    {"TabletInfoRequest field 1 unpacked",
     [] {
       TabletInfoRequest m;
       m.add_int32_1(5);
       m.add_int32_1(7);
       return Wire(m);
     },
     "08 05 08 07"},
    {"TabletInfoRequest negative element",
     [] {
       TabletInfoRequest m;
       // A negative element of an int32 list is widened to ten bytes just like a single field.
       m.add_int32_1(-1);
       return Wire(m);
     },
     Cat("08", kMinusOne)},
    {"TabletInfo field 28",
     [] {
       TabletInfo m;
       // 28 times 8 is 224, written E0 01; the final byte is the value.
       m.set_uint32_28(1);
       return Wire(m);
     },
     "E0 01 01"},
    {"TabletInfo writes 1, 2, 3 and then 28",
     [] {
       TabletInfo m;
       m.set_uint32_28(2);
       // The servers are added twice and the single server is created after them, yet field 2 (12
       // 00) is written before the two 1A 00 of field 3. The number 28 set first ends the message.
       m.add_servers();
       m.add_servers();
       m.mutable_server();
       m.set_int32_1(1);
       return Wire(m);
     },
     "08 01 12 00 1A 00 1A 00 E0 01 02"},
    {"TabletInfoResponse",
     [] {
       TabletInfoResponse m;
       m.add_tablet_infos();
       m.set_status(3);
       return Wire(m);
     },
     "08 03 12 00"},
};

TEST(CldbWireTest, MessagesEncodeAsTheProtocolWritesThem) {
  for (const WireCase& c : kCases) {
    // The expected text goes through Unhex and back through Hex, so both sides have the same
    // spelling and a failure prints readable hex instead of raw bytes. EXPECT_EQ lets the loop go
    // on to the next row.
    EXPECT_EQ(Hex(Unhex(c.hex)), Hex(c.build())) << c.what;
  }
}

}  // namespace
}  // namespace cldb
}  // namespace fs
}  // namespace vorn
