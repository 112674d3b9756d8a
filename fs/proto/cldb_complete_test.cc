// Completeness of CLDB messages: which required fields, and which embedded
// records with required fields somewhere below them, decide whether received
// bytes parse. Each row is an encoding and whether the whole-buffer parse
// accepts it; a field typed as the wrong message, or as bytes instead of a
// message, changes the answer.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

// Base-128 encoding as protobuf defines it: seven bits a byte, lowest group first, the top bit set
// on every byte but the last. 300 is 0x12C: the first pass emits 0x2C | 0x80 = AC and leaves 2,
// which the final push writes, giving AC 02. The largest value, ~uint64_t{0}, takes nine passes
// and a last byte 01, ten bytes in all. The result is raw bytes, not hex, so F and V pass it
// through Hex before it can join a row.
std::string Varint(uint64_t v) {
  std::string out;
  // A value below 0x80 skips the loop: 0x7F stays one byte, and 0x80 is the first to need two, 80
  // 01.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    // v is unsigned, so the shift brings in zeros and the loop must end; a negative status has to
    // arrive already converted to uint64_t.
    v >>= 7;
  }
  // Runs for every value, so zero still gives one byte, 00, and a field such as V(1, 0) is present
  // on the wire rather than missing.
  out.push_back(static_cast<char>(v));
  return out;
}

// Field `number` holding the record `inner`, as hex.
std::string F(int number, const std::string& inner_hex) {
  // The length prefix counts bytes, not hex digits or spaces, so the text is decoded before it is
  // measured. Empty text gives a record that is present but holds nothing: F(1, "") is 0A 00.
  std::string inner = Unhex(inner_hex);
  // The tag is number * 8 + 2, wire type 2 being length-delimited. Field 8 gives 42 in one byte,
  // but from field 16 on the tag exceeds 0x7F and takes two: 16 gives 130, written 82 01. So the
  // tag has to go through Varint just as the length does.
  std::string out = Varint(static_cast<uint64_t>(number) << 3 | 2) + Varint(inner.size()) + inner;
  // Back to hex, so that the result can serve as the inner_hex of another F. Nested calls build
  // from the innermost record outwards, and each level measures the finished bytes below it.
  return Hex(out);
}

// Varint field `number` holding `value`, as hex.
std::string V(int number, uint64_t value) {
  // Wire type 0 leaves the low three bits clear, so the tag is number * 8: V(2, 10) is 10 0A.
  // Enums and booleans are plain varints as well, so the rows write them through here.
  return Hex(Varint(static_cast<uint64_t>(number) << 3) + Varint(value));
}

// Puts fields side by side in one record, where F wraps them in a new one. The fields of a
// protobuf record simply follow each other, so joining the texts joins the encodings. The same
// number given twice yields two elements of a repeated field: Cat(F(17, ""), F(17, kPoolBad)) is
// an empty pool followed by a faulty one.
std::string Cat(const std::string& a, const std::string& b) {
  // An empty side adds no separator, so the joined text gets no stray space at either end.
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + " " + b;
}

// Records of the shared schemas, built by field number: a GuidMsg needs both
// words, a FileTimeMsg both of its fields, an ACL entry its principal and a
// Limiter both of its numbers; a Server is checked through its storage pool
// (field 8) and the pool through its guid (field 2).
const std::string kGuidHalf = V(1, 1);
// 08 01 10 02. The constants from here to kCases are built at start-up in the order they stand,
// many of them from ones above, so a definition moved ahead of one it uses would read a string
// that is not yet constructed.
const std::string kGuidFull = Cat(V(1, 1), V(2, 2));
// 12 02 08 01: the guid is present but holds only its first word.
const std::string kPoolBad = F(2, kGuidHalf);
// 12 04 08 01 10 02. It differs from kPoolBad only by the guid's second word and the length that
// counts it, so a pair of rows using both pins the answer on that word.
const std::string kPoolGood = F(2, kGuidFull);
// 42 04 12 02 08 01: the gap lies two records below the server. A row embedding this is refused
// only if its field is typed as a Server and the check descends through pool and guid; as a bytes
// field the same input would parse. An empty server would not do as the faulty case, since the row
// for SnapshotCreateAllocCidsResponse with F(6, "") is accepted.
const std::string kServerBad = F(8, kPoolBad);
// 42 06 12 04 08 01 10 02. Rows that accept it show that the missing word, not the nesting or the
// field number, is what makes kServerBad fail.
const std::string kServerGood = F(8, kPoolGood);
// 08 05, the same bytes as kLimiterHalf. Which field they lack is decided by the message type that
// the enclosing field gives them.
const std::string kTimeHalf = V(1, 5);
// 08 05 10 06. The values 5 and 6 play no part in the answer; what counts is that both fields are
// there.
const std::string kTimeFull = Cat(V(1, 5), V(2, 6));
// 0A 00: one entry that is present but empty, so its principal is missing. The fault needs the
// entry: an ACL with no entries is complete, as the SecurityModifyAclResponse row ending in 1A 00
// shows.
const std::string kAclBad = F(1, "");
// 0A 02 0A 00: the entry now carries its field 1, with nothing in it. Being present is enough for
// a required field, so an empty principal is accepted.
const std::string kAclGood = F(1, F(1, ""));
// Field 2 is the one left out. Wrapped as field 6 this becomes 32 02 08 05; the alarm rows spell
// the same record by hand, as in 22 02 08 05 for field 4.
const std::string kLimiterHalf = V(1, 5);
// 08 05 10 0A, the four bytes that follow 22 04 in the AlarmLookupRequest row.
const std::string kLimiterFull = Cat(V(1, 5), V(2, 10));
// CLDB records that the rows below embed.
const std::string kCommand = V(1, 1);
// 7A 06 42 04 12 02 08 01. Field 15 has the tag 122, or 7A, and is the last number whose tag fits
// one byte. The gap sits in the guid, three records below the container, so a message that embeds
// a ContainerInfo has to be checked four records down to be refused.
const std::string kContainerInfoBad = F(15, kServerBad);
// 0A 02 0A 00, the very bytes of kAclGood. Read as an ACL they are an entry with its principal;
// read as VolumeProperties they are an ACL whose entry has none. Only the message type that reads
// them tells the two apart, so the constants must not be swapped or merged.
const std::string kVolumePropertiesBad = F(1, kAclBad);
// 12 04 0A 02 0A 00. A volume fails here through its properties, their ACL and the entry in it,
// which shows that the check follows field 2 all the way down.
const std::string kVolumeInfoBad = F(2, kVolumePropertiesBad);
// E2 01 02 08 05: field 28 has the tag 226, which takes two bytes, then come the length 2 and the
// half-filled time. It serves both as a whole FileServerHeartbeatStats and as the inner record of
// the messages that embed one.
const std::string kStatsBad = F(28, kTimeHalf);

// One row of the table. Rows fill the members by position, so changing their order here means
// changing every row. An expected refusal does not say which field caused it, so the label has to
// name the record or field under test.
struct CompleteCase {
  // Points at a string literal, so it stays valid in the InitRow that takes it over.
  const char* what;
  // A factory rather than an object, so that messages of many types share one signature; the
  // unique_ptr passes ownership to whoever calls it.
  std::function<std::unique_ptr<google::protobuf::MessageLite>()> make;
  // The body of the message alone, without tag or length in front, since a top-level protobuf
  // message has neither. Empty text means zero bytes, a legal encoding that sets no field:
  // GetServerKeyResponse accepts it, while FileServerCommand refuses it because its work is
  // required.
  std::string hex;
  // The rows are well-formed encodings, so false means that a required field is missing somewhere,
  // not that the bytes are broken.
  bool expected;
};

// Gives a row the factory for message type M, so that the table names just the type. The call
// yields the function, not a message; the message comes from calling the row's make. M has to
// derive from MessageLite, or the result does not convert to the return type.
template <typename M>
std::function<std::unique_ptr<google::protobuf::MessageLite>()> P() {
  return wiretest::Make<M>();
}

// F(n, "") is the sharpest probe in the "never matter" rows: the record lacks every field, so
// accepting it shows that its type requires none. In several rows the faulty record stands second
// in a repeated field, which catches a check that stops at the first. An enum value outside its
// set counts as missing: work 27 is 08 1B, proto2 keeps it as an unknown field, and the required
// work stays unset, while 1 and 26 are accepted. A status of 0 is present and therefore enough.
const CompleteCase kCases[] = {
    // Records of the shared schemas reach through CLDB messages.
    {"ContainerInfo with a complete master", P<ContainerInfo>(), F(15, kServerGood), true},
    {"ContainerInfo master", P<ContainerInfo>(), F(15, kServerBad), false},
    {"ContainerInfo servers", P<ContainerInfo>(), Cat(F(16, ""), F(16, kServerBad)), false},
    {"ContainerInfo field 17", P<ContainerInfo>(), F(17, kServerBad), false},
    {"ContainerInfo field 18", P<ContainerInfo>(), F(18, kServerBad), false},
    {"ContainerLookupResponse", P<ContainerLookupResponse>(), F(2, kContainerInfoBad), false},
    {"ContainerLookupResponse credentials never matter", P<ContainerLookupResponse>(),
     Cat(V(1, 0), F(3, "")), true},
    {"ContainerRootLookupResponse container", P<ContainerRootLookupResponse>(),
     F(2, kContainerInfoBad), false},
    {"ContainerRootLookupResponse mirror container", P<ContainerRootLookupResponse>(),
     F(8, kContainerInfoBad), false},
    {"ContainerRootLookupResponse mirror properties with a bad ACL entry",
     P<ContainerRootLookupResponse>(), F(9, kVolumePropertiesBad), false},
    {"ContainerRootLookupResponse addresses never matter", P<ContainerRootLookupResponse>(),
     F(10, ""), true},
    {"ContainerOnFileServerFailResponse", P<ContainerOnFileServerFailResponse>(),
     F(2, kContainerInfoBad), false},
    {"VolumeProperties with a complete ACL", P<VolumeProperties>(), F(1, kAclGood), true},
    {"VolumeProperties ACL", P<VolumeProperties>(), kVolumePropertiesBad, false},
    {"VolumeProperties mirror server", P<VolumeProperties>(), F(19, F(17, kServerBad)), false},
    {"VolumeProperties other records never matter", P<VolumeProperties>(),
     Cat(Cat(F(3, ""), F(5, "")), Cat(F(14, ""), F(34, ""))), true},
    {"VolumePropertiesLookupResponse", P<VolumePropertiesLookupResponse>(),
     F(2, F(19, F(17, kServerBad))), false},
    {"VolumePropertiesLookupResponse quota never matters", P<VolumePropertiesLookupResponse>(),
     F(3, V(1, 1)), true},
    {"Client replies without required fields parse empty", P<GetServerKeyResponse>(), "", true},

    // Work orders and file-server reports.
    {"FileServerCommand without work", P<FileServerCommand>(), "", false},
    {"FileServerCommand work 0", P<FileServerCommand>(), V(1, 0), false},
    {"FileServerCommand work 27", P<FileServerCommand>(), V(1, 27), false},
    {"FileServerCommand work 1", P<FileServerCommand>(), V(1, 1), true},
    {"FileServerCommand work 26", P<FileServerCommand>(), V(1, 26), true},
    {"FileServerCommand reconnect payload", P<FileServerCommand>(),
     Cat(kCommand, F(9, F(5, kServerBad))), false},
    {"FileServerCommand resync payload", P<FileServerCommand>(),
     Cat(kCommand, F(11, F(4, kServerBad))), false},
    {"FileServerCommand volume payload properties", P<FileServerCommand>(),
     Cat(kCommand, F(13, kVolumeInfoBad)), false},
    {"FileServerCommand volume payload container", P<FileServerCommand>(),
     Cat(kCommand, F(13, F(5, kContainerInfoBad))), false},
    {"FileServerCommand other payloads are not examined", P<FileServerCommand>(),
     Cat(kCommand, Cat(Cat(F(2, ""), F(10, "")), Cat(F(16, ""), F(21, "")))), true},
    {"FSReconnectToRequest server 5", P<FSReconnectToRequest>(), F(5, kServerBad), false},
    {"FSReconnectToRequest server 4", P<FSReconnectToRequest>(), F(4, kServerBad), false},
    {"FileServerContainerResync server", P<FileServerContainerResync>(), F(4, kServerBad), false},
    {"FileServerContainerCommands second order without work", P<FileServerContainerCommands>(),
     Cat(F(2, kCommand), F(2, "")), false},
    {"FileServerContainerCommands empty", P<FileServerContainerCommands>(), "", true},
    {"FSReconnectToResponse without status", P<FSReconnectToResponse>(), "", false},
    {"FSReconnectToResponse negative status", P<FSReconnectToResponse>(), V(1, ~uint64_t{0}), true},
    {"FileServerUpdateEpochResponse order without work", P<FileServerUpdateEpochResponse>(),
     F(4, ""), false},
    {"FileServerUpdateEpochResponse credentials never matter", P<FileServerUpdateEpochResponse>(),
     Cat(V(1, 0), F(3, "")), true},
    {"FileServerContainerOnFileServerFailResponse server 7",
     P<FileServerContainerOnFileServerFailResponse>(), Cat(F(5, ""), F(7, kServerBad)), false},
    {"FileServerContainerOnFileServerFailResponse server 5",
     P<FileServerContainerOnFileServerFailResponse>(), F(5, kServerBad), false},
    {"FileServerContainerOnFileServerFailResponse order",
     P<FileServerContainerOnFileServerFailResponse>(), F(6, ""), false},
    {"FileServerRegisterRequest statistics", P<FileServerRegisterRequest>(), F(4, kStatsBad),
     false},
    {"FileServerRegisterRequest time", P<FileServerRegisterRequest>(), F(16, kTimeHalf), false},
    {"FileServerRegisterRequest second storage pool", P<FileServerRegisterRequest>(),
     Cat(F(17, ""), F(17, kPoolBad)), false},
    {"FileServerRegisterRequest guid", P<FileServerRegisterRequest>(), F(19, kGuidHalf), false},
    {"FileServerRegisterRequest complete records", P<FileServerRegisterRequest>(),
     Cat(Cat(F(4, F(28, kTimeFull)), F(16, kTimeFull)), Cat(F(17, kPoolGood), F(19, kGuidFull))),
     true},
    {"FileServerRegisterRequest addresses, credentials and interfaces never matter",
     P<FileServerRegisterRequest>(), Cat(Cat(F(2, ""), F(9, "")), Cat(F(12, ""), F(13, ""))), true},
    {"FileServerRegisterResponse order without work", P<FileServerRegisterResponse>(), F(2, ""),
     false},
    {"FileServerRegisterResponse guid 4", P<FileServerRegisterResponse>(), F(4, kGuidHalf), false},
    {"FileServerRegisterResponse guid 10", P<FileServerRegisterResponse>(), F(10, kGuidHalf),
     false},
    {"FileServerRegisterResponse keys never matter", P<FileServerRegisterResponse>(),
     Cat(F(13, ""), F(15, "")), true},
    {"FileServerHeartbeatStats time", P<FileServerHeartbeatStats>(), kStatsBad, false},
    {"FileServerHeartbeatStats complete time", P<FileServerHeartbeatStats>(), F(28, kTimeFull),
     true},
    {"FileServerHeartbeatStats second storage pool", P<FileServerHeartbeatStats>(),
     Cat(F(30, kPoolGood), F(30, kPoolBad)), false},
    {"FileServerHeartbeatRequest statistics", P<FileServerHeartbeatRequest>(), F(2, kStatsBad),
     false},
    {"FileServerHeartbeatRequest second storage pool", P<FileServerHeartbeatRequest>(),
     Cat(F(13, ""), F(13, kPoolBad)), false},
    {"FileServerHeartbeatRequest report, credentials, IPs and statistics never matter",
     P<FileServerHeartbeatRequest>(),
     Cat(Cat(F(6, F(21, "")), F(9, "")), Cat(F(12, F(1, "")), F(15, F(1, "")))), true},
    {"FileServerHeartbeatResponse order without work", P<FileServerHeartbeatResponse>(), F(3, ""),
     false},
    {"FileServerHeartbeatResponse guid", P<FileServerHeartbeatResponse>(), F(7, kGuidHalf), false},
    {"FileServerHeartbeatResponse ACL", P<FileServerHeartbeatResponse>(), F(12, kAclBad), false},
    {"FileServerHeartbeatResponse credentials and blacklist never matter",
     P<FileServerHeartbeatResponse>(), Cat(Cat(F(4, ""), F(15, "")), F(22, "")), true},
    {"FileServerReconnectList entry deep in a group", P<FileServerReconnectList>(),
     F(2, Cat(F(2, ""), F(2, F(4, kServerBad)))), false},
    {"FileServerReconnectList the same group without the server", P<FileServerReconnectList>(),
     F(2, Cat(F(2, ""), F(2, ""))), true},
    {"FileServerReconnectResponse server 3", P<FileServerReconnectResponse>(), F(3, kServerBad),
     false},
    {"Resync, become-master and stale lists are never incomplete",
     P<FileServerActiveContainerReportResponse>(),
     Cat(Cat(F(6, F(1, F(3, ""))), F(7, F(2, F(2, "")))), F(9, F(1, F(3, "")))), true},
    {"FileServerContainerReportResponse without status", P<FileServerContainerReportResponse>(), "",
     false},
    {"FileServerContainerReportResponse status only", P<FileServerContainerReportResponse>(),
     V(1, 0), true},
    {"FileServerContainerReportResponse order without work", P<FileServerContainerReportResponse>(),
     Cat(V(1, 0), F(2, "")), false},
    {"FileServerCompleteRWListResponse without status", P<FileServerCompleteRWListResponse>(),
     F(2, kCommand), false},
    {"FileServerCompleteRWListResponse order without work", P<FileServerCompleteRWListResponse>(),
     Cat(V(1, 0), F(2, "")), false},
    {"FileServerSnapshotCidMapsResponse without status", P<FileServerSnapshotCidMapsResponse>(),
     V(4, 1), false},
    {"FileServerSnapshotCidMapsResponse order without work", P<FileServerSnapshotCidMapsResponse>(),
     Cat(V(1, 0), F(2, "")), false},
    {"FileServerReadwriteCidMapsResponse without status", P<FileServerReadwriteCidMapsResponse>(),
     "", false},
    {"FileServerReadwriteCidMapsResponse status and a complete order",
     P<FileServerReadwriteCidMapsResponse>(), Cat(V(1, 0), F(2, kCommand)), true},
    {"FileServerSnapshotListResponse without status", P<FileServerSnapshotListResponse>(), "",
     false},
    {"FileServerSnapshotListResponse order without work", P<FileServerSnapshotListResponse>(),
     Cat(V(1, 0), F(2, "")), false},
    {"FileServerVolumeListResponse without status", P<FileServerVolumeListResponse>(), "", false},
    {"FileServerVolumeListResponse order without work", P<FileServerVolumeListResponse>(),
     Cat(V(1, 0), F(2, "")), false},
    {"FileServerModifyResponse without status", P<FileServerModifyResponse>(), "", false},
    {"FileServerModifyResponse status only", P<FileServerModifyResponse>(), V(1, 0), true},
    {"FileServerMoveResponse without status", P<FileServerMoveResponse>(), "", true},
    {"FileServerAllowIntoClusterResponse without status", P<FileServerAllowIntoClusterResponse>(),
     "", true},
    {"FileServerMarkMaintenanceResponse without status", P<FileServerMarkMaintenanceResponse>(), "",
     true},
    {"ContainerMap is never incomplete", P<FileServerCommand>(),
     Cat(kCommand, Cat(F(21, F(5, "")), F(24, F(4, "")))), true},
    {"FileServerActiveContainerReportRequest reconnect list",
     P<FileServerActiveContainerReportRequest>(), F(29, F(1, F(3, kServerBad))), false},
    {"FileServerActiveContainerReportRequest other lists never matter",
     P<FileServerActiveContainerReportRequest>(),
     Cat(Cat(F(24, ""), F(28, "")), Cat(F(30, ""), F(34, F(1, "")))), true},
    {"FileServerActiveContainerReportResponse reconnect list",
     P<FileServerActiveContainerReportResponse>(), F(8, F(1, F(4, kServerBad))), false},
    {"FileServerActiveContainerReportResponse order without work",
     P<FileServerActiveContainerReportResponse>(), F(2, ""), false},
    {"FileServerActiveContainerReportResponse without status",
     P<FileServerActiveContainerReportResponse>(), F(2, kCommand), true},
    {"FileServerListRequest limiter with one field", P<FileServerListRequest>(), F(6, kLimiterHalf),
     false},
    {"FileServerListRequest limiter with both fields", P<FileServerListRequest>(),
     F(6, kLimiterFull), true},
    {"FileServerLookupResponse record statistics", P<FileServerLookupResponse>(),
     F(2, F(3, kStatsBad)), false},
    {"FileServerListResponse second record statistics", P<FileServerListResponse>(),
     Cat(F(2, ""), F(2, F(3, kStatsBad))), false},
    {"FileServerInfo addresses, alarms and node statistics never matter", P<FileServerInfo>(),
     Cat(Cat(F(4, ""), F(8, "")), F(13, "")), true},

    // Tickets, containers, volumes, policies.
    {"GetVornUserTicketResp ticket never matters", P<GetVornUserTicketResp>(), F(3, F(2, "")),
     true},
    {"ContainerCreateResponse container", P<ContainerCreateResponse>(), F(2, kContainerInfoBad),
     false},
    {"ContainerCreateResponse second listed container", P<ContainerCreateResponse>(),
     Cat(F(5, ""), F(5, kContainerInfoBad)), false},
    {"ContainerAssignResponse listed container", P<ContainerAssignResponse>(),
     F(3, kContainerInfoBad), false},
    {"ContainerAssignForTabletResponse container", P<ContainerAssignForTabletResponse>(),
     F(2, kContainerInfoBad), false},
    {"ContainerAssignRequest addresses never matter", P<ContainerAssignRequest>(),
     Cat(F(3, ""), F(4, "")), true},
    {"ContainerLookupForVerificationResponse container",
     P<ContainerLookupForVerificationResponse>(), F(2, kContainerInfoBad), false},
    {"ContainerCorruptRequest storage pool", P<ContainerCorruptRequest>(), F(4, kPoolBad), false},
    {"ContainerCorruptResponse order without work", P<ContainerCorruptResponse>(), F(3, ""), false},
    {"ContainerChooseCopyRequest pool 3", P<ContainerChooseCopyRequest>(), F(3, kPoolBad), false},
    {"ContainerChooseCopyRequest pool 5", P<ContainerChooseCopyRequest>(), F(5, kPoolBad), false},
    {"BlacklistAddResponse without status", P<BlacklistAddResponse>(), F(3, ""), false},
    {"BlacklistAddResponse status only", P<BlacklistAddResponse>(), V(1, 0), true},
    {"BlacklistListResponse without status", P<BlacklistListResponse>(), F(4, ""), false},
    {"BlacklistListResponse status and entries", P<BlacklistListResponse>(), Cat(V(1, 0), F(4, "")),
     true},
    {"ClusterProperties guid with one word", P<ClusterProperties>(), F(3, kGuidHalf), false},
    {"ClusterProperties ACL", P<ClusterProperties>(), F(2, kAclBad), false},
    {"ClusterProperties complete records", P<ClusterProperties>(),
     Cat(F(2, kAclGood), F(3, kGuidFull)), true},
    {"VolumeInfo properties", P<VolumeInfo>(), kVolumeInfoBad, false},
    {"VolumeInfo container", P<VolumeInfo>(), F(5, kContainerInfoBad), false},
    {"VolumeInfo other records never matter", P<VolumeInfo>(),
     Cat(Cat(F(3, ""), F(6, "")), Cat(Cat(F(8, ""), F(9, "")), F(10, ""))), true},
    {"AeLookupRequest limiter with one field", P<AeLookupRequest>(), F(4, kLimiterHalf), false},
    {"AeLookupRequest limiter with both fields", P<AeLookupRequest>(),
     Cat(F(1, ""), F(4, kLimiterFull)), true},
    {"VolumeCreateRequest properties", P<VolumeCreateRequest>(), F(1, kVolumePropertiesBad), false},
    {"VolumeCreateRequest container", P<VolumeCreateRequest>(), F(4, kContainerInfoBad), false},
    {"VolumeCreateResponse properties", P<VolumeCreateResponse>(), F(2, kVolumePropertiesBad),
     false},
    {"VolumeUpdateRequest listed properties", P<VolumeUpdateRequest>(),
     Cat(F(3, ""), F(3, kVolumePropertiesBad)), false},
    {"VolumeUpdateResponse properties 2", P<VolumeUpdateResponse>(), F(2, kVolumePropertiesBad),
     false},
    {"VolumeMountResponse properties", P<VolumeMountResponse>(), F(3, kVolumePropertiesBad), false},
    {"VolumeUnMountResponse properties", P<VolumeUnMountResponse>(), F(3, kVolumePropertiesBad),
     false},
    {"VolumeMountRequest never incomplete", P<VolumeMountRequest>(),
     Cat(Cat(F(3, ""), F(4, "")), F(7, "")), true},
    {"VolumeLookupResponse volume", P<VolumeLookupResponse>(), F(2, kVolumeInfoBad), false},
    {"VolumeListResponse listed volume", P<VolumeListResponse>(), F(2, kVolumeInfoBad), false},
    {"VolumeListRequest limiter with one field", P<VolumeListRequest>(), F(5, kLimiterHalf), false},
    {"VolumeContainersMapResponse listed container", P<VolumeContainersMapResponse>(),
     F(2, kContainerInfoBad), false},
    {"VolumeMoveRequest topology never matters", P<VolumeMoveRequest>(), F(2, ""), true},
    {"Policies are never incomplete", P<SchedulePolicyProcResponse>(), F(3, F(4, F(4, ""))), true},

    // Snapshots.
    {"SnapshotCreateAllocCidsResponse server", P<SnapshotCreateAllocCidsResponse>(),
     F(6, kServerBad), false},
    {"SnapshotCreateAllocCidsResponse server without a pool", P<SnapshotCreateAllocCidsResponse>(),
     F(6, ""), true},
    {"SnapshotListRequest empty limiter", P<SnapshotListRequest>(), "42 00", false},
    {"SnapshotListRequest limiter with one field", P<SnapshotListRequest>(), F(8, kLimiterHalf),
     false},
    {"SnapshotListResponse volume", P<SnapshotListResponse>(), F(2, kVolumeInfoBad), false},
    {"SnapshotListResponse snapshots never matter", P<SnapshotListResponse>(), F(3, ""), true},
    {"SnapshotContainersMapResponse listed container", P<SnapshotContainersMapResponse>(),
     F(2, kContainerInfoBad), false},
    {"CLDBEvent requests never matter", P<CLDBEvent>(), Cat(F(1, F(10, "")), F(2, "")), true},

    // Cluster configuration and administration.
    {"CLDBConfigRequest without flag 1", P<CLDBConfigRequest>(), V(2, 1), false},
    {"CLDBConfigRequest flag 1 false", P<CLDBConfigRequest>(), V(1, 0), true},
    {"AlarmLookupRequest limiter with one field", P<AlarmLookupRequest>(), "22 02 08 05", false},
    {"AlarmLookupRequest limiter with both fields", P<AlarmLookupRequest>(), "22 04 08 05 10 0A",
     true},
    {"AlarmViewRequest limiter with one field", P<AlarmViewRequest>(), "1A 02 08 05", false},
    {"AlarmViewRequest limiter with both fields", P<AlarmViewRequest>(), "1A 04 08 05 10 0A", true},
    {"FileServerPendingWork empty order", P<FileServerPendingWork>(), "0A 00", false},
    {"FileServerPendingWork flag only", P<FileServerPendingWork>(), "10 01", true},
    {"DumpInfoResponse pending work with an empty order", P<DumpInfoResponse>(), "2A 02 0A 00",
     false},
    {"DumpInfoResponse listed container", P<DumpInfoResponse>(), F(3, kContainerInfoBad), false},
    {"DumpInfoResponse container", P<DumpInfoResponse>(), F(12, kContainerInfoBad), false},
    {"DumpInfoResponse storage pool record", P<DumpInfoResponse>(), F(8, F(8, kServerBad)), false},
    {"DumpInfoResponse move record", P<DumpInfoResponse>(), F(10, F(4, kServerBad)), false},
    {"DumpInfoResponse role switch record", P<DumpInfoResponse>(), F(13, F(2, kServerBad)), false},
    {"DumpInfoResponse copy replica record", P<DumpInfoResponse>(), F(15, F(4, F(2, kServerBad))),
     false},
    {"DumpInfoResponse split token record", P<DumpInfoResponse>(), F(26, F(2, kServerBad)), false},
    {"DumpInfoResponse configurations and metrics never matter", P<DumpInfoResponse>(),
     Cat(Cat(F(7, ""), F(17, "")), Cat(F(18, ""), F(19, ""))), true},
    {"ActiveContainerMove server 3", P<ActiveContainerMove>(), F(3, kServerBad), false},
    {"ActiveContainerCopyCreate server", P<ActiveContainerCopyCreate>(), F(3, kServerBad), false},
    {"DumpInfoRequest never incomplete", P<DumpInfoRequest>(), Cat(F(7, ""), F(10, "")), true},
    {"SecurityGetAclResponse without status", P<SecurityGetAclResponse>(), "", false},
    {"SecurityGetAclResponse status 0", P<SecurityGetAclResponse>(), "08 00", true},
    {"SecurityGetAclResponse ACL", P<SecurityGetAclResponse>(), Cat(V(1, 0), F(3, kAclBad)), false},
    {"SecurityModifyAclResponse ACL entry without a principal", P<SecurityModifyAclResponse>(),
     "08 00 1A 02 0A 00", false},
    {"SecurityModifyAclResponse empty ACL", P<SecurityModifyAclResponse>(), "08 00 1A 00", true},
    {"SecurityModifyAclRequest ACL", P<SecurityModifyAclRequest>(), F(4, kAclBad), false},
    {"SecurityGetAclRequest principal never matters", P<SecurityGetAclRequest>(), F(4, ""), true},
    {"ListVirtualIpRequest limiter without field 2", P<ListVirtualIpRequest>(), F(3, kLimiterHalf),
     false},
    {"ListVirtualIpRequest filters never matter", P<ListVirtualIpRequest>(), F(4, ""), true},
    {"MirrorStartRequest server", P<MirrorStartRequest>(), F(7, kServerBad), false},
    {"MirrorStartRequest complete server", P<MirrorStartRequest>(), F(7, kServerGood), true},
    {"DialHomeConfig both fields", P<DialHomeConfig>(), "08 02 10 05", true},
    {"DialHomeConfig status outside its set", P<DialHomeConfig>(), "08 03 10 05", false},
    {"DialHomeConfig without status", P<DialHomeConfig>(), "10 05", false},
    {"DialHomeConfig without field 2", P<DialHomeConfig>(), "08 01", false},
    {"DialHomeSuccessfulAckRequest without field 1", P<DialHomeSuccessfulAckRequest>(), "", false},
    {"DialHomeEnableRequest credentials only", P<DialHomeEnableRequest>(), "12 00", false},
    {"DialHomeEnableRequest enable false", P<DialHomeEnableRequest>(), "08 00", true},
    {"VerifyVornUserUidResponse server without a pool", P<VerifyVornUserUidResponse>(), F(4, ""),
     true},
    {"VerifyVornUserUidResponse server", P<VerifyVornUserUidResponse>(), F(4, kServerBad), false},
    {"TabletInfo server", P<TabletInfo>(), F(2, kServerBad), false},
    {"TabletInfo listed server", P<TabletInfo>(), Cat(F(3, ""), F(3, kServerBad)), false},
    {"TabletInfoResponse tablet", P<TabletInfoResponse>(), F(2, F(2, kServerBad)), false},
    {"DbStats never incomplete", P<DbStats>(), F(1, "0A 01 01"), true},
};

// Converts the whole table into the helper's row type and hands it over in one call, so covering
// another message takes a new row in kCases and no code here.
TEST(CldbCompleteTest, RequiredFieldsDecideWhetherBytesParse) {
  std::vector<wiretest::InitRow> rows;
  for (const CompleteCase& c : kCases) {
    // Decoded once for each row, outside the lambda, which then only returns the finished bytes.
    std::string bytes = Unhex(c.hex);
    // The lambda captures bytes by value: the local string is gone at the end of this pass, while
    // rows is used after the loop, so a reference would dangle.
    rows.push_back({c.what, [bytes] { return bytes; }, c.make, c.expected});
  }
  wiretest::CheckInit(rows);
}

// A message lacking a required field still serialises what it holds.
TEST(CldbCompleteTest, IncompleteMessagesSerialiseWhatTheyHold) {
  // The message gets two gaps, which the steps below close one at a time: its own status, and the
  // work of the order it is about to hold.
  FileServerContainerReportResponse m;
  // The new order is empty but present, which is what F(2, "") encodes in the table. An order with
  // no work makes the message around it incomplete as well.
  m.add_file_server_commands();
  // Both gaps are open here, so this check alone does not tell which one counts; the checks after
  // each setter separate them.
  EXPECT_FALSE(m.IsInitialized());
  // 12 is the tag of field 2 with wire type 2, and 00 is the length of the empty order. The unset
  // status adds no bytes: a missing field is left out, not written as zero, which would put 08 00
  // in front.
  EXPECT_EQ("12 00", Hex(Wire(m)));
  // Zero closes the gap, because proto2 records whether a field was set and does not judge by its
  // value.
  m.set_status(0);
  // Still false on account of the order alone, which shows that IsInitialized descends into the
  // elements of field 2.
  EXPECT_FALSE(m.IsInitialized());
  // Fills in the order in place, at index 0 where it was added. IsInitialized walks the records
  // anew at each call, so the next check sees the change without any further step on m.
  m.mutable_file_server_commands(0)->set_work(FileServerCommand::FileServerWork_1);
  EXPECT_TRUE(m.IsInitialized());
}

}  // namespace
}  // namespace cldb
}  // namespace fs
}  // namespace vorn
