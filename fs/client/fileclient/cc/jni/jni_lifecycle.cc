// The natives of com.vorn.fs.jni.VornClient that start the library from
// Java, configure the process user, open and close clients and tell Java
// which uid and groups a user stands for.
//
// Client handles are registered when OpenClient makes them and taken back
// by CloseClient: every other native turns a handle into its client with
// CheckedClient (jni_binding.h), so a closed or forged handle is refused.
#include <jni.h>

#include <cstdio>
#include <vector>

#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/jni/jni_binding.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/userdb.h"

VORN_TRACE_FILE(vorn::fs::FileId::JniVornClient, vorn::fs::TraceModule::JniCommon);

namespace vorn {
namespace fs {
namespace {

// Set after the first successful initSpoofedUser; never cleared.
std::atomic<bool> g_ConfiguredUser{false};

// Sets the object's "username" field to the process user's name; skipped
// silently when the object has no such field or the name cannot be had.
void ReportProcessUser(JNIEnv* env, jobject obj) {
  jstring name = jni::GetUserName(env, port::GetUid());
  if (name == nullptr) return;
  jclass cls = env->GetObjectClass(obj);
  jfieldID f = env->GetFieldID(cls, "username", "Ljava/lang/String;");
  if (f == nullptr) {
    env->ExceptionClear();
  } else {
    env->SetObjectField(obj, f, name);
  }
  env->DeleteLocalRef(cls);
  env->DeleteLocalRef(name);
}

// Starts and configures the library unless that was done (by an earlier
// init or by the C API). 0 or the failing step's code.
int StartAndConfigure(JNIEnv* env, const ClientConfig& base, jstring traceLevel) {
  if (g_LibInitDone.load(std::memory_order_acquire)) return 0;
  StartUnderWay underWay;
  port::MutexLock l(&g_LibMutex);
  if (g_LibInitDone.load(std::memory_order_relaxed)) return 0;
  int rc = InitFileClient();
  if (rc != 0) return rc;
  jni::Utf8Chars level(env, traceLevel);
  // A level whose characters cannot be had changes nothing, as an unknown
  // name does.
  if (!level.ok()) env->ExceptionClear();
  ClientConfig c = base;
  jni::AdoptJavaVm(env);
  c.traceLevel = level.get();
  rc = InitClientConfig(c);
  if (rc != 0) return rc;
  g_LibInitDone.store(true, std::memory_order_release);
  return 0;
}

}  // namespace
}  // namespace fs
}  // namespace vorn

using namespace vorn::fs;  // NOLINT: the natives below are thin translations
namespace port = vorn::port;

extern "C" {

JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_VornClient_init(
    JNIEnv* env, jobject, jint pages, jstring traceLevel, jboolean remoteOnly,
    jboolean aggregateWrites, jint threads, jobject userObj, jint rpcTimeout, jint putBufferMB,
    jint flushIntervalSecs, jint putBufferBytes, jint slowOpsMs, jint bulkQueueMB, jint bulkFlags) {
  VORN_JNI_TRY
  ClientConfig c;
  c.pages = pages;
  c.remoteOnly = remoteOnly;
  c.aggregateWrites = aggregateWrites;
  c.threads = threads;
  c.rpcTimeout = rpcTimeout;
  c.putBufferThresholdMB = putBufferMB;
  c.putBufferFlushIntervalSecs = flushIntervalSecs;
  c.putBufferSizeBytes = putBufferBytes;
  c.slowOpsThresholdMs = slowOpsMs;
  c.bulkLoaderQueueMB = bulkQueueMB;
  c.bulkLoaderFlags = bulkFlags;
  int rc = StartAndConfigure(env, c, traceLevel);
  if (rc != 0) return rc;
  port::MutexLock l(&g_LibMutex);
  if (userObj != nullptr) ReportProcessUser(env, userObj);
  jni::CreateIdTables();
  rc = jni::CacheAndRef(env);
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error, "CacheAndRef failed during configuration init");
    jni::ReleaseClassRefs(env);
  }
  return rc;
  VORN_JNI_CATCH(env, vornJniCode)
}

JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_VornClient_initSpoofedUser(JNIEnv* env, jobject,
                                                                       jstring userName, jint uid,
                                                                       jstring groupName,
                                                                       jint gid) {
  VORN_JNI_TRY
  if (g_ConfiguredUser.load(std::memory_order_acquire)) return 0;
  // May come before any start.
  StartUnderWay underWay;
  port::MutexLock l(&g_LibMutex);
  if (g_ConfiguredUser.load(std::memory_order_relaxed)) return 0;
  jni::Utf8Chars user(env, userName);
  jni::Utf8Chars group(env, groupName);
  if (!user.ok() || !group.ok()) {
    env->ExceptionClear();
    return jni::kJavaLookupFailed;
  }
  int rc = port::InitSpoofedUser(user.get(), static_cast<uint32_t>(uid), group.get(),
                                 static_cast<uint32_t>(gid));
  if (rc == 0) g_ConfiguredUser.store(true, std::memory_order_release);
  return rc;
  VORN_JNI_CATCH(env, vornJniCode)
}

JNIEXPORT void JNICALL Java_com_vorn_fs_jni_VornClient_cleanup(JNIEnv* env, jobject) {
  VORN_JNI_TRY
  port::CleanupSpoofedUser();
  VORN_JNI_CATCH(env, )
}

JNIEXPORT jlong JNICALL Java_com_vorn_fs_jni_VornClient_OpenClient(JNIEnv* env, jobject,
                                                                   jstring clusterName,
                                                                   jlongArray cldbs,
                                                                   jobject clientObj,
                                                                   jboolean disableNameCache) {
  VORN_JNI_TRY
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI OpenClient -- ");
  VrnClient* client = nullptr;
  {
    jni::Utf8Chars name(env, clusterName);
    jni::LongArrayElements list(env, cldbs);
    if (!name.ok() || !list.ok()) {
      env->ExceptionClear();
      VORN_TRACE(TraceLevel::Error, "OpenClient failed, could not get its arguments from Java");
      return 0;
    }
    jobject ref = nullptr;
    if (clientObj != nullptr) {
      ref = env->NewGlobalRef(clientObj);
      if (ref == nullptr) {
        env->ExceptionClear();
        return 0;
      }
    }
    std::vector<uint64_t> addrs;
    for (int i = 0; i < list.size(); i++) addrs.push_back(static_cast<uint64_t>(list.data()[i]));
    list.Release(JNI_ABORT);
    // A client needs the RPC layer: a client made before init starts the
    // core (once per process, as every entry does) without configuring it.
    // The core refuses an empty CLDB list.
    if (InitFileClient() != 0) {
      if (ref != nullptr) env->DeleteGlobalRef(ref);
      VORN_TRACE(TraceLevel::Error, "OpenClient failed, the library could not be started");
      return 0;
    }
    client =
        CreateVrnClient(name.get(), addrs.empty() ? nullptr : addrs.data(),
                        static_cast<int>(addrs.size()), 0, 0, 0, nullptr, ref, disableNameCache);
    if (client == nullptr) {
      if (ref != nullptr) env->DeleteGlobalRef(ref);
    }
  }
  VORN_TRACE(TraceLevel::Debug, " -- Exit JNI OpenClient -- ");
  return client != nullptr ? jni::RegisterClient(client) : 0;
  VORN_JNI_CATCH(env, 0)
}

JNIEXPORT void JNICALL Java_com_vorn_fs_jni_VornClient_CloseClient(JNIEnv* env, jobject,
                                                                   jlong handle) {
  VORN_JNI_TRY
  if (handle == 0) return;
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI CloseClient -- ");
  // Calls still in the client keep it until they leave; the handle is
  // refused from now on.
  if (!jni::CloseClientHandle(handle)) {
    // Closed already, or never a client: nothing of it may be touched.
    jni::TraceRefusal("CloseClient", "client", handle);
    return;
  }
  VORN_TRACE(TraceLevel::Debug, " -- Exit JNI CloseClient -- ");
  // A close that could not allocate what it needs closed nothing: Java
  // hears of it and may close again.
  VORN_JNI_CATCH_THROW(env, )
}

JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_VornClient_GetUserInfo(JNIEnv* env, jobject,
                                                                   jobject userInfo) {
  VORN_JNI_TRY
  VORN_TRACE(TraceLevel::Debug, "GetUserInfo: Getting info for object %p\n",
             static_cast<void*>(userInfo));
  if (!g_LibInitDone.load(std::memory_order_acquire)) {
    // The core starts once whoever asks; this start applies no
    // configuration and leaves that to init.
    StartUnderWay underWay;
    port::MutexLock l(&g_LibMutex);
    int rc = InitFileClient();
    if (rc != 0) {
      fprintf(stderr, "GetUserInfo: Unable to initialize client, rc %d\n", rc);
      // Reported, not hidden: the object stays unfilled.
      return rc;
    }
  }
  if (userInfo == nullptr) {
    VORN_TRACE(TraceLevel::Error, "GetUserInfo: Unable to get the VornUserInfo class from Java");
    return jni::kJavaLookupFailed;
  }
  jni::UserInfoIds ids;
  const char* missing = nullptr;
  if (!jni::LookupUserInfoIds(env, userInfo,
                              jni::kUserInfoUserName | jni::kUserInfoSetUserId |
                                  jni::kUserInfoSetGroupIds | jni::kUserInfoIsImpersonated,
                              &ids, &missing)) {
    VORN_TRACE(TraceLevel::Error,
               "GetUserInfo: Unable to get the %s member of the VornUserInfo object from Java",
               missing);
    return jni::kJavaLookupFailed;
  }
  jstring userName = static_cast<jstring>(env->GetObjectField(userInfo, ids.userName));
  if (userName == nullptr) {
    VORN_TRACE(TraceLevel::Error,
               "GetUserInfo: Unable to get the value of the userName member field of the "
               "VornUserInfo object from Java");
    return jni::kJavaLookupFailed;
  }
  jboolean impersonated = env->CallBooleanMethod(userInfo, ids.isImpersonatedUser);
  if (jni::ExceptionPending(env)) {
    env->ExceptionClear();
    env->DeleteLocalRef(userName);
    return jni::kJavaLookupFailed;
  }
  CredentialsMsg creds;
  int rc;
  {
    jni::Utf8Chars name(env, userName);
    if (name.get() == nullptr) {
      env->ExceptionClear();
      env->DeleteLocalRef(userName);
      VORN_TRACE(TraceLevel::Error,
                 "GetUserInfo: Unable to get a character representation of the jstring value of "
                 "userName");
      return jni::kJavaLookupFailed;
    }
    VORN_TRACE(TraceLevel::Debug, "GetUserInfo: Getting user info for user %s", name.get());
    rc = AddCredentials(&creds, impersonated ? name.get() : nullptr, nullptr);
  }
  env->DeleteLocalRef(userName);
  if (rc != 0) return rc;
  jintArray groups = nullptr;
  if (creds.gids_size() > 0) {
    groups = env->NewIntArray(creds.gids_size());
    if (groups == nullptr) {
      env->ExceptionClear();
      VORN_TRACE(TraceLevel::Error, "GetUserInfo: Unable to get a jint array for group IDs");
      return jni::kJavaLookupFailed;
    }
    std::vector<jint> gids(creds.gids().begin(), creds.gids().end());
    env->SetIntArrayRegion(groups, 0, static_cast<jsize>(gids.size()), gids.data());
  }
  env->CallVoidMethod(userInfo, ids.setUserId, static_cast<jint>(creds.uid()));
  if (!jni::ExceptionPending(env)) env->CallVoidMethod(userInfo, ids.setGroupIdList, groups);
  if (groups != nullptr) env->DeleteLocalRef(groups);
  if (jni::ExceptionPending(env)) {
    env->ExceptionClear();
    return jni::kJavaLookupFailed;
  }
  return 0;
  VORN_JNI_CATCH(env, vornJniCode)
}

}  // extern "C"
