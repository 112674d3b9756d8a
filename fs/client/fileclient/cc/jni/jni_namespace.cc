// The natives of com.vorn.fs.jni.VornClient that change the namespace by
// path: mkdirs, remove, rename and createSymlink (create and open, which
// hand out open-file handles, are in jni_open.cc).
//
// Each one checks its client handle and path before anything is sent, acts
// as the thread's Java user, retries once after a cached look-up that
// turned out stale (2 or 116), and reports to the error holder. A path that
// continues in another cluster ends the native with 136 and the rest of the
// path as the trail.
#include <jni.h>

#include <string>

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/jni/jni_binding.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/jni/jni_pathnative.h"
#include "fs/client/fileclient/cc/jni/jni_status.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"

// Each native here turns a path into a directory id plus a last component and hands those to the
// core client. One result code runs through the checks, the user set-up and the core calls, and
// each stage starts only while it is still 0. Ids come from the client's cached look-ups, so
// remove, rename and createSymlink forget the entry that proved stale before their second pass.
// Past the taking of the Java strings, every path through a native ends in one SetErrorInfo call.
// The exported functions at the end only wrap the natives in the exception macros.
VORN_TRACE_FILE(vorn::fs::FileId::JniVornClient, vorn::fs::TraceModule::JniCommon);

namespace vorn {
namespace fs {
namespace jni {
namespace {

using ll = long long;
using ull = unsigned long long;

// The trail a native reports after resolving only the parent: the core's
// trail (the rest of the parent) and the last component.
void AppendLast(int rc, const NativePath& path, std::string* trail) {
  // An empty trail stays empty, so the last component is never reported without the part that
  // comes before it. Codes other than ErrCrossCluster leave the trail as the core wrote it.
  if (rc == ErrCrossCluster && !trail->empty()) *trail = JoinTrail(*trail, path.SlashLast());
}

// The parent and the new name go to the core in a single TraverseAndCreateDirs call, which is why
// there is no retry loop here as in the other natives. The same converted code is returned and
// written to the holder.
int Mkdirs(JNIEnv* env, jlong handle, jstring jpath, jint mask, jint mode, jboolean compress,
           jlong chunkSize, jobject holder, jboolean returnFid, jboolean createParents,
           jobject userInfo) {
  NativePath path;
  if (!path.Take(env, jpath)) {
    VORN_TRACE(TraceLevel::Error, "mkdirs failed, could not get name");
    SetErrorInfo(env, ErrInvalid, holder);
    return ErrInvalid;
  }
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI mkdirs -- %s", path.c_str());
  FidMsg fid;
  std::string trail;
  // The client pointer is obtained through clientCall, which lives until the function returns and
  // so outlasts each use of the pointer.
  ClientCall clientCall(handle);
  VrnClient* client = clientCall.get();
  int code = path.Check();
  // The order of the tests decides which code is reported. An empty path keeps the code Check
  // gave, as its branch only traces, while a missing client replaces even a path error with
  // ErrInvalid.
  if (path.empty()) {
    VORN_TRACE(TraceLevel::Error, "mkdirs failed, invalid path, path name length of 0");
  } else if (client == nullptr) {
    TraceRefusal("mkdirs", "client", handle, path.c_str());
    code = ErrInvalid;
  }
  if (code == 0) code = SetThreadUser(env, client, userInfo);
  if (code == 0) {
    // A named string, because the call below gets a pointer into it.
    const std::string parent = path.Parent();
    // TraverseAndCreateDirs itself forgets a cached parent that failed.
    code = client->TraverseAndCreateDirs(parent.c_str(), path.Last(), &trail,
                                         static_cast<uint32_t>(mask), mode, &fid, compress != 0,
                                         static_cast<uint64_t>(chunkSize), createParents != 0,
                                         nullptr);
    if (code == 0) {
      VORN_TRACE(TraceLevel::Debug,
                 "mkdirs created %s, compress = %s, mask = %o mode = %o, Fid = "
                 "%llu.%llu.%llu, chunkSize = %llu",
                 path.c_str(), compress ? "true" : "false", static_cast<unsigned>(mask),
                 static_cast<unsigned>(mode), static_cast<ull>(fid.cid()),
                 static_cast<ull>(fid.cinum()), static_cast<ull>(fid.uniq()),
                 static_cast<ull>(chunkSize));
    } else {
      // Leaving the cluster is an expected outcome that the caller can follow up with the trail,
      // so it is not traced as an error.
      VORN_TRACE(code == ErrCrossCluster ? TraceLevel::Debug : TraceLevel::Error,
                 "mkdirs failed for %s, error %lld", path.c_str(), static_cast<ll>(code));
      AppendLast(code, path, &trail);
    }
  }
  VORN_TRACE(TraceLevel::Debug, " -- Exit JNI mkdirs -- %s", path.c_str());
  // Converted only now, because the comparisons with ErrCrossCluster above need the core's own
  // code.
  code = HolderCode(code);
  SetErrorInfo(env, code, holder, &trail, returnFid ? &fid : nullptr);
  return code;
}

// Resolves the parent, then the name inside it, then the object's type, and picks the core call by
// that type. A stale code from the name look-up or from Getattr starts the second pass; a failure
// of the removing call itself ends the loop.
int Remove(JNIEnv* env, jlong handle, jstring jpath, jboolean recursive, jobject holder,
           jobject userInfo) {
  NativePath path;
  if (!path.Take(env, jpath)) {
    VORN_TRACE(TraceLevel::Error, "remove failed, could not get path name ");
    SetErrorInfo(env, ErrInvalid, holder);
    return -1;
  }
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI remove -- %s", path.c_str());
  std::string trail;
  ClientCall clientCall(handle);
  VrnClient* client = clientCall.get();
  int code = path.Check();
  if (path.empty()) {
    VORN_TRACE(TraceLevel::Error, "remove failed, invalid path, path name length of 0");
  } else if (client == nullptr) {
    TraceRefusal("remove", "client", handle, path.c_str());
    // In "/" or "///" the search finds no other character and returns npos, while "/a" gives 1 and
    // passes. The test on code keeps an earlier path error from being overwritten.
    code = ErrInvalid;
  } else if (code == 0 && path.str().find_first_not_of('/') == std::string::npos) {
    // The root itself: nothing removes it, and a recursive remove must not
    // empty it either.
    VORN_TRACE(TraceLevel::Error, "remove failed, cannot remove %s", path.c_str());
    code = ErrInvalid;
  }
  if (code == 0) code = SetThreadUser(env, client, userInfo);
  if (code == 0) {
    // Serves only as the key for forgetting the parent's cached entry; the look-up below reads the
    // parent from path itself.
    const std::string parent = path.Parent();
    // Only a continue reaches the loop's increment, so retried becomes true exactly when a second
    // pass starts, and there is no third.
    for (bool retried = false;; retried = true) {
      FidMsg parentFid;
      code = client->LookupFid(path.c_str(), path.LastSlash(), &trail, &parentFid, false, nullptr,
                               nullptr, nullptr);
      if (code != 0) {
        VORN_TRACE(TraceLevel::Debug, "remove: File %s, LookupFid rpc error = %lld", path.c_str(),
                   static_cast<ll>(code));
        AppendLast(code, path, &trail);
        break;
      }
      FidMsg fid;
      FileAttr attr;
      // Looked up relative to parentFid rather than by full path, so a stale code here points at
      // the parent's id. Attributes that come along save the Getattr call below.
      code =
          client->LookupFid(path.Last(), nullptr, &trail, &fid, false, &parentFid, &attr, nullptr);
      if (code != 0) {
        if (IsStaleEntry(code) && !retried) {
          client->ForgetFailedFid(parent, parentFid);
          continue;
        }
        VORN_TRACE(TraceLevel::Debug, "remove: File %s, LookupFid rpc error = %s(%lld)",
                   path.c_str(), ErrorString(code), static_cast<ll>(code));
        break;
      }
      // The type must be known before choosing between unlink and rmdir, so attributes the look-up
      // did not deliver are fetched here.
      if (!attr.attrs_valid) {
        code = client->Getattr(fid, &attr, nullptr);
        if (code != 0) {
          if (IsStaleEntry(code) && !retried) {
            // This time the object's own id failed, so the entry to forget is the full path and
            // not the parent.
            client->ForgetFailedFid(path.str(), fid);
            continue;
          }
          VORN_TRACE(TraceLevel::Error, "remove failed for file %s, Getattr rpc error, %s(%lld)",
                     path.c_str(), ErrorString(code), static_cast<ll>(code));
          break;
        }
      }
      // The recursive flag matters for directories only; anything else is unlinked whatever its
      // value.
      if (!attr.IsDirectory()) {
        VORN_TRACE(TraceLevel::Debug, "remove: File %s", path.c_str());
        code = client->Unlink(parentFid, path.Last(), &fid);
      } else if (recursive) {
        VORN_TRACE(TraceLevel::Debug, "remove: Dir %s, doing recursive rmdir", path.c_str());
        code = client->Rmdirs(parentFid, path.Last());
      } else {
        VORN_TRACE(TraceLevel::Debug, "remove: Dir %s, doing non-recursive rmdir", path.c_str());
        code = client->Rmdir(parentFid, path.Last(), &fid);
      }
      if (code == 0) {
        // Without this a later look-up of the path could still be answered with the id of the
        // removed object.
        const char* removed[] = {path.c_str()};
        client->RemoveFromFidcache(1, removed);
      } else {
        VORN_TRACE(TraceLevel::Error, "remove: File %s, rpc error, %s(%lld)", path.c_str(),
                   ErrorString(code), static_cast<ll>(code));
      }
      // Done after a failed call too, since an error does not prove that the directory is
      // unchanged.
      client->InvalidateInode(parentFid);
      break;
    }
  }
  VORN_TRACE(TraceLevel::Debug, " -- Exit JNI remove -- %s", path.c_str());
  code = CoreCode(code);
  SetErrorInfo(env, code, holder, &trail, nullptr);
  return code;
}

// The destination is first tried as an existing object, and the outcome decides directory and new
// name. Renaming /a/x to /b gives /b/x when /b is a directory, and /b when it is a file or does
// not exist.
int Rename(JNIEnv* env, jlong handle, jstring jsrc, jstring jdst, jobject holder,
           jobject userInfo) {
  NativePath src, dst;
  if (!src.Take(env, jsrc) || !dst.Take(env, jdst)) {
    VORN_TRACE(TraceLevel::Error, "rename failed, could not get name");
    SetErrorInfo(env, -1, holder);
    return -1;
  }
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI rename -- %s <-> %s", src.c_str(), dst.c_str());
  std::string trail;
  ClientCall clientCall(handle);
  VrnClient* client = clientCall.get();
  int code = 0;
  if (src.empty()) {
    VORN_TRACE(TraceLevel::Error, "rename failed, invalid source, NULL source path name");
    code = ErrInvalid;
  } else if (dst.empty()) {
    VORN_TRACE(TraceLevel::Error, "rename failed, invalid destination, NULL destination path name");
    code = ErrInvalid;
  } else if (client == nullptr) {
    TraceRefusal("rename", "client", handle, src.c_str());
    code = ErrInvalid;
  } else if ((code = src.Check()) == 0) {
    // Reached only when src passed; otherwise code already holds the error of src from the
    // assignment in the condition.
    code = dst.Check();
  }
  if (code == 0) code = SetThreadUser(env, client, userInfo);
  if (code == 0) {
    for (bool retried = false;; retried = true) {
      FidMsg srcDir;
      code = client->LookupFid(src.c_str(), src.LastSlash(), &trail, &srcDir, false, nullptr,
                               nullptr, nullptr);
      if (code != 0) {
        VORN_TRACE(TraceLevel::Debug, "rename: File %s, LookupFid rpc error = %lld", src.c_str(),
                   static_cast<ll>(code));
        AppendLast(code, src, &trail);
        break;
      }
      // An existing directory as the destination takes the object under its
      // own name.
      FidMsg dstDir;
      std::string newName;
      FileAttr dstAttr;
      // A destination that does not exist yet is a normal case, so the trail of this trial look-up
      // is kept apart from the one that is reported. Its result goes into found, not code, for the
      // same reason.
      std::string ignored;
      int found = client->LookupFid(dst.c_str(), nullptr, &ignored, &dstDir, true, nullptr,
                                    &dstAttr, nullptr);
      // A failing Getattr makes found nonzero, and the destination is then treated as if the
      // look-up had not found it.
      if (found == 0 && !dstAttr.attrs_valid) found = client->Getattr(dstDir, &dstAttr, nullptr);
      const bool intoDir = found == 0 && dstAttr.IsDirectory();
      // What an existing destination that is no directory names goes.
      const bool replaces = found == 0 && !intoDir;
      // A copy is needed because the look-up of the destination's parent below writes over dstDir.
      const FidMsg replaced = dstDir;
      if (intoDir) {
        // dstDir already holds the id of the directory to move into, so no further look-up is
        // needed.
        newName = src.Last();
      } else {
        code = client->LookupFid(dst.c_str(), dst.LastSlash(), &trail, &dstDir, false, nullptr,
                                 nullptr, nullptr);
        if (code != 0) {
          VORN_TRACE(code == ErrCrossCluster ? TraceLevel::Debug : TraceLevel::Error,
                     "rename: File %s, LookupFid rpc error = %lld", dst.c_str(),
                     static_cast<ll>(code));
          break;
        }
        newName = dst.Last();
      }
      VORN_TRACE(TraceLevel::Debug,
                 "rename: src %s, dst %s, srcFid %llu.%llu.%llu, dstFid %llu.%llu.%llu",
                 src.c_str(), dst.c_str(), static_cast<ull>(srcDir.cid()),
                 static_cast<ull>(srcDir.cinum()), static_cast<ull>(srcDir.uniq()),
                 static_cast<ull>(dstDir.cid()), static_cast<ull>(dstDir.cinum()),
                 static_cast<ull>(dstDir.uniq()));
      code = client->Rename(srcDir, dstDir, src.Last(), newName, replaces ? &replaced : nullptr);
      if (code == 0) {
        // Both entries go: the source is no longer at its old path, and the destination may be
        // cached as the object just replaced.
        const char* moved[] = {src.c_str(), dst.c_str()};
        client->RemoveFromFidcache(2, moved);
        break;
      }
      if (IsStaleEntry(code) && !retried) {
        // The code does not tell which of the two directories was stale, so both are forgotten.
        client->ForgetFailedFid(src.Parent(), srcDir);
        // The key has to match what dstDir holds: the destination itself when moving into it,
        // otherwise its parent.
        client->ForgetFailedFid(intoDir ? dst.str() : dst.Parent(), dstDir);
        continue;
      }
      VORN_TRACE(TraceLevel::Debug, "rename: file %s, errno %lld", src.c_str(),
                 static_cast<ll>(code));
      break;
    }
  }
  VORN_TRACE(TraceLevel::Debug, " -- Exit JNI rename -- ");
  code = CoreCode(code);
  SetErrorInfo(env, code, holder, &trail, nullptr);
  return code;
}

// Returns nothing, so the holder is the only way a failure reaches the caller. The target is
// passed on as text and never looked up here; only the link's parent is resolved, or created when
// createParents is set.
void CreateSymlink(JNIEnv* env, jlong handle, jstring jtarget, jstring jlink,
                   jboolean createParents, jint mask, jint mode, jlong chunkSize, jobject holder,
                   jobject userInfo) {
  NativePath target, link;
  if (!target.Take(env, jtarget)) {
    VORN_TRACE(TraceLevel::Error, "Open failed, Could not get target name");
    SetErrorInfo(env, ErrInvalid, holder);
    return;
  }
  if (!link.Take(env, jlink)) {
    VORN_TRACE(TraceLevel::Error,
               "Open failed, Could not get the character represention of the symlink name from "
               "Java");
    SetErrorInfo(env, ErrInvalid, holder);
    return;
  }
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI CreateSymlink -- %s -> %s", link.c_str(),
             target.c_str());
  std::string trail;
  ClientCall clientCall(handle);
  VrnClient* client = clientCall.get();
  // Only the link goes through Check; the target gets its own tests for emptiness and length
  // below.
  int code = link.Check();
  if (link.empty()) {
    VORN_TRACE(TraceLevel::Error, "createsymlink failed, invalid path, path name length of 0");
  } else if (client == nullptr) {
    TraceRefusal("createsymlink", "client", handle, link.c_str());
    code = ErrInvalid;
  } else if (code == 0 && (target.empty() || target.str().size() > kMaxWalkPathLen)) {
    // A target of exactly kMaxWalkPathLen bytes is accepted, and one byte more gives
    // ErrNameTooLong.
    code = target.empty() ? ErrInvalid : ErrNameTooLong;
  }
  if (code == 0) code = SetThreadUser(env, client, userInfo);
  if (code == 0) {
    const std::string parent = link.Parent();
    VORN_TRACE(TraceLevel::Debug, "start = %s, end = %s", link.LastSlash(), link.Last());
    for (bool retried = false;; retried = true) {
      VORN_TRACE(TraceLevel::Debug, "parent = %s, end = %s", parent.c_str(), link.Last());
      FidMsg parentFid;
      // With a null name the core stops at the parent and returns its id in parentFid; mkdirs
      // passes the last component in that place. Compression is fixed to true, as this native has
      // no parameter for it.
      code = client->TraverseAndCreateDirs(
          parent.c_str(), nullptr, &trail, static_cast<uint32_t>(mask), mode, &parentFid, true,
          static_cast<uint64_t>(chunkSize), createParents != 0, nullptr);
      if (code != 0) {
        VORN_TRACE(code == ErrCrossCluster ? TraceLevel::Debug : TraceLevel::Error,
                   "createsymlink: File %s, TraverseAndCreateDirs rpc error = %lld", link.c_str(),
                   static_cast<ll>(code));
        AppendLast(code, link, &trail);
        break;
      }
      code = client->createSymlink(parentFid, target.str(), link.Last());
      if (code == 0) break;
      if (IsStaleEntry(code) && !retried) {
        // The parent's id is the only one handed to createSymlink, so its entry is the one to
        // forget.
        client->ForgetFailedFid(parent, parentFid);
        continue;
      }
      VORN_TRACE(TraceLevel::Error, "createsymlink failed for file %s, rpc error %s(%lld)",
                 link.c_str(), ErrorString(code), static_cast<ll>(code));
      break;
    }
  }
  VORN_TRACE(TraceLevel::Debug, " -- Exit JNI CreateSymlink -- ");
  SetErrorInfo(env, CoreCode(code), holder, &trail, nullptr);
}

}  // namespace
}  // namespace jni
}  // namespace fs
}  // namespace vorn

extern "C" {

// The symbol name encodes the Java package, class and method, so a rename on either side breaks
// the default JNI binding.
JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_VornClient_mkdirs(
    JNIEnv* env, jobject, jlong client, jstring path, jint mask, jint mode, jboolean compress,
    jlong chunkSize, jobject holder, jboolean returnFid, jboolean createParents, jobject userInfo) {
  VORN_JNI_TRY
  return vorn::fs::jni::Mkdirs(env, client, path, mask, mode, compress, chunkSize, holder,
                               returnFid, createParents, userInfo);
  // A C++ exception must not unwind into the JVM, so the whole call sits between the two macros.
  VORN_JNI_CATCH_HOLDER(env, holder, vornJniCode)
}

JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_VornClient_remove(JNIEnv* env, jobject, jlong client,
                                                              jstring path, jboolean recursive,
                                                              jobject holder, jobject userInfo) {
  VORN_JNI_TRY
  return vorn::fs::jni::Remove(env, client, path, recursive, holder, userInfo);
  VORN_JNI_CATCH_HOLDER(env, holder, vornJniCode)
}

JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_VornClient_rename(JNIEnv* env, jobject, jlong client,
                                                              jstring src, jstring dst,
                                                              jobject holder, jobject userInfo) {
  VORN_JNI_TRY
  return vorn::fs::jni::Rename(env, client, src, dst, holder, userInfo);
  VORN_JNI_CATCH_HOLDER(env, holder, vornJniCode)
}

// Java passes the target before the link. Both are jstring, so swapping them would still compile.
JNIEXPORT void JNICALL Java_com_vorn_fs_jni_VornClient_createSymlink(
    JNIEnv* env, jobject, jlong client, jstring target, jstring link, jboolean createParents,
    jint mask, jint mode, jlong chunkSize, jobject holder, jobject userInfo) {
  VORN_JNI_TRY
  vorn::fs::jni::CreateSymlink(env, client, target, link, createParents, mask, mode, chunkSize,
                               holder, userInfo);
  // The last argument is empty because a void native has no value to return.
  VORN_JNI_CATCH_HOLDER(env, holder, )
}

}  // extern "C"
