// The fid natives of com/vorn/fs/jni/VornClient: files and directories named
// by a file id (and a path under it) instead of a path from the root, and
// the servers of a container.
//
// Codes stored in the error holder are positive (jni_status.h). Every
// native runs on its calling Java thread.
#include <jni.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/jni/jni_binding.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/jni/jni_results.h"
#include "fs/client/fileclient/cc/jni/jni_status.h"
#include "fs/client/fileclient/cc/jni/jni_texts.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"

VORN_TRACE_FILE(vorn::fs::FileId::JniVornClient, vorn::fs::TraceModule::JniCommon);

namespace vorn {
namespace fs {
namespace {

// ENOTDIR: a path component that exists but is no directory to go on in
// (a file, or a link the server does not resolve for a create).
constexpr int kNotADirectory = 20;

long long L(int64_t v) { return static_cast<long long>(v); }

// The server address values Java passes (IPv4 address << 32 | port) are
// those the core takes.
const uint64_t* AddressValues(const jni::LongArrayElements& a) {
  return reinterpret_cast<const uint64_t*>(a.data());
}

// The strings every fid native starts with. A failure is reported and
// traced here; the native then returns its failure value.
class FidArgs {
 public:
  FidArgs(JNIEnv* env, jstring fid, jstring name, bool nameMayBeNull)
      : fid_(env, fid), name_(env, name), nameMayBeNull_(nameMayBeNull) {}

  // 0, or 22 after the native's message for what failed.
  int Check(const char* native, const char* nameWord) const {
    if (fid_.isNull() || !fid_.ok()) {
      VORN_TRACE(TraceLevel::Error, "%s failed, could not extract parent fid", native);
      return ErrInvalid;
    }
    if ((name_.isNull() && !nameMayBeNull_) || !name_.ok()) {
      VORN_TRACE(TraceLevel::Error, "%s failed, could not extract %s", native, nameWord);
      return ErrInvalid;
    }
    if (fid_.length() == 0) {
      VORN_TRACE(TraceLevel::Error, "%s failed, invalid fid, FID name length of 0", native);
      return ErrInvalid;
    }
    if (!name_.isNull() && name_.length() == 0) {
      VORN_TRACE(TraceLevel::Error, "%s failed, invalid %s, %s name length of 0", native, nameWord,
                 nameWord);
      return ErrInvalid;
    }
    return 0;
  }
  const char* fid() const { return fid_.get(); }
  const char* name() const { return name_.get(); }

 private:
  jni::Utf8Chars fid_;
  jni::Utf8Chars name_;
  bool nameMayBeNull_;
};

// A chunk size the flags say is given must be one: a negative one would
// otherwise reach the server as 0, a file without chunks, where every other
// size that is not a chunk size is refused.
int CheckChunkArg(uint32_t setMask, jlong chunkSize) {
  if ((setMask & kSetChunkSize) != 0 && chunkSize < 0) {
    VORN_TRACE(TraceLevel::Error, "chunk size %lld is not a chunk size",
               static_cast<long long>(chunkSize));
    return ErrInvalid;
  }
  return 0;
}

// Walks the relative path under parent, making each directory (0 and 17
// both go on). With lastIsFile the last component is left for the caller
// in *rest (empty when the path ends in '/'). Empty components ("a//b")
// are skipped. 0 with *dir the last directory, or the first failure.
int MakeDirs(VrnClient* client, const FidMsg& parent, const std::string& path, bool lastIsFile,
             uint32_t setMask, int32_t mode, bool compress, uint64_t chunkSize, FidMsg* dir,
             std::string* rest, std::string* trail) {
  *dir = parent;
  size_t at = 0;
  while (at <= path.size()) {
    const size_t slash = path.find('/', at);
    const bool last = slash == std::string::npos;
    if (last && lastIsFile) {
      *rest = path.substr(at);
      return 0;
    }
    const std::string name = path.substr(at, last ? std::string::npos : slash - at);
    at = last ? path.size() + 1 : slash + 1;
    if (name.empty()) continue;
    FidMsg made;
    made.set_cid(0);
    made.set_cinum(0);
    made.set_uniq(0);
    const int rc =
        client->Mkdir(*dir, name, setMask, mode, &made, compress, chunkSize, trail, nullptr);
    if (rc != 0 && rc != ErrExists) return rc;
    // An existing name that is no directory leaves no directory to go on
    // in; going on in the parent instead would put the file elsewhere.
    if (made.cid() == 0) return kNotADirectory;
    *dir = made;
  }
  rest->clear();
  return 0;
}

}  // namespace
}  // namespace fs
}  // namespace vorn

using vorn::fs::FidMsg;
using vorn::fs::Inode;
using vorn::fs::TraceLevel;
using vorn::fs::VrnClient;
namespace fs = vorn::fs;
namespace jni = vorn::fs::jni;

extern "C" {

// The server address values (IPv4 address << 32 | port) of the container's
// servers, in the cache's order; null when none is known.
JNIEXPORT jlongArray JNICALL Java_com_vorn_fs_jni_VornClient_getFidServers(JNIEnv* env, jclass,
                                                                           jlong clientHandle,
                                                                           jint cid) {
  VORN_JNI_TRY
  jni::ClientCall clientCall(clientHandle);
  VrnClient* client = clientCall.get();
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI getFidServers -- cid = %lld",
             fs::L(static_cast<uint32_t>(cid)));
  if (client == nullptr) return nullptr;
  std::vector<uint64_t> addrs;
  if (client->cidCache()->GetServerAddresses(static_cast<uint32_t>(cid), &addrs) != 0 ||
      addrs.empty())
    return nullptr;
  jlongArray out = env->NewLongArray(static_cast<jsize>(addrs.size()));
  if (out == nullptr) {
    VORN_TRACE(TraceLevel::Error, "getFidServers failed for cid %lld, could not create Long array",
               fs::L(static_cast<uint32_t>(cid)));
    return nullptr;
  }
  std::vector<jlong> values(addrs.begin(), addrs.end());
  env->SetLongArrayRegion(out, 0, static_cast<jsize>(values.size()), values.data());
  VORN_TRACE(TraceLevel::Debug, " -- Exit JNI getFidServers -- cid = %lld, numHosts  = %lld",
             fs::L(static_cast<uint32_t>(cid)), fs::L(static_cast<int64_t>(addrs.size())));
  return out;
  VORN_JNI_CATCH(env, nullptr)
}

// "host:port" of the container's master, or null (the look-up's code in the
// holder when it failed).
JNIEXPORT jstring JNICALL Java_com_vorn_fs_jni_VornClient_getServerForCid(JNIEnv* env, jclass,
                                                                          jlong clientHandle,
                                                                          jint cid,
                                                                          jobject holder) {
  VORN_JNI_TRY
  const uint32_t c = static_cast<uint32_t>(cid);
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI getServerForCid -- %lld", fs::L(c));
  jni::ClientCall clientCall(clientHandle);
  VrnClient* client = clientCall.get();
  std::vector<std::string> names;
  std::vector<uint16_t> ports;
  std::string master;
  uint16_t masterPort = 0;
  // A handle that is no client has always been answered as a container
  // without a server.
  const int rc = client
                     ? client->cidCache()->GetServerNames(c, &names, &ports, &master, &masterPort)
                     : fs::ErrNoServerForData;
  jstring out = nullptr;
  if (rc == 0 && !master.empty()) {
    out = jni::NewString(env, jni::HostPortText(master, masterPort).c_str());
  } else {
    if (client == nullptr) {
      jni::TraceRefusal("getServerForCid", "client", clientHandle);
    } else {
      VORN_TRACE(TraceLevel::Error, "getServerForCid Could not get server info for cid %lld",
                 fs::L(c));
    }
    // A container known without a master answers as one without a server.
    jni::SetErrorInfo(env, jni::CoreCode(rc != 0 ? rc : fs::ErrNoServerForData), holder, nullptr,
                      nullptr);
  }
  VORN_TRACE(TraceLevel::Debug, " -- Exit JNI getServerForCid -- %lld", fs::L(c));
  return out;
  VORN_JNI_CATCH_HOLDER(env, holder, nullptr)
}

// Opens the file of fid without asking a server: the addresses (may be
// null) become its container's servers, the sizes its attributes.
JNIEXPORT jobject JNICALL Java_com_vorn_fs_jni_VornClient_openFidWithParams(
    JNIEnv* env, jclass, jlong clientHandle, jstring fidText, jlongArray addrs, jlong chunkSize,
    jlong fileSize, jobject holder, jobject userInfo) {
  VORN_JNI_TRY
  jni::ClientCall clientCall(clientHandle);
  VrnClient* client = clientCall.get();
  jni::Utf8Chars text(env, fidText);
  int rc = 0;
  if (client == nullptr) {
    rc = fs::ErrInvalid;
  } else if (text.isNull() || !text.ok()) {
    VORN_TRACE(TraceLevel::Error, "openFidWithParams failed, could not extract fid");
    rc = fs::ErrInvalid;
  } else if (text.length() == 0) {
    VORN_TRACE(TraceLevel::Error, "openFidWithParams failed, invalid fid, FID name length of 0");
    rc = fs::ErrInvalid;
  } else if (chunkSize < 0 || fileSize < 0) {
    rc = fs::ErrInvalid;
  }
  if (rc != 0) {
    jni::SetErrorInfo(env, rc, holder, nullptr, nullptr);
    return nullptr;
  }
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI openFidWithParams -- fid = %s", text.get());
  Inode* inode = nullptr;
  FidMsg fid;
  rc = jni::SetThreadUser(env, client, userInfo);
  if (rc == 0) rc = jni::ParseFid(text.get(), &fid);
  if (rc == 0) {
    jni::LongArrayElements a(env, addrs);
    if (!a.ok()) return nullptr;
    inode = client->OpenFidWithParams(fid, fs::AddressValues(a), a.size(),
                                      static_cast<uint64_t>(chunkSize),
                                      static_cast<uint64_t>(fileSize));
    // Refused only when the file has every reference it can have.
    if (inode == nullptr) jni::SetErrorInfo(env, fs::ErrTooManyOpen, holder);
  } else {
    jni::SetErrorInfo(env, jni::HolderCode(rc), holder, nullptr, nullptr);
  }
  jobject out = nullptr;
  if (inode != nullptr) {
    out = jni::NewOpenFileAttr(env, clientCall, inode);
    // Not handed out (its client closing): a Java error pending tells its own.
    if (out == nullptr && !jni::ExceptionPending(env)) {
      jni::SetErrorInfo(env, fs::ErrInvalid, holder);
    }
  }
  VORN_TRACE(TraceLevel::Debug, "-- Exit JNI openFidWithParams -- %s, inode %p, err %lld",
             text.get(), static_cast<void*>(inode), fs::L(rc));
  return out;
  VORN_JNI_CATCH_HOLDER(env, holder, nullptr)
}

// Opens the regular file `name` of directory parentFid; the addresses (may
// be null) become the servers of the parent's container.
JNIEXPORT jobject JNICALL Java_com_vorn_fs_jni_VornClient_openFid(JNIEnv* env, jclass,
                                                                  jlong clientHandle,
                                                                  jstring parentFid, jstring name,
                                                                  jlongArray addrs, jobject holder,
                                                                  jobject userInfo) {
  VORN_JNI_TRY
  jni::ClientCall clientCall(clientHandle);
  VrnClient* client = clientCall.get();
  fs::FidArgs args(env, parentFid, name, false);
  int rc = client ? args.Check("openFid", "file") : fs::ErrInvalid;
  if (rc != 0) {
    jni::SetErrorInfo(env, rc, holder, nullptr, nullptr);
    return nullptr;
  }
  jni::LongArrayElements a(env, addrs);
  if (!a.ok()) return nullptr;
  VORN_TRACE(TraceLevel::Debug,
             " -- Enter JNI openFid -- parent fid = %s, file = %s, numIPs = %lld", args.fid(),
             args.name(), fs::L(a.size()));
  Inode* inode = nullptr;
  FidMsg parent;
  rc = jni::SetThreadUser(env, client, userInfo);
  if (rc == 0) rc = jni::ParseFid(args.fid(), &parent);
  if (rc == 0) {
    inode = client->OpenFid(parent, args.name(), fs::AddressValues(a), a.size(), &rc);
  }
  if (inode == nullptr && rc == 0) rc = fs::ErrIo;
  if (rc != 0) jni::SetErrorInfo(env, jni::HolderCode(rc), holder, nullptr, nullptr);
  jobject out = nullptr;
  if (inode != nullptr) {
    out = jni::NewOpenFileAttr(env, clientCall, inode);
    // Not handed out (its client closing): a Java error pending tells its own.
    if (out == nullptr && !jni::ExceptionPending(env)) {
      jni::SetErrorInfo(env, fs::ErrInvalid, holder);
    }
  }
  VORN_TRACE(TraceLevel::Debug,
             "-- Exit JNI openFid -- parent fid %s, file %s, numIPs %lld, inode %p, err %lld",
             args.fid(), args.name(), fs::L(a.size()), static_cast<void*>(inode), fs::L(rc));
  return out;
  VORN_JNI_CATCH_HOLDER(env, holder, nullptr)
}

// Creates the directories of the relative path under parentFid (existing
// ones are used) and then the file its last component names: the new
// file's handle, or 0 (also, without an error, for a path ending in '/').
JNIEXPORT jlong JNICALL Java_com_vorn_fs_jni_VornClient_createFid(
    JNIEnv* env, jclass, jlong clientHandle, jstring parentFid, jstring path, jint flags, jint mode,
    jlong chunkSize, jobject holder, jobject userInfo) {
  VORN_JNI_TRY
  jni::ClientCall clientCall(clientHandle);
  VrnClient* client = clientCall.get();
  fs::FidArgs args(env, parentFid, path, false);
  int rc = client ? args.Check("createFid", "file") : fs::ErrInvalid;
  if (rc != 0) {
    jni::SetErrorInfo(env, rc, holder, nullptr, nullptr);
    return 0;
  }
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI createFid -- parent fid = %s, file = %s", args.fid(),
             args.name());
  Inode* inode = nullptr;
  FidMsg parent;
  std::string trail;
  rc = jni::SetThreadUser(env, client, userInfo);
  if (rc == 0) rc = jni::ParseFid(args.fid(), &parent);
  const uint32_t setMask = static_cast<uint32_t>(flags) & (fs::kSetCompress | fs::kSetChunkSize);
  if (rc == 0) rc = fs::CheckChunkArg(setMask, chunkSize);
  const uint64_t chunk = chunkSize < 0 ? 0 : static_cast<uint64_t>(chunkSize);
  if (rc == 0) {
    FidMsg dir;
    std::string file;
    rc = fs::MakeDirs(client, parent, args.name(), true, setMask, mode, true, chunk, &dir, &file,
                      &trail);
    if (rc == 0 && !file.empty()) {
      fs::FileAttr attr;
      attr.mode = mode;
      attr.chunksize = chunk;
      attr.keytype = 0;
      attr.set_mask = setMask;
      inode = client->Create(dir, file.c_str(), attr, nullptr, &rc, nullptr, nullptr);
    }
  }
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error, "createFid failed for pfid %s, file %s", args.fid(), args.name());
    jni::SetErrorInfo(env, jni::HolderCode(rc), holder, &trail, nullptr);
    if (inode != nullptr) client->Close(inode);
    inode = nullptr;
  }
  const jlong handle = inode != nullptr ? jni::RegisterOpenFile(clientCall, inode) : 0;
  if (inode != nullptr && handle == 0) {
    // The client is closing: the file goes back at once.
    client->Close(inode);
    jni::SetErrorInfo(env, fs::ErrInvalid, holder);
  }
  VORN_TRACE(TraceLevel::Debug,
             "-- Exit JNI createFid -- parent fid %s, file %s, inode %p, err %lld", args.fid(),
             args.name(), static_cast<void*>(inode), fs::L(rc));
  return handle;
  VORN_JNI_CATCH_HOLDER(env, holder, 0)
}

// Creates every directory of the relative path under parentFid (existing
// ones count): the fid text of the last one, or null.
JNIEXPORT jstring JNICALL Java_com_vorn_fs_jni_VornClient_mkdirsFid(
    JNIEnv* env, jclass, jlong clientHandle, jstring parentFid, jstring path, jint flags, jint mode,
    jboolean compress, jlong chunkSize, jobject holder, jobject userInfo) {
  VORN_JNI_TRY
  jni::ClientCall clientCall(clientHandle);
  VrnClient* client = clientCall.get();
  fs::FidArgs args(env, parentFid, path, false);
  int rc = client ? args.Check("mkdirsFid", "directory") : fs::ErrInvalid;
  if (rc != 0) {
    jni::SetErrorInfo(env, rc, holder, nullptr, nullptr);
    return nullptr;
  }
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI mkdirsFid -- parent fid = %s, dir = %s", args.fid(),
             args.name());
  FidMsg parent;
  FidMsg dir;
  std::string trail;
  rc = jni::SetThreadUser(env, client, userInfo);
  if (rc == 0) rc = jni::ParseFid(args.fid(), &parent);
  const uint32_t setMask = static_cast<uint32_t>(flags) & (fs::kSetCompress | fs::kSetChunkSize);
  if (rc == 0) rc = fs::CheckChunkArg(setMask, chunkSize);
  if (rc == 0) {
    std::string rest;
    rc = fs::MakeDirs(client, parent, args.name(), false, setMask, mode, compress == JNI_TRUE,
                      chunkSize < 0 ? 0 : static_cast<uint64_t>(chunkSize), &dir, &rest, &trail);
  }
  jstring out = nullptr;
  if (rc == 0) {
    out = jni::NewString(env, jni::FidText(dir).c_str());
  } else {
    VORN_TRACE(rc == fs::ErrCrossCluster ? TraceLevel::Debug : TraceLevel::Error,
               "mkdirsFid failed for fid %s, dir %s, error %lld", args.fid(), args.name(),
               fs::L(rc));
    jni::SetErrorInfo(env, jni::HolderCode(rc), holder, &trail, nullptr);
  }
  VORN_TRACE(TraceLevel::Debug, "-- Exit JNI mkdirsFid -- parent fid %s, dir %s, err %lld",
             args.fid(), args.name(), fs::L(rc));
  return out;
  VORN_JNI_CATCH_HOLDER(env, holder, nullptr)
}

// Removes directory `name` of parentFid with everything below it, or with
// a null name everything inside parentFid. 0 or the (positive) error.
JNIEXPORT jint JNICALL Java_com_vorn_fs_jni_VornClient_removeFid(JNIEnv* env, jclass,
                                                                 jlong clientHandle,
                                                                 jstring parentFid, jstring name,
                                                                 jobject holder, jobject userInfo) {
  VORN_JNI_TRY
  jni::ClientCall clientCall(clientHandle);
  VrnClient* client = clientCall.get();
  fs::FidArgs args(env, parentFid, name, true);
  int rc = client ? args.Check("removeFid", "directory") : fs::ErrInvalid;
  if (rc != 0) {
    jni::SetErrorInfo(env, rc, holder, nullptr, nullptr);
    return rc;
  }
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI removeFid -- parent fid = %s", args.fid());
  FidMsg parent;
  rc = jni::SetThreadUser(env, client, userInfo);
  if (rc == 0) rc = jni::ParseFid(args.fid(), &parent);
  if (rc == 0) rc = client->Rmdirs(parent, args.name());
  rc = jni::HolderCode(rc);
  if (rc != 0) {
    VORN_TRACE(rc == fs::ErrCrossCluster ? TraceLevel::Debug : TraceLevel::Error,
               "removeFid failed for %s, error %lld", args.fid(), fs::L(rc));
    jni::SetErrorInfo(env, rc, holder, nullptr, nullptr);
  }
  VORN_TRACE(TraceLevel::Debug, "-- Exit JNI removeFid -- parent fid %s, err %lld", args.fid(),
             fs::L(rc));
  return rc;
  VORN_JNI_CATCH_HOLDER(env, holder, vornJniCode)
}

}  // extern "C"
