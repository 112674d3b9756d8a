// The Java natives of the RPC transport (class com.vorn.fs.jni.RpcNative).
//
// As a client, Java creates bindings and sends requests as raw bytes (its
// own serialised messages); the reply comes back as a byte array. As a
// server, Java registers program ids and takes their calls with
// waitForRequest, answering each with sendReply or rejectCall.
//
// Handles are numbers never handed out twice while the process lives: a
// binding's names one use of a binding record (the pool reuses records), a
// call's names one call Java holds. A stale handle so never reaches a later
// binding or call that took the same memory, and null or unknown handles
// throw IllegalArgumentException: nothing Java passes can bring the process
// down. A native holds the binding use it checked until it returns
// (JavaBindingUse), so the record is not released and reused under it.
//
// Every native runs on its Java thread; OnJavaReply runs on the RPC thread,
// which attaches itself to the virtual machine the first time it has a
// reply to hand over.
#include <jni.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/common/port/mutex.h"
#include "fs/common/port/thread.h"
#include "fs/proto/message_io.h"
#include "fs/rpc/java_bindings.h"
#include "fs/rpc/java_requests.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/rpc/synccall.h"

namespace vorn {
namespace fs {
namespace {

constexpr char kSecurityException[] = "com/vorn/security/VornSecurityException";

// The RPC thread's environment, null until it first attaches. RPC thread
// only.
JNIEnv* g_RpcThreadEnv = nullptr;

port::OnceFlag g_StartChecks;

void RunStartChecks() {
  CheckProtobufRuntime();
  InstallJavaProgramRegistration();
}

// Library start from Java: once, before the RPC layer starts.
void LibraryStart() { port::RunOnce(&g_StartChecks, &RunStartChecks); }

// The binding use of a handle, held for the native; null, with
// IllegalArgumentException pending, for a handle of no live use.
RpcBinding* CheckedBinding(JNIEnv* env, const JavaBindingUse& use, const char* who) {
  if (use.get() == nullptr) {
    char msg[128];
    snprintf(msg, sizeof msg, "%s: not a binding handle", who);
    jni::ThrowIllegalArgument(env, msg);
  }
  return use.get();
}

// A string argument's characters: false, with an exception pending, when
// they could not be had or the string holds U+0000 or a lone surrogate.
bool UsableName(JNIEnv* env, const jni::Utf8Chars& name, const char* who) {
  if (name.ok()) return true;
  if (name.refused()) {
    char msg[160];
    snprintf(msg, sizeof msg, "%s: the name holds U+0000 or an unpaired surrogate", who);
    jni::ThrowIllegalArgument(env, msg);
  }
  return false;
}

// The reply's bytes, handed from the RPC thread to the caller as a global
// reference (the caller is blocked in RpcSendAndWait meanwhile).
void OnJavaReply(int len, const char* bytes, void* arg) {
  jobject* holder = static_cast<jobject*>(arg);
  *holder = nullptr;
  if (len <= 0) return;
  if (g_RpcThreadEnv == nullptr) {
    JavaVM* vm = nullptr;
    jint rc = jni::FindJavaVm(&vm);
    // Without the machine the reply cannot reach Java: this call fails, and
    // the next reply tries again (the process is the application's to end).
    if (rc != JNI_OK) {
      fprintf(stderr, "****Cannot retrieve JVM, error %d\n", static_cast<int>(rc));
      return;
    }
    // As a daemon: the RPC thread never ends and must not keep the virtual
    // machine from exiting when the application's own threads are done.
    JNIEnv* env = nullptr;
    rc = vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), nullptr);
    if (rc != JNI_OK) {
      fprintf(stderr, "****Cannot attach thread to JVM, error %d\n", static_cast<int>(rc));
      return;
    }
    g_RpcThreadEnv = env;
  }
  JNIEnv* env = g_RpcThreadEnv;
  jbyteArray a = jni::NewByteArray(env, bytes, static_cast<size_t>(len));
  if (a == nullptr) {
    // Nobody on this thread could ever see the error: the call fails.
    env->ExceptionClear();
    return;
  }
  *holder = env->NewGlobalRef(a);
  env->DeleteLocalRef(a);
  if (*holder == nullptr) env->ExceptionClear();
}

void ThrowTicketError(JNIEnv* env, const char* format, IpPort ipp) {
  char msg[512];
  uint32_t ip = static_cast<uint32_t>(ipp >> 32);
  snprintf(msg, sizeof msg, format, static_cast<int>(ip >> 24), static_cast<int>((ip >> 16) & 0xff),
           static_cast<int>((ip >> 8) & 0xff), static_cast<int>(ip & 0xff),
           static_cast<int>(ipp & 0xffff));
  jni::Throw(env, kSecurityException, msg);
}

// The request holder's fields, in the order they are looked up and set.
enum HolderField {
  kBinding,
  kContext,
  kPeerIpPort,
  kProgramId,
  kProcedureId,
  kAllowsImpersonation,
  kIsCrossClusterCall,
  kCredsArray,
  kNumHolderFields,
};

constexpr struct {
  const char* name;
  const char* sig;
} kHolderFields[kNumHolderFields] = {
    {"binding", "J"},
    {"context", "J"},
    {"peerIpPort", "J"},
    {"programId", "I"},
    {"procedureId", "I"},
    {"allowsImpersonation", "Z"},
    {"isCrossClusterCall", "Z"},
    {"credsArray", "[B"},
};

struct HolderIds {
  jfieldID id[kNumHolderFields];
};

// The ids of the first holder class that had every field, kept for the
// life of the process. A holder of another class is looked up on each call
// (field ids belong to their class; using the cached ones on it would be
// undefined).
port::Mutex g_HolderMutex;
std::atomic<jclass> g_HolderClass{nullptr};
HolderIds g_HolderIds;

bool LookUpHolderIds(JNIEnv* env, jclass cls, HolderIds* out) {
  for (int i = 0; i < kNumHolderFields; i++) {
    out->id[i] = env->GetFieldID(cls, kHolderFields[i].name, kHolderFields[i].sig);
    if (out->id[i] == nullptr) return false;  // NoSuchFieldError pending
  }
  return true;
}

bool HolderIdsFor(JNIEnv* env, jobject holder, HolderIds* out) {
  jclass cached = g_HolderClass.load(std::memory_order_acquire);
  if (cached != nullptr && env->IsInstanceOf(holder, cached)) {
    *out = g_HolderIds;
    return true;
  }
  jclass cls = env->GetObjectClass(holder);
  bool ok = LookUpHolderIds(env, cls, out);
  if (ok && cached == nullptr) {
    port::MutexLock l(&g_HolderMutex);
    if (g_HolderClass.load(std::memory_order_relaxed) == nullptr) {
      jclass global = static_cast<jclass>(env->NewGlobalRef(cls));
      if (global != nullptr) {
        g_HolderIds = *out;
        g_HolderClass.store(global, std::memory_order_release);
      }
    }
  }
  env->DeleteLocalRef(cls);
  return ok;
}

// The bindings of an endpoint share its ticket, so the transport holds an
// endpoint to one cluster name and refuses another (a null binding). Java
// is told that case apart with an exception, so it is looked up here first,
// as CreateBinding does. Caller holds
// g_BindingHashMutex, and keeps it over the CreateBinding that follows.
bool NamesAnotherCluster(int n, const uint32_t* ips, uint16_t port, uint16_t listenPort,
                         const char* cluster) {
  if (cluster == nullptr) return false;
  for (int i = 0; i < n && i < RpcBinding::kMaxIps; i++) {
    RpcBinding* b = FindBinding(ips[i], port, 0, listenPort, nullptr);
    if (b == nullptr) continue;
    const char* name = b->clusterName();
    return name != nullptr && strcmp(name, cluster) != 0;
  }
  return false;
}

// CreateBinding for Java: 0, with IllegalArgumentException pending, for a
// cluster name the endpoint does not have.
jlong CreateChecked(JNIEnv* env, int n, const uint32_t* ips, uint16_t port, uint16_t listenPort,
                    const char* cluster, int keyType, const char* who) {
  port::MutexLock l(&g_BindingHashMutex);
  if (NamesAnotherCluster(n, ips, port, listenPort, cluster)) {
    char msg[160];
    snprintf(msg, sizeof msg, "%s: the endpoint has a binding of another cluster", who);
    jni::ThrowIllegalArgument(env, msg);
    return 0;
  }
  return JavaBindingHandle(CreateBinding(n, ips, port, listenPort, 0, false, cluster, keyType, false));
}

jlong CreateForIps(JNIEnv* env, jintArray ips, jint port, jint srcPort, bool withSrcPort,
                   jstring cluster, jint keyType, const char* who) {
  if (ips == nullptr) {
    char msg[128];
    snprintf(msg, sizeof msg, "%s: null address array", who);
    jni::ThrowIllegalArgument(env, msg);
    return 0;
  }
  jni::IntArrayElements addrs(env, ips);
  if (addrs.size() == 0 || !addrs.ok()) return 0;
  jni::Utf8Chars name(env, cluster);
  if (!UsableName(env, name, who)) return 0;
  const uint32_t* list = reinterpret_cast<const uint32_t*>(addrs.data());
  // Without a source port the binding announces the process's listening
  // port, as CreateBindingForIps does.
  uint16_t listenPort = withSrcPort ? static_cast<uint16_t>(srcPort) : g_RpcListenPort.load();
  return CreateChecked(env, addrs.size(), list, static_cast<uint16_t>(port), listenPort, name.get(),
                       keyType, who);
}

}  // namespace
}  // namespace fs
}  // namespace vorn

using vorn::fs::IpPort;
using vorn::fs::RpcBinding;
using vorn::fs::RpcCallContext;
namespace jni = vorn::fs::jni;

extern "C" {

JNIEXPORT jlong JNICALL Java_com_vorn_fs_jni_RpcNative_createBindingFor(JNIEnv* env, jclass,
                                                                        jint ip, jint port,
                                                                        jstring cluster,
                                                                        jint keyType) {
  VORN_JNI_TRY
  jni::Utf8Chars name(env, cluster);
  if (!vorn::fs::UsableName(env, name, "createBindingFor")) return 0;
  uint32_t addr = static_cast<uint32_t>(ip);
  return vorn::fs::CreateChecked(env, 1, &addr, static_cast<uint16_t>(port),
                                 vorn::fs::g_RpcListenPort.load(), name.get(), keyType,
                                 "createBindingFor");
  VORN_JNI_CATCH_THROW(env, 0)
}

JNIEXPORT jlong JNICALL Java_com_vorn_fs_jni_RpcNative_createBindingForIps(JNIEnv* env, jclass,
                                                                           jintArray ips, jint port,
                                                                           jstring cluster,
                                                                           jint keyType) {
  VORN_JNI_TRY
  return vorn::fs::CreateForIps(env, ips, port, 0, false, cluster, keyType, "createBindingForIps");
  VORN_JNI_CATCH_THROW(env, 0)
}

JNIEXPORT jlong JNICALL Java_com_vorn_fs_jni_RpcNative_createBindingForIpsWithSrcPort(
    JNIEnv* env, jclass, jintArray ips, jint port, jint srcPort, jstring cluster,
    jint keyType) {
  VORN_JNI_TRY
  return vorn::fs::CreateForIps(env, ips, port, srcPort, true, cluster, keyType,
                                "createBindingForIpsWithSrcPort");
  VORN_JNI_CATCH_THROW(env, 0)
}

JNIEXPORT jlong JNICALL Java_com_vorn_fs_jni_RpcNative_getIpPortFromBinding(JNIEnv* env, jclass,
                                                                            jlong binding) {
  VORN_JNI_TRY
  vorn::fs::JavaBindingUse use(binding);
  RpcBinding* b = vorn::fs::CheckedBinding(env, use, "getIpPortFromBinding");
  if (b == nullptr) return 0;
  return static_cast<jlong>(b->GetIpPort());
  VORN_JNI_CATCH_THROW(env, 0)
}

JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_RpcNative_initAndExport(JNIEnv* env, jclass, jint port,
                                                                    jstring cluster,
                                                                    jintArray programIds) {
  VORN_JNI_TRY
  if (programIds == nullptr) {
    jni::ThrowIllegalArgument(env, "initAndExport: null program id array");
    return -vorn::fs::ErrInvalid;
  }
  jni::IntArrayElements ids(env, programIds);
  if (!ids.ok()) return -vorn::fs::ErrNoMemory;
  jni::Utf8Chars name(env, cluster);
  if (!vorn::fs::UsableName(env, name, "initAndExport")) {
    return name.refused() ? -vorn::fs::ErrInvalid : -vorn::fs::ErrNoMemory;
  }
  vorn::fs::LibraryStart();
  return vorn::fs::RpcStart(static_cast<uint16_t>(port), name.get(), ids.size(),
                            reinterpret_cast<const uint32_t*>(ids.data()));
  VORN_JNI_CATCH_THROW(env, -vorn::fs::ErrNoMemory)
}

JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_RpcNative_init(JNIEnv* env, jclass, jint port,
                                                           jstring cluster) {
  VORN_JNI_TRY
  jni::Utf8Chars name(env, cluster);
  if (!vorn::fs::UsableName(env, name, "init")) {
    return name.refused() ? -vorn::fs::ErrInvalid : -vorn::fs::ErrNoMemory;
  }
  vorn::fs::LibraryStart();
  return vorn::fs::RpcInit(static_cast<uint16_t>(port), name.get());
  VORN_JNI_CATCH_THROW(env, -vorn::fs::ErrNoMemory)
}

JNIEXPORT jbyteArray JNICALL Java_com_vorn_fs_jni_RpcNative_sendRequest(JNIEnv* env, jclass,
                                                                        jlong binding, jint prog,
                                                                        jint proc,
                                                                        jbyteArray request) {
  VORN_JNI_TRY
  vorn::fs::JavaBindingUse use(binding);
  RpcBinding* b = vorn::fs::CheckedBinding(env, use, "sendRequest");
  if (b == nullptr) return nullptr;
  if (request == nullptr) {
    jni::ThrowIllegalArgument(env, "sendRequest: null request");
    return nullptr;
  }
  jni::ByteArrayElements req(env, request);
  if (!req.ok()) return nullptr;
  jobject holder = nullptr;
  struct iovec iov = {req.data(), static_cast<size_t>(req.size())};
  int rc = vorn::fs::RpcSendAndWait(b, static_cast<uint16_t>(prog), static_cast<uint16_t>(proc),
                                    nullptr, 1, &iov, nullptr, 0, nullptr,
                                    vorn::fs::RpcRecvCallback(&vorn::fs::OnJavaReply), &holder);
  req.Release(0);
  if (rc == vorn::fs::ErrInvalidTicket) {
    vorn::fs::ThrowTicketError(env,
                               "Unable to communicate with %d.%d.%d.%d:%d. Retry after obtaining "
                               "a new ticket using vornlogin",
                               b->GetIpPort());
  } else if (rc == vorn::fs::ErrNoTicket) {
    vorn::fs::ThrowTicketError(env,
                               "You do not have a ticket to communicate with %d.%d.%d.%d:%d. "
                               "Retry after obtaining a new ticket using vornlogin",
                               b->GetIpPort());
  }
  if (holder == nullptr) return nullptr;
  // A reply that came but whose call failed afterwards is dropped too.
  jobject result = rc == 0 ? env->NewLocalRef(holder) : nullptr;
  env->DeleteGlobalRef(holder);
  return static_cast<jbyteArray>(result);
  VORN_JNI_CATCH_THROW(env, nullptr)
}

JNIEXPORT void JNICALL Java_com_vorn_fs_jni_RpcNative_doNotTimeout(JNIEnv* env, jclass,
                                                                   jlong binding) {
  VORN_JNI_TRY
  vorn::fs::JavaBindingUse use(binding);
  RpcBinding* b = vorn::fs::CheckedBinding(env, use, "doNotTimeout");
  if (b != nullptr) b->SetNoTimeout(true);
  VORN_JNI_CATCH_THROW(env, )
}

JNIEXPORT void JNICALL Java_com_vorn_fs_jni_RpcNative_setAllowImpersonation(JNIEnv* env, jclass,
                                                                            jlong binding) {
  VORN_JNI_TRY
  vorn::fs::JavaBindingUse use(binding);
  RpcBinding* b = vorn::fs::CheckedBinding(env, use, "setAllowImpersonation");
  if (b != nullptr) b->SetAllowImpersonation(true);
  VORN_JNI_CATCH_THROW(env, )
}

JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_RpcNative_rejectCall(JNIEnv* env, jclass, jlong binding,
                                                                 jlong context) {
  VORN_JNI_TRY
  vorn::fs::JavaBindingUse use(binding);
  RpcCallContext* ctx = nullptr;
  if (!vorn::fs::TakeJavaCall(static_cast<uint64_t>(context), binding, &ctx)) {
    jni::ThrowIllegalArgument(env, "rejectCall: not a call waiting for its answer");
    return vorn::fs::ErrInvalid;
  }
  // The use the call came on has ended: nothing goes to the record's later use.
  if (use.get() == nullptr) return vorn::fs::DropJavaCall(ctx);
  return vorn::fs::RejectCallAndWait(use.get(), ctx);
  VORN_JNI_CATCH_THROW(env, vorn::fs::ErrNoMemory)
}

JNIEXPORT void JNICALL Java_com_vorn_fs_jni_RpcNative_sendReply(JNIEnv* env, jclass, jlong binding,
                                                                jlong context,
                                                                jbyteArray reply) {
  VORN_JNI_TRY
  vorn::fs::JavaBindingUse use(binding);
  RpcBinding* b = use.get();
  RpcCallContext* ctx = nullptr;
  if (reply == nullptr) {
    // The call stays Java's: it may still be answered or rejected.
    jni::ThrowIllegalArgument(env, "sendReply: null reply");
    return;
  }
  if (!vorn::fs::TakeJavaCall(static_cast<uint64_t>(context), binding, &ctx)) {
    jni::ThrowIllegalArgument(env, "sendReply: not a call waiting for its answer");
    return;
  }
  if (b == nullptr) {
    // Its binding use has ended: the reply is dropped, as on a closed
    // connection, and never reaches the record's later use.
    vorn::fs::DropJavaCall(ctx);
    return;
  }
  jni::ByteArrayElements bytes(env, reply);
  if (!bytes.ok()) {
    // Without the bytes the call is refused rather than left unanswered.
    vorn::fs::RejectCallAndWait(b, ctx);
    return;
  }
  struct iovec iov = {bytes.data(), static_cast<size_t>(bytes.size())};
  vorn::fs::SendReplyAndWait(b, ctx, nullptr, 1, &iov);
  VORN_JNI_CATCH_THROW(env, )
}

JNIEXPORT jboolean JNICALL Java_com_vorn_fs_jni_RpcNative_registerProgramId(JNIEnv* env, jclass,
                                                                            jint programId) {
  VORN_JNI_TRY
  return vorn::fs::RegisterJavaProgramId(static_cast<uint32_t>(programId)) ? JNI_TRUE : JNI_FALSE;
  VORN_JNI_CATCH_THROW(env, JNI_FALSE)
}

JNIEXPORT jbyteArray JNICALL Java_com_vorn_fs_jni_RpcNative_waitForRequest(JNIEnv* env, jclass,
                                                                           jobject holder) {
  VORN_JNI_TRY
  using namespace vorn::fs;
  if (holder == nullptr) {
    jni::ThrowIllegalArgument(env, "waitForRequest: null request holder");
    return nullptr;
  }
  HolderIds f;
  if (!HolderIdsFor(env, holder, &f)) return nullptr;
  JavaRequest r;
  WaitForJavaRequest(&r);
  env->SetLongField(holder, f.id[kBinding], r.bindingHandle);
  env->SetLongField(holder, f.id[kContext], static_cast<jlong>(r.callId));
  env->SetLongField(holder, f.id[kPeerIpPort], static_cast<jlong>(r.peerIpPort));
  env->SetIntField(holder, f.id[kProgramId], static_cast<jint>(r.programId));
  env->SetIntField(holder, f.id[kProcedureId], static_cast<jint>(r.procId));
  env->SetBooleanField(holder, f.id[kAllowsImpersonation],
                       r.allowsImpersonation ? JNI_TRUE : JNI_FALSE);
  env->SetBooleanField(holder, f.id[kIsCrossClusterCall], r.crossCluster ? JNI_TRUE : JNI_FALSE);
  // Without the array the call is taken all the same: the holder names it,
  // so Java can still answer it.
  jbyteArray result = jni::NewByteArray(env, r.bytes, r.length);
  if (result == nullptr) return nullptr;
  if (r.hasCreds) {
    jbyteArray creds = jni::NewByteArray(env, r.creds.data(), r.creds.size());
    if (creds == nullptr) {
      env->DeleteLocalRef(result);
      return nullptr;
    }
    env->SetObjectField(holder, f.id[kCredsArray], creds);
    env->DeleteLocalRef(creds);
  }
  return result;
  VORN_JNI_CATCH_THROW(env, nullptr)
}

}  // extern "C"
