// The table-administration natives of com.vorn.fs.jni.VornClient: thin
// translations of Java arguments into the calls of table_admin.h. Nine
// name their table by path (acting as the Java user first, opening the
// table, and giving it back before they return, except opentable), four
// name a tablet by its fid text. Errors reach Java positive, through the
// error holder.
#include <jni.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/jni/jni_binding.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/jni/jni_replies.h"
#include "fs/client/fileclient/cc/jni/jni_status.h"
#include "fs/client/fileclient/cc/table/schema_cache.h"
#include "fs/client/fileclient/cc/table/table_admin.h"
#include "fs/client/fileclient/cc/table/table_rpc.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"

VORN_TRACE_FILE(vorn::fs::FileId::JniVornClient, vorn::fs::TraceModule::JniCommon);

namespace vorn {
namespace fs {
namespace {

using ll = long long;

// The gettablets native takes a start key but no count, so this fixed number goes to GetTablets on
// each call.
constexpr int32_t kListTablets = 50;

// A reply as a new Java byte array, without the fields our schemas do not
// know; null, with the native failed by the reason, when it cannot be
// handed over. N is the native's frame (Fail(code)).
template <typename N, typename M>
jbyteArray ToJava(JNIEnv* env, M* m, N* native) {
  // Read only when ReplyToJava returns null; the frame's destructor then puts it in the error
  // holder.
  int code = 0;
  jbyteArray a = ReplyToJava(env, m, &code);
  if (a == nullptr) native->Fail(code);
  return a;
}

// Parses a Java byte array as a message; a null array leaves it empty.
bool FromJava(JNIEnv* env, jbyteArray a, google::protobuf::MessageLite* m) {
  // Three outcomes: elements that cannot be had clear the exception and give false, a null array
  // gives true with the message untouched, and anything else is parsed. The parse is the partial
  // one, so a missing required field does not fail it; malformed bytes do.
  jni::ArrayElements<jbyte> e(env, a);
  if (!e.ok()) {
    env->ExceptionClear();
    return false;
  }
  if (e.isNull()) return true;
  return m->ParsePartialFromArray(e.data(), e.size());
}

// The frame of the path natives: the client, the path, the Java user and
// the open table; Finish reports and gives the table back.
class PathNative {
 public:
  // A constructor cannot return a code, so a refusal is kept in err_ and the native goes on to
  // Open() or ok(), which turn it away. The path is checked before the client because the client's
  // refusal trace prints the path.
  PathNative(JNIEnv* env, jlong client, jstring path, jobject holder, const char* name)
      : env_(env), holder_(holder), name_(name), path_(env, path), clientCall_(client) {
    client_ = clientCall_.get();
    if (path_.get() == nullptr) {
      if (!path_.ok()) env->ExceptionClear();
      VORN_TRACE(TraceLevel::Error, "%s failed, could not get path name ", name);
      err_ = ErrInvalid;
    } else if (client_ == nullptr) {
      jni::TraceRefusal(name, "client", client, path_.get());
      err_ = ErrInvalid;
    }
  }
  // Runs on every return of the native, after the return value is made, so a Fail() in the return
  // expression still counts. The members are alive during this body, so clientCall_ still holds
  // the client that ReleaseTable needs. On success the holder is not written.
  ~PathNative() {
    // The table was only looked at: other opens' rows and their failures
    // stay theirs.
    if (table_ != nullptr) ReleaseTable(client_, table_);
    if (err_ != 0) jni::SetErrorInfo(env_, jni::HolderCode(err_), holder_, &trail_, nullptr);
  }
  PathNative(const PathNative&) = delete;
  PathNative& operator=(const PathNative&) = delete;

  // Acts as the user and opens the table; false (the error kept) on failure.
  bool Open(jobject userInfo) {
    // A failure recorded before Open, by the constructor or by a native whose arguments did not
    // parse, ends here before the user is set or a table opened. Natives can therefore check their
    // arguments first and leave the early return to this call.
    if (err_ != 0) return false;
    err_ = jni::SetThreadUser(env_, client_, userInfo);
    if (err_ != 0) return false;
    // The user must already be set on the thread, or the open would not be made as the Java
    // caller. Whatever table comes back is stored at once, so the destructor owes its release even
    // if a later step fails.
    table_ = OpenTable(client_, path_.get(), &trail_, &err_);
    return err_ == 0;
  }
  bool ok() const { return err_ == 0; }
  // The latest code replaces an earlier one, and 0 would wipe out a recorded failure, so callers
  // pass only non-zero results.
  void Fail(int code) { err_ = code; }
  // Hands the table to the caller: Finish will not give it back.
  Inode* Keep() {
    Inode* t = table_;
    table_ = nullptr;
    return t;
  }
  VrnClient* client() const { return client_; }
  const jni::ClientCall& clientCall() const { return clientCall_; }
  Inode* table() const { return table_; }
  const char* path() const { return path_.get(); }
  JNIEnv* env() const { return env_; }
  const char* name() const { return name_; }

 private:
  JNIEnv* env_;
  jobject holder_;
  const char* name_;
  jni::Utf8Chars path_;
  // Destroyed only after the destructor's body has run, which keeps client_ usable for giving the
  // table back.
  jni::ClientCall clientCall_;
  VrnClient* client_ = nullptr;
  // Non-null means that this frame still owes a ReleaseTable.
  Inode* table_ = nullptr;
  int err_ = 0;
  // Filled by OpenTable; it stays empty when the failure comes before the open.
  std::string trail_;
};

// The frame of the fid natives: the holder's field, the client and the
// parsed fid.
class FidNative {
 public:
  FidNative(JNIEnv* env, jlong client, jstring fidText, jobject holder, const char* name)
      : env_(env), holder_(holder), text_(env, fidText), clientCall_(client) {
    // Looked up before any check, because the destructor can report a refusal made below only if
    // it has the field's id.
    jni::CacheErrorFieldIds(env, holder, &ids_);
    client_ = clientCall_.get();
    // An empty text is refused along with a null one; PathNative, by contrast, refuses only a null
    // path.
    if (text_.get() == nullptr || text_.length() == 0) {
      if (!text_.ok()) env->ExceptionClear();
      VORN_TRACE(TraceLevel::Error, "%s failed, invalid tablet fid", name);
      err_ = ErrInvalid;
      // Leaving here keeps ErrInvalid from being overwritten by the result of ParseFid, and
      // ParseFid from being given a null text.
      return;
    }
    if (client_ == nullptr) {
      jni::TraceRefusal(name, "client", client, text_.get());
      err_ = ErrInvalid;
      return;
    }
    err_ = jni::ParseFid(text_.get(), &fid_);
  }
  // These natives open no table, so there is nothing to give back and no trail to pass on: only
  // the number is written. With a null holder, or one whose error field was not found, the code is
  // dropped, since SetIntField needs both.
  ~FidNative() {
    if (err_ != 0 && holder_ != nullptr && ids_.error != nullptr) {
      env_->SetIntField(holder_, ids_.error, jni::HolderCode(err_));
    }
  }
  FidNative(const FidNative&) = delete;
  FidNative& operator=(const FidNative&) = delete;

  bool ok() const { return err_ == 0; }
  // Takes the result of a call as it is, 0 included, and so leaves the frame in the success state
  // when the call succeeded.
  void Set(int code) { err_ = code; }
  // The name that ToJava calls on either kind of frame.
  void Fail(int code) { err_ = code; }
  VrnClient* client() const { return client_; }
  const FidMsg& fid() const { return fid_; }

 private:
  JNIEnv* env_;
  jobject holder_;
  jni::Utf8Chars text_;
  jni::ClientCall clientCall_;
  jni::ErrorFieldIds ids_;
  VrnClient* client_ = nullptr;
  FidMsg fid_;
  int err_ = 0;
};

}  // namespace
}  // namespace fs
}  // namespace vorn

using vorn::fs::ErrInvalid;
using vorn::fs::FidNative;
using vorn::fs::FromJava;
using vorn::fs::PathNative;
using vorn::fs::ToJava;
namespace vf = vorn::fs;
using vorn::fs::TraceLevel;

extern "C" {

JNIEXPORT jlong JNICALL Java_com_vorn_fs_jni_VornClient_opentable(JNIEnv* env, jobject,
                                                                  jlong client, jstring path,
                                                                  jobject holder, jobject user) {
  VORN_JNI_TRY
  PathNative n(env, client, path, holder, "OpenTable");
  // 0 is the failure value of the handle; the reason reaches the holder when n goes out of scope.
  if (!n.Open(user)) return 0;
  // Java keeps the table as a checked handle until it closes it.
  const jlong table = vf::jni::RegisterOpenFile(n.clientCall(), n.table());
  if (table == 0) {
    n.Fail(ErrInvalid);  // the client is closing; the table goes back with the frame
    return 0;
  }
  // Must come after the handle exists: until then, any return lets the frame release the table,
  // and afterwards a release would take it from under Java's handle.
  n.Keep();
  return table;
  VORN_JNI_CATCH_HOLDER(env, holder, 0)
}

// Uses PathNative without Open(), as the table does not exist yet: the user is set here directly
// and the frame has no table to release. A null result is not by itself a failure, because it also
// comes back when no server was asked for or none was found; the holder tells the two apart.
JNIEXPORT jstring JNICALL Java_com_vorn_fs_jni_VornClient_createtable(
    JNIEnv* env, jobject, jlong client, jstring path, jstring userName, jbyteArray attrBytes,
    jbyteArray acesBytes, jint mode, jobjectArray splitKeys, jboolean wantServer, jobject holder,
    jobject user) {
  VORN_JNI_TRY
  PathNative n(env, client, path, holder, "CreateTable");
  // Needed before the first use of n.path(), which may be null when the frame was refused.
  if (!n.ok()) return nullptr;
  VORN_TRACE(TraceLevel::Debug, " -- Enter JNI CreateTable -- %s", n.path());
  std::vector<std::string> keys;
  if (splitKeys != nullptr) {
    const jsize count = env->GetArrayLength(splitKeys);
    for (jsize i = 0; i < count && n.ok(); i++) {
      jbyteArray k = static_cast<jbyteArray>(env->GetObjectArrayElement(splitKeys, i));
      // One null key refuses the whole call, before anything is sent.
      if (k == nullptr) {
        n.Fail(ErrInvalid);
        break;
      }
      // The string is sized first and then filled in place. An empty key stays a zero-length
      // string and is still added to the list.
      std::string bytes(static_cast<size_t>(env->GetArrayLength(k)), '\0');
      env->GetByteArrayRegion(k, 0, static_cast<jsize>(bytes.size()),
                              reinterpret_cast<jbyte*>(&bytes[0]));
      // Dropped on each turn, since local references otherwise pile up until the native returns,
      // one for every split key.
      env->DeleteLocalRef(k);
      keys.push_back(std::move(bytes));
    }
  }
  // From here rc carries the outcome: each step runs only while it is 0, so the first failure is
  // the one reported. A bad split key skips the user change too.
  int rc = n.ok() ? vf::jni::SetThreadUser(env, n.client(), user) : ErrInvalid;
  vf::FidMsg parent;
  vf::FileAttr pattr;
  if (rc == 0) {
    rc = vf::GetParentFid(n.client(), n.path(), &parent, &pattr);
    if (rc != 0) {
      VORN_TRACE(TraceLevel::Error, "CreateTable failed to get Parent fid for path %s", n.path());
    }
  }
  // pattr is filled by GetParentFid, so it is looked at only when that call succeeded.
  if (rc == 0 && pattr.filetype != vf::FTDirectory) {
    VORN_TRACE(TraceLevel::Error, "CreateTable failed invalid parent path not a directory %s",
               n.path());
    rc = ErrInvalid;
  }
  // The table's name is what follows the last slash: "/a/b/t1" gives "t1", while "/a/b/" and a
  // path without a slash both give an empty name, refused below. The pointer leads into n's path
  // and is good only while n lives.
  const char* slash = std::strrchr(n.path(), '/');
  const char* name = slash != nullptr ? slash + 1 : "";
  if (rc == 0 && *name == '\0') {
    VORN_TRACE(TraceLevel::Error, "CreateTable failed, Cannot set name for the table %s", n.path());
    rc = ErrInvalid;
  }
  vf::jni::Utf8Chars owner(env, userName);
  vf::TableAttr attr;
  vf::TableAces aces;
  // Null attribute or ACE arrays are accepted and leave the messages empty; only bytes that cannot
  // be read or parsed end the call.
  if (rc == 0 && !FromJava(env, attrBytes, &attr)) {
    VORN_TRACE(TraceLevel::Error, "CreateTable failed, TableAttr could not be parsed.");
    rc = ErrInvalid;
  }
  if (rc == 0 && !FromJava(env, acesBytes, &aces)) {
    VORN_TRACE(TraceLevel::Error, "CreateTable failed, TableAces could not be parsed.");
    rc = ErrInvalid;
  }
  vf::FidMsg fid;
  if (rc == 0) {
    // The test is on the array, not on the number of keys, so an empty array still takes the
    // pre-split call, with a count of 0.
    if (splitKeys != nullptr) {
      std::vector<vf::KeyBuf> kb;
      // The key bytes belong to keys, which lives until the native returns and so outlasts the
      // call below.
      for (const std::string& k : keys) kb.emplace_back(k.data(), k.size());
      rc = vf::CreatePreSplitTable(n.client(), name, parent, owner.get(),
                                   static_cast<uint32_t>(mode), attr, aces, kb.data(),
                                   static_cast<int32_t>(kb.size()), &fid);
    } else {
      rc = vf::CreateTable(n.client(), name, parent, owner.get(), static_cast<uint32_t>(mode), attr,
                           aces, &fid);
    }
  }
  jstring result = nullptr;
  // The table has been made by now, so a failed lookup is only traced: rc stays 0 and Java gets
  // null without an error.
  if (rc == 0 && wantServer) {
    std::vector<std::string> names;
    std::vector<uint16_t> ports;
    std::string master;
    uint16_t port = 0;
    if (n.client()->cidCache()->GetServerNames(fid.cid(), &names, &ports, &master, &port) == 0 &&
        !master.empty()) {
      char buf[64];
      std::snprintf(buf, sizeof(buf), "%s:%d", master.c_str(), static_cast<int>(port));
      result = vf::jni::NewString(env, buf);
      // Without this, the pending exception would reach Java and make a successful creation look
      // failed.
      if (result == nullptr) env->ExceptionClear();
    } else {
      VORN_TRACE(TraceLevel::Error, "CreateTable, Could not get server info for cid %u", fid.cid());
    }
  }
  // Only here does the outcome enter the frame, whose destructor passes it to Java.
  if (rc != 0) n.Fail(rc);
  VORN_TRACE(TraceLevel::Debug, "-- Exit JNI CreateTable -- %s, err %lld", n.path(),
             static_cast<long long>(rc));
  return result;
  VORN_JNI_CATCH_HOLDER(env, holder, nullptr)
}

JNIEXPORT jbyteArray JNICALL Java_com_vorn_fs_jni_VornClient_gettablets(JNIEnv* env, jobject,
                                                                        jlong client, jstring path,
                                                                        jbyteArray start,
                                                                        jobject holder,
                                                                        jobject user) {
  VORN_JNI_TRY
  PathNative n(env, client, path, holder, "GetTablets");
  // Declared after n, so the array elements are released before the frame reports.
  vf::jni::ArrayElements<jbyte> key(env, start);
  if (!key.ok()) {
    env->ExceptionClear();
    // The code makes Open() below return false, so an unreadable key never costs a table open.
    n.Fail(ErrInvalid);
  }
  if (!n.Open(user)) return nullptr;
  vf::TabletLookupResponse resp;
  const int rc = vf::GetTablets(n.client(), n.table(), vf::KeyBuf(key.data(), key.size()),
                                vf::kListTablets, &resp);
  if (rc != 0) {
    n.Fail(rc);
    return nullptr;
  }
  return ToJava(env, &resp, &n);
  VORN_JNI_CATCH_HOLDER(env, holder, nullptr)
}

namespace {

enum class FamilyOp { kCreate, kModify, kDelete };

// The shared body of the three column family natives; op picks the call and name is used in the
// traces. Arguments are checked before the table is opened.
void FamilyNative(JNIEnv* env, jlong client, jstring path, jstring family, jbyteArray attrBytes,
                  jobject holder, jobject user, FamilyOp op, const char* name) {
  PathNative n(env, client, path, holder, name);
  vf::jni::Utf8Chars fam(env, family);
  vf::ColumnFamilyAttr attr;
  // A delete brings no attributes, so parsing is skipped for it. The family name is required by
  // all three operations.
  if (fam.get() == nullptr || (op != FamilyOp::kDelete && !FromJava(env, attrBytes, &attr))) {
    // A failed conversion of the name may have left an exception pending; clearing has no effect
    // when there is none, as for a plain null name.
    env->ExceptionClear();
    // The frame has not been checked yet, so its path can still be null here.
    VORN_TRACE(TraceLevel::Error, "%s failed, invalid column family for %s", name,
               n.path() != nullptr ? n.path() : "(null)");
    n.Fail(ErrInvalid);
  }
  // Stops both a refused frame and the argument failure recorded just above.
  if (!n.Open(user)) return;
  // The calls below name the table by its fid, and the open above served to find it.
  const vf::FidMsg tf = n.table()->primaryFid();
  int rc = 0;
  switch (op) {
    case FamilyOp::kCreate:
      rc = vf::CreateColumnFamily(n.client(), tf, fam.get(), attr);
      break;
    case FamilyOp::kModify:
      rc = vf::ModifyColumnFamily(n.client(), tf, fam.get(), attr);
      break;
    case FamilyOp::kDelete:
      rc = vf::DeleteColumnFamily(n.client(), tf, fam.get());
      break;
  }
  if (rc != 0) n.Fail(rc);
}

}  // namespace

JNIEXPORT void JNICALL Java_com_vorn_fs_jni_VornClient_createcolumnfamily(
    JNIEnv* env, jobject, jlong client, jstring path, jstring family, jbyteArray attr,
    jobject holder, jobject user) {
  VORN_JNI_TRY
  FamilyNative(env, client, path, family, attr, holder, user, FamilyOp::kCreate,
               "CreateColumnFamily");
  // The macro's last argument is the value to return, left empty because this native is void.
  VORN_JNI_CATCH_HOLDER(env, holder, )
}

JNIEXPORT void JNICALL Java_com_vorn_fs_jni_VornClient_modifycolumnfamily(
    JNIEnv* env, jobject, jlong client, jstring path, jstring family, jbyteArray attr,
    jobject holder, jobject user) {
  VORN_JNI_TRY
  FamilyNative(env, client, path, family, attr, holder, user, FamilyOp::kModify,
               "ModifyColumnFamily");
  VORN_JNI_CATCH_HOLDER(env, holder, )
}

JNIEXPORT void JNICALL
Java_com_vorn_fs_jni_VornClient_deletecolumnfamily(JNIEnv* env, jobject, jlong client, jstring path,
                                                   jstring family, jobject holder, jobject user) {
  VORN_JNI_TRY
  FamilyNative(env, client, path, family, nullptr, holder, user, FamilyOp::kDelete,
               "DeleteColumnFamily");
  VORN_JNI_CATCH_HOLDER(env, holder, )
}

// Two sources behind one flag: with fromServer the list is requested by the table's fid and the
// reply goes through ToJava; otherwise the bytes are a copy of the schema of the table just
// opened, handed over as they are.
JNIEXPORT jbyteArray JNICALL Java_com_vorn_fs_jni_VornClient_listcolumnfamily(
    JNIEnv* env, jobject, jlong client, jstring path, jboolean fromServer, jobject holder,
    jobject user) {
  VORN_JNI_TRY
  PathNative n(env, client, path, holder, "ListColumnFamily");
  if (!n.Open(user)) return nullptr;
  if (fromServer) {
    vf::ColumnFamilyScanResponse resp;
    const int rc = vf::ListColumnFamily(n.client(), n.table()->primaryFid(), true, &resp);
    if (rc != 0) {
      n.Fail(rc);
      return nullptr;
    }
    return ToJava(env, &resp, &n);
  }
  const std::string bytes = vf::CopySchema(n.table(), n.client());
  jbyteArray a = vf::jni::NewByteArray(env, bytes.data(), bytes.size());
  // The exception is cleared so that Java sees ErrNoMemory in the holder and a null array instead.
  if (a == nullptr) {
    env->ExceptionClear();
    n.Fail(vf::ErrNoMemory);
  }
  return a;
  VORN_JNI_CATCH_HOLDER(env, holder, nullptr)
}

JNIEXPORT void JNICALL Java_com_vorn_fs_jni_VornClient_modifytableattr(
    JNIEnv* env, jobject, jlong client, jstring path, jbyteArray attrBytes, jbyteArray acesBytes,
    jobject holder, jobject user) {
  VORN_JNI_TRY
  PathNative n(env, client, path, holder, "ModifyTableAttr");
  vf::TableAttr attr;
  vf::TableAces aces;
  // Both messages are parsed before the open, so bad bytes change nothing on the table. A null
  // array passes as an empty message.
  if (!FromJava(env, attrBytes, &attr) || !FromJava(env, acesBytes, &aces)) {
    VORN_TRACE(TraceLevel::Error, "ModifyTableAttr failed, attributes could not be parsed.");
    n.Fail(ErrInvalid);
  }
  if (!n.Open(user)) return;
  // Set by ModifyTableAttr and handed on to the refresh, which is why the refresh can only follow
  // a successful change.
  uint64_t version = 0;
  const int rc = vf::ModifyTableAttr(n.client(), n.table()->primaryFid(), attr, aces, &version);
  if (rc != 0) {
    n.Fail(rc);
    return;
  }
  // Every tablet takes up the new schema; what the walk meets is not
  // reported (the change itself succeeded).
  vf::RefreshSchemaOnAllTablets(n.client(), n.table(), version, nullptr);
  VORN_JNI_CATCH_HOLDER(env, holder, )
}

JNIEXPORT jbyteArray JNICALL Java_com_vorn_fs_jni_VornClient_gettableattr(
    JNIEnv* env, jobject, jlong client, jstring path, jobject holder, jobject user) {
  VORN_JNI_TRY
  PathNative n(env, client, path, holder, "GetTableAttr");
  if (!n.Open(user)) return nullptr;
  vf::GetTableSchemaResponse resp;
  const int rc = vf::GetTableAttr(n.client(), n.table()->primaryFid(), &resp);
  if (rc != 0) {
    n.Fail(rc);
    return nullptr;
  }
  // A reply that cannot become a Java array still ends as an error, because ToJava records its
  // code in n before n is destroyed.
  return ToJava(env, &resp, &n);
  VORN_JNI_CATCH_HOLDER(env, holder, nullptr)
}

// Like the other fid natives, this one takes no Java user and sets none on the thread. The result
// of the call goes straight into the frame.
JNIEXPORT void JNICALL Java_com_vorn_fs_jni_VornClient_splittableregion(JNIEnv* env, jobject,
                                                                        jlong client, jstring fid,
                                                                        jboolean ignoreTooSmall,
                                                                        jobject holder) {
  VORN_JNI_TRY
  FidNative n(env, client, fid, holder, "SplitTableRegion");
  // An unparsed fid or a refused client skips the call and keeps its own code. A result of 0
  // leaves the holder unwritten.
  if (n.ok()) n.Set(vf::SplitTableRegion(n.client(), n.fid(), ignoreTooSmall != JNI_FALSE));
  VORN_JNI_CATCH_HOLDER(env, holder, )
}

JNIEXPORT void JNICALL Java_com_vorn_fs_jni_VornClient_packtableregion(JNIEnv* env, jobject,
                                                                       jlong client, jstring fid,
                                                                       jint type, jobject holder) {
  VORN_JNI_TRY
  FidNative n(env, client, fid, holder, "PackTableRegion");
  if (n.ok()) n.Set(vf::PackTableRegion(n.client(), n.fid(), type));
  VORN_JNI_CATCH_HOLDER(env, holder, )
}

JNIEXPORT void JNICALL Java_com_vorn_fs_jni_VornClient_mergetableregion(JNIEnv* env, jobject,
                                                                        jlong client, jstring fid,
                                                                        jobject holder) {
  VORN_JNI_TRY
  FidNative n(env, client, fid, holder, "MergeTableRegion");
  if (n.ok()) n.Set(vf::MergeTableRegion(n.client(), n.fid()));
  VORN_JNI_CATCH_HOLDER(env, holder, )
}

JNIEXPORT jbyteArray JNICALL Java_com_vorn_fs_jni_VornClient_tabletstat(JNIEnv* env, jobject,
                                                                        jlong client, jstring fid,
                                                                        jobject holder) {
  VORN_JNI_TRY
  FidNative n(env, client, fid, holder, "TabletStat");
  if (!n.ok()) return nullptr;
  vf::TabletStatResponse resp;
  const int rc = vf::TabletStat(n.client(), n.fid(), &resp);
  // Must come before ToJava: set afterwards, the 0 of a successful call would erase the code that
  // ToJava records when the reply cannot be handed over.
  n.Set(rc);
  return rc == 0 ? ToJava(env, &resp, &n) : nullptr;
  VORN_JNI_CATCH_HOLDER(env, holder, nullptr)
}

}  // extern "C"
