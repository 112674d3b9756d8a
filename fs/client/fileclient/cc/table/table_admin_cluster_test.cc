// Opening and creating tables, their families and attributes, and tablet
// administration against the mini cluster: what the client sends is read
// back from the server's request log.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/table/cell_row.h"
#include "fs/client/fileclient/cc/core/cluster_testutil.h"
#include "fs/client/fileclient/cc/table/putbuffer.h"
#include "fs/client/fileclient/cc/table/scanner.h"
#include "fs/client/fileclient/cc/table/schema_cache.h"
#include "fs/client/fileclient/cc/table/table_admin.h"
#include "fs/client/fileclient/cc/table/tablecluster_testutil.h"
#include "fs/common/errors.h"
#include "fs/proto/fileserver.pb.h"
#include "testing/testutil/held_call.h"

namespace vorn {
namespace fs {
namespace {

using minicluster::FaultAction;
using tablecluster::RootFid;

// Runs table opening, creation, schema changes and tablet administration against the fixture's
// cluster, then checks both the results and the requests that went out. A typical test notes the
// log's last sequence number, makes a call, and reads back the requests logged after that number,
// so earlier traffic does not count. Errors that are hard to provoke are injected as faults before
// the call, and replies are held back where a race has to be forced. Objects are created under the
// root and named after the running test. Handles returned by an open are closed again by the test
// that holds them.
class TableAdminTest : public tablecluster::ClusterFixture {
 protected:
  // A fatal failure in the base SetUp only returns from that function, so it has to be looked for
  // here before client_ is used. Taking the running test's name as the object name keeps the tests
  // of this suite from asking for the same path.
  void SetUp() override {
    ClusterFixture::SetUp();
    if (HasFatalFailure()) return;
    root_ = RootFid(client_);
    name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // Creates /name_ with one tablet and opens it.
  Inode* CreateAndOpen() {
    // The helper returns a value, so the ASSERT macros, which return void, cannot be used in it.
    // Failures are recorded with EXPECT and execution goes on, which is why callers still check
    // the returned handle for null.
    FidMsg fid;
    EXPECT_EQ(
        CreateTable(client_, name_.c_str(), root_, nullptr, 0644, TableAttr(), TableAces(), &fid),
        0);
    std::string trail;
    // Starting at -1 means the check for 0 below passes only if OpenTable really wrote the result.
    int err = -1;
    Inode* t = OpenTable(client_, ("/" + name_).c_str(), &trail, &err);
    EXPECT_EQ(err, 0);
    return t;
  }

  // Lists from the first tablet, since the start key is empty. The limit of 50 is far above the
  // one to three tablets the tables here have, so a single listing covers a whole table. The
  // descriptors are copied out of the response and stay valid after it is gone.
  std::vector<TabletDesc> Tablets(Inode* t) {
    TabletLookupResponse resp;
    EXPECT_EQ(GetTablets(client_, t, KeyBuf(), 50, &resp), 0);
    return std::vector<TabletDesc>(resp.tablets().begin(), resp.tablets().end());
  }

  FidMsg root_;
  std::string name_;
};

// Covers two existing objects that are not tables, a name that does not exist, and then a real
// table. The first two must give ErrInvalid and the missing one ErrNoEntry, so a caller can tell a
// wrong type from an absent path.
TEST_F(TableAdminTest, OpenTableRefusesWhatIsNotATable) {
  FidMsg dir;
  ASSERT_EQ(client_->Mkdir(root_, name_ + "d", 0, 0755, &dir, false, 0, nullptr, nullptr), 0);
  FileAttr kv;
  kv.mode = 0644;
  ASSERT_EQ(client_->CreateKvstore(root_, (name_ + "kv").c_str(), kv), 0);
  struct Case {
    std::string path;
    int err;
  } cases[] = {
      {"/" + name_ + "d", ErrInvalid},
      {"/" + name_ + "kv", ErrInvalid},
      {"/" + name_ + "missing", ErrNoEntry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string trail;
    // Starts as success, so a failed open that forgot to set the error would be caught.
    int err = 0;
    EXPECT_EQ(OpenTable(client_, c.path.c_str(), &trail, &err), nullptr);
    EXPECT_EQ(err, c.err);
  }
  // A table opens with its path and a loaded schema; two opens share the
  // one inode.
  Inode* t = CreateAndOpen();
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->path(), ("/" + name_).c_str());
  std::string trail;
  int err = -1;
  // The second open must return the same pointer and raise the count from 1 to 2. Each open holds
  // a reference of its own, so two closes are needed below.
  Inode* again = OpenTable(client_, ("/" + name_).c_str(), &trail, &err);
  EXPECT_EQ(again, t);
  EXPECT_EQ(t->refs(), 2u);
  CloseTable(client_, again);
  CloseTable(client_, t);
}

// A cached look-up whose inode went stale: Getattr answers 116 once and
// the path is walked again without the caller seeing it.
TEST_F(TableAdminTest, StaleCachedLookupIsWalkedAgain) {
  Inode* t = CreateAndOpen();
  ASSERT_NE(t, nullptr);
  // Copied while the handle is still held; the fid is needed after the close to invalidate the
  // inode and to compare with the reopened table.
  const FidMsg fid = t->primaryFid();
  CloseTable(client_, t);
  client_->InvalidateInode(fid);  // the path stays cached, its attributes go
  ASSERT_EQ(Log().Fault(kFileServerProg, GetattrProc, FaultAction::kStatus, ErrStale), 0);
  const uint64_t since = Log().LastSeq();
  std::string trail;
  int err = -1;
  t = OpenTable(client_, ("/" + name_).c_str(), &trail, &err);
  ASSERT_NE(t, nullptr) << err;
  EXPECT_EQ(t->primaryFid().cinum(), fid.cinum());
  // The one Getattr is the call that got the injected stale answer. The retry shows up as a path
  // walk instead, so a second Getattr here would mean the cached path had been used again.
  EXPECT_EQ(Log().Count(kFileServerProg, GetattrProc, since), 1);
  EXPECT_GE(Log().Count(kFileServerProg, PathWalkPlusProc, since), 1);
  CloseTable(client_, t);
}

// A change of the table by this client while the reply its open takes the
// attributes from is on the way: the server keeps that reply until the
// change is done, and the opened table shows the change.
TEST_F(TableAdminTest, OpenTableKeepsAChangeThatOvertookItsReply) {
  // An open can take its attributes from two replies: the path walk when nothing is cached, or a
  // separate Getattr when only the path is. Each case holds back one of them.
  const struct {
    const char* what;
    uint32_t proc;
  } cases[] = {{"walk", PathWalkPlusProc}, {"fetch", GetattrProc}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Each case has its own table, so the walk case starts with a path that no earlier open has
    // cached.
    const std::string name = name_ + k.what;
    const std::string path = "/" + name;
    FidMsg fid;
    ASSERT_EQ(
        CreateTable(client_, name.c_str(), root_, nullptr, 0644, TableAttr(), TableAces(), &fid),
        0);
    std::string trail;
    int err = -1;
    if (k.proc == GetattrProc) {
      // The path stays cached, its attributes go: the open fetches them.
      Inode* t = OpenTable(client_, path.c_str(), &trail, &err);
      ASSERT_NE(t, nullptr) << err;
      CloseTable(client_, t);
      client_->InvalidateInode(fid);
    }
    Inode* opened = nullptr;
    // The first function makes the call whose reply is held, the second makes the change that
    // overtakes it. When both are done, the open has finished with a reply that was produced
    // before the change.
    testutil::WithCallHeld(
        mc_, tablecluster::kServer, kFileServerProg, k.proc, FaultAction::kHoldReply,
        [&] {
          opened = OpenTable(client_, path.c_str(), &trail, &err);
          EXPECT_EQ(err, 0);
        },
        [&] {
          FileAttr set;
          set.set_mask = kSetMode;
          set.mode = 0600;
          EXPECT_EQ(client_->Setattr(fid, set), 0);
        });
    ASSERT_NE(opened, nullptr);
    // The table was created with 0644 and changed to 0600, so an open that let the late reply
    // overwrite the newer attributes would show 0644. The mask leaves only the permission bits,
    // without the file type.
    FileAttr seen;
    client_->inodeTable()->CopyAttr(opened, &seen);
    EXPECT_EQ(seen.mode & 07777, 0600u);
    CloseTable(client_, opened);
  }
}

// An open whose walk was answered before this client removed the table and
// made another at its path holds the new table, never the removed one.
TEST_F(TableAdminTest, AnOpenOlderThanItsOwnClientsRemovalOpensTheNewTable) {
  const std::string path = "/" + name_;
  // Both fids are kept because the two tables share one path; only the fids can show which of them
  // the open ended up with.
  FidMsg old, made;
  ASSERT_EQ(
      CreateTable(client_, name_.c_str(), root_, nullptr, 0644, TableAttr(), TableAces(), &old),
      0);
  std::string trail;
  int err = -1;
  Inode* opened = nullptr;
  testutil::WithCallHeld(
      mc_, tablecluster::kServer, kFileServerProg, PathWalkPlusProc, FaultAction::kHoldReply,
      [&] { opened = OpenTable(client_, path.c_str(), &trail, &err); },
      [&] {
        // What the remove native does: the fid at the name is known.
        ASSERT_EQ(client_->Unlink(root_, name_, &old), 0);
        const char* paths[] = {path.c_str()};
        // Unlink was given the directory and name, while this cache is addressed by full path, so
        // the path's entry is dropped separately before the new table takes its place.
        client_->RemoveFromFidcache(1, paths);
        ASSERT_EQ(CreateTable(client_, name_.c_str(), root_, nullptr, 0644, TableAttr(),
                              TableAces(), &made),
                  0);
      });
  ASSERT_NE(opened, nullptr) << err;
  // Makes sure that uniq tells the two tables apart. Without this, the comparisons below could
  // also hold for the removed table.
  EXPECT_NE(made.uniq(), old.uniq());
  EXPECT_EQ(opened->primaryFid().cinum(), made.cinum());
  EXPECT_EQ(opened->primaryFid().uniq(), made.uniq());
  CloseTable(client_, opened);
}

// The walk meets a link that leads into another cluster and cannot go on. The trail is the link's
// target plus the part of the path not yet walked: "/vorn/elsewhere/data" and "/t" give
// "/vorn/elsewhere/data/t".
TEST_F(TableAdminTest, PathIntoAnotherClusterHandsBackTheTrail) {
  ASSERT_EQ(client_->createSymlink(root_, "/vorn/elsewhere/data", name_), 0);
  std::string trail;
  int err = 0;
  EXPECT_EQ(OpenTable(client_, ("/" + name_ + "/t").c_str(), &trail, &err), nullptr);
  EXPECT_EQ(err, ErrCrossCluster);
  EXPECT_EQ(trail, "/vorn/elsewhere/data/t");
}

// Two split keys make three tablets. The create request carries "g" and makes the tablet that ends
// there, then one craft makes "g" to "p" and another makes "p" to the end.
TEST_F(TableAdminTest, PreSplitTableIsCreatedTabletByTablet) {
  const uint64_t since = Log().LastSeq();
  const KeyBuf keys[] = {KeyBuf("g", 1), KeyBuf("p", 1)};
  FidMsg out;
  ASSERT_EQ(CreatePreSplitTable(client_, name_.c_str(), root_, nullptr, 0644, TableAttr(),
                                TableAces(), keys, 2, &out),
            0);
  auto creates = Log().Requests<TableCreateRequest>(kTableProg, TableCreateProc, since);
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_TRUE(creates[0].presplit());
  EXPECT_EQ(creates[0].split_key(), "g");
  EXPECT_EQ(creates[0].attrs().mode(), 0644u);

  auto crafts = Log().Requests<TabletCraftRequest>(kTableProg, TabletCraftProc, since);
  ASSERT_EQ(crafts.size(), 2u);
  EXPECT_EQ(crafts[0].start_key(), "g");
  EXPECT_EQ(crafts[0].end_key(), "p");
  EXPECT_EQ(crafts[1].start_key(), "p");
  // The last tablet has no upper bound, which the request expresses by leaving the end key out.
  EXPECT_FALSE(crafts[1].has_end_key());
  // The crafts must name the table that the create call made, the same one that is handed to the
  // caller at the end.
  EXPECT_EQ(crafts[0].table_fid().cinum(), out.cinum());
  EXPECT_EQ(Log().Count(kFileServerProg, DirConnectProc, since), 1);

  std::string trail;
  int err = -1;
  Inode* t = OpenTable(client_, ("/" + name_).c_str(), &trail, &err);
  ASSERT_NE(t, nullptr) << err;
  const std::vector<TabletDesc> tablets = Tablets(t);
  ASSERT_EQ(tablets.size(), 3u);
  // An empty string stands for an open end: the first tablet has no lower bound and the last no
  // upper one. Each end key equals the next start key, so the tablets leave no gap.
  const char* bounds[][2] = {{"", "g"}, {"g", "p"}, {"p", ""}};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(tablets[i].start_key(), bounds[i][0]);
    EXPECT_EQ(tablets[i].end_key(), bounds[i][1]);
  }
  // Each craft names the container of the tablet made just before it.
  EXPECT_EQ(crafts[0].prev_tablet_cid(), tablets[0].tablet_fid().cid());
  EXPECT_EQ(crafts[1].prev_tablet_cid(), tablets[1].tablet_fid().cid());
  CloseTable(client_, t);
}

// Each key must sort strictly after the one before it, so equal neighbours are refused as well as
// falling ones. In "a", "c", "b" only the last pair is wrong, which shows that the check goes
// beyond the first pair.
TEST_F(TableAdminTest, PreSplitKeysMustRiseStrictly) {
  struct Case {
    std::vector<std::string> keys;
    int rc;
  } cases[] = {
      {{"b", "a"}, ErrInvalid},
      {{"a", "a"}, ErrInvalid},
      {{"a", "c", "b"}, ErrInvalid},
      {{"a", "ab"}, 0},                                       // the shorter sorts first
      {{std::string("\x01", 1), std::string("\xff", 1)}, 0},  // bytes are unsigned
      {{}, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    std::vector<KeyBuf> keys;
    // The length is passed explicitly, so keys are taken as raw bytes and not as terminated
    // strings.
    for (const std::string& k : c.keys) keys.emplace_back(k.data(), k.size());
    const uint64_t since = Log().LastSeq();
    FidMsg out;
    // A marker value: a refused creation must leave the caller's fid as it was, so 7 has to be
    // there still afterwards.
    out.set_cid(7);
    const std::string name = name_ + std::to_string(n++);
    EXPECT_EQ(
        CreatePreSplitTable(client_, name.c_str(), root_, nullptr, 0644, TableAttr(), TableAces(),
                            keys.data(), static_cast<int32_t>(keys.size()), &out),
        c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(Log().Count(kTableProg, 0, since), 0);  // refused before anything was sent
      EXPECT_EQ(out.cid(), 7u);
      continue;
    }
    auto creates = Log().Requests<TableCreateRequest>(kTableProg, TableCreateProc, since);
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_TRUE(creates[0].presplit());
    // With no keys the request is still marked as pre-split but has no split key. The table then
    // takes one create, no craft and one directory link.
    EXPECT_EQ(creates[0].has_split_key(), !keys.empty());
    EXPECT_EQ(Log().Count(kTableProg, TabletCraftProc, since), static_cast<int>(keys.size()));
    EXPECT_EQ(Log().Count(kFileServerProg, DirConnectProc, since), 1);
  }
}

// With three keys, three crafts are due. The first succeeds, the second gets the injected error
// and the third must not be sent, which gives a count of two.
TEST_F(TableAdminTest, FailedCraftEndsTheCreationWithoutLink) {
  ASSERT_EQ(Log().Fault(kTableProg, TabletCraftProc, FaultAction::kStatus, ErrAccess, 1, 1), 0);
  const uint64_t since = Log().LastSeq();
  const KeyBuf keys[] = {KeyBuf("g", 1), KeyBuf("p", 1), KeyBuf("x", 1)};
  FidMsg out;
  out.set_cid(7);
  EXPECT_EQ(CreatePreSplitTable(client_, name_.c_str(), root_, nullptr, 0644, TableAttr(),
                                TableAces(), keys, 3, &out),
            ErrAccess);
  EXPECT_EQ(out.cid(), 7u);
  EXPECT_EQ(Log().Count(kTableProg, TabletCraftProc, since), 2);
  // The directory link is the last step, so a creation that stops at a craft leaves nothing at the
  // path. The open below confirms it by finding no entry.
  EXPECT_EQ(Log().Count(kFileServerProg, DirConnectProc, since), 0);
  std::string trail;
  int err = 0;
  EXPECT_EQ(OpenTable(client_, ("/" + name_).c_str(), &trail, &err), nullptr);
  EXPECT_EQ(err, ErrNoEntry);  // never linked
}

// A table made for a named user is made only when the caller may act as
// that user; otherwise nothing goes out.
TEST_F(TableAdminTest, NamedOwnerMustBeOneTheCallerMayActAs) {
  // The caller's own name is looked up from its uid, so the test does not depend on the account it
  // runs under.
  const std::string self = UidToUserName(DefaultUid());
  // Must be an existing user other than the caller: "root" for an ordinary user, "nobody" when the
  // test itself runs as root.
  const char* other = DefaultUid() == 0 ? "nobody" : "root";
  struct Case {
    const char* user;
    int rc;
  } cases[] = {
      {"no-such-user-of-this-host", ErrInvalid},
      {other, ErrImpersonationDenied},
      {self.c_str(), 0},
      {nullptr, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user ? c.user : "(null)");
    // Both ways of creating a table must apply the same owner rule. The pre-split call gets no
    // keys, as only the owner check matters here.
    for (bool presplit : {false, true}) {
      const uint64_t since = Log().LastSeq();
      const std::string name = name_ + std::to_string(n++);
      FidMsg out;
      const int rc = presplit ? CreatePreSplitTable(client_, name.c_str(), root_, c.user, 0600,
                                                    TableAttr(), TableAces(), nullptr, 0, &out)
                              : CreateTable(client_, name.c_str(), root_, c.user, 0600, TableAttr(),
                                            TableAces(), &out);
      EXPECT_EQ(rc, c.rc);
      auto creates = Log().Requests<TableCreateRequest>(kTableProg, TableCreateProc, since);
      // A refusal must come before the create request is sent, so the failing cases expect zero
      // requests and not just an error code.
      EXPECT_EQ(creates.size(), c.rc == 0 ? 1u : 0u);
      if (c.rc == 0 && !creates.empty()) {
        EXPECT_EQ(creates[0].creds().uid(), DefaultUid());
        // With a null user the owner in the attributes is not checked; only the credentials are
        // expected to carry the caller's uid.
        if (c.user != nullptr) {
          EXPECT_EQ(creates[0].attrs().uid(), DefaultUid());
        }
        EXPECT_TRUE(creates[0].has_table_aces());  // sent even when empty
      }
    }
  }
}

TEST_F(TableAdminTest, FamilyNamesTravelAsEachCallNeeds) {
  Inode* t = CreateAndOpen();
  ASSERT_NE(t, nullptr);
  const FidMsg tf = t->primaryFid();
  ColumnFamilyAttr attr;
  // The attributes deliberately hold a different name from the one passed as argument, so the
  // requests show which of the two is used where.
  attr.mutable_schema_family()->set_name("other");
  uint64_t since = Log().LastSeq();
  ASSERT_EQ(CreateColumnFamily(client_, tf, "cf", attr), 0);
  auto creates =
      Log().Requests<ColumnFamilyCreateRequest>(kTableProg, ColumnFamilyCreateProc, since);
  ASSERT_EQ(creates.size(), 1u);
  // On creation the argument wins in both places, and the "other" in the attributes is
  // overwritten.
  EXPECT_EQ(creates[0].schema_family().name(), "cf");
  EXPECT_EQ(creates[0].family_attr().schema_family().name(), "cf");

  since = Log().LastSeq();
  ASSERT_EQ(ModifyColumnFamily(client_, tf, "cf", attr), 0);
  auto mods = Log().Requests<ColumnFamilyModifyRequest>(kTableProg, ColumnFamilyModifyProc, since);
  ASSERT_EQ(mods.size(), 1u);
  // On a change the two names mean different things: "cf" selects the family and "other" is sent
  // as part of its new attributes. The family is therefore renamed, which is why the delete below
  // asks for "other".
  EXPECT_EQ(mods[0].name(), "cf");
  EXPECT_EQ(mods[0].schema_family().name(), "other");
  EXPECT_EQ(mods[0].family_attr().schema_family().name(), "other");

  ASSERT_EQ(DeleteColumnFamily(client_, tf, "other"), 0);
  GetTableSchemaResponse schema;
  since = Log().LastSeq();
  ASSERT_EQ(GetTableAttr(client_, tf, &schema), 0);
  EXPECT_EQ(schema.schema_families_size(), 0);
  auto gets = Log().Requests<GetTableSchemaRequest>(kTableProg, GetTableSchemaProc, since);
  ASSERT_EQ(gets.size(), 1u);
  // The field is sent with the value false, which is not the same as leaving it out; the two
  // checks together tell these apart.
  EXPECT_TRUE(gets[0].has_flag_3());
  EXPECT_FALSE(gets[0].flag_3());
  EXPECT_TRUE(gets[0].flag_4());
  EXPECT_TRUE(gets[0].flag_5());
  EXPECT_EQ(DeleteColumnFamily(client_, tf, "other"), ErrNoEntry);
  CloseTable(client_, t);
}

// Families f0 to f63 fill the table to its limit of 64, and the next one must fail.
TEST_F(TableAdminTest, SixtyFifthFamilyIsRefusedAsInvalid) {
  Inode* t = CreateAndOpen();
  ASSERT_NE(t, nullptr);
  for (int i = 0; i < kMaxColumnFamilies; i++) {
    ASSERT_EQ(CreateColumnFamily(client_, t->primaryFid(), ("f" + std::to_string(i)).c_str(),
                                 ColumnFamilyAttr()),
              0);
  }
  const uint64_t since = Log().LastSeq();
  EXPECT_EQ(CreateColumnFamily(client_, t->primaryFid(), "one-too-many", ColumnFamilyAttr()),
            ErrInvalid);
  // The client does not count families itself. The request for the 65th goes out once, and it is
  // the service's refusal that comes back as ErrInvalid.
  EXPECT_EQ(Log().Count(kTableProg, ColumnFamilyCreateProc, since), 1);
  GetTableSchemaResponse schema;
  ASSERT_EQ(GetTableAttr(client_, t->primaryFid(), &schema), 0);
  EXPECT_EQ(schema.schema_families_size(), kMaxColumnFamilies);
  CloseTable(client_, t);
}

TEST_F(TableAdminTest, AttributeChangeSendsExpressionsOnlyWhenThereAreSome) {
  Inode* t = CreateAndOpen();
  ASSERT_NE(t, nullptr);
  TableAces withOne;
  // The entry added is blank, but it makes the second list non-empty, and that alone decides
  // whether the expressions are sent.
  withOne.add_aces_2();
  struct Case {
    const char* what;
    TableAces aces;
    bool sent;
  } cases[] = {{"both lists empty", TableAces(), false}, {"one in the second", withOne, true}};
  // Each change must return a version above the previous one, so the comparison starts from the
  // version the opened table already knows.
  uint64_t last = SchemaVersion(t);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t since = Log().LastSeq();
    uint64_t version = 0;
    ASSERT_EQ(ModifyTableAttr(client_, t->primaryFid(), TableAttr(), c.aces, &version), 0);
    EXPECT_GT(version, last);
    last = version;
    auto reqs = Log().Requests<AttrModifyRequest>(kTableProg, AttrModifyProc, since);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].has_table_aces(), c.sent);
    EXPECT_TRUE(reqs[0].has_table_attr());
  }
  // A failed change leaves the caller's version alone.
  ASSERT_EQ(Log().Fault(kTableProg, AttrModifyProc, FaultAction::kStatus, ErrAccess), 0);
  uint64_t version = 42;
  EXPECT_EQ(ModifyTableAttr(client_, t->primaryFid(), TableAttr(), withOne, &version), ErrAccess);
  EXPECT_EQ(version, 42u);

  const std::vector<TabletDesc> tablets = Tablets(t);
  ASSERT_EQ(tablets.size(), 1u);
  const uint64_t since = Log().LastSeq();
  // Uses the version returned by the last successful change, so the tablet is asked to move to a
  // schema that exists.
  EXPECT_EQ(SchemaRefresh(client_, tablets[0].tablet_fid(), last), 0);
  auto refreshes = Log().Requests<SchemaRefreshRequest>(kTableProg, SchemaRefreshProc, since);
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].schema_version(), last);
  CloseTable(client_, t);
}

// The same error code can mean a tablet too small to split or some other invalid request. The flag
// may hide only the first, so both kinds are tried with and without it.
TEST_F(TableAdminTest, SplitOfATooSmallTabletCountsAsDoneOnlyWhenAsked) {
  Inode* t = CreateAndOpen();
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(CreateColumnFamily(client_, t->primaryFid(), "cf", ColumnFamilyAttr()), 0);
  int32_t family = 0;
  ASSERT_EQ(GetColumnFamilyId(t, client_, "cf", &family), 0);
  // Copied by value, because the list it comes from is a temporary that ends with this statement.
  const FidMsg tablet = Tablets(t)[0].tablet_fid();
  struct Case {
    const char* what;
    bool inject22;  // a plain 22, without the too-small mark
    bool ignore;
    int rc;
  } cases[] = {
      {"too small, flag set", false, true, 0},
      {"too small, no flag", false, false, ErrInvalid},
      {"plain 22, flag set", true, true, ErrInvalid},
      {"plain 22, no flag", true, false, ErrInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without an injected fault the refusal comes from the server itself, as the tablet holds no
    // rows yet.
    if (c.inject22) {
      ASSERT_EQ(Log().Fault(kTableProg, TabletSplitProc, FaultAction::kStatus, ErrInvalid), 0);
    }
    const uint64_t since = Log().LastSeq();
    EXPECT_EQ(SplitTableRegion(client_, tablet, c.ignore), c.rc);
    // The split request must reach the server in every case, including the one that reports 0, and
    // must not be sent again after a refusal.
    EXPECT_EQ(Log().Count(kTableProg, TabletSplitProc, since), 1);
    EXPECT_EQ(Tablets(t).size(), 1u);
  }
  // With rows the tablet splits, and merges back.
  std::map<std::string, std::string> rows;
  // Six rows, "a" to "f", are split at "d": "a", "b" and "c" stay in the first tablet and "d", "e"
  // and "f" go to the second, hence the row count of 3 below.
  for (char k = 'a'; k <= 'f'; k++) rows[std::string(1, k)] = "v";
  ASSERT_EQ(tablecluster::PutRows(client_, t, family, rows), 0);
  ASSERT_EQ(SplitTableRegion(client_, tablet, false), 0);
  std::vector<TabletDesc> split = Tablets(t);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0].end_key(), "d");
  EXPECT_EQ(split[1].start_key(), "d");
  TabletStatResponse stat;
  ASSERT_EQ(TabletStat(client_, split[1].tablet_fid(), &stat), 0);
  EXPECT_EQ(stat.space_usage().num_rows(), 3);
  // Merging the first of the two tablets joins it with its neighbour. Once a single tablet is left
  // there is nothing to merge with, and the next call is refused.
  ASSERT_EQ(MergeTableRegion(client_, split[0].tablet_fid()), 0);
  EXPECT_EQ(Tablets(t).size(), 1u);
  EXPECT_EQ(MergeTableRegion(client_, tablet), ErrInvalid);  // the last tablet
  CloseTable(client_, t);
}

// The valid types are 0 to 5, and both ends are tried along with the values just outside, 6 and
// -1.
TEST_F(TableAdminTest, PackPassesTheCompactionTypeThrough) {
  Inode* t = CreateAndOpen();
  ASSERT_NE(t, nullptr);
  const FidMsg tablet = Tablets(t)[0].tablet_fid();
  uint64_t since = Log().LastSeq();
  for (int32_t type = 0; type <= 5; type++) EXPECT_EQ(PackTableRegion(client_, tablet, type), 0);
  auto packs = Log().Requests<TabletCompactRequest>(kTableProg, TabletCompactProc, since);
  ASSERT_EQ(packs.size(), 6u);
  for (int32_t type = 0; type <= 5; type++) {
    // Matters most for type 0, which must be sent explicitly and not dropped as a default.
    EXPECT_TRUE(packs[type].has_compaction_type());
    EXPECT_EQ(packs[type].compaction_type(), type);
  }
  since = Log().LastSeq();
  EXPECT_EQ(PackTableRegion(client_, tablet, 6), ErrInvalid);
  EXPECT_EQ(PackTableRegion(client_, tablet, -1), ErrInvalid);
  // Types out of range are refused by the client, so no compaction request may appear in the log.
  EXPECT_EQ(Log().Count(kTableProg, TabletCompactProc, since), 0);
  CloseTable(client_, t);
}

// The listing begins with the tablet that contains the key, not with the first one starting after
// it. "h" lies between "g" and "p" and so yields the tablet starting at "g", while "zz" falls into
// the last one.
TEST_F(TableAdminTest, ListingWalksFromTheGivenKey) {
  const KeyBuf keys[] = {KeyBuf("g", 1), KeyBuf("p", 1)};
  FidMsg out;
  ASSERT_EQ(CreatePreSplitTable(client_, name_.c_str(), root_, nullptr, 0644, TableAttr(),
                                TableAces(), keys, 2, &out),
            0);
  std::string trail;
  int err = -1;
  Inode* t = OpenTable(client_, ("/" + name_).c_str(), &trail, &err);
  ASSERT_NE(t, nullptr);
  struct Case {
    std::string key;
    int32_t max;
    std::vector<std::string> starts;
  } cases[] = {
      {"", 50, {"", "g", "p"}},
      {"h", 50, {"g", "p"}},
      {"g", 1, {"g"}},
      {"zz", 50, {"p"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const uint64_t since = Log().LastSeq();
    TabletLookupResponse resp;
    ASSERT_EQ(GetTablets(client_, t, KeyBuf(c.key.data(), c.key.size()), c.max, &resp), 0);
    std::vector<std::string> starts;
    for (const TabletDesc& d : resp.tablets()) starts.push_back(d.start_key());
    EXPECT_EQ(starts, c.starts);
    auto reqs = Log().Requests<TabletLookupRequest>(kTableProg, TabletLookupProc, since);
    // One listing is one request, with the caller's limit passed on unchanged.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].max_tablets(), static_cast<uint32_t>(c.max));
  }
  CloseTable(client_, t);
}

// Puts wait in the table's put buffers until something flushes them:
// closing the table does, and so does a scanner that asks to flush first.
TEST_F(TableAdminTest, ClosingATableAndAFlushFirstScanSendTheBufferedPuts) {
  Inode* t = CreateAndOpen();
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(CreateColumnFamily(client_, t->primaryFid(), "cf", ColumnFamilyAttr()), 0);
  CloseTable(client_, t);
  std::string trail;
  int err = -1;
  const std::string path = "/" + name_;
  t = OpenTable(client_, path.c_str(), &trail, &err);
  ASSERT_NE(t, nullptr);
  int32_t cf = -1;
  ASSERT_EQ(GetColumnFamilyId(t, client_, "cf", &cf), 0);
  // Buffers one row with a single cell, whose value is the key with "v" in front: key "a" holds
  // "va".
  auto put = [&](Inode* table, const std::string& key) {
    CellFamily f;
    f.id = cf;
    f.cells.push_back(Cell{"q", 100, "v" + key});
    CellRow* r = new CellRow(key, {f});
    return PutRow(table, client_, r, r->EncodedSize(), nullptr, nullptr);
  };
  // Collects the keys a scan returns. flushFirst decides whether the scanner sends the buffered
  // puts before it reads.
  auto scan = [&](Inode* table, bool flushFirst) {
    Scanner s;
    std::vector<std::string> keys;
    EXPECT_EQ(s.Init(client_, table, "", 0, "", 0, nullptr, flushFirst), 0);
    ScanRowRef refs[8];
    // At most eight rounds of eight rows are read, so a scanner that never reports its end cannot
    // hang the test. An error from Next also ends the loop and shows up as missing keys.
    for (int rounds = 0; rounds < 8; ++rounds) {
      uint32_t n = 0;
      if (s.Next(8, refs, &n) != 0 || n == 0) break;
      // The key is the first keyLength bytes of the row data. It is copied into a string of its
      // own before the next round fills refs again.
      for (uint32_t i = 0; i < n; ++i) keys.emplace_back(refs[i].data, refs[i].keyLength);
    }
    return keys;
  };

  ASSERT_EQ(put(t, "a"), 0);
  EXPECT_EQ(CloseTable(client_, t), 0);
  t = OpenTable(client_, path.c_str(), &trail, &err);
  ASSERT_NE(t, nullptr);
  // This scan does not flush, so it can see "a" only because closing the table sent it.
  EXPECT_EQ(scan(t, false), std::vector<std::string>{"a"});

  ASSERT_EQ(put(t, "b"), 0);
  // Here the table stays open after the put, so it is the scanner's own flush that makes "b"
  // visible. The close that follows must still return 0.
  EXPECT_EQ(scan(t, true), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(CloseTable(client_, t), 0);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
