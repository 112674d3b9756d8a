// The key-value natives of com.vorn.fs.jni.VornClient on a client of a
// cluster: scans of a key-value store file by path or fid and look-ups of
// one key in a table. Keys, fids and results cross as serialised messages;
// what Java hands in must parse, or the native reports 22 rather than act
// on garbage. Failures go to the error holder (with the trail path for a
// path that continues in another cluster) and the result is null; a result
// past the message limit is such a failure (E2BIG), and a scan stops
// gathering there. Every
// native runs on its Java thread.
#include <jni.h>

#include <memory>
#include <string>

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/jni/jni_binding.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/jni/jni_replies.h"
#include "fs/client/fileclient/cc/jni/jni_status.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/message_io.h"

VORN_TRACE_FILE(vorn::fs::FileId::JniVornClient, vorn::fs::TraceModule::JniCommon);

namespace vorn {
namespace fs {
namespace {

long long L(int64_t v) { return static_cast<long long>(v); }
unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

// A message from the bytes of a Java array that may be null or empty
// (then absent: *present false). False when bytes are given but do not
// parse.
template <typename M>
bool OptionalMessage(JNIEnv* env, jbyteArray a, M* msg, bool* present) {
  *present = false;
  if (a == nullptr) return true;
  jni::ByteArrayElements bytes(env, a);
  if (!bytes.ok()) return false;
  if (bytes.size() == 0) return true;
  *present = true;
  return ParseMessage(bytes.data(), static_cast<size_t>(bytes.size()), msg);
}

// A message Java must give: false when the bytes are missing or do not
// parse.
template <typename M>
bool RequiredMessage(JNIEnv* env, jbyteArray a, M* msg) {
  bool present = false;
  return OptionalMessage(env, a, msg, &present) && present;
}

}  // namespace
}  // namespace fs
}  // namespace vorn

using vorn::fs::FidMsg;
using vorn::fs::KvStoreKey;
using vorn::fs::TraceLevel;
using vorn::fs::VrnClient;
namespace fs = vorn::fs;
namespace jni = vorn::fs::jni;

extern "C" {

JNIEXPORT jbyteArray JNICALL Java_com_vorn_fs_jni_VornClient_scanKV(JNIEnv* env, jobject,
                                                                    jlong handle, jstring path,
                                                                    jbyteArray startBytes,
                                                                    jbyteArray endBytes, jint max,
                                                                    jobject holder) {
  VORN_JNI_TRY
  jni::Utf8Chars name(env, path);
  if (name.get() == nullptr) {
    VORN_TRACE(TraceLevel::Error, "scankv failed: Could not get name");
    jni::SetErrorInfo(env, fs::ErrInvalid, holder, nullptr, nullptr);
    return nullptr;
  }
  jni::ClientCall cCall(handle);
  VrnClient* c = cCall.get();
  int err = 0;
  std::string trail;
  jbyteArray out = nullptr;
  KvStoreKey start, end;
  bool hasStart = false, hasEnd = false;
  if (c == nullptr) {
    err = fs::ErrInvalid;
  } else if (name.length() == 0) {
    VORN_TRACE(TraceLevel::Error, "scankv failed, invalid path");
    err = fs::ErrInvalid;
  } else if (!fs::OptionalMessage(env, startBytes, &start, &hasStart) ||
             !fs::OptionalMessage(env, endBytes, &end, &hasEnd)) {
    VORN_TRACE(TraceLevel::Error, "scankv failed for kvstore %s, a key could not be parsed.",
               name.get());
    err = fs::ErrInvalid;
  } else if (max < 0) {
    err = fs::ErrInvalid;
  } else {
    VORN_TRACE(TraceLevel::Debug, " -- Enter JNI scankv -- %s", name.get());
    FidMsg fid;
    const bool byFid = jni::ParseFidPath(name.get(), static_cast<size_t>(name.length()), &fid);
    bool retried = false;
    for (;;) {
      if (!byFid) {
        err = c->LookupFid(name.get(), nullptr, &trail, &fid, true, nullptr, nullptr, nullptr);
        if (err != 0) {
          VORN_TRACE(TraceLevel::Debug, "scankv: LookupFid rpc failed for dir %s, error = %lld",
                     name.get(), fs::L(err));
          break;
        }
      }
      fs::KvList list;
      err = c->KvstoreScan(fid, name.get(), hasStart ? &start : nullptr, hasEnd ? &end : nullptr,
                           static_cast<uint32_t>(max), &list);
      if (err == 0) {
        out = fs::ReplyToJava(env, &list, &err);
        break;
      }
      if (!byFid && !retried && (err == fs::ErrStale || err == fs::ErrNoEntry)) {
        retried = true;
        c->ForgetFailedFid(name.get(), fid);
        continue;
      }
      VORN_TRACE(TraceLevel::Error, "scanKv failed for kvstore %s, error = %s(%lld)", name.get(),
                 fs::ErrorString(err), fs::L(err));
      break;
    }
    VORN_TRACE(TraceLevel::Debug, " -- Exit JNI kvscan -- %s", name.get());
  }
  err = jni::HolderCode(err);
  if (err != 0)
    jni::SetErrorInfo(env, err, holder, err == fs::ErrCrossCluster ? &trail : nullptr, nullptr);
  return out;
  VORN_JNI_CATCH_HOLDER(env, holder, nullptr)
}

JNIEXPORT jbyteArray JNICALL Java_com_vorn_fs_jni_VornClient_lookupkv(JNIEnv* env, jobject,
                                                                      jlong handle, jstring path,
                                                                      jbyteArray keyBytes,
                                                                      jobject holder) {
  VORN_JNI_TRY
  jni::Utf8Chars name(env, path);
  KvStoreKey key;
  int err = 0;
  std::string trail;
  jbyteArray out = nullptr;
  jni::ClientCall cCall(handle);
  VrnClient* c = cCall.get();
  if (name.get() == nullptr) {
    VORN_TRACE(TraceLevel::Error, "LookupKV failed, could not get path name ");
    err = fs::ErrInvalid;
  } else if (keyBytes == nullptr || env->GetArrayLength(keyBytes) == 0) {
    VORN_TRACE(TraceLevel::Error, "LookupKV failed, could not get key ");
    err = fs::ErrInvalid;
  } else if (!fs::RequiredMessage(env, keyBytes, &key)) {
    VORN_TRACE(TraceLevel::Error, "LookupKV failed, KvStoreKey could not be parsed.");
    err = fs::ErrInvalid;
  } else if (c == nullptr) {
    err = fs::ErrInvalid;
  } else {
    VORN_TRACE(TraceLevel::Debug, " --- Enter JNI LookupKV -- %s", name.get());
    FidMsg fid;
    fs::FileAttr attr;
    err = c->LookupFid(name.get(), nullptr, &trail, &fid, true, nullptr, &attr, nullptr);
    if (err == 0 && !attr.attrs_valid) err = c->Getattr(fid, &attr, nullptr);
    // Keys are looked up in tables only.
    if (err == 0 && !attr.IsTable()) err = fs::ErrInvalid;
    if (err == 0) {
      fs::KvstoreLookupResponse resp;
      err = c->LookupKV(fid, key, &resp);
      if (err == 0) err = resp.status();
      if (err == 0) out = fs::ReplyToJava(env, &resp, &err);
    }
  }
  err = jni::HolderCode(err);
  if (err != 0)
    jni::SetErrorInfo(env, err, holder, err == fs::ErrCrossCluster ? &trail : nullptr, nullptr);
  return out;
  VORN_JNI_CATCH_HOLDER(env, holder, nullptr)
}

JNIEXPORT jbyteArray JNICALL Java_com_vorn_fs_jni_VornClient_scankvgivenfid(
    JNIEnv* env, jobject, jlong handle, jbyteArray fidBytes, jbyteArray startBytes,
    jbyteArray endBytes, jobject holder) {
  VORN_JNI_TRY
  FidMsg fid;
  KvStoreKey start, end;
  bool hasEnd = false;
  int err = 0;
  jbyteArray out = nullptr;
  jni::ClientCall cCall(handle);
  VrnClient* c = cCall.get();
  if (fidBytes == nullptr || env->GetArrayLength(fidBytes) == 0) {
    VORN_TRACE(TraceLevel::Error, "ScanKV failed, could not get Fid.");
    err = fs::ErrInvalid;
  } else if (startBytes == nullptr || env->GetArrayLength(startBytes) == 0) {
    VORN_TRACE(TraceLevel::Error, "ScanKV failed, could not get start key ");
    err = fs::ErrInvalid;
  } else if (!fs::RequiredMessage(env, fidBytes, &fid)) {
    VORN_TRACE(TraceLevel::Error, "ScanKV failed, fid could not be parsed.");
    err = fs::ErrInvalid;
  } else if (!fs::RequiredMessage(env, startBytes, &start)) {
    VORN_TRACE(TraceLevel::Error, "ScanKV failed, start key could not be parsed.");
    err = fs::ErrInvalid;
  } else if (!fs::OptionalMessage(env, endBytes, &end, &hasEnd)) {
    VORN_TRACE(TraceLevel::Error, "ScanKV failed, end key could not be parsed.");
    err = fs::ErrInvalid;
  } else if (c == nullptr) {
    err = fs::ErrInvalid;
  } else {
    VORN_TRACE(TraceLevel::Debug, " --- Enter JNI ScanKV --%llu.%llu.%llu", fs::U(fid.cid()),
               fs::U(fid.cinum()), fs::U(fid.uniq()));
    fs::KvstoreScanResponse resp;
    err = c->ScanKVBatch(fid, start, hasEnd ? &end : nullptr, &resp);
    // A full batch is a result: Java goes on from its next key.
    if (err == fs::ErrScanReplyFull && resp.status() == fs::ErrScanReplyFull) err = 0;
    if (err == 0) out = fs::ReplyToJava(env, &resp, &err);
  }
  err = jni::HolderCode(err);
  if (err != 0) jni::SetErrorInfo(env, err, holder, nullptr, nullptr);
  return out;
  VORN_JNI_CATCH_HOLDER(env, holder, nullptr)
}

}  // extern "C"
