// The uid and gid name tables of the natives. Part of the
// natives' common ground (jni_binding.h), which includes it.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_JNI_IDTABLES_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_JNI_IDTABLES_H_

#include <jni.h>

#include <cstdint>
#include <string>

#include "fs/common/hashtable.h"
#include "fs/common/port/mutex.h"

namespace vorn {
namespace fs {

class IdNames;

namespace jni {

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
// The same names for the entries of one listing: each distinct id is
// looked up once, through `ids`, which lives as long as the listing (the
// tables are left alone). A null `ids` asks the tables as above.
jstring GetUserName(JNIEnv* env, IdNames* ids, uint32_t uid);
jstring GetGroupName(JNIEnv* env, IdNames* ids, uint32_t gid);

// The uid or gid of a name held in a Java string: 0 with the id, -1 when
// the characters cannot be had, or the user database's answer (22 for no
// such name).
int GetUidOfJString(JNIEnv* env, jstring name, uint32_t* uid);
int GetGidOfJString(JNIEnv* env, jstring name, uint32_t* gid);

}  // namespace jni
}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_JNI_IDTABLES_H_
