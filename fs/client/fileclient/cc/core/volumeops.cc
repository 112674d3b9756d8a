// Operations on volumes and containers as such: mounts, volume links, the
// full path of a fid across mount points, snapshots and container sizes.
// Every file-server call runs the client's call discipline; the CLDB
// questions go through the container cache.
#include <sys/time.h>

#include <cstdint>
#include <string>

#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/time.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/fileserver_replies.h"
#include "fs/proto/verifiers.h"

VORN_TRACE_FILE(vorn::fs::FileId::Client, vorn::fs::TraceModule::Client);

namespace vorn {
namespace fs {

namespace {

constexpr uint32_t kVolLinkMode = 0666;

unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }
long long L(int64_t v) { return static_cast<long long>(v); }

// Fills creds for userName, or for the calling thread without one. False
// when the name does not resolve (AddCredentials has said so): the caller
// fails before sending, since empty credentials read as uid 0.
bool CredsFor(const char* userName, CredentialsMsg* creds, SetattrMsg* attr) {
  return AddCredentials(creds, userName, attr) == 0;
}

uint64_t NewSnapshotVerifier() {
  struct timeval tv;
  port::GetTimeOfDay(&tv);
  return MakeSnapshotVerifier(static_cast<uint32_t>(tv.tv_sec), static_cast<uint32_t>(tv.tv_usec));
}

}  // namespace

int VrnClient::MountVolume(const FidMsg& parent, const char* name, const char* mountPath,
                           const char* volumeName, const char* userName, uint32_t mode) {
  if (!name || !volumeName) return ErrInvalid;
  VolMountRequest req;
  *req.mutable_parent_fid() = parent;
  req.set_name(name);
  req.set_volume_name(volumeName);
  if (mountPath) req.set_mount_path(mountPath);
  req.set_need_attr(true);
  req.mutable_sattr()->set_mode(mode);
  // The mount point belongs to the user it is made for.
  if (!CredsFor(userName, req.mutable_creds(), req.mutable_sattr())) return ErrInvalid;
  VolMountResponse resp;
  int rc = CallFileServer(kFileServerProg, VolMountProc, parent, true, req, &resp);
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error,
               "Volume mount failed for volume %s, Path %s, error %lld, for parent fid "
               "%llu.%llu.%llu",
               volumeName, mountPath ? mountPath : "", L(rc), U(parent.cid()), U(parent.cinum()),
               U(parent.uniq()));
  }
  return rc;
}

int VrnClient::UnmountVolume(const FidMsg& parent, const char* name, const char* volumeName,
                             const char* userName) {
  if (!name) return ErrInvalid;
  VolUnmountRequest req;
  *req.mutable_parent_fid() = parent;
  req.set_name(name);
  if (!CredsFor(userName, req.mutable_creds(), nullptr)) return ErrInvalid;
  VolUnmountResponse resp;
  int rc = CallFileServer(kFileServerProg, VolUnmountProc, parent, true, req, &resp);
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error,
               "Unmount volume failed, could not unmount volume DirEntry %s, error %s(%lld), for "
               "parent fid %llu.%llu.%llu",
               name, ErrorString(rc), L(rc), U(parent.cid()), U(parent.cinum()), U(parent.uniq()));
    return rc;
  }
  // The volume's root may now be reached another way, or not at all.
  if (volumeName) cidCache_.RemoveVolume(volumeName);
  return 0;
}

int VrnClient::createVolLink(const char* volumeName, const FidMsg& parent, const char* name,
                             bool writeable, bool flag4) {
  if (!name || !volumeName) return ErrInvalid;
  VolLinkAddRequest req;
  *req.mutable_parent_fid() = parent;
  req.set_volume_name(volumeName);
  req.set_name(name);
  req.set_need_attr(true);
  SetattrMsg* sattr = req.mutable_sattr();
  VolLinkAttrMsg* link = sattr->mutable_vol_link_attr();
  link->set_vtype(writeable ? VolLinkWriteable : VolLinkMirror);
  link->set_opt_flag_4(flag4);
  // A link is the cluster's, not the calling user's: it is owned by the
  // process's default identity whoever asks.
  DefaultCredentialsPtr defaults = GetDefaultCredentials();
  sattr->set_mode(kVolLinkMode);
  sattr->set_uid(defaults->uid);
  sattr->set_gid(defaults->gid);
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  VolLinkAddResponse resp;
  int rc = CallFileServer(kFileServerProg, VolLinkAddProc, parent, true, req, &resp);
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error,
               "createVolLink failed for VolLink %s, error %s(%lld) for fid %llu.%llu.%llu", name,
               ErrorString(rc), L(rc), U(parent.cid()), U(parent.cinum()), U(parent.uniq()));
  }
  return rc;
}

int VrnClient::deleteVolLink(const FidMsg& parent, const char* name) {
  if (!name) return ErrInvalid;
  VolLinkRemoveRequest req;
  *req.mutable_parent_fid() = parent;
  req.set_name(name);
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  VolLinkRemoveResponse resp;
  int rc = CallFileServer(kFileServerProg, VolLinkRemoveProc, parent, true, req, &resp);
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error,
               "deleteVolLink failed for VolLink %s, error %s(%lld) for fid %llu.%llu.%llu", name,
               ErrorString(rc), L(rc), U(parent.cid()), U(parent.cinum()), U(parent.uniq()));
  }
  return rc;
}

int VrnClient::GetMountPath(const FidMsg& fid, const char* userName, std::string* path) {
  GetPathForFidRequest req;
  if (!CredsFor(userName, req.mutable_creds(), nullptr)) return ErrInvalid;
  FidMsg cur = fid;
  std::string built;
  // Each pass climbs one volume; a volume mounted inside itself (or any
  // cycle of mount points) would otherwise climb for ever.
  for (int level = 0; level < kMaxMountLevels; ++level) {
    VORN_TRACE(TraceLevel::Debug, "GetMountPath cid %llu cnum %lld uniq %lld fid = %llu.%llu.%llu",
               U(fid.cid()), L(fid.cinum()), L(fid.uniq()), U(cur.cid()), U(cur.cinum()),
               U(cur.uniq()));
    *req.mutable_fid() = cur;
    GetPathForFidResponse resp;
    int rc = CallFileServer(kFileServerProg, GetPathForFidProc, cur, false, req, &resp);
    VORN_TRACE(TraceLevel::Debug, "MakeRpcCall returns: %lld", L(rc));
    if (rc != 0) return rc;
    const std::string& part = resp.path();
    if (part.size() > kMaxMountPathLen - built.size()) {
      VORN_TRACE(TraceLevel::Error, "mount path longer than %lld characters",
                 L(kMaxMountPathLen + 1));
      return ErrNameTooLong;
    }
    built.insert(0, part);
    VORN_TRACE(TraceLevel::Debug, "Calling GetVolumeMountPoint: mntPath=%s, volid=%llu",
               built.c_str(), U(resp.volume_id()));
    FidMsg mountPoint;
    bool isRoot = false;
    rc = cidCache_.GetVolMntPnt(resp.volume_id(), &mountPoint, &isRoot);
    VORN_TRACE(TraceLevel::Debug, "GetVolumeMountPoint returns: %lld", L(rc));
    if (rc != 0) {
      VORN_TRACE(TraceLevel::Error,
                 "could not get mount-point of volid %llu, status %lld fid %llu.%llu.%llu",
                 U(resp.volume_id()), L(rc), U(cur.cid()), U(cur.cinum()), U(cur.uniq()));
      return rc;
    }
    if (isRoot) {
      *path = built;
      return 0;
    }
    cur = mountPoint;
  }
  VORN_TRACE(TraceLevel::Error,
             "GetMountPath of fid %llu.%llu.%llu: the root volume is not reached after %lld "
             "volumes",
             U(fid.cid()), U(fid.cinum()), U(fid.uniq()), L(kMaxMountLevels));
  return ErrIo;
}

int VrnClient::CreateSnapshotForUser(const char* volumeName, uint32_t volumeId, uint32_t cid,
                                     const char* snapshotName, bool flag, const char* userName) {
  CredentialsMsg creds;
  if (!CredsFor(userName, &creds, nullptr)) return ErrInvalid;
  return createSnapshot(this, volumeName, volumeId, cid, snapshotName, flag, creds);
}

int createSnapshot(VrnClient* client, const char* volumeName, uint32_t volumeId, uint32_t cid,
                   const char* snapshotName, bool flag, const CredentialsMsg& creds) {
  if (!client || !snapshotName) return ErrInvalid;
  const char* vol = volumeName ? volumeName : "";
  FidMsg fid;
  fid.set_cid(cid);
  fid.set_cinum(0);
  fid.set_uniq(0);
  SnapVolumeV2Request req;
  req.set_volume_id(volumeId);
  req.set_snapshot_name(snapshotName);
  req.set_cid(cid);
  SetSnapshotOption(&req, flag);
  // Made once: every resend of this create carries the same verifier.
  req.set_verifier(NewSnapshotVerifier());
  *req.mutable_creds() = creds;
  SnapshotCreateCheck check(req.verifier());
  int rc;
  for (;;) {
    SnapVolumeResponse resp;
    rc = client->CallFileServer(kFileServerProg, SnapVolumeV2Proc, fid, true, req, &resp);
    if (rc != ErrExists) break;
    const bool hasVerifier = resp.has_snapshot_info() && resp.snapshot_info().has_verifier();
    const bool own = hasVerifier && resp.snapshot_info().verifier() == req.verifier();
    const bool incomplete = own && resp.snapshot_info().create_incomplete();
    SnapshotCreateCheck::Step step = check.OnReply(resp);
    if (!hasVerifier) {
      VORN_TRACE(TraceLevel::Debug,
                 "createSnapshot volume %s snapshot %s : failed with EEXIST, and verifier missing",
                 vol, snapshotName);
    } else if (!own) {
      VORN_TRACE(TraceLevel::Debug,
                 "createSnapshot volume %s snapshot %s : failed with EEXIST, and verifier "
                 "mismatches",
                 vol, snapshotName);
    } else if (!incomplete) {
      VORN_TRACE(TraceLevel::Debug,
                 "createSnapshot volume %s snapshot %s : failed with EEXIST, and verifier "
                 "matches. Treating this as successful",
                 vol, snapshotName);
    }
    if (!step.removeAndResend) {
      rc = step.result;
      if (incomplete) {
        // Removed and re-sent as often as the check allows, and the
        // server still shows our unfinished snapshot: it is not advancing.
        VORN_TRACE(TraceLevel::Error,
                   "createSnapshot volume %s snapshot %s : snapshot still incomplete after %lld "
                   "removals",
                   vol, snapshotName, L(SnapshotCreateCheck::kMaxRemoveRounds));
        rc = ErrIo;
      }
      break;
    }
    VORN_TRACE(TraceLevel::Info,
               "createSnapshot volume %s snapshot %s : failed with EEXIST, and verifier matches, "
               "but snapshot create is incomplete. Deleting snapshot and retrying",
               vol, snapshotName);
    int removed = client->cidCache()->SnapshotRemove(static_cast<uint32_t>(step.snapshotId), creds);
    if (!SnapshotCreateCheck::ResendAfterRemove(removed)) {
      VORN_TRACE(TraceLevel::Error,
                 "createSnapshot volume %s snapshot %s : failed with EEXIST, and deletion of "
                 "incomplete snapshot failed %lld",
                 vol, snapshotName, L(removed));
      rc = ErrExists;
      break;
    }
  }
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error, "Snapshot create failed for Volume %s, snapshot %s, error %lld",
               vol, snapshotName, L(rc));
  }
  return rc;
}

int VrnClient::GetContainerInfo(const uint32_t* cids, uint32_t count,
                                cldb::ContainerLookupResponse* resp) {
  if (!resp || (count > 0 && !cids)) return ErrInvalid;
  return cidCache_.GetContainerInfo(cids, count, resp);
}

int VrnClient::GetNameContainerSize(const FidMsg& fid, uint64_t* bytes) {
  VORN_TRACE(TraceLevel::Debug, ">GetNameContainerSize: fid %llu.%llu.%llu", U(fid.cid()),
             U(fid.cinum()), U(fid.uniq()));
  *bytes = 0;
  ContainerStatRequest req;
  req.set_cid(fid.cid());
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  ContainerStatResponse resp;
  int rc = CallFileServer(kFileServerProg, ContainerStatProc, fid, false, req, &resp);
  if (rc != 0) return rc;
  // A block count whose byte size does not fit is no size at all.
  return ContainerBlocksToBytes(resp.container_size(), bytes);
}

}  // namespace fs
}  // namespace vorn
