// The volume, snapshot and cluster natives of com.vorn.fs.jni.VornClient:
// volume links, mounts, snapshots, the path of a fid, container locations,
// the coordination-service connect string and the cluster's capacity.
//
// The volume and snapshot natives return the client core's code (-1 for a
// Java string that cannot be read); getPathFromFid, getZkConnectString and
// getStatus answer null on failure. Every native runs on its Java thread;
// no lock of this layer is held while the client core runs.
#include <jni.h>

#include <cstring>
#include <string>

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/fid_path_kind.h"
#include "fs/client/fileclient/cc/core/pathsplit.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/jni/jni_binding.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/jni/jni_replies.h"
#include "fs/client/fileclient/cc/jni/jni_results.h"
#include "fs/client/fileclient/cc/jni/jni_status.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/proto/cldb.pb.h"
#include "fs/proto/message_io.h"

VORN_TRACE_FILE(vorn::fs::FileId::JniVornClient, vorn::fs::TraceModule::JniCommon);

namespace vorn {
namespace fs {
namespace {

// The trace formats below print with %lld and %llu, and a variadic call does not convert its
// arguments to what the format expects. L and U give the value exactly that type, whichever type
// int64_t is on the platform.
long long L(int64_t v) { return static_cast<long long>(v); }
unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

// The directory part of a path and the name after it, split as every
// binding splits a path (trailing '/' name the path without them). False
// for a path without '/' or one that names no entry (the root).
bool SplitLast(const char* path, std::string* parent, std::string* name) {
  // A path without '/' is turned away before the split, so "link" returns false and leaves *parent
  // and *name as they were. For "/" the split does run, and the empty name is what makes the
  // result false.
  if (std::strchr(path, '/') == nullptr) return false;
  SplitParent(path, parent, name);
  return !name->empty();
}

// Java has no unsigned int, so the parts of a fid arrive as signed values with the same 32 bits.
// The casts bring the unsigned value back: a cid above 2147483647 arrives negative, and -1 becomes
// 4294967295.
FidMsg Fid(jint cid, jint cinum, jint uniq) {
  FidMsg f;
  f.set_cid(static_cast<uint32_t>(cid));
  f.set_cinum(static_cast<uint32_t>(cinum));
  f.set_uniq(static_cast<uint32_t>(uniq));
  return f;
}

}  // namespace
}  // namespace fs
}  // namespace vorn

using vorn::fs::FidMsg;
using vorn::fs::TraceLevel;
using vorn::fs::VrnClient;
namespace fs = vorn::fs;
namespace jni = vorn::fs::jni;

extern "C" {

// The link is made as an entry called name under the fid of its parent directory, so the path is
// split first and the parent looked up after that. Both strings and the split are checked before
// the handle: an unreadable string or the path "/" gives -1 even if the handle has no client,
// while a bad handle alone gives ErrInvalid.
JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_VornClient_createVolLink(
    JNIEnv* env, jobject, jlong handle, jstring volume, jstring link, jboolean writeable,
    jboolean linkFlag, jobject userInfo) {
  VORN_JNI_TRY
  jni::Utf8Chars vol(env, volume);
  if (vol.get() == nullptr) {
    VORN_TRACE(TraceLevel::Error, "createVolLink failed, could not extract volume name");
    return -1;
  }
  jni::Utf8Chars path(env, link);
  if (path.get() == nullptr) {
    VORN_TRACE(TraceLevel::Error, "createVolLink failed for volume %s, could not extract volLink",
               vol.get());
    return -1;
  }
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI createVolLink -- volume %s, volLink %s", vol.get(),
             path.get());
  std::string parent, name;
  if (!fs::SplitLast(path.get(), &parent, &name)) {
    VORN_TRACE(TraceLevel::Error, "createVolLink failed for volume %s, Invalid path", path.get());
    return -1;
  }
  // cCall stays in scope until the native returns, and c is used only within that time. Keep it a
  // named local: a temporary would end with its statement and leave c without the call that it
  // came from.
  jni::ClientCall cCall(handle);
  VrnClient* c = cCall.get();
  if (c == nullptr) return fs::ErrInvalid;
  // Has to come before the first call into the core. Neither LookupFid nor createVolLink is given
  // a user name here, so userInfo is the one place where the identity of the Java caller comes in.
  int rc = jni::SetThreadUser(env, c, userInfo);
  if (rc != 0) return rc;
  std::string trail;
  FidMsg parentFid;
  // Looks up the parent and not the link itself, which need not exist yet. parentFid is used only
  // after a zero code; a failed lookup ends the call with the lookup's own code, and nothing is
  // created.
  rc = jni::CoreCode(
      c->LookupFid(parent.c_str(), nullptr, &trail, &parentFid, true, nullptr, nullptr, nullptr));
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Debug, "createVolLink: LookupFid failed for %s, error = %lld",
               parent.c_str(), fs::L(rc));
    return rc;
  }
  // A jboolean is an 8-bit integer, so comparing with JNI_TRUE makes a real bool of it, and only
  // the value 1 counts as true.
  rc = jni::CoreCode(c->createVolLink(vol.get(), parentFid, name.c_str(), writeable == JNI_TRUE,
                                      linkFlag == JNI_TRUE));
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error, "createVolLink failed for link %s, error %s(%lld)", path.get(),
               fs::ErrorString(rc), fs::L(rc));
  }
  VORN_TRACE(TraceLevel::Debug, " -- Exit JNI createVolLink  -- volume %s ", vol.get());
  return rc;
  VORN_JNI_CATCH(env, vornJniCode)
}

// Takes no volume name: the link is found by the fid of its parent directory and its own name in
// it. The order is that of createVolLink, with string and split before the handle, then the user,
// then the lookup of the parent, whose fid the delete needs.
JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_VornClient_deleteVolLink(JNIEnv* env, jobject,
                                                                     jlong handle, jstring link,
                                                                     jobject userInfo) {
  VORN_JNI_TRY
  jni::Utf8Chars path(env, link);
  if (path.get() == nullptr) {
    VORN_TRACE(TraceLevel::Error, "deleteVolLink failed, could not extract volume name");
    return -1;
  }
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI deleteVolLink -- volLink %s", path.get());
  std::string parent, name;
  if (!fs::SplitLast(path.get(), &parent, &name)) {
    VORN_TRACE(TraceLevel::Error, "deleteVolLink failed for volumeLink %s, Invalid path",
               path.get());
    return -1;
  }
  jni::ClientCall cCall(handle);
  VrnClient* c = cCall.get();
  if (c == nullptr) return fs::ErrInvalid;
  int rc = jni::SetThreadUser(env, c, userInfo);
  if (rc != 0) return rc;
  std::string trail;
  FidMsg parentFid;
  rc = jni::CoreCode(
      c->LookupFid(parent.c_str(), nullptr, &trail, &parentFid, true, nullptr, nullptr, nullptr));
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Debug, "deleteLink: LookupFid failed for %s, error = %lld",
               parent.c_str(), fs::L(rc));
    return -1;
  }
  rc = jni::CoreCode(c->deleteVolLink(parentFid, name.c_str()));
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error, "deleteVolLink failed for volumeLink %s, error %lld", path.get(),
               fs::L(rc));
  }
  VORN_TRACE(TraceLevel::Debug, " -- Exit JNI deleteVolLink  -- volLink %s", path.get());
  return rc;
  VORN_JNI_CATCH(env, vornJniCode)
}

// Unlike the link natives, this one acts for a user name as well as for userInfo. The name is read
// and checked after SetThreadUser and before the lookup, and the same name then goes to both
// LookupFid and MountVolume, so the parent is looked up for the user the mount is made for.
JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_VornClient_mountVolume(JNIEnv* env, jobject,
                                                                   jlong handle, jstring volume,
                                                                   jstring mountPath,
                                                                   jstring userName,
                                                                   jobject userInfo, jint mode) {
  VORN_JNI_TRY
  jni::Utf8Chars vol(env, volume);
  if (vol.get() == nullptr) {
    VORN_TRACE(TraceLevel::Error, "volume mount failed, could not get volume name");
    return -1;
  }
  jni::Utf8Chars path(env, mountPath);
  if (path.get() == nullptr) {
    VORN_TRACE(TraceLevel::Error, "mount failed for volume %s, could not get mount point name",
               vol.get());
    return -1;
  }
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI mountVolume -- %s", vol.get());
  std::string parent, name;
  if (!fs::SplitLast(path.get(), &parent, &name)) {
    VORN_TRACE(TraceLevel::Error, ": Could not mount volume %s at %s, error = %lld", vol.get(),
               path.get(), fs::L(-1));
    return -1;
  }
  jni::ClientCall cCall(handle);
  VrnClient* c = cCall.get();
  if (c == nullptr) return fs::ErrInvalid;
  int rc = jni::SetThreadUser(env, c, userInfo);
  if (rc != 0) return rc;
  jni::Utf8Chars user(env, userName);
  // Tests ok() where the volume and the path test get() for null. Those two are required, while a
  // user name may be left out: user.get() can then be null and is passed on like that, and only
  // characters that could not be read end the call with -1.
  if (!user.ok()) return -1;
  rc = jni::CheckNamedUser(c, user.get());
  if (rc != 0) return rc;
  std::string trail;
  FidMsg parentFid;
  rc = jni::CoreCode(c->LookupFid(parent.c_str(), nullptr, &trail, &parentFid, true, nullptr,
                                  nullptr, user.get()));
  // The mount is tried only once the parent has a fid. A failed lookup does not return here but
  // falls through to the exit trace, and its code is what Java gets.
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Debug, "mountVolume: LookupFid failed for %s, error = %lld",
               parent.c_str(), fs::L(rc));
  } else {
    // The core gets the mount point twice: as parentFid plus name, which say where the entry goes,
    // and as the whole path text from Java.
    rc = jni::CoreCode(c->MountVolume(parentFid, name.c_str(), path.get(), vol.get(), user.get(),
                                      static_cast<uint32_t>(mode)));
    if (rc != 0) {
      VORN_TRACE(TraceLevel::Error, ": Could not mount volume %s at %s, error = %lld", vol.get(),
                 path.get(), fs::L(rc));
    }
  }
  VORN_TRACE(TraceLevel::Debug, " -- Exit JNI mountVolume -- %s", vol.get());
  return rc;
  VORN_JNI_CATCH(env, vornJniCode)
}

// There is no lookup here: Java passes the fid of the parent directory as cid, cinum and uniq, and
// the path supplies the name of the entry below it. For "/a/b" the core is asked to unmount "b"
// under that fid. The handle is checked before the path is read, so a bad handle gives ErrInvalid
// even when the path is bad too, the reverse of mountVolume.
JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_VornClient_unmountVolume(
    JNIEnv* env, jobject, jlong handle, jstring volume, jstring mountPath, jstring userName,
    jint cid, jint cinum, jint uniq, jobject userInfo) {
  VORN_JNI_TRY
  jni::Utf8Chars vol(env, volume);
  if (vol.get() == nullptr) {
    VORN_TRACE(TraceLevel::Error, "unmount volume failed, could not get volume name");
    return -1;
  }
  jni::ClientCall cCall(handle);
  VrnClient* c = cCall.get();
  if (c == nullptr) return fs::ErrInvalid;
  int rc = jni::SetThreadUser(env, c, userInfo);
  if (rc != 0) return rc;
  jni::Utf8Chars path(env, mountPath);
  if (path.get() == nullptr) {
    VORN_TRACE(TraceLevel::Error, "unmount volume failed, could not get mount point name");
    return -1;
  }
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI unmountVolume -- %s (path %s)", vol.get(),
             path.get());
  std::string parent, name;
  if (!fs::SplitLast(path.get(), &parent, &name)) {
    VORN_TRACE(TraceLevel::Error,
               "unmount volume failed, could not unmount volume at %serror %s(%lld)", path.get(),
               fs::ErrorString(fs::ErrInvalid), fs::L(fs::ErrInvalid));
    return -1;
  }
  jni::Utf8Chars user(env, userName);
  if (!user.ok()) return -1;
  rc = jni::CheckNamedUser(c, user.get());
  if (rc != 0) return rc;
  rc = jni::CoreCode(
      c->UnmountVolume(fs::Fid(cid, cinum, uniq), name.c_str(), vol.get(), user.get()));
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error,
               "unmount volume failed, could not unmount volume at %serror %s(%lld)", path.get(),
               fs::ErrorString(rc), fs::L(rc));
  }
  VORN_TRACE(TraceLevel::Debug, " -- Exit JNI unmountVolume -- %s", vol.get());
  return rc;
  VORN_JNI_CATCH(env, vornJniCode)
}

// Works in two queries: Getattr tells what kind of file the fid is, FidForPath picks from that the
// fid whose path is to be asked for, and GetMountPath turns it into text. Java sees null for a
// failure at any of these steps; the reason is at most in the trace.
JNIEXPORT jstring JNICALL Java_com_vorn_fs_jni_VornClient_getPathFromFid(JNIEnv* env, jobject,
                                                                         jlong handle,
                                                                         jstring userName, jint cid,
                                                                         jint cinum, jint uniq,
                                                                         jobject userInfo) {
  VORN_JNI_TRY
  const FidMsg fid = fs::Fid(cid, cinum, uniq);
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI getPathFromFid -- %lld.%lld.%lld", fs::L(fid.cid()),
             fs::L(fid.cinum()), fs::L(fid.uniq()));
  jni::ClientCall cCall(handle);
  VrnClient* c = cCall.get();
  // The order of the two tests matters: || stops at a null client, so SetThreadUser is not called
  // with one.
  if (c == nullptr || jni::SetThreadUser(env, c, userInfo) != 0) return nullptr;
  jni::Utf8Chars user(env, userName);
  if (!user.ok() || jni::CheckNamedUser(c, user.get()) != 0) return nullptr;
  fs::FileAttr attr;
  int rc = jni::CoreCode(c->Getattr(fid, &attr, user.get()));
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error, "getAttr failed for fid:%llu.%llu.%llu, rpc error:%s",
               fs::U(fid.cid()), fs::U(fid.cinum()), fs::U(fid.uniq()), fs::ErrorString(rc));
    return nullptr;
  }
  FidMsg target;
  // target can differ from fid, since the attributes also carry a primary_fid to choose from. A
  // type and subtype that FidForPath does not support end the call here, before target is used.
  if (!fs::FidForPath(attr.filetype, attr.filesubtype, fid, attr.primary_fid, &target)) {
    VORN_TRACE(TraceLevel::Error,
               "getPathFromFid failed for fid: %llu.%llu.%llu, Unsupported fileType %lld "
               ",filesubType %lld",
               fs::U(fid.cid()), fs::U(fid.cinum()), fs::U(fid.uniq()), fs::L(attr.filetype),
               fs::L(attr.filesubtype));
    return nullptr;
  }
  std::string path;
  rc = jni::CoreCode(c->GetMountPath(target, user.get(), &path));
  VORN_TRACE(TraceLevel::Debug, " -- Exit JNI getPathFromFid -- %lld.%lld.%lld", fs::L(fid.cid()),
             fs::L(fid.cinum()), fs::L(fid.uniq()));
  // An empty path counts as a failure even when the code is 0, so Java gets null and not an empty
  // string.
  if (rc != 0 || path.empty()) return nullptr;
  return jni::NewString(env, path.c_str());
  VORN_JNI_CATCH(env, nullptr)
}

// No path and no parent lookup are involved: the volume is given by its name, its id and the cid
// of its root, and the ids go to the core as unsigned values. The snapshot name is read before the
// volume name, and both before the handle is looked at.
JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_VornClient_createSnapshot(
    JNIEnv* env, jobject, jlong handle, jstring volume, jint volumeId, jint rootCid,
    jstring snapshot, jboolean flag, jstring userName, jobject userInfo) {
  VORN_JNI_TRY
  jni::Utf8Chars snap(env, snapshot);
  if (snap.get() == nullptr) {
    VORN_TRACE(TraceLevel::Error, "create snapshot failed, could not get snapshot name");
    return -1;
  }
  jni::Utf8Chars vol(env, volume);
  if (vol.get() == nullptr) {
    VORN_TRACE(TraceLevel::Error, "create snapshot failed, could not get volume name");
    return -1;
  }
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI createSnapshot -- volume %s, snapshot %s", vol.get(),
             snap.get());
  jni::ClientCall cCall(handle);
  VrnClient* c = cCall.get();
  if (c == nullptr) return fs::ErrInvalid;
  int rc = jni::SetThreadUser(env, c, userInfo);
  if (rc != 0) return rc;
  jni::Utf8Chars user(env, userName);
  if (!user.ok()) return -1;
  rc = jni::CheckNamedUser(c, user.get());
  if (rc != 0) return rc;
  rc = jni::CoreCode(c->CreateSnapshotForUser(vol.get(), static_cast<uint32_t>(volumeId),
                                              static_cast<uint32_t>(rootCid), snap.get(),
                                              flag == JNI_TRUE, user.get()));
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error, "create snapshot failed for snapshot %s error %s(%lld)",
               snap.get(), fs::ErrorString(rc), fs::L(rc));
  }
  VORN_TRACE(TraceLevel::Debug, " -- Exit JNI createSnapshot -- ");
  return rc;
  VORN_JNI_CATCH(env, vornJniCode)
}

// The answer has two ways out: the reply as a byte array, or null with the error put into holder.
// After the handle check, rc carries the state through: each step runs only while it is 0, and the
// one SetErrorInfo near the end reports whichever step failed.
JNIEXPORT jbyteArray JNICALL Java_com_vorn_fs_jni_VornClient_getContainerInfo(
    JNIEnv* env, jobject, jlong handle, jintArray cids, jobject holder, jobject userInfo) {
  VORN_JNI_TRY
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI getContainerInfo -- ");
  jni::ClientCall cCall(handle);
  VrnClient* c = cCall.get();
  if (c == nullptr) {
    jni::SetErrorInfo(env, fs::ErrInvalid, holder, nullptr, nullptr);
    return nullptr;
  }
  int rc = jni::SetThreadUser(env, c, userInfo);
  jbyteArray out = nullptr;
  if (rc == 0) {
    jni::IntArrayElements ids(env, cids);
    if (ids.data() == nullptr) {
      rc = fs::ErrInvalid;
    } else {
      fs::cldb::ContainerLookupResponse resp;
      // jint and uint32_t have the same width and differ only in sign, so the elements can be read
      // in place without a converted copy. The code is kept as the core gave it for the trace
      // below; CoreCode is applied later, where the holder is filled.
      rc = c->GetContainerInfo(reinterpret_cast<const uint32_t*>(ids.data()),
                               static_cast<uint32_t>(ids.size()), &resp);
      // The ids were only read, so JNI_ABORT gives the elements back without copying them into the
      // Java array. It must come after GetContainerInfo, which reads from them.
      ids.Release(JNI_ABORT);
      if (rc == 0) {
        // rc goes in by address so that a reply which cannot be turned into a Java array also
        // reaches the holder through the check below.
        out = fs::ReplyToJava(env, &resp, &rc);
      } else {
        VORN_TRACE(TraceLevel::Error, "Failed to get the container info err %u",
                   static_cast<uint32_t>(rc));
      }
    }
  }
  if (rc != 0) jni::SetErrorInfo(env, jni::CoreCode(rc), holder, nullptr, nullptr);
  VORN_TRACE(TraceLevel::Debug, " -- Exit JNI getContainerInfo -- ");
  return out;
  VORN_JNI_CATCH_HOLDER(env, holder, nullptr)
}

JNIEXPORT jstring JNICALL Java_com_vorn_fs_jni_VornClient_getZkConnectString(JNIEnv* env, jobject,
                                                                             jlong handle,
                                                                             jboolean useStored) {
  VORN_JNI_TRY
  jni::ClientCall cCall(handle);
  VrnClient* c = cCall.get();
  if (c == nullptr) return nullptr;
  // A refresh replaces the stored string only when it brings back a text that is not empty. If it
  // fails, the string stored earlier remains and is the answer, so useStored == false asks for a
  // fresh value but does not promise one.
  if (useStored != JNI_TRUE) {
    std::string fresh;
    if (c->cidCache()->GetZkConnectString(&fresh) && !fresh.empty())
      c->cidCache()->StoreZkConnectString(fresh);
  }
  // A copy: another thread's refresh may replace the stored string at any
  // time.
  std::string zk = c->cidCache()->ZkConnectString();
  // Nothing has been stored yet and no refresh succeeded: null, so Java need not tell an empty
  // connect string from a real one.
  if (zk.empty()) return nullptr;
  return jni::NewString(env, zk.c_str());
  VORN_JNI_CATCH(env, nullptr)
}

JNIEXPORT jobject JNICALL Java_com_vorn_fs_jni_VornClient_getStatus(JNIEnv* env, jobject,
                                                                    jlong handle) {
  VORN_JNI_TRY
  jni::ClientCall cCall(handle);
  VrnClient* c = cCall.get();
  if (c == nullptr) return nullptr;
  fs::cldb::ClusterInfoResponse info;
  c->cidCache()->GetClusterInfo(&info);
  // Zeros would read as an empty cluster: a failed query answers nothing.
  if (!info.has_status() || info.status() != 0) return nullptr;
  // Megabytes become bytes by a shift of 20 bits: 3 MB gives 3145728. A field missing from a
  // successful reply counts as 0, unlike a failed query, which has already returned null.
  uint64_t capacity = info.has_capacity_mb() ? info.capacity_mb() << 20 : 0;
  uint64_t used = info.has_used_mb() ? info.used_mb() << 20 : 0;
  return jni::createJNIFsStatus(env, capacity, used);
  VORN_JNI_CATCH(env, nullptr)
}

}  // extern "C"
