// The process identity and the user and group database.
//
// The process acts as its real user (effective uid and gid, names from the
// host's database) until InitSpoofedUser configures another identity, once;
// the Java initialisation does that. Look-ups answer the configured identity
// first, then the host's database, then fixed "root" records for id 0, then
// made-up records ("uid_%u", "gid_%u") for ids the host does not know.
#ifndef VORN_FS_COMMON_PORT_USERDB_H_
#define VORN_FS_COMMON_PORT_USERDB_H_

#include <cstddef>
#include <cstdint>

#include "fs/common/port/mutex.h"

namespace vorn {
namespace port {

// A user record; the name points into the caller's buffer.
struct UserRecord {
  char* name = nullptr;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// A group record; the name points into the caller's buffer.
struct GroupRecord {
  char* name = nullptr;
  uint32_t gid = 0;
};

// Serialises the look-ups and changes of the configured identity.
extern Mutex g_UserDbMutex;

// The configured uid and gid, or the process's effective ones before any
// configuration. Real and effective forms answer alike.
uint32_t GetUid();
uint32_t GetEuid();
uint32_t GetGid();
uint32_t GetEgid();

// With a configured identity: stores its gid in list[0] when size > 0 and
// returns 1. Otherwise the host's supplementary groups: their number for
// size 0, else that many ids written and their number; -1 with errno set
// on failure.
int GetGroups(int size, uint32_t* list);

// The groups of `user` with `group` among them. For the configured user:
// the configured gid and, when different, `group`; for any other user the
// host's answer. Returns 0 with *count set when the array holds them all,
// else -1 with *count set to the number needed; -1 for a null count.
int GetGroupList(const char* user, uint32_t group, uint32_t* groups, int* count);

// Reentrant look-ups. Return 0 with *result = record (its name copied into
// buf), 0 with *result = nullptr when there is no such user or group, or 34
// (ERANGE) with *result = nullptr when buf cannot hold the name.
int GetPwUid(uint32_t uid, UserRecord* record, char* buf, size_t buflen, UserRecord** result);
int GetPwNam(const char* name, UserRecord* record, char* buf, size_t buflen, UserRecord** result);
int GetGrGid(uint32_t gid, GroupRecord* record, char* buf, size_t buflen, GroupRecord** result);
int GetGrNam(const char* name, GroupRecord* record, char* buf, size_t buflen, GroupRecord** result);

// The process identity cannot be changed through this layer: always -1.
int SetUid(uint32_t uid);

// The buffer size callers use for user and group look-ups: 1024 for every
// name.
long Sysconf(int name);

// Sets the configured identity on the first call (a null name means
// "root"); later calls change nothing. Returns 0.
int InitSpoofedUser(const char* user, uint32_t uid, const char* group, uint32_t gid);
// Frees the configured names and puts "root" in their place; uid and gid
// stay, and the identity cannot be configured again.
void CleanupSpoofedUser();
// Whether InitSpoofedUser has configured the identity.
bool IsSpoofedUser();

}  // namespace port
}  // namespace vorn

#endif  // VORN_FS_COMMON_PORT_USERDB_H_
