// The natives of com.vorn.fs.jni.VornClient that hand out open-file
// handles: create (with its parent directories) and open. Each open gets a
// handle of its own, registered for its client (jni_binding.h) until
// closeFile takes it back with the open's reference on the Inode.
#include <jni.h>

#include <string>

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/client/fileclient/cc/core/inode.h"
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

jlong Create(JNIEnv* env, jlong handle, jstring jpath, jint mask, jint mode, jboolean reuse,
             jboolean truncate, jshort replication, jlong chunkSize, jboolean createParents,
             jobject holder, jobject userInfo) {
  NativePath path;
  if (!path.Take(env, jpath)) {
    VORN_TRACE(TraceLevel::Error, "Create failed, could not get path name");
    SetErrorInfo(env, ErrInvalid, holder);
    return 0;
  }
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI Create -- %s", path.c_str());
  ClientCall clientCall(handle);
  VrnClient* client = clientCall.get();
  int code = path.Check();
  if (path.empty()) {
    VORN_TRACE(TraceLevel::Error, "Create failed, invalid path, NULL string");
  } else if (client == nullptr) {
    TraceRefusal("Create", "client", handle, path.c_str());
    code = ErrInvalid;
  }
  FileAttr attr;
  attr.set_mask = static_cast<uint32_t>(mask);
  attr.mode = mode;
  attr.replication = replication;
  attr.chunksize = static_cast<uint64_t>(chunkSize);
  attr.keytype = 0;
  if (code == 0) code = SetThreadUser(env, client, userInfo);
  std::string trail;
  Inode* inode = nullptr;
  if (code == 0) {
    const std::string parent = path.Parent();
    VORN_TRACE(TraceLevel::Debug, "start = %s, end = %s", path.LastSlash(), path.Last());
    bool createRetried = false;
    for (;;) {
      VORN_TRACE(TraceLevel::Debug, "parent = %s, end = %s", parent.c_str(), path.Last());
      FidMsg parentFid;
      // Before the parent's look-up: a rename of it meanwhile keeps the new
      // file's old path out of the cache.
      const ChangeTicket nameTicket = client->fidCache()->Ticket();
      code = client->TraverseAndCreateDirs(
          parent.c_str(), nullptr, &trail, static_cast<uint32_t>(mask), mode, &parentFid, true,
          static_cast<uint64_t>(chunkSize), createParents != 0, nullptr);
      // TraverseAndCreateDirs itself forgets a cached parent that failed.
      if (code != 0) {
        VORN_TRACE(
            code == ErrAccess || code == ErrCrossCluster ? TraceLevel::Debug : TraceLevel::Error,
            "create failed, parent mkdir error = %lld", static_cast<ll>(code));
        if (code == ErrCrossCluster && !trail.empty()) trail = JoinTrail(trail, path.SlashLast());
        break;
      }
      FileAttr existing;
      int err = 0;
      inode = client->Create(parentFid, path.Last(), attr, path.c_str(), &err, &existing, nullptr,
                             &nameTicket);
      code = err;
      if (code == 0 && inode != nullptr && !existing.IsRegularFile()) {
        // The core takes an existing object whose times match this call's
        // as its own earlier create; a directory made within the same
        // clock tick can look so. Only a regular file is ever handed out.
        code = ErrExists;
      }
      if (code == 0) {
        VORN_TRACE(TraceLevel::Debug, "<VornClient::create %s, inode %p", path.c_str(),
                   static_cast<void*>(inode));
        break;
      }
      if (code == ErrExists) {
        if (inode != nullptr && existing.IsRegularFile() && (reuse || truncate)) {
          if (truncate) {
            FileAttr cut;
            cut.set_mask = kSetTruncate;
            int rc = client->Setattr(inode->primaryFid(), cut);
            if (rc != 0) {
              // Old bytes must not survive under the new writer's: the
              // open fails instead.
              VORN_TRACE(TraceLevel::Error, "Create failed for file %s, truncate error %s(%lld)",
                         path.c_str(), ErrorString(rc), static_cast<ll>(rc));
              client->Close(inode);
              inode = nullptr;
              code = rc;
            }
          }
          break;
        }
        VORN_TRACE(TraceLevel::Error, "Create failed for file %s, it already exists %s",
                   path.c_str(), existing.IsDirectory() ? "as a directory" : "");
        if (inode != nullptr) client->Close(inode);
        inode = nullptr;
        break;
      }
      if (inode != nullptr) {
        client->Close(inode);
        inode = nullptr;
      }
      if (IsStaleEntry(code) && !createRetried) {
        createRetried = true;
        client->ForgetFailedFid(parent, parentFid);
        continue;
      }
      break;
    }
  }
  const jlong opened = inode != nullptr ? RegisterOpenFile(clientCall, inode) : 0;
  if (inode != nullptr && opened == 0) {
    // The client is closing: the file goes back at once.
    client->Close(inode);
    code = ErrInvalid;
  }
  SetErrorInfo(env, HolderCode(code), holder, &trail, nullptr);
  VORN_TRACE(TraceLevel::Debug, " -- Exit JNI Create -- %s", path.c_str());
  return opened;
}

jobject Open(JNIEnv* env, jlong handle, jstring jpath, jint write, jobject holder,
             jobject userInfo) {
  NativePath path;
  if (!path.Take(env, jpath)) {
    VORN_TRACE(TraceLevel::Error, "Open failed, could not get path name ");
    SetErrorInfo(env, ErrInvalid, holder);
    return nullptr;
  }
  ClientCall clientCall(handle);
  VrnClient* client = clientCall.get();
  int code = path.Check();
  if (path.empty()) {
    VORN_TRACE(TraceLevel::Error, "Open failed, invalid path, path name length of 0");
  } else if (client == nullptr) {
    TraceRefusal("Open", "client", handle, path.c_str());
    code = ErrInvalid;
  }
  if (code == 0) {
    VORN_TRACE(TraceLevel::Debug, " -- Enter JNI Open -- %s", path.c_str());
    code = SetThreadUser(env, client, userInfo);
  }
  std::string trail;
  Inode* inode = nullptr;
  if (code == 0) {
    int err = 0;
    inode = client->Open(path.c_str(), &err, true, &trail, write != 0 ? kAccessWrite : kAccessRead);
    VORN_TRACE(TraceLevel::Debug, "-- Exit JNI Open -- %s, inode %p, err %lld", path.c_str(),
               static_cast<void*>(inode), static_cast<ll>(err));
    code = inode != nullptr ? 0 : err;
    if (inode == nullptr && code == 0) code = ErrIo;
  }
  jobject attrs = nullptr;
  if (inode != nullptr) {
    attrs = NewOpenFileAttr(env, clientCall, inode);
    // Not handed out: its client is closing, or Java failed us (its error
    // pending tells its own).
    if (attrs == nullptr) code = ExceptionPending(env) ? kJavaLookupFailed : ErrInvalid;
  }
  SetErrorInfo(env, HolderCode(code), holder, &trail, nullptr);
  return attrs;
}

}  // namespace
}  // namespace jni
}  // namespace fs
}  // namespace vorn

extern "C" {

// The fifth argument (a buffer size) is not used.
JNIEXPORT jlong JNICALL Java_com_vorn_fs_jni_VornClient_create(
    JNIEnv* env, jobject, jlong client, jstring path, jint mask, jint mode, jint, jboolean reuse,
    jboolean truncate, jshort replication, jlong chunkSize, jboolean createParents, jobject holder,
    jobject userInfo) {
  VORN_JNI_TRY
  return vorn::fs::jni::Create(env, client, path, mask, mode, reuse, truncate, replication,
                               chunkSize, createParents, holder, userInfo);
  VORN_JNI_CATCH_HOLDER(env, holder, 0)
}

JNIEXPORT jobject JNICALL Java_com_vorn_fs_jni_VornClient_open(JNIEnv* env, jobject, jlong client,
                                                               jstring path, jint write,
                                                               jobject holder, jobject userInfo) {
  VORN_JNI_TRY
  return vorn::fs::jni::Open(env, client, path, write, holder, userInfo);
  VORN_JNI_CATCH_HOLDER(env, holder, nullptr)
}

}  // extern "C"
