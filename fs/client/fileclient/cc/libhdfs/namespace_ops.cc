/*
 * Carries out look-ups, removals, renames and directory creation as steps handed to RunOnPath,
 * which gives each step a client and the path local to that client's cluster. A step reports back
 * through its StepOutcome: after ErrCrossCluster the trail tells where the path goes on, and
 * FailedOn names a path and fid that a failed call relied on. Removal and renaming resolve the
 * entry's parent with links followed, then act on the last name inside it. Once they succeed, the
 * affected paths leave the fid cache, which could otherwise still answer for them.
 */
#include "fs/client/fileclient/cc/libhdfs/namespace_ops.h"

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/libhdfs/api_support.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"

VORN_TRACE_FILE(vorn::fs::FileId::LibHdfsApiSupport, vorn::fs::TraceModule::LibHdfsApiSupport);

namespace vorn {
namespace fs {

namespace {

using ll = long long;
using ull = unsigned long long;

// The parent directory of an entry. Links on the way are followed, the
// parent itself included: it is an inner component of the entry's path.
// With 136 the trail leads on to the entry, not only to its parent.
int LookupParent(VrnClient* c, const std::string& parent, const std::string& name, FidMsg* fid,
                 StepOutcome* out) {
  // Kept apart from out->trail because it ends at the parent. For parent "/a/link" and name "f", a
  // trail of "/d" has to become "/d/f" before the next step can use it.
  std::string trail;
  const int rc =
      c->LookupFid(parent.c_str(), nullptr, &trail, fid, true, nullptr, nullptr, nullptr);
  if (rc == ErrCrossCluster && !trail.empty()) out->trail = TrailWithName(trail, name);
  return rc;
}

// Attributes the look-up did not bring.
int EnsureAttr(VrnClient* c, const FidMsg& fid, FileAttr* attr) {
  // Saves a round of Getattr when the look-up already delivered the attributes; this relies on the
  // caller passing an attr that holds nothing from an earlier entry.
  if (attr->attrs_valid) return 0;
  return c->Getattr(fid, attr, nullptr);
}

}  // namespace

// Both outputs count only when the result is 0: a failed Getattr leaves *fid filled but *attr
// without valid attributes.
int ResolveWithAttr(VrnClient** client, const std::string& path, FileAttr* attr, FidMsg* fid) {
  return RunOnPath(
      client, path,
      [&](VrnClient* c, const std::string& local, StepOutcome* out) {
        *attr = FileAttr();
        // The step can run again, after a cluster switch or a stale entry, so attr is reset just
        // before; old attributes still marked valid would make EnsureAttr skip its call. The whole
        // path is looked up here, so the trail needs no name added and goes straight to out.
        int rc =
            c->LookupFid(local.c_str(), nullptr, &out->trail, fid, false, nullptr, attr, nullptr);
        if (rc != 0) {
          VORN_TRACE(TraceLevel::Debug, "lookupattr: File %s, LookupFid rpc error = %lld",
                     local.c_str(), static_cast<ll>(rc));
          return rc;
        }
        rc = EnsureAttr(c, *fid, attr);
        if (rc != 0) {
          // Only a failure after the look-up is blamed on the fid: the look-up succeeded, so its
          // answer may be the stale part.
          out->FailedOn(local, *fid);
          VORN_TRACE(TraceLevel::Error, "lookupattr failed for file %s, rpc error %s(%lld)",
                     local.c_str(), ErrorString(rc), static_cast<ll>(rc));
        }
        return rc;
      });
}

int ApiLookupAttr(VrnClient* client, const std::string& path) {
  VORN_TRACE(TraceLevel::Debug, " -- Enter libhdfs lookupattr -- %s", path.c_str());
  FileAttr attr;
  FidMsg fid;
  // The address is that of this function's own parameter, so a switch to another cluster ends with
  // the call and the caller's handle stays as it was.
  int rc = ResolveWithAttr(&client, path, &attr, &fid);
  VORN_TRACE(TraceLevel::Debug, " -- Exit libhdfs lookupattr -- %s", path.c_str());
  return rc;
}

int ApiRemove(VrnClient* client, const std::string& path, bool recursive) {
  VORN_TRACE(TraceLevel::Debug, " -- Enter libhdfs remove -- %s", path.c_str());
  int rc = RunOnPath(
      &client, path,
      [&](VrnClient* c, const std::string& local, StepOutcome* out) {
        // Removing a cluster's root would take everything with it.
        if (local.find_first_not_of('/') == std::string::npos) {
          // An empty path and one of slashes only, such as "//", both count as the root. The test
          // is on the step's local path, so it holds again in a cluster reached through a link.
          VORN_TRACE(TraceLevel::Error, "remove: File %s, refusing to remove the root",
                     path.c_str());
          return ErrInvalid;
        }
        std::string parent, name;
        SplitParent(local, &parent, &name);
        FidMsg pfid;
        int r = LookupParent(c, parent, name, &pfid, out);
        if (r != 0) {
          VORN_TRACE(TraceLevel::Debug, "remove: File %s, LookupFid rpc error = %lld",
                     local.c_str(), static_cast<ll>(r));
          return r;
        }
        FidMsg fid;
        FileAttr attr;
        // Looks the name up inside the parent just found, without following a link, so that
        // removing a link never touches its target.
        r = c->LookupFid(name.c_str(), nullptr, nullptr, &fid, false, &pfid, &attr, nullptr);
        if (r != 0) {
          // The name was sought in pfid, so a failure here points at the parent; once the name is
          // found, a failure points at the entry itself.
          out->FailedOn(parent, pfid);
        } else {
          r = EnsureAttr(c, fid, &attr);
          if (r != 0) out->FailedOn(local, fid);
        }
        if (r != 0) {
          VORN_TRACE(TraceLevel::Debug, "remove: File %s, LookupFid rpc error = %s(%lld)",
                     local.c_str(), ErrorString(r), static_cast<ll>(r));
          return r;
        }
        if (!attr.IsDirectory()) {
          VORN_TRACE(TraceLevel::Debug, "remove: File %s", local.c_str());
          // Links come this way too, since the look-up returned the link's own attributes.
          r = c->Unlink(pfid, name, &fid);
        } else if (recursive) {
          VORN_TRACE(TraceLevel::Debug, "remove: Dir %s, doing recursive rmdir", local.c_str());
          r = c->Rmdirs(pfid, name.c_str());
        } else {
          VORN_TRACE(TraceLevel::Debug, "remove: Dir %s, doing non-recursive rmdir", local.c_str());
          r = c->Rmdir(pfid, name, &fid);
        }
        if (r == 0) {
          const char* paths[] = {local.c_str()};
          c->RemoveFromFidcache(1, paths);
        } else {
          VORN_TRACE(TraceLevel::Error, "remove: File %s, rpc error, %s(%lld)", local.c_str(),
                     ErrorString(r), static_cast<ll>(r));
        }
        // Done after a failed removal as well, whereas the path above is forgotten only on
        // success.
        c->InvalidateInode(pfid);
        return r;
      });
  VORN_TRACE(TraceLevel::Debug, " -- Exit libhdfs remove -- %s", path.c_str());
  return rc;
}

int ApiRename(VrnClient* client, const std::string& src, const std::string& dst) {
  VORN_TRACE(TraceLevel::Debug, " -- Enter libhdfs rename -- %s <-> %s", src.c_str(), dst.c_str());
  // The destination is resolved in its own cluster without following
  // links out of it; the source may lead elsewhere, and then both must
  // end in one cluster.
  int rc = 0;
  // Found before any step runs, so a destination without a client fails with StartClient's code
  // and nothing is changed.
  VrnClient* dstClient = StartClient(client, dst, &rc);
  if (dstClient == nullptr) return rc;
  rc = RunOnPath(
      &client, src,
      [&](VrnClient* c, const std::string& local, StepOutcome* out) {
        std::string srcParent, srcName;
        SplitParent(local, &srcParent, &srcName);
        FidMsg srcDir;
        int r = LookupParent(c, srcParent, srcName, &srcDir, out);
        if (r != 0) {
          VORN_TRACE(TraceLevel::Debug, "rename: File %s, LookupFid rpc error = %lld",
                     local.c_str(), static_cast<ll>(r));
          return r;
        }
        // Tested only after the source's parent resolved, because until then a link may still move
        // the source to another cluster. The clients are compared by pointer.
        if (c != dstClient) {
          VORN_TRACE(TraceLevel::Error, "rename: %s and %s lie in different clusters", src.c_str(),
                     dst.c_str());
          return ErrCrossDevice;
        }
        const std::string dstLocal = ClusterLocalPath(c, dst);
        std::string dstParent, newName;
        SplitParent(dstLocal, &dstParent, &newName);
        FidMsg dstDir;
        FileAttr attr;
        std::string movedTo = dstLocal;
        std::string dstDirPath = dstLocal;
        // What an existing destination that is no directory names goes.
        FidMsg replaced;
        bool replaces = false;
        // Any failure counts as "no such destination" here; the parent's look-up or the rename
        // itself then reports what is really wrong.
        const int found = c->LookupFid(dstLocal.c_str(), nullptr, nullptr, &dstDir, true, nullptr,
                                       &attr, nullptr);
        if (found == 0 && attr.IsDirectory()) {
          // Renaming "/a/f" to an existing directory "/b" keeps the name "f", and movedTo becomes
          // "/b/f". If "/b" is not there, "b" is the new name and "/" the directory.
          newName = srcName;
          movedTo = TrailWithName(dstLocal, srcName);
        } else {
          replaces = found == 0;
          // Has to be saved now: dstDir still holds the destination's own fid, and the parent's
          // look-up below overwrites it.
          if (replaces) replaced = dstDir;
          dstDirPath = dstParent;
          r = c->LookupFid(dstParent.c_str(), nullptr, nullptr, &dstDir, true, nullptr, nullptr,
                           nullptr);
          if (r != 0) {
            VORN_TRACE(TraceLevel::Debug, "rename: File %s, LookupFid rpc error = %lld",
                       dstLocal.c_str(), static_cast<ll>(r));
            return r;
          }
        }
        VORN_TRACE(TraceLevel::Debug,
                   "rename: src %s, dst %s, srcFid %llu.%llu.%llu, dstFid %llu.%llu.%llu",
                   srcName.c_str(), newName.c_str(), static_cast<ull>(srcDir.cid()),
                   static_cast<ull>(srcDir.cinum()), static_cast<ull>(srcDir.uniq()),
                   static_cast<ull>(dstDir.cid()), static_cast<ull>(dstDir.cinum()),
                   static_cast<ull>(dstDir.uniq()));
        r = c->Rename(srcDir, dstDir, srcName, newName, replaces ? &replaced : nullptr);
        if (r == 0) {
          // The new path goes too, as the cache may still hold the fid of the file that was
          // replaced there.
          const char* paths[] = {local.c_str(), movedTo.c_str()};
          c->RemoveFromFidcache(2, paths);
          return 0;
        }
        // The result does not tell which of the two directories was stale, so both are named.
        out->FailedOn(srcParent, srcDir);
        out->FailedOn(dstDirPath, dstDir);
        VORN_TRACE(TraceLevel::Debug, "rename: file %s, errno %lld", local.c_str(),
                   static_cast<ll>(r));
        return r;
      });
  VORN_TRACE(TraceLevel::Debug, " -- Exit libhdfs rename -- ");
  return rc;
}

int ApiMkdirs(VrnClient* client, const std::string& path, uint32_t setMask, int32_t mode,
              bool compress, uint64_t chunkSize, uint64_t* containerSize) {
  VORN_TRACE(TraceLevel::Debug, " -- Enter libhdfs mkdirs -- %s", path.c_str());
  // Cleared up front so that the early return for the root and a failure leave 0 as well.
  if (containerSize != nullptr) *containerSize = 0;
  int rc = RunOnPath(
      &client, path,
      [&](VrnClient* c, const std::string& local, StepOutcome* out) {
        // Without this "/a/b/" would not split into parent "/a" and child "b".
        const std::string dir = WithoutTrailingSlashes(local);
        // The root always exists.
        if (dir == "/") return 0;
        std::string parent, child;
        SplitParent(dir, &parent, &child);
        FidMsg fid;
        std::string trail;
        int r = c->TraverseAndCreateDirs(parent.c_str(), child.c_str(), &trail, setMask, mode, &fid,
                                         compress, chunkSize, true, containerSize);
        if (r == 0) {
          VORN_TRACE(TraceLevel::Debug,
                     "mkdirs created %s, compress = %s, mode = %o, Fid=%llu.%llu.%llu", dir.c_str(),
                     compress ? "true" : "false", static_cast<unsigned>(mode),
                     static_cast<ull>(fid.cid()), static_cast<ull>(fid.cinum()),
                     static_cast<ull>(fid.uniq()));
          return 0;
        }
        // TraverseAndCreateDirs itself forgets a cached parent that failed.
        if (r == ErrCrossCluster && !trail.empty()) out->trail = TrailWithName(trail, child);
        return r;
      });
  // Logged out here, once for the final result, so a step that merely led on to another cluster is
  // no error in the trace.
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error, "mkdirs failed for %s, error %s(%lld)", path.c_str(),
               ErrorString(rc), static_cast<ll>(rc));
  }
  VORN_TRACE(TraceLevel::Debug, " -- Exit libhdfs mkdirs -- %s", path.c_str());
  return rc;
}

}  // namespace fs
}  // namespace vorn
