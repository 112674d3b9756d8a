// The uid and gid name tables of the natives.
#include "fs/client/fileclient/cc/jni/jni_idtables.h"

#include <atomic>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/jni/jni_binding.h"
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

// Turns uids and gids into Java strings through a short-lived cache, and Java names back into ids
// without it. A name lookup tries the process-wide table under g_IdTableMutex, then asks the user
// database with that lock released and enters the answer. CreateIdTables publishes the tables;
// before that, lookups still work, uncached. A caller with an IdNames bypasses the tables.
VORN_TRACE_FILE(vorn::fs::FileId::JniVornClient, vorn::fs::TraceModule::JniCommon);

namespace vorn {
namespace fs {
namespace jni {

port::Mutex g_IdTableMutex;

namespace {

// The plain pointers belong to CreateIdTables, which tests and sets them under g_LibMutex; readers
// load the Pub copies and need no lock for that.
IdTable* g_UidTable = nullptr;
IdTable* g_GidTable = nullptr;
std::atomic<IdTable*> g_UidTablePub{nullptr};
std::atomic<IdTable*> g_GidTablePub{nullptr};

// Entries age on the monotonic clock: a change of the time of day must
// neither stretch nor cut their life.
int64_t NowMs() { return port::MonotonicMs(); }

jstring NameString(JNIEnv* env, const std::string& name) {
  jstring s = NewString(env, name.c_str());
  // A Java exception left pending by the failure is cleared, so the caller sees just a null name.
  if (s == nullptr) env->ExceptionClear();
  return s;
}

jstring IdName(JNIEnv* env, IdTable* table, uint32_t id, bool isUser) {
  std::string name;
  if (LockedIdLookup(table, id, isUser, &name)) return NameString(env, name);
  // The database is asked outside g_IdTableMutex, so a slow answer holds up no other lookup. Two
  // threads that miss the same id may both insert it; the table allows such duplicates.
  name = isUser ? UidToUserName(id) : GidToGroupName(id);
  if (name.empty()) return nullptr;
  if (table != nullptr) table->Insert(id, name);
  VORN_TRACE(TraceLevel::Debug,
             isUser ? "GetUserName: Inserting to uid-table %s, %lld"
                    : "GetGroupName: Inserting to gid-table %s, %lld",
             name.c_str(), static_cast<long long>(id));
  return NameString(env, name);
}

}  // namespace

struct IdTable::Entry {
  std::string name;
  int64_t stamp;  // monotonic ms
  // Every live entry, for the destructor: the chains own no values.
  Entry* prev;
  Entry* next;
};

IdTable::IdTable() : table_(kIdTableBuckets, &IdTable::Hash, &IdTable::Equal) {}

IdTable::~IdTable() {
  while (all_ != nullptr) {
    Entry* e = all_;
    all_ = e->next;
    delete e;
  }
}

void IdTable::Drop(uint32_t id, Entry* e) {
  // The entry leaves both the chain and the list before the delete, so neither keeps a pointer to
  // freed memory.
  table_.Remove(id);
  if (e->prev != nullptr) e->prev->next = e->next;
  if (e->next != nullptr) e->next->prev = e->prev;
  if (all_ == e) all_ = e->next;
  delete e;
}

bool IdTable::Lookup(uint32_t id, bool isUser, std::string* name) {
  Entry* e = table_.Lookup(id);
  if (e == nullptr) return false;
  // With 30 seconds, an entry stamped 5000 is served up to 34999 and dropped from 35000 on; being
  // found does not renew it.
  if (NowMs() < e->stamp + kIdEntryFreshSecs * 1000 && !e->name.empty()) {
    VORN_TRACE(TraceLevel::Debug, "IdLookup: Found %s: %s, id: %lld", isUser ? "user" : "group",
               e->name.c_str(), static_cast<long long>(id));
    *name = e->name;
    return true;
  }
  // Only the newest entry goes. An older one of the same id then takes its place and is judged by
  // its own stamp on the next call.
  Drop(id, e);
  return false;
}

void IdTable::Insert(uint32_t id, const std::string& name) {
  Entry* e = new Entry{name, NowMs(), nullptr, nullptr};
  port::MutexLock l(&g_IdTableMutex);
  e->next = all_;
  if (all_ != nullptr) all_->prev = e;
  all_ = e;
  table_.Insert(id, e);
  VORN_TRACE(TraceLevel::Debug, "IdInsert: Inserted %s, %lld", name.c_str(),
             static_cast<long long>(id));
}

// The acquire pairs with the release store in CreateIdTables: a thread that sees the pointer also
// sees the finished table.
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
  // The name is copied out while the lock is held; once it is released, another thread's lookup
  // may free the entry.
  return table->Lookup(id, isUser, name);
}

jstring GetUserName(JNIEnv* env, uint32_t uid) { return IdName(env, UidTable(), uid, true); }
jstring GetGroupName(JNIEnv* env, uint32_t gid) { return IdName(env, GidTable(), gid, false); }

jstring GetUserName(JNIEnv* env, IdNames* ids, uint32_t uid) {
  if (ids == nullptr) return GetUserName(env, uid);
  const std::string& name = ids->User(uid);
  return name.empty() ? nullptr : NameString(env, name);
}

jstring GetGroupName(JNIEnv* env, IdNames* ids, uint32_t gid) {
  if (ids == nullptr) return GetGroupName(env, gid);
  const std::string& name = ids->Group(gid);
  return name.empty() ? nullptr : NameString(env, name);
}

int GetUidOfJString(JNIEnv* env, jstring name, uint32_t* uid) {
  Utf8Chars chars(env, name);
  // The characters can be null with or without a failure, and only a failure has an exception to
  // clear. Either way *uid is left unset.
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

}  // namespace jni
}  // namespace fs
}  // namespace vorn
