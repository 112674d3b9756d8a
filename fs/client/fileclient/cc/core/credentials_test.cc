// Which identity a request carries (thread record, defaults or a named user),
// the save/set/restore of a worker thread's record, the default snapshot
// under concurrent replacement, name look-ups against the real user
// database, and the impersonation decision.
#include "fs/client/fileclient/cc/core/credentials.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/userdb.h"

namespace vorn {
namespace fs {
namespace {

// Pins the process-wide defaults to uid 5000 with groups 50, 51 and 52 and clears the calling
// thread's record, so that expectations can tell by number whether an identity came from a record,
// the defaults or a named user. The credential tests then set a record or publish a snapshot, let
// AddCredentials build a message, and compare its uid and ordered gids. Worker cases run on fresh
// threads because a record belongs to one thread while the defaults are shared. Look-up tests use
// the machine's own user database and rely on root having id 0. Refusal messages are checked in
// child processes, and IdNames runs with counting look-ups as well as its default ones.
constexpr uint32_t kDefUid = 5000;
constexpr uint32_t kDefGid = 50;
// The order matters, since tests compare whole vectors. kDefGid is already in the list, so
// MakeDefaultCredentials leaves it as written.
const std::vector<uint32_t> kDefGroups = {50, 51, 52};
// Nothing depends on this id being absent from the database: the test that uses it only asks for a
// non-empty name.
constexpr uint32_t kUnknownUid = 4000000;
// Must be neither a user nor a group on the machine. RefusalsAreLoggedWithTheirMessages spells the
// same text inside its patterns, so change them together.
const char kUnknownName[] = "no-such-user-for-credentials-test";

// Keeps the message's order, so comparing with a plain vector also checks which group is sent
// first.
std::vector<uint32_t> Gids(const CredentialsMsg& m) { return {m.gids().begin(), m.gids().end()}; }

// Tests the pointer rather than the count, because a record made by Save can have a null gids_
// beside a non-zero ngroups_.
std::vector<uint32_t> RecordGroups(const ThreadLocalUserInfo* r) {
  return r->gids_ ? std::vector<uint32_t>(r->gids_, r->gids_ + r->ngroups_)
                  : std::vector<uint32_t>();
}

// Fixed defaults for the test, the process's put back afterwards; every
// test starts and ends without a thread record.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Holding the shared pointer keeps the process's own snapshot alive however often a test
    // replaces the defaults.
    saved_ = GetDefaultCredentials();
    SetDefaultCredentials(MakeDefaultCredentials(kDefUid, kDefGid, kDefUid, kDefGid, kDefGroups));
    // Tests share one thread, so a record left by earlier code would otherwise override the
    // defaults set above.
    RestoreThreadLocalUserInfo(nullptr);
  }
  void TearDown() override {
    RestoreThreadLocalUserInfo(nullptr);
    SetDefaultCredentials(*saved_);
  }
  DefaultCredentialsPtr saved_;
};

// Covers the choice between record and defaults. A record for 6001 with groups {60, 61} is sent as
// it stands and gives owner gid 60, while a record for 5000 with {7, 8} is passed over and the
// default groups 50, 51, 52 go out.
TEST_F(CredentialsTest, RequestCarriesThreadRecordOnlyForAnotherUid) {
  struct Case {
    const char* what;
    // When false the thread has no record, and the row's uid and groups are not used.
    bool record;
    uint32_t uid;
    std::vector<uint32_t> groups;
    uint32_t wantUid;
    std::vector<uint32_t> wantGids;
    // The first gid sent, or the default gid when none is sent: 6002 without groups expects 50.
    uint32_t wantOwnerGid;
  } cases[] = {
      {"no record: the defaults", false, 0, {}, kDefUid, kDefGroups, kDefGid},
      {"a record of the default uid sends the default groups",
       true,
       kDefUid,
       {7, 8},
       kDefUid,
       kDefGroups,
       kDefGid},
      {"a record of another uid sends its own groups", true, 6001, {60, 61}, 6001, {60, 61}, 60},
      {"a record of uid 0 is another uid too", true, 0, {0}, 0, {0}, 0},
      {"a record without groups owns what it creates with the default gid",
       true,
       6002,
       {},
       6002,
       {},
       kDefGid},
  };
  for (const Case& c : cases) {
    RestoreThreadLocalUserInfo(nullptr);
    if (c.record) {
      // data() of an empty vector may be null, which the call accepts because the count is then 0.
      ASSERT_EQ(SetThreadLocalUserInfo(c.uid, c.groups.data(), uint32_t(c.groups.size())), 0);
    }
    CredentialsMsg creds;
    creds.set_uid(1);  // stale content must not survive
    creds.add_gids(999);
    SetattrMsg attr;
    ASSERT_EQ(AddCredentials(&creds, nullptr, &attr), 0) << c.what;
    EXPECT_EQ(creds.uid(), c.wantUid) << c.what;
    // An unset uid also reads as 0, so only has_uid proves that the row for uid 0 really wrote
    // one.
    EXPECT_TRUE(creds.has_uid()) << c.what;
    EXPECT_EQ(Gids(creds), c.wantGids) << c.what;
    EXPECT_EQ(attr.uid(), c.wantUid) << c.what;
    EXPECT_EQ(attr.gid(), c.wantOwnerGid) << c.what;
    CredentialsMsg plain;
    ASSERT_EQ(AddCredentials(&plain, nullptr, nullptr), 0) << c.what;
    // Equal bytes show that asking for owner attributes does not alter the credentials, and that
    // the stale uid and gid left no trace.
    EXPECT_EQ(plain.SerializeAsString(), creds.SerializeAsString()) << c.what;
  }
}

TEST_F(CredentialsTest, NamedUserComesFromTheUserDatabase) {
  CredentialsMsg creds;
  SetattrMsg attr;
  ASSERT_EQ(SetThreadLocalUserInfo(6001, nullptr, 0), 0);  // a name wins over the record
  ASSERT_EQ(AddCredentials(&creds, "root", &attr), 0);
  EXPECT_EQ(creds.uid(), 0u);
  ASSERT_GE(creds.gids_size(), 1);
  EXPECT_EQ(attr.uid(), 0u);
  EXPECT_EQ(attr.gid(), 0u);
  bool hasPrimary = false;
  // Only membership is checked, not position: gid 0 may stand anywhere in root's group list.
  for (uint32_t g : creds.gids()) hasPrimary |= g == 0;
  EXPECT_TRUE(hasPrimary);
}

TEST_F(CredentialsTest, UnknownNamedUserFailsWithEmptyCredentials) {
  // An empty message would be read as uid 0 by a server: the caller must
  // see the failure, and nothing that looks like an identity may remain.
  CredentialsMsg creds;
  // Gives the failing call an identity to clear, so empty fields afterwards mean they were erased.
  creds.set_uid(kDefUid);
  creds.add_gids(kDefGid);
  SetattrMsg attr;
  // An unrelated field, set to show that a failed look-up leaves the rest of attr as it was.
  attr.set_mode(0644);
  EXPECT_EQ(AddCredentials(&creds, kUnknownName, &attr), -1);
  EXPECT_FALSE(creds.has_uid());
  EXPECT_EQ(creds.gids_size(), 0);
  EXPECT_FALSE(attr.has_uid());
  EXPECT_FALSE(attr.has_gid());
  EXPECT_EQ(attr.mode(), 0644u);
}

// Runs fn on a fresh thread (a flusher worker in miniature) and waits.
template <typename Fn>
void OnWorker(Fn fn) {
  // A new thread starts without a record. A fatal ASSERT inside fn leaves only fn, so the test
  // body goes on after the join with the failure recorded.
  std::thread t(fn);
  t.join();
}

// The uids differ, so the save copies the groups {70, 71, 72}. The destructor must bring back the
// uid, the count and the list after the inner scope ran as 8000 with {80}.
TEST_F(CredentialsTest, WorkerActsForBufferOwnerAndGetsItsOwnUserBack) {
  OnWorker([] {
    const std::vector<uint32_t> a = {70, 71, 72};
    const std::vector<uint32_t> b = {80};
    ASSERT_EQ(SetThreadLocalUserInfo(7000, a.data(), uint32_t(a.size())), 0);
    {
      ScopedThreadUser as(8000, b.data(), uint32_t(b.size()));
      ASSERT_EQ(as.status(), 0);
      CredentialsMsg creds;
      ASSERT_EQ(AddCredentials(&creds, nullptr, nullptr), 0);
      EXPECT_EQ(creds.uid(), 8000u);
      EXPECT_EQ(Gids(creds), b);
    }
    const ThreadLocalUserInfo* rec = GetThreadLocalUserInfo();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->uid_, 7000u);
    EXPECT_EQ(rec->ngroups_, 3u);
    EXPECT_EQ(RecordGroups(rec), a);
    CredentialsMsg creds;
    ASSERT_EQ(AddCredentials(&creds, nullptr, nullptr), 0);
    EXPECT_EQ(creds.uid(), 7000u);
    EXPECT_EQ(Gids(creds), a);
    // The thread ends holding a record: its storage frees the groups.
  });
}

// With no record to save, the saved pointer is null and the destructor releases the record
// altogether. The next request then falls back to the defaults, which this thread shares with the
// one that ran SetUp.
TEST_F(CredentialsTest, WorkerWithoutRecordHasNoneAfterwards) {
  OnWorker([] {
    const std::vector<uint32_t> b = {80, 81};
    {
      ScopedThreadUser as(8000, b.data(), uint32_t(b.size()));
      EXPECT_NE(GetThreadLocalUserInfo(), nullptr);
    }
    EXPECT_EQ(GetThreadLocalUserInfo(), nullptr);
    CredentialsMsg creds;
    ASSERT_EQ(AddCredentials(&creds, nullptr, nullptr), 0);
    EXPECT_EQ(creds.uid(), kDefUid);
    EXPECT_EQ(Gids(creds), kDefGroups);
  });
}

// The first half saves for 7000 and sets 7000 again with {90, 91}; the restore sees equal uids and
// leaves the new groups in place.
TEST_F(CredentialsTest, SaveForTheThreadsOwnUidKeepsWhatTheSetMade) {
  const std::vector<uint32_t> first = {70};
  const std::vector<uint32_t> second = {90, 91};
  ASSERT_EQ(SetThreadLocalUserInfo(7000, first.data(), 1), 0);
  ThreadLocalUserInfo* saved = SaveThreadLocalUserInfo(7000);
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(saved->uid_, 7000u);
  EXPECT_EQ(saved->gids_, nullptr) << "nothing to give back for the same uid";
  ASSERT_EQ(SetThreadLocalUserInfo(7000, second.data(), 2), 0);
  // Restore frees the saved record, so the pointer must not be read again until it is assigned
  // anew.
  RestoreThreadLocalUserInfo(saved);
  const ThreadLocalUserInfo* rec = GetThreadLocalUserInfo();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->uid_, 7000u);
  EXPECT_EQ(RecordGroups(rec), second);

  // Saved for the same uid but set to another: the restore brings the uid
  // back without a group list it never had.
  saved = SaveThreadLocalUserInfo(7000);
  // The record now differs from the saved uid, so this restore does real work. Save noted two
  // groups but copied none, hence the count must come back as 0: a count of 2 with a null list
  // would send readers through a null pointer.
  ASSERT_EQ(SetThreadLocalUserInfo(7100, first.data(), 1), 0);
  RestoreThreadLocalUserInfo(saved);
  rec = GetThreadLocalUserInfo();
  EXPECT_EQ(rec->uid_, 7000u);
  EXPECT_EQ(rec->ngroups_, 0u);
  EXPECT_EQ(rec->gids_, nullptr);
}

TEST_F(CredentialsTest, SetDefaultUserInfoCopiesTheDefaults) {
  ASSERT_EQ(SetThreadLocalDefaultUserInfo(), 0);
  const ThreadLocalUserInfo* rec = GetThreadLocalUserInfo();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->uid_, kDefUid);
  EXPECT_EQ(RecordGroups(rec), kDefGroups);
}

// A missing egid takes the first place and the displaced group goes to the end, not to second
// place: {10, 20, 30} with 40 becomes {40, 20, 30, 10}. An egid already present, such as 20, is
// not moved to the front.
TEST(DefaultCredentialsTest, EffectiveGidMissingFromGroupsGoesFirst) {
  struct Case {
    std::vector<uint32_t> groups;
    uint32_t egid;
    std::vector<uint32_t> want;
  } cases[] = {
      {{10, 20, 30}, 20, {10, 20, 30}},
      {{10, 20, 30}, 40, {40, 20, 30, 10}},
      {{10}, 40, {40, 10}},
      {{}, 40, {40}},
  };
  for (const Case& c : cases) {
    // Distinct numbers for uid, gid and euid make a mix-up of the arguments show.
    DefaultCredentials d = MakeDefaultCredentials(1, 2, 3, c.egid, c.groups);
    EXPECT_EQ(d.groups, c.want) << "egid " << c.egid;
    EXPECT_EQ(d.uid, 1u);
    EXPECT_EQ(d.gid, 2u);
    EXPECT_EQ(d.euid, 3u);
    EXPECT_EQ(d.egid, c.egid);
  }
}

// Replaces the fixture's fixed defaults with the real process identity; TearDown puts the saved
// snapshot back.
TEST_F(CredentialsTest, InitCredsTakesTheProcessIdentity) {
  ASSERT_EQ(InitCreds(), 0);
  DefaultCredentialsPtr d = GetDefaultCredentials();
  EXPECT_EQ(d->uid, port::GetUid());
  EXPECT_EQ(d->gid, port::GetGid());
  EXPECT_EQ(d->egid, port::GetEgid());
  bool hasEgid = false;
  // The egid is not necessarily first, since a list that already contains it keeps its order.
  for (uint32_t g : d->groups) hasEgid |= g == d->egid;
  EXPECT_TRUE(hasEgid);
}

TEST_F(CredentialsTest, TicketIdentityReplacesTheDefaults) {
  CredentialsMsg ticket;
  ticket.set_uid(9000);
  ticket.add_gids(90);
  ticket.add_gids(91);
  EXPECT_EQ(SetDefaultCredentialsFromTicket(ticket), 0);
  DefaultCredentialsPtr d = GetDefaultCredentials();
  EXPECT_EQ(d->uid, 9000u);
  EXPECT_EQ(d->euid, 9000u);
  EXPECT_EQ(d->gid, 90u);
  EXPECT_EQ(d->egid, 90u);
  EXPECT_EQ(d->groups, (std::vector<uint32_t>{90, 91}));

  // A ticket without groups reports an error yet still changes the defaults: the uid becomes 9100
  // while gid 90 and groups {90, 91} remain from the ticket before.
  CredentialsMsg noGroups;
  noGroups.set_uid(9100);
  EXPECT_EQ(SetDefaultCredentialsFromTicket(noGroups), ErrInvalid);
  // The snapshot taken earlier is immutable and still shows 9000, so a new one is needed to see
  // the change.
  d = GetDefaultCredentials();
  EXPECT_EQ(d->uid, 9100u);
  EXPECT_EQ(d->gid, 90u);
  EXPECT_EQ(d->groups, (std::vector<uint32_t>{90, 91}));
}

TEST_F(CredentialsTest, ReadersSeeWholeSnapshotsWhileDefaultsAreReplaced) {
  // Two identities whose uid and groups are tied together; a reader that
  // mixed them, or read a freed group list, shows the fault.
  const DefaultCredentials one = MakeDefaultCredentials(1001, 11, 1001, 11, {11, 12});
  // The lists differ in length, so a count from one identity paired with the other's ids would
  // fail the comparison.
  const DefaultCredentials two = MakeDefaultCredentials(2002, 21, 2002, 21, {21, 22, 23, 24});
  DefaultCredentialsPtr held = GetDefaultCredentials();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    // These threads have no record, so each AddCredentials call reads the current defaults.
    readers.emplace_back([&] {
      for (int i = 0; i < 20000 && !stop.load(); ++i) {
        CredentialsMsg m;
        if (AddCredentials(&m, nullptr, nullptr) != 0) ++bad;
        std::vector<uint32_t> g = Gids(m);
        // The fixture's identity is accepted too, because a reader may run before the first
        // replacement.
        bool ok = (m.uid() == 1001 && g == one.groups) || (m.uid() == 2002 && g == two.groups) ||
                  (m.uid() == kDefUid && g == kDefGroups);
        if (!ok) ++bad;
      }
    });
  }
  // Even rounds publish two and odd rounds one, so every round changes the identity.
  for (int i = 0; i < 2000; ++i) SetDefaultCredentials(i % 2 ? one : two);
  stop.store(true);
  // Joining comes before the count is read and before the locals captured by reference go out of
  // scope.
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // A snapshot taken before every replacement is still whole.
  EXPECT_EQ(held->uid, kDefUid);
  EXPECT_EQ(held->groups, kDefGroups);
}

TEST(NameLookupTest, NamesAndIdsFromTheUserDatabase) {
  EXPECT_EQ(UidToUserName(0), "root");
  EXPECT_EQ(GidToGroupName(0), "root");
  // A non-zero start value proves that the 0 found afterwards was written by the look-up.
  uint32_t id = 77;
  EXPECT_EQ(GetUid("root", &id), 0);
  EXPECT_EQ(id, 0u);
  id = 77;
  EXPECT_EQ(GetGid("root", &id), 0);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(GetUid(kUnknownName, &id), ErrInvalid);
  EXPECT_EQ(GetGid(kUnknownName, &id), ErrInvalid);
  EXPECT_EQ(GetUid(nullptr, &id), ErrInvalid);
  // An id without an entry still gets a printable name.
  EXPECT_FALSE(UidToUserName(kUnknownUid).empty());
}

TEST(NameLookupTest, BufferGrowsUntilTheNameFitsAndStaysGrown) {
  // The sizes are process-wide, so they are noted here and put back at the end; otherwise later
  // look-ups would start from the tiny values.
  const int32_t userSize = g_UserBufSize.load();
  const int32_t groupSize = g_GroupBufSize.load();
  g_UserBufSize = 1;
  g_GroupBufSize = 2;
  EXPECT_EQ(UidToUserName(0), "root");
  EXPECT_EQ(g_UserBufSize.load(), 8) << "1, 2, 4, then 8 holds \"root\" and its NUL";
  uint32_t id = 77;
  EXPECT_EQ(GetGid("root", &id), 0);
  EXPECT_EQ(id, 0u);
  // Starting at 2, the size doubles to 4 and then 8, as "root" with its NUL takes 5 bytes. The
  // look-up by gid below starts from that 8.
  EXPECT_EQ(g_GroupBufSize.load(), 8);
  EXPECT_EQ(GidToGroupName(0), "root");
  EXPECT_EQ(g_GroupBufSize.load(), 8) << "sizes only grow";
  g_UserBufSize = userSize;
  g_GroupBufSize = groupSize;
}

// Without the check any uid passes, even unnamed. With it, the default uid passes, and another uid
// needs both a name and impersonation enabled: {true, true} accepts 6001 as "someone" but refuses
// it without a name.
TEST_F(CredentialsTest, ImpersonationIsDecidedByTheClientsOwnCluster) {
  // The values follow the field order: needsImpersonationCheck, then impersonationEnabled.
  const ImpersonationRights secure{false, true};
  const ImpersonationRights nonSecure{true, false};
  // A non-secure client's rights stay its own, whatever other clients of
  // the process are: no row gives it impersonation.
  struct Case {
    const char* what;
    ImpersonationRights rights;
    uint32_t uid;
    const char* name;
    bool want;
  } cases[] = {
      {"secure: any uid", secure, 6001, nullptr, true},
      {"secure: a named uid", secure, 6001, "someone", true},
      {"non-secure: the default uid", nonSecure, kDefUid, nullptr, true},
      {"non-secure: another uid without a name", nonSecure, 6001, nullptr, false},
      {"non-secure: another named uid", nonSecure, 6001, "someone", false},
      {"non-secure: root by name", nonSecure, 0, "root", false},
      {"impersonation enabled for this client: a named uid", {true, true}, 6001, "someone", true},
      {"impersonation enabled for this client: still needs a name",
       {true, true},
       6001,
       nullptr,
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UserValidForOperation(c.rights, c.uid, c.name), c.want) << c.what;
  }
  // A refusal leaves the thread's record alone.
  ASSERT_EQ(SetThreadLocalUserInfo(7000, nullptr, 0), 0);
  EXPECT_FALSE(UserValidForOperation(nonSecure, 6001, "someone"));
  EXPECT_EQ(GetThreadLocalUserInfo()->uid_, 7000u);
}

// Runs fn in a child whose trace goes to standard error at once, so the
// parent's trace stays unbound.
void TraceInChild(const std::function<void()>& fn) {
  // Exit code 2 fails the caller's expectation of 0, so a trace that cannot start is not taken for
  // a pass.
  if (g_GTrace.Init(true) != 0) _exit(2);
  g_GTrace.SetContinuousMode(1);
  ModuleInfo[TraceModule::Client].level = TraceLevel::Error;
  fn();
  // _exit does not flush stdio buffers, so without this a buffered message could be lost before
  // the parent matches it.
  fflush(stderr);
  _exit(0);
}

// The patterns are regular expressions searched for in the child's standard error, hence the
// escaped dots and parentheses. The 5000 in them is the fixture's default uid. The last two rows
// have the same rights and differ only in the name, which shows that a missing name is reported
// ahead of disabled impersonation.
TEST_F(CredentialsTest, RefusalsAreLoggedWithTheirMessages) {
  struct Case {
    std::function<void()> fn;
    const char* pattern;
  } cases[] = {
      {[] {
         CredentialsMsg m;
         AddCredentials(&m, kUnknownName, nullptr);
       },
       "GetUid failed, could not get userinfo for user no-such-user-for-credentials-test, error 0"},
      {[] {
         uint32_t id;
         GetUid(kUnknownName, &id);
       },
       "GetUid failed, could not get userinfo for user no-such-user-for-credentials-test, "
       "error: .*\\(22\\)"},
      {[] {
         UserValidForOperation({true, false}, 6001, nullptr);
       },
       "User 5000 is attempting to impersonate user 6001 but no user name was found for user ID "
       "6001"},
      {[] {
         UserValidForOperation({true, false}, 6001, "someone");
       },
       "User 5000 is attempting to impersonate user 6001 but impersonation is not enabled for "
       "5000\\.  Check your configuration to ensure that impersonation is enabled for 5000"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(TraceInChild(c.fn), ::testing::ExitedWithCode(0), c.pattern);
  }
}

}  // namespace
}  // namespace fs
}  // namespace vorn

namespace {
// Globals, because IdNames takes plain function pointers and a lambda with captures could not be
// passed.
std::vector<uint32_t> g_UserLookups;
std::vector<uint32_t> g_GroupLookups;
// The prefix differs from that of CountedGroup, so id 5 gives "u5" or "g5" and a mix-up of the two
// tables is visible.
std::string CountedUser(uint32_t id) {
  g_UserLookups.push_back(id);
  return "u" + std::to_string(id);
}
std::string CountedGroup(uint32_t id) {
  g_GroupLookups.push_back(id);
  return "g" + std::to_string(id);
}
}  // namespace

TEST(IdNamesTest, EachDistinctIdIsLookedUpOnceAndNamesStayValid) {
  g_UserLookups.clear();
  g_GroupLookups.clear();
  vorn::fs::IdNames ids(CountedUser, CountedGroup);
  // This reference is kept while six more ids are added. It survives growth of the table because
  // each name sits in its own heap string, and only the pointers move.
  const std::string& first = ids.User(5);
  const uint32_t uids[] = {5, 7, 5, 0, 7, 5, 9, 10, 11, 12};
  for (uint32_t u : uids) EXPECT_EQ(ids.User(u), "u" + std::to_string(u));
  for (uint32_t g : {5u, 5u, 6u}) EXPECT_EQ(ids.Group(g), "g" + std::to_string(g));
  EXPECT_EQ(first, "u5");  // still valid after more names were added
  // Ten further calls add six new ids to the first 5, giving seven look-ups in order of first use.
  // Id 0 is cached like the others.
  EXPECT_EQ(g_UserLookups, (std::vector<uint32_t>{5, 7, 0, 9, 10, 11, 12}));
  EXPECT_EQ(g_GroupLookups, (std::vector<uint32_t>{5, 6}));
}

// Holds whether or not an id has an entry on this machine, since both sides fall back to the same
// decimal form.
TEST(IdNamesTest, DefaultLookupsGiveTheSameNamesAsTheDirectOnes) {
  vorn::fs::IdNames ids;
  for (uint32_t id : {0u, 1u, 65534u, 4000000u}) {
    EXPECT_EQ(ids.User(id), vorn::fs::UidToUserName(id));
    EXPECT_EQ(ids.Group(id), vorn::fs::GidToGroupName(id));
  }
}
