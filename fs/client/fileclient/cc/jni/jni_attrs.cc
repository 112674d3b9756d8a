// The natives of com.vorn.fs.jni.VornClient that read and change
// attributes and list directories: getattr, setattr, readdirplus and
// readlink. They share the path natives' frame (jni_namespace.cc): checked
// handle and path, the Java user, one retry after a stale cached look-up.
#include <jni.h>

#include <cstring>
#include <string>

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/jni/jni_binding.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/jni/jni_pathnative.h"
#include "fs/client/fileclient/cc/jni/jni_results.h"
#include "fs/client/fileclient/cc/jni/jni_status.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"

VORN_TRACE_FILE(vorn::fs::FileId::JniVornClient, vorn::fs::TraceModule::JniCommon);

namespace vorn {
namespace fs {
namespace jni {
namespace {

using ll = long long;

// Symbolic-link targets are read into buffers of this size.
constexpr size_t kLinkBufSize = 4096;
// In a setattr call this mask bit says the path is a fid text; the server
// is never asked to stamp the modification time from here.
constexpr uint32_t kFidTextMask = kSetServerMtime;

// The compression names setattr takes, compared over at most 8 characters.
int GetCompressionId(JNIEnv* env, jstring name, uint32_t* type) {
  Utf8Chars chars(env, name);
  if (chars.get() == nullptr) {
    // The failure is reported through the return code, so the Java exception must not stay
    // pending.
    env->ExceptionClear();
    VORN_TRACE(TraceLevel::Error, "GetCompressionId failed, could not get name from java string ");
    return -1;
  }
  static const char* const kNames[] = {"default", "lzf", "lz4", "zlib"};
  for (uint32_t i = 0; i < 4; i++) {
    // The position in the table is the type, so lz4 gives 2. The limit of 8 covers the longest
    // name, default, together with its terminator, which makes the comparison exact: lz4x differs
    // from lz4 at the fourth character. Upper-case spellings do not match.
    if (std::strncmp(chars.get(), kNames[i], 8) == 0) {
      *type = i;
      return 0;
    }
  }
  VORN_TRACE(TraceLevel::Error, "get compressorType failed, invalid compression type");
  return -1;
}

// The target of a symbolic link as a Java string; null when it cannot be
// read (or made).
jstring ReadlinkString(JNIEnv* env, VrnClient* client, const FidMsg& fid) {
  char buf[kLinkBufSize];
  // The caller gets no code, only null, so an unreadable link costs the status object its target
  // but does not fail the call that asked for it.
  if (client->Readlink(fid, buf, sizeof buf) != 0) return nullptr;
  jstring s = NewString(env, buf);
  if (s == nullptr) env->ExceptionClear();
  return s;
}

// The characters of an optional Java string (the alternate of position 11).
struct OptionalChars {
  OptionalChars(JNIEnv* env, jstring s) : chars(env, s) {
    // The alternate is optional, so a failed conversion is dropped here; left pending, the
    // exception would disturb the JNI calls that build the status object.
    if (!chars.ok()) env->ExceptionClear();
  }
  const char* get() const { return chars.get(); }
  Utf8Chars chars;
};

// Resolves the path without following a final link, then asks for the attributes separately only
// if the look-up did not bring valid ones. Each step runs only while code is 0, so the first
// failure is the one that reaches the holder, and null is returned with it.
jobject Getattr(JNIEnv* env, jlong handle, jstring jpath, jboolean qualify, jstring alternate,
                jobject holder, jobject userInfo) {
  NativePath path;
  if (!path.Take(env, jpath)) {
    VORN_TRACE(TraceLevel::Error, "getattr failed, could not get name");
    SetErrorInfo(env, ErrInvalid, holder);
    return nullptr;
  }
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI getattr -- %s", path.c_str());
  ClientCall clientCall(handle);
  VrnClient* client = clientCall.get();
  int code = path.Check();
  if (path.empty()) {
    VORN_TRACE(TraceLevel::Error, "getattr failed, invalid path, path name length of 0");
  } else if (client == nullptr) {
    TraceRefusal("getattr", "client", handle, path.c_str());
    code = ErrInvalid;
  }
  // Must come before the look-up, because the requests below run as the user set on this thread.
  if (code == 0) code = SetThreadUser(env, client, userInfo);
  std::string trail;
  FidMsg fid;
  FileAttr attr;
  jstring target = nullptr;
  if (code == 0) {
    for (bool retried = false;; retried = true) {
      // Cleared on each pass, so nothing from a failed first attempt ends up in the result.
      attr = FileAttr();
      code = client->LookupFid(path.c_str(), nullptr, &trail, &fid, false, nullptr, &attr, nullptr);
      if (code != 0) {
        VORN_TRACE(TraceLevel::Debug, "getattr: File %s, LookupFid rpc error = %lld", path.c_str(),
                   static_cast<ll>(code));
        break;
      }
      if (attr.attrs_valid) break;
      code = client->Getattr(fid, &attr, nullptr);
      if (code == 0) break;
      // The fid may come from a cached look-up that no longer holds. Forgetting it makes the
      // second pass resolve the path again; retried is true by then, so a second stale answer is
      // reported and the loop runs at most twice.
      if (IsStaleEntry(code) && !retried) {
        client->ForgetFailedFid(path.str(), fid);
        continue;
      }
      VORN_TRACE(TraceLevel::Error, "getattr failed for file %s, rpc error %s(%lld)", path.c_str(),
                 ErrorString(code), static_cast<ll>(code));
      break;
    }
    // Read after the loop, when the fid is final. A null target does not change code, so the
    // link's own attributes are still returned.
    if (code == 0 && attr.IsSymlink()) target = ReadlinkString(env, client, fid);
  }
  VORN_TRACE(TraceLevel::Debug, " -- Exit JNI getattr -- %s", path.c_str());
  if (code != 0) {
    SetErrorInfo(env, HolderCode(code), holder, &trail, nullptr);
    return nullptr;
  }
  // The status object takes its fid from attr, so the one the look-up found is put there whichever
  // way the attributes came.
  attr.fid = fid;
  OptionalChars alt(env, alternate);
  jobject status =
      createJNIFileStatus(env, client, jpath, attr, target, qualify != 0, path.c_str(), alt.get());
  if (target != nullptr) env->DeleteLocalRef(target);
  return status;
}

// Converts the user, fid, owner, group and compression name before it sends the change, so a name
// that does not resolve leaves the file untouched. After that it either looks the path up and sets
// the attributes, with one retry for a stale entry, or applies them directly to the fid given as
// text.
jint Setattr(JNIEnv* env, jlong handle, jstring jpath, jint mask, jstring owner, jstring group,
             jlong mtime, jlong atime, jint mode, jshort replication, jboolean compress,
             jstring compressionName, jlong chunkSize, jboolean wireEncrypt, jobject holder,
             jobject userInfo) {
  NativePath path;
  if (!path.Take(env, jpath)) {
    VORN_TRACE(TraceLevel::Error, "setattr failed, could not get name");
    SetErrorInfo(env, ErrInvalid, holder);
    return -1;
  }
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI setattr -- %s", path.c_str());
  ClientCall clientCall(handle);
  VrnClient* client = clientCall.get();
  // In this mode the string is no path, so path.Check is skipped and only emptiness is tested
  // here; ParseFid judges the rest.
  const bool byFid = (static_cast<uint32_t>(mask) & kFidTextMask) != 0;
  int code = byFid ? (path.empty() ? ErrInvalid : 0) : path.Check();
  if (path.empty()) {
    VORN_TRACE(TraceLevel::Error, "setattr failed, invalid path, path name length of 0");
  } else if (client == nullptr) {
    TraceRefusal("setattr", "client", handle, path.c_str());
    code = ErrInvalid;
  }
  if (code == 0) code = SetThreadUser(env, client, userInfo);
  FidMsg fid;
  if (code == 0 && byFid) code = ParseFid(path.c_str(), &fid);
  // A null owner or group leaves kNoId in place, and a null compression name leaves type 0, the
  // index of default in GetCompressionId.
  uint32_t uid = kNoId, gid = kNoId, type = 0;
  if (code == 0 && owner != nullptr) code = GetUidOfJString(env, owner, &uid);
  if (code == 0 && group != nullptr) code = GetGidOfJString(env, group, &gid);
  if (code == 0 && compressionName != nullptr) code = GetCompressionId(env, compressionName, &type);
  std::string trail;
  if (code == 0) {
    FileAttr attr;
    attr.mtime = static_cast<uint64_t>(mtime);
    attr.atime = static_cast<uint64_t>(atime);
    attr.compress = compress ? 1 : 0;
    attr.chunksize = static_cast<uint64_t>(chunkSize);
    attr.replication = replication;
    attr.mode = mode;
    attr.keytype = 0;
    // The fid-text bit has meaning only in this function. It shares its value with
    // kSetServerMtime, so if it were passed on it would be read as a request to stamp the time.
    attr.set_mask = static_cast<uint32_t>(mask) & ~kFidTextMask;
    attr.wire_encrypt = wireEncrypt ? 1 : 0;
    attr.uid = uid;
    attr.gid = gid;
    attr.compression_type = static_cast<uint8_t>(type);
    // A mode change acts on what a final link names; times and owners on
    // the link itself.
    const bool follow = mode != kNoMode;
    VORN_TRACE(TraceLevel::Debug, "setattr: File %s, mode %o", path.c_str(),
               static_cast<unsigned>(mode));
    for (bool retried = false;; retried = true) {
      // A caller's fid is used as it is. There is no path entry to forget in that case, so the
      // stale retry below is also limited to paths.
      if (!byFid) {
        code = client->LookupFid(path.c_str(), nullptr, &trail, &fid, follow, nullptr, nullptr,
                                 nullptr);
        if (code != 0) {
          VORN_TRACE(TraceLevel::Debug, "setattr: File %s, LookupFid rpc error = %lld",
                     path.c_str(), static_cast<ll>(code));
          break;
        }
      }
      code = client->Setattr(fid, attr);
      if (code == 0) break;
      if (!byFid && IsStaleEntry(code) && !retried) {
        client->ForgetFailedFid(path.str(), fid);
        continue;
      }
      VORN_TRACE(TraceLevel::Error, "setattr failed for file %s, %s(%lld)", path.c_str(),
                 ErrorString(code), static_cast<ll>(code));
      break;
    }
  }
  VORN_TRACE(TraceLevel::Debug, " -- Exit JNI setattr -- %s", path.c_str());
  // Converted once, so the holder and the return value carry the same code. The holder is filled
  // on success as well, with 0 passing through the same call.
  code = CoreCode(code);
  // No path was walked for a fid, so there is no trail to report.
  SetErrorInfo(env, code, holder, byFid ? nullptr : &trail, nullptr);
  return code;
}

// Fetches the whole listing into entries first and only then builds the Java array, one status
// object per entry. Failures up to the creation of the array give null and a code; later ones
// concern a single entry and leave the others intact.
jobjectArray Readdirplus(JNIEnv* env, jlong handle, jstring jpath, jboolean volLinkDetails,
                         jboolean qualify, jboolean requestFlag, jstring alternate, jobject holder,
                         jobject userInfo) {
  NativePath path;
  if (!path.Take(env, jpath)) {
    VORN_TRACE(TraceLevel::Error, "readdirplus failed: Could not get name");
    SetErrorInfo(env, ErrInvalid, holder);
    return nullptr;
  }
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI readdirplus -- %s", path.c_str());
  ClientCall clientCall(handle);
  VrnClient* client = clientCall.get();
  FidMsg fid;
  // The path may itself be written as a fid. It is then filled in here, and the path check, the
  // look-up and the stale retry are all skipped.
  const bool byFid = ParseFidPath(path.c_str(), path.str().size(), &fid);
  int code = byFid ? 0 : path.Check();
  if (path.empty()) {
    VORN_TRACE(TraceLevel::Error, "readdirplus failed, invalid path, path name length of 0");
  } else if (client == nullptr) {
    TraceRefusal("readdirplus", "client", handle, path.c_str());
    code = ErrInvalid;
  }
  if (code == 0) code = SetThreadUser(env, client, userInfo);
  std::string trail;
  VrnClient::AttrList entries;
  if (code == 0) {
    for (bool retried = false;; retried = true) {
      if (!byFid) {
        // The fifth argument is true here, where getattr passes false: a link that names a
        // directory is followed and the directory behind it is listed.
        code =
            client->LookupFid(path.c_str(), nullptr, &trail, &fid, true, nullptr, nullptr, nullptr);
        if (code != 0) {
          VORN_TRACE(TraceLevel::Debug,
                     "readdirplus: LookupFid rpc failed for dir %s, error = %lld", path.c_str(),
                     static_cast<ll>(code));
          break;
        }
      }
      // Entries that a failed first pass may have added would otherwise appear twice after the
      // retry.
      entries.clear();
      code = client->Readdirplus(fid, path.c_str(), &entries, volLinkDetails != 0, requestFlag != 0,
                                 true);
      if (code == 0) break;
      if (!byFid && IsStaleEntry(code) && !retried) {
        client->ForgetFailedFid(path.str(), fid);
        continue;
      }
      VORN_TRACE(TraceLevel::Error, "readdirplus failed for dir %s, error = %s(%lld)", path.c_str(),
                 ErrorString(code), static_cast<ll>(code));
      break;
    }
  }
  jobjectArray result = nullptr;
  if (code == 0) {
    jclass cls = FileStatusClass();
    // The elements start as null, which is what a slot keeps when its object cannot be built
    // below.
    result = cls == nullptr ? nullptr
                            : env->NewObjectArray(static_cast<jsize>(entries.size()), cls, nullptr);
    if (result == nullptr) {
      if (ExceptionPending(env)) env->ExceptionClear();
      VORN_TRACE(TraceLevel::Error,
                 "readdirplus failed, could not create new object array for dir %s", path.c_str());
      // Tells the two causes apart: the status class was not found, or the array could not be
      // allocated.
      code = cls == nullptr ? kJavaLookupFailed : ErrNoMemory;
    }
  }
  if (result != nullptr) {
    OptionalChars alt(env, alternate);
    const std::string& dir = path.str();
    // Avoids a doubled separator: "/" and "a" give "/a", while "/dir" and "a" give "/dir/a".
    const bool slash = !dir.empty() && dir.back() == '/';
    // A directory's entries mostly share a few owners: each name once.
    IdNames ids;
    for (size_t i = 0; i < entries.size(); i++) {
      const FileAttr& e = *entries[i];
      // Built whole: a long entry path is never cut.
      std::string entryPath = dir + (slash ? "" : "/") + e.name;
      VORN_TRACE(TraceLevel::Debug,
                 "readdirplus: name = %s, type = %lld, Creating JNIFileStatus obj", e.name,
                 static_cast<ll>(e.filetype));
      // The listing carries the link's own fid: its target is read from it,
      // without walking the path again.
      jstring target = e.IsSymlink() ? ReadlinkString(env, client, e.fid) : nullptr;
      jstring jentry = NewString(env, entryPath.c_str());
      jobject status = nullptr;
      if (jentry == nullptr) {
        // Cleared at once, since the loop goes on to make more JNI calls for the following
        // entries.
        env->ExceptionClear();
      } else {
        status = createJNIFileStatus(env, client, jentry, e, target, qualify != 0,
                                     entryPath.c_str(), alt.get(), &ids);
      }
      // A failed entry leaves its slot null and does not change code, so a successful listing can
      // contain null elements. The array keeps its length and order.
      if (status == nullptr) {
        if (ExceptionPending(env)) env->ExceptionClear();
        VORN_TRACE(TraceLevel::Error,
                   "readdirplus failed, could not create JNIFileStatus object for %s",
                   entryPath.c_str());
      } else {
        env->SetObjectArrayElement(result, static_cast<jsize>(i), status);
        env->DeleteLocalRef(status);
      }
      // Local references otherwise live until the native returns, and the JVM guarantees room for
      // only 16 by default. A directory with thousands of entries would pile up several for each
      // one, so they are deleted on every pass.
      if (jentry != nullptr) env->DeleteLocalRef(jentry);
      if (target != nullptr) env->DeleteLocalRef(target);
      // Drops the attributes once they are converted, so the native list shrinks while the Java
      // array fills. The reference e must not be used after this.
      entries[i].reset();
    }
  }
  VORN_TRACE(TraceLevel::Debug, " -- Exit JNI readdirplus -- %s", path.c_str());
  SetErrorInfo(env, CoreCode(code), holder, &trail, nullptr);
  return result;
}

// Takes no user object and does not call SetThreadUser, so its requests run as whatever user the
// thread already has.
jstring Readlink(JNIEnv* env, jlong handle, jstring jpath, jobject holder) {
  NativePath path;
  if (!path.Take(env, jpath)) {
    VORN_TRACE(TraceLevel::Error, "readlink failed, could not get path name");
    SetErrorInfo(env, ErrInvalid, holder);
    return nullptr;
  }
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI readlink -- %s", path.c_str());
  ClientCall clientCall(handle);
  VrnClient* client = clientCall.get();
  int code = path.Check();
  if (path.empty()) {
    VORN_TRACE(TraceLevel::Error, "readlink failed, invalid path, path name length of 0");
  } else if (client == nullptr) {
    TraceRefusal("readlink", "client", handle, path.c_str());
    code = ErrInvalid;
  }
  std::string trail;
  jstring result = nullptr;
  if (code == 0) {
    for (bool retried = false;; retried = true) {
      FidMsg fid;
      // The link itself is looked up, not followed; otherwise the fid would be that of the file it
      // names and there would be no target to read.
      code =
          client->LookupFid(path.c_str(), nullptr, &trail, &fid, false, nullptr, nullptr, nullptr);
      if (code != 0) {
        VORN_TRACE(TraceLevel::Debug,
                   "readlink: Received LookupFid rpc error for file %s, error = %s(%lld)",
                   path.c_str(), ErrorString(code), static_cast<ll>(code));
        break;
      }
      char buf[kLinkBufSize];
      code = client->Readlink(fid, buf, sizeof buf);
      if (code == 0) {
        result = NewString(env, buf);
        // The server's answer was good, so running out of Java memory is reported as such and not
        // retried; the break below leaves the loop in both cases.
        if (result == nullptr) {
          env->ExceptionClear();
          code = ErrNoMemory;
        }
        break;
      }
      // The same single retry as in getattr: the second pass resolves the path anew, and a second
      // stale answer is passed on.
      if (IsStaleEntry(code) && !retried) {
        client->ForgetFailedFid(path.str(), fid);
        continue;
      }
      VORN_TRACE(TraceLevel::Error, "readlink failed for file %s, rpc error %s(%lld)", path.c_str(),
                 ErrorString(code), static_cast<ll>(code));
      break;
    }
  }
  VORN_TRACE(TraceLevel::Debug, " -- Exit JNI readlink -- ");
  SetErrorInfo(env, CoreCode(code), holder, &trail, nullptr);
  return result;
}

}  // namespace
}  // namespace jni
}  // namespace fs
}  // namespace vorn

extern "C" {

// The JVM finds this function by its exported name, built from the Java package, class and method,
// so renaming any of these in Java needs the same change here. The body sits between the macros
// because a C++ exception must not unwind into the JVM.
JNIEXPORT jobject JNICALL Java_com_vorn_fs_jni_VornClient_getattr(JNIEnv* env, jobject,
                                                                  jlong client, jstring path,
                                                                  jboolean qualify,
                                                                  jstring alternate, jobject holder,
                                                                  jobject userInfo) {
  VORN_JNI_TRY
  return vorn::fs::jni::Getattr(env, client, path, qualify, alternate, holder, userInfo);
  VORN_JNI_CATCH_HOLDER(env, holder, nullptr)
}

// The exported name says nothing about parameter types, so this list must match the Java
// declaration in order and width. Swapping mtime and atime, for example, would still link and run,
// but with the two times exchanged.
JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_VornClient_setattr(
    JNIEnv* env, jobject, jlong client, jstring path, jint mask, jstring owner, jstring group,
    jlong mtime, jlong atime, jint mode, jshort replication, jboolean compress,
    jstring compressionName, jlong chunkSize, jboolean wireEncrypt, jobject holder,
    jobject userInfo) {
  VORN_JNI_TRY
  return vorn::fs::jni::Setattr(env, client, path, mask, owner, group, mtime, atime, mode,
                                replication, compress, compressionName, chunkSize, wireEncrypt,
                                holder, userInfo);
  // This native returns a number, so the macro is given a code where the object-returning natives
  // give it null.
  VORN_JNI_CATCH_HOLDER(env, holder, vornJniCode)
}

JNIEXPORT jobjectArray JNICALL Java_com_vorn_fs_jni_VornClient_readdirplus(
    JNIEnv* env, jobject, jlong client, jstring path, jboolean volLinkDetails, jboolean qualify,
    jboolean requestFlag, jstring alternate, jobject holder, jobject userInfo) {
  VORN_JNI_TRY
  return vorn::fs::jni::Readdirplus(env, client, path, volLinkDetails, qualify, requestFlag,
                                    alternate, holder, userInfo);
  VORN_JNI_CATCH_HOLDER(env, holder, nullptr)
}

JNIEXPORT jstring JNICALL Java_com_vorn_fs_jni_VornClient_readlink(JNIEnv* env, jobject,
                                                                   jlong client, jstring path,
                                                                   jobject holder) {
  // As with the other natives, the work is done in the namespace function and this wrapper only
  // passes the arguments on, dropping the unused Java object.
  VORN_JNI_TRY
  return vorn::fs::jni::Readlink(env, client, path, holder);
  VORN_JNI_CATCH_HOLDER(env, holder, nullptr)
}

}  // extern "C"
