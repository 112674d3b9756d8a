// The single-request namespace operations: unlink, rmdir, mkdir, symbolic
// links and rename. They work on a parent fid and one entry name; the
// layers above resolve paths and keep the path-to-fid cache in step.
#include <cstring>
#include <string>

#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/client/fileclient/cc/core/nscall.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/fileserver_replies.h"
#include "fs/rpc/rpcbinding.h"

VORN_TRACE_FILE(vorn::fs::FileId::Client, vorn::fs::TraceModule::Client);

namespace vorn {
namespace fs {

namespace {

using ull = unsigned long long;
using ll = long long;

// A new symbolic link's mode: links carry no permissions of their own.
constexpr int32_t kSymlinkMode = 0777;

}  // namespace

bool IsEntryName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

void TraceNoServerForFid(uint16_t proc, const FidMsg& fid) {
  VORN_TRACE(
      TraceLevel::Error, "Rpc failed, %lld.%lld, no server found for cid %llufid %llu.%llu.%llu",
      static_cast<ll>(kFileServerProg), static_cast<ll>(proc), static_cast<ull>(fid.cid()),
      static_cast<ull>(fid.cid()), static_cast<ull>(fid.cinum()), static_cast<ull>(fid.uniq()));
}

void TraceNamespaceTry(const char* procName, RpcBinding* b, const FidMsg& fid) {
  if (!VORN_TRACE_ON(TraceLevel::Debug)) return;
  const uint64_t at = b->GetIpPort();
  VORN_TRACE(TraceLevel::Debug, "Rpc: %s to Fileserver: %d.%d.%d.%d:%d for fid: %llu.%llu.%llu",
             procName, static_cast<int>((at >> 56) & 0xff), static_cast<int>((at >> 48) & 0xff),
             static_cast<int>((at >> 40) & 0xff), static_cast<int>((at >> 32) & 0xff),
             static_cast<int>(at & 0xffff), static_cast<ull>(fid.cid()),
             static_cast<ull>(fid.cinum()), static_cast<ull>(fid.uniq()));
}

int VrnClient::Unlink(const FidMsg& parent, const std::string& name, const FidMsg* removed) {
  if (!IsEntryName(name)) return ErrInvalid;
  UnlinkRequest req;
  *req.mutable_parent_fid() = parent;
  req.set_name(name);
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  UnlinkResponse resp;
  int rc = CallNamespace(this, UnlinkProc, "UnlinkProc", parent, true, req, &resp);
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error, "Unlink failed for file %s, error %s(%lld)", name.c_str(),
               ErrorString(rc), static_cast<ll>(rc));
  } else {
    VORN_TRACE(TraceLevel::Debug, "Unlink: File %s, Success", name.c_str());
    // Under every spelling the name was cached by, links' ones too.
    fidCache_.RemoveNamed(parent, name, removed);
    if (removed != nullptr) InvalidateInode(*removed);
  }
  return rc;
}

int VrnClient::Rmdir(const FidMsg& parent, const std::string& name, const FidMsg* removed) {
  if (!IsEntryName(name)) return ErrInvalid;
  VORN_TRACE(TraceLevel::Debug, "removing dir %s", name.c_str());
  RmdirRequest req;
  *req.mutable_parent_fid() = parent;
  req.set_name(name);
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  RmdirResponse resp;
  int rc = CallNamespace(this, RmdirProc, "RmdirProc", parent, true, req, &resp);
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error, "Rmdir failed for dir %s, error %s(%lld)", name.c_str(),
               ErrorString(rc), static_cast<ll>(rc));
  } else {
    fidCache_.RemoveNamed(parent, name, removed);
    if (removed != nullptr) InvalidateInode(*removed);
  }
  VORN_TRACE(TraceLevel::Debug, "Rmdir: Dir %s, err %lld", name.c_str(), static_cast<ll>(rc));
  return rc;
}

int VrnClient::Mkdir(const FidMsg& parent, const std::string& name, uint32_t setMask, int32_t mode,
                     FidMsg* fidOut, bool compress, uint64_t chunkSize, std::string* trailOut,
                     uint64_t* containerSizeOut) {
  // The API layers' "no mode" (-1) is no mode a directory may get.
  if (fidOut == nullptr || !IsEntryName(name) || mode < 0) return ErrInvalid;
  MkdirRequest req;
  req.set_name(name);
  req.set_need_attr(true);
  if (containerSizeOut != nullptr) req.set_need_container_size(true);
  *req.mutable_parent_fid() = parent;
  SetattrMsg* sattr = req.mutable_sattr();
  sattr->set_mode(mode);
  DefaultCredentialsPtr defaults = GetDefaultCredentials();
  sattr->set_uid(defaults->uid);
  sattr->set_gid(defaults->gid);
  if (setMask & kSetCompress) sattr->set_compress(compress);
  if (setMask & kSetChunkSize) sattr->set_chunksize(chunkSize);
  // The credentials replace the owner: the directory belongs to the
  // calling thread's user.
  AddCredentials(req.mutable_creds(), nullptr, sattr);

  MkdirResponse resp;
  int rc = CallNamespace(
      this,
      [this]() {
        return SuMkdirSetattrEnabled() ? NsProc{MkdirSUProc, "MkdirSUProc"}
                                       : NsProc{MkdirProc, "MkdirProc"};
      },
      parent, true, req, &resp);

  // The two texts of the reply that lacks what the result needs.
  auto traceParent = [&](bool exists) {
    if (exists) {
      VORN_TRACE(TraceLevel::Error,
                 "Mkdir failed for %s in fid %llu.%llu.%llu, child/attrs not found in response",
                 name.c_str(), static_cast<ull>(parent.cid()), static_cast<ull>(parent.cinum()),
                 static_cast<ull>(parent.uniq()));
    } else {
      VORN_TRACE(TraceLevel::Error,
                 "Mkdir failed for %s in fid %llu.%llu.%llu, child not found in response",
                 name.c_str(), static_cast<ull>(parent.cid()), static_cast<ull>(parent.cinum()),
                 static_cast<ull>(parent.uniq()));
    }
  };

  if (rc == 0) {
    if (resp.has_fid()) {
      *fidOut = resp.fid();
    } else {
      traceParent(false);
      rc = ErrInvalid;
    }
  } else if (rc == ErrExists) {
    if (!resp.has_fid() || !resp.has_attr()) {
      traceParent(true);
      rc = ErrInvalid;
    } else if (resp.attr().filetype() == FTDirectory) {
      *fidOut = resp.fid();
    } else if (resp.attr().filetype() == FTSymlink) {
      VORN_TRACE(TraceLevel::Debug, "Mkdir: symlink encountered for %s", name.c_str());
      // Walked from the parent, where the link's target means what it
      // means to every other walk; a walk that starts at the link itself
      // has no agreed meaning.
      FidMsg to;
      FileAttr toAttr;
      rc = LookupFid(name.c_str(), nullptr, trailOut, &to, true, &parent, &toAttr, nullptr);
      // A link to anything but a directory is an existing name like any
      // other: nothing can be created in it.
      if (rc == 0 && !toAttr.IsDirectory()) rc = ErrExists;
      if (rc == 0) *fidOut = to;
    } else if (resp.attr().filetype() == FTVolLink) {
      VORN_TRACE(TraceLevel::Debug, "Mkdir: vol link encountered for %s", name.c_str());
      rc = LookupVolumeRoot(resp.attr().vol_link_target().c_str(),
                            resp.attr().vol_link_attr().vtype(), fidOut, nullptr, nullptr);
    }
  }
  if (containerSizeOut != nullptr && resp.has_container_size()) {
    // A size the product cannot hold is no size.
    if (ContainerBlocksToBytes(resp.container_size(), containerSizeOut) != 0) *containerSizeOut = 0;
  }
  VORN_TRACE(TraceLevel::Debug, "Mkdir: Dir %s, resp status %lld", name.c_str(),
             static_cast<ll>(resp.status()));
  if (rc == 0 || rc == ErrExists) {
    VORN_TRACE(TraceLevel::Debug, "Mkdir: Dir %s, resp fid %llu.%llu.%llu", name.c_str(),
               static_cast<ull>(fidOut->cid()), static_cast<ull>(fidOut->cinum()),
               static_cast<ull>(fidOut->uniq()));
  }
  return rc;
}

int VrnClient::createSymlink(const FidMsg& parent, const std::string& target,
                             const std::string& name) {
  if (!IsEntryName(name)) return ErrInvalid;
  // A target is walked as a path later: one no walk could take is refused
  // here, not stored.
  if (target.empty() || target.size() > kMaxWalkPathLen) {
    return target.empty() ? ErrInvalid : ErrNameTooLong;
  }
  if (target.find('\0') != std::string::npos) return ErrInvalid;
  SymlinkRequest req;
  *req.mutable_parent_fid() = parent;
  req.set_name(name);
  req.set_target(target);
  SetattrMsg* sattr = req.mutable_sattr();
  sattr->set_mode(kSymlinkMode);
  DefaultCredentialsPtr defaults = GetDefaultCredentials();
  sattr->set_uid(defaults->uid);
  sattr->set_gid(defaults->gid);
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  SymlinkResponse resp;
  int rc = CallNamespace(this, SymlinkProc, "SymlinkProc", parent, true, req, &resp);
  VORN_TRACE(TraceLevel::Debug, "createSymlink: Target = %s, File = %s, Err = %lld", target.c_str(),
             name.c_str(), static_cast<ll>(rc));
  if (rc == 0 && resp.has_fid()) {
    VORN_TRACE(TraceLevel::Debug, "createSymlink: resp fid %llu cnum %lld fid %llu.%llu.%llu",
               static_cast<ull>(resp.fid().cid()), static_cast<ll>(resp.fid().cinum()),
               static_cast<ull>(resp.fid().cid()), static_cast<ull>(resp.fid().cinum()),
               static_cast<ull>(resp.fid().uniq()));
  }
  return rc;
}

int VrnClient::Readlink(const FidMsg& fid, char* buf, size_t size) {
  if (buf == nullptr || size == 0) return ErrInvalid;
  ReadlinkRequest req;
  *req.mutable_fid() = fid;
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  ReadlinkResponse resp;
  int rc = CallNamespace(this, ReadlinkProc, "ReadlinkProc", fid, false, req, &resp);
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error, "Readlink failed, error %s(%lld), Fid %llu.%llu.%llu",
               ErrorString(rc), static_cast<ll>(rc), static_cast<ull>(fid.cid()),
               static_cast<ull>(fid.cinum()), static_cast<ull>(fid.uniq()));
    return rc;
  }
  VORN_TRACE(TraceLevel::Debug, "Readlink: resp status %lld for fid %llu.%llu.%llu",
             static_cast<ll>(resp.status()), static_cast<ull>(fid.cid()),
             static_cast<ull>(fid.cinum()), static_cast<ull>(fid.uniq()));
  buf[0] = '\0';
  if (resp.has_target()) {
    const size_t n = std::min(resp.target().size(), size - 1);
    std::memcpy(buf, resp.target().data(), n);
    buf[n] = '\0';
    VORN_TRACE(TraceLevel::Debug, "Readlink: resp target %s", buf);
  }
  return resp.status();
}

int VrnClient::Rename(const FidMsg& srcDir, const FidMsg& dstDir, const std::string& srcName,
                      const std::string& dstName, const FidMsg* replaced) {
  if (!IsEntryName(srcName) || !IsEntryName(dstName)) return ErrInvalid;
  RenameRequest req;
  *req.mutable_src_fid() = srcDir;
  *req.mutable_dst_fid() = dstDir;
  req.set_src_name(srcName);
  req.set_dst_name(dstName);
  req.set_need_attr(true);
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  const ChangeTicket ticket = itab_.Ticket();
  RenameResponse resp;
  int rc = CallNamespace(this, RenameProc, "RenameProc", dstDir, true, req, &resp);
  VORN_TRACE(TraceLevel::Debug,
             "Rename: src %s, dst %s, srcFid %llu.%llu.%llu, dstFid %llu.%llu.%llu, err %llu",
             srcName.c_str(), dstName.c_str(), static_cast<ull>(srcDir.cid()),
             static_cast<ull>(srcDir.cinum()), static_cast<ull>(srcDir.uniq()),
             static_cast<ull>(dstDir.cid()), static_cast<ull>(dstDir.cinum()),
             static_cast<ull>(dstDir.uniq()), static_cast<ull>(rc));
  if (rc != 0) return rc;
  // What the names were cached as, under every spelling: the source moved
  // away, and whatever the destination named before is gone.
  fidCache_.RemoveNamed(srcDir, srcName);
  fidCache_.RemoveNamed(dstDir, dstName, replaced);
  if (replaced != nullptr) InvalidateInode(*replaced);
  // Both directories changed: fresh attributes when the reply has them,
  // else none at all rather than the old ones. Within one directory the
  // reply's attributes are of the same change: one refresh, not a second
  // that the first would overtake.
  const bool oneDir = srcDir.cid() == dstDir.cid() && srcDir.cinum() == dstDir.cinum() &&
                      srcDir.uniq() == dstDir.uniq();
  if (oneDir) {
    if (resp.has_dst_attr() || resp.has_src_attr()) {
      itab_.RefreshAfterChange(dstDir, resp.has_dst_attr() ? resp.dst_attr() : resp.src_attr(),
                               ticket);
    } else {
      DropInode(dstDir);
    }
    return 0;
  }
  if (resp.has_src_attr()) {
    itab_.RefreshAfterChange(srcDir, resp.src_attr(), ticket);
  } else {
    DropInode(srcDir);
  }
  if (resp.has_dst_attr()) {
    itab_.RefreshAfterChange(dstDir, resp.dst_attr(), ticket);
  } else {
    DropInode(dstDir);
  }
  return 0;
}

}  // namespace fs
}  // namespace vorn
