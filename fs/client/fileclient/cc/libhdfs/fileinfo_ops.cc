/*
 * Turns file attributes into C records for the API and sends attribute changes the other way.
 * MakeFileInfo builds one record, and both the directory listing and the single-path query go
 * through it, so the two describe a file alike. Calls that need a server run as a step handed to
 * RunOnPath, which supplies the client and the path local to it; the single-path query uses
 * ResolveWithAttr instead. Records are C allocations, so each failure or exception path frees them
 * by hand before leaving.
 */
#include "fs/client/fileclient/cc/libhdfs/fileinfo_ops.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/idnamecache.h"
#include "fs/client/fileclient/cc/libhdfs/api_support.h"
#include "fs/client/fileclient/cc/libhdfs/namespace_ops.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"

VORN_TRACE_FILE(vorn::fs::FileId::LibHdfsApiSupport, vorn::fs::TraceModule::LibHdfsApiSupport);

namespace vorn {
namespace fs {

namespace {

using ll = long long;

// Frees the strings but not the record itself. Clearing the pointers makes a second call on the
// same record harmless.
void FreeNames(hdfsFileInfo* info) {
  std::free(info->mName);
  std::free(info->mOwner);
  std::free(info->mGroup);
  info->mName = info->mOwner = info->mGroup = nullptr;
}

}  // namespace

int MakeFileInfo(const std::string& name, const FileAttr& attr, hdfsFileInfo* out,
                 IdNames* ids) {
  // Zeroing comes first so that FreeNames finds null, not garbage, in a record whose look-ups or
  // copies did not complete.
  std::memset(out, 0, sizeof(*out));
  // The look-ups may throw; nothing is owned yet when they do. A single
  // record goes to the process's name caches directly.
  const std::string owner = ids != nullptr ? ids->User(attr.uid) : CachedUserName(attr.uid);
  const std::string group = ids != nullptr ? ids->Group(attr.gid) : CachedGroupName(attr.gid);
  out->mName = strdup(name.c_str());
  out->mOwner = strdup(owner.c_str());
  out->mGroup = strdup(group.c_str());
  // One test serves all three copies: whichever succeeded are freed, and free ignores the null
  // ones.
  if (out->mName == nullptr || out->mOwner == nullptr || out->mGroup == nullptr) {
    FreeNames(out);
    return ErrNoMemory;
  }
  out->mKind = attr.IsDirectory() ? kObjectKindDirectory : kObjectKindFile;
  // Attributes hold milliseconds and the record seconds, so the fraction is dropped: 1999 becomes
  // 1.
  out->mLastMod = static_cast<tTime>(attr.mtime / 1000);
  out->mSize = static_cast<tOffset>(attr.filesize);
  out->mReplication = static_cast<short>(attr.replication);
  out->mBlockSize = static_cast<tOffset>(attr.chunksize);
  out->mPermissions = static_cast<short>(attr.mode & 0xffff);
  out->mLastAccess = static_cast<tTime>(attr.atime / 1000);
  return 0;
}

// With n 0 only the array is freed, which an empty listing needs. n must count completed records
// only.
void FreeFileInfo(hdfsFileInfo* infos, int n) {
  for (int i = 0; i < n; i++) FreeNames(&infos[i]);
  std::free(infos);
}

// Works in two phases: the step fetches attributes and names, then the records are built from them
// locally. The result is all or nothing, and *count stays 0 on failure.
hdfsFileInfo* ApiReaddirplus(VrnClient* client, const std::string& path, int* count, int* err) {
  VORN_TRACE(TraceLevel::Debug, " -- Enter libhdfs readdirplus -- %s", path.c_str());
  *count = 0;
  // Parallel lists: names[i] belongs to list[i].
  VrnClient::AttrList list;
  std::vector<std::string> names;
  *err = RunOnPath(
      &client, path,
      [&](VrnClient* c, const std::string& local, StepOutcome* out) {
        // Both lists outlive the step, so a repeated run must not add to what an earlier one left.
        list.clear();
        names.clear();
        FidMsg fid;
        // Before the look-up: a rename of the directory while it or a page
        // is out keeps the old names out of the caches.
        const FillTickets tickets = c->TakeFillTickets();
        int rc = c->LookupFid(local.c_str(), nullptr, &out->trail, &fid, true, nullptr, nullptr,
                              nullptr);
        if (rc != 0) {
          VORN_TRACE(TraceLevel::Debug,
                     "readdirplus: LookupFid rpc failed for dir %s, error = %lld", local.c_str(),
                     static_cast<ll>(rc));
          return rc;
        }
        // The entries' cache keys are this path, '/' and the name: without
        // a trailing '/' of its own ("" for the root).
        std::string key = local;
        while (!key.empty() && key.back() == '/') key.pop_back();
        // For a local path of "/a/b/" the key is "/a/b", giving entry keys such as "/a/b/x".
        rc = c->Readdirplus(fid, key.c_str(), &list, &names, false, false, false, &tickets);
        if (rc != 0) {
          out->FailedOn(local, fid);
          VORN_TRACE(TraceLevel::Error, "readdirplus failed for dir %s, error = %s(%lld)",
                     local.c_str(), ErrorString(rc), static_cast<ll>(rc));
        }
        return rc;
      });
  if (*err != 0) return nullptr;
  // One record more than needed, so that an empty directory still has an
  // array to hand back.
  hdfsFileInfo* infos =
      static_cast<hdfsFileInfo*>(std::calloc(list.size() + 1, sizeof(hdfsFileInfo)));
  if (infos == nullptr) {
    VORN_TRACE(TraceLevel::Error,
               "readdirplus failed, could not create new object array for dir %s", path.c_str());
    *err = ErrNoMemory;
    return nullptr;
  }
  // Entry names build on the caller's path, not the step's local one: "/a" gives "/a/x", and "/"
  // gives "/x" rather than "//x".
  const bool slash = !path.empty() && path.back() == '/';
  // Shared by the whole loop, unlike the single-record case, which passes no IdNames.
  IdNames ids(CachedUserName, CachedGroupName);
  // Counts finished records. The one being built lies at infos[placed], outside the range the
  // clean-up frees; MakeFileInfo leaves no names in it when it fails.
  int placed = 0;
  try {
    for (size_t i = 0; i < list.size(); i++) {
      std::string full = path + (slash ? "" : "/") + names[i];
      VORN_TRACE(TraceLevel::Debug, "readdirplus: name = %s, type = %lld", full.c_str(),
                 static_cast<ll>(list[i]->filetype));
      // A listing short of an entry would pass for the whole directory.
      const int rc = MakeFileInfo(full, *list[i], &infos[placed], &ids);
      if (rc != 0) {
        VORN_TRACE(TraceLevel::Error,
                   "readdirplus failed, could not create hdfsFileInfo object for %s", full.c_str());
        FreeFileInfo(infos, placed);
        *err = rc;
        return nullptr;
      }
      placed++;
    }
  } catch (...) {
    // The records are the caller's only once returned.
    FreeFileInfo(infos, placed);
    throw;
  }
  *count = placed;
  VORN_TRACE(TraceLevel::Debug, " -- Exit libhdfs readdirplus -- %s", path.c_str());
  return infos;
}

hdfsFileInfo* ApiGetAttr(VrnClient* client, const std::string& path, int* err) {
  VORN_TRACE(TraceLevel::Debug, " -- Enter libhdfs getattr -- %s", path.c_str());
  FileAttr attr;
  FidMsg fid;
  hdfsFileInfo* info = nullptr;
  *err = ResolveWithAttr(&client, path, &attr, &fid);
  if (*err == 0) {
    info = static_cast<hdfsFileInfo*>(std::malloc(sizeof(hdfsFileInfo)));
    try {
      *err = info == nullptr ? ErrNoMemory : MakeFileInfo(path, attr, info);
    } catch (...) {
      // Freeing the record alone is enough: what can throw in MakeFileInfo runs before the first
      // name is copied.
      std::free(info);
      throw;
    }
    // Also reached when malloc itself failed; free then gets null and does nothing.
    if (*err != 0) {
      std::free(info);
      info = nullptr;
    }
  }
  VORN_TRACE(TraceLevel::Debug, " -- Exit libhdfs getattr -- %s", path.c_str());
  return info;
}

// Names are resolved to ids once, before the step, so the same attr serves however often the step
// runs. Passing an owner or group does not select it: setMask goes through unchanged, and the
// caller must set the matching bits.
int ApiSetattr(VrnClient* client, const std::string& path, uint32_t setMask, const char* owner,
               const char* group, uint64_t mtimeMs, uint64_t atimeMs, int32_t mode) {
  VORN_TRACE(TraceLevel::Debug, " -- Enter libhdfs setattr -- %s", path.c_str());
  FileAttr attr;
  attr.uid = kNoId;
  attr.gid = kNoId;
  if (owner != nullptr) {
    int rc = GetUid(owner, &attr.uid);
    if (rc != 0) return rc;
  }
  if (group != nullptr) {
    int rc = GetGid(group, &attr.gid);
    if (rc != 0) return rc;
  }
  // One look-up serves the whole change, so a mode given together with an owner or times makes all
  // of them apply to the link's target.
  const bool follow = mode != kNoMode;
  // Times stay in milliseconds here; only MakeFileInfo converts to seconds.
  attr.mtime = mtimeMs;
  attr.atime = atimeMs;
  attr.mode = mode;
  attr.keytype = 0;
  attr.set_mask = setMask;
  VORN_TRACE(TraceLevel::Debug, "setattr: File %s, mode %o", path.c_str(),
             static_cast<unsigned>(mode));
  int rc = RunOnPath(
      &client, path,
      [&](VrnClient* c, const std::string& local, StepOutcome* out) {
        FidMsg fid;
        int r = c->LookupFid(local.c_str(), nullptr, &out->trail, &fid, follow, nullptr, nullptr,
                             nullptr);
        if (r != 0) {
          VORN_TRACE(TraceLevel::Debug, "setattr: File %s, LookupFid rpc error = %lld",
                     local.c_str(), static_cast<ll>(r));
          return r;
        }
        r = c->Setattr(fid, attr);
        if (r != 0) {
          // Only a failure after the look-up has a fid to report; a failed look-up returns with
          // just the trail it was given to fill.
          out->FailedOn(local, fid);
          VORN_TRACE(TraceLevel::Error, "setattr failed for file %s, %s(%lld)", local.c_str(),
                     ErrorString(r), static_cast<ll>(r));
        }
        return r;
      });
  VORN_TRACE(TraceLevel::Debug, " -- Exit libhdfs setattr -- %s", path.c_str());
  return rc;
}

}  // namespace fs
}  // namespace vorn
