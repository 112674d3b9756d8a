// Opening, creating and closing files: a path or a fid becomes a
// referenced Inode of the client's inode table, and Close gives the
// reference back once the file's buffered writes are on the servers.
#include <sys/time.h>

#include <atomic>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/nscall.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/time.h"
#include "fs/proto/file_time.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/fileserver_replies.h"

VORN_TRACE_FILE(vorn::fs::FileId::Client, vorn::fs::TraceModule::Client);

namespace vorn {
namespace fs {

namespace {

using ull = unsigned long long;
using ll = long long;

// A fid number the servers never hand out.
constexpr uint64_t kFidNumberLimit = 1ull << 31;
// Attributes asked for again when the file keeps changing under an open.
constexpr int kOpenRefetches = 2;

bool PlausibleFid(const FidMsg& f) {
  return f.cid() < kFidNumberLimit && f.cinum() < kFidNumberLimit && f.uniq() < kFidNumberLimit;
}

// Enters the caller's servers for container cid (each ip << 32 | port).
void AddServers(CidCache* cache, uint32_t cid, const uint64_t* ipports, int n) {
  if (ipports == nullptr || n <= 0) return;
  std::vector<uint32_t> ips(static_cast<size_t>(n));
  std::vector<uint16_t> ports(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    ips[i] = static_cast<uint32_t>(ipports[i] >> 32);
    ports[i] = static_cast<uint16_t>(ipports[i] & 0xffff);
  }
  cache->AddEntriesForCid(cid, n, ips.data(), ports.data(), false);
}

// Whether the calling thread's user may open a file of attr for `kind`.
// Root gets no exception: the servers decide for it as for anyone.
bool AccessAllowed(const FileAttr& attr, int kind) {
  const int32_t bit = kind == kAccessRead ? 4 : kind == kAccessWrite ? 2 : 1;
  uint32_t uid = 0;
  std::vector<uint32_t> groups;
  if (const ThreadLocalUserInfo* t = GetThreadLocalUserInfo()) {
    uid = t->uid_;
    groups.assign(t->gids_, t->gids_ + t->ngroups_);
  } else {
    DefaultCredentialsPtr d = GetDefaultCredentials();
    uid = d->uid;
    groups = d->groups;
    if (groups.empty()) groups.push_back(d->gid);
  }
  int32_t bits = attr.OtherBits();
  if (uid == attr.uid) {
    bits = attr.OwnerBits();
  } else {
    for (uint32_t g : groups) {
      if (g == attr.gid) {
        bits = attr.GroupBits();
        break;
      }
    }
  }
  return (bits & bit) != 0;
}

}  // namespace

Inode* VrnClient::Create(const FidMsg& parent, const char* name, const FileAttr& fattr,
                         const char* fullPath, int* error, FileAttr* attrOut,
                         uint64_t* containerSizeOut, const ChangeTicket* callerTicket) {
  const char* shownPath = fullPath != nullptr ? fullPath : "(nil)";
  VORN_TRACE(TraceLevel::Debug, ">Create: File %s, ppath %s, pfid %llu.%llu.%llu",
             name != nullptr ? name : "(nil)", shownPath, static_cast<ull>(parent.cid()),
             static_cast<ull>(parent.cinum()), static_cast<ull>(parent.uniq()));
  // A key type belongs to key-value stores; a name that is not one entry
  // could create another object than the one meant.
  if (error == nullptr || name == nullptr || !IsEntryName(name) || fattr.keytype != 0) {
    if (error != nullptr) *error = ErrInvalid;
    return nullptr;
  }
  CreateRequest req;
  req.set_name(name);
  if (containerSizeOut != nullptr) req.set_need_container_size(true);
  *req.mutable_parent_fid() = parent;
  req.set_need_attr(true);
  SetattrMsg* sattr = req.mutable_sattr();
  sattr->set_mode(fattr.mode);
  if (AddCredentials(req.mutable_creds(), nullptr, sattr) != 0) {
    *error = ErrInvalid;
    return nullptr;
  }
  if (fattr.set_mask & kSetChunkSize) sattr->set_chunksize(fattr.chunksize);

  // Taken once: every try sends the same times, so that a try that finds
  // the file can tell this call's own earlier success from another's file.
  struct timeval tv;
  port::GetTimeOfDay(&tv);
  FileTimeMsg verifier;
  verifier.set_sec(0);
  verifier.set_husec(0);
  FileTimeFromClock(static_cast<uint64_t>(tv.tv_sec), static_cast<uint32_t>(tv.tv_usec), &verifier);
  *sattr->mutable_mtime() = verifier;
  *sattr->mutable_atime() = verifier;

  const ChangeTicket nameTicket = callerTicket != nullptr ? *callerTicket : fidCache_.Ticket();
  CreateResponse resp;
  const ChangeTicket attrTicket = itab_.Ticket();
  // Only a call that sent before can meet its own earlier try.
  int sent = 0;
  int rc = CallNamespace(this, CreateProc, "CreateProc", parent, true, req, &resp, &sent);
  if (rc == ErrNoServer) {
    *error = rc;
    return nullptr;
  }

  Inode* inode = nullptr;
  if (rc == 0 || rc == ErrExists) {
    if (resp.has_attr() && resp.has_fid()) {
      // Only an empty regular file can be this call's own earlier try: a
      // directory or link made in the same tick is someone else's, and so
      // is any file a first try finds (another open of this process may
      // have made it in the same tick).
      if (rc == ErrExists && sent > 1 && resp.attr().filetype() == FTRegular &&
          resp.attr().filesize() == 0 &&
          SameFileTime(resp.attr().mtime(), verifier) &&
          SameFileTime(resp.attr().atime(), verifier)) {
        VORN_TRACE(TraceLevel::Debug, "Create: File %s, found this client's own create", name);
        rc = 0;
      }
      inode = itab_.upd(resp.fid(), nullptr, &resp.attr(), true, true, false, name, &attrTicket);
      if (inode == nullptr) {
        rc = ErrTooManyOpen;
      } else {
        if (attrOut != nullptr) itab_.CopyAttr(inode, attrOut);
        VORN_TRACE(TraceLevel::Debug, "Create: File %s using chunkSize %llu", name,
                   static_cast<ull>(inode->chunkSize()));
        if (inode->chunkSize() == 0) {
          VORN_TRACE(TraceLevel::Debug, "Create: File %s, No fidmap for the file", name);
        }
      }
    } else {
      // A success without the file's attributes leaves nothing to hand
      // out; reporting it as success would give the caller no handle.
      VORN_TRACE(TraceLevel::Error,
                 "Create failed for file %s, No attributes returned in response. fid "
                 "%llu.%llu.%llu",
                 name, static_cast<ull>(parent.cid()), static_cast<ull>(parent.cinum()),
                 static_cast<ull>(parent.uniq()));
      rc = ErrIo;
    }
    if (resp.has_fid()) {
      const FidMsg& f = resp.fid();
      if (!PlausibleFid(f)) {
        VORN_TRACE(TraceLevel::Error,
                   "INVALID_FID: fid %llu.%llu.%llu for the file %s, ppath %s is invalid",
                   static_cast<ull>(f.cid()), static_cast<ull>(f.cinum()),
                   static_cast<ull>(f.uniq()), name, shownPath);
      } else if (fullPath != nullptr && inode != nullptr) {
        fidCache_.Insert(fullPath, f, nameTicket, false, &parent);
      }
    }
    if (containerSizeOut != nullptr && resp.has_container_size()) {
      if (ContainerBlocksToBytes(resp.container_size(), containerSizeOut) != 0) {
        *containerSizeOut = 0;
      }
    }
  }
  if (inode != nullptr) {
    VORN_TRACE(TraceLevel::Debug, "<Create: File %s, ppath %s, pfid %llu.%llu.%llu", name,
               shownPath, static_cast<ull>(parent.cid()), static_cast<ull>(parent.cinum()),
               static_cast<ull>(parent.uniq()));
  } else {
    VORN_TRACE(TraceLevel::Error, "Create failed for file %s, error %s(%lld) fid %llu.%llu.%llu",
               name, ErrorString(rc), static_cast<ll>(rc), static_cast<ull>(parent.cid()),
               static_cast<ull>(parent.cinum()), static_cast<ull>(parent.uniq()));
  }
  *error = rc;
  return inode;
}

Inode* VrnClient::Open(const char* path, int* error, bool mustBeFile, std::string* trailOut,
                       int accessKind) {
  if (error == nullptr) return nullptr;
  if (path == nullptr) {
    *error = ErrInvalid;
    return nullptr;
  }
  VORN_TRACE(TraceLevel::Debug, ">Open: file %s", path);
  // The walk keys its cache without a trailing '/'; so does this.
  std::string p(path);
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');

  FidMsg fid;
  FileAttr attr;
  ChangeTicket attrTicket;
  int refusals = 0;
  for (int attempt = 0;; ++attempt) {
    FidMsg ignored;
    const bool pathCached = fidCache_.Lookup(p, &ignored);
    bool dirCached = false;
    std::string dir;
    if (!pathCached) {
      VORN_TRACE(TraceLevel::Debug, ">Open: file %s not found in cache", p.c_str());
      if (slash != std::string::npos) {
        dir = p.substr(0, slash);
        dirCached = fidCache_.Lookup(dir, &ignored);
        if (!dirCached) {
          VORN_TRACE(TraceLevel::Debug, ">Open: parent dir %s not found in cache", dir.c_str());
        }
      }
    }
    attr = FileAttr();
    int rc = 0;
    const ChangeTicket nameTicket = fidCache_.Ticket();
    attrTicket = itab_.Ticket();
    if (!dirCached) {
      rc = LookupFid(p.c_str(), nullptr, trailOut, &fid, true, nullptr, &attr, nullptr);
    } else {
      // Only the last name is new: walk it below the cached directory.
      FidMsg dirFid;
      rc = LookupFid(dir.c_str(), nullptr, trailOut, &dirFid, true, nullptr, nullptr, nullptr);
      if (rc != 0) {
        VORN_TRACE(TraceLevel::Debug, "Open failed for file %s, parent LookupFid error %s(%lld)",
                   p.c_str(), ErrorString(rc), static_cast<ll>(rc));
        if (rc == ErrCrossCluster && trailOut != nullptr) trailOut->append(p, slash, p.npos);
        *error = rc;
        return nullptr;
      }
      const std::string last = p.substr(slash + 1);
      rc = LookupFid(last.c_str(), nullptr, trailOut, &fid, true, &dirFid, &attr, nullptr);
      // The last name may be a symbolic link that the walk followed. What
      // a change of this client refused may be gone: walked again.
      if (rc == 0 && !fidCache_.Insert(p, fid, nameTicket, true, &dirFid)) {
        if (++refusals < kWalkRefusals) continue;
        rc = ErrAgain;
      }
    }
    if (rc != 0) {
      VORN_TRACE(rc == ErrCrossCluster ? TraceLevel::Debug : TraceLevel::Error,
                 "Open failed for file %s, LookupFid error %s(%lld)", p.c_str(), ErrorString(rc),
                 static_cast<ll>(rc));
      *error = rc;
      return nullptr;
    }
    if (attr.attrs_valid) break;
    VORN_TRACE(TraceLevel::Debug, ">Open: getattr for file %s", p.c_str());
    rc = Getattr(fid, &attr, nullptr);
    if (rc == 0) break;
    // A cached fid the server no longer knows: forget it and walk again.
    if ((rc == ErrStale || rc == ErrNoEntry) && attempt == 0) {
      ForgetFailedFid(p, fid);
      continue;
    }
    VORN_TRACE(TraceLevel::Error, "Open failed for file %s, GetAttr failed error %s(%lld)",
               p.c_str(), ErrorString(rc), static_cast<ll>(rc));
    *error = rc;
    return nullptr;
  }

  if (accessKind != 0 && !AccessAllowed(attr, accessKind)) {
    VORN_TRACE(TraceLevel::Error, "User does not have access to open file %s", p.c_str());
    *error = ErrAccess;
    return nullptr;
  }
  if (mustBeFile && !attr.IsRegularFile() && !attr.IsSymlink()) {
    VORN_TRACE(TraceLevel::Error, "Open failed for file %s, attempt to open a %s", p.c_str(),
               FileTypeName(attr.filetype));
    // A directory is the one kind a caller can name by its own errno.
    *error = attr.IsDirectory() ? ErrIsDirectory : ErrInvalid;
    return nullptr;
  }
  Inode* inode = RefForOpen(fid, &attr, p.c_str(), attrTicket, error);
  if (inode == nullptr) return nullptr;
  VORN_TRACE(TraceLevel::Debug, "<Open: File %s, chunksize %llu, allocated inode %p", p.c_str(),
             static_cast<ull>(attr.chunksize), static_cast<void*>(inode));
  return inode;
}

Inode* VrnClient::RefForOpen(const FidMsg& fid, FileAttr* attr, const char* path,
                             ChangeTicket ticket, int* error) {
  for (int refetch = 0;; ++refetch) {
    bool changed = false;
    Inode* inode = itab_.GetRefFromReply(fid, *attr, path, ticket, &changed);
    if (!changed) {
      if (inode == nullptr) *error = ErrTooManyOpen;
      return inode;
    }
    // This client changed the file while its attributes were on the way
    // (another thread wrote and closed it): they may predate that.
    VORN_TRACE(TraceLevel::Debug, ">Open: file %s changed under its look-up, asking again",
               path != nullptr ? path : "(nil)");
    if (refetch == kOpenRefetches) {
      // Held from here, the inode outlives the next close elsewhere, so
      // one more reply can be checked against what comes while it is out.
      inode = itab_.GetRefToFetch(fid, *attr, path);
      if (inode == nullptr) {
        *error = ErrTooManyOpen;
        return nullptr;
      }
      const int rc = Getattr(fid, attr, nullptr);
      if (rc != 0) {
        itab_.Release(inode);
        *error = rc;
        return nullptr;
      }
      return inode;
    }
    ticket = itab_.Ticket();
    const int rc = Getattr(fid, attr, nullptr);
    if (rc != 0) {
      *error = rc;
      return nullptr;
    }
  }
}

Inode* VrnClient::OpenFid(const FidMsg& parent, const char* name, const uint64_t* ipports,
                          int numIps, int* error) {
  if (error == nullptr) return nullptr;
  if (name == nullptr) {
    *error = ErrInvalid;
    return nullptr;
  }
  VORN_TRACE(TraceLevel::Debug, ">OpenFid: file %s, pfid %llu.%llu.%llu, numIps %lld", name,
             static_cast<ull>(parent.cid()), static_cast<ull>(parent.cinum()),
             static_cast<ull>(parent.uniq()), static_cast<ll>(numIps));
  AddServers(&cidCache_, parent.cid(), ipports, numIps);
  FidMsg fid;
  FileAttr attr;
  ChangeTicket attrTicket = itab_.Ticket();
  int rc = LookupFid(name, nullptr, nullptr, &fid, false, &parent, &attr, nullptr);
  if (rc != 0) {
    VORN_TRACE(rc == ErrCrossCluster ? TraceLevel::Debug : TraceLevel::Error,
               "OpenFid failed for file %s, LookupFid error %s(%lld)", name, ErrorString(rc),
               static_cast<ll>(rc));
    *error = rc;
    return nullptr;
  }
  if (!attr.attrs_valid) {
    attrTicket = itab_.Ticket();
    rc = Getattr(fid, &attr, nullptr);
    if (rc != 0) {
      VORN_TRACE(TraceLevel::Error, "OpenFid failed for file %s, Gettatr failed error %s(%lld)",
                 name, ErrorString(rc), static_cast<ll>(rc));
      *error = rc;
      return nullptr;
    }
  }
  if (!attr.IsRegularFile()) {
    VORN_TRACE(TraceLevel::Error, "OpenFid failed for file %s, attempt to open a %s", name,
               FileTypeName(attr.filetype));
    *error = ErrInvalid;
    return nullptr;
  }
  // Checked as an open's are: a reply a change overtook is fetched again,
  // or its holders would read the size from before the change.
  Inode* inode = RefForOpen(fid, &attr, nullptr, attrTicket, error);
  if (inode == nullptr) return nullptr;
  VORN_TRACE(TraceLevel::Debug, "<OpenFid: file %s, pfid %llu.%llu.%llu, allocated inode %p", name,
             static_cast<ull>(parent.cid()), static_cast<ull>(parent.cinum()),
             static_cast<ull>(parent.uniq()), static_cast<void*>(inode));
  return inode;
}

Inode* VrnClient::OpenFidWithParams(const FidMsg& fid, const uint64_t* ipports, int numIps,
                                    uint64_t chunkSize, uint64_t fileSize) {
  VORN_TRACE(TraceLevel::Debug, ">OpenFid: Fid %llu.%llu.%llu, chunksize %llu, filesize %llu",
             static_cast<ull>(fid.cid()), static_cast<ull>(fid.cinum()),
             static_cast<ull>(fid.uniq()), static_cast<ull>(chunkSize), static_cast<ull>(fileSize));
  AddServers(&cidCache_, fid.cid(), ipports, numIps);
  FileAttr attr;
  attr.filetype = FTRegular;
  attr.chunksize = chunkSize;
  attr.filesize = fileSize;
  attr.fid = fid;
  Inode* inode = itab_.GetRef(fid, &attr);
  VORN_TRACE(TraceLevel::Debug,
             "<OpenFid: Fid %llu.%llu.%llu, chunksize %llu,filszie %llu, allocated inode %p",
             static_cast<ull>(fid.cid()), static_cast<ull>(fid.cinum()),
             static_cast<ull>(fid.uniq()), static_cast<ull>(chunkSize), static_cast<ull>(fileSize),
             static_cast<void*>(inode));
  return inode;
}

int VrnClient::Close(Inode* inode, uint64_t putOwner, bool writer) {
  if (inode == nullptr) return ErrInvalid;
  inode->FlushAndWait(this, 0);
  // The sticky error, not the inline send's result: a failure of any
  // buffer of the file, on any thread, is what the closer must hear of.
  const int32_t writeError = inode->writeError();
  FileAttr attr;
  itab_.CopyAttr(inode, &attr);
  // The closer's table rows go out first; a table never written has none.
  InodeTableState* table = attr.IsTable() ? inode->tableState() : nullptr;
  const int putResult = table != nullptr ? table->FlushOnClose(inode, this, putOwner) : 0;
  itab_.Release(inode, writer);
  return writeError != 0 ? -writeError : putResult;
}

int VrnClient::StartFlush(Inode* inode) {
  if (inode != nullptr) inode->Flush(this, 0, 0);
  return 0;
}

}  // namespace fs
}  // namespace vorn
