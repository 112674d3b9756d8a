// Who a request is made as: the process's default credentials, a thread's
// own user record, or a user named by the caller; the user and group name
// look-ups; and the check that lets a caller act as another uid.
//
// Default credentials are process-wide. They are published as an immutable
// snapshot: a writer builds a new one and swaps it in under a short lock,
// and a reader keeps the snapshot it took for as long as it needs it, so a
// replacement never frees what a reader holds. Any thread.
//
// A thread record (ThreadLocalUserInfo) belongs to its thread and is only
// touched by it; it overrides the defaults for every request the thread
// builds. The thread's storage frees the record's groups when the thread
// ends.
//
// What the client object does with these (it owns the rest):
//   - library start and every client construction: InitCreds();
//   - construction for a secure cluster, before fetching its ticket:
//     EnableProcessImpersonation();
//   - construction for a secure cluster, after fetching its ticket:
//     SetDefaultCredentialsFromTicket(ticket.user_creds());
//   - UserValidForOperation: calls the free function below with the
//     ImpersonationRights of that client (see there), never with the
//     process-wide flag;
//   - the flusher workers: a ScopedThreadUser around each send made on
//     behalf of a buffer's owner, when impersonation is enabled.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_CREDENTIALS_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_CREDENTIALS_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fs/proto/common.pb.h"
#include "fs/proto/security.pb.h"

namespace vorn {
namespace fs {

// ---------------------------------------------------------------------------
// Default credentials.

struct DefaultCredentials {
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t euid = 0;
  uint32_t egid = 0;
  std::vector<uint32_t> groups;  // sent in this order; the first is primary
};
using DefaultCredentialsPtr = std::shared_ptr<const DefaultCredentials>;

// The current snapshot; never null (before the first publication it is
// built from the process identity). Any thread.
DefaultCredentialsPtr GetDefaultCredentials();
// Shorthand for GetDefaultCredentials()->uid.
uint32_t DefaultUid();

// Replaces the snapshot; readers holding the old one keep it. Any thread.
void SetDefaultCredentials(DefaultCredentials creds);

// Defaults from an identity and its supplementary groups. When egid is not
// among the groups it is put first, and the former first group moves to
// the end (servers take the first group as the primary one).
DefaultCredentials MakeDefaultCredentials(uint32_t uid, uint32_t gid, uint32_t euid, uint32_t egid,
                                          std::vector<uint32_t> groups);

// Recomputes the defaults from the process (fs/common/port/userdb.h) and
// publishes them. Returns 0, or -1 when the process's groups cannot be read
// (the defaults stay as they were).
int InitCreds();

// Makes a secure cluster's ticket identity the default: uid and euid from
// the ticket; when it lists groups, gid and egid become its first and the
// groups its list. Returns 0, or ErrInvalid when it lists none (the uid is
// still replaced and the old groups stay).
int SetDefaultCredentialsFromTicket(const CredentialsMsg& userCreds);

// ---------------------------------------------------------------------------
// Thread user records.

// Layout kept as the thread storage holds it: 16 bytes.
struct ThreadLocalUserInfo {
  uint32_t uid_;
  uint32_t ngroups_;
  uint32_t* gids_;  // ngroups_ ids on the heap (new[]), owned; null when none
};

// The calling thread's record, or null when it has none.
ThreadLocalUserInfo* GetThreadLocalUserInfo();

// Makes the calling thread act as uid with the given groups (copied;
// gids may be null when count is 0). Returns 0, or ErrNoMemory when the
// thread's storage cannot be made (the thread keeps acting as before).
int SetThreadLocalUserInfo(uint32_t uid, const uint32_t* gids, uint32_t count);
// Tests: when set, SetThreadLocalUserInfo asks it first and, when it
// answers true, fails as when the thread's storage cannot be made (null:
// never).
using ThreadUserFaultFn = bool (*)();
void SetThreadUserFaultForTest(ThreadUserFaultFn fn);
// The same with the current default uid and groups.
int SetThreadLocalDefaultUserInfo();

// Saves the calling thread's record before it acts for `uid`: null when it
// has none, else a new record (the caller owns it until it hands it to
// Restore) with the thread's uid and count, and a copy of its groups unless
// the thread already acts as `uid` (then none are needed: Restore keeps
// what is there).
ThreadLocalUserInfo* SaveThreadLocalUserInfo(uint32_t uid);
// Puts back what Save returned and frees it. Null releases the thread's
// record altogether, so it acts as the defaults again. A saved uid equal to
// the record's current one changes nothing.
void RestoreThreadLocalUserInfo(ThreadLocalUserInfo* saved);

// Acts as another user for the life of the scope: save, set, and restore
// on destruction. For a worker that sends on behalf of a user captured when
// the work was queued. Calling thread only.
class ScopedThreadUser {
 public:
  ScopedThreadUser(uint32_t uid, const uint32_t* gids, uint32_t count);
  ~ScopedThreadUser();
  ScopedThreadUser(const ScopedThreadUser&) = delete;
  ScopedThreadUser& operator=(const ScopedThreadUser&) = delete;

  // 0, or the error of setting the record (the thread then acts as it did).
  int status() const { return status_; }

 private:
  ThreadLocalUserInfo* saved_;
  int status_;
};

// ---------------------------------------------------------------------------
// Filling a request's credentials.

// Clears creds and fills it: with a null user name from the calling
// thread's record when it acts for a uid other than the default one, else
// from the defaults; with a user name from that user's entry in the user
// database and its group list (its primary gid alone when the list cannot
// be had). With attr, also sets the owner uid and gid of an object being
// created. Returns 0, or -1 when the named user does not resolve: creds is
// then left empty and the caller must fail the operation with ErrInvalid
// without sending (an empty message would be read as uid 0). No user-database look-up
// without a user name.
int AddCredentials(CredentialsMsg* creds, const char* userName, SetattrMsg* attr);
// The calling thread's identity (its own user record, or the process's
// defaults), as the client core's CLDB requests carry it. Never fails.
void FillRequestCreds(CredentialsMsg* creds);

// ---------------------------------------------------------------------------
// Name look-ups. Buffers start at the largest size an earlier look-up
// needed and double on ERANGE up to 4 MiB.

// The sizes user and group look-ups start with; they only grow.
extern std::atomic<int32_t> g_UserBufSize;
extern std::atomic<int32_t> g_GroupBufSize;

// The user's or group's name; the id in decimal when it has none or its
// name needs 4 MiB or more.
std::string UidToUserName(uint32_t uid);
std::string GidToGroupName(uint32_t gid);
// The same, with *settled (may be null) false when the database failed
// (an error other than no entry), so that the decimal form stands for a
// failure rather than for an id without a name.
std::string LookUpUserName(uint32_t uid, bool* settled);
std::string LookUpGroupName(uint32_t gid, bool* settled);

// Owner and group names for one pass over many entries (a listing): each
// distinct id is looked up once, since a look-up costs several system calls
// and a directory's entries mostly share a few owners. One thread; the
// names returned stay valid while the object lives.
class IdNames {
 public:
  using Lookup = std::string (*)(uint32_t id);
  IdNames(Lookup user = UidToUserName, Lookup group = GidToGroupName)
      : userLookup_(user), groupLookup_(group) {}
  IdNames(const IdNames&) = delete;
  IdNames& operator=(const IdNames&) = delete;

  const std::string& User(uint32_t uid) { return Find(&users_, userLookup_, uid); }
  const std::string& Group(uint32_t gid) { return Find(&groups_, groupLookup_, gid); }

 private:
  using Known = std::vector<std::pair<uint32_t, std::unique_ptr<std::string>>>;
  static const std::string& Find(Known* known, Lookup lookup, uint32_t id);

  Lookup userLookup_;
  Lookup groupLookup_;
  Known users_;
  Known groups_;
};

// The id of a user or group name. Returns 0, ErrInvalid when there is no
// such name, ErrRange when the entry needs 4 MiB or more, or the look-up's
// error.
int GetUid(const char* userName, uint32_t* uid);
int GetGid(const char* groupName, uint32_t* gid);

// ---------------------------------------------------------------------------
// Acting as another uid.

// What one client object knows about its own cluster for this decision.
struct ImpersonationRights {
  // The client's cluster runs without security, so no server checks a
  // ticket's right to act for others.
  bool needsImpersonationCheck;
  // This client may act for other named users on its cluster. Today only a
  // client of a secure cluster may, so the client object passes its own
  // secure_ here; never a process-wide flag that another client set.
  bool impersonationEnabled;
};

// Whether the calling thread may act as uid (userName: its name, or null
// when none is known) on the client described by `rights`. Logs a refusal.
bool UserValidForOperation(const ImpersonationRights& rights, uint32_t uid, const char* userName);

// Set for the rest of the process once a client of a secure cluster has
// been made. The Java layer reads it to decide whether a Java user object
// asks for anything at all: without it every such object stands for the
// process user. It grants no right: on each client, UserValidForOperation
// with that client's own rights decides. Any thread.
void EnableProcessImpersonation();
bool ProcessImpersonationEnabled();

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_CREDENTIALS_H_
