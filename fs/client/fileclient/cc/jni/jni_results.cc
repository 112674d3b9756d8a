/*
 * Turns native file-system records into the Java objects that the natives return. The builders
 * share one path: Constructor supplies the constructor id, any strings and arrays are made next,
 * NewObject takes them in signature order, and the temporary local references are dropped.
 * NewOpenFileAttr wraps createInodeAttr in the registration of an open and undoes that open on
 * failure, while GetInodeAttrFieldIDs fills an object Java already holds. The only state kept
 * between calls is the four constructor ids. A null result has no exception pending when the
 * constructor is missing, but leaves one pending when NewObject itself fails.
 */
#include "fs/client/fileclient/cc/jni/jni_results.h"

#include <atomic>
#include <cstdio>

#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/jni/jni_binding.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/compression.h"
#include "fs/common/gtrace.h"
#include "fs/proto/fid.h"

VORN_TRACE_FILE(vorn::fs::FileId::JniVornClient, vorn::fs::TraceModule::JniCommon);

namespace vorn {
namespace fs {
namespace jni {

namespace {

// Each slot belongs to one class and one signature and starts null, which means not looked up yet.
// Constructor is the only writer, and a failed lookup leaves the slot null.
std::atomic<jmethodID> g_InodeAttrCtor{nullptr};
std::atomic<jmethodID> g_FileStatusCtor{nullptr};
std::atomic<jmethodID> g_BlockLocationCtor{nullptr};
std::atomic<jmethodID> g_FsStatusCtor{nullptr};

// The constructor of a cached class, looked up once under g_LibMutex. Null
// (traced and printed, no exception pending) when the class is not cached
// or lacks it; the next call looks again. The class is asked first: a
// failed init releases the classes but not the ids.
jmethodID Constructor(JNIEnv* env, std::atomic<jmethodID>* slot, jclass cls, const char* sig,
                      const char* missing) {
  // The acquire load pairs with the release store below, so the usual call gets its id without
  // taking the mutex.
  jmethodID id = cls != nullptr ? slot->load(std::memory_order_acquire) : nullptr;
  if (id != nullptr) return id;
  if (cls != nullptr) {
    port::MutexLock l(&g_LibMutex);
    // Another thread may have filled the slot while this one waited for the mutex, so it is read
    // again. Relaxed order is enough here because the stores are made under the same mutex.
    id = slot->load(std::memory_order_relaxed);
    if (id == nullptr) {
      id = env->GetMethodID(cls, "<init>", sig);
      if (id == nullptr) {
        // GetMethodID throws when it finds nothing. Left pending, that exception would make most
        // later JNI calls illegal and would surface in Java in place of the null result.
        env->ExceptionClear();
      } else {
        slot->store(id, std::memory_order_release);
      }
    }
  }
  if (id == nullptr) {
    VORN_TRACE(TraceLevel::Error, "%s", missing);
    fprintf(stderr, "%s\n", missing);
  }
  return id;
}

// Java has no unsigned int, so the 32 bits are passed on unchanged: 4294967295 arrives as -1. Java
// code must mask or compare as unsigned to get large values back.
jint I(uint32_t v) { return static_cast<jint>(v); }
// The same for 64 bits: values from 2^63 upwards arrive as negative longs.
jlong J(uint64_t v) { return static_cast<jlong>(v); }

// Takes null so that a builder can release all its pieces in one run, including those it failed to
// make.
void DeleteLocal(JNIEnv* env, jobject o) {
  if (o != nullptr) env->DeleteLocalRef(o);
}

// A Java string, or null with nothing pending.
jstring StringOrNull(JNIEnv* env, const char* text) {
  // Callers carry on with a null piece and make further JNI calls, which a pending exception would
  // forbid. The error is therefore cleared here, and the null is the only sign of it.
  jstring s = NewString(env, text);
  if (s == nullptr && ExceptionPending(env)) env->ExceptionClear();
  return s;
}

}  // namespace

jobject createInodeAttr(JNIEnv* env, VrnClient* client, Inode* inode, jlong handle) {
  if (inode == nullptr || client == nullptr) return nullptr;
  VORN_TRACE(TraceLevel::Debug, " -- Enter createInodeAttr -- file: %s", inode->path());
  jmethodID ctor = Constructor(env, &g_InodeAttrCtor, InodeAttrClass(), kInodeAttrCtor,
                               "Could not find InodeAttribute constructor");
  if (ctor == nullptr) return nullptr;
  // Writes of other handles rewrite the attributes under the table's lock.
  FileAttr attr;
  // One copy supplies size, chunk size and compression, so the three values belong to the same
  // moment.
  client->inodeTable()->CopyAttr(inode, &attr);
  const FidMsg& fid = inode->primaryFid();
  VORN_TRACE(TraceLevel::Debug,
             "createInodeAttr: file: %s, fileSize: %llu, chunkSize: %llu, fid: %llu.%llu.%llu",
             inode->path(), static_cast<unsigned long long>(attr.filesize),
             static_cast<unsigned long long>(attr.chunksize),
             static_cast<unsigned long long>(fid.cid()),
             static_cast<unsigned long long>(fid.cinum()),
             static_cast<unsigned long long>(fid.uniq()));
  // NewObject takes C varargs, which the compiler does not check against kInodeAttrCtor. Each
  // argument must have the exact JNI type at its position, hence the casts; a changed signature
  // needs the same change here and in the Java class.
  jobject o = env->NewObject(InodeAttrClass(), ctor, I(fid.cid()), I(fid.cinum()), I(fid.uniq()),
                             J(attr.filesize), J(attr.chunksize),
                             static_cast<jboolean>(attr.compress != 0), handle);
  VORN_TRACE(TraceLevel::Debug, " -- Exit createInodeAttr -- file: %s", inode->path());
  return o;
}

jobject NewOpenFileAttr(JNIEnv* env, const ClientCall& client, Inode* inode) {
  // The handle is a constructor argument, so it has to be registered before the object exists.
  // Zero means that registration failed, and no object is then attempted.
  const jlong handle = RegisterOpenFile(client, inode);
  jobject attrs = handle != 0 ? createInodeAttr(env, client.get(), inode, handle) : nullptr;
  if (attrs == nullptr) {
    // Java never saw the handle: the open ends at once.
    if (handle != 0) TakeOpenFile(client, handle);
    if (client.get() != nullptr) client.get()->Close(inode);
  }
  return attrs;
}

int64_t GetInodeAttrFieldIDs(JNIEnv* env, jobject attrs, VrnClient* client, Inode* inode,
                             jlong handle) {
  InodeAttrFieldIds f;
  // The field ids are all resolved before the first write, so a failure here leaves attrs as it
  // was. An empty file returns 0, so callers must test for a negative result, not for zero.
  if (inode == nullptr || client == nullptr || !CacheInodeAttrFieldIds(env, attrs, &f)) return -1;
  const FidMsg& fid = inode->primaryFid();
  // Writes of other handles and replies rewrite the attributes under the
  // table's lock while this one is held.
  FileAttr attr;
  client->inodeTable()->CopyAttr(inode, &attr);
  VORN_TRACE(TraceLevel::Debug,
             "GetInodeAttrFieldIDs: File %s, Fid: %llu.%llu.%llu, fileSize: %llu, chunkSize: %llu",
             inode->path(), static_cast<unsigned long long>(fid.cid()),
             static_cast<unsigned long long>(fid.cinum()),
             static_cast<unsigned long long>(fid.uniq()),
             static_cast<unsigned long long>(attr.filesize),
             static_cast<unsigned long long>(attr.chunksize));
  env->SetIntField(attrs, f.cid, I(fid.cid()));
  env->SetIntField(attrs, f.cinum, I(fid.cinum()));
  env->SetIntField(attrs, f.uniq, I(fid.uniq()));
  env->SetLongField(attrs, f.filesize, J(attr.filesize));
  env->SetLongField(attrs, f.chunksize, J(attr.chunksize));
  env->SetBooleanField(attrs, f.compress, static_cast<jboolean>(attr.compress != 0));
  env->SetLongField(attrs, f.filePtr, handle);
  return static_cast<int64_t>(attr.filesize);
}

jobject createJNIFileStatus(JNIEnv* env, VrnClient* client, jstring path, const FileAttr& attr,
                            jstring linkTarget, bool qualify, const char* pathChars,
                            const char* alternate, IdNames* ids) {
  VORN_TRACE(TraceLevel::Debug, " -- Enter createJNIFileStatus -- ");
  jmethodID ctor = Constructor(env, &g_FileStatusCtor, FileStatusClass(), kFileStatusCtor,
                               "Could not find JNIFileStatus constructor");
  if (ctor == nullptr) return nullptr;
  // The owner and group strings are deleted at the end of this function, so both lookups must hand
  // over a local reference of their own on each call, also when ids is given. A name that cannot
  // be had is traced and passed as null; the status is still built.
  jstring owner = GetUserName(env, ids, attr.uid);
  if (owner == nullptr) {
    VORN_TRACE(TraceLevel::Error, "createJNIFileStatus failed, could not get uidstr for uid %llu",
               static_cast<unsigned long long>(attr.uid));
  }
  jstring group = GetGroupName(env, ids, attr.gid);
  if (group == nullptr) {
    VORN_TRACE(TraceLevel::Error, "createJNIFileStatus failed, could not get gidstr for gid %llu",
               static_cast<unsigned long long>(attr.gid));
  }
  jstring compression = CompressionNameString(env, attr.compression_type);
  if (compression == nullptr) {
    VORN_TRACE(TraceLevel::Error,
               "createJNIFileStatus failed, could not get compressionTypeStr for compressionType "
               "%llu",
               static_cast<unsigned long long>(attr.compression_type));
  }
  jstring volName = nullptr;
  // Without a vol_link, Java sees a null volume name and four zeros.
  uint32_t linkCid = 0, linkCinum = 0, linkUniq = 0, linkType = 0;
  if (attr.vol_link != nullptr) {
    volName = StringOrNull(env, attr.vol_link->volName.c_str());
    linkCid = attr.vol_link->cid;
    linkCinum = attr.vol_link->cinum;
    linkUniq = attr.vol_link->uniq;
    linkType = attr.vol_link->vtype;
  }
  jstring qualified = nullptr;
  // When one of the three is lacking, or the string cannot be made, qualified stays null and the
  // constructor receives path as the caller gave it.
  if (qualify && client != nullptr && pathChars != nullptr) {
    // The prefix ends with '/' and the path begins with one: "/vorn/c1//a".
    std::string q = client->clusterPrefix() + "/" + pathChars;
    qualified = StringOrNull(env, q.c_str());
  }
  jstring alt = nullptr;
  // The eleventh constructor argument, counted from 1, right after mode, owner and group. It is
  // kept apart from alt because it may point at the client's creator object, which must not be
  // deleted here; alt holds only a string made in this call. If a given alternate cannot be made
  // into a string, the slot is null and the creator is not tried.
  jobject position11 = nullptr;
  if (alternate != nullptr && alternate[0] != '\0') {
    alt = StringOrNull(env, alternate);
    position11 = alt;
  } else if (client != nullptr && client->creatorHandle() != nullptr) {
    // The slot is a String: any other object OpenClient was given is left
    // out rather than break the constructor's type.
    jobject creator = static_cast<jobject>(client->creatorHandle());
    jclass stringClass = StringClass();
    if (stringClass != nullptr && env->IsInstanceOf(creator, stringClass)) position11 = creator;
  }
  const FidMsg& fid = attr.fid;
  // The order and types follow kFileStatusCtor. Replication goes through int16_t first, so its low
  // 16 bits are sign-extended: 3 stays 3, 65535 becomes -1. Mode keeps its low 16 bits but lands
  // in a signed short: 0x81a4 arrives as -32348, and Java regains the bits with & 0xffff.
  jobject o = env->NewObject(
      FileStatusClass(), ctor, J(attr.filesize), static_cast<jboolean>(attr.IsDirectory()),
      static_cast<jboolean>(attr.IsTable()),
      static_cast<jint>(static_cast<int16_t>(attr.replication)), J(attr.chunksize), J(attr.mtime),
      J(attr.atime), static_cast<jshort>(attr.mode & 0xffff), owner, group, position11, linkTarget,
      qualified != nullptr ? qualified : path, static_cast<jboolean>(attr.compress != 0),
      compression, I(fid.cid()), I(fid.cinum()), I(fid.uniq()), volName, I(linkCid), I(linkCinum),
      I(linkUniq), I(linkType), static_cast<jboolean>(attr.wire_encrypt != 0));
  if (o != nullptr) VORN_TRACE(TraceLevel::Debug, "Created JNIFileStatus obj");
  // Reached also when the constructor threw, since DeleteLocalRef is allowed with an exception
  // pending. The new object keeps its own references to the strings. path, linkTarget and the
  // creator were not made here and stay untouched.
  DeleteLocal(env, owner);
  DeleteLocal(env, group);
  DeleteLocal(env, compression);
  DeleteLocal(env, volName);
  DeleteLocal(env, qualified);
  DeleteLocal(env, alt);
  VORN_TRACE(TraceLevel::Debug, " -- Exit createJNIFileStatus -- ");
  return o;
}

jobject createJNIBlockLocation(JNIEnv* env, const std::vector<std::string>& hosts,
                               const std::vector<uint16_t>& ports, const std::string& master,
                               uint64_t offset, uint64_t length, const FidMsg& fid,
                               uint64_t blocks) {
  jmethodID ctor = Constructor(env, &g_BlockLocationCtor, BlockLocationClass(), kBlockLocationCtor,
                               "Could not find JNIBlockLocation constructor");
  // Checked before any reference is made, so this return has nothing to release. The later ones
  // must delete what exists by then.
  if (ctor == nullptr || StringClass() == nullptr) return nullptr;
  // One port per host; a shorter port list leaves the rest without one.
  const size_t n = hosts.size();
  VORN_TRACE(TraceLevel::Debug, "createJNIBlockLocation: numHosts = %llu offset = %llu len = %llu",
             static_cast<unsigned long long>(n), static_cast<unsigned long long>(offset),
             static_cast<unsigned long long>(length));
  // Both arrays get their full length at once with null elements; no hosts gives two empty arrays.
  // On failure the exception stays pending for the calling native.
  jobjectArray names = env->NewObjectArray(static_cast<jsize>(n), StringClass(), nullptr);
  if (names == nullptr) {
    VORN_TRACE(TraceLevel::Error, "createJNIBlockLocation failed, could not create hostname array");
    return nullptr;
  }
  jobjectArray bare = env->NewObjectArray(static_cast<jsize>(n), StringClass(), nullptr);
  if (bare == nullptr) {
    VORN_TRACE(TraceLevel::Error, "createJNIBlockLocation failed, could not create hosts array");
    env->DeleteLocalRef(names);
    return nullptr;
  }
  // Unlike a host name, the master is required: NewString is used directly, a null ends the build,
  // and any exception it raised is left pending.
  jstring masterString = NewString(env, master.c_str());
  if (masterString == nullptr) {
    VORN_TRACE(TraceLevel::Error,
               "createJNIBlockLocation failed, could not create master string %s", master.c_str());
    env->DeleteLocalRef(names);
    env->DeleteLocalRef(bare);
    return nullptr;
  }
  // Fills the same index in both arrays, so Java can pair them. Hosts a and b with the single port
  // 7000 give "a:7000" and "b:0"; surplus ports are ignored.
  for (size_t i = 0; i < n; i++) {
    // Built whole: a long host name is never cut.
    std::string hostPort = hosts[i] + ":" + std::to_string(i < ports.size() ? ports[i] : 0);
    jstring hp = StringOrNull(env, hostPort.c_str());
    jstring h = StringOrNull(env, hosts[i].c_str());
    // A failed string does not end the build: its slot is set to null, and the hosts after it keep
    // their positions.
    if (hp == nullptr || h == nullptr) {
      VORN_TRACE(TraceLevel::Error,
                 "createJNIBlockLocation failed, could not create host string %s",
                 hosts[i].c_str());
    }
    VORN_TRACE(TraceLevel::Debug,
               "createJNIBlockLocation: Name/Host = %s, Host = %s, offset = %llu, len = %llu, "
               "Host# %lld",
               hostPort.c_str(), hosts[i].c_str(), static_cast<unsigned long long>(offset),
               static_cast<unsigned long long>(length), static_cast<long long>(i));
    env->SetObjectArrayElement(names, static_cast<jsize>(i), hp);
    env->SetObjectArrayElement(bare, static_cast<jsize>(i), h);
    // The arrays hold the strings from here on. Without these deletes, each host would leave two
    // local references behind until the native returns, or longer on an attached thread.
    DeleteLocal(env, hp);
    DeleteLocal(env, h);
  }
  // If the constructor throws, o is null and control still passes through the three deletes below.
  jobject o = env->NewObject(BlockLocationClass(), ctor, names, bare, masterString, J(offset),
                             J(length), I(fid.cid()), I(fid.cinum()), I(fid.uniq()), J(blocks));
  if (o != nullptr) {
    VORN_TRACE(TraceLevel::Debug,
               "createJNIBlockLocation: new objected created, numHosts = %llu offset = %llu len = "
               "%llu",
               static_cast<unsigned long long>(n), static_cast<unsigned long long>(offset),
               static_cast<unsigned long long>(length));
  }
  env->DeleteLocalRef(names);
  env->DeleteLocalRef(bare);
  env->DeleteLocalRef(masterString);
  return o;
}

jobject createJNIFsStatus(JNIEnv* env, uint64_t capacity, uint64_t used) {
  VORN_TRACE(TraceLevel::Debug, " -- Enter createJNIFsStatus -- ");
  // Read once, so the constructor lookup and NewObject work on the same class reference.
  jclass cls = FsStatusClass();
  jmethodID ctor = Constructor(env, &g_FsStatusCtor, cls, kFsStatusCtor,
                               "Could not find JNIFsStatus constructor");
  if (ctor == nullptr) return nullptr;
  // The subtraction is unsigned, but the cast gives it a sign again: capacity 100 with used 130
  // reaches Java as -30 remaining.
  jobject o = env->NewObject(cls, ctor, J(capacity), J(used), J(capacity - used));
  VORN_TRACE(TraceLevel::Debug, " -- Exit createJNIFsStatus -- ");
  return o;
}

jstring CompressionNameString(JNIEnv* env, uint32_t type) {
  // The caller owns the returned local reference, as createJNIFileStatus shows by deleting it.
  return StringOrNull(env, CompressionTypeName(type));
}

}  // namespace jni
}  // namespace fs
}  // namespace vorn
