// The natives of com.vorn.kvstore.KvStoreClient: a client bound to one
// file server for one container, without a CLDB, that creates, finds, types
// and removes key-value store files.
//
// Such a client sends no ticket and fetches no server key, so it refuses to
// open for a cluster configured secure rather than send unauthenticated
// calls there. Handles are registered while open: an unknown handle fails
// the native (0, null or an error code), never reaches an object.
// Every native runs on its Java thread; nothing here locks but the
// registry.
#include <arpa/inet.h>
#include <jni.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "baseutils/src/cc/security.h"
#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/clusterconfreader.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/pathsplit.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/jni/jni_clienthandles.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/jni/jni_handles.h"
#include "fs/client/fileclient/cc/jni/jni_status.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/proto/common.pb.h"
#include "fs/proto/message_io.h"

VORN_TRACE_FILE(vorn::fs::FileId::JniCommon, vorn::fs::TraceModule::JniCommon);

namespace vorn {
namespace fs {
namespace {

// The local file server's fixed endpoint and the container it serves.
constexpr uint32_t kLocalCid = 1;
constexpr uint32_t kLocalIp = 0x7f000001;  // 127.0.0.1
constexpr uint16_t kLocalPort = 5660;
constexpr char kLocalHost[] = "localhost";
// The access an open checks: read.
constexpr int kReadAccess = 4;

// A close under calls in progress frees the client when the last leaves.
void DestroyKvClient(void* c) { DestroyVrnClient(static_cast<VrnClient*>(c)); }
jni::HandleTable g_KvClients(&DestroyKvClient);

long long L(int64_t v) { return static_cast<long long>(v); }

// One native call on a client handle: the client, kept until the holder
// goes; null (traced) for a closed or made-up handle.
class KvCall {
 public:
  explicit KvCall(jlong handle) : pin_(&g_KvClients, handle) {
    if (pin_.get() == nullptr) jni::TraceRefusal("KvStoreClient", "client", handle);
  }
  VrnClient* get() const { return pin_.get(); }

 private:
  jni::Pinned<VrnClient> pin_;
};

// Whether the cluster (null: the default cluster, the list's first) is
// configured secure, in the options Java set or in the cluster list file:
// 0 with *secure set, or the errno of why a list that is there could not
// be read, when that cannot be known. The list is read whole each time:
// a default-cluster look-up enters only the options of its first line.
int ConfiguredSecure(const char* cluster, bool* secure) {
  *secure = false;
  std::string first;
  const int rc = ReadClusterListOptions(&first);
  if (rc != 0) return rc;
  const std::string name = cluster != nullptr ? std::string(cluster) : first;
  Security* sec = Security::GetInstance();
  *secure = !name.empty() && sec->IsParsingDone() && sec->IsSecurityEnabled(name.c_str());
  return 0;
}

// Starts the library when nothing has; false when it cannot run at all
// (a trace-buffer failure, a positive result, does not stop an open).
bool StartLibrary() {
  if (g_LibInitDone.load()) return true;
  StartUnderWay underWay;
  port::MutexLock l(&g_LibMutex);
  return InitFileClient() >= 0;
}

jlong Open(const char* cluster, uint32_t cid, uint32_t ip, uint16_t port, const char* host) {
  bool secure = false;
  const int rc = ConfiguredSecure(cluster, &secure);
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error,
               "KvStoreClient: not known whether cluster %s is secure, its list unreadable: %s(%lld)",
               cluster ? cluster : "(default)", ErrorString(rc), L(rc));
    return 0;
  }
  if (secure) {
    VORN_TRACE(TraceLevel::Error,
               "KvStoreClient: cluster %s is secure, a direct client cannot authenticate",
               cluster ? cluster : "(default)");
    return 0;
  }
  VrnClient* c = CreateVrnClient(cluster, nullptr, 0, cid, ip, port, host, nullptr, false);
  if (c == nullptr) return 0;
  return g_KvClients.Add(c);
}

// Splits path as every binding splits it (trailing '/' name the path
// without them): parent and name. False for a path without '/' (a store is
// named from the root) or one that names no entry (the root).
bool SplitPath(const char* path, std::string* parent, std::string* name) {
  if (std::strchr(path, '/') == nullptr) return false;
  SplitParent(path, parent, name);
  return !name->empty();
}

// Whether a look-up's failure may be a stale cached path, worth one more
// try after the cache forgets it.
bool StaleOrGone(int rc) { return rc == ErrStale || rc == ErrNoEntry; }

int RemoveKvstore(VrnClient* c, const char* path) {
  std::string parent, name;
  if (!SplitPath(path, &parent, &name)) {
    VORN_TRACE(TraceLevel::Error, "remove failed for file %s, invalid path", path);
    return ErrInvalid;
  }
  bool retried = false;
  for (;;) {
    std::string trail;
    FidMsg parentFid;
    int rc = jni::CoreCode(
        c->LookupFid(parent.c_str(), nullptr, &trail, &parentFid, true, nullptr, nullptr, nullptr));
    if (rc != 0) {
      VORN_TRACE(TraceLevel::Debug, "remove: File %s, LookupFid rpc error = %lld", path, L(rc));
      return rc;
    }
    FidMsg fid;
    FileAttr attr;
    rc = jni::CoreCode(
        c->LookupFid(name.c_str(), nullptr, &trail, &fid, false, &parentFid, &attr, nullptr));
    if (rc == 0 && !attr.attrs_valid) {
      rc = jni::CoreCode(c->Getattr(fid, &attr, nullptr));
      if (rc != 0 && (!StaleOrGone(rc) || retried)) {
        VORN_TRACE(TraceLevel::Error, "remove failed for file %s, Getattr rpc error, %s(%lld)",
                   path, ErrorString(rc), L(rc));
        return rc;
      }
      if (rc != 0) c->ForgetFailedFid(path, fid);
    } else if (rc != 0 && (!StaleOrGone(rc) || retried)) {
      VORN_TRACE(TraceLevel::Debug, "remove: File %s, LookupFid rpc error = %s(%lld)", path,
                 ErrorString(rc), L(rc));
      return rc;
    } else if (rc != 0) {
      c->ForgetFailedFid(parent, parentFid);
    }
    if (rc != 0) {
      retried = true;
      continue;
    }
    if (attr.filetype != FTKvstore) {
      VORN_TRACE(TraceLevel::Error, "remove failed for file %s, it is not a kvstore.", path);
      return ErrInvalid;
    }
    VORN_TRACE(TraceLevel::Debug, "remove: File %s", path);
    rc = jni::CoreCode(c->Unlink(parentFid, name, &fid));
    if (rc == 0) {
      c->RemoveFromFidcache(1, &path);
    } else {
      VORN_TRACE(TraceLevel::Error, "remove: File %s, rpc error, %s(%lld)", path, ErrorString(rc),
                 L(rc));
    }
    c->InvalidateInode(parentFid);
    return rc;
  }
}

}  // namespace
}  // namespace fs
}  // namespace vorn

using vorn::fs::FidMsg;
using vorn::fs::FileAttr;
using vorn::fs::TraceLevel;
using vorn::fs::VrnClient;
namespace fs = vorn::fs;
namespace jni = vorn::fs::jni;

extern "C" {

JNIEXPORT jlong JNICALL Java_com_vorn_kvstore_KvStoreClient_OpenClient(JNIEnv* env, jclass,
                                                                       jstring cluster) {
  VORN_JNI_TRY
  if (!fs::StartLibrary()) return 0;
  jni::Utf8Chars name(env, cluster);
  if (!name.ok()) return 0;
  return fs::Open(name.get(), fs::kLocalCid, fs::kLocalIp, fs::kLocalPort, fs::kLocalHost);
  VORN_JNI_CATCH(env, 0)
}

JNIEXPORT jlong JNICALL Java_com_vorn_kvstore_KvStoreClient_OpenClientWithCid(
    JNIEnv* env, jclass, jstring cluster, jint cid, jstring host, jint port) {
  VORN_JNI_TRY
  if (host == nullptr) {
    std::fprintf(stderr, "Invalid hostname\n");
    return 0;
  }
  jni::Utf8Chars hostChars(env, host);
  if (hostChars.get() == nullptr) {
    std::fprintf(stderr, "Failed to extract hostname\n");
    return 0;
  }
  if (!fs::StartLibrary()) return 0;
  // Dotted IPv4 text only: host names are not resolved.
  struct in_addr a;
  if (inet_pton(AF_INET, hostChars.get(), &a) != 1) {
    VORN_TRACE(TraceLevel::Error, "Could not get IP address for host %s", hostChars.get());
    return 0;
  }
  // Container 0 names nothing and a port outside 1..65535 reaches nobody.
  if (cid == 0 || port <= 0 || port > 65535) {
    VORN_TRACE(TraceLevel::Error, "OpenClientWithCid: invalid container %u or port %lld",
               static_cast<uint32_t>(cid), fs::L(port));
    return 0;
  }
  jni::Utf8Chars name(env, cluster);
  if (!name.ok()) return 0;
  return fs::Open(name.get(), static_cast<uint32_t>(cid), ntohl(a.s_addr),
                  static_cast<uint16_t>(port), hostChars.get());
  VORN_JNI_CATCH(env, 0)
}

JNIEXPORT void JNICALL Java_com_vorn_kvstore_KvStoreClient_CloseClient(JNIEnv* env, jclass,
                                                                       jlong handle) {
  VORN_JNI_TRY
  fs::g_KvClients.Close(handle);
  VORN_JNI_CATCH(env, )
}

JNIEXPORT void JNICALL Java_com_vorn_kvstore_KvStoreClient_setNoDelete(JNIEnv* env, jclass,
                                                                       jlong handle, jint cid,
                                                                       jboolean on) {
  VORN_JNI_TRY
  fs::KvCall call(handle);
  VrnClient* c = call.get();
  if (c == nullptr) return;
  c->cidCache()->SetNoDelete(static_cast<uint32_t>(cid), on == JNI_TRUE);
  VORN_JNI_CATCH(env, )
}

JNIEXPORT jint JNICALL Java_com_vorn_kvstore_KvStoreClient_create(JNIEnv* env, jclass, jlong handle,
                                                                  jstring path, jint mode,
                                                                  jint keyType) {
  VORN_JNI_TRY
  fs::KvCall call(handle);
  VrnClient* c = call.get();
  if (c == nullptr) return fs::ErrInvalid;
  jni::Utf8Chars chars(env, path);
  if (chars.get() == nullptr) {
    if (!chars.ok()) env->ExceptionClear();
    VORN_TRACE(TraceLevel::Error, "Create failed, could not get path name");
    return fs::ErrInvalid;
  }
  std::string parent, name;
  if (!fs::SplitPath(chars.get(), &parent, &name)) {
    VORN_TRACE(TraceLevel::Error, "create failed for file %s, invalid path", chars.get());
    return fs::ErrInvalid;
  }
  VORN_TRACE(TraceLevel::Debug, "parent = %s child string = %s", parent.c_str(), name.c_str());
  std::string trail;
  FidMsg parentFid;
  int rc = jni::CoreCode(c->TraverseAndCreateDirs(parent.c_str(), nullptr, &trail, 0, mode,
                                                  &parentFid, false, 0, true, nullptr));
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error, "create failed for file %s, parent mkdir error %lld", chars.get(),
               fs::L(rc));
    return rc;
  }
  FileAttr attr;
  attr.mode = mode;
  attr.keytype = keyType;
  return jni::CoreCode(c->CreateKvstore(parentFid, name.c_str(), attr));
  VORN_JNI_CATCH(env, vornJniCode)
}

JNIEXPORT jbyteArray JNICALL Java_com_vorn_kvstore_KvStoreClient_lookup(JNIEnv* env, jclass,
                                                                        jlong handle,
                                                                        jstring path) {
  VORN_JNI_TRY
  fs::KvCall call(handle);
  VrnClient* c = call.get();
  if (c == nullptr) return nullptr;
  jni::Utf8Chars chars(env, path);
  if (chars.get() == nullptr) {
    if (!chars.ok()) env->ExceptionClear();
    VORN_TRACE(TraceLevel::Error, "Open failed, could not get path name");
    return nullptr;
  }
  // The paths create and remove refuse name no store here either.
  std::string parent, name;
  if (!fs::SplitPath(chars.get(), &parent, &name)) {
    VORN_TRACE(TraceLevel::Error, "lookup failed for file %s, invalid path", chars.get());
    return nullptr;
  }
  std::string trail;
  int rc = 0;
  // Opened for reading: whoever may not read the store gets no fid of it.
  const std::string opened = fs::WithoutTrailingSlashes(chars.get());
  fs::Inode* inode = c->Open(opened.c_str(), &rc, false, &trail, fs::kReadAccess);
  if (inode == nullptr) {
    VORN_TRACE(TraceLevel::Debug, "lookup of %s failed, error %lld", chars.get(), fs::L(rc));
    return nullptr;
  }
  const FidMsg fid = inode->primaryFid();
  c->Close(inode);
  std::string bytes;
  if (!fs::SerializeMessage(fid, &bytes)) return nullptr;
  return jni::NewByteArray(env, bytes.data(), bytes.size());
  VORN_JNI_CATCH(env, nullptr)
}

JNIEXPORT jint JNICALL Java_com_vorn_kvstore_KvStoreClient_gettype(JNIEnv* env, jclass,
                                                                   jlong handle,
                                                                   jbyteArray fidBytes) {
  VORN_JNI_TRY
  fs::KvCall call(handle);
  VrnClient* c = call.get();
  if (c == nullptr) return 0;
  jni::ByteArrayElements bytes(env, fidBytes);
  FidMsg fid;
  // Garbage must not be typed as some fid's file.
  if (bytes.data() == nullptr ||
      !fs::ParseMessage(bytes.data(), static_cast<size_t>(bytes.size()), &fid)) {
    VORN_TRACE(TraceLevel::Error, "Gettype failed, fid could not be parsed.");
    return 0;
  }
  bytes.Release(JNI_ABORT);
  FileAttr attr;
  int rc = jni::CoreCode(c->Getattr(fid, &attr, nullptr));
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error, "Gettype failed, Getattr error %s(%lld)", fs::ErrorString(rc),
               fs::L(rc));
    return 0;
  }
  return attr.keytype;
  VORN_JNI_CATCH(env, 0)
}

JNIEXPORT jint JNICALL Java_com_vorn_kvstore_KvStoreClient_remove(JNIEnv* env, jclass, jlong handle,
                                                                  jstring path) {
  VORN_JNI_TRY
  fs::KvCall call(handle);
  VrnClient* c = call.get();
  if (c == nullptr) return fs::ErrInvalid;
  jni::Utf8Chars chars(env, path);
  if (chars.get() == nullptr) {
    // A path that is null, or none (U+0000), is a bad path like any other.
    if (!chars.ok()) env->ExceptionClear();
    VORN_TRACE(TraceLevel::Error, "remove failed, could not get path name ");
    return fs::ErrInvalid;
  }
  int rc = fs::RemoveKvstore(c, chars.get());
  VORN_TRACE(TraceLevel::Debug, " -- Exit JNI remove -- %s", chars.get());
  return rc;
  VORN_JNI_CATCH(env, vornJniCode)
}

}  // extern "C"
