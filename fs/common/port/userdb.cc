#include "fs/common/port/userdb.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fs/common/errors.h"
#include "fs/common/port/host_userdb.h"

namespace vorn {
namespace port {

Mutex g_UserDbMutex;

namespace {

const char kRoot[] = "root";

// The configured identity. uid and gid are read without the lock.
std::atomic<bool> g_Configured{false};
std::atomic<bool> g_SetOnce{false};
std::atomic<uint32_t> g_Uid{0};
std::atomic<uint32_t> g_Gid{0};
char* g_UserName = nullptr;   // owned copy, or null for "root"; under g_UserDbMutex
char* g_GroupName = nullptr;  // owned copy, or null for "root"; under g_UserDbMutex

const char* UserName() { return g_UserName ? g_UserName : kRoot; }
const char* GroupName() { return g_GroupName ? g_GroupName : kRoot; }

char* CopyName(const char* s) {
  const char* src = s ? s : kRoot;
  size_t n = std::strlen(src) + 1;
  char* p = new char[n];
  std::memcpy(p, src, n);
  return p;
}

// The host's records are read with the buffers of host_userdb.h, which grow
// to the same 4 MiB the callers' own name buffers may reach: a record
// between the two bounds (a group with a long member list) would otherwise
// read here as a user or group the host does not know.
bool HostUserByUid(uint32_t uid, std::string* name, uint32_t* gid) {
  HostUser u;
  if (port::HostUserByUid(uid, &u) != 0) return false;
  *name = u.name;
  *gid = u.gid;
  return true;
}

bool HostUserByName(const char* user, uint32_t* uid, uint32_t* gid) {
  HostUser u;
  if (port::HostUserByName(user, &u) != 0) return false;
  *uid = u.uid;
  *gid = u.gid;
  return true;
}

bool HostGroupByGid(uint32_t gid, std::string* name) {
  HostGroup g;
  if (port::HostGroupByGid(gid, &g) != 0) return false;
  *name = g.name;
  return true;
}

bool HostGroupByName(const char* group, uint32_t* gid) {
  HostGroup g;
  if (port::HostGroupByName(group, &g) != 0) return false;
  *gid = g.gid;
  return true;
}

// Copies name into buf; false when it does not fit with its terminator.
bool CopyOut(const std::string& name, char* buf, size_t buflen) {
  if (buf == nullptr || name.size() + 1 > buflen) return false;
  std::memcpy(buf, name.c_str(), name.size() + 1);
  return true;
}

}  // namespace

uint32_t GetUid() { return g_Configured.load() ? g_Uid.load() : static_cast<uint32_t>(geteuid()); }
uint32_t GetEuid() { return GetUid(); }
uint32_t GetGid() { return g_Configured.load() ? g_Gid.load() : static_cast<uint32_t>(getegid()); }
uint32_t GetEgid() { return GetGid(); }

bool IsSpoofedUser() { return g_Configured.load(); }

int GetGroups(int size, uint32_t* list) {
  if (g_Configured.load()) {
    if (size > 0) list[0] = g_Gid.load();
    return 1;
  }
  if (size < 0) {
    errno = fs::ErrInvalid;
    return -1;
  }
  std::vector<gid_t> gids(static_cast<size_t>(size));
  int n = getgroups(size, size > 0 ? gids.data() : nullptr);
  if (n < 0) return -1;
  for (int i = 0; i < n && i < size; i++) list[i] = static_cast<uint32_t>(gids[i]);
  return n;
}

int GetGroupList(const char* user, uint32_t group, uint32_t* groups, int* count) {
  if (count == nullptr || user == nullptr) return -1;
  std::vector<uint32_t> found;
  bool configuredUser = false;
  if (g_Configured.load()) {
    MutexLock l(&g_UserDbMutex);
    configuredUser = std::strcmp(user, UserName()) == 0;
  }
  if (configuredUser) {
    found.push_back(g_Gid.load());
    if (group != g_Gid.load()) found.push_back(group);
  } else {
    int n = 16;
    for (int tries = 0; tries < 16; tries++) {
      std::vector<gid_t> tmp(static_cast<size_t>(n));
      int want = n;
      if (getgrouplist(user, static_cast<gid_t>(group), tmp.data(), &want) >= 0) {
        for (int i = 0; i < want; i++) found.push_back(static_cast<uint32_t>(tmp[i]));
        break;
      }
      n = want > n ? want : n * 2;
    }
    if (found.empty()) found.push_back(group);
  }
  int need = static_cast<int>(found.size());
  if (groups == nullptr || *count < need) {
    *count = need;
    return -1;
  }
  for (int i = 0; i < need; i++) groups[i] = found[static_cast<size_t>(i)];
  *count = need;
  return 0;
}

int GetPwUid(uint32_t uid, UserRecord* record, char* buf, size_t buflen, UserRecord** result) {
  *result = nullptr;
  std::string name;
  uint32_t gid = 0;
  {
    MutexLock l(&g_UserDbMutex);
    if (g_Configured.load() && uid == g_Uid.load()) {
      name = UserName();
      gid = g_Gid.load();
    } else if (HostUserByUid(uid, &name, &gid)) {
      if (!g_Configured.load() && uid == static_cast<uint32_t>(geteuid()))
        gid = static_cast<uint32_t>(getegid());
    } else if (uid == 0) {
      name = kRoot;
      gid = 0;
    } else {
      char made[32];
      std::snprintf(made, sizeof(made), "uid_%u", uid);
      name = made;
      gid = uid;
    }
  }
  if (!CopyOut(name, buf, buflen)) return fs::ErrRange;
  record->name = buf;
  record->uid = uid;
  record->gid = gid;
  *result = record;
  return 0;
}

int GetPwNam(const char* name, UserRecord* record, char* buf, size_t buflen, UserRecord** result) {
  *result = nullptr;
  if (name == nullptr) return 0;
  uint32_t uid = 0, gid = 0;
  {
    MutexLock l(&g_UserDbMutex);
    if (g_Configured.load() && std::strcmp(name, UserName()) == 0) {
      uid = g_Uid.load();
      gid = g_Gid.load();
    } else if (!HostUserByName(name, &uid, &gid)) {
      if (std::strcmp(name, kRoot) != 0) return 0;
      uid = 0;
      gid = 0;
    }
  }
  if (!CopyOut(name, buf, buflen)) return fs::ErrRange;
  record->name = buf;
  record->uid = uid;
  record->gid = gid;
  *result = record;
  return 0;
}

int GetGrGid(uint32_t gid, GroupRecord* record, char* buf, size_t buflen, GroupRecord** result) {
  *result = nullptr;
  std::string name;
  {
    MutexLock l(&g_UserDbMutex);
    if (g_Configured.load() && gid == g_Gid.load()) {
      name = GroupName();
    } else if (!HostGroupByGid(gid, &name)) {
      if (gid == 0) {
        name = kRoot;
      } else {
        char made[32];
        std::snprintf(made, sizeof(made), "gid_%u", gid);
        name = made;
      }
    }
  }
  if (!CopyOut(name, buf, buflen)) return fs::ErrRange;
  record->name = buf;
  record->gid = gid;
  *result = record;
  return 0;
}

int GetGrNam(const char* name, GroupRecord* record, char* buf, size_t buflen,
             GroupRecord** result) {
  *result = nullptr;
  if (name == nullptr) return 0;
  uint32_t gid = 0;
  {
    MutexLock l(&g_UserDbMutex);
    if (g_Configured.load() && std::strcmp(name, GroupName()) == 0) {
      gid = g_Gid.load();
    } else if (!HostGroupByName(name, &gid)) {
      if (std::strcmp(name, kRoot) != 0) return 0;
      gid = 0;
    }
  }
  if (!CopyOut(name, buf, buflen)) return fs::ErrRange;
  record->name = buf;
  record->gid = gid;
  *result = record;
  return 0;
}

int SetUid(uint32_t) { return -1; }

long Sysconf(int) { return 1024; }

int InitSpoofedUser(const char* user, uint32_t uid, const char* group, uint32_t gid) {
  MutexLock l(&g_UserDbMutex);
  bool expected = false;
  if (!g_SetOnce.compare_exchange_strong(expected, true)) return 0;
  g_UserName = CopyName(user);
  g_GroupName = CopyName(group);
  g_Uid.store(uid);
  g_Gid.store(gid);
  g_Configured.store(true);
  return 0;
}

void CleanupSpoofedUser() {
  MutexLock l(&g_UserDbMutex);
  // After a clean-up the identity stays fixed: a later InitSpoofedUser must
  // not configure it again.
  g_SetOnce.store(true);
  delete[] g_UserName;
  delete[] g_GroupName;
  g_UserName = nullptr;
  g_GroupName = nullptr;
}

}  // namespace port
}  // namespace vorn
