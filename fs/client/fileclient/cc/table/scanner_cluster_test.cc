// The scanner against the mini cluster's table service: rows across
// tablets, moved and vanished tablets, oversized rows, the growing reply
// size and the lifetime of the rows it hands out.
#include "fs/client/fileclient/cc/table/scanner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/cluster_testutil.h"
#include "fs/client/fileclient/cc/table/schema_cache.h"
#include "fs/client/fileclient/cc/table/table_admin.h"
#include "fs/client/fileclient/cc/table/tablecluster_testutil.h"
#include "fs/common/errors.h"

namespace vorn {
namespace fs {
namespace {

using minicluster::FaultAction;
using tablecluster::RootFid;
using tablecluster::ValueOf;

std::atomic<int> g_flushes{0};
int CountFlush(VrnClient*, Inode*) { return ++g_flushes; }

std::string Key(char prefix, int i) {
  char b[16];
  std::snprintf(b, sizeof(b), "%c%06d", prefix, i);
  return b;
}

struct Row {
  std::string key, value;
};

class ScannerTest : public tablecluster::ClusterFixture {
 protected:
  void SetUp() override {
    ClusterFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(mc_->SetOption(tablecluster::kServer, "table_scan_max_rows", 0), 0);
  }
  void TearDown() override {
    SetScannerFlushHook(nullptr);
    CloseTable(client_, table_);
    ClusterFixture::TearDown();
  }

  // Table /<test name> split at `keys`, family "cf", and the rows.
  void MakeTable(std::vector<std::string> keys, const std::map<std::string, std::string>& rows) {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::vector<KeyBuf> kb;
    for (const std::string& k : keys) kb.emplace_back(k.data(), k.size());
    FidMsg fid;
    ASSERT_EQ(
        CreatePreSplitTable(client_, name.c_str(), RootFid(client_), nullptr, 0644, TableAttr(),
                            TableAces(), kb.data(), static_cast<int32_t>(kb.size()), &fid),
        0);
    ASSERT_EQ(CreateColumnFamily(client_, fid, "cf", ColumnFamilyAttr()), 0);
    std::string trail;
    int err = -1;
    table_ = OpenTable(client_, ("/" + name).c_str(), &trail, &err);
    ASSERT_NE(table_, nullptr) << err;
    int32_t family = 0;
    ASSERT_EQ(GetColumnFamilyId(table_, client_, "cf", &family), 0);
    // Puts of up to 2000 rows, each within one tablet.
    std::map<std::string, std::string> batch;
    auto flush = [&]() {
      if (!batch.empty()) {
        ASSERT_EQ(tablecluster::PutRows(client_, table_, family, batch), 0);
      }
      batch.clear();
    };
    TabletEntry te;
    for (const auto& r : rows) {
      const bool outside = !batch.empty() && !te.endKey().empty() &&
                           KeyBuf(r.first.data(), r.first.size()).cmp(te.endKey()) >= 0;
      if (batch.size() >= 2000 || outside) flush();
      if (batch.empty()) {
        ASSERT_EQ(
            GetTableEntry(table_, client_, KeyBuf(r.first.data(), r.first.size()), &te, false), 0);
      }
      batch.insert(r);
    }
    flush();
  }

  // Every row of the scan, calling Next for `step` rows at a time; between
  // calls `between(rows so far)` may change the world. -27 is tried again.
  int ScanAll(Scanner* s, uint32_t step, std::vector<Row>* out,
              const std::function<void(size_t)>& between = nullptr) {
    std::vector<ScanRowRef> refs(step);
    for (int calls = 0; calls < 100000; calls++) {
      if (between) between(out->size());
      uint32_t n = 0;
      const int rc = s->Next(step, refs.data(), &n);
      for (uint32_t i = 0; i < n; i++) out->push_back(Decode(refs[i]));
      if (rc == -27) continue;
      if (rc != 0) return rc;
      if (n == 0) return 0;
    }
    return -1;
  }

  static Row Decode(const ScanRowRef& r) {
    Row row;
    row.key.assign(r.data, r.keyLength);
    uint64_t off = r.keyLength;
    for (uint32_t f = 0; f < r.familyCount; f++) {
      row.value += ValueOf(r.data + off, static_cast<uint64_t>(r.familyLengths[f]));
      off += static_cast<uint64_t>(r.familyLengths[f]);
    }
    EXPECT_EQ(off, r.keyLength + r.valueLength);
    return row;
  }

  Inode* table_ = nullptr;
};

// Three tablets of rows with an empty one between the first two.
std::map<std::string, std::string> ThreeTablets(int total) {
  std::map<std::string, std::string> rows;
  for (int i = 0; i < total; i++) {
    const char prefix = "acd"[i % 3];
    rows[Key(prefix, i / 3)] = "v" + std::to_string(i);
  }
  return rows;
}

TEST_F(ScannerTest, EveryRowOnceAndInOrderThroughMovedAndVanishedTablets) {
  const auto rows = ThreeTablets(100000);
  MakeTable({"b", "c", "d"}, rows);
  const uint64_t since = Log().LastSeq();
  Scanner s;
  ASSERT_EQ(s.Init(client_, table_, "", 0, "", 0, nullptr, false), 0);
  std::vector<Row> got;
  bool moved = false, tooLarge = false, merged = false;
  const int rc = ScanAll(&s, 700, &got, [&](size_t sofar) {
    if (!moved && sofar > 5000) {
      moved = true;  // the tablet is elsewhere once
      ASSERT_EQ(Log().Fault(kTableProg, ScanProc, FaultAction::kStatus, ErrRange), 0);
    }
    if (!tooLarge && sofar > 20000) {
      tooLarge = true;
      ASSERT_EQ(Log().Fault(kTableProg, ScanProc, FaultAction::kStatus, 27), 0);
    }
    if (!merged && sofar > 40000) {
      // Inside the second tablet of rows: the empty one before it takes it
      // over, so its fid is gone and the next fetch is answered 116.
      merged = true;
      TabletLookupResponse list;
      ASSERT_EQ(GetTablets(client_, table_, KeyBuf("b", 1), 1, &list), 0);
      ASSERT_EQ(MergeTableRegion(client_, list.tablets(0).tablet_fid()), 0);
    }
  });
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(merged);
  ASSERT_EQ(got.size(), rows.size());
  auto it = rows.begin();
  for (size_t i = 0; i < got.size(); i++, ++it) {
    ASSERT_EQ(got[i].key, it->first) << i;
    ASSERT_EQ(got[i].value, it->second) << i;
  }
  EXPECT_TRUE(s.done());

  auto scans = Log().Requests<ScanRequest>(kTableProg, ScanProc, since);
  ASSERT_GT(scans.size(), 8u);
  int answered116 = 0;
  minicluster::GetLogReply log;
  Log().Count(kTableProg, ScanProc, since, &log);
  for (const auto& c : log.calls()) answered116 += c.status() == ErrStale;
  EXPECT_EQ(answered116, 1);
  // The first three fetches ask for 64 KiB, the later ones for 128 KiB;
  // one id throughout.
  EXPECT_EQ(scans[0].buffer_size(), 65536u);
  EXPECT_EQ(scans[2].buffer_size(), 65536u);
  for (size_t i = 0; i < scans.size(); i++) {
    EXPECT_EQ(scans[i].scanner_id(), s.scannerId());
    if (i >= 4) {
      EXPECT_EQ(scans[i].buffer_size(), 131072u) << i;
    }
  }
  // After the end nothing more is sent.
  const uint64_t after = Log().LastSeq();
  ScanRowRef ref;
  uint32_t n = 7;
  EXPECT_EQ(s.Next(1, &ref, &n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(Log().Count(kTableProg, ScanProc, after), 0);
}

TEST_F(ScannerTest, StopRowBounds) {
  MakeTable({"c"}, ThreeTablets(30));
  struct Case {
    std::string start, stop, sentStop;
    std::vector<std::string> keys;
  } cases[] = {
      {"a000003", "a000003", std::string("a000003\0", 8), {"a000003"}},
      {"c000008", "d000001", "d000001", {"c000008", "c000009", "d000000"}},
      {"d000009", "", "", {"d000009"}},
      {"a000002", "a000001", "a000001", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start + ".." + c.stop);
    const uint64_t since = Log().LastSeq();
    Scanner s;
    ASSERT_EQ(s.Init(client_, table_, c.start.data(), c.start.size(), c.stop.data(), c.stop.size(),
                     nullptr, false),
              0);
    std::vector<Row> got;
    ASSERT_EQ(ScanAll(&s, 10, &got), 0);
    std::vector<std::string> keys;
    for (const Row& r : got) keys.push_back(r.key);
    EXPECT_EQ(keys, c.keys);
    auto scans = Log().Requests<ScanRequest>(kTableProg, ScanProc, since);
    ASSERT_FALSE(scans.empty());
    EXPECT_EQ(scans[0].stop_row(), c.sentStop);
  }
}

TEST_F(ScannerTest, RowsOfABatchOutliveTheFetchOfTheNext) {
  MakeTable({}, ThreeTablets(30));
  ASSERT_EQ(mc_->SetOption(tablecluster::kServer, "table_scan_max_rows", 4), 0);
  Scanner s;
  ASSERT_EQ(s.Init(client_, table_, "", 0, "", 0, nullptr, false), 0);
  std::vector<ScanRowRef> refs(6);
  uint32_t n = 0;
  ASSERT_EQ(s.Next(3, refs.data(), &n), 0);
  ASSERT_EQ(n, 3u);
  // One more than the batch holds: its last row, then three of the next
  // batch; the first batch's row stays readable beside them.
  ASSERT_EQ(s.Next(4, refs.data(), &n), 0);
  ASSERT_EQ(n, 4u);
  EXPECT_EQ(Decode(refs[0]).key, Key('a', 3));
  EXPECT_EQ(Decode(refs[1]).key, Key('a', 4));
  EXPECT_EQ(Decode(refs[3]).key, Key('a', 6));
  s.ClearOldBuffer();
  EXPECT_EQ(Decode(refs[3]).key, Key('a', 6));  // the current batch is untouched
}

TEST_F(ScannerTest, FlushFirstPrecedesEveryFetchAndEveryRepeat) {
  MakeTable({}, ThreeTablets(30));
  SetScannerFlushHook(&CountFlush);
  g_flushes = 0;
  ASSERT_EQ(mc_->SetOption(tablecluster::kServer, "table_scan_max_rows", 10), 0);
  ASSERT_EQ(Log().Fault(kTableProg, ScanProc, FaultAction::kStatus, ErrRange, 1, 1), 0);
  const uint64_t since = Log().LastSeq();
  Scanner s;
  ASSERT_EQ(s.Init(client_, table_, "", 0, "", 0, nullptr, true), 0);
  std::vector<Row> got;
  ASSERT_EQ(ScanAll(&s, 10, &got), 0);
  EXPECT_EQ(got.size(), 30u);
  EXPECT_EQ(g_flushes.load(), Log().Count(kTableProg, ScanProc, since));
  EXPECT_GE(g_flushes.load(), 4);
}

TEST_F(ScannerTest, TerminalStatusesEndTheScan) {
  MakeTable({}, ThreeTablets(30));
  struct Case {
    const char* what;
    int32_t status;
    uint32_t times;  // 0: every call
    int rc;
    int scans;
  } cases[] = {
      {"refused request", ErrInvalid, 1, -ErrInvalid, 1},
      {"bulk-load mode", 130, 1, -130, 1},
      {"permission denied", ErrAccess, 1, -ErrAccess, 1},
      {"gone, and the look-up finds it again", ErrStale, 1, -ErrStale, 1},
      {"always elsewhere", ErrRange, 0, -ErrRange, Scanner::kMaxRelookups + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(mc_->ClearFaults(tablecluster::kServer), 0);
    ASSERT_EQ(Log().Fault(kTableProg, ScanProc, FaultAction::kStatus, c.status, c.times), 0);
    const uint64_t since = Log().LastSeq();
    Scanner s;
    EXPECT_EQ(s.Init(client_, table_, "", 0, "", 0, nullptr, false), c.rc);
    EXPECT_TRUE(s.done());
    EXPECT_EQ(Log().Count(kTableProg, ScanProc, since), c.scans);
    ASSERT_EQ(mc_->ClearFaults(tablecluster::kServer), 0);
    ScanRowRef ref;
    uint32_t n = 7;
    EXPECT_EQ(s.Next(1, &ref, &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(Log().Count(kTableProg, ScanProc, since), c.scans);
  }
}

// Rows larger than the reply asked for come back whole, alone in their
// reply: the first row above 64 KiB, later ones above 128 KiB. The scan
// reads every row, as a get would.
TEST_F(ScannerTest, RowsLargerThanTheReplyAreReadWhole) {
  std::map<std::string, std::string> rows;
  for (int i = 0; i < 401; i++) {
    std::string v = "v" + std::to_string(i);
    if (i == 0) v.resize(Scanner::kFirstBufferSize + 1000, 'f');
    if (i % 100 == 99) v.resize(Scanner::kLaterBufferSize + 1000, 'l');
    rows[Key('r', i)] = v;
  }
  MakeTable({}, rows);
  Scanner s;
  ASSERT_EQ(s.Init(client_, table_, "", 0, "", 0, nullptr, false), 0);
  std::vector<Row> got;
  std::vector<ScanRowRef> refs(7);
  int tooLarge = 0;
  for (int calls = 0; calls < 1000; calls++) {
    uint32_t n = 0;
    const int rc = s.Next(7, refs.data(), &n);
    for (uint32_t i = 0; i < n; i++) got.push_back(Decode(refs[i]));
    s.ClearOldBuffer();
    if (rc == -27) tooLarge++;
    if (rc != 0 && rc != -27) FAIL() << rc;
    if (rc == 0 && n == 0) break;
  }
  EXPECT_EQ(tooLarge, 0);
  ASSERT_EQ(got.size(), rows.size());
  auto want = rows.begin();
  for (size_t i = 0; i < got.size(); i++, ++want) {
    EXPECT_EQ(got[i].key, want->first);
    EXPECT_EQ(got[i].value, want->second) << want->first;
  }
}

// A service that refuses one row as too large for any reply keeps the
// scan on it: each call asks once (no loop of its own), hands out nothing,
// and the caller leaves by dropping the scanner.
TEST_F(ScannerTest, ARowTheServiceKeepsRefusingLeavesTheScanToTheCaller) {
  MakeTable({}, ThreeTablets(30));
  ASSERT_EQ(mc_->SetOption(tablecluster::kServer, "table_scan_max_rows", 10), 0);
  Scanner s;
  ASSERT_EQ(s.Init(client_, table_, "", 0, "", 0, nullptr, false), 0);
  ASSERT_EQ(Log().Fault(kTableProg, ScanProc, FaultAction::kStatus, 27, 0), 0);
  const uint64_t since = Log().LastSeq();
  std::vector<ScanRowRef> refs(10);
  uint32_t n = 0;
  // The batch's rows, then the refused fetch of the next.
  EXPECT_EQ(s.Next(10, refs.data(), &n), -27);
  EXPECT_EQ(n, 10u);
  for (int call = 2; call <= 4; call++) {
    EXPECT_EQ(s.Next(1, refs.data(), &n), -27);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(s.done());
    EXPECT_EQ(Log().Count(kTableProg, ScanProc, since), call);
  }
  ASSERT_EQ(mc_->ClearFaults(tablecluster::kServer), 0);
}

// A service that hands out empty batches, each naming a start row a
// little further on in the same tablet, gets kMaxRelookups of them in one
// fetch; empty tablets between rows are passed over as before.
TEST_F(ScannerTest, EmptyBatchesWithinATabletAreBounded) {
  std::vector<std::string> splits;
  for (int i = 1; i <= Scanner::kMaxRelookups + 10; i++) splits.push_back(Key('b', i));
  MakeTable(splits, ThreeTablets(30));  // empty tablets between the a and c rows
  std::vector<Row> rows;
  {
    Scanner s;
    ASSERT_EQ(s.Init(client_, table_, "", 0, "", 0, nullptr, false), 0);
    EXPECT_EQ(ScanAll(&s, 7, &rows), 0);
    EXPECT_EQ(rows.size(), 30u);
  }
  for (uint32_t drips : {static_cast<uint32_t>(Scanner::kMaxRelookups), 150u}) {
    SCOPED_TRACE(drips);
    ASSERT_EQ(mc_->ClearFaults(tablecluster::kServer), 0);
    ASSERT_EQ(Log().Fault(kTableProg, ScanProc, FaultAction::kWrongCount, 0, drips), 0);
    const uint64_t since = Log().LastSeq();
    Scanner s;
    const bool within = drips <= static_cast<uint32_t>(Scanner::kMaxRelookups);
    EXPECT_EQ(s.Init(client_, table_, "", 0, "", 0, nullptr, false), within ? 0 : -ErrInvalid);
    EXPECT_EQ(Log().Count(kTableProg, ScanProc, since),
              within ? Scanner::kMaxRelookups + 1 : Scanner::kMaxRelookups + 1);
    ASSERT_EQ(mc_->ClearFaults(tablecluster::kServer), 0);
  }
}

}  // namespace
}  // namespace fs
}  // namespace vorn
