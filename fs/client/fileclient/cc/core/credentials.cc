/*
 * Decides which uid and groups a request carries, and maps ids to names and back. A process-wide
 * default snapshot sits behind a mutex and is replaced as a whole, while a per-thread record can
 * override it. Without a user name, AddCredentials takes the thread's record when its uid differs
 * from the default one, else the snapshot; with a name it asks the user database. ScopedThreadUser
 * saves the record, sets a new one and puts the old one back on destruction. The name look-ups
 * share buffer sizes that grow when an entry did not fit.
 */
#include "fs/client/fileclient/cc/core/credentials.h"

#include <errno.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/errno_string.h"
#include "fs/common/port/mutex.h"
#include "fs/common/port/userdb.h"
#include "fs/common/thrdlocal.h"

VORN_TRACE_FILE(vorn::fs::FileId::Client, vorn::fs::TraceModule::Client);

namespace vorn {
namespace fs {

std::atomic<int32_t> g_UserBufSize{1024};
std::atomic<int32_t> g_GroupBufSize{1024};

namespace {

// A look-up that would need this much buffer is given up.
constexpr int32_t kMaxNameBufSize = 4 * 1024 * 1024;

// ---------------------------------------------------------------------------
// The default snapshot. The slot is never destroyed: threads that outlive
// static destruction may still read it.

port::Mutex g_DefaultCredsMutex;

// Hands out the slot itself, so callers must hold g_DefaultCredsMutex for as long as they use the
// reference.
DefaultCredentialsPtr& Slot() {
  static auto* slot = new DefaultCredentialsPtr();
  return *slot;
}

// The process identity, without logging; -1 when its groups cannot be read.
int ReadProcessCredentials(DefaultCredentials* out) {
  // The first call, with size 0, only asks how many groups there are; the second one fills the
  // list.
  int n = port::GetGroups(0, nullptr);
  if (n < 0) return -1;
  // One spare slot for an effective gid missing from the list.
  std::vector<uint32_t> groups(static_cast<size_t>(n) + 1);
  n = port::GetGroups(n, groups.data());
  if (n < 0) return -1;
  // Cuts the list to what was filled, but the capacity stays at n + 1, so MakeDefaultCredentials
  // can append the effective gid without another allocation.
  groups.resize(static_cast<size_t>(n));
  *out = MakeDefaultCredentials(port::GetUid(), port::GetGid(), port::GetEuid(), port::GetEgid(),
                                std::move(groups));
  return 0;
}

// ---------------------------------------------------------------------------
// Thread records.

void FreeRecordGroups(void* area) {
  // Frees the group array only; the record's own memory came from createLocalStore. Clearing the
  // fields leaves a record that reads as having no groups.
  auto* rec = static_cast<ThreadLocalUserInfo*>(area);
  delete[] rec->gids_;
  rec->gids_ = nullptr;
  rec->ngroups_ = 0;
}

ThreadLocal& ThreadUserInfo() {
  // Built on first use and never destroyed (see ThreadLocal).
  static auto* tl = new ThreadLocal(&FreeRecordGroups);
  return *tl;
}

uint32_t* CopyGroups(const uint32_t* gids, uint32_t count) {
  // An empty list is stored as a null pointer, which callers test to tell whether there are
  // groups.
  if (count == 0 || gids == nullptr) return nullptr;
  auto* copy = new uint32_t[count];
  std::memcpy(copy, gids, count * sizeof(uint32_t));
  return copy;
}

// Raises a process-wide buffer size to `size` unless it is larger already.
void Grow(std::atomic<int32_t>* cur, int32_t size) {
  int32_t seen = cur->load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop ends once the stored size is at least `size`. If
  // two threads bring 2048 and 4096, 4096 remains whichever comes first.
  while (size > seen && !cur->compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}

int32_t StartSize(const std::atomic<int32_t>& cur) {
  int32_t s = cur.load(std::memory_order_relaxed);
  // Guards the doubling loops: a size of 0 would stay 0 when doubled, and a negative one would
  // make a huge vector.
  return s > 0 ? s : 1024;
}

// Looks an id's name up with a growing buffer: look(buf, size, &name) returns
// the look-up's result and sets name when found. *settled (may be null):
// whether the database answered (a name, no entry, or a name too long).
template <typename Look>
std::string IdToName(uint32_t id, std::atomic<int32_t>* bufSize, bool* settled, Look look) {
  // Starts at the shared size and doubles on ErrRange. For an entry that needs 3000 bytes, 1024
  // and 2048 fail and 4096 works; Grow then keeps 4096, so later look-ups need one round.
  int32_t size = StartSize(*bufSize);
  std::string result;
  bool answered = true;
  for (;;) {
    std::vector<char> buf(static_cast<size_t>(size));
    const char* name = nullptr;
    int rc = look(buf.data(), buf.size(), &name);
    if (rc == ErrRange) {
      size *= 2;
      // From 1024, the last size tried is 2 MiB: doubling it reaches the limit and ends the loop.
      // `answered` is still true then, as a name that is too long counts as an answer.
      if (size >= kMaxNameBufSize) break;
      continue;
    }
    // The name may point into buf, so it is copied while buf still exists. A look-up that succeeds
    // without a name also counts as answered.
    if (rc == 0 && name != nullptr) result = name;
    answered = rc == 0;
    break;
  }
  if (settled != nullptr) *settled = answered;
  Grow(bufSize, size);
  // The caller gets text in any case: id 1234 without a name becomes "1234". Only *settled tells
  // whether the database answered.
  if (result.empty()) result = std::to_string(id);
  return result;
}

// The reverse of IdToName, with the same growing buffer but an error code instead of a fallback
// text. `look` writes *id only when it finds the entry, so a failed look-up leaves the caller's
// value as it was.
template <typename Look>
int NameToId(const char* name, uint32_t* id, std::atomic<int32_t>* bufSize, Look look) {
  if (name == nullptr || id == nullptr) return ErrInvalid;
  int32_t size = StartSize(*bufSize);
  int rc;
  for (;;) {
    std::vector<char> buf(static_cast<size_t>(size));
    bool found = false;
    rc = look(buf.data(), buf.size(), &found, id);
    // Here a buffer of the full 4 MiB is still tried: 2 MiB is below the limit and doubles to it.
    // ErrRange at that size goes back to the caller.
    if (rc == ErrRange && size < kMaxNameBufSize) {
      size *= 2;
      continue;
    }
    // The database reports an unknown name as success without a record; callers get ErrInvalid for
    // it.
    if (rc == 0 && !found) rc = ErrInvalid;
    break;
  }
  Grow(bufSize, size);
  return rc;
}

}  // namespace

// ---------------------------------------------------------------------------

DefaultCredentialsPtr GetDefaultCredentials() {
  // The lock is held while the first snapshot is built, so threads that arrive together share one.
  // The returned pointer keeps its snapshot alive even when SetDefaultCredentials replaces it
  // later.
  port::MutexLock l(&g_DefaultCredsMutex);
  DefaultCredentialsPtr& slot = Slot();
  if (slot == nullptr) {
    auto first = std::make_shared<DefaultCredentials>();
    if (ReadProcessCredentials(first.get()) != 0) {
      // When the groups cannot be read, the snapshot falls back to the real uid and gid, also as
      // the effective ones, with that gid as the only group. The caller is not told.
      first->uid = first->euid = port::GetUid();
      first->gid = first->egid = port::GetGid();
      first->groups.assign(1, first->gid);
    }
    slot = std::move(first);
  }
  return slot;
}

uint32_t DefaultUid() { return GetDefaultCredentials()->uid; }

void SetDefaultCredentials(DefaultCredentials creds) {
  // Allocated before the lock is taken, so running out of memory leaves the current snapshot in
  // place.
  auto next = std::make_shared<const DefaultCredentials>(std::move(creds));
  DefaultCredentialsPtr old;
  {
    port::MutexLock l(&g_DefaultCredsMutex);
    old = std::move(Slot());
    Slot() = std::move(next);
  }
  // `old` goes here, outside the lock; readers that took it still own it.
}

DefaultCredentials MakeDefaultCredentials(uint32_t uid, uint32_t gid, uint32_t euid, uint32_t egid,
                                          std::vector<uint32_t> groups) {
  DefaultCredentials c;
  c.uid = uid;
  c.gid = gid;
  c.euid = euid;
  c.egid = egid;
  bool found = false;
  for (uint32_t g : groups) {
    VORN_TRACE(TraceLevel::Debug, "Added gid %lld", g);
    if (g == egid) {
      VORN_TRACE(TraceLevel::Debug, "effective gid %lld found in the group list", g);
      found = true;
    }
  }
  // A missing effective gid goes to the front and the group it displaces to the end: {10, 20} with
  // egid 5 becomes {5, 20, 10}. A list that already holds egid keeps its order, so egid need not
  // be first.
  if (!found) {
    VORN_TRACE(TraceLevel::Debug, "effective gid not found - adding");
    if (groups.empty()) {
      groups.push_back(egid);
    } else {
      groups.push_back(groups[0]);
      groups[0] = egid;
    }
  }
  c.groups = std::move(groups);
  return c;
}

int InitCreds() {
  DefaultCredentials c;
  if (ReadProcessCredentials(&c) != 0) {
    // Saved at once, because the calls that follow may change errno.
    int err = errno;
    VORN_TRACE(TraceLevel::Error, "Failed to get group information %s(%lld)",
               port::ErrnoString(err), err);
    return -1;
  }
  VORN_TRACE(TraceLevel::Debug, "InitCreds: number of groups = %lld", c.groups.size());
  VORN_TRACE(TraceLevel::Debug, "InitCreds: default user ID = %llu", c.uid);
  SetDefaultCredentials(std::move(c));
  return 0;
}

int SetDefaultCredentialsFromTicket(const CredentialsMsg& userCreds) {
  // Works on a copy, since readers may hold the current snapshot. What the message does not give
  // is carried over from it.
  DefaultCredentials c = *GetDefaultCredentials();
  int rc = 0;
  if (userCreds.gids_size() > 0) {
    c.gid = c.egid = userCreds.gids(0);
    c.groups.assign(userCreds.gids().begin(), userCreds.gids().end());
  } else {
    VORN_TRACE(TraceLevel::Error, "Failed to get groups Info Info %s(%lld)",
               port::ErrnoString(ErrInvalid), ErrInvalid);
    rc = ErrInvalid;
  }
  // The uid is taken over even when the message has no gids. The previous gid and groups then
  // stay, and the caller sees ErrInvalid although the snapshot was replaced.
  c.uid = c.euid = userCreds.uid();
  VORN_TRACE(TraceLevel::Debug, "Default uid set to secure uid = %llu", c.uid);
  SetDefaultCredentials(std::move(c));
  return rc;
}

// ---------------------------------------------------------------------------

ThreadLocalUserInfo* GetThreadLocalUserInfo() {
  // Null when the thread has no record, which callers take to mean that the defaults apply. The
  // record belongs to the thread's store; callers must not free it.
  return static_cast<ThreadLocalUserInfo*>(ThreadUserInfo().GetLocalStore());
}

namespace {
std::atomic<ThreadUserFaultFn> g_ThreadUserFault{nullptr};
}  // namespace

void SetThreadUserFaultForTest(ThreadUserFaultFn fn) {
  g_ThreadUserFault.store(fn, std::memory_order_release);
}

int SetThreadLocalUserInfo(uint32_t uid, const uint32_t* gids, uint32_t count) {
  // A test hook that returns true stands for a failed allocation. It runs before the record is
  // touched, so the thread keeps the identity it had.
  if (ThreadUserFaultFn fault = g_ThreadUserFault.load(std::memory_order_acquire)) {
    if (fault()) return ErrNoMemory;
  }
  ThreadLocal& tl = ThreadUserInfo();
  auto* rec = static_cast<ThreadLocalUserInfo*>(tl.GetLocalStore());
  if (rec == nullptr) {
    rec = static_cast<ThreadLocalUserInfo*>(tl.createLocalStore(sizeof(ThreadLocalUserInfo)));
    if (rec == nullptr) return ErrNoMemory;
    *rec = ThreadLocalUserInfo{0, 0, nullptr};
  }
  // Copied before the old array is freed. If the allocation throws, the record is unchanged, and
  // gids may even point into the array that is about to go.
  uint32_t* copy = CopyGroups(gids, count);
  delete[] rec->gids_;
  rec->uid_ = uid;
  // A null gids with a nonzero count is stored as zero groups, so readers that loop to ngroups_ or
  // look at gids_[0] do not follow a null pointer.
  rec->ngroups_ = copy != nullptr ? count : 0;
  rec->gids_ = copy;
  VORN_TRACE(
      TraceLevel::Debug,
      "SetThreadLocalUserInfo: set user ID to %lld, group ID[0] to %lld in thread memory at %p",
      uid, copy != nullptr ? copy[0] : 0, static_cast<void*>(rec));
  return 0;
}

int SetThreadLocalDefaultUserInfo() {
  DefaultCredentialsPtr d = GetDefaultCredentials();
  VORN_TRACE(TraceLevel::Debug, "SetThreadLocalDefaultUserInfo: setting default user ID of %lld",
             d->uid);
  return SetThreadLocalUserInfo(d->uid, d->groups.data(), static_cast<uint32_t>(d->groups.size()));
}

ThreadLocalUserInfo* SaveThreadLocalUserInfo(uint32_t uid) {
  const ThreadLocalUserInfo* rec = GetThreadLocalUserInfo();
  // Null stands for "no record", and RestoreThreadLocalUserInfo then removes the one made in
  // between.
  if (rec == nullptr) return nullptr;
  auto* saved = new ThreadLocalUserInfo{rec->uid_, rec->ngroups_, nullptr};
  // `uid` is the one about to be set. The groups need a copy of their own because
  // SetThreadLocalUserInfo frees the record's array.
  if (rec->uid_ != uid) saved->gids_ = CopyGroups(rec->gids_, rec->ngroups_);
  return saved;
}

void RestoreThreadLocalUserInfo(ThreadLocalUserInfo* saved) {
  if (saved == nullptr) {
    // Drops the whole record, so the thread is back on the process defaults instead of keeping one
    // with uid 0.
    ThreadUserInfo().ReleaseLocalStore();
    return;
  }
  ThreadLocalUserInfo* rec = GetThreadLocalUserInfo();
  if (rec != nullptr && saved->uid_ != rec->uid_) {
    delete[] rec->gids_;
    rec->uid_ = saved->uid_;
    // A save made for the uid it already had carries no groups.
    rec->ngroups_ = saved->gids_ != nullptr ? saved->ngroups_ : 0;
    // The array moves into the record. Clearing the saved pointer keeps the delete[] below from
    // freeing what the record now owns.
    rec->gids_ = saved->gids_;
    saved->gids_ = nullptr;
  }
  delete[] saved->gids_;
  delete saved;
}

// The save has to run before the set, or it would capture the new identity. Members are
// initialized in the order the class declares them, so saved_ must stay declared ahead of status_.
ScopedThreadUser::ScopedThreadUser(uint32_t uid, const uint32_t* gids, uint32_t count)
    : saved_(SaveThreadLocalUserInfo(uid)), status_(SetThreadLocalUserInfo(uid, gids, count)) {}

ScopedThreadUser::~ScopedThreadUser() { RestoreThreadLocalUserInfo(saved_); }

// ---------------------------------------------------------------------------

int AddCredentials(CredentialsMsg* creds, const char* userName, SetattrMsg* attr) {
  // Cleared first, so a failed user look-up returns -1 with no identity in the message and *attr
  // unchanged.
  creds->Clear();
  if (userName == nullptr) {
    DefaultCredentialsPtr d = GetDefaultCredentials();
    const ThreadLocalUserInfo* rec = GetThreadLocalUserInfo();
    // The record counts only when its uid differs. With default uid 1000, a record for 1000 is
    // passed over and the default groups are sent; a record for 2000 sends its own groups, even
    // when it has none.
    if (rec != nullptr && rec->uid_ != d->uid) {
      // A record without groups has no primary group of its own; the
      // default one stands in for the owner of what it creates.
      uint32_t firstGid = rec->ngroups_ > 0 ? rec->gids_[0] : d->gid;
      VORN_TRACE(TraceLevel::Debug,
                 "AddCredentials: Setting user ID as %lld and group ID as %lld in credentials from "
                 "thread storage at %p in thread %lld",
                 rec->uid_, firstGid, static_cast<const void*>(rec), port::ThreadSelfId());
      creds->set_uid(rec->uid_);
      for (uint32_t i = 0; i < rec->ngroups_; ++i) creds->add_gids(rec->gids_[i]);
      if (attr != nullptr) {
        attr->set_uid(rec->uid_);
        attr->set_gid(firstGid);
      }
      return 0;
    }
    creds->set_uid(d->uid);
    for (uint32_t g : d->groups) creds->add_gids(g);
    if (attr != nullptr) {
      attr->set_uid(d->uid);
      attr->set_gid(d->gid);
    }
    return 0;
  }

  VORN_TRACE(TraceLevel::Debug, "AddCredentials: entered with user name %s", userName);
  std::vector<char> buf(static_cast<size_t>(StartSize(g_UserBufSize)));
  port::UserRecord pw;
  port::UserRecord* found = nullptr;
  int rc = port::GetPwNam(userName, &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr) {
    VORN_TRACE(TraceLevel::Error, "GetUid failed, could not get userinfo for user %s, error %lld",
               userName, rc);
    return -1;
  }
  VORN_TRACE(TraceLevel::Debug, "AddCredentials: Setting user %s ID as %lld in credentials",
             userName, found->uid);
  creds->set_uid(found->uid);

  // Room for one group is a probe: when the user has more, the call fails and sets count to the
  // number needed. A user in three groups leaves count at 3, and the second call fills a list of
  // that size.
  std::vector<uint32_t> groups(1);
  int count = 1;
  if (port::GetGroupList(userName, found->gid, groups.data(), &count) != 0 && count < 0) {
    VORN_TRACE(TraceLevel::Error, "Failed to get group information for user %s, Error: %s",
               userName, port::ErrnoString(errno));
  }
  if (count > 1) {
    groups.resize(static_cast<size_t>(count));
    if (port::GetGroupList(userName, found->gid, groups.data(), &count) == 0) {
      VORN_TRACE(TraceLevel::Debug, "Adding groups for user %s, numGroups: %lld", userName, count);
      for (int i = 0; i < count; ++i) creds->add_gids(groups[static_cast<size_t>(i)]);
    } else {
      VORN_TRACE(TraceLevel::Error, "Failed to get group information for user %s, Error: %s",
                 userName, port::ErrnoString(errno));
      // Leads into the fallback below, so the request still goes out with the user's primary
      // group.
      count = 0;
    }
  }
  // Covers a user with a single group as well as both kinds of failed group look-up: the list is
  // then just the primary gid from the user record.
  if (count <= 1) {
    creds->clear_gids();
    creds->add_gids(found->gid);
  }
  if (attr != nullptr) {
    attr->set_uid(found->uid);
    attr->set_gid(found->gid);
  }
  return 0;
}

// ---------------------------------------------------------------------------

std::string UidToUserName(uint32_t uid) { return LookUpUserName(uid, nullptr); }

std::string GidToGroupName(uint32_t gid) { return LookUpGroupName(gid, nullptr); }

std::string LookUpUserName(uint32_t uid, bool* settled) {
  return IdToName(uid, &g_UserBufSize, settled, [uid](char* buf, size_t len, const char** name) {
    port::UserRecord rec;
    port::UserRecord* res = nullptr;
    int rc = port::GetPwUid(uid, &rec, buf, len, &res);
    if (rc == 0 && res != nullptr) *name = res->name;
    return rc;
  });
}

std::string LookUpGroupName(uint32_t gid, bool* settled) {
  return IdToName(gid, &g_GroupBufSize, settled, [gid](char* buf, size_t len, const char** name) {
    port::GroupRecord rec;
    port::GroupRecord* res = nullptr;
    int rc = port::GetGrGid(gid, &rec, buf, len, &res);
    if (rc == 0 && res != nullptr) *name = res->name;
    return rc;
  });
}

// Looks an id up once and remembers the text, including a numeric fallback. Each string has its
// own allocation, so references returned earlier stay valid when the vector grows.
const std::string& IdNames::Find(Known* known, Lookup lookup, uint32_t id) {
  // Few distinct ids per listing: a linear walk beats hashing here.
  for (auto& k : *known) {
    if (k.first == id) return *k.second;
  }
  known->emplace_back(id, std::make_unique<std::string>(lookup(id)));
  return *known->back().second;
}

int GetUid(const char* userName, uint32_t* uid) {
  int rc = NameToId(userName, uid, &g_UserBufSize,
                    [userName](char* buf, size_t len, bool* found, uint32_t* id) {
                      port::UserRecord rec;
                      port::UserRecord* res = nullptr;
                      int r = port::GetPwNam(userName, &rec, buf, len, &res);
                      if (r == 0 && res != nullptr) {
                        *found = true;
                        *id = res->uid;
                      }
                      return r;
                    });
  // ErrRange is returned without a log entry; a null argument and an unknown name both arrive here
  // as ErrInvalid and are logged.
  if (rc != 0 && rc != ErrRange) {
    VORN_TRACE(TraceLevel::Error,
               "GetUid failed, could not get userinfo for user %s, error: %s(%lld)",
               userName ? userName : "(null)", port::ErrnoString(rc), rc);
  }
  return rc;
}

int GetGid(const char* groupName, uint32_t* gid) {
  int rc = NameToId(groupName, gid, &g_GroupBufSize,
                    [groupName](char* buf, size_t len, bool* found, uint32_t* id) {
                      port::GroupRecord rec;
                      port::GroupRecord* res = nullptr;
                      int r = port::GetGrNam(groupName, &rec, buf, len, &res);
                      if (r == 0 && res != nullptr) {
                        *found = true;
                        *id = res->gid;
                      }
                      return r;
                    });
  if (rc != 0 && rc != ErrRange) {
    VORN_TRACE(TraceLevel::Error,
               "GetGid failed, could not get groupinfo for group %s, error: %s(%lld)",
               groupName ? groupName : "(null)", port::ErrnoString(rc), rc);
  }
  return rc;
}

// ---------------------------------------------------------------------------

bool UserValidForOperation(const ImpersonationRights& rights, uint32_t uid, const char* userName) {
  // The checks run from the least demanding case on: no check required, then acting as the default
  // user, then a uid that has a name, and last the right to impersonate. With default uid 1000,
  // uid 1000 passes without a name, while uid 2000 needs both a name and impersonationEnabled.
  if (!rights.needsImpersonationCheck) {
    VORN_TRACE(TraceLevel::Debug, "UserValidForOperation: Impersonation check not required");
    return true;
  }
  const uint32_t defaultUid = DefaultUid();
  if (uid == defaultUid) {
    VORN_TRACE(TraceLevel::Debug,
               "UserValidForOperation: userID passed, %u, is the same as default userID %u; "
               "impersonation not in effect",
               uid, defaultUid);
    return true;
  }
  // Refused even when impersonation is enabled, as this test comes before the one on the right.
  if (userName == nullptr) {
    VORN_TRACE(TraceLevel::Error,
               "User %d is attempting to impersonate user %u but no user name was found for user "
               "ID %u",
               defaultUid, uid, uid);
    return false;
  }
  if (rights.impersonationEnabled) return true;
  VORN_TRACE(TraceLevel::Error,
             "User %d is attempting to impersonate user %d but impersonation is not enabled for "
             "%u.  Check your configuration to ensure that impersonation is enabled for %u",
             defaultUid, uid, defaultUid, defaultUid);
  return false;
}

namespace {
std::atomic<bool> g_ProcessImpersonation{false};
}  // namespace

// Release here pairs with the acquire in ProcessImpersonationEnabled: a thread that reads true
// also sees what the enabling thread wrote before this call.
void EnableProcessImpersonation() { g_ProcessImpersonation.store(true, std::memory_order_release); }

bool ProcessImpersonationEnabled() {
  return g_ProcessImpersonation.load(std::memory_order_acquire);
}

void FillRequestCreds(CredentialsMsg* creds) {
  // Without a user name this never fails: the thread's record or the
  // defaults always exist.
  AddCredentials(creds, nullptr, nullptr);
}

}  // namespace fs
}  // namespace vorn
