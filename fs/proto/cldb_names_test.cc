// Type names of the CLDB schema's messages, which the runtime reports in its
// parse errors and which peers use to tell messages apart: all of them, in
// declaration order, nested ones joined to their outer message with a dot.
#include <string>

#include <gtest/gtest.h>

#include "fs/proto/cldb.pb.h"

namespace vorn {
namespace fs {
namespace cldb {
namespace {

// Every message of the schema: class name and message name.
#define CLDB_MESSAGES(X)                                                                        \
  X(GetVornUserTicketReq, "GetVornUserTicketReq")                                               \
  X(GetVornUserTicketResp, "GetVornUserTicketResp")                                             \
  X(GetClusterTicketReq, "GetClusterTicketReq")                                                 \
  X(GetClusterTicketResp, "GetClusterTicketResp")                                               \
  X(ContainerInfo, "ContainerInfo")                                                             \
  X(ContainerSizeInfo, "ContainerSizeInfo")                                                     \
  X(ContainerCreateRequest, "ContainerCreateRequest")                                           \
  X(ContainerCreateResponse, "ContainerCreateResponse")                                         \
  X(ContainerAssignRequest, "ContainerAssignRequest")                                           \
  X(ContainerAssignResponse, "ContainerAssignResponse")                                         \
  X(ContainerAssignForTabletRequest, "ContainerAssignForTabletRequest")                         \
  X(ContainerAssignForTabletResponse, "ContainerAssignForTabletResponse")                       \
  X(ContainerRemoveRequest, "ContainerRemoveRequest")                                           \
  X(ContainerRemoveResponse, "ContainerRemoveResponse")                                         \
  X(ContainerLookupRequest, "ContainerLookupRequest")                                           \
  X(ContainerLookupForVerificationRequest, "ContainerLookupForVerificationRequest")             \
  X(ContainerLookupForVerificationResponse, "ContainerLookupForVerificationResponse")           \
  X(ContainerLookupResponse, "ContainerLookupResponse")                                         \
  X(ContainerRootLookupRequest, "ContainerRootLookupRequest")                                   \
  X(ContainerRootLookupResponse, "ContainerRootLookupResponse")                                 \
  X(ContainerUpdateRequest, "ContainerUpdateRequest")                                           \
  X(ContainerUpdateResponse, "ContainerUpdateResponse")                                         \
  X(ContainerCorruptRequest, "ContainerCorruptRequest")                                         \
  X(ContainerCorruptResponse, "ContainerCorruptResponse")                                       \
  X(ContainerOnFileServerFailRequest, "ContainerOnFileServerFailRequest")                       \
  X(ContainerOnFileServerFailResponse, "ContainerOnFileServerFailResponse")                     \
  X(ContainerChooseCopyRequest, "ContainerChooseCopyRequest")                                   \
  X(ContainerChooseCopyResponse, "ContainerChooseCopyResponse")                                 \
  X(ActiveMasterInfo, "ActiveMasterInfo")                                                       \
  X(BlacklistAddRequest, "BlacklistAddRequest")                                                 \
  X(BlacklistAddResponse, "BlacklistAddResponse")                                               \
  X(BlacklistListRequest, "BlacklistListRequest")                                               \
  X(BlacklistListResponse, "BlacklistListResponse")                                             \
  X(BlacklistedAeMsg, "BlacklistedAeMsg")                                                       \
  X(VirtualIPInfo, "VirtualIPInfo")                                                             \
  X(FileServerContainerCommands, "FileServerContainerCommands")                                 \
  X(FileServerProperties, "FileServerProperties")                                               \
  X(StoragePoolProperties, "StoragePoolProperties")                                             \
  X(FileServerCommand, "FileServerCommand")                                                     \
  X(FSVolumeCreateSnapshot, "FSVolumeCreateSnapshot")                                           \
  X(FSVolumeCreateSnapshotList, "FSVolumeCreateSnapshotList")                                   \
  X(FSContainerNotReady, "FSContainerNotReady")                                                 \
  X(FSContainerInvalid, "FSContainerInvalid")                                                   \
  X(FSMasterForContainer, "FSMasterForContainer")                                               \
  X(FSMasterForContainerInfo, "FSMasterForContainerInfo")                                       \
  X(FSMasterForContainerOnStoragePool, "FSMasterForContainerOnStoragePool")                     \
  X(FSContainerDel, "FSContainerDel")                                                           \
  X(FSSContainerDel, "FSSContainerDel")                                                         \
  X(FileServerUpdateEpochRequest, "FileServerUpdateEpochRequest")                               \
  X(FileServerUpdateEpochResponse, "FileServerUpdateEpochResponse")                             \
  X(FileServerContainerOnFileServerFailRequest, "FileServerContainerOnFileServerFailRequest")   \
  X(FileServerContainerOnFileServerFailResponse, "FileServerContainerOnFileServerFailResponse") \
  X(FileServerHeartbeatStats, "FileServerHeartbeatStats")                                       \
  X(FileServerRegisterRequest, "FileServerRegisterRequest")                                     \
  X(FileServerRegisterResponse, "FileServerRegisterResponse")                                   \
  X(FileServerUnRegisterRequest, "FileServerUnRegisterRequest")                                 \
  X(FileServerUnRegisterResponse, "FileServerUnRegisterResponse")                               \
  X(FSReconnectToRequest, "FSReconnectToRequest")                                               \
  X(FSReconnectToResponse, "FSReconnectToResponse")                                             \
  X(ContainerUsage, "ContainerUsage")                                                           \
  X(ContainerUsageList, "ContainerUsageList")                                                   \
  X(FileServerContainerResync, "FileServerContainerResync")                                     \
  X(ContainerResyncCompleteInfo, "ContainerResyncCompleteInfo")                                 \
  X(FileServerContainerResyncCompleteOnStoragePool,                                             \
    "FileServerContainerResyncCompleteOnStoragePool")                                           \
  X(FileServerContainerResyncComplete, "FileServerContainerResyncComplete")                     \
  X(FileServerContainerResyncList, "FileServerContainerResyncList")                             \
  X(ContainerBecomeMasterInfo, "ContainerBecomeMasterInfo")                                     \
  X(FileServerContainerBecomeMasterCompleteOnStoragePool,                                       \
    "FileServerContainerBecomeMasterCompleteOnStoragePool")                                     \
  X(FileServerBecomeMasterResponse, "FileServerBecomeMasterResponse")                           \
  X(FileServerBecomeMasterList, "FileServerBecomeMasterList")                                   \
  X(ContainerReconnectInfo, "ContainerReconnectInfo")                                           \
  X(FileServerContainerReconnectCompleteOnStoragePool,                                          \
    "FileServerContainerReconnectCompleteOnStoragePool")                                        \
  X(FileServerReconnectResponse, "FileServerReconnectResponse")                                 \
  X(FileServerReconnectList, "FileServerReconnectList")                                         \
  X(FileServerStaleMsg, "FileServerStaleMsg")                                                   \
  X(FileServerStaleContainersOnStoragePool, "FileServerStaleContainersOnStoragePool")           \
  X(FileServerStaleResponse, "FileServerStaleResponse")                                         \
  X(FileServerStaleList, "FileServerStaleList")                                                 \
  X(FileServerHeartbeatRequest, "FileServerHeartbeatRequest")                                   \
  X(FileServerHeartbeatResponse, "FileServerHeartbeatResponse")                                 \
  X(FileServerContainerReportRequest, "FileServerContainerReportRequest")                       \
  X(FileServerContainerReportRequest_Container, "FileServerContainerReportRequest.Container")   \
  X(FileServerContainerReportRequest_SnapshotContainer,                                         \
    "FileServerContainerReportRequest.SnapshotContainer")                                       \
  X(FileServerContainerReportResponse, "FileServerContainerReportResponse")                     \
  X(FileServerCompleteRWListRequest, "FileServerCompleteRWListRequest")                         \
  X(FileServerCompleteRWListResponse, "FileServerCompleteRWListResponse")                       \
  X(SnapshotContainerMap, "SnapshotContainerMap")                                               \
  X(ContainerMap, "ContainerMap")                                                               \
  X(FileServerSnapshotCidMapsRequest, "FileServerSnapshotCidMapsRequest")                       \
  X(FileServerSnapshotCidMapsResponse, "FileServerSnapshotCidMapsResponse")                     \
  X(FileServerReadwriteCidMapsRequest, "FileServerReadwriteCidMapsRequest")                     \
  X(FileServerReadwriteCidMapsResponse, "FileServerReadwriteCidMapsResponse")                   \
  X(FileServerSnapshotListRequest, "FileServerSnapshotListRequest")                             \
  X(FileServerSnapshotListResponse, "FileServerSnapshotListResponse")                           \
  X(FileServerVolumeListRequest, "FileServerVolumeListRequest")                                 \
  X(FileServerVolumeListResponse, "FileServerVolumeListResponse")                               \
  X(FileServerMoveRequest, "FileServerMoveRequest")                                             \
  X(FileServerMoveResponse, "FileServerMoveResponse")                                           \
  X(FileServerModifyRequest, "FileServerModifyRequest")                                         \
  X(FileServerModifyResponse, "FileServerModifyResponse")                                       \
  X(FileServerAllowIntoClusterRequest, "FileServerAllowIntoClusterRequest")                     \
  X(FileServerAllowIntoClusterResponse, "FileServerAllowIntoClusterResponse")                   \
  X(FileServerMarkMaintenanceRequest, "FileServerMarkMaintenanceRequest")                       \
  X(FileServerMarkMaintenanceResponse, "FileServerMarkMaintenanceResponse")                     \
  X(FileServerActiveContainerReportRequest, "FileServerActiveContainerReportRequest")           \
  X(FileServerActiveContainerReportRequest_Container,                                           \
    "FileServerActiveContainerReportRequest.Container")                                         \
  X(FileServerActiveContainerReportRequest_ActiveContainersOnStoragePool,                       \
    "FileServerActiveContainerReportRequest.ActiveContainersOnStoragePool")                     \
  X(FileServerActiveContainerReportRequest_SnapshotContainer,                                   \
    "FileServerActiveContainerReportRequest.SnapshotContainer")                                 \
  X(FileServerActiveContainerReportRequest_SnapshotContainersOnStoragePool,                     \
    "FileServerActiveContainerReportRequest.SnapshotContainersOnStoragePool")                   \
  X(FileServerActiveContainerReportResponse, "FileServerActiveContainerReportResponse")         \
  X(FileServerLookupRequest, "FileServerLookupRequest")                                         \
  X(FileServerLookupResponse, "FileServerLookupResponse")                                       \
  X(FileServerListRequest, "FileServerListRequest")                                             \
  X(FileServerInfo, "FileServerInfo")                                                           \
  X(FileServerListResponse, "FileServerListResponse")                                           \
  X(FileServerRemoveRequest, "FileServerRemoveRequest")                                         \
  X(FileServerRemoveResponse, "FileServerRemoveResponse")                                       \
  X(FileServerContainerWorkUnitsInfo, "FileServerContainerWorkUnitsInfo")                       \
  X(ClusterProperties, "ClusterProperties")                                                     \
  X(VolumeProperties, "VolumeProperties")                                                       \
  X(MirrorInfo, "MirrorInfo")                                                                   \
  X(SnapshotPolicy, "SnapshotPolicy")                                                           \
  X(ReplicationPolicy, "ReplicationPolicy")                                                     \
  X(VolumeTopology, "VolumeTopology")                                                           \
  X(VolumeReplicationInfo, "VolumeReplicationInfo")                                             \
  X(VolumeInfo, "VolumeInfo")                                                                   \
  X(VolumeTableId, "VolumeTableId")                                                             \
  X(VolumeQuotaInfo, "VolumeQuotaInfo")                                                         \
  X(VolumeCreateRequest, "VolumeCreateRequest")                                                 \
  X(VolumeCreateResponse, "VolumeCreateResponse")                                               \
  X(VolumeRemoveRequest, "VolumeRemoveRequest")                                                 \
  X(VolumeRemoveResponse, "VolumeRemoveResponse")                                               \
  X(VolumeUpdateRequest, "VolumeUpdateRequest")                                                 \
  X(VolumeUpdateResponse, "VolumeUpdateResponse")                                               \
  X(VolumeMountRequest, "VolumeMountRequest")                                                   \
  X(VolumeMountResponse, "VolumeMountResponse")                                                 \
  X(VolumeUnMountRequest, "VolumeUnMountRequest")                                               \
  X(VolumeUnMountResponse, "VolumeUnMountResponse")                                             \
  X(VolumeShowMountsRequest, "VolumeShowMountsRequest")                                         \
  X(VolumeShowMountsResponse, "VolumeShowMountsResponse")                                       \
  X(VolumePropertiesLookupRequest, "VolumePropertiesLookupRequest")                             \
  X(VolumePropertiesLookupResponse, "VolumePropertiesLookupResponse")                           \
  X(VolumeLookupRequest, "VolumeLookupRequest")                                                 \
  X(VolumeLookupResponse, "VolumeLookupResponse")                                               \
  X(VolumeListRequest, "VolumeListRequest")                                                     \
  X(VolumeListResponse, "VolumeListResponse")                                                   \
  X(VolumeContainersMapRequest, "VolumeContainersMapRequest")                                   \
  X(VolumeContainersMapResponse, "VolumeContainersMapResponse")                                 \
  X(VolumeMoveRequest, "VolumeMoveRequest")                                                     \
  X(VolumeMoveResponse, "VolumeMoveResponse")                                                   \
  X(VolumeRenameRequest, "VolumeRenameRequest")                                                 \
  X(VolumeRenameResponse, "VolumeRenameResponse")                                               \
  X(VolumePutInGfsckRequest, "VolumePutInGfsckRequest")                                         \
  X(VolumePutInGfsckResponse, "VolumePutInGfsckResponse")                                       \
  X(VolumeRemoveFromGfsckRequest, "VolumeRemoveFromGfsckRequest")                               \
  X(VolumeRemoveFromGfsckResponse, "VolumeRemoveFromGfsckResponse")                             \
  X(AeKey, "AeKey")                                                                             \
  X(AeProperties, "AeProperties")                                                               \
  X(AeLookupRequest, "AeLookupRequest")                                                         \
  X(AeLookupResponse, "AeLookupResponse")                                                       \
  X(AeModifyRequest, "AeModifyRequest")                                                         \
  X(AeModifyResponse, "AeModifyResponse")                                                       \
  X(PolicyRule, "PolicyRule")                                                                   \
  X(PolicyRule_RetainPeriod, "PolicyRule.RetainPeriod")                                         \
  X(Policy, "Policy")                                                                           \
  X(SchedulePolicyProcRequest, "SchedulePolicyProcRequest")                                     \
  X(SchedulePolicyProcResponse, "SchedulePolicyProcResponse")                                   \
  X(PolicyVolumeMapping, "PolicyVolumeMapping")                                                 \
  X(SnapshotInfo, "SnapshotInfo")                                                               \
  X(SnapshotTableId, "SnapshotTableId")                                                         \
  X(SnapshotCreateRequest, "SnapshotCreateRequest")                                             \
  X(SnapshotCreateResponse, "SnapshotCreateResponse")                                           \
  X(SnapshotRemoveRequest, "SnapshotRemoveRequest")                                             \
  X(SnapshotLookupRequest, "SnapshotLookupRequest")                                             \
  X(SnapshotLookupResponse, "SnapshotLookupResponse")                                           \
  X(SnapshotRemoveResponse, "SnapshotRemoveResponse")                                           \
  X(SnapshotListRequest, "SnapshotListRequest")                                                 \
  X(SnapshotListResponse, "SnapshotListResponse")                                               \
  X(SnapshotContainersMapRequest, "SnapshotContainersMapRequest")                               \
  X(SnapshotContainersMapResponse, "SnapshotContainersMapResponse")                             \
  X(SnapshotUpdateRequest, "SnapshotUpdateRequest")                                             \
  X(SnapshotUpdateResponse, "SnapshotUpdateResponse")                                           \
  X(SnapshotsPreserveRequest, "SnapshotsPreserveRequest")                                       \
  X(SnapshotsPreserveResponse, "SnapshotsPreserveResponse")                                     \
  X(SnapshotCreateInitRequest, "SnapshotCreateInitRequest")                                     \
  X(SnapshotCreateInitResponse, "SnapshotCreateInitResponse")                                   \
  X(SnapshotCreateAllocCidsRequest, "SnapshotCreateAllocCidsRequest")                           \
  X(SnapshotCreateAllocCidsResponse, "SnapshotCreateAllocCidsResponse")                         \
  X(SnapshotCreateDoneRequest, "SnapshotCreateDoneRequest")                                     \
  X(SnapshotCreateDoneResponse, "SnapshotCreateDoneResponse")                                   \
  X(VolumeInfoSummary, "VolumeInfoSummary")                                                     \
  X(ClusterInfoRequest, "ClusterInfoRequest")                                                   \
  X(ClusterInfoResponse, "ClusterInfoResponse")                                                 \
  X(ClusterTopologyRequest, "ClusterTopologyRequest")                                           \
  X(ClusterTopologyResponse, "ClusterTopologyResponse")                                         \
  X(ChangeLogLevelRequest, "ChangeLogLevelRequest")                                             \
  X(ChangeLogLevelResponse, "ChangeLogLevelResponse")                                           \
  X(CountProtobuf, "CountProtobuf")                                                             \
  X(MutableConfigValue, "MutableConfigValue")                                                   \
  X(CLDBConfigValue, "CLDBConfigValue")                                                         \
  X(CLDBConfig, "CLDBConfig")                                                                   \
  X(CLDBConfigParams, "CLDBConfigParams")                                                       \
  X(CLDBConfigParams_CLDBConfigParam, "CLDBConfigParams.CLDBConfigParam")                       \
  X(CLDBConfigRequest, "CLDBConfigRequest")                                                     \
  X(CLDBConfigResponse, "CLDBConfigResponse")                                                   \
  X(AlarmLookupRequest, "AlarmLookupRequest")                                                   \
  X(AlarmLookupResponse, "AlarmLookupResponse")                                                 \
  X(AlarmAddRequest, "AlarmAddRequest")                                                         \
  X(AlarmAddResponse, "AlarmAddResponse")                                                       \
  X(AlarmViewRequest, "AlarmViewRequest")                                                       \
  X(AlarmViewResponse, "AlarmViewResponse")                                                     \
  X(AlarmDeleteRequest, "AlarmDeleteRequest")                                                   \
  X(AlarmDeleteResponse, "AlarmDeleteResponse")                                                 \
  X(AlarmEditRequest, "AlarmEditRequest")                                                       \
  X(AlarmEditResponse, "AlarmEditResponse")                                                     \
  X(AlarmUpdateRequest, "AlarmUpdateRequest")                                                   \
  X(AlarmUpdateResponse, "AlarmUpdateResponse")                                                 \
  X(ClusterUpgradeRequest, "ClusterUpgradeRequest")                                             \
  X(ClusterUpgradeResponse, "ClusterUpgradeResponse")                                           \
  X(DumpInfoRequest, "DumpInfoRequest")                                                         \
  X(FileServerPendingWork, "FileServerPendingWork")                                             \
  X(ActiveContainerCopyReplica, "ActiveContainerCopyReplica")                                   \
  X(ActiveContainerCopyCreate, "ActiveContainerCopyCreate")                                     \
  X(ActiveContainerMove, "ActiveContainerMove")                                                 \
  X(ActiveStoragePool, "ActiveStoragePool")                                                     \
  X(ActiveContainerRoleSwitch, "ActiveContainerRoleSwitch")                                     \
  X(ActiveSplitToken, "ActiveSplitToken")                                                       \
  X(DumpInfoResponse, "DumpInfoResponse")                                                       \
  X(SecurityGetAclRequest, "SecurityGetAclRequest")                                             \
  X(SecurityGetAclResponse, "SecurityGetAclResponse")                                           \
  X(SecurityModifyAclRequest, "SecurityModifyAclRequest")                                       \
  X(SecurityModifyAclResponse, "SecurityModifyAclResponse")                                     \
  X(CLDBEvent, "CLDBEvent")                                                                     \
  X(AddVirtualIpRequest, "AddVirtualIpRequest")                                                 \
  X(AddVirtualIpResponse, "AddVirtualIpResponse")                                               \
  X(ListVirtualIpRequest, "ListVirtualIpRequest")                                               \
  X(ListVirtualIpResponse, "ListVirtualIpResponse")                                             \
  X(RemoveVirtualIpRequest, "RemoveVirtualIpRequest")                                           \
  X(RemoveVirtualIpResponse, "RemoveVirtualIpResponse")                                         \
  X(MoveVirtualIpRequest, "MoveVirtualIpRequest")                                               \
  X(MoveVirtualIpResponse, "MoveVirtualIpResponse")                                             \
  X(isCLDBMasterRequest, "isCLDBMasterRequest")                                                 \
  X(isCLDBMasterResponse, "isCLDBMasterResponse")                                               \
  X(DummyProtobuf, "DummyProtobuf")                                                             \
  X(MirrorDumpPermCheckRequest, "MirrorDumpPermCheckRequest")                                   \
  X(MirrorDumpPermCheckResponse, "MirrorDumpPermCheckResponse")                                 \
  X(MirrorStartRequest, "MirrorStartRequest")                                                   \
  X(MirrorStartResponse, "MirrorStartResponse")                                                 \
  X(MirrorStopRequest, "MirrorStopRequest")                                                     \
  X(MirrorStopResponse, "MirrorStopResponse")                                                   \
  X(MirrorDumpRestoreUpdateRequest, "MirrorDumpRestoreUpdateRequest")                           \
  X(MirrorDumpRestoreUpdateResponse, "MirrorDumpRestoreUpdateResponse")                         \
  X(MirrorDumpInitResyncRequest, "MirrorDumpInitResyncRequest")                                 \
  X(MirrorDumpInitResyncResponse, "MirrorDumpInitResyncResponse")                               \
  X(MirrorDumpGetMirrorIdRequest, "MirrorDumpGetMirrorIdRequest")                               \
  X(MirrorDumpGetMirrorIdResponse, "MirrorDumpGetMirrorIdResponse")                             \
  X(MirrorAddNewContainerListRequest, "MirrorAddNewContainerListRequest")                       \
  X(MirrorAddNewContainerListResponse, "MirrorAddNewContainerListResponse")                     \
  X(MirrorGetNewContainerListRequest, "MirrorGetNewContainerListRequest")                       \
  X(MirrorGetNewContainerListResponse, "MirrorGetNewContainerListResponse")                     \
  X(DialHomeConfig, "DialHomeConfig")                                                           \
  X(DialHomeLastDialedRequest, "DialHomeLastDialedRequest")                                     \
  X(DialHomeLastDialedResponse, "DialHomeLastDialedResponse")                                   \
  X(DialHomeSuccessfulAckRequest, "DialHomeSuccessfulAckRequest")                               \
  X(DialHomeSuccessfulAckResponse, "DialHomeSuccessfulAckResponse")                             \
  X(DialHomeEnableRequest, "DialHomeEnableRequest")                                             \
  X(DialHomeEnableResponse, "DialHomeEnableResponse")                                           \
  X(DialHomeStatusRequest, "DialHomeStatusRequest")                                             \
  X(DialHomeStatusResponse, "DialHomeStatusResponse")                                           \
  X(ContainerRemoveInvalidReplicaRequest, "ContainerRemoveInvalidReplicaRequest")               \
  X(ContainerRemoveInvalidReplicaResponse, "ContainerRemoveInvalidReplicaResponse")             \
  X(ContainerForceMasterRequest, "ContainerForceMasterRequest")                                 \
  X(ContainerForceMasterResponse, "ContainerForceMasterResponse")                               \
  X(ContainerSwitchMasterRequest, "ContainerSwitchMasterRequest")                               \
  X(ContainerSwitchMasterResponse, "ContainerSwitchMasterResponse")                             \
  X(ContainerMoveReplicaRequest, "ContainerMoveReplicaRequest")                                 \
  X(ContainerMoveReplicaResponse, "ContainerMoveReplicaResponse")                               \
  X(VerifyVornUserUidRequest, "VerifyVornUserUidRequest")                                       \
  X(VerifyVornUserUidResponse, "VerifyVornUserUidResponse")                                     \
  X(ResourceUsageLimit, "ResourceUsageLimit")                                                   \
  X(RLimitRequest, "RLimitRequest")                                                             \
  X(RLimitDiskUsage, "RLimitDiskUsage")                                                         \
  X(RLimitResponse, "RLimitResponse")                                                           \
  X(DbNodeStats, "DbNodeStats")                                                                 \
  X(DbStats, "DbStats")                                                                         \
  X(TabletInfo, "TabletInfo")                                                                   \
  X(TabletInfoRequest, "TabletInfoRequest")                                                     \
  X(TabletInfoResponse, "TabletInfoResponse")                                                   \
  X(GetServerKeyRequest, "GetServerKeyRequest")                                                 \
  X(GetServerKeyResponse, "GetServerKeyResponse")                                               \
  X(GetServerTicketRequest, "GetServerTicketRequest")                                           \
  X(GetServerTicketResponse, "GetServerTicketResponse")

struct NameCase {
  std::string type_name;
  const char* message;
};

#define NAME_CASE(cls, name) {cls::default_instance().GetTypeName(), name},
const NameCase kNames[] = {CLDB_MESSAGES(NAME_CASE)};
#undef NAME_CASE

TEST(CldbNamesTest, EveryMessageReportsItsFullName) {
  EXPECT_EQ(292u, sizeof(kNames) / sizeof(kNames[0]));
  for (const NameCase& c : kNames) {
    EXPECT_EQ(std::string("vorn.fs.cldb.") + c.message, c.type_name);
  }
}

TEST(CldbNamesTest, NestedMessagesJoinTheirNamesWithADot) {
  EXPECT_EQ("vorn.fs.cldb.PolicyRule.RetainPeriod", PolicyRule::RetainPeriod().GetTypeName());
  EXPECT_EQ("vorn.fs.cldb.CLDBConfigParams.CLDBConfigParam",
            CLDBConfigParams_CLDBConfigParam().GetTypeName());
  EXPECT_EQ("vorn.fs.cldb.FileServerContainerReportRequest.Container",
            FileServerContainerReportRequest::Container().GetTypeName());
  EXPECT_EQ(
      "vorn.fs.cldb.FileServerActiveContainerReportRequest.SnapshotContainersOnStoragePool",
      FileServerActiveContainerReportRequest::SnapshotContainersOnStoragePool().GetTypeName());
}

// An absent message field reads as the default instance of its type, which
// also pins the type the field was declared with.
TEST(CldbNamesTest, AbsentMessageFieldsReadTheirTypesDefaultInstance) {
  ContainerInfo info;
  EXPECT_EQ(&vorn::fs::Server::default_instance(), &info.master());
  ContainerLookupRequest lookup;
  EXPECT_EQ(&vorn::fs::CredentialsMsg::default_instance(), &lookup.creds());
  const GetServerKeyResponse& key = GetServerKeyResponse::default_instance();
  EXPECT_EQ(&vorn::fs::Key::default_instance(), &key.serverkey());
  EXPECT_EQ(&vorn::fs::TicketAndKey::default_instance(),
            &GetServerTicketResponse::default_instance().serverticket());
  DumpInfoResponse dump;
  EXPECT_EQ(&DiskBalancerMetrics::default_instance(), &dump.disk_balancer_metrics());
  EXPECT_EQ(&RereplicationMetrics::default_instance(), &dump.rereplication_metrics());
  EXPECT_EQ(&ContainerInfo::default_instance(), &dump.container_info());
  FileServerCommand command;
  EXPECT_EQ(&VolumeInfo::default_instance(), &command.volume_info());
  EXPECT_EQ(&vorn::fs::FSVolumeProperties::default_instance(), &command.volume_properties());
  EXPECT_FALSE(command.has_volume_info());
}

}  // namespace
}  // namespace cldb
}  // namespace fs
}  // namespace vorn
