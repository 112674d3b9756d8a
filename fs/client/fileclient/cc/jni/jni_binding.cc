#include "fs/client/fileclient/cc/jni/jni_binding.h"

#include <atomic>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/jni/jni_handles.h"
#include "fs/client/fileclient/cc/jni/jni_members.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/time.h"
#include "fs/common/port/userdb.h"
#include "fs/proto/fid.h"

VORN_TRACE_FILE(vorn::fs::FileId::JniVornClient, vorn::fs::TraceModule::JniCommon);

namespace vorn {
namespace fs {
namespace jni {

port::Mutex g_IdTableMutex;

void TraceMissingMember(const char* member, const char* role) {
  VORN_TRACE(TraceLevel::Error, "Could not get the field %s of the %s object", member, role);
}

namespace {

// ---------------------------------------------------------------------------
// Class slots.

ClassRef g_FileStatusClass(kFileStatusClass);
ClassRef g_BlockLocationClass(kBlockLocationClass);
ClassRef g_InodeAttrClass(kInodeAttrClass);
ClassRef g_StringClass(kStringClass);
ClassRef g_FsStatusClass(kFsStatusClass);

struct RequiredClass {
  ClassRef* ref;
  const char* notFound;
};
const RequiredClass kRequiredClasses[] = {
    {&g_FileStatusClass, "JNIFileStatus"},
    {&g_BlockLocationClass, "JNIBlockLocation"},
    {&g_InodeAttrClass, "InodeAttributes"},
    {&g_StringClass, "String"},
};

// ---------------------------------------------------------------------------
// Member ids of objects Java passes in.

const Member kErrorMembers[] = {
    {"error", "I", false},
    {"fileptr", "J", false},
};
const Member kTrailMembers[] = {{"trailpath", "Ljava/lang/String;", false}};
const Member kFidMembers[] = {{"fid", "Ljava/lang/String;", false}};
const Member kFileptrMembers[] = {{"fileptr", "J", false}};
const Member kPageMembers[] = {
    {"isCompressed", "Z", false}, {"bbuf", "Ljava/nio/ByteBuffer;", false},
    {"validStart", "I", false},   {"validLen", "I", false},
    {"pageId", "J", false},
};
const Member kChunkHintMembers[] = {
    {"cid", "I", false},
    {"cinum", "I", false},
    {"uniq", "I", false},
    {"offset", "J", false},
};
const Member kInodeAttrMembers[] = {
    {"cid", "I", false},      {"cinum", "I", false},     {"uniq", "I", false},
    {"filesize", "J", false}, {"chunksize", "J", false}, {"compress", "Z", false},
    {"filePtr", "J", false},
};
// In the order of the kUserInfo* bits.
const Member kUserInfoMembers[] = {
    {"IsImpersonatedUser", "()Z", true}, {"GetUserID", "()I", true},
    {"GetGroupIDList", "()[I", true},    {"SetUserID", "(I)V", true},
    {"SetGroupIDList", "([I)V", true},   {"userName", "Ljava/lang/String;", false},
};

#define VORN_MEMBERS(table) table, sizeof(table) / sizeof(table[0])
MemberIds g_ErrorIds(VORN_MEMBERS(kErrorMembers));
MemberIds g_TrailIds(VORN_MEMBERS(kTrailMembers));
MemberIds g_FidIds(VORN_MEMBERS(kFidMembers));
MemberIds g_FileptrIds(VORN_MEMBERS(kFileptrMembers));
MemberIds g_PageIds(VORN_MEMBERS(kPageMembers));
MemberIds g_ChunkHintIds(VORN_MEMBERS(kChunkHintMembers));
MemberIds g_InodeAttrIds(VORN_MEMBERS(kInodeAttrMembers));
MemberIds g_UserInfoIds(VORN_MEMBERS(kUserInfoMembers));
#undef VORN_MEMBERS

// Sets a String field from UTF-8 text; a string that cannot be made is
// skipped.
void SetStringField(JNIEnv* env, jobject obj, jfieldID field, const char* text) {
  jstring s = NewString(env, text);
  if (s == nullptr) {
    env->ExceptionClear();
    return;
  }
  env->SetObjectField(obj, field, s);
  env->DeleteLocalRef(s);
}

// ---------------------------------------------------------------------------
// Id tables.

IdTable* g_UidTable = nullptr;
IdTable* g_GidTable = nullptr;
std::atomic<IdTable*> g_UidTablePub{nullptr};
std::atomic<IdTable*> g_GidTablePub{nullptr};

int64_t NowSecs() { return port::NowMicros() / 1000000; }

jstring NameString(JNIEnv* env, const std::string& name) {
  jstring s = NewString(env, name.c_str());
  if (s == nullptr) env->ExceptionClear();
  return s;
}

jstring IdName(JNIEnv* env, IdTable* table, uint32_t id, bool isUser) {
  std::string name;
  if (LockedIdLookup(table, id, isUser, &name)) return NameString(env, name);
  name = isUser ? UidToUserName(id) : GidToGroupName(id);
  if (name.empty()) return nullptr;
  if (table != nullptr) table->Insert(id, name);
  VORN_TRACE(TraceLevel::Debug,
             isUser ? "GetUserName: Inserting to uid-table %s, %lld"
                    : "GetGroupName: Inserting to gid-table %s, %lld",
             name.c_str(), static_cast<long long>(id));
  return NameString(env, name);
}

// ---------------------------------------------------------------------------
// Client and open-file handles.

// A client goes with the global reference to the object that made it.
void DestroyClient(void* obj) {
  auto* c = static_cast<VrnClient*>(obj);
  jobject ref = static_cast<jobject>(c->creatorHandle());
  if (ref != nullptr) {
    JavaVM* vm = nullptr;
    void* env = nullptr;
    // The last call to leave runs on a Java thread, as CloseClient does.
    if (FindJavaVm(&vm) == JNI_OK && vm->GetEnv(&env, JNI_VERSION_1_6) == JNI_OK) {
      static_cast<JNIEnv*>(env)->DeleteGlobalRef(ref);
    }
  }
  DestroyVrnClient(c);
}

HandleTable g_Clients(&DestroyClient);
// Each open its own handle, owned by its client's handle. The inode goes
// back through VrnClient::Close by closeFile; a client's close forgets its
// handles (its inodes go with it).
HandleTable g_OpenFiles;

}  // namespace

// ---------------------------------------------------------------------------
// Class slots.

int CacheAndRef(JNIEnv* env) {
  for (const RequiredClass& c : kRequiredClasses) {
    if (c.ref->Held()) continue;
    if (c.ref->Get(env) != nullptr) continue;
    // ClassRef throws OutOfMemoryError itself when no global reference can
    // be made; FindClass's NoClassDefFoundError otherwise.
    if (!ExceptionPending(env)) {
      VORN_TRACE(TraceLevel::Error, "Could not create global ref for %s Class", c.notFound);
    } else {
      VORN_TRACE(TraceLevel::Error, "Could not find %s class", c.notFound);
    }
    return 1;
  }
  if (!g_FsStatusClass.Held() && g_FsStatusClass.Get(env) == nullptr) {
    // Optional: getStatus answers null without it.
    env->ExceptionClear();
    VORN_TRACE(TraceLevel::Error, "Could not find JNIFsStatus class");
  }
  return JNISecurity_CacheMutableErrClass(env) == 0 ? 0 : 1;
}

void ReleaseClassRefs(JNIEnv* env) {
  for (const RequiredClass& c : kRequiredClasses) c.ref->Release(env);
  g_FsStatusClass.Release(env);
  JNISecurity_ReleaseMutableErrClass(env);
}

jclass FileStatusClass() { return g_FileStatusClass.Peek(); }
jclass BlockLocationClass() { return g_BlockLocationClass.Peek(); }
jclass InodeAttrClass() { return g_InodeAttrClass.Peek(); }
jclass StringClass() { return g_StringClass.Peek(); }
jclass FsStatusClass() { return g_FsStatusClass.Peek(); }

// ---------------------------------------------------------------------------
// Member ids.

bool CacheErrorFieldIds(JNIEnv* env, jobject holder, ErrorFieldIds* ids) {
  jfieldID f[2];
  if (!ResolveFields(env, holder, &g_ErrorIds, f, "error holder")) return false;
  ids->error = f[0];
  ids->fileptr = f[1];
  return true;
}

bool CacheTrailpathFieldId(JNIEnv* env, jobject holder, jfieldID* id) {
  jfieldID f[1];
  if (!ResolveFields(env, holder, &g_TrailIds, f, "error holder")) return false;
  *id = f[0];
  return true;
}

bool CacheFidFieldId(JNIEnv* env, jobject holder, jfieldID* id) {
  jfieldID f[1];
  if (!ResolveFields(env, holder, &g_FidIds, f, "error holder")) return false;
  *id = f[0];
  return true;
}

bool CacheFileptrFieldId(JNIEnv* env, jobject holder, jfieldID* id) {
  jfieldID f[1];
  if (!ResolveFields(env, holder, &g_FileptrIds, f, "error holder")) return false;
  *id = f[0];
  return true;
}

bool CachePageFieldIds(JNIEnv* env, jobject page, PageFieldIds* ids) {
  jfieldID f[5];
  if (!ResolveFields(env, page, &g_PageIds, f, "page")) return false;
  *ids = PageFieldIds{f[0], f[1], f[2], f[3], f[4]};
  return true;
}

bool CacheChunkHintFieldIds(JNIEnv* env, jobject hint, ChunkHintFieldIds* ids) {
  jfieldID f[4];
  if (!ResolveFields(env, hint, &g_ChunkHintIds, f, "chunk hint")) return false;
  *ids = ChunkHintFieldIds{f[0], f[1], f[2], f[3]};
  return true;
}

bool CacheInodeAttrFieldIds(JNIEnv* env, jobject attrs, InodeAttrFieldIds* ids) {
  jfieldID f[7];
  if (!ResolveFields(env, attrs, &g_InodeAttrIds, f, "InodeAttributes")) return false;
  *ids = InodeAttrFieldIds{f[0], f[1], f[2], f[3], f[4], f[5], f[6]};
  return true;
}

bool LookupUserInfoIds(JNIEnv* env, jobject userInfo, unsigned want, UserInfoIds* ids,
                       const char** missing) {
  void* out[6] = {};
  bool ok = g_UserInfoIds.Resolve(env, userInfo, want, out, missing);
  ids->isImpersonatedUser = static_cast<jmethodID>(out[0]);
  ids->getUserId = static_cast<jmethodID>(out[1]);
  ids->getGroupIdList = static_cast<jmethodID>(out[2]);
  ids->setUserId = static_cast<jmethodID>(out[3]);
  ids->setGroupIdList = static_cast<jmethodID>(out[4]);
  ids->userName = static_cast<jfieldID>(out[5]);
  return ok;
}

// ---------------------------------------------------------------------------
// The error holder.

void SetErrorInfo(JNIEnv* env, int code, jobject holder, const std::string* trailPath,
                  const FidMsg* fid) {
  if (holder == nullptr) return;
  if (code != 0) {
    ErrorFieldIds ids;
    if (CacheErrorFieldIds(env, holder, &ids)) env->SetIntField(holder, ids.error, code);
  }
  if (code == ErrCrossCluster && trailPath != nullptr && !trailPath->empty()) {
    jfieldID f;
    if (CacheTrailpathFieldId(env, holder, &f)) SetStringField(env, holder, f, trailPath->c_str());
  }
  if (fid != nullptr) {
    // Room for the longest text (32 characters): never cut a large fid.
    char text[kMaxFidTextLen + 1];
    FormatFid(fid->cid(), fid->cinum(), fid->uniq(), text);
    jfieldID f;
    if (CacheFidFieldId(env, holder, &f)) SetStringField(env, holder, f, text);
  }
}

std::string JoinTrail(const std::string& coreTrail, const char* lastComponent) {
  std::string t = coreTrail;
  if (lastComponent != nullptr) t += lastComponent;
  return t;
}

// ---------------------------------------------------------------------------
// Acting as a Java user.

int SetThreadUser(JNIEnv* env, VrnClient* client, jobject userInfo) {
  VORN_TRACE(TraceLevel::Debug, "SetThreadUser: Obtaining the object info for UserInfo object %p",
             static_cast<void*>(userInfo));
  if (userInfo == nullptr) return SetThreadLocalDefaultUserInfo();
  UserInfoIds ids;
  const char* missing = nullptr;
  if (!LookupUserInfoIds(env, userInfo, kUserInfoIsImpersonated, &ids, &missing)) {
    VORN_TRACE(TraceLevel::Error, "SetThreadUser: Unable to obtain IsImpersonatedUser");
    return kJavaLookupFailed;
  }
  jboolean impersonated = env->CallBooleanMethod(userInfo, ids.isImpersonatedUser);
  if (ExceptionPending(env)) {
    env->ExceptionClear();
    VORN_TRACE(TraceLevel::Error, "SetThreadUser: IsImpersonatedUser threw");
    return kJavaLookupFailed;
  }
  if (!impersonated) return SetThreadLocalDefaultUserInfo();
  // The process-wide flag, not the client's: once the process acts for
  // others, a client of a cluster without security must refuse a user it
  // may not act as rather than quietly send the process user's requests.
  if (!ProcessImpersonationEnabled()) {
    VORN_TRACE(TraceLevel::Debug,
               "SetThreadUser: Setting to default user because impersonation is not enabled");
    return SetThreadLocalDefaultUserInfo();
  }
  if (!LookupUserInfoIds(env, userInfo, kUserInfoGetUserId | kUserInfoGetGroupIds, &ids,
                         &missing)) {
    VORN_TRACE(
        TraceLevel::Error,
        std::strcmp(missing, "GetUserID") == 0
            ? "SetThreadUser: Unable to obtain GetUserID method ID for the VornUserInfo class"
            : "SetThreadUser: Unable to get GetGroupIDList method ID for the VornUserInfo "
              "class");
    return kJavaLookupFailed;
  }
  const uint32_t uid = static_cast<uint32_t>(env->CallIntMethod(userInfo, ids.getUserId));
  if (ExceptionPending(env)) {
    env->ExceptionClear();
    VORN_TRACE(TraceLevel::Error, "SetThreadUser: GetUserID threw");
    return kJavaLookupFailed;
  }
  if (client->NeedsImpersonationCheck()) {
    std::string name;
    if (!LockedIdLookup(UidTable(), uid, true, &name)) {
      name = UidToUserName(uid);
      if (!name.empty() && UidTable() != nullptr) UidTable()->Insert(uid, name);
    }
    ImpersonationRights rights{client->NeedsImpersonationCheck(), client->ImpersonationEnabled()};
    if (!UserValidForOperation(rights, uid, name.empty() ? nullptr : name.c_str())) {
      VORN_TRACE(TraceLevel::Error,
                 "SetThreadUser: User %u is not authorized to perform this operation, check the "
                 "impersonation configuration",
                 uid);
      return ErrImpersonationDenied;
    }
  } else {
    // The servers check the ticket's right to act as this uid.
    VORN_TRACE(TraceLevel::Debug, "SetThreadUser: userID set to %u", uid);
  }
  jintArray groups = static_cast<jintArray>(env->CallObjectMethod(userInfo, ids.getGroupIdList));
  if (ExceptionPending(env)) {
    env->ExceptionClear();
    VORN_TRACE(TraceLevel::Error, "SetThreadUser: GetGroupIDList threw");
    return kJavaLookupFailed;
  }
  std::vector<uint32_t> gids;
  {
    IntArrayElements elems(env, groups);
    if (!elems.ok()) {
      env->ExceptionClear();
      env->DeleteLocalRef(groups);
      return kJavaLookupFailed;
    }
    for (int i = 0; i < elems.size(); i++) gids.push_back(static_cast<uint32_t>(elems.data()[i]));
    elems.Release(JNI_ABORT);
  }
  if (groups != nullptr) env->DeleteLocalRef(groups);
  return SetThreadLocalUserInfo(uid, gids.empty() ? nullptr : gids.data(),
                                static_cast<uint32_t>(gids.size()));
}

// ---------------------------------------------------------------------------
// Id tables.

struct IdTable::Entry {
  std::string name;
  int64_t stamp;
  // Every live entry, for the destructor: the chains own no values.
  Entry* prev;
  Entry* next;
};

int CheckNamedUser(VrnClient* client, const char* userName) {
  if (userName == nullptr) return 0;
  uint32_t uid = 0;
  if (GetUid(userName, &uid) != 0) {
    VORN_TRACE(TraceLevel::Error, "User %s could not be resolved", userName);
    return ErrInvalid;
  }
  const ImpersonationRights rights{client->NeedsImpersonationCheck(),
                                   client->ImpersonationEnabled()};
  return UserValidForOperation(rights, uid, userName) ? 0 : ErrImpersonationDenied;
}

IdTable::IdTable() : table_(kIdTableBuckets, &IdTable::Hash, &IdTable::Equal) {}

IdTable::~IdTable() {
  while (all_ != nullptr) {
    Entry* e = all_;
    all_ = e->next;
    delete e;
  }
}

void IdTable::Drop(uint32_t id, Entry* e) {
  table_.Remove(id);
  if (e->prev != nullptr) e->prev->next = e->next;
  if (e->next != nullptr) e->next->prev = e->prev;
  if (all_ == e) all_ = e->next;
  delete e;
}

bool IdTable::Lookup(uint32_t id, bool isUser, std::string* name) {
  Entry* e = table_.Lookup(id);
  if (e == nullptr) return false;
  if (NowSecs() < e->stamp + kIdEntryFreshSecs && !e->name.empty()) {
    VORN_TRACE(TraceLevel::Debug, "IdLookup: Found %s: %s, id: %lld", isUser ? "user" : "group",
               e->name.c_str(), static_cast<long long>(id));
    *name = e->name;
    return true;
  }
  Drop(id, e);
  return false;
}

void IdTable::Insert(uint32_t id, const std::string& name) {
  Entry* e = new Entry{name, NowSecs(), nullptr, nullptr};
  port::MutexLock l(&g_IdTableMutex);
  e->next = all_;
  if (all_ != nullptr) all_->prev = e;
  all_ = e;
  table_.Insert(id, e);
  VORN_TRACE(TraceLevel::Debug, "IdInsert: Inserted %s, %lld", name.c_str(),
             static_cast<long long>(id));
}

IdTable* UidTable() { return g_UidTablePub.load(std::memory_order_acquire); }
IdTable* GidTable() { return g_GidTablePub.load(std::memory_order_acquire); }

void CreateIdTables() {
  if (g_UidTable == nullptr) {
    g_UidTable = new IdTable();
    g_UidTablePub.store(g_UidTable, std::memory_order_release);
  }
  if (g_GidTable == nullptr) {
    g_GidTable = new IdTable();
    g_GidTablePub.store(g_GidTable, std::memory_order_release);
  }
}

bool LockedIdLookup(IdTable* table, uint32_t id, bool isUser, std::string* name) {
  if (table == nullptr) return false;
  port::MutexLock l(&g_IdTableMutex);
  return table->Lookup(id, isUser, name);
}

jstring GetUserName(JNIEnv* env, uint32_t uid) { return IdName(env, UidTable(), uid, true); }
jstring GetGroupName(JNIEnv* env, uint32_t gid) { return IdName(env, GidTable(), gid, false); }

int GetUidOfJString(JNIEnv* env, jstring name, uint32_t* uid) {
  Utf8Chars chars(env, name);
  if (chars.get() == nullptr) {
    if (!chars.ok()) env->ExceptionClear();
    VORN_TRACE(TraceLevel::Error, "GetUid failed, could not get username from java string ");
    return kJavaLookupFailed;
  }
  return GetUid(chars.get(), uid);
}

int GetGidOfJString(JNIEnv* env, jstring name, uint32_t* gid) {
  Utf8Chars chars(env, name);
  if (chars.get() == nullptr) {
    if (!chars.ok()) env->ExceptionClear();
    VORN_TRACE(TraceLevel::Error, "GetGid failed, could not get groupname from java string ");
    return kJavaLookupFailed;
  }
  return GetGid(chars.get(), gid);
}

// ---------------------------------------------------------------------------
// Handles.

jlong RegisterClient(VrnClient* client) { return g_Clients.Add(client); }

ClientCall::ClientCall(jlong handle)
    : handle_(handle), client_(static_cast<VrnClient*>(g_Clients.Pin(handle))) {}

ClientCall::~ClientCall() {
  if (client_ != nullptr) g_Clients.Unpin(handle_);
}

bool CloseClientHandle(jlong handle) {
  if (!g_Clients.Contains(handle)) return false;
  // Its files first: no call may reach them through a handle once the
  // client is going.
  g_OpenFiles.CloseOwnedBy(handle);
  return g_Clients.Close(handle);
}

VrnClient* TakeClient(jlong handle) {
  if (!g_Clients.Contains(handle)) return nullptr;
  g_OpenFiles.CloseOwnedBy(handle);
  return static_cast<VrnClient*>(g_Clients.CloseAndTake(handle));
}

jlong RegisterOpenFile(const ClientCall& client, Inode* inode) {
  if (client.get() == nullptr || inode == nullptr) return 0;
  return g_OpenFiles.Add(inode, client.handle());
}

FileCall::FileCall(const ClientCall& client, jlong handle)
    : handle_(handle),
      inode_(client.get() == nullptr
                 ? nullptr
                 : static_cast<Inode*>(g_OpenFiles.Pin(handle, client.handle()))) {}

FileCall::~FileCall() {
  if (inode_ != nullptr) g_OpenFiles.Unpin(handle_);
}

Inode* TakeOpenFile(const ClientCall& client, jlong handle) {
  if (client.get() == nullptr) return nullptr;
  return static_cast<Inode*>(g_OpenFiles.CloseAndTake(handle, client.handle()));
}

// ---------------------------------------------------------------------------
// Small shared operations.

int ParseFid(const char* text, FidMsg* fid) {
  if (text != nullptr && fs::ParseFid(text, std::strlen(text), fid)) return 0;
  VORN_TRACE(TraceLevel::Error, "Could not parse fid %s", text != nullptr ? text : "(null)");
  return ErrInvalid;
}

bool ParseFidPath(const char* path, size_t length, FidMsg* fid) {
  if (path == nullptr) return false;
  return fs::ParseFidPath(std::string(path, length), fid);
}

bool KeyInRange(const KeyBuf& start, const KeyBuf& end, const KeyBuf& key) {
  if (!end.empty() && key.cmp(end) >= 0) return false;
  if (!start.empty() && key.cmp(start) < 0) return false;
  return true;
}

uint64_t CopyTempBytes(TempBytesSink* sink, const void* bytes, uint64_t length) {
  if (sink->offset > sink->totalLength || length > sink->totalLength - sink->offset) {
    VORN_TRACE(TraceLevel::Error,
               "CopyTempBytes buffer overflow off = %lld, len = %lld, totalLength = %lld",
               static_cast<long long>(sink->offset), static_cast<long long>(length),
               static_cast<long long>(sink->totalLength));
    return sink->offset;
  }
  if (length > 0) std::memcpy(sink->buf + sink->offset, bytes, length);
  sink->offset += length;
  return sink->offset;
}

}  // namespace jni
}  // namespace fs
}  // namespace vorn
