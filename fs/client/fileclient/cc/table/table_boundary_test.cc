// A table put with an allocation below it failing. A binary of its own: the
// allocation seam replaces operator new for every test linked with it,
// which would cost the others the sanitizer's checks of new and delete.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fs/client/fileclient/cc/core/cluster_testutil.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/table/cell_row.h"
#include "fs/client/fileclient/cc/table/putbuffer.h"
#include "fs/client/fileclient/cc/table/scanner.h"
#include "fs/client/fileclient/cc/table/schema_cache.h"
#include "fs/client/fileclient/cc/table/table_admin.h"
#include "fs/client/fileclient/cc/table/table_testutil.h"
#include "fs/client/fileclient/cc/table/tablecluster_testutil.h"
#include "fs/client/fileclient/cc/table/tablet_cache.h"
#include "fs/common/errors.h"
#include "fs/common/port/time.h"
#include "fs/proto/message_io.h"
#include "testing/minicluster/control.pb.h"
#include "testing/minicluster/minicluster.h"
#include "testing/testutil/failing_new.h"

namespace vorn {
namespace fs {
namespace {

constexpr long kMaxAllocations = 100000;
constexpr int64_t kWaitBoundMs = 60000;

// What the schema cache of a table answers, every look-up: the version,
// the families in order with their names, each name's id, and the listing
// handed out.
struct CachedSchema {
  uint64_t version = 0;
  std::vector<std::pair<int32_t, std::string>> families;
  std::vector<int32_t> idsByName;
  std::string listing;
  bool operator==(const CachedSchema& o) const {
    return version == o.version && families == o.families && idsByName == o.idsByName &&
           listing == o.listing;
  }
};

class TableBoundaryTest : public tablecluster::TableFixture {
 protected:
  CellRow* Row(const std::string& key, const std::string& value) const {
    CellFamily f;
    f.id = family_;
    f.cells.push_back(Cell{"q", 100, value});
    return new CellRow(key, {f});
  }

  CachedSchema Cached() {
    Inode* t = table_->get();
    CachedSchema c;
    c.version = SchemaVersion(t);
    std::vector<int32_t> ids;
    FamilyIds(t, &ids);
    for (int32_t id : ids) {
      SchemaFamily f;
      EXPECT_EQ(FindSchemaFamily(t, id, &f), 0) << id;
      c.families.emplace_back(id, f.name());
    }
    for (const auto& f : c.families) {
      int32_t id = 0;
      EXPECT_EQ(GetColumnFamilyId(t, client_, f.second.c_str(), &id), 0) << f.second;
      c.idsByName.push_back(id);
    }
    c.listing = GetSchema(t, 0);
    ColumnFamilyScanResponse listed;
    EXPECT_TRUE(ParseMessage(c.listing, &listed));
    EXPECT_EQ(listed.schema_version(), c.version);
    EXPECT_EQ(listed.family_attrs_size(), static_cast<int>(c.families.size()));
    return c;
  }
  static std::vector<std::string> Names(const CachedSchema& c) {
    std::vector<std::string> names;
    for (const auto& f : c.families) names.push_back(f.second);
    return names;
  }

  // The table as the service holds it: key -> value of column q.
  std::map<std::string, std::string> Dump() {
    minicluster::TableDumpRequest req;
    *req.mutable_table_fid() = table_->get()->primaryFid();
    minicluster::TableDumpReply reply;
    EXPECT_EQ(mc_->Control(tablecluster::kServer).Call(minicluster::TableDumpProc, req, &reply), 0);
    std::map<std::string, std::string> out;
    for (const auto& row : reply.rows())
      if (row.cells_size() == 1) out[row.key()] = row.cells(0).value();
    return out;
  }
};

// The first put of a new thread, where the put path's per-thread state is
// made and the range's buffer opened, with each of its allocations failing
// in turn (a new thread each): the put is refused by the failure (it throws
// std::bad_alloc, which the boundary turns into ENOMEM) exactly when one of
// its allocations failed, with nothing left locked or half-made, and the
// thread's next put is done. Every row a put took arrives, no other.
TEST_F(TableBoundaryTest, ANewThreadsFirstPutWhoseAllocationFailsLeavesTheTableUsable) {
  std::map<std::string, std::string> want;
  long n = 1;
  for (; n <= kMaxAllocations; n++) {
    const std::string key = "k" + std::to_string(n);
    CellRow* first = Row(key + "a", "1");
    CellRow* second = Row(key + "b", "2");
    const uint64_t firstSize = first->EncodedSize();
    const uint64_t secondSize = second->EncodedSize();
    bool reached = false;
    bool threw = false;
    int firstRc = -1;
    int secondRc = -1;
    std::atomic<bool> done{false};
    std::thread t([&] {
      reached = testutil::WithAllocationFailing(n, &threw, [&] {
        firstRc = PutRow(table_->get(), client_, first, firstSize, nullptr, nullptr);
      });
      secondRc = PutRow(table_->get(), client_, second, secondSize, nullptr, nullptr);
      done = true;
    });
    const int64_t until = port::NowMs() + kWaitBoundMs;
    while (!done && port::NowMs() < until) port::SleepMicros(1000);
    if (!done) {
      std::fprintf(stderr, "allocation %ld: the puts hung\n", n);
      std::_Exit(2);  // the thread cannot be joined
    }
    t.join();
    EXPECT_EQ(threw, reached) << "allocation " << n;
    if (!threw) {
      EXPECT_EQ(firstRc, 0) << "allocation " << n;
      want[key + "a"] = "1";
    }
    ASSERT_EQ(secondRc, 0) << "allocation " << n;
    want[key + "b"] = "2";
    // Sent: the next thread's first put makes a buffer of its own.
    ASSERT_EQ(FlushPutBuffers(table_->get(), client_), 0) << "allocation " << n;
    if (!reached) break;
  }
  ASSERT_LE(n, kMaxAllocations);
  EXPECT_GT(n, 1) << "the put allocates nothing through the seam";
  std::printf("a new thread's first put: %ld allocations failed in turn\n", n - 1);
  EXPECT_EQ(FlushPutBuffers(table_->get(), client_), 0);
  EXPECT_EQ(Dump(), want);
}

// A new client's first put, where the client's list of open buffers is
// made, with each of its allocations failing in turn (a new client each):
// the put is refused by the failure exactly when one of its allocations
// failed, with no buffer lost from the pool (the leak check sees one), the
// client's next put is done, and closing the client flushes every row a
// put took, so a buffer the put opened is on the client's list as well as
// in the table's map.
TEST_F(TableBoundaryTest, ANewClientsFirstPutWhoseAllocationFailsLeavesItsBufferOnTheClientsList) {
  const FidMsg fid = table_->get()->primaryFid();
  const std::string path = "/" + TestName();
  std::map<std::string, std::string> want;
  long n = 1;
  for (; n <= kMaxAllocations; n++) {
    VrnClient* c = cctest::NewClusterClient(*mc_);
    ASSERT_NE(c, nullptr) << "allocation " << n;
    auto table = std::make_unique<tabletest::TestTable>(fid, path.c_str(), c->inodeTable());
    const std::string key = "c" + std::to_string(n);
    CellRow* first = Row(key + "a", "1");
    CellRow* second = Row(key + "b", "2");
    const uint64_t firstSize = first->EncodedSize();
    const uint64_t secondSize = second->EncodedSize();
    int firstRc = -1;
    bool threw = false;
    const bool reached = testutil::WithAllocationFailing(
        n, &threw, [&] { firstRc = PutRow(table->get(), c, first, firstSize, nullptr, nullptr); });
    const int secondRc = PutRow(table->get(), c, second, secondSize, nullptr, nullptr);
    table.reset();
    DestroyVrnClient(c);
    ASSERT_EQ(secondRc, 0) << "allocation " << n;
    EXPECT_EQ(threw, reached) << "allocation " << n;
    if (!threw) {
      EXPECT_EQ(firstRc, 0) << "allocation " << n;
      want[key + "a"] = "1";
    }
    want[key + "b"] = "2";
    ASSERT_EQ(Dump(), want) << "allocation " << n;
    if (!reached) break;
  }
  ASSERT_LE(n, kMaxAllocations);
  EXPECT_GT(n, 1) << "the put allocates nothing through the seam";
  std::printf("a new client's first put: %ld allocations failed in turn\n", n - 1);
}

// A schema refresh with each of its allocations failing in turn, the
// service's schema changed before each (a family "x" made or dropped): the
// refresh installs the new schema whole, or (exactly when an allocation of
// it failed) throws with the old one still answering every look-up as
// before; the next refresh installs the new.
TEST_F(TableBoundaryTest, ASchemaRefreshWhoseAllocationFailsLeavesTheOldSchemaWhole) {
  Inode* t = table_->get();
  const FidMsg fid = t->primaryFid();
  bool withX = false;
  long n = 1;
  for (; n <= kMaxAllocations; n++) {
    const CachedSchema before = Cached();
    withX = !withX;
    const std::vector<std::string> want =
        withX ? std::vector<std::string>{"cf", "x"} : std::vector<std::string>{"cf"};
    ASSERT_EQ(withX ? CreateColumnFamily(client_, fid, "x", ColumnFamilyAttr())
                    : DeleteColumnFamily(client_, fid, "x"),
              0);
    int rc = -1;
    bool threw = false;
    const bool reached =
        testutil::WithAllocationFailing(n, &threw, [&] { rc = UpdateSchema(t, client_); });
    EXPECT_EQ(threw, reached) << "allocation " << n;
    const CachedSchema after = Cached();
    if (!threw) {
      EXPECT_EQ(rc, 0) << "allocation " << n;
      EXPECT_GT(after.version, before.version) << "allocation " << n;
      EXPECT_EQ(Names(after), want) << "allocation " << n;
    } else {
      EXPECT_EQ(after, before) << "allocation " << n;
    }
    ASSERT_EQ(UpdateSchema(t, client_), 0) << "allocation " << n;
    const CachedSchema now = Cached();
    EXPECT_GT(now.version, before.version) << "allocation " << n;
    ASSERT_EQ(Names(now), want) << "allocation " << n;
    if (!reached) break;
  }
  ASSERT_LE(n, kMaxAllocations);
  EXPECT_GT(n, 1) << "the refresh allocates nothing through the seam";
  std::printf("a schema refresh: %ld allocations failed in turn\n", n - 1);
}

// A table open with each of its allocations failing in turn: the open
// gives the table, or throws exactly when an allocation of it failed, and
// either way the reference it took is given back once its caller is done
// (the fixture's own is all that is left).
TEST_F(TableBoundaryTest, ATableOpenWhoseAllocationFailsGivesItsReferenceBack) {
  const uint32_t held = table_->get()->refs();
  const std::string path = "/" + TestName();
  long n = 1;
  for (; n <= kMaxAllocations; n++) {
    Inode* opened = nullptr;
    int err = 0;
    bool threw = false;
    const bool reached = testutil::WithAllocationFailing(
        n, &threw, [&] { opened = OpenTable(client_, path.c_str(), nullptr, &err); });
    EXPECT_EQ(threw, reached) << "allocation " << n;
    EXPECT_EQ(opened != nullptr, !threw) << "allocation " << n << ", error " << err;
    if (opened != nullptr) {
      EXPECT_EQ(opened, table_->get()) << "allocation " << n;
      EXPECT_EQ(CloseTable(client_, opened), 0) << "allocation " << n;
    }
    ASSERT_EQ(table_->get()->refs(), held) << "allocation " << n;
    if (!reached) break;
  }
  ASSERT_LE(n, kMaxAllocations);
  EXPECT_GT(n, 1) << "the open allocates nothing through the seam";
  std::printf("a table open: %ld allocations failed in turn\n", n - 1);
}

// A tablet look-up with each of its allocations failing in turn, of two
// kinds: a miss, where the tablet is looked up with its partitions and
// cached, and a hit on the tablet cached without them, asked for with them
// (they are fetched and kept). The call gives the whole tablet, or throws
// exactly when an allocation of it failed; either way no pool entry is
// lost and the cache then answers with every partition key.
TEST_F(TableBoundaryTest, ATabletLookUpWhoseAllocationFailsLosesNoEntryAndNoPartition) {
  Inode* t = table_->get();
  const KeyBuf key("k", 1);
  const std::vector<std::string> partitions = {"p", "t"};
  {
    TabletEntry te;
    ASSERT_EQ(GetTableEntry(t, client_, key, &te, false), 0);
    minicluster::TablePartitionsRequest pr;
    *pr.mutable_tablet_fid() = te.fid();
    for (const std::string& p : partitions) pr.add_partition_start_keys(p);
    minicluster::StatusReply r;
    ASSERT_EQ(mc_->Control(tablecluster::kServer).Call(minicluster::TablePartitionsProc, pr, &r),
              0);
    ASSERT_EQ(r.status(), 0);
  }
  // Two free entries at least, so that an entry lost shows in the count
  // even when the next look-up had to make one.
  TabletEntry* spare[] = {AllocTabletEntry(), AllocTabletEntry()};
  for (TabletEntry* e : spare) ReleaseTabletEntry(e);
  auto keysOf = [](const TabletEntry& e) {
    std::vector<std::string> keys;
    for (int32_t i = 0; i < e.getPartitionStartKeysIdx(); i++) {
      const KeyBuf& k = e.getPartitionStartKeys()[i];
      keys.emplace_back(reinterpret_cast<const char*>(k.data()), k.size());
    }
    return keys;
  };
  for (const bool cachedWithout : {false, true}) {
    SCOPED_TRACE(cachedWithout ? "cached without partitions" : "not cached");
    long n = 1;
    for (; n <= kMaxAllocations; n++) {
      ClearTablets(t);
      const int32_t freeBefore = TabletFreeCountForTest();
      if (cachedWithout) {
        TabletEntry te;
        ASSERT_EQ(GetTableEntry(t, client_, key, &te, false), 0);
      }
      TabletEntry out;
      int rc = -1;
      bool threw = false;
      const bool reached = testutil::WithAllocationFailing(
          n, &threw, [&] { rc = GetTableEntry(t, client_, key, &out, true); });
      EXPECT_EQ(threw, reached) << "allocation " << n;
      if (!threw) {
        EXPECT_EQ(rc, 0) << "allocation " << n;
        EXPECT_EQ(keysOf(out), partitions) << "allocation " << n;
      }
      TabletEntry again;
      ASSERT_EQ(GetTableEntry(t, client_, key, &again, true), 0) << "allocation " << n;
      EXPECT_EQ(keysOf(again), partitions) << "allocation " << n;
      ClearTablets(t);
      ASSERT_EQ(TabletFreeCountForTest(), freeBefore) << "allocation " << n;
      if (!reached) break;
    }
    ASSERT_LE(n, kMaxAllocations);
    EXPECT_GT(n, 1) << "the look-up allocates nothing through the seam";
    std::printf("a tablet look-up: %ld allocations failed in turn\n", n - 1);
  }
}

// A tablet's copy over another with each of its allocations failing in
// turn: the destination is the whole copy or stays as it was, never a mix
// of the two.
TEST(TabletEntryBoundaryTest, ACopyWhoseAllocationFailsLeavesTheDestinationAsItWas) {
  struct Shape {
    uint64_t cinum;
    std::string start, end;
    std::vector<std::string> partitions;
    bool operator==(const Shape& o) const {
      return cinum == o.cinum && start == o.start && end == o.end && partitions == o.partitions;
    }
  };
  auto text = [](const KeyBuf& k) { return std::string(k.data(), k.size()); };
  auto shapeOf = [&](const TabletEntry& e) {
    Shape s{e.fid().cinum(), text(e.startKey()), text(e.endKey()), {}};
    for (int32_t i = 0; i < e.getPartitionStartKeysIdx(); i++)
      s.partitions.push_back(text(e.getPartitionStartKeys()[i]));
    return s;
  };
  auto fill = [](TabletEntry* e, uint64_t cinum, const char* start, const char* end,
                 const std::vector<std::string>& partitions) {
    FidMsg fid;
    fid.set_cid(1);
    fid.set_cinum(cinum);
    fid.set_uniq(1);
    e->Fill(fid, KeyBuf::FromString(start), KeyBuf::FromString(end));
    e->AllocPartitionKeys(static_cast<int32_t>(partitions.size()));
    for (const std::string& p : partitions) ASSERT_TRUE(e->AddPartitionKey(p.data(), p.size()));
  };
  TabletEntry src;
  fill(&src, 7, "a", "m", {"c", "f", "j"});
  const Shape copied = shapeOf(src);
  long n = 1;
  for (; n <= kMaxAllocations; n++) {
    TabletEntry dst;
    fill(&dst, 9, "x", "z", {"y"});
    const Shape before = shapeOf(dst);
    const bool reached = testutil::WithAllocationFailing(n, [&] {
      try {
        dst.CopyFrom(src);
      } catch (const std::bad_alloc&) {
      }
    });
    // Every allocation of the copy is its own: one that fails ends it.
    EXPECT_TRUE(shapeOf(dst) == (reached ? before : copied)) << "allocation " << n;
    if (!reached) break;
  }
  ASSERT_LE(n, kMaxAllocations);
  EXPECT_GT(n, 1) << "the copy allocates nothing through the seam";
}

// A scan with each of its allocations after Init failing in turn, over
// rows that take several fetches (the reply buffer grows after the third,
// and a Next that spans two fetches keeps the earlier fetch's rows): the
// scan gave the table's first rows in order, and all of them unless (and
// only when) an allocation of it failed and it threw; the scanner goes
// without freeing a buffer twice, and a new scan reads every row.
TEST_F(TableBoundaryTest, AScanWhoseAllocationFailsLeavesEachBufferOwnedOnce) {
  Inode* t = table_->get();
  std::vector<std::string> all;
  std::map<std::string, std::string> batch;
  for (int i = 0; i < 250; i++) {
    char key[8];
    std::snprintf(key, sizeof(key), "r%04d", i);
    all.push_back(key);
    batch[key] = std::string(1000, static_cast<char>('a' + i % 26));
    if (batch.size() == 50) {
      ASSERT_EQ(tablecluster::PutRows(client_, t, family_, batch), 0);
      batch.clear();
    }
  }
  constexpr uint32_t kStep = 50;
  // Keys are short strings: the scan's own allocations alone are counted.
  auto scan = [](Scanner* s, std::vector<std::string>* keys) {
    ScanRowRef refs[kStep];
    for (int calls = 0; calls < 1000; calls++) {
      uint32_t got = 0;
      const int rc = s->Next(kStep, refs, &got);
      for (uint32_t i = 0; i < got; i++) keys->emplace_back(refs[i].data, refs[i].keyLength);
      if (rc != 0) return rc;
      if (got == 0) return 0;
    }
    return -1;
  };
  long n = 1;
  for (; n <= kMaxAllocations; n++) {
    std::vector<std::string> keys;
    keys.reserve(all.size());
    bool reached = false;
    {
      Scanner s;
      ASSERT_EQ(s.Init(client_, t, "", 0, "", 0, nullptr, false), 0) << "allocation " << n;
      int rc = -1;
      bool threw = false;
      reached = testutil::WithAllocationFailing(n, &threw, [&] { rc = scan(&s, &keys); });
      EXPECT_EQ(threw, reached) << "allocation " << n;
      ASSERT_LE(keys.size(), all.size()) << "allocation " << n;
      EXPECT_TRUE(std::equal(keys.begin(), keys.end(), all.begin())) << "allocation " << n;
      if (!threw) {
        EXPECT_EQ(rc, 0) << "allocation " << n;
        EXPECT_EQ(keys, all) << "allocation " << n;
      }
    }
    Scanner fresh;
    ASSERT_EQ(fresh.Init(client_, t, "", 0, "", 0, nullptr, false), 0) << "allocation " << n;
    std::vector<std::string> again;
    ASSERT_EQ(scan(&fresh, &again), 0) << "allocation " << n;
    ASSERT_EQ(again, all) << "allocation " << n;
    if (!reached) break;
  }
  ASSERT_LE(n, kMaxAllocations);
  EXPECT_GT(n, 1) << "the scan allocates nothing through the seam";
  std::printf("a scan: %ld allocations failed in turn\n", n - 1);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
