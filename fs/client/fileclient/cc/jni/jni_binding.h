// The common ground of the natives of com.vorn.fs.jni.VornClient (and the
// natives that share its objects: pages, the key-value store client, the
// table tools): the one-time start from Java, the process-wide cache of
// Java classes and member ids, the error-holder protocol, acting as the
// user a Java user-info object names, the uid and gid name tables, the
// registries of the client and open-file handles Java holds, and a few
// small shared operations.
//
// Java objects the natives receive are checked before a cached member id is
// used on them: an id is only valid for the class it was taken from, and a
// holder of another class gets its own look-up (or the native's failure
// value when it lacks the member), never a crash.
//
// Threads: everything runs on the calling Java thread with its own JNIEnv;
// nothing here starts a thread. g_LibMutex (libstart.h) guards the start,
// the creation of the id tables and the first fill of every cached slot;
// the id tables have a mutex of their own, always taken after g_LibMutex.
// No lock of this file is held while a request is sent.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_JNI_BINDING_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_JNI_BINDING_H_

#include <jni.h>

#include <cstdint>
#include <string>

#include "fs/client/fileclient/cc/jni/jni_handles.h"
#include "fs/common/hashtable.h"
#include "fs/common/port/mutex.h"
#include "fs/proto/common.pb.h"
#include "fs/server/db/keybuf.h"

namespace vorn {
namespace fs {

class Inode;
class VrnClient;

namespace jni {

// ---------------------------------------------------------------------------
// Result codes of the natives (beside the client core's errno-style codes).

// A Java look-up failed: a class, a member or a string's characters.
constexpr int kJavaLookupFailed = -1;

// The Java names the natives look up.
constexpr char kFileStatusClass[] = "com/vorn/fs/jni/JNIFileStatus";
constexpr char kBlockLocationClass[] = "com/vorn/fs/jni/JNIBlockLocation";
constexpr char kInodeAttrClass[] = "com/vorn/fs/jni/InodeAttributes";
constexpr char kStringClass[] = "java/lang/String";
constexpr char kFsStatusClass[] = "com/vorn/fs/jni/JNIFsStatus";

// ---------------------------------------------------------------------------
// Cached classes (global references, kept until ReleaseClassRefs).

// Fills the class slots that are empty: the four required classes, then
// the optional JNIFsStatus (a failure there is traced and cleared), then
// the security natives' error-holder class. 0, or 1 with the failed
// FindClass's exception pending. Caller holds g_LibMutex.
int CacheAndRef(JNIEnv* env);
// Deletes the global references of the class slots (and the security
// holder's) and empties them. After a failed CacheAndRef only.
void ReleaseClassRefs(JNIEnv* env);

// The cached classes; null until CacheAndRef filled them (JNIFsStatus may
// stay null for good).
jclass FileStatusClass();
jclass BlockLocationClass();
jclass InodeAttrClass();
jclass StringClass();
jclass FsStatusClass();

// ---------------------------------------------------------------------------
// Members of objects Java passes in. Each set is looked up once, from the
// first object of its role (under g_LibMutex), together with a reference to
// that object's class. For a later object of the same class the cached ids
// serve; an object of another class has them looked up on its own class
// for that call. False when the object is null or lacks a member (the
// NoSuchFieldError is cleared and the failure traced): the caller returns
// its failure value.

// The error holder: "error" I and "fileptr" J.
struct ErrorFieldIds {
  jfieldID error = nullptr;
  jfieldID fileptr = nullptr;
};
bool CacheErrorFieldIds(JNIEnv* env, jobject holder, ErrorFieldIds* ids);
// "trailpath" Ljava/lang/String;
bool CacheTrailpathFieldId(JNIEnv* env, jobject holder, jfieldID* id);
// "fid" Ljava/lang/String;
bool CacheFidFieldId(JNIEnv* env, jobject holder, jfieldID* id);
// "fileptr" J alone, for the natives that hand back an open-file handle.
bool CacheFileptrFieldId(JNIEnv* env, jobject holder, jfieldID* id);

// A Java page (com/vorn/fs/jni/Page).
struct PageFieldIds {
  jfieldID isCompressed = nullptr;  // Z
  jfieldID bbuf = nullptr;          // Ljava/nio/ByteBuffer;
  jfieldID validStart = nullptr;    // I
  jfieldID validLen = nullptr;      // I
  jfieldID pageId = nullptr;        // J
};
bool CachePageFieldIds(JNIEnv* env, jobject page, PageFieldIds* ids);

// A chunk hint: the fid of the chunk last read and its offset.
struct ChunkHintFieldIds {
  jfieldID cid = nullptr;     // I
  jfieldID cinum = nullptr;   // I
  jfieldID uniq = nullptr;    // I
  jfieldID offset = nullptr;  // J
};
bool CacheChunkHintFieldIds(JNIEnv* env, jobject hint, ChunkHintFieldIds* ids);

// An InodeAttributes object's fields.
struct InodeAttrFieldIds {
  jfieldID cid = nullptr;        // I
  jfieldID cinum = nullptr;      // I
  jfieldID uniq = nullptr;       // I
  jfieldID filesize = nullptr;   // J
  jfieldID chunksize = nullptr;  // J
  jfieldID compress = nullptr;   // Z
  jfieldID filePtr = nullptr;    // J
};
bool CacheInodeAttrFieldIds(JNIEnv* env, jobject attrs, InodeAttrFieldIds* ids);

// A user-info object (VornUserInfo).
struct UserInfoIds {
  jmethodID isImpersonatedUser = nullptr;  // ()Z
  jmethodID getUserId = nullptr;           // ()I
  jmethodID getGroupIdList = nullptr;      // ()[I
  jmethodID setUserId = nullptr;           // (I)V
  jmethodID setGroupIdList = nullptr;      // ([I)V
  jfieldID userName = nullptr;             // Ljava/lang/String;
};
// The ids, by name: the first member the object lacks is named in *missing
// (one of the names above, "IsImpersonatedUser", "GetUserID", ...), so
// that each native can say which one. Only the members in `want` (bits of
// kUserInfo*) are required.
constexpr unsigned kUserInfoIsImpersonated = 0x1;
constexpr unsigned kUserInfoGetUserId = 0x2;
constexpr unsigned kUserInfoGetGroupIds = 0x4;
constexpr unsigned kUserInfoSetUserId = 0x8;
constexpr unsigned kUserInfoSetGroupIds = 0x10;
constexpr unsigned kUserInfoUserName = 0x20;
bool LookupUserInfoIds(JNIEnv* env, jobject userInfo, unsigned want, UserInfoIds* ids,
                       const char** missing);

// ---------------------------------------------------------------------------
// The error holder: any object with the fields "error" I, "fileptr" J,
// "trailpath" and "fid" (Strings). Java sets "error" to 0 before a call.

// Reports to the holder (null: nothing): "error" when code is not 0;
// "trailpath" when code is ErrCrossCluster and trailPath is not empty;
// "fid" as "%u.%u.%u" whenever fid is given, whatever the code. A holder
// lacking a field is traced and left as it is; no exception stays pending.
void SetErrorInfo(JNIEnv* env, int code, jobject holder, const std::string* trailPath,
                  const FidMsg* fid);
inline void SetErrorInfo(JNIEnv* env, int code, jobject holder) {
  SetErrorInfo(env, code, holder, nullptr, nullptr);
}
// The trail path a native reports when only the parent of its path was
// resolved: the core's trail followed by the unresolved last component,
// which begins with its '/'.
std::string JoinTrail(const std::string& coreTrail, const char* lastComponent);

// ---------------------------------------------------------------------------
// Acting as a Java user.

// Decides under which uid and groups the calling thread's following
// requests on `client` run: the process user for a null object, an object
// that is not impersonated, or a process without a client of a secure
// cluster (ProcessImpersonationEnabled); else the object's uid and groups,
// checked by the client when its cluster does not check tickets (where
// only the process user passes). 0; kJavaLookupFailed when the object
// lacks a method (or a call of it threw; the exception is cleared);
// ErrImpersonationDenied, leaving the thread as it was; ErrNoMemory when
// the thread's record cannot be made.
int SetThreadUser(JNIEnv* env, VrnClient* client, jobject userInfo);

// Whether requests may be sent on `client` as the user a Java argument
// names: 0 for no name (the thread's own user); ErrInvalid for a name that
// does not resolve; ErrImpersonationDenied for a user the client may not
// act as (on a cluster that checks no ticket, only the process user).
int CheckNamedUser(VrnClient* client, const char* userName);

// ---------------------------------------------------------------------------
// Id name tables: uid -> user name and gid -> group name, 513 chains each,
// entries fresh for 30 seconds (by the port layer's clock).

constexpr uint32_t kIdTableBuckets = 513;

// Guards both id tables; taken after g_LibMutex when both are held.
extern port::Mutex g_IdTableMutex;
constexpr int64_t kIdEntryFreshSecs = 30;

class IdTable {
 public:
  IdTable();
  ~IdTable();
  IdTable(const IdTable&) = delete;
  IdTable& operator=(const IdTable&) = delete;

  // The bucket of an id: the id modulo 513.
  uint32_t BucketOf(uint32_t id) const { return table_.BucketOf(id); }

  // The name of the newest entry of id into *name and true while that entry
  // is fresh and its name not empty; otherwise that entry is removed and
  // false returned. Caller holds g_IdTableMutex.
  bool Lookup(uint32_t id, bool isUser, std::string* name);
  // A new entry at the head of the id's chain, stamped now; an older entry
  // of the same id stays behind it. Takes g_IdTableMutex.
  void Insert(uint32_t id, const std::string& name);

 private:
  struct Entry;
  static uint64_t Hash(uint32_t id) { return id; }
  static bool Equal(uint32_t a, uint32_t b) { return a == b; }
  // Unlinks the newest entry of id, which is e, and frees it.
  void Drop(uint32_t id, Entry* e);
  HashTable<uint32_t, Entry> table_;
  Entry* all_ = nullptr;
};

// The process's tables; null before init made them. Never destroyed.
IdTable* UidTable();
IdTable* GidTable();
// Makes both tables unless they exist. Caller holds g_LibMutex.
void CreateIdTables();

// Lookup under g_IdTableMutex; false without a table.
bool LockedIdLookup(IdTable* table, uint32_t id, bool isUser, std::string* name);

// The user name of uid (or the decimal uid when the user database has no
// name) as a Java string: from the uid table, else from the user database,
// then entered in the table. Null when the string cannot be made.
jstring GetUserName(JNIEnv* env, uint32_t uid);
jstring GetGroupName(JNIEnv* env, uint32_t gid);

// The uid or gid of a name held in a Java string: 0 with the id, -1 when
// the characters cannot be had, or the user database's answer (22 for no
// such name).
int GetUidOfJString(JNIEnv* env, jstring name, uint32_t* uid);
int GetGidOfJString(JNIEnv* env, jstring name, uint32_t* gid);

// ---------------------------------------------------------------------------
// Handles Java holds (jni_handles.h): numbers never handed out twice, each
// naming one client or one open; a closed, stale or made-up handle is
// refused and never reaches another object.

// A client made by OpenClient: its new handle.
jlong RegisterClient(VrnClient* client);

// One native call on a client handle: get() is the client, kept alive until
// the holder goes even when CloseClient runs meanwhile; null for 0, a
// closed or a made-up handle.
class ClientCall {
 public:
  explicit ClientCall(jlong handle);
  ~ClientCall();
  ClientCall(const ClientCall&) = delete;
  ClientCall& operator=(const ClientCall&) = delete;

  VrnClient* get() const { return client_; }
  jlong handle() const { return client_ != nullptr ? handle_ : 0; }

 private:
  jlong handle_;
  VrnClient* client_;
};

// Closes a client handle and waits for the calls in it to leave: the client
// is then the caller's (its open-file handles are closed). Null for a
// handle that is not live. For clients made outside OpenClient (tests).
VrnClient* TakeClient(jlong handle);

// Closes a client handle: false when it is not live. Later calls are
// refused at once, its open-file handles close with it, and the client is
// destroyed when the last call in it leaves (now when there is none).
bool CloseClientHandle(jlong handle);

// An open file (a referenced Inode of the client), as create and open hand
// it out: a new handle for this open alone. 0 when the client is not live.
jlong RegisterOpenFile(const ClientCall& client, Inode* inode);

// One native call on an open-file handle of the client: get() is the
// inode, or null for any handle that is not a live open of that client.
class FileCall {
 public:
  FileCall(const ClientCall& client, jlong handle);
  ~FileCall();
  FileCall(const FileCall&) = delete;
  FileCall& operator=(const FileCall&) = delete;

  Inode* get() const { return inode_; }
  jlong handle() const { return inode_ != nullptr ? handle_ : 0; }

 private:
  jlong handle_;
  Inode* inode_;
};

// Ends one open: the handle is closed at once (later calls are refused)
// and, once the calls in it have left, its inode is the caller's to close.
// Null for a handle that is not a live open of the client (a second close).
Inode* TakeOpenFile(const ClientCall& client, jlong handle);

// ---------------------------------------------------------------------------
// Small shared operations.

// Parses a fid text "%u.%u.%u": 0, or 22 (traced) leaving *fid unchanged.
int ParseFid(const char* text, FidMsg* fid);
// True, with *fid set, when path is "/.vorn::fid::" followed by a fid text.
bool ParseFidPath(const char* path, size_t length, FidMsg* fid);
// Whether key lies in [start, end); an empty bound is unbounded.
bool KeyInRange(const KeyBuf& start, const KeyBuf& end, const KeyBuf& key);

// A buffer its owner sized for everything written into it, as the table
// bindings' serialisers fill it.
struct TempBytesSink {
  char* buf = nullptr;
  uint64_t totalLength = 0;
  uint64_t offset = 0;
};
// Appends length bytes at the sink's offset and returns the new offset. An
// append past the capacity is traced and nothing is written (the offset
// stays).
uint64_t CopyTempBytes(TempBytesSink* sink, const void* bytes, uint64_t length);

}  // namespace jni
}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_JNI_BINDING_H_
