// The CLDB queries of the container cache besides container and volume
// look-ups. They share the CLDB rotation, but each keeps its own rule for
// how long to go on: see RunQuery.
#include <string>

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/cidcache.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/thread.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccaller.h"

VORN_TRACE_FILE(vorn::fs::FileId::Cidcache, vorn::fs::TraceModule::Cidcache);

namespace vorn {
namespace fs {

namespace {

const char* QueryName(int q) {
  static const char* const kNames[] = {"ClusterInfoRequest", "VolumePropertiesLookupRequest",
                                       "SnapshotRemove", "GetContainerInfo"};
  return kNames[q];
}

template <typename T>
int StatusOf(const google::protobuf::MessageLite& m) {
  return static_cast<const T&>(m).status();
}

}  // namespace

// One query's calls. Ticket errors end every query at once. The rules that
// differ: the volume-properties query tries each CLDB once without waiting
// on a soft mount; cluster information and volume properties take 3 as a
// reason to move to another CLDB and 119 as final, while snapshot removal
// and container look-ups wait and ask the same CLDB again on 3 and 119. On
// a soft mount the others make one call.
int CidCache::RunQuery(Query q, uint16_t proc, const google::protobuf::MessageLite& req,
                       google::protobuf::MessageLite* resp,
                       int (*statusOf)(const google::protobuf::MessageLite&)) {
  const char* name = QueryName(static_cast<int>(q));
  const bool triesEach = q == Query::VolMntPnt;
  const bool retriesHere = q == Query::SnapshotRemove || q == Query::ContainerInfo;
  int tries = 0;
  bool allTried = false;
  int index = GetCurCldb();
  int result = 0;
  // Moves on; false when the query stops instead (soft mount, all tried).
  auto rotate = [&](bool orStop) {
    ++tries;
    allTried = MoveToNextCldb(&index);
    if (orStop && allTried && !IsHardMount()) return false;
    CldbFastBackoff(allTried, tries, IsHardMount());
    return true;
  };
  auto goOn = [&]() { return IsHardMount() || (triesEach && !allTried); };
  for (;;) {
    RpcBinding* cldb = CldbAt(index);
    if (!cldb) {
      VORN_TRACE(TraceLevel::Error, "%s: no CLDB to ask", name);
      return ErrNoServer;
    }
    resp->Clear();
    int rc = caller_->Call(cldb, kCldbProg, proc, req, resp);
    if (rc == ErrNoTicket || rc == ErrInvalidTicket) {
      VORN_TRACE(TraceLevel::Error,
                 rc == ErrNoTicket ? "%s failed since there is no ticket to reach CLDB. Use "
                                     "vornlogin to obtain a ticket and retry"
                                   : "%s failed due to an invalid ticket to reach CLDB. Use "
                                     "vornlogin to obtain a ticket and retry",
                 name);
      return rc;
    }
    int status = rc == 0 ? statusOf(*resp) : 0;
    if (rc == 0 && status == ErrNoMaster && !g_SoftMount.load()) hardMount_.store(true);
    if (rc != 0 || (status == ErrReadOnly) || (status == ErrNoMaster && !retriesHere)) {
      result = rc != 0 ? rc : status;
      VORN_TRACE(TraceLevel::Error, "%s failed, error %s(%lld)", name, ErrorString(result),
                 static_cast<long long>(result));
      if (triesEach && !IsHardMount() && (rc != 0 || status == ErrReadOnly)) {
        allTried = MoveToNextCldb(&index);  // no wait: the next CLDB at once
      } else if (!rotate(q == Query::ClusterInfo || triesEach)) {
        break;
      }
      if (q == Query::ClusterInfo) index = GetCurCldb();
      if (goOn()) continue;
      break;
    }
    if (retriesHere && (status == ErrNoMaster || status == ErrServerRetry)) {
      result = status;
      VORN_TRACE(TraceLevel::Debug, "%s: cldb says try-again with errno %lld", name,
                 static_cast<long long>(status));
      ++tries;
      CldbBackoff(tries, IsHardMount());
      index = GetCurCldb();
      if (IsHardMount()) continue;
      break;
    }
    result = status;
    if (status == 0) SetLastGoodCldb(index);
    break;
  }
  if (result != 0) {
    VORN_TRACE(TraceLevel::Error, "%s failed, cldb returned error %s(%lld)", name,
               ErrorString(result), static_cast<long long>(result));
  }
  return result;
}

void CidCache::GetClusterInfo(cldb::ClusterInfoResponse* resp) {
  if (!resp) return;
  cldb::ClusterInfoRequest req;
  FillRequestCreds(req.mutable_creds());
  RunQuery(Query::ClusterInfo, cldb::ClusterInfoProc, req, resp,
           &StatusOf<cldb::ClusterInfoResponse>);
}

bool CidCache::GetZkConnectString(std::string* out) {
  cldb::ClusterInfoResponse resp;
  GetClusterInfo(&resp);
  if (resp.status() != 0 || !resp.has_zk_connect_string()) return false;
  *out = resp.zk_connect_string();
  return true;
}

void CidCache::GetClusterCapacity(uint64_t* capacity, uint64_t* used) {
  if (!capacity && !used) return;
  cldb::ClusterInfoResponse resp;
  GetClusterInfo(&resp);
  if (resp.status() != 0) return;
  if (capacity && resp.has_capacity_mb()) *capacity = resp.capacity_mb() << 20;
  if (used && resp.has_used_mb()) *used = resp.used_mb() << 20;
}

int CidCache::GetVolMntPnt(uint32_t volumeId, FidMsg* fid, bool* isRoot) {
  cldb::VolumePropertiesLookupRequest req;
  req.set_volume_id(static_cast<int32_t>(volumeId));
  FillRequestCreds(req.mutable_creds());
  cldb::VolumePropertiesLookupResponse resp;
  int r = RunQuery(Query::VolMntPnt, cldb::VolumePropertiesLookupProc, req, &resp,
                   &StatusOf<cldb::VolumePropertiesLookupResponse>);
  if (r != 0) return r;
  const cldb::VolumeProperties& p = resp.volume_properties();
  if (!p.mounted()) {
    VORN_TRACE(TraceLevel::Error, "VolumePropertiesLookupRequest: volume %llu is not mounted",
               static_cast<unsigned long long>(volumeId));
    return kNotMounted;
  }
  *fid = p.mount_point_fid();
  *isRoot = p.volume_name() == kClusterRootVolume;
  return 0;
}

int CidCache::SnapshotRemove(uint32_t snapshotId, const CredentialsMsg& creds) {
  cldb::SnapshotRemoveRequest req;
  req.set_snapshot_id(static_cast<int32_t>(snapshotId));
  *req.mutable_creds() = creds;
  cldb::SnapshotRemoveResponse resp;
  return RunQuery(Query::SnapshotRemove, cldb::SnapshotRemoveProc, req, &resp,
                  &StatusOf<cldb::SnapshotRemoveResponse>);
}

int CidCache::GetContainerInfo(const uint32_t* cids, uint32_t count,
                               cldb::ContainerLookupResponse* resp) {
  resp->Clear();
  cldb::ContainerLookupRequest req;
  for (uint32_t i = 0; i < count; ++i) req.add_cids(static_cast<int32_t>(cids[i]));
  FillRequestCreds(req.mutable_creds());
  return RunQuery(Query::ContainerInfo, cldb::ContainerLookupProc, req, resp,
                  &StatusOf<cldb::ContainerLookupResponse>);
}

}  // namespace fs
}  // namespace vorn
