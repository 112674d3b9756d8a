/*
 * Runs the schema cache against scripted listing replies. A test queues each reply on the test
 * client's caller before the call that will consume it, runs a cache function on a table inode,
 * then checks the cached ids and version and, in some tests, the requests that were sent. The
 * cache lives in the inode, so each fixture test starts with a table of its own. The last test
 * leaves the fixture and uses a real inode table, to see the state dropped when the inode leaves
 * it.
 */
#include "fs/client/fileclient/cc/table/schema_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fs/client/fileclient/cc/table/table_testutil.h"
#include "fs/client/fileclient/cc/table/table_state.h"
#include "fs/common/errors.h"
#include "fs/proto/message_io.h"

namespace vorn {
namespace fs {
namespace {

using tabletest::Fid;
using tabletest::kTableCid;
using tabletest::TableClient;
using tabletest::TestTable;

using Families = std::vector<std::pair<int32_t, std::string>>;

// With attrs false the families go into schema_families and family_attrs stays empty, the shape
// that ListColumnFamily has to complete.
ColumnFamilyScanResponse Listing(uint64_t version, const Families& fams, bool attrs = true) {
  ColumnFamilyScanResponse r;
  r.set_status(0);
  r.set_schema_version(version);
  for (const auto& f : fams) {
    SchemaFamily* s =
        attrs ? r.add_family_attrs()->mutable_schema_family() : r.add_schema_families();
    s->set_id(f.first);
    s->set_name(f.second);
  }
  return r;
}

class SchemaCacheTest : public ::testing::Test {
 protected:
  void ExpectListing(const ColumnFamilyScanResponse& r) {
    tc_.caller()->ExpectReply(kTableProg, ColumnFamilyScanProc, r);
  }
  std::vector<int32_t> Ids() {
    std::vector<int32_t> ids;
    FamilyIds(table_.get(), &ids);
    return ids;
  }
  TableClient tc_;
  TestTable table_{Fid(kTableCid, 16, 1), "/t1"};
};

// Each row caches version 5 with ids 1 and 2, then offers id 7 under another version. Versions 4
// and 5 leave ids 1 and 2 in place; 6 replaces them with 7.
TEST_F(SchemaCacheTest, OnlyANewerVersionReplacesTheCache) {
  struct Row {
    uint64_t second;
    std::vector<int32_t> idsAfter;
  } rows[] = {{4, {1, 2}}, {5, {1, 2}}, {6, {7}}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.second);
    // Clearing puts the cached version back to 0, so the version 5 listing is taken whatever the
    // row before left behind.
    ClearTableState(table_.get());
    ExpectListing(Listing(5, {{1, "a"}, {2, "b"}}));
    ASSERT_EQ(UpdateSchema(table_.get(), tc_.client()), 0);
    ExpectListing(Listing(r.second, {{7, "c"}}));
    // A listing that is ignored for its version is still a success, so all three rows expect 0.
    ASSERT_EQ(UpdateSchema(table_.get(), tc_.client()), 0);
    EXPECT_EQ(Ids(), r.idsAfter);
    EXPECT_EQ(SchemaVersion(table_.get()), r.second > 5 ? r.second : 5u);
  }
  // The listing asked for the table, flag off.
  ColumnFamilyScanRequest sent;
  ASSERT_TRUE(ParseMessage(tc_.Calls().back().request, &sent));
  EXPECT_EQ(sent.table_fid().cinum(), 16u);
  EXPECT_FALSE(sent.flag_3());
}

TEST_F(SchemaCacheTest, FailedListingKeepsTheCache) {
  ExpectListing(Listing(3, {{1, "a"}}));
  ASSERT_EQ(UpdateSchema(table_.get(), tc_.client()), 0);
  // The reply itself arrives; the refusal is in its status, and UpdateSchema must hand that code
  // on unchanged.
  ColumnFamilyScanResponse refused;
  refused.set_status(ErrAccess);
  ExpectListing(refused);
  EXPECT_EQ(UpdateSchema(table_.get(), tc_.client()), ErrAccess);
  EXPECT_EQ(Ids(), std::vector<int32_t>{1});
  EXPECT_EQ(SchemaVersion(table_.get()), 3u);
}

// A table without families differs from a table without a schema: the ids are empty in both cases,
// but here the version is 9 and GetSchema has a listing to give.
TEST_F(SchemaCacheTest, EmptyListingIsAValidSchema) {
  ExpectListing(Listing(9, {}));
  ASSERT_EQ(UpdateSchema(table_.get(), tc_.client()), 0);
  EXPECT_TRUE(Ids().empty());
  SchemaFamily f;
  EXPECT_EQ(FindSchemaFamily(table_.get(), 0, &f), ErrNoEntry);
  ColumnFamilyScanResponse handedOut;
  ASSERT_TRUE(ParseMessage(GetSchema(table_.get(), 8), &handedOut));
  EXPECT_EQ(handedOut.schema_version(), 9u);
  EXPECT_EQ(GetSchema(table_.get(), 9), "");  // the caller's is as new
  EXPECT_EQ(GetSchema(table_.get(), 10), "");
}

TEST_F(SchemaCacheTest, ListingWithOnlySchemaFamiliesIsCompleted) {
  ExpectListing(Listing(2, {{1, "a"}, {2, "b"}, {3, "c"}}, false));
  ColumnFamilyScanResponse resp;
  // Calls the listing directly, without the cache: the entries are completed in the reply, in
  // listing order, before a reader sees them.
  ASSERT_EQ(ListColumnFamily(tc_.client(), table_.get()->primaryFid(), true, &resp), 0);
  ASSERT_EQ(resp.family_attrs_size(), 3);
  for (int i = 0; i < 3; i++) EXPECT_EQ(resp.family_attrs(i).schema_family().id(), i + 1);
  ColumnFamilyScanRequest sent;
  ASSERT_TRUE(ParseMessage(tc_.Calls().back().request, &sent));
  EXPECT_TRUE(sent.flag_3());
}

TEST_F(SchemaCacheTest, NameAndIdMissesRefreshOnce) {
  ExpectListing(Listing(1, {{1, "a"}}));
  ASSERT_EQ(UpdateSchema(table_.get(), tc_.client()), 0);
  int32_t id = -1;
  ASSERT_EQ(GetColumnFamilyId(table_.get(), tc_.client(), "a", &id), 0);
  EXPECT_EQ(id, 1);
  // Taken after a hit, so the differences below count only the listings that misses send.
  const size_t before = tc_.Calls().size();

  // Created after the last refresh: found after one listing.
  ExpectListing(Listing(2, {{1, "a"}, {2, "new"}}));
  ASSERT_EQ(GetColumnFamilyId(table_.get(), tc_.client(), "new", &id), 0);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(tc_.Calls().size(), before + 1);
  // Not there at all: one listing, then 2 and id 0.
  ExpectListing(Listing(2, {{1, "a"}, {2, "new"}}));
  // The listing repeats version 2 and so changes nothing; the id still holding 2 from the lookup
  // before must come back as 0.
  EXPECT_EQ(GetColumnFamilyId(table_.get(), tc_.client(), "none", &id), ErrNoEntry);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(tc_.Calls().size(), before + 2);
  // A null name is refused without a listing, so no reply is queued and the count stays.
  EXPECT_EQ(GetColumnFamilyId(table_.get(), tc_.client(), nullptr, &id), ErrNoEntry);
  EXPECT_EQ(tc_.Calls().size(), before + 2);

  std::string name;
  EXPECT_TRUE(GetColumnFamilyName(table_.get(), tc_.client(), 2, &name));
  EXPECT_EQ(name, "new");
  ExpectListing(Listing(2, {{1, "a"}, {2, "new"}}));
  EXPECT_FALSE(GetColumnFamilyName(table_.get(), tc_.client(), 3, &name));
  // Nothing left in the queue shows that the miss on id 3 did send its one listing.
  EXPECT_EQ(tc_.caller()->Pending(), 0u);
}

TEST_F(SchemaCacheTest, ClearedStateMissesUntilTheNextRefresh) {
  ExpectListing(Listing(4, {{1, "a"}}));
  ASSERT_EQ(UpdateSchema(table_.get(), tc_.client()), 0);
  // The version must go back to 0 along with the families. If 4 were kept, the next listing with
  // version 4 would count as not newer and the cache would stay empty.
  ClearTableState(table_.get());
  SchemaFamily f;
  EXPECT_EQ(FindSchemaFamily(table_.get(), 1, &f), ErrNoEntry);
  EXPECT_EQ(GetSchema(table_.get(), 0), "");
  EXPECT_EQ(SchemaVersion(table_.get()), 0u);
  ExpectListing(Listing(4, {{1, "a"}}));
  ASSERT_EQ(UpdateSchema(table_.get(), tc_.client()), 0);  // the same version fills it again
  EXPECT_EQ(FindSchemaFamily(table_.get(), 1, &f), 0);
  EXPECT_EQ(f.name(), "a");
}

TEST_F(SchemaCacheTest, PermissionDeniedTexts) {
  ExpectListing(Listing(1, {{5, "cf"}}));
  ASSERT_EQ(UpdateSchema(table_.get(), tc_.client()), 0);
  // The qualifier is set with its length, so bytes that do not print pass through; a null one
  // leaves the field unset.
  auto access = [](int action, int32_t family, const char* qualifier, size_t qlen) {
    AccessResponse a;
    a.set_action(static_cast<AccessResponse::Action>(action));
    a.set_family_id(family);
    if (qualifier) a.set_qualifier(qualifier, qlen);
    return a;
  };
  struct Row {
    const char* what;
    int32_t code;
    bool withAccess;
    AccessResponse access;
    std::string text;
  } rows[] = {
      {"no response", ErrAccess, false, AccessResponse(),
       std::string(ErrorString(ErrAccess)) + "(13)"},
      {"write on a family the cache has not", ErrAccess, true, access(2, 9, "q1", 2),
       "Permission denied(13), action=WRITE, user=bob, family=:q1"},
      {"read of a known family", ErrAccess, true, access(1, 5, nullptr, 0),
       "Permission denied(13), action=READ, user=bob, family=cf:"},
      {"append with a binary qualifier", ErrAccess, true, access(3, 5, "a\x01\\", 3),
       "Permission denied(13), action=APPEND, user=bob, family=cf:a\\x01\\x5c"},
  };
  // In the last row the three bytes a, 0x01 and backslash become a\x01\x5c: the backslash is
  // escaped too, so it can't be mistaken for the start of an escape.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(
        PermissionDeniedString(table_.get(), "bob", r.code, r.withAccess ? &r.access : nullptr),
        r.text);
  }
}

// The inode table drops a table inode's tablets and schema whenever the
// inode leaves it, here by a forced invalidation while it is held.
TEST(TableInodeTest, LeavingTheInodeTableDropsTheTableState) {
  TableClient tc;
  itab tab;
  TestTable table(Fid(kTableCid, 48, 1), "/t2", &tab);
  tc.caller()->ExpectReply(kTableProg, ColumnFamilyScanProc, Listing(3, {{1, "a"}}));
  // The test never installs the hook itself; it relies on the operations that give the inode state
  // to have done so.
  ASSERT_EQ(UpdateSchema(table.get(), tc.client()), 0);
  tc.ExpectLookup(tabletest::Desc(17, "", ""));
  TabletEntry te;
  // Puts one tablet into the cache, so that the zero counts below show a removal and not a cache
  // that was never filled.
  ASSERT_EQ(GetTableEntry(table.get(), tc.client(), KeyBuf("k", 1), &te, false), 0);
  ASSERT_EQ(TabletLruCountForTest(), 1);
  tab.inval(table.get()->primaryFid(), true);
  EXPECT_FALSE(table.get()->IsValid());
  EXPECT_EQ(TabletLruCountForTest(), 0);
  EXPECT_EQ(table.tabletMap()->Count(), 0);
  EXPECT_EQ(SchemaVersion(table.get()), 0u);
  // A null map tells a dropped schema from an empty one that is still cached.
  EXPECT_EQ(TableState(table.get())->families_, nullptr);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
