#include "fs/client/fileclient/cc/table/tablet_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "fs/client/fileclient/cc/table/schema_cache.h"
#include "fs/client/fileclient/cc/table/table_state.h"
#include "fs/client/fileclient/cc/table/table_testutil.h"
#include "fs/common/errors.h"
#include "fs/proto/message_io.h"

namespace vorn {
namespace fs {
namespace {

using tabletest::Desc;
using tabletest::Fid;
using tabletest::kTableCid;
using tabletest::TableClient;
using tabletest::TestTable;

std::string Str(const KeyBuf& k) { return std::string(k.data(), k.size()); }

KeyBuf Key(const std::string& s) { return KeyBuf(s.data(), s.size()); }

class TabletCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(TabletLruCountForTest(), 0); }
  void TearDown() override { EXPECT_EQ(TabletLruCountForTest(), 0); }
};

TEST_F(TabletCacheTest, HitMakesNoCallAndMovesTheEntryToTheLruHead) {
  TableClient tc;
  TestTable table(Fid(kTableCid, 16, 1), "/t1");
  tc.ExpectLookup(Desc(17, "", "m"));
  tc.ExpectLookup(Desc(18, "m", ""));
  TabletEntry out;
  ASSERT_EQ(GetTableEntry(table.get(), tc.client(), Key("a"), &out, false), 0);
  EXPECT_EQ(out.fid().cinum(), 17u);
  ASSERT_EQ(GetTableEntry(table.get(), tc.client(), Key("z"), &out, false), 0);
  EXPECT_EQ(out.fid().cinum(), 18u);
  EXPECT_EQ(Str(TabletLruHeadForTest()->startKey()), "m");
  ASSERT_EQ(GetTableEntry(table.get(), tc.client(), Key("b"), &out, false), 0);
  EXPECT_EQ(out.fid().cinum(), 17u);
  EXPECT_EQ(Str(out.startKey()), "");
  EXPECT_EQ(Str(out.endKey()), "m");
  // A copy belongs to no table and is not part of the cache.
  EXPECT_FALSE(out.is_valid() || out.is_used() || out.in_lru());
  EXPECT_EQ(out.table(), nullptr);
  EXPECT_EQ(tc.Calls().size(), 2u);
  EXPECT_EQ(TabletLruHeadForTest()->fid().cinum(), 17u);
  EXPECT_EQ(tc.caller()->Pending(), 0u);

  // The look-up carried the table's fid and the key.
  TabletLookupRequest sent;
  ASSERT_TRUE(ParseMessage(tc.Calls()[1].request, &sent));
  EXPECT_EQ(sent.table_fid().cinum(), 16u);
  EXPECT_EQ(sent.key(), "z");
}

TEST_F(TabletCacheTest, InvalidationTakesEffectOnlyForTheSameTablet) {
  struct Row {
    const char* what;
    uint32_t cinum;
    std::string start, end;
    bool looksUpAgain;
  } rows[] = {
      {"the same tablet", 17, "", "m", true},
      {"another fid", 99, "", "m", false},
      {"another end", 17, "", "k", false},
      {"another start", 17, "a", "m", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TableClient tc;
    TestTable table(Fid(kTableCid, 16, 1), "/t1");
    tc.ExpectLookup(Desc(17, "", "m"));
    TabletEntry out;
    ASSERT_EQ(GetTableEntry(table.get(), tc.client(), Key("c"), &out, false), 0);
    const int32_t freeBefore = TabletFreeCountForTest();
    TabletEntry stale;
    stale.Fill(Fid(tabletest::kTabletCid, r.cinum, 1), Key(r.start), Key(r.end));
    InvalidateTablet(table.get(), &stale);
    if (r.looksUpAgain) tc.ExpectLookup(Desc(19, "", "m"));
    ASSERT_EQ(GetTableEntry(table.get(), tc.client(), Key("c"), &out, false), 0);
    EXPECT_EQ(out.fid().cinum(), r.looksUpAgain ? 19u : 17u);
    EXPECT_EQ(tc.Calls().size(), r.looksUpAgain ? 2u : 1u);
    // The invalid entry went back to the pool and the new one came from it.
    EXPECT_EQ(TabletFreeCountForTest(), freeBefore);
    EXPECT_EQ(table.tabletMap()->Count(), 1);
  }
}

TEST_F(TabletCacheTest, FailedLookUpLeavesTheCallersEntryAndThePool) {
  TableClient tc(1);
  TestTable table(Fid(kTableCid, 16, 1), "/t1");
  ReleaseTabletEntry(AllocTabletEntry());  // the pool holds one at least
  TabletEntry out;
  out.Fill(Fid(7, 8, 9), Key("x"), Key("y"));
  const int32_t freeBefore = TabletFreeCountForTest();
  TabletLookupResponse refused;
  refused.set_status(ErrAccess);
  tc.caller()->ExpectReply(kTableProg, TabletLookupProc, refused);
  EXPECT_EQ(GetTableEntry(table.get(), tc.client(), Key("c"), &out, false), ErrAccess);
  EXPECT_EQ(out.fid().cinum(), 8u);
  EXPECT_EQ(Str(out.startKey()), "x");
  EXPECT_EQ(TabletFreeCountForTest(), freeBefore);
  EXPECT_EQ(table.tabletMap()->Count(), 0);

  // A reply that names no tablet is no answer either.
  TabletLookupResponse empty;
  empty.set_status(0);
  tc.caller()->ExpectReply(kTableProg, TabletLookupProc, empty);
  EXPECT_EQ(GetTableEntry(table.get(), tc.client(), Key("c"), &out, false), ErrIo);
  EXPECT_EQ(out.fid().cinum(), 8u);
}

TEST_F(TabletCacheTest, SameTabletAddedTwiceIsCachedOnce) {
  TestTable table(Fid(kTableCid, 16, 1), "/t1");
  TabletEntry* a = AllocTabletEntry();
  TabletEntry* b = AllocTabletEntry();
  a->Fill(Fid(tabletest::kTabletCid, 17, 1), Key("a"), Key("m"));
  b->Fill(Fid(tabletest::kTabletCid, 17, 1), Key("a"), Key("m"));
  const int32_t freeBefore = TabletFreeCountForTest();
  AddTablet(table.get(), a);
  AddTablet(table.get(), b);
  EXPECT_EQ(table.tabletMap()->Count(), 1);
  EXPECT_EQ(TabletLruCountForTest(), 1);
  EXPECT_EQ(TabletFreeCountForTest(), freeBefore + 1);
  EXPECT_TRUE(a->is_valid());
  // A different tablet at the same start replaces the cached one.
  TabletEntry* c = AllocTabletEntry();
  c->Fill(Fid(tabletest::kTabletCid, 18, 1), Key("a"), Key("f"));
  AddTablet(table.get(), c);
  EXPECT_EQ(table.tabletMap()->Count(), 1);
  EXPECT_EQ((*table.tabletMap()->Find(Key("b")))->fid().cinum(), 18u);
  EXPECT_EQ(table.tabletMap()->Find(Key("g")), nullptr);
}

TEST_F(TabletCacheTest, LruKeepsFiveHundredTwelveOverAllTables) {
  TestTable first(Fid(kTableCid, 16, 1), "/first");
  TestTable second(Fid(kTableCid, 32, 1), "/second");
  char s[16], e[16];
  auto add = [&](Inode* t, int i) {
    TabletEntry* n = AllocTabletEntry();
    snprintf(s, sizeof(s), "k%04d", i);
    snprintf(e, sizeof(e), "k%04d", i + 1);
    n->Fill(Fid(tabletest::kTabletCid, 100 + i, 1), Key(s), Key(e));
    AddTablet(t, n);
  };
  add(first.get(), 0);
  for (int i = 1; i < kTabletLruLimit; i++) add(second.get(), i);
  EXPECT_EQ(TabletLruCountForTest(), kTabletLruLimit);
  add(second.get(), kTabletLruLimit);
  EXPECT_EQ(TabletLruCountForTest(), kTabletLruLimit);
  // The oldest entry was the first table's only one.
  EXPECT_EQ(first.tabletMap()->Count(), 0);
  EXPECT_EQ(second.tabletMap()->Count(), kTabletLruLimit);
  ClearTablets(second.get());
  EXPECT_EQ(TabletLruCountForTest(), 0);
  EXPECT_EQ(second.tabletMap()->Count(), 0);
  ClearTablets(second.get());  // nothing left: only traces
}

// A table inode dropped from the inode table while it is open keeps being
// used by its holder; once the holder lets go, the inode object may serve
// another table, which must start with nothing of the first one's.
TEST_F(TabletCacheTest, InodeTakenOverByAnotherTableKeepsNoTabletOrSchemaOfTheFirst) {
  TableClient tc;
  itab* tab = tc.client()->inodeTable();
  const FidMsg first = Fid(kTableCid, 501, 1);
  FileAttr a;
  a.filetype = FTKvstore;
  a.filesubtype = FSTTable;
  Inode* t = tab->upd(first, &a, nullptr, true, false, false, "/t501");
  ASSERT_NE(t, nullptr);
  TabletEntry out;
  tc.ExpectLookup(Desc(10, "", ""));
  ASSERT_EQ(GetTableEntry(t, tc.client(), Key("k"), &out, false), 0);
  tc.client()->DropInode(first);
  EXPECT_FALSE(t->IsValid());
  // The holder goes on: tablets and a schema again.
  tc.ExpectLookup(Desc(10, "", ""));
  ASSERT_EQ(GetTableEntry(t, tc.client(), Key("k"), &out, false), 0);
  ColumnFamilyScanResponse schema;
  schema.set_status(0);
  schema.set_schema_version(3);
  SchemaFamily* f = schema.add_family_attrs()->mutable_schema_family();
  f->set_id(1);
  f->set_name("cf");
  tc.caller()->ExpectReply(kTableProg, ColumnFamilyScanProc, schema);
  ASSERT_EQ(UpdateSchema(t, tc.client()), 0);
  tab->Release(t);

  Inode* next = tab->upd(Fid(kTableCid, 777, 1), &a, nullptr, true, false, false, "/t777");
  ASSERT_EQ(next, t);  // the same object, now the other table's
  EXPECT_EQ(TableState(next)->tabletMap_.Count(), 0);
  EXPECT_EQ(SchemaVersion(next), 0u);
  std::vector<int32_t> ids;
  FamilyIds(next, &ids);
  EXPECT_TRUE(ids.empty());
  tc.ExpectLookup(Desc(20, "", ""));
  ASSERT_EQ(GetTableEntry(next, tc.client(), Key("k"), &out, false), 0);
  EXPECT_EQ(out.fid().cinum(), 20u);
  EXPECT_EQ(tc.caller()->Pending(), 0u);
  TabletLookupRequest sent;
  ASSERT_TRUE(ParseMessage(tc.Calls().back().request, &sent));
  EXPECT_EQ(sent.table_fid().cinum(), 777u);
  tab->Release(next);
}

// A flush failure is kept for the owner of the failed rows: taken once,
// by that owner only, the first failure winning until it is taken.
TEST_F(TabletCacheTest, FlushErrorIsTakenOnceByItsOwnerOnly) {
  TestTable table(Fid(kTableCid, 16, 1), "/t1");
  Inode* t = table.get();
  NotePutOwner(t, 7);
  EXPECT_EQ(TakeFlushError(t, 7), 0);
  SetFlushError(t, 7, ErrNoSpace);
  SetFlushError(t, 7, ErrInvalid);
  for (uint64_t other : {kAnyPutOwner, uint64_t{8}, kNoPutOwner}) {
    EXPECT_EQ(TakeFlushError(t, other), 0) << other;
  }
  EXPECT_EQ(TakeFlushError(t, 7), ErrNoSpace);
  EXPECT_EQ(TakeFlushError(t, 7), 0);
  // A closing owner takes what is left and goes; nothing is kept for one
  // that puts nothing.
  SetFlushError(t, kAnyPutOwner, ErrIo);
  SetFlushError(t, 7, ErrIo);
  SetFlushError(t, kNoPutOwner, ErrIo);
  EXPECT_EQ(ForgetPutOwner(t, 7), ErrIo);
  EXPECT_EQ(ForgetPutOwner(t, 7), 0);
  EXPECT_EQ(TakeFlushError(t, kNoPutOwner), 0);
  EXPECT_EQ(TakeFlushError(t, kAnyPutOwner), ErrIo);
}

TEST_F(TabletCacheTest, PartitionLimitFindsThePartitionOfAKey) {
  TabletEntry te;
  te.Fill(Fid(1, 2, 3), Key("a"), Key("z"));
  EXPECT_TRUE(te.PartitionLimit(Key("c")).empty());  // no partitions
  te.AllocPartitionKeys(2);
  ASSERT_TRUE(te.AddPartitionKey("f", 1));
  ASSERT_TRUE(te.AddPartitionKey("p", 1));
  EXPECT_FALSE(te.AddPartitionKey("t", 1));  // no room made for it
  struct Row {
    std::string key, limit;
    int32_t hint;
  } rows[] = {
      // Increasing keys move the hint forward.
      {"b", "f", 0},
      {"f", "p", 1},
      {"g", "p", 1},
      {"p", "z", 1},
      {"y", "z", 1},
      // And back.
      {"c", "f", 0},
      {"a", "f", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(Str(te.PartitionLimit(Key(r.key))), r.limit);
    EXPECT_EQ(te.hintIdx(), r.hint);
  }
  TabletEntry copy;
  copy.CopyFrom(te);
  EXPECT_EQ(copy.getPartitionStartKeysIdx(), 2);
  EXPECT_EQ(Str(copy.getPartitionStartKeys()[1]), "p");
}

TEST_F(TabletCacheTest, LookUpWithPartitionsKeepsTheirOrder) {
  for (int keys : {0, 3}) {
    SCOPED_TRACE(keys);
    TableClient tc;
    TestTable table(Fid(kTableCid, 16, 1), "/t1");
    tc.ExpectLookup(Desc(17, "a", "z"));
    GetPartitionSplitsResponse splits;
    splits.set_status(0);
    const char* names[] = {"d", "h", "q"};
    for (int i = 0; i < keys; i++) splits.add_partition_start_keys(names[i]);
    tc.caller()->ExpectReply(kTableProg, GetPartitionSplitsProc, splits);
    TabletEntry out;
    ASSERT_EQ(GetTableEntry(table.get(), tc.client(), Key("c"), &out, true), 0);
    ASSERT_NE(out.getPartitionStartKeys(), nullptr);
    ASSERT_EQ(out.getPartitionStartKeysIdx(), keys);
    for (int i = 0; i < keys; i++) EXPECT_EQ(Str(out.getPartitionStartKeys()[i]), names[i]);
    GetPartitionSplitsRequest sent;
    ASSERT_TRUE(ParseMessage(tc.Calls()[1].request, &sent));
    EXPECT_EQ(sent.tablet_fid().cinum(), 17u);
  }
}

// A look-up that asked for partitions fails when they cannot be had, and
// nothing is cached.
TEST_F(TabletCacheTest, FailedPartitionLookUpFailsTheTabletLookUp) {
  TableClient tc;
  TestTable table(Fid(kTableCid, 16, 1), "/t1");
  tc.ExpectLookup(Desc(17, "a", "z"));
  GetPartitionSplitsResponse refused;
  refused.set_status(ErrInvalid);
  tc.caller()->ExpectReply(kTableProg, GetPartitionSplitsProc, refused);
  TabletEntry out;
  out.Fill(Fid(7, 8, 9), Key("x"), Key("y"));
  EXPECT_EQ(GetTableEntry(table.get(), tc.client(), Key("c"), &out, true), ErrInvalid);
  EXPECT_EQ(out.fid().cinum(), 8u);
  EXPECT_EQ(table.tabletMap()->Count(), 0);
  EXPECT_EQ(tc.caller()->Pending(), 0u);
}

// A table service that answers every tablet look-up from the key alone:
// tablet i holds the keys whose first byte is i. Thread-safe; counts calls.
class KeyedTablets : public RpcCaller {
 public:
  std::atomic<int> calls{0};

 protected:
  int DoCall(RpcBinding*, uint16_t prog, uint16_t proc, const google::protobuf::MessageLite& req,
             google::protobuf::MessageLite* resp, const RpcBulk&) override {
    if (prog != kTableProg || proc != TabletLookupProc) return ErrInvalid;
    calls++;
    TabletLookupRequest r;
    if (!ParseMessage(req.SerializePartialAsString(), &r) || r.key().empty()) return ErrInvalid;
    const uint8_t b = static_cast<uint8_t>(r.key()[0]);
    TabletLookupResponse out;
    out.set_status(0);
    TabletDesc* d = out.add_tablets();
    *d->mutable_tablet_fid() = Fid(tabletest::kTabletCid, 1000 + b, 1);
    d->set_start_key(std::string(1, static_cast<char>(b)));
    if (b < 255) d->set_end_key(std::string(1, static_cast<char>(b + 1)));
    return ParseMessage(out.SerializeAsString(), resp) ? 0 : ErrInvalid;
  }
};

// Threads look keys up in several tables at once while the LRU evicts and
// they invalidate what they got: every answer must be the key's tablet, and
// the cache must stay within its bound and empty out at the end.
TEST_F(TabletCacheTest, ConcurrentLookUpsInvalidationsAndEvictions) {
  KeyedTablets service;
  VrnClient client("c1", &service);
  uint32_t root;
  ASSERT_EQ(client.cidCache()->InitSingleServer(kTableCid, cctest::kLoopback, 6001, nullptr, &root,
                                                false),
            0);
  constexpr int kTables = 3;
  std::vector<std::unique_ptr<TestTable>> tables;
  for (int i = 0; i < kTables; i++) {
    tables.emplace_back(new TestTable(Fid(kTableCid, 16 + 16 * i, 1), "/stress"));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&, t]() {
      std::mt19937 rnd(t);
      TabletEntry out;
      for (int i = 0; i < 3000; i++) {
        Inode* table = tables[rnd() % kTables]->get();
        std::string key(1 + rnd() % 3, '\0');
        for (char& c : key) c = static_cast<char>(rnd());
        if (GetTableEntry(table, &client, Key(key), &out, false) != 0 ||
            out.fid().cinum() != 1000u + static_cast<uint8_t>(key[0])) {
          wrong++;
        }
        if (rnd() % 8 == 0) InvalidateTablet(table, &out);
        if (TabletLruCountForTest() > kTabletLruLimit + 6) wrong++;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(TabletLruCountForTest(), kTabletLruLimit);
  EXPECT_GT(service.calls.load(), kTabletLruLimit);
  tables.clear();
}

}  // namespace
}  // namespace fs
}  // namespace vorn
