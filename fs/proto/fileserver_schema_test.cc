// Checks of the file-server schema as generated: every message with its type
// name, the procedure numbers and enum value sets, the defaults that differ
// from zero, required fields and the ones reached through embedded messages,
// and wire forms byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fs/proto/fileserver.pb.h"
#include "fs/proto/wire_test_util.h"

namespace vorn {
namespace fs {
namespace {

// Goes from text to raw bytes, so "08 00" becomes two bytes. wiretest::Hex goes the other way, and
// the comparisons below apply both to the expected text, which makes the spacing in it irrelevant.
std::string Hex(const char* text) { return wiretest::Unhex(text); }
// Takes the base class, so one helper encodes every message type in this test.
std::string Enc(const google::protobuf::MessageLite& m) { return wiretest::Wire(m); }

// Parses partially, because many inputs below leave out required fields: "10 00" for a
// PathWalkResponse has no status. A parse failure is reported under the type's name, but the
// message is still returned and the caller's own expectations run as well.
template <typename T>
T Parsed(const std::string& bytes) {
  T m;
  EXPECT_TRUE(m.ParsePartialFromString(bytes)) << m.GetTypeName();
  return m;
}

// --- Inventory ----------------------------------------------------------------

struct Entry {
  // Points at the type's shared default instance, which belongs to the generated code and is not
  // freed here. It gives the type name and, through New, fresh messages of that type.
  const google::protobuf::MessageLite* defaultInstance;
  const char* typeName;
  // True only for required fields declared directly in this message. AssignForTabletResponse has
  // false here and can still be incomplete through its embedded container_info;
  // RequiredFieldChains covers that kind.
  bool ownRequiredField;
};

// Each message of the schema has one row. Adding a message means adding a row and raising both
// totals of 210 below, and, if it has a required field of its own, the total of 72 in
// RequiredFieldsOfTheirOwn.
const Entry kInventory[] = {
    {&GetattrRequest::default_instance(), "vorn.fs.GetattrRequest", false},
    {&GetattrResponse::default_instance(), "vorn.fs.GetattrResponse", true},
    {&SetattrRequest::default_instance(), "vorn.fs.SetattrRequest", false},
    {&SetattrResponse::default_instance(), "vorn.fs.SetattrResponse", true},
    {&PermissionRequest::default_instance(), "vorn.fs.PermissionRequest", false},
    {&PermissionResponse::default_instance(), "vorn.fs.PermissionResponse", true},
    {&LookupRequest::default_instance(), "vorn.fs.LookupRequest", false},
    {&LookupResponse::default_instance(), "vorn.fs.LookupResponse", true},
    {&PathWalkRequest::default_instance(), "vorn.fs.PathWalkRequest", false},
    {&PathWalkResponse::default_instance(), "vorn.fs.PathWalkResponse", true},
    {&PathWalkPlusRequest::default_instance(), "vorn.fs.PathWalkPlusRequest", false},
    {&PathWalkComponentResult::default_instance(), "vorn.fs.PathWalkComponentResult", false},
    {&PathWalkPlusResponse::default_instance(), "vorn.fs.PathWalkPlusResponse", true},
    {&GetPathForFidRequest::default_instance(), "vorn.fs.GetPathForFidRequest", false},
    {&GetPathForFidResponse::default_instance(), "vorn.fs.GetPathForFidResponse", true},
    {&ReaddirRequest::default_instance(), "vorn.fs.ReaddirRequest", false},
    {&ReaddirEnt::default_instance(), "vorn.fs.ReaddirEnt", false},
    {&ReaddirResponse::default_instance(), "vorn.fs.ReaddirResponse", true},
    {&CreateRequest::default_instance(), "vorn.fs.CreateRequest", false},
    {&CreateResponse::default_instance(), "vorn.fs.CreateResponse", true},
    {&MkdirRequest::default_instance(), "vorn.fs.MkdirRequest", false},
    {&MkdirResponse::default_instance(), "vorn.fs.MkdirResponse", true},
    {&DirConnectRequest::default_instance(), "vorn.fs.DirConnectRequest", false},
    {&DirConnectResponse::default_instance(), "vorn.fs.DirConnectResponse", false},
    {&UnlinkRequest::default_instance(), "vorn.fs.UnlinkRequest", false},
    {&UnlinkResponse::default_instance(), "vorn.fs.UnlinkResponse", true},
    {&RmdirRequest::default_instance(), "vorn.fs.RmdirRequest", false},
    {&RmdirResponse::default_instance(), "vorn.fs.RmdirResponse", true},
    {&RenameRequest::default_instance(), "vorn.fs.RenameRequest", false},
    {&RenameResponse::default_instance(), "vorn.fs.RenameResponse", true},
    {&SymlinkRequest::default_instance(), "vorn.fs.SymlinkRequest", false},
    {&SymlinkResponse::default_instance(), "vorn.fs.SymlinkResponse", true},
    {&ReadlinkRequest::default_instance(), "vorn.fs.ReadlinkRequest", false},
    {&ReadlinkResponse::default_instance(), "vorn.fs.ReadlinkResponse", true},
    {&CreateDevRequest::default_instance(), "vorn.fs.CreateDevRequest", false},
    {&CreateDevResponse::default_instance(), "vorn.fs.CreateDevResponse", true},
    {&VolMountRequest::default_instance(), "vorn.fs.VolMountRequest", false},
    {&VolMountResponse::default_instance(), "vorn.fs.VolMountResponse", true},
    {&VolUnmountRequest::default_instance(), "vorn.fs.VolUnmountRequest", false},
    {&VolUnmountResponse::default_instance(), "vorn.fs.VolUnmountResponse", true},
    {&VolLinkAddRequest::default_instance(), "vorn.fs.VolLinkAddRequest", false},
    {&VolLinkAddResponse::default_instance(), "vorn.fs.VolLinkAddResponse", true},
    {&VolLinkRemoveRequest::default_instance(), "vorn.fs.VolLinkRemoveRequest", false},
    {&VolLinkRemoveResponse::default_instance(), "vorn.fs.VolLinkRemoveResponse", true},
    {&AllocateFidRequest::default_instance(), "vorn.fs.AllocateFidRequest", false},
    {&AllocateFidResponse::default_instance(), "vorn.fs.AllocateFidResponse", true},
    {&FileletMsg::default_instance(), "vorn.fs.FileletMsg", false},
    {&MoveDanglingRequest::default_instance(), "vorn.fs.MoveDanglingRequest", false},
    {&MoveDanglingResponse::default_instance(), "vorn.fs.MoveDanglingResponse", true},
    {&FidMapRepairRequest::default_instance(), "vorn.fs.FidMapRepairRequest", false},
    {&FidMapRepairResponse::default_instance(), "vorn.fs.FidMapRepairResponse", true},
    {&SnapChainListRequest::default_instance(), "vorn.fs.SnapChainListRequest", false},
    {&SnapChainListResponse::default_instance(), "vorn.fs.SnapChainListResponse", true},
    {&TabletRangeCheckRequest::default_instance(), "vorn.fs.TabletRangeCheckRequest", false},
    {&TabletRangeCheckResponse::default_instance(), "vorn.fs.TabletRangeCheckResponse", false},
    {&DeleteDBStoreRequest::default_instance(), "vorn.fs.DeleteDBStoreRequest", false},
    {&DeleteDBStoreResponse::default_instance(), "vorn.fs.DeleteDBStoreResponse", false},
    {&GetFidMapRequest::default_instance(), "vorn.fs.GetFidMapRequest", false},
    {&GetFidMapResponse::default_instance(), "vorn.fs.GetFidMapResponse", true},
    {&ReadFileRequest::default_instance(), "vorn.fs.ReadFileRequest", false},
    {&ReadResponseBlockInfo::default_instance(), "vorn.fs.ReadResponseBlockInfo", false},
    {&ReadFileResponse::default_instance(), "vorn.fs.ReadFileResponse", true},
    {&ShmIovec::default_instance(), "vorn.fs.ShmIovec", false},
    {&WriteRequestBlockInfo::default_instance(), "vorn.fs.WriteRequestBlockInfo", false},
    {&WriteFileRequest::default_instance(), "vorn.fs.WriteFileRequest", false},
    {&WriteFileResponse::default_instance(), "vorn.fs.WriteFileResponse", true},
    {&SyncFileRequest::default_instance(), "vorn.fs.SyncFileRequest", false},
    {&SyncFileResponse::default_instance(), "vorn.fs.SyncFileResponse", true},
    {&SyncFileAndConfirmRequest::default_instance(), "vorn.fs.SyncFileAndConfirmRequest", false},
    {&SyncFileAndConfirmResponse::default_instance(), "vorn.fs.SyncFileAndConfirmResponse", true},
    {&SyncUptoVNRequest::default_instance(), "vorn.fs.SyncUptoVNRequest", false},
    {&SyncUptoVNResponse::default_instance(), "vorn.fs.SyncUptoVNResponse", true},
    {&AdviseFileRange::default_instance(), "vorn.fs.AdviseFileRange", false},
    {&AdviseFileRequest::default_instance(), "vorn.fs.AdviseFileRequest", false},
    {&AdviseFileResponse::default_instance(), "vorn.fs.AdviseFileResponse", false},
    {&CreateDanglingRequest::default_instance(), "vorn.fs.CreateDanglingRequest", false},
    {&CreateDanglingResponse::default_instance(), "vorn.fs.CreateDanglingResponse", true},
    {&CreateConfirmRequest::default_instance(), "vorn.fs.CreateConfirmRequest", false},
    {&CreateConfirmResponse::default_instance(), "vorn.fs.CreateConfirmResponse", true},
    {&DeleteDanglingRequest::default_instance(), "vorn.fs.DeleteDanglingRequest", false},
    {&DeleteDanglingResponse::default_instance(), "vorn.fs.DeleteDanglingResponse", true},
    {&DeleteConfirmRequest::default_instance(), "vorn.fs.DeleteConfirmRequest", false},
    {&DeleteConfirmResponse::default_instance(), "vorn.fs.DeleteConfirmResponse", true},
    {&CreateDanglingWithTimeoutRequest::default_instance(),
     "vorn.fs.CreateDanglingWithTimeoutRequest", false},
    {&CreateDanglingWithTimeoutResponse::default_instance(),
     "vorn.fs.CreateDanglingWithTimeoutResponse", true},
    {&TestShardRequest::default_instance(), "vorn.fs.TestShardRequest", false},
    {&TestShardResponse::default_instance(), "vorn.fs.TestShardResponse", true},
    {&TestDnlcVerify::default_instance(), "vorn.fs.TestDnlcVerify", false},
    {&TestDnlcRequest::default_instance(), "vorn.fs.TestDnlcRequest", false},
    {&TestDnlcResponse::default_instance(), "vorn.fs.TestDnlcResponse", false},
    {&TestDnlcResponse_Stats::default_instance(), "vorn.fs.TestDnlcResponse.Stats", false},
    {&TestCaseRequest::default_instance(), "vorn.fs.TestCaseRequest", false},
    {&TestCaseResponse::default_instance(), "vorn.fs.TestCaseResponse", false},
    {&ContainerChainInfo::default_instance(), "vorn.fs.ContainerChainInfo", false},
    {&SlabInfo::default_instance(), "vorn.fs.SlabInfo", false},
    {&ThrottleThreadInfo::default_instance(), "vorn.fs.ThrottleThreadInfo", false},
    {&SlabInfoRequest::default_instance(), "vorn.fs.SlabInfoRequest", false},
    {&SlabInfoResponse::default_instance(), "vorn.fs.SlabInfoResponse", true},
    {&PrintServerRequest::default_instance(), "vorn.fs.PrintServerRequest", false},
    {&PrintServerResponse::default_instance(), "vorn.fs.PrintServerResponse", true},
    {&ServerThreadInfoList::default_instance(), "vorn.fs.ServerThreadInfoList", false},
    {&TraceRec::default_instance(), "vorn.fs.TraceRec", false},
    {&TracingInfoRequest::default_instance(), "vorn.fs.TracingInfoRequest", false},
    {&TracingInfoResponse::default_instance(), "vorn.fs.TracingInfoResponse", true},
    {&SetTraceLevelRequest::default_instance(), "vorn.fs.SetTraceLevelRequest", false},
    {&SetTraceLevelResponse::default_instance(), "vorn.fs.SetTraceLevelResponse", true},
    {&SetDebugInfoRequest::default_instance(), "vorn.fs.SetDebugInfoRequest", false},
    {&SetDebugInfoResponse::default_instance(), "vorn.fs.SetDebugInfoResponse", false},
    {&GetContainerStateRequest::default_instance(), "vorn.fs.GetContainerStateRequest", false},
    {&GetContainerStateResponse::default_instance(), "vorn.fs.GetContainerStateResponse", true},
    {&DumpContainerEntry::default_instance(), "vorn.fs.DumpContainerEntry", false},
    {&DumpContainersRequest::default_instance(), "vorn.fs.DumpContainersRequest", false},
    {&DumpContainersResponse::default_instance(), "vorn.fs.DumpContainersResponse", true},
    {&GetRootRequest::default_instance(), "vorn.fs.GetRootRequest", false},
    {&GetRootResponse::default_instance(), "vorn.fs.GetRootResponse", true},
    {&ContainerAttrMsg::default_instance(), "vorn.fs.ContainerAttrMsg", false},
    {&ContainerStatRequest::default_instance(), "vorn.fs.ContainerStatRequest", false},
    {&ContainerStatResponse::default_instance(), "vorn.fs.ContainerStatResponse", true},
    {&ContainerMapRequest::default_instance(), "vorn.fs.ContainerMapRequest", false},
    {&ContainerMapResponse::default_instance(), "vorn.fs.ContainerMapResponse", false},
    {&PunchHoleRequest::default_instance(), "vorn.fs.PunchHoleRequest", false},
    {&PunchHoleResponse::default_instance(), "vorn.fs.PunchHoleResponse", true},
    {&TruncateRequest::default_instance(), "vorn.fs.TruncateRequest", false},
    {&TruncateResponse::default_instance(), "vorn.fs.TruncateResponse", true},
    {&XTruncateRequest::default_instance(), "vorn.fs.XTruncateRequest", false},
    {&XTruncateResponse::default_instance(), "vorn.fs.XTruncateResponse", true},
    {&GrowFileRequest::default_instance(), "vorn.fs.GrowFileRequest", false},
    {&GrowFileResponse::default_instance(), "vorn.fs.GrowFileResponse", true},
    {&SetFmAttrRequest::default_instance(), "vorn.fs.SetFmAttrRequest", false},
    {&SetFmAttrResponse::default_instance(), "vorn.fs.SetFmAttrResponse", true},
    {&ScanFileClustersRequest::default_instance(), "vorn.fs.ScanFileClustersRequest", false},
    {&ScanFileClustersResponse::default_instance(), "vorn.fs.ScanFileClustersResponse", false},
    {&ScanFileClustersResponse_Cluster::default_instance(),
     "vorn.fs.ScanFileClustersResponse.Cluster", false},
    {&ScanFileClustersResponse_Cluster_BlockRep::default_instance(),
     "vorn.fs.ScanFileClustersResponse.Cluster.BlockRep", false},
    {&SnapContainerRequest::default_instance(), "vorn.fs.SnapContainerRequest", false},
    {&SnapContainerResponse::default_instance(), "vorn.fs.SnapContainerResponse", true},
    {&SnapOneRequest::default_instance(), "vorn.fs.SnapOneRequest", false},
    {&SnapOneResponse::default_instance(), "vorn.fs.SnapOneResponse", false},
    {&SnapMultiContainerRequest::default_instance(), "vorn.fs.SnapMultiContainerRequest", false},
    {&SnapMultiContainerResponse::default_instance(), "vorn.fs.SnapMultiContainerResponse", false},
    {&CloneContainerRequest::default_instance(), "vorn.fs.CloneContainerRequest", false},
    {&CloneContainerResponse::default_instance(), "vorn.fs.CloneContainerResponse", true},
    {&CloneDeleteRequest::default_instance(), "vorn.fs.CloneDeleteRequest", false},
    {&CloneDeleteResponse::default_instance(), "vorn.fs.CloneDeleteResponse", true},
    {&RollForwardRequest::default_instance(), "vorn.fs.RollForwardRequest", false},
    {&RollForwardResponse::default_instance(), "vorn.fs.RollForwardResponse", true},
    {&CreateKvstoreRequest::default_instance(), "vorn.fs.CreateKvstoreRequest", false},
    {&CreateKvstoreResponse::default_instance(), "vorn.fs.CreateKvstoreResponse", true},
    {&KvStoreKey::default_instance(), "vorn.fs.KvStoreKey", false},
    {&KvSetMsg::default_instance(), "vorn.fs.KvSetMsg", false},
    {&KvDeleteMsg::default_instance(), "vorn.fs.KvDeleteMsg", false},
    {&KvMutationMsg::default_instance(), "vorn.fs.KvMutationMsg", false},
    {&KvStoreMultiopRequest::default_instance(), "vorn.fs.KvStoreMultiopRequest", false},
    {&ContainerErrorInfo::default_instance(), "vorn.fs.ContainerErrorInfo", false},
    {&KvStoreopErrorInfo::default_instance(), "vorn.fs.KvStoreopErrorInfo", false},
    {&KvStoreMultiopResponse::default_instance(), "vorn.fs.KvStoreMultiopResponse", true},
    {&KvstoreLookupRequest::default_instance(), "vorn.fs.KvstoreLookupRequest", false},
    {&KvstoreLookupResponse::default_instance(), "vorn.fs.KvstoreLookupResponse", true},
    {&KvstoreLookupNearRequest::default_instance(), "vorn.fs.KvstoreLookupNearRequest", false},
    {&KvMsg::default_instance(), "vorn.fs.KvMsg", false},
    {&KvList::default_instance(), "vorn.fs.KvList", false},
    {&KvstoreLookupNearResponse::default_instance(), "vorn.fs.KvstoreLookupNearResponse", true},
    {&BTreeRAParam::default_instance(), "vorn.fs.BTreeRAParam", false},
    {&KvstoreScanRequest::default_instance(), "vorn.fs.KvstoreScanRequest", false},
    {&KvstoreScanResponse::default_instance(), "vorn.fs.KvstoreScanResponse", true},
    {&KvstoreGetKeyRequest::default_instance(), "vorn.fs.KvstoreGetKeyRequest", false},
    {&KvstoreGetKeyResponse::default_instance(), "vorn.fs.KvstoreGetKeyResponse", true},
    {&KvstoreRangeDeleteRequest::default_instance(), "vorn.fs.KvstoreRangeDeleteRequest", false},
    {&KvstoreRangeDeleteResponse::default_instance(), "vorn.fs.KvstoreRangeDeleteResponse", true},
    {&BulkInsertRequest::default_instance(), "vorn.fs.BulkInsertRequest", false},
    {&BulkInsertResponse::default_instance(), "vorn.fs.BulkInsertResponse", true},
    {&BulkInsertFinishRequest::default_instance(), "vorn.fs.BulkInsertFinishRequest", false},
    {&BulkInsertFinishResponse::default_instance(), "vorn.fs.BulkInsertFinishResponse", true},
    {&OverflowEntry::default_instance(), "vorn.fs.OverflowEntry", false},
    {&CreateConfirmEntry::default_instance(), "vorn.fs.CreateConfirmEntry", false},
    {&DeleteAsyncEntry::default_instance(), "vorn.fs.DeleteAsyncEntry", false},
    {&KvStoreMultiOpDBRequest::default_instance(), "vorn.fs.KvStoreMultiOpDBRequest", false},
    {&KvStoreMultiOpDBResponse::default_instance(), "vorn.fs.KvStoreMultiOpDBResponse", true},
    {&ContainerCreateRequest::default_instance(), "vorn.fs.ContainerCreateRequest", false},
    {&ContainerCreateResponse::default_instance(), "vorn.fs.ContainerCreateResponse", true},
    {&BulkContainerCreateRequest::default_instance(), "vorn.fs.BulkContainerCreateRequest", false},
    {&BulkContainerCreateResponse::default_instance(), "vorn.fs.BulkContainerCreateResponse", true},
    {&CreateContainerMsg::default_instance(), "vorn.fs.CreateContainerMsg", false},
    {&DeleteContainerMsg::default_instance(), "vorn.fs.DeleteContainerMsg", false},
    {&SnapContainerMsg::default_instance(), "vorn.fs.SnapContainerMsg", false},
    {&SnapVolumeRequest::default_instance(), "vorn.fs.SnapVolumeRequest", false},
    {&SnapVolumeV2Request::default_instance(), "vorn.fs.SnapVolumeV2Request", false},
    {&SnapVolumeResponse::default_instance(), "vorn.fs.SnapVolumeResponse", true},
    {&SnapVolumeDeleteRequest::default_instance(), "vorn.fs.SnapVolumeDeleteRequest", false},
    {&SnapVolumeDeleteResponse::default_instance(), "vorn.fs.SnapVolumeDeleteResponse", true},
    {&SnapVolumeDeleteMsg::default_instance(), "vorn.fs.SnapVolumeDeleteMsg", false},
    {&ContainerMutationMsg::default_instance(), "vorn.fs.ContainerMutationMsg", false},
    {&ContainerDeleteRequest::default_instance(), "vorn.fs.ContainerDeleteRequest", false},
    {&ContainerDeleteResponse::default_instance(), "vorn.fs.ContainerDeleteResponse", true},
    {&ContainerCreateConfirmRequest::default_instance(), "vorn.fs.ContainerCreateConfirmRequest",
     false},
    {&ContainerCreateConfirmResponse::default_instance(), "vorn.fs.ContainerCreateConfirmResponse",
     true},
    {&MiniInodeMsg::default_instance(), "vorn.fs.MiniInodeMsg", false},
    {&ContainerGetInodesRequest::default_instance(), "vorn.fs.ContainerGetInodesRequest", false},
    {&ContainerGetInodesResponse::default_instance(), "vorn.fs.ContainerGetInodesResponse", true},
    {&ContainerRepairRequest::default_instance(), "vorn.fs.ContainerRepairRequest", false},
    {&ContainerRepairResponse::default_instance(), "vorn.fs.ContainerRepairResponse", true},
    {&ContainerSetCentryRequest::default_instance(), "vorn.fs.ContainerSetCentryRequest", false},
    {&ContainerSetCentryResponse::default_instance(), "vorn.fs.ContainerSetCentryResponse", true},
    {&AssignForTabletRequest::default_instance(), "vorn.fs.AssignForTabletRequest", false},
    {&AssignForTabletResponse::default_instance(), "vorn.fs.AssignForTabletResponse", false},
    {&FsNullProcRequest::default_instance(), "vorn.fs.FsNullProcRequest", false},
    {&FsNullProcResponse::default_instance(), "vorn.fs.FsNullProcResponse", false},
    {&FsckPhase6FileEntry::default_instance(), "vorn.fs.FsckPhase6FileEntry", false},
    {&VolumeCheckRequest::default_instance(), "vorn.fs.VolumeCheckRequest", false},
    {&VolumeCheckResponse::default_instance(), "vorn.fs.VolumeCheckResponse", false},
};

TEST(FileServerSchema, EveryMessageWithItsTypeName) {
  // The length of the table alone would not notice one message listed twice in place of another;
  // the count of distinct names at the end does.
  EXPECT_EQ(sizeof(kInventory) / sizeof(kInventory[0]), 210u);
  std::set<std::string> names;
  for (const Entry& e : kInventory) {
    // Nested types differ in the two spellings: the class TestDnlcResponse_Stats has the schema
    // name vorn.fs.TestDnlcResponse.Stats, with a dot.
    EXPECT_EQ(e.defaultInstance->GetTypeName(), e.typeName);
    names.insert(e.typeName);
  }
  EXPECT_EQ(names.size(), 210u);
}

// A message parses from no bytes exactly when it has no required field of its
// own; every message writes nothing while nothing is set, whatever its
// defaults.
TEST(FileServerSchema, RequiredFieldsOfTheirOwn) {
  // Counts the rows marked as having a required field, for the total at the end.
  int required = 0;
  for (const Entry& e : kInventory) {
    // The default instance is shared and constant, so a separate message is made for parsing; the
    // unique_ptr owns it.
    std::unique_ptr<google::protobuf::MessageLite> m(e.defaultInstance->New());
    // A full parse fails exactly when the partially parsed message is not
    // initialised; asking that way keeps the runtime's error log quiet.
    EXPECT_TRUE(m->ParsePartialFromString("")) << e.typeName;
    EXPECT_EQ(m->IsInitialized(), !e.ownRequiredField) << e.typeName;
    // Holds for types with non-zero defaults too: an untouched DumpContainersRequest reads 100
    // from uint32_2 but writes no bytes, because only set fields are written.
    EXPECT_EQ(m->ByteSizeLong(), 0u) << e.typeName;
    // The flag adds 1 or 0.
    required += e.ownRequiredField;
  }
  // Ties the flags to a fixed number, so that replacing a row by one with a different flag is
  // noticed: 72 messages need a field of their own, and the other 138 are complete when empty.
  EXPECT_EQ(required, 72);
}

// Required fields reached through embedded messages: a time stamp without
// one of its halves, a storage-pool id without one of its words, a report
// without its status. Each case is built once complete and once with the
// last required field left out.
TEST(FileServerSchema, RequiredFieldChains) {
  // Fills a time stamp, whose two halves are both required. The optional half comes last, so the
  // incomplete form differs from the complete one in exactly one field.
  auto time = [](FileTimeMsg* t, bool complete) {
    t->set_sec(1);
    if (complete) t->set_husec(2);
  };
  // Does the same for a storage-pool id inside a server entry.
  auto guid = [](Server* s, bool complete) {
    // Each mutable accessor creates and marks the level it passes through. This matters because an
    // embedded message that is not set is not searched for missing fields.
    GuidMsg* g = s->mutable_storage_pool()->mutable_guid();
    g->set_word0(1);
    // Without this word the id is present but incomplete, and that carries up through guid,
    // storage pool and server to the outermost message.
    if (complete) g->set_word1(2);
  };
  struct {
    const char* what;
    // Makes the message for one case; the argument says whether the last required field is filled
    // in. Returning the base class lets one loop handle every type.
    std::function<std::unique_ptr<google::protobuf::MessageLite>(bool)> build;
  } cases[] = {
      {"GetattrResponse.attr.mtime",
       [&](bool c) {
         auto m = std::make_unique<GetattrResponse>();
         // The reply's own required status is set in both forms, so only the time stamp can make
         // the message incomplete.
         m->set_status(0);
         time(m->mutable_attr()->mutable_mtime(), c);
         return std::unique_ptr<google::protobuf::MessageLite>(std::move(m));
       }},
      {"SetattrRequest.sattr.atime",
       [&](bool c) {
         // The request has no required field of its own, so without the attributes it would be
         // complete even when empty.
         auto m = std::make_unique<SetattrRequest>();
         time(m->mutable_sattr()->mutable_atime(), c);
         return std::unique_ptr<google::protobuf::MessageLite>(std::move(m));
       }},
      {"PathWalkPlusResponse.components[1].attr.atime",
       [&](bool c) {
         auto m = std::make_unique<PathWalkPlusResponse>();
         m->set_status(0);
         // An empty first component, complete in itself, goes before the one under test. A check
         // that looked at the first element alone would miss the gap in the second.
         m->add_components();
         time(m->add_components()->mutable_attr()->mutable_atime(), c);
         return std::unique_ptr<google::protobuf::MessageLite>(std::move(m));
       }},
      {"ReaddirResponse.entries[0].attr.ctime",
       [&](bool c) {
         auto m = std::make_unique<ReaddirResponse>();
         m->set_status(0);
         time(m->add_entries()->mutable_attr()->mutable_ctime(), c);
         return std::unique_ptr<google::protobuf::MessageLite>(std::move(m));
       }},
      {"CreateDanglingWithTimeoutRequest.sattr.mtime",
       [&](bool c) {
         auto m = std::make_unique<CreateDanglingWithTimeoutRequest>();
         time(m->mutable_sattr()->mutable_mtime(), c);
         return std::unique_ptr<google::protobuf::MessageLite>(std::move(m));
       }},
      {"AllocateFidResponse.container_info.servers[0].storage_pool.guid",
       [&](bool c) {
         auto m = std::make_unique<AllocateFidResponse>();
         m->set_status(0);
         guid(m->mutable_container_info()->add_servers(), c);
         return std::unique_ptr<google::protobuf::MessageLite>(std::move(m));
       }},
      {"AssignForTabletResponse.container_info.master",
       [&](bool c) {
         // An empty AssignForTabletResponse is complete, as its row in the table says; naming a
         // master is what brings the id's required words into play.
         auto m = std::make_unique<AssignForTabletResponse>();
         guid(m->mutable_container_info()->mutable_master(), c);
         return std::unique_ptr<google::protobuf::MessageLite>(std::move(m));
       }},
      {"TestShardRequest.container_info",
       [&](bool c) {
         auto m = std::make_unique<TestShardRequest>();
         guid(m->mutable_container_info()->add_servers(), c);
         return std::unique_ptr<google::protobuf::MessageLite>(std::move(m));
       }},
      {"KvStoreMultiopRequest.container_mutations[1].create_container.servers[0]",
       [&](bool c) {
         auto m = std::make_unique<KvStoreMultiopRequest>();
         // The first mutation stays empty and so does the kv mutation, which puts the incomplete
         // server in the second element of one list with a harmless neighbour in another.
         m->add_container_mutations();
         m->add_kv_mutations()->mutable_kv_set();
         guid(m->add_container_mutations()->mutable_create_container()->add_servers(), c);
         return std::unique_ptr<google::protobuf::MessageLite>(std::move(m));
       }},
      {"KvStoreMultiopRequest...snap_volume.snap_containers[0].server",
       [&](bool c) {
         auto m = std::make_unique<KvStoreMultiopRequest>();
         // The longest path of the table: mutation, snap_volume, snap_containers, server, storage
         // pool, guid. One missing word at the bottom makes the whole request incomplete.
         guid(m->add_container_mutations()
                  ->mutable_snap_volume()
                  ->add_snap_containers()
                  ->mutable_server(),
              c);
         return std::unique_ptr<google::protobuf::MessageLite>(std::move(m));
       }},
      {"ContainerMutationMsg.snap_volume_delete.server",
       [&](bool c) {
         auto m = std::make_unique<ContainerMutationMsg>();
         // A second embedded message, empty and complete, sits beside the one under test and must
         // not hide its gap.
         m->mutable_delete_container();
         guid(m->mutable_snap_volume_delete()->mutable_server(), c);
         return std::unique_ptr<google::protobuf::MessageLite>(std::move(m));
       }},
      {"KvStoreMultiopResponse.container_error_infos[0].server",
       [&](bool c) {
         auto m = std::make_unique<KvStoreMultiopResponse>();
         m->set_status(0);
         guid(m->add_container_error_infos()->mutable_server(), c);
         return std::unique_ptr<google::protobuf::MessageLite>(std::move(m));
       }},
      {"BulkContainerCreateRequest.container_create_requests[0].sattr",
       [&](bool c) {
         auto m = std::make_unique<BulkContainerCreateRequest>();
         // The time stamp lies in the attributes of a request that is itself a list element, so
         // the check has to pass through a repeated field and two embedded messages.
         time(m->add_container_create_requests()->mutable_sattr()->mutable_mtime(), c);
         return std::unique_ptr<google::protobuf::MessageLite>(std::move(m));
       }},
      {"SnapContainerRequest.sattr",
       [&](bool c) {
         auto m = std::make_unique<SnapContainerRequest>();
         time(m->mutable_sattr()->mutable_atime(), c);
         return std::unique_ptr<google::protobuf::MessageLite>(std::move(m));
       }},
      {"KvStoreMultiOpDBResponse.attr.mtime",
       [&](bool c) {
         auto m = std::make_unique<KvStoreMultiOpDBResponse>();
         m->set_status(0);
         time(m->mutable_attr()->mutable_mtime(), c);
         return std::unique_ptr<google::protobuf::MessageLite>(std::move(m));
       }},
      {"ServerThreadInfoList.print_server_responses[1].status",
       [&](bool c) {
         // The first entry is complete with status 0: a required field has to be set, but zero is
         // as good a value as any other.
         auto m = std::make_unique<ServerThreadInfoList>();
         m->add_print_server_responses()->set_status(0);
         PrintServerResponse* r = m->add_print_server_responses();
         // The gap is a plain status field of the second entry, and not a half of a time stamp or
         // an id.
         if (c) r->set_status(0);
         return std::unique_ptr<google::protobuf::MessageLite>(std::move(m));
       }},
  };
  for (const auto& c : cases) {
    std::unique_ptr<google::protobuf::MessageLite> complete = c.build(true);
    std::unique_ptr<google::protobuf::MessageLite> incomplete = c.build(false);
    // Shows that nothing else is missing, without which the incomplete form could fail for some
    // other reason.
    EXPECT_TRUE(complete->IsInitialized()) << c.what;
    EXPECT_FALSE(incomplete->IsInitialized()) << c.what;
    // The bytes of the incomplete message parse only partially.
    std::unique_ptr<google::protobuf::MessageLite> back(incomplete->New());
    EXPECT_TRUE(back->ParsePartialFromString(Enc(*incomplete))) << c.what;
    // Parsing does not fill the gap: the missing field has to be detected again on the receiving
    // side.
    EXPECT_FALSE(back->IsInitialized()) << c.what;
  }
}

// --- Enums --------------------------------------------------------------------

std::set<int> Accepted(bool (*valid)(int), int lo, int hi) {
  // Asks the generated validity function about every number from lo to hi, both included, and
  // collects the yes answers. Comparing whole sets reveals a value too many as well as one too
  // few.
  std::set<int> out;
  // hi must lie below the largest int, or the increment after the last pass would overflow.
  for (int v = lo; v <= hi; ++v)
    if (valid(v)) out.insert(v);
  return out;
}

TEST(FileServerSchema, FileServerProcValues) {
  // Numbers that have a descriptive name in the schema. They are the same 33 that the names table
  // below pairs with their constants.
  const std::set<int> named = {1,  2,  6,  9,  11, 12,  13,  14,  15,  16,  17,
                               19, 20, 21, 22, 23, 32,  34,  35,  44,  63,  64,
                               67, 85, 86, 87, 88, 104, 122, 123, 124, 125, 126};
  // Numbers that are valid but named only by their value, such as FileServerProc_3; there are 62
  // of them.
  const std::set<int> unnamed = {3,   4,   5,   8,   10,  18,  24,  25,  26,  27,  28,  29,  30,
                                 31,  33,  36,  37,  38,  39,  40,  41,  42,  43,  45,  46,  47,
                                 65,  68,  69,  70,  71,  72,  73,  74,  75,  76,  78,  79,  80,
                                 81,  82,  90,  91,  92,  93,  94,  96,  97,  100, 101, 102, 103,
                                 110, 111, 112, 121, 127, 128, 129, 130, 141, 9999};
  // Joins both lists. The total of 95 is reached only if they do not overlap, since 33 + 62 = 95.
  std::set<int> all = named;
  all.insert(unnamed.begin(), unnamed.end());
  // Fatal checks, because with a mistake in the lists the sweep below would say nothing about the
  // schema.
  ASSERT_EQ(named.size(), 33u);
  ASSERT_EQ(all.size(), 95u);
  // The range goes beyond 65535 on both sides, so a validity check that looked at the low 16 bits
  // only would show up: it would accept 65537 as 1.
  EXPECT_EQ(Accepted(FileServerProc_IsValid, -70000, 70000), all);
  // Numbers just outside the accepted runs: 0 lies before the first, 48 and 62 are the two ends of
  // the gap between 47 and 63, 142 follows 141, and 9998 precedes 9999.
  for (int v : {0, 7, 48, 62, 66, 142, 9998}) EXPECT_FALSE(FileServerProc_IsValid(v)) << v;
  for (int v : {1, 47, 63, 141, 9999}) EXPECT_TRUE(FileServerProc_IsValid(v)) << v;
  // Every procedure number leaves the same-host bit free.
  EXPECT_LT(*all.rbegin(), 0x8000);

  // The names the client calls by, and the numbers the call layer uses.
  struct {
    // The constant as client code spells it, next to the number that has to go over the wire.
    FileServerProc proc;
    int value;
  } names[] = {{GetattrProc, 1},        {SetattrProc, 2},
               {GetFidMapProc, 6},      {ReaddirProc, 9},
               {CreateProc, 11},        {MkdirProc, 12},
               {UnlinkProc, 13},        {RmdirProc, 14},
               {RenameProc, 15},        {SymlinkProc, 16},
               {ReadlinkProc, 17},      {AllocateFidProc, 19},
               {GetPathForFidProc, 20}, {PathWalkPlusProc, 21},
               {ReadFileProc, 22},      {WriteFileProc, 23},
               {CreateKvstoreProc, 32}, {KvstoreLookupProc, 34},
               {KvstoreScanProc, 35},   {CreateDanglingWithTimeoutProc, 44},
               {GetRootProc, 63},       {ContainerStatProc, 64},
               {SnapVolumeV2Proc, 67},  {VolMountProc, 85},
               {VolUnmountProc, 86},    {VolLinkAddProc, 87},
               {VolLinkRemoveProc, 88}, {DirConnectProc, 104},
               {ReadFileV2Proc, 122},   {WriteFileV2Proc, 123},
               {MkdirSUProc, 124},      {SetattrSUProc, 125},
               {AdviseFileProc, 126}};
  // The sweep above cannot tell whether two names have been exchanged, since the set of numbers
  // would stay the same; this comparison can.
  for (const auto& n : names) EXPECT_EQ(static_cast<int>(n.proc), n.value);
  // Samples of the names made from the number, one from the start and one from the very end of the
  // range.
  EXPECT_EQ(FileServerProc_3, 3);
  EXPECT_EQ(FileServerProc_9999, 9999);
}

TEST(FileServerSchema, EnumValueSets) {
  struct {
    const char* name;
    // The generated check for this enum. Parsing relies on the same notion of validity, as
    // OutOfRangeEnumValuesAreDropped shows.
    bool (*valid)(int);
    // The complete set of accepted values. In FileServerEnum7 the single bits from 1 to 32 are
    // joined by 0 and by 63, which is all of them together, while other combinations such as 3 are
    // not accepted.
    std::set<int> values;
  } cases[] = {
      {"ContainerOpType", ContainerOpType_IsValid, {1, 2, 3, 4, 5}},
      {"FileServerEnum3", FileServerEnum3_IsValid, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"FileServerEnum4", FileServerEnum4_IsValid, {1, 2}},
      {"FileServerEnum5", FileServerEnum5_IsValid, {0, 1, 2}},
      {"FileServerEnum6", FileServerEnum6_IsValid, {1}},
      {"FileServerEnum7", FileServerEnum7_IsValid, {0, 1, 2, 4, 8, 16, 32, 63}},
      {"PathWalkStatus", PathWalkStatus_IsValid, {1, 2, 3, 4, 5}},
      {"FileWriteType", FileWriteType_IsValid, {1, 2, 3}},
      {"AdviseFileType", AdviseFileType_IsValid, {3, 4}},
      {"TestDnlcCmd", TestDnlcCmd_IsValid, {1, 2, 3, 4, 5}},
      {"FsckPhase6Op", FsckPhase6Op_IsValid, {1, 2, 3, 4, 5}},
      {"VolumeCheckOp", VolumeCheckOp_IsValid, {1}},
      {"KvStoreMultiopResponse.OpFailed", KvStoreMultiopResponse_OpFailed_IsValid, {1, 2, 3}},
      {"KvstoreGetKeyRequest.GetKeyOp", KvstoreGetKeyRequest_GetKeyOp_IsValid, {1, 2, 3}},
      {"GetContainerStateRequest.StateBit",
       GetContainerStateRequest_StateBit_IsValid,
       {1, 2, 4, 8, 16, 32}},
  };
  // Tries 601 numbers for each enum, negative ones included. A set that gains a value outside -300
  // to 300 would need a wider range to be noticed.
  for (const auto& c : cases) EXPECT_EQ(Accepted(c.valid, -300, 300), c.values) << c.name;

  // The sets say nothing about which name has which value, so the names with a descriptive meaning
  // and a sample of the nested enums are pinned one by one.
  EXPECT_EQ(WalkDone, 1);
  EXPECT_EQ(WalkAbortedAtSymlink, 2);
  EXPECT_EQ(WalkAbortedAtVolLink, 3);
  EXPECT_EQ(WalkPartial, 4);
  EXPECT_EQ(WalkNoEntry, 5);
  EXPECT_EQ(AdviseWillNeed, 3);
  EXPECT_EQ(AdviseDontNeed, 4);
  // Enums declared inside a message are reached through the message's class.
  EXPECT_EQ(GetContainerStateRequest::StateBit32, 32);
  EXPECT_EQ(KvStoreMultiopResponse::OP_FAILED_3, 3);
  EXPECT_EQ(KvstoreGetKeyRequest::GET_KEY_OP_2, 2);
}

// An enum value outside its set leaves the field unset; the rest of the
// message is still read.
TEST(FileServerSchema, OutOfRangeEnumValuesAreDropped) {
  // 08 00 is field 1, status 0; 10 06 is field 2 with 6, one past the last walk status.
  PathWalkPlusResponse walk = Parsed<PathWalkPlusResponse>(Hex("08 00 10 06"));
  EXPECT_FALSE(walk.has_walk_status());
  // The getter answers with the default, which is the same as a finished walk. A caller that must
  // tell an unknown status from WalkDone has to ask the has method.
  EXPECT_EQ(walk.walk_status(), WalkDone);
  EXPECT_TRUE(walk.has_status());
  // Zero is not in this set either, so a sender that writes 0 for the walk status is read as if it
  // had left the field out.
  EXPECT_EQ(Parsed<PathWalkResponse>(Hex("10 00")).walk_status(), WalkDone);
  EXPECT_EQ(Parsed<PathWalkResponse>(Hex("10 05")).walk_status(), WalkNoEntry);

  // Type 5 lies just above the accepted 3 and 4 and is dropped. The offset after it, 18 07, must
  // still arrive as 7.
  AdviseFileRequest advise = Parsed<AdviseFileRequest>(Hex("10 05 18 07"));
  EXPECT_FALSE(advise.has_advise_type());
  EXPECT_EQ(advise.advise_type(), AdviseWillNeed);
  EXPECT_EQ(advise.offset(), 7u);
  // Type 2 is just below the set, the other edge.
  EXPECT_FALSE(Parsed<AdviseFileRequest>(Hex("10 02")).has_advise_type());
  EXPECT_EQ(Parsed<AdviseFileRequest>(Hex("10 04")).advise_type(), AdviseDontNeed);

  // The tag 60 is field 12, since 12 * 8 = 96 = 0x60. Value 4 is above the set of 1 to 3, so the
  // getter falls back to the first type.
  EXPECT_EQ(Parsed<WriteFileRequest>(Hex("60 04")).write_type(), FileWriteType_1);
  EXPECT_FALSE(Parsed<WriteFileRequest>(Hex("60 04")).has_write_type());
  EXPECT_EQ(Parsed<WriteFileRequest>(Hex("60 03")).write_type(), FileWriteType_3);

  // The accepted subtypes have gaps: 15 is taken while 8, a smaller number, is refused on the next
  // lines. A simple upper limit would not do.
  CreateDanglingWithTimeoutRequest d = Parsed<CreateDanglingWithTimeoutRequest>(Hex("38 0f"));
  EXPECT_EQ(d.filesubtype(), 15);
  EXPECT_FALSE(Parsed<CreateDanglingWithTimeoutRequest>(Hex("38 08")).has_filesubtype());
  // Empty input leaves the filetype unset, and it reads as a regular file.
  EXPECT_EQ(Parsed<CreateDanglingWithTimeoutRequest>(Hex("")).filetype(), FTRegular);

  // Type 4 is dropped, but the three value fields after it are kept, and all of them at once:
  // setting one value field of a key does not clear the others. 22 01 41 is field 4 with one byte,
  // 0x41, the letter A.
  KvStoreKey key = Parsed<KvStoreKey>(Hex("08 04 10 05 18 06 22 01 41"));
  EXPECT_FALSE(key.has_keytype());
  EXPECT_EQ(key.key_u32(), 5u);
  EXPECT_EQ(key.key_u64(), 6u);
  EXPECT_EQ(key.key_bytes(), "A");

  // Filetype 13 is refused here, while 12 is accepted for a DeleteDBStoreRequest below.
  DeleteConfirmRequest dc = Parsed<DeleteConfirmRequest>(Hex("10 0d"));
  EXPECT_FALSE(dc.has_filetype());
  EXPECT_EQ(dc.filetype(), FTRegular);
  EXPECT_EQ(Parsed<DeleteConfirmRequest>(Hex("10 05")).filetype(), FTKvstore);
  EXPECT_EQ(Parsed<DeleteDBStoreRequest>(Hex("10 0c")).filetype(), 12);
  // The subtype is field 3 in this message and in CreateDevRequest, but field 7 in
  // CreateDanglingWithTimeoutRequest, hence the tag 18 here and 38 above.
  EXPECT_FALSE(Parsed<DeleteDBStoreRequest>(Hex("18 08")).has_filesubtype());
  EXPECT_FALSE(Parsed<CreateDevRequest>(Hex("18 0e")).has_filesubtype());
  EXPECT_EQ(Parsed<CreateDevRequest>(Hex("18 0f")).filesubtype(), 15);

  EXPECT_FALSE(Parsed<TestDnlcRequest>(Hex("08 06")).has_test_dnlc_cmd());
  EXPECT_EQ(Parsed<TestDnlcRequest>(Hex("08 05")).test_dnlc_cmd(), TestDnlcCmd_5);
  // The same field twice. The last value would normally win, but 7 is not valid and is passed
  // over, so the 2 that came first stays.
  EXPECT_EQ(Parsed<KvStoreMultiopResponse>(Hex("10 02 10 07")).op_failed(),
            KvStoreMultiopResponse::OP_FAILED_2);
  EXPECT_FALSE(Parsed<KvStoreMultiopResponse>(Hex("10 04")).has_op_failed());
  // The same rule for a nested enum of another message: 3 is kept and the later 9 is ignored.
  EXPECT_EQ(Parsed<KvstoreGetKeyRequest>(Hex("20 03 20 09")).get_key_op(),
            KvstoreGetKeyRequest::GET_KEY_OP_3);
  EXPECT_FALSE(Parsed<KvstoreGetKeyRequest>(Hex("20 00")).has_get_key_op());
  // 0x63 is 99, a valid value far from the others; 3 is refused on the line below, so the set is
  // again not a plain range.
  EXPECT_EQ(Parsed<ContainerCreateRequest>(Hex("48 63")).container_repl_type(),
            ContainerReplType_99);
  EXPECT_FALSE(Parsed<ContainerCreateRequest>(Hex("48 03")).has_container_repl_type());
  EXPECT_FALSE(Parsed<ContainerMutationMsg>(Hex("08 06")).has_container_op_type());
  EXPECT_FALSE(Parsed<FsckPhase6FileEntry>(Hex("10 00")).has_fsck_phase6_op());
  EXPECT_FALSE(Parsed<VolumeCheckRequest>(Hex("08 02")).has_volume_check_op());
  // The invalid flags, 10 04, are dropped, and the 18 00 behind them is still read: it turns
  // bool_3 off, which would be true if the field were absent.
  EXPECT_FALSE(Parsed<DeleteAsyncEntry>(Hex("10 04 18 00")).has_delete_flags());
  EXPECT_FALSE(Parsed<DeleteAsyncEntry>(Hex("10 04 18 00")).bool_3());
  EXPECT_FALSE(Parsed<SnapVolumeRequest>(Hex("38 08")).has_filesubtype());
  EXPECT_EQ(Parsed<SnapVolumeRequest>(Hex("38 0f")).filesubtype(), 15);
  // 0x1f is 31, which this message accepts and reads as CompressNone. Value 4 is refused, so the
  // field would read as its default, CompressDefault.
  ScanFileClustersResponse_Cluster c31 = Parsed<ScanFileClustersResponse_Cluster>(Hex("10 1f"));
  EXPECT_EQ(c31.compression_type(), CompressNone);
  EXPECT_FALSE(Parsed<ScanFileClustersResponse_Cluster>(Hex("10 04")).has_compression_type());
}

// --- Defaults -------------------------------------------------------------------

TEST(FileServerSchema, NonZeroDefaults) {
  // Each line reads a field from a message in which nothing was set. These values are part of the
  // protocol: a sender may leave the field out, and both sides then have to assume the same value.
  EXPECT_EQ(PathWalkPlusResponse().walk_status(), WalkDone);
  EXPECT_EQ(PathWalkResponse().walk_status(), WalkDone);
  EXPECT_EQ(WriteFileRequest().write_type(), FileWriteType_1);
  EXPECT_EQ(AdviseFileRequest().advise_type(), AdviseWillNeed);
  EXPECT_EQ(CreateDanglingWithTimeoutRequest().filetype(), FTRegular);
  // Two zero defaults are listed on purpose among the others. The delete_flags of this request
  // start at 0, while the field of the same name in DeleteAsyncEntry starts at DeleteFlagsType_1,
  // so the two must not be treated alike.
  EXPECT_EQ(CreateDanglingWithTimeoutRequest().filesubtype(), 0);
  EXPECT_EQ(CreateDanglingWithTimeoutRequest().delete_flags(), 0);
  EXPECT_EQ(DeleteDBStoreRequest().filetype(), FTRegular);
  EXPECT_EQ(CreateDanglingRequest().filetype(), FTRegular);
  EXPECT_EQ(CreateConfirmRequest().filetype(), FTRegular);
  EXPECT_EQ(DeleteDanglingRequest().filetype(), FTRegular);
  EXPECT_EQ(DeleteConfirmRequest().filetype(), FTRegular);
  EXPECT_EQ(TestDnlcRequest().test_dnlc_cmd(), TestDnlcCmd_1);
  EXPECT_EQ(DumpContainersRequest().uint32_2(), 100u);
  // A flag that is true by default can be turned off only by setting it to false explicitly, since
  // leaving it out means true. The same goes for bool_3, bool_13 and opt_flag_10 below.
  EXPECT_TRUE(KvMutationMsg().bool_1());
  EXPECT_EQ(KvStoreMultiopResponse().op_failed(), KvStoreMultiopResponse::OP_FAILED_1);
  EXPECT_EQ(KvstoreGetKeyRequest().get_key_op(), KvstoreGetKeyRequest::GET_KEY_OP_1);
  EXPECT_EQ(DeleteAsyncEntry().delete_flags(), DeleteFlagsType_1);
  EXPECT_TRUE(DeleteAsyncEntry().bool_3());
  EXPECT_EQ(ContainerCreateRequest().container_repl_type(), ContainerReplType_1);
  EXPECT_TRUE(ContainerCreateRequest().bool_13());
  EXPECT_EQ(CreateContainerMsg().container_repl_type(), ContainerReplType_1);
  EXPECT_TRUE(SnapVolumeV2Request().opt_flag_10());
  EXPECT_EQ(ContainerMutationMsg().container_op_type(), ContainerOpType_1);
  EXPECT_EQ(FsckPhase6FileEntry().fsck_phase6_op(), FsckPhase6Op_1);
  EXPECT_EQ(VolumeCheckRequest().volume_check_op(), VolumeCheckOp_1);
  // An absent compression type means CompressDefault here and not CompressNone, which is a
  // separate value, 31.
  EXPECT_EQ(ScanFileClustersResponse_Cluster().compression_type(), CompressDefault);
  EXPECT_EQ(KvStoreKey().keytype(), FSKeyType_0);

  // Clear brings a set field back to its default, not to zero.
  DumpContainersRequest dump;
  dump.set_uint32_2(7);
  dump.Clear();
  EXPECT_EQ(dump.uint32_2(), 100u);
  // Clear also takes away the mark that the field was set, so the 100 would not be written.
  EXPECT_FALSE(dump.has_uint32_2());
  // The same for an enum field: after Clear it reads FTRegular, not the FTSymlink set before.
  DeleteDanglingRequest dd;
  dd.set_filetype(FTSymlink);
  dd.Clear();
  EXPECT_EQ(dd.filetype(), FTRegular);
  // A zero-byte DirConnectResponse is a success.
  DirConnectResponse dcr;
  // A full parse, which would fail if a required field were missing. Its status is optional,
  // unlike the one in GetattrResponse or MkdirResponse, and reads 0 when absent.
  EXPECT_TRUE(dcr.ParseFromString(""));
  EXPECT_EQ(dcr.status(), 0);
}

// --- Wire forms -----------------------------------------------------------------

TEST(FileServerSchema, WireForms) {
  struct Case {
    const char* what;
    // The encoded bytes, taken when the case is added, so the message they come from may go out of
    // scope.
    std::string got;
    const char* want;
  };
  std::vector<Case> cases;
  // Encodes the message at once and stores the result. That lets each block below use a
  // short-lived message m and leaves the comparison to the single loop at the end.
  auto add = [&](const char* what, const google::protobuf::MessageLite& m, const char* want) {
    cases.push_back(Case{what, Enc(m), want});
  };
  {
    // The first byte of a field is its number times 8 plus the wire type, so 08 is field 1 as a
    // varint. A status of 0 is written because it was set; zero does not count as absent.
    LookupResponse m;
    m.set_status(0);
    add("LookupResponse status 0", m, "08 00");
  }
  {
    // Each element repeats the tag 10, as the list is not packed. 300 takes two bytes of seven
    // bits each, the low ones first: 300 = 44 + 2 * 128, giving ac (44 with the top bit) and 02.
    SnapChainListResponse m;
    m.set_status(0);
    m.add_values_2(5);
    m.add_values_2(300);
    add("SnapChainListResponse unpacked list", m, "08 00 10 05 10 ac 02");
  }
  {
    TestDnlcVerify m;
    m.add_values(1);
    m.add_values(300);
    add("TestDnlcVerify", m, "08 01 08 ac 02");
  }
  {
    // Field 15 is the last with a one-byte tag, 15 * 8 = 120 = 0x78. Field 16 gives 128, which
    // needs two bytes, 80 01. The fields are set out of order, with 15 last, and come out by
    // number.
    DumpContainerEntry m;
    m.set_flag_16(true);
    m.set_value_31(1);
    m.set_flag_35(true);
    m.set_value_41(1);
    m.set_flag_15(true);
    add("DumpContainerEntry two-byte tags", m, "78 01 80 01 01 f8 01 01 98 02 01 c8 02 01");
  }
  {
    // A negative int32 is extended to 64 bits before it is written, so -1 takes the longest form,
    // ten bytes after the tag.
    SyncUptoVNResponse m;
    m.set_status(-1);
    add("negative status", m, "08 ff ff ff ff ff ff ff ff ff 01");
  }
  {
    // Set in the order 10, 9 and written as 9, 10: tags 48 and 50.
    SyncFileAndConfirmRequest m;
    m.set_value_10(1);
    m.set_flag_9(true);
    add("SyncFileAndConfirmRequest 9 and 10", m, "48 01 50 01");
  }
  {
    // False is written once it has been set, so a receiver can tell it from a flag that was left
    // out.
    SyncFileRequest m;
    m.set_flag_3(false);
    add("a set false flag", m, "18 00");
  }
  {
    // FTRegular is the default, yet setting it makes it part of the bytes: comparing with the
    // default is no way to foresee what is sent.
    CreateDanglingRequest m;
    m.set_filetype(FTRegular);
    add("an explicit default", m, "10 01");
  }
  {
    FileletMsg m;
    m.set_value_1(1);
    add("FileletMsg", m, "08 01");
  }
  {
    // 1a is field 3 with a length, 3 * 8 + 2 = 26. An empty end key is still sent, with length 0,
    // and so differs from no end key.
    TabletRangeCheckRequest m;
    m.set_end_key("");
    add("empty bytes", m, "1a 00");
  }
  {
    // An empty element keeps its place in the list as a tag and a zero length; two elements give
    // 12 00 twice.
    TracingInfoResponse m;
    m.set_status(0);
    m.add_trace_recs();
    m.add_trace_recs();
    add("TracingInfoResponse", m, "08 00 12 00 12 00");
  }
  {
    GetContainerStateRequest m;
    m.add_values_4(1);
    m.add_values_4(2);
    add("GetContainerStateRequest", m, "20 01 20 02");
  }
  {
    GetContainerStateResponse m;
    m.set_status(0);
    m.add_values_2(5);
    add("GetContainerStateResponse", m, "08 00 10 05");
  }
  {
    // 0x64 is 100, the default of the field, which a message without it would not write.
    DumpContainersRequest m;
    m.set_uint32_2(100);
    add("DumpContainersRequest default written once set", m, "10 64");
  }
  {
    DumpContainersResponse m;
    m.set_status(0);
    m.add_dump_container_entries();
    m.set_bool_4(true);
    add("DumpContainersResponse", m, "08 00 12 00 20 01");
  }
  {
    ContainerMapResponse m;
    m.add_uint32_2(1);
    m.add_uint32_2(2);
    add("ContainerMapResponse", m, "10 01 10 02");
  }
  {
    // Calling the mutable accessor is enough to mark the sub-message as set, and it then costs two
    // bytes. Code that only wants to look at a field should use the plain getter.
    PunchHoleRequest m;
    m.mutable_fid();
    add("an empty set sub-message", m, "0a 00");
  }
  {
    // Set as 6, 5, 4 and written as 4, 5, 6. The empty creds are the 2a 00 in the middle.
    PunchHoleRequest m;
    m.set_bool_6(true);
    m.mutable_creds();
    m.set_bool_4(false);
    add("field order, not setting order", m, "20 00 2a 00 30 01");
  }
  {
    // The highest uint64 and an int32 of -1 have the same ten-byte form, nine or more bits of ones
    // at a time being cut into groups of seven; only the tags 48 and 58 tell them apart.
    XTruncateRequest m;
    m.set_int32_11(-1);
    m.mutable_fid_10();
    m.set_uint64_9(UINT64_MAX);
    add("XTruncateRequest tail", m,
        "48 ff ff ff ff ff ff ff ff ff 01 52 00 58 ff ff ff ff ff ff ff ff ff 01");
  }
  {
    // bool_1 is true by default, so the false has to appear in the bytes to have any effect at the
    // receiver.
    KvMutationMsg m;
    m.set_bool_1(false);
    add("KvMutationMsg false", m, "08 00");
  }
  {
    KvMutationMsg m;
    m.mutable_kv_set();
    add("KvMutationMsg empty set", m, "12 00");
  }
  {
    // Fields 1 to 4 in a row: two empty messages, a number, and a one-byte value, 0x76 being the
    // letter v.
    KvSetMsg m;
    m.mutable_fid();
    m.mutable_key();
    m.set_uint64_3(1);
    m.set_value("v");
    add("KvSetMsg", m, "0a 00 12 00 18 01 22 01 76");
  }
  {
    KvstoreGetKeyRequest m;
    m.set_get_key_op(KvstoreGetKeyRequest::GET_KEY_OP_1);
    add("KvstoreGetKeyRequest", m, "20 01");
  }
  {
    // 32 is field 6 with a length, 6 * 8 + 2 = 50; the numbers between status and attr stay unused
    // when nothing is set in them.
    KvstoreLookupNearResponse m;
    m.set_status(0);
    m.mutable_attr();
    add("KvstoreLookupNearResponse", m, "08 00 32 00");
  }
  {
    KvstoreRangeDeleteRequest m;
    m.mutable_start_key();
    m.mutable_end_key();
    add("KvstoreRangeDeleteRequest", m, "12 00 1a 00");
  }
  {
    // As with KvMutationMsg, a flag with the default true is written as an explicit false.
    DeleteAsyncEntry m;
    m.set_bool_3(false);
    add("DeleteAsyncEntry", m, "18 00");
  }
  {
    // The creds are field 13 in this request, 13 * 8 + 2 = 106 = 0x6a, followed by 14 and 15, the
    // last one-byte tags.
    KvStoreMultiOpDBRequest m;
    m.mutable_creds();
    m.set_bool_14(true);
    m.set_uint64_15(1);
    add("KvStoreMultiOpDBRequest", m, "6a 00 70 01 78 01");
  }
  {
    // The delete entry is added first but has the higher number, 6 against 5, so the
    // create-confirm entry precedes it on the wire. The order of the calls between two lists is
    // lost.
    KvStoreMultiOpDBRequest m;
    m.add_delete_async_entries();
    m.add_create_confirm_entries();
    add("create-confirm entries before delete entries", m, "2a 00 32 00");
  }
  {
    SnapVolumeRequest m;
    m.set_snapshot_name("");
    add("SnapVolumeRequest empty name", m, "0a 00");
  }
  {
    // 2^31 as a uint32 takes five bytes, the last of them 08, because 8 * 2^28 = 2^31. It is not
    // extended to ten bytes as a negative int32 would be.
    SnapVolumeRequest m;
    m.set_volume_id(2147483648u);
    add("uint32 with the top bit", m, "10 80 80 80 80 08");
  }
  {
    ContainerMutationMsg m;
    m.set_container_op_type(ContainerOpType_2);
    m.mutable_delete_container();
    add("ContainerMutationMsg", m, "08 02 1a 00");
  }
  {
    // Three fields set from the highest number down. 14 fits a one-byte tag, 70; 22 gives 176, b0
    // 01; 30 with a length gives 30 * 8 + 2 = 242, f2 01.
    MiniInodeMsg m;
    m.mutable_fid_30();
    m.set_bool_22(true);
    m.set_bool_14(true);
    add("MiniInodeMsg", m, "70 01 b0 01 01 f2 01 00");
  }
  {
    ContainerGetInodesResponse m;
    m.set_status(0);
    m.add_mini_inodes();
    add("ContainerGetInodesResponse", m, "08 00 1a 00");
  }
  {
    // All 32 bits set: four groups of seven make 28 bits, and the remaining four bits are the 0f
    // at the end.
    FsNullProcResponse m;
    m.set_uint32_1(4294967295u);
    add("uint32 maximum", m, "08 ff ff ff ff 0f");
  }
  {
    // Set in the reverse of field order; the bytes come out as 1, 2, 3, 4.
    RollForwardRequest m;
    m.set_uint32_4(4);
    m.set_uint32_3(3);
    m.mutable_creds();
    m.set_uint32_1(1);
    add("RollForwardRequest", m, "08 01 12 00 18 03 20 04");
  }
  {
    FsckPhase6FileEntry m;
    m.set_fsck_phase6_op(FsckPhase6Op_1);
    add("FsckPhase6FileEntry", m, "10 01");
  }
  {
    VolumeCheckRequest m;
    m.set_volume_check_op(VolumeCheckOp_1);
    add("VolumeCheckRequest", m, "08 01");
  }
  {
    // The servers are field 7 in this request, tag 3a, but field 3 in the CreateContainerMsg of
    // the next case, tag 1a. RelatedLayouts shows what follows when one is read as the other.
    ContainerCreateRequest m;
    m.set_bool_13(true);
    m.add_servers();
    m.set_bool_5(true);
    add("ContainerCreateRequest", m, "28 01 3a 00 68 01");
  }
  {
    CreateContainerMsg m;
    m.set_bool_12(true);
    m.add_servers();
    m.set_uint32_2(2);
    add("CreateContainerMsg", m, "10 02 1a 00 60 01");
  }
  {
    // The length of the cluster, 0a, is 10: four bytes for two numbers in field 4, four for the
    // first block rep with its flag, and two for the empty second one.
    ScanFileClustersResponse m;
    ScanFileClustersResponse_Cluster* c = m.add_clusters();
    c->add_uint64_4(1);
    c->add_uint64_4(2);
    c->add_block_reps()->set_bool_3(true);
    c->add_block_reps();
    add("ScanFileClustersResponse", m, "12 0a 20 01 20 02 2a 02 18 01 2a 00");
  }
  {
    // Both calls to mutable_stats reach the same sub-message, so one Stats with two fields is
    // written, in 4 bytes and with field 6 before 11.
    TestDnlcResponse m;
    m.mutable_stats()->set_stat_11(1);
    m.mutable_stats()->set_stat_6(1);
    add("TestDnlcResponse.Stats", m, "12 04 30 01 58 01");
  }
  {
    // An empty message, a false flag and another empty message are all written, since each was
    // set: fields 5, 6 and 9 after the status.
    PrintServerResponse m;
    m.set_status(0);
    m.set_flag_6(false);
    m.mutable_orphan_list();
    m.mutable_throttle_thread_info();
    add("PrintServerResponse", m, "08 00 2a 00 30 00 4a 00");
  }
  // Both sides are compared as text, so that a mismatch prints readable bytes.
  for (const Case& c : cases) EXPECT_EQ(wiretest::Hex(c.got), wiretest::Hex(Hex(c.want))) << c.what;
}

// The client messages, every field set, against bytes written out by hand.
TEST(FileServerSchema, ClientRequestWireForms) {
  // Several values repeat their own field number, such as offset 2, count 3 and client_id 12, so a
  // mix-up of two fields is easy to spot in the bytes. The request has no field left unset between
  // 1 and 18.
  ReadFileRequest r;
  r.mutable_fid()->set_cid(1);
  r.set_offset(2);
  r.set_count(3);
  // This field is repeated, hence add instead of set; its negative value takes ten bytes.
  r.add_opt_num_4(-1);
  r.set_shm_id(5);
  r.add_shm_pages(6);
  r.set_need_attr(true);
  r.set_is_remote(true);
  r.mutable_creds();
  r.add_opt_num_10(10);
  r.set_crc_retry(true);
  r.set_client_id(12);
  // Field 13 with the value 3, so the pair 68 03 here breaks the pattern of values equal to field
  // numbers.
  r.set_max_compression_type(3);
  r.set_opt_flag_14(true);
  r.mutable_primary_fid();
  // From field 16 on the tags take two bytes: 16 * 8 + 2 = 130 gives 82 01, followed by length 1
  // and 6e, the letter n.
  r.set_name("n");
  r.set_opt_flag_17(true);
  r.set_opt_num_18(18);
  EXPECT_EQ(wiretest::Hex(Enc(r)),
            wiretest::Hex(Hex(
                "0a 02 08 01 10 02 18 03 20 ff ff ff ff ff ff ff ff ff 01 28 05 30 06 38 01 40 01"
                " 4a 00 50 0a 58 01 60 0c 68 03 70 01 7a 00 82 01 01 6e 88 01 01 90 01 12")));

  // Count is field 2 and offset field 3 in a write, the other way round from ReadFileRequest,
  // where offset comes first. Both are numbers, so bytes built for one layout would parse under
  // the other with the two exchanged.
  WriteFileRequest w;
  w.mutable_fid();
  w.set_count(2);
  w.set_offset(3);
  w.add_opt_num_4(4);
  w.set_shm_id(5);
  w.add_shm_pages(6);
  w.set_need_attr(true);
  w.set_is_remote(true);
  w.add_opt_num_9(9);
  w.add_opt_num_10(10);
  w.mutable_creds();
  w.set_write_type(FileWriteType_2);
  // The block belongs to the write request, so it is filled in through the pointer. Its length,
  // 0e, is 14: eight bytes for the four numbers and flags, and six for the shared-memory range.
  WriteRequestBlockInfo* b = w.add_block_info();
  b->set_len(1);
  b->set_incompressible(true);
  // Set to false on purpose, to show that 18 00 is written.
  b->set_compressed(false);
  b->set_crc(4);
  ShmIovec* iov = b->add_shm_iovs();
  iov->set_offset(1);
  iov->set_len(2);
  w.set_opt_flag_14(true);
  w.set_opt_flag_15(true);
  w.set_opt_flag_16(true);
  w.set_opt_flag_17(true);
  w.set_compression_type(2);
  w.set_opt_flag_19(true);
  // 20 is 0x14, and the tag of field 20 is a0 01.
  w.set_encrypted_length(20);
  // The key is a message of its own: length 3, holding field 1 with length 1 and the letter k.
  w.mutable_key()->set_key("k");
  w.set_opt_flag_22(true);
  EXPECT_EQ(
      wiretest::Hex(Enc(w)),
      wiretest::Hex(Hex(
          "0a 00 10 02 18 03 20 04 28 05 30 06 38 01 40 01 48 09 50 0a 5a 00 60 02"
          " 6a 0e 08 01 10 01 18 00 20 04 2a 04 08 01 10 02"
          " 70 01 78 01 80 01 01 88 01 01 90 01 02 98 01 01 a0 01 14 aa 01 03 0a 01 6b b0 01 01")));

  // A cookie of 0 is sent as 10 00. The two sizes show longer numbers: 16384 is 2^14 and becomes
  // 80 80 01, and 1048576 is 2^20 and becomes 80 80 40, as 0x40 * 2^14 = 2^20. No field 4 is set,
  // so 28 follows 18.
  ReaddirRequest d;
  d.mutable_fid()->set_cid(3);
  d.set_cookie(0);
  d.set_need_attr(true);
  d.set_dir_count(16384);
  d.set_max_count(1048576);
  d.mutable_creds();
  EXPECT_EQ(wiretest::Hex(Enc(d)),
            wiretest::Hex(Hex("0a 02 08 03 10 00 18 01 28 80 80 01 30 80 80 40 3a 00")));

  CreateDanglingWithTimeoutRequest c;
  c.set_cid(7);
  c.set_filetype(FTRegular);
  c.mutable_sattr();
  // 7200 = 32 + 56 * 128, so the bytes are a0 (32 with the top bit) and 38.
  c.set_timeout(7200);
  // The flag is false and still takes its two bytes, 28 00, between the timeout and the creds.
  c.set_opt_flag_5(false);
  c.mutable_creds();
  c.set_filesubtype(FileSubType_4);
  c.set_delete_flags(DeleteFlagsType_1);
  c.mutable_table_fid();
  EXPECT_EQ(wiretest::Hex(Enc(c)),
            wiretest::Hex(Hex("08 07 10 01 1a 00 20 a0 38 28 00 32 00 38 04 40 01 4a 00")));

  // Sets field 4 to true and field 10 to false, the pair that SetSnapshotOption writes for an
  // option that is on, among all the other fields.
  SnapVolumeV2Request s;
  s.set_snapshot_name("s");
  s.set_volume_id(2);
  s.set_cid(3);
  s.set_opt_flag_4(true);
  s.set_opt_num_5(-5);
  s.mutable_creds();
  s.set_opt_str_7("x");
  // 2^31 in a 64-bit field takes five bytes and stays positive, while the -5 in field 5 above
  // takes ten.
  s.set_verifier(1ull << 31);
  s.mutable_features();
  s.set_opt_flag_10(false);
  EXPECT_EQ(
      wiretest::Hex(Enc(s)),
      wiretest::Hex(Hex("0a 01 73 10 02 18 03 20 01 28 fb ff ff ff ff ff ff ff ff 01 32 00 3a 01 78"
                        " 40 80 80 80 80 08 4a 00 50 00")));
}

// Messages that share a prefix, and one wire form shared by four replies.
TEST(FileServerSchema, RelatedLayouts) {
  TruncateRequest t;
  t.mutable_fid()->set_cid(4);
  t.mutable_creds()->set_uid(5);
  t.set_uint64_3(6);
  // Fields 1 to 3 have the same numbers and types in both requests, so a TruncateRequest reads as
  // an XTruncateRequest with nothing in the later fields. Renumbering one of them alone would
  // break this.
  XTruncateRequest x = Parsed<XTruncateRequest>(Enc(t));
  EXPECT_EQ(x.fid().cid(), 4u);
  EXPECT_EQ(x.creds().uid(), 5u);
  EXPECT_EQ(x.uint64_3(), 6u);
  EXPECT_FALSE(x.has_fid_4());
  EXPECT_FALSE(x.has_int32_11());

  // All of these replies have their status in field 1 as a signed number, so one encoding,
  // negative value included, serves for each. The bytes do not reveal which reply they were meant
  // to be.
  PunchHoleResponse p;
  p.set_status(-3);
  const std::string bytes = Enc(p);
  EXPECT_EQ(Parsed<TruncateResponse>(bytes).status(), -3);
  EXPECT_EQ(Parsed<XTruncateResponse>(bytes).status(), -3);
  EXPECT_EQ(Parsed<GrowFileResponse>(bytes).status(), -3);

  // Field 3 is a number in the request and the server list in the message.
  ContainerCreateRequest req;
  // On the wire this is 18 09, a number, where CreateContainerMsg expects field 3 to carry a
  // length. The mismatch is not an error: the parser passes the field over.
  req.set_uint32_3(9);
  req.add_servers();
  req.set_bool_13(true);
  req.set_uint32_1(1);
  // The parse succeeds and the servers are simply missing, because they travelled as field 7.
  // Converting between these two types has to go field by field, not through the bytes.
  CreateContainerMsg msg = Parsed<CreateContainerMsg>(Enc(req));
  EXPECT_EQ(msg.uint32_1(), 1u);
  EXPECT_EQ(msg.servers_size(), 0);
  // The reverse direction loses the servers just as quietly: 1a 00 is not a number, so uint32_3
  // stays unset. Only field 1 means the same in both.
  CreateContainerMsg other;
  other.add_servers();
  other.set_uint32_1(1);
  ContainerCreateRequest asRequest = Parsed<ContainerCreateRequest>(Enc(other));
  EXPECT_EQ(asRequest.uint32_1(), 1u);
  EXPECT_FALSE(asRequest.has_uint32_3());
  EXPECT_EQ(asRequest.servers_size(), 0);

  // Unpacked on the way out, both forms accepted on the way in.
  EXPECT_EQ(Parsed<SnapChainListResponse>(Hex("08 00 12 03 05 ac 02")).values_2_size(), 2);
  // One element in the plain form, 08 01, then a packed run of one, 0a 01 02. They end up in one
  // list, in order of arrival.
  TestDnlcVerify mixed = Parsed<TestDnlcVerify>(Hex("08 01 0a 01 02"));
  // Fatal, because reading index 1 of a shorter list would be out of range.
  ASSERT_EQ(mixed.values_size(), 2);
  EXPECT_EQ(mixed.values(1), 2u);
  EXPECT_EQ(Parsed<GetContainerStateRequest>(Hex("22 02 01 02")).values_4_size(), 2);
  // The packed pair 1 and 2 comes first and the single 3 is appended, so 3 has index 2.
  EXPECT_EQ(Parsed<ContainerMapRequest>(Hex("12 02 01 02 10 03")).uint32_2(2), 3u);
  // A known number with another wire type and an unknown number are passed
  // over; the fields around them are read.
  ContainerAttrMsg attr = Parsed<ContainerAttrMsg>(Hex("08 01 28 05 30 06"));
  EXPECT_TRUE(attr.opt_flag_1());
  EXPECT_EQ(attr.opt_num_6(), 6u);
  // A number arrives where field 1 holds bytes. The field stays unset, and a caller sees that only
  // through the has method, since the getter would return an empty string.
  OverflowEntry overflow = Parsed<OverflowEntry>(Hex("08 01"));
  EXPECT_FALSE(overflow.has_bytes_1());
  // 12 00 gives field 2 a length instead of a number. The parser uses that length to step over it,
  // so the flag in field 3 is still found.
  SyncFileRequest wrongType = Parsed<SyncFileRequest>(Hex("12 00 18 01"));
  EXPECT_FALSE(wrongType.has_flag_2());
  EXPECT_TRUE(wrongType.flag_3());
}

}  // namespace
}  // namespace fs
}  // namespace vorn
