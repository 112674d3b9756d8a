// Gets, increment, check-and-put and append against the mini cluster's table
// service, which keeps the counters and values and checks each
// check-and-put's checksum over key and payload.
#include "fs/client/fileclient/cc/table/table_rowops.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/table/cell_row.h"
#include "fs/client/fileclient/cc/core/cluster_testutil.h"
#include "fs/client/fileclient/cc/table/putbuffer.h"
#include "fs/client/fileclient/cc/table/table_state.h"
#include "fs/client/fileclient/cc/table/scanner.h"
#include "fs/client/fileclient/cc/table/schema_cache.h"
#include "fs/client/fileclient/cc/table/table_admin.h"
#include "fs/client/fileclient/cc/table/table_get.h"
#include "fs/client/fileclient/cc/table/tablecluster_testutil.h"
#include "fs/common/errors.h"
#include "fs/server/db/ldb/arena.h"

namespace vorn {
namespace fs {
namespace {

using minicluster::FaultAction;
using tablecluster::Cells;
using tablecluster::ValueOf;

// Each test gets a table of its own, named after the running test, with two column families whose
// ids SetUp reads back into cf_ and cg_. Tests count requests by taking Log().LastSeq() first and
// asking the log only for what came later, so where that number is taken decides what a count
// covers.
class RowOpsTest : public tablecluster::ClusterFixture {
 protected:
  void SetUp() override {
    ClusterFixture::SetUp();
    // A fatal failure in the base SetUp returns from that function only; without this test the
    // steps below would run on a cluster that did not come up.
    if (HasFatalFailure()) return;
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    FidMsg fid;
    ASSERT_EQ(CreateTable(client_, name.c_str(), tablecluster::RootFid(client_), nullptr, 0644,
                          TableAttr(), TableAces(), &fid),
              0);
    for (const char* f : {"cf", "cg"})
      ASSERT_EQ(CreateColumnFamily(client_, fid, f, ColumnFamilyAttr()), 0);
    std::string trail;
    int err = -1;
    table_ = OpenTable(client_, ("/" + name).c_str(), &trail, &err);
    ASSERT_NE(table_, nullptr) << err;
    // Requests name a family by its id, so the ids the service gave are read back here rather than
    // assumed.
    ASSERT_EQ(GetColumnFamilyId(table_, client_, "cf", &cf_), 0);
    ASSERT_EQ(GetColumnFamilyId(table_, client_, "cg", &cg_), 0);
  }
  void TearDown() override {
    // The table goes first, since closing it still needs client_, which belongs to the base
    // fixture.
    CloseTable(client_, table_);
    ClusterFixture::TearDown();
  }

  // The value of column "q" of family cf in row key; "(none)" without one.
  std::string ValueAt(const std::string& key) {
    // Goes past GetRows: the tablet comes from the tablet cache and a single get is sent to it. A
    // moved tablet is not followed, which suits tests that do not split their table.
    TabletEntry te;
    EXPECT_EQ(GetTableEntry(table_, client_, KeyBuf(key.data(), key.size()), &te, false), 0);
    GetRequest get;
    get.add_rows()->set_key(key);
    GetResponse resp;
    Arena arena;
    struct iovec out;
    EXPECT_EQ(DBGetRPC(client_, table_, te.fid(), &get, &resp, &out, &arena), 0);
    // Any row status other than 0 gives "(none)", so a refused read looks the same as an absent
    // row.
    if (resp.rows_size() != 1 || resp.rows(0).status() != 0) return "(none)";
    // The row's bytes begin at its offset in the payload, and the payload lies in the local arena.
    // The result has to be a string of its own, because the arena ends with this function.
    const char* base = static_cast<const char*>(out.iov_base) + resp.rows(0).offset();
    // Only the first family of the reply is decoded. A row with cells in both families, as the
    // flush test makes, is expected to list cf first.
    return ValueOf(base, resp.rows(0).families(0).length());
  }

  // The order given here is the order of the deltas: {{cf, {a, b}}, {cg, {c}}} makes delta 0 go to
  // a, delta 1 to b and delta 2 to c.
  RowConstraint Columns(std::vector<std::pair<int32_t, std::vector<std::string>>> fams) {
    RowConstraint c;
    for (const auto& f : fams) {
      Qualifier* q = c.add_qualifiers();
      q->set_family_id(f.first);
      for (const std::string& col : f.second) q->add_columns(col);
    }
    return c;
  }

  Inode* table_ = nullptr;
  int32_t cf_ = 0, cg_ = 0;
};

TEST_F(RowOpsTest, IncrementAddsToEveryColumnAndReturnsTheFullTimeStamp) {
  const RowConstraint cols = Columns({{cf_, {"a", "b"}}, {cg_, {"c"}}});
  const KeyBuf key("row", 3);
  std::vector<int64_t> values;
  int64_t ts = 0;
  // The value 1 << 40 does not fit in 32 bits, so a delta or a result cut short on the way would
  // show.
  ASSERT_EQ(IncrementRow(client_, table_, key, cols, {1, -5, int64_t{1} << 40}, &values, &ts), 0);
  EXPECT_EQ(values, (std::vector<int64_t>{1, -5, int64_t{1} << 40}));
  EXPECT_GT(ts, int64_t{1} << 32);  // milliseconds of the epoch: more than 32 bits
  const int64_t first = ts;
  // Taken between the two increments, so that only the second request is looked at below.
  const uint64_t since = Log().LastSeq();
  // The counters keep their sums between calls: 1 + 2 = 3, -5 + 5 = 0, and a delta of 0 just reads
  // the 1 << 40 back.
  ASSERT_EQ(IncrementRow(client_, table_, key, cols, {2, 5, 0}, &values, &ts), 0);
  EXPECT_EQ(values, (std::vector<int64_t>{3, 0, int64_t{1} << 40}));
  EXPECT_GT(ts, first);
  auto sent = Log().Requests<IncrementRequest>(kTableProg, IncrementProc, since);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].deltas_size(), 3);
  EXPECT_FALSE(sent[0].constraint().has_max_versions());
  EXPECT_EQ(sent[0].key(), "row");
}

TEST_F(RowOpsTest, IncrementRefusesWhatDoesNotMatchItsColumns) {
  const RowConstraint cols = Columns({{cf_, {"a", "b"}}});
  const KeyBuf key("row", 3);
  std::vector<int64_t> values{9};
  int64_t ts = 0;
  struct Case {
    const char* what;
    std::vector<int64_t> deltas;
    uint32_t replyCells;  // 0: as many as asked
    int rc;
    int sent;
  } cases[] = {
      {"no deltas", {}, 0, ErrInvalid, 0},
      {"one delta for two columns", {1}, 0, ErrInvalid, 0},
      {"a reply with fewer cells", {1, 1}, 1, ErrInvalid, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.replyCells > 0) {
      // The service is made to answer with one value for two deltas. The request is well formed
      // and does go out; it is the reply that gets refused.
      ASSERT_EQ(
          Log().Fault(kTableProg, IncrementProc, FaultAction::kWrongCount, 0, 1, 0, c.replyCells),
          0);
    }
    const uint64_t since = Log().LastSeq();
    EXPECT_EQ(IncrementRow(client_, table_, key, cols, c.deltas, &values, &ts), c.rc);
    // The count tells the two kinds of refusal apart: 0 when the deltas do not fit the columns, 1
    // when the reply does not fit the deltas.
    EXPECT_EQ(Log().Count(kTableProg, IncrementProc, since), c.sent);
  }
}

TEST_F(RowOpsTest, MovedTabletIsFollowedAndAVanishedOneEndsTheCall) {
  const RowConstraint cols = Columns({{cf_, {"n"}}});
  const KeyBuf key("row", 3);
  std::vector<int64_t> values;
  int64_t ts = 0;
  struct Case {
    int32_t status;
    int rc;
    int sent;
    // With ErrRange the first send is refused, the key is looked up again and the second send
    // succeeds: two sends, and two look-ups with the initial one. With ErrStale the tablet is
    // already cached from the first case, so the one look-up is the check for a new tablet; it
    // names the same one and the call ends after one send. The cases therefore depend on their
    // order.
    int lookups;  // the first call also looks the key up the first time
  } cases[] = {{ErrRange, 0, 2, 2}, {ErrStale, ErrStale, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_EQ(Log().Fault(kTableProg, IncrementProc, FaultAction::kStatus, c.status), 0);
    const uint64_t since = Log().LastSeq();
    EXPECT_EQ(IncrementRow(client_, table_, key, cols, {1}, &values, &ts), c.rc);
    EXPECT_EQ(Log().Count(kTableProg, IncrementProc, since), c.sent);
    EXPECT_EQ(Log().Count(kTableProg, TabletLookupProc, since), c.lookups);
  }
}

TEST_F(RowOpsTest, CheckAndPutAppliesOnlyOnAMatch) {
  const std::string q = "q";
  const std::string big(100000, 'x');  // far beyond any first guess of the size
  // The cases run in order on one row, each starting from what the last one left: v1 is put,
  // survives two refused puts, is replaced by the big value and is then deleted. Moving a case
  // changes what the later ones find.
  struct Case {
    const char* what;
    const char* expected;  // null: the cell must be absent
    std::string put;       // null row: a timestamp-only delete
    bool tsOnly;
    bool executed;
    std::string after;
  } cases[] = {
      {"absent, as expected", nullptr, "v1", false, true, "v1"},
      {"absent expected but present", nullptr, "v2", false, false, "v1"},
      {"value differs", "zz", "v2", false, false, "v1"},
      {"value matches", "v1", big, false, true, big},
      {"row delete on a match", big.c_str(), "", true, true, "(none)"},
  };
  const KeyBuf key("row", 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string expected = c.expected ? c.expected : "";
    CheckCell cell;
    cell.hasFamily = true;
    cell.family = cf_;
    cell.qualifier = &q;
    // CheckCell holds pointers only, so the strings it names must live until the call returns;
    // expected lasts to the end of this round.
    cell.value = c.expected ? &expected : nullptr;
    std::vector<FamilyCells> fams;
    // A row delete has no cells to send, and the request is checked below to carry no payload at
    // all.
    if (!c.tsOnly) fams.push_back({cf_, Cells(c.put)});
    const uint64_t since = Log().LastSeq();
    bool executed = false;
    EXPECT_EQ(CheckAndPutRow(client_, table_, key, cell, c.tsOnly, fams, &executed), 0);
    EXPECT_EQ(executed, c.executed);
    EXPECT_EQ(ValueAt("row"), c.after);
    auto sent = Log().Requests<CheckAndPutRequest>(kTableProg, CheckAndPutProc, since);
    // One request is enough for the 100000 byte value too: the payload's size is not found by
    // sending again.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].timestamp_only(), c.tsOnly);
    EXPECT_EQ(sent[0].has_payload(), !c.tsOnly);
  }
  // A refused comparison leaves the caller's flag as it was.
  const std::string wrong = "nope";
  CheckCell cell;
  cell.hasFamily = true;
  cell.family = cf_;
  cell.qualifier = &q;
  cell.value = &wrong;
  // Starts as true on purpose: a call that wrote false for a put that was not done would be
  // caught. The last case deleted the row, so "nope" cannot match.
  bool executed = true;
  EXPECT_EQ(CheckAndPutRow(client_, table_, key, cell, false, {{cf_, Cells("v")}}, &executed), 0);
  EXPECT_TRUE(executed);
}

// A cell written without a time stamp (the largest int64, "not set") is
// stored at the service's time of the put: gets and scans find it, the
// check-and-put that counts it as present agrees, and a later one is newer.
TEST_F(RowOpsTest, ACellWithoutATimeStampTakesTheServicesTime) {
  const std::string q = "q";
  const KeyBuf key("unset", 5);
  CheckCell absent;
  absent.hasFamily = true;
  absent.family = cf_;
  absent.qualifier = &q;
  bool executed = false;
  ASSERT_EQ(CheckAndPutRow(client_, table_, key, absent, false, {{cf_, Cells("v1", INT64_MAX)}},
                           &executed),
            0);
  ASSERT_TRUE(executed);
  EXPECT_EQ(ValueAt("unset"), "v1");
  executed = false;  // a put that does not run leaves it as it was
  ASSERT_EQ(CheckAndPutRow(client_, table_, key, absent, false, {{cf_, Cells("v2", INT64_MAX)}},
                           &executed),
            0);
  EXPECT_FALSE(executed) << "present for check-and-put as for get";
  const std::string v1 = "v1";
  // The copy keeps family and qualifier and changes only the expected value, from "must be absent"
  // to "v1".
  CheckCell isV1 = absent;
  isV1.value = &v1;
  executed = false;
  ASSERT_EQ(CheckAndPutRow(client_, table_, key, isV1, false, {{cf_, Cells("v2", INT64_MAX)}},
                           &executed),
            0);
  EXPECT_TRUE(executed);
  EXPECT_EQ(ValueAt("unset"), "v2") << "the later put is the newer version";

  // A scan of every version: two cells, each at a time of its own.
  RowConstraint all;
  // More than the two versions written, so that the limit hides neither of them.
  all.set_max_versions(10);
  Scanner s;
  // Start and stop key are the same, and the scan is still expected to return that one row.
  ASSERT_EQ(s.Init(client_, table_, "unset", 5, "unset", 5, &all, false), 0);
  ScanRowRef ref;
  uint32_t n = 0;
  ASSERT_EQ(s.Next(1, &ref, &n), 0);
  ASSERT_EQ(n, 1u);
  ASSERT_EQ(ref.familyCount, 1u);
  std::vector<int64_t> stamps;
  MutationVisitor vis = {};
  // The callback captures nothing; the vector reaches it as ctx, the last argument of
  // DecodeMutations below.
  vis.OnCell = [](void* ctx, int64_t ts, bool) {
    static_cast<std::vector<int64_t>*>(ctx)->push_back(ts);
  };
  // A scanned row begins with its key and the families' streams follow. Here the key "unset" takes
  // 5 bytes, so the cells of the first family start at byte 5.
  ASSERT_EQ(DecodeMutations(vis, ref.data + ref.keyLength,
                            static_cast<uint64_t>(ref.familyLengths[0]), &stamps),
            0);
  ASSERT_EQ(stamps.size(), 2u);
  // Versions come newest first: the stamp of v2, then that of v1. Neither may still be the "not
  // set" value.
  EXPECT_GT(stamps[0], stamps[1]);
  EXPECT_GT(stamps[1], 0);
  EXPECT_LT(stamps[0], INT64_MAX);
}

TEST_F(RowOpsTest, AppendReturnsNewValuesOnlyWhenAsked) {
  const KeyBuf key("row", 3);
  std::vector<AppendCell> cells = {{cf_, "a", "ab"}, {cf_, "b", "x"}, {cg_, "c", ""}};
  // The marker in values shows whether a call that asks for no results leaves the vector alone.
  // Cell c gets an empty value, which must still count as a value of its own.
  std::vector<std::string> values = {"untouched"};
  int64_t ts = 0;
  ASSERT_EQ(AppendRow(client_, table_, key, 0, cells, false, &values, &ts), 0);
  EXPECT_EQ(values, std::vector<std::string>{"untouched"});
  // Only a's piece changes before the second append, so the results are "ab" + "cd", "x" + "x",
  // and an empty string for c.
  cells[0].value = "cd";
  const uint64_t since = Log().LastSeq();
  ASSERT_EQ(AppendRow(client_, table_, key, 0, cells, true, &values, &ts), 0);
  EXPECT_EQ(values, (std::vector<std::string>{"abcd", "xx", ""}));
  EXPECT_GT(ts, 0);
  auto sent = Log().Requests<AppendRequest>(kTableProg, AppendProc, since);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].constraint().qualifiers_size(), 2);  // one entry per family
  // The three cells become two entries, cf with a and b, cg with c, while the values stay one flat
  // list of three in the order of the cells.
  EXPECT_EQ(sent[0].constraint().qualifiers(0).columns_size(), 2);
  EXPECT_EQ(sent[0].values_size(), 3);

  // Another put type, and a reply short of values.
  EXPECT_EQ(AppendRow(client_, table_, key, 1, cells, true, &values, &ts), ErrInvalid);
  // Two values come back for three cells. The one request counted below shows that such a reply is
  // refused and the append not sent again, which could add the pieces twice.
  ASSERT_EQ(Log().Fault(kTableProg, AppendProc, FaultAction::kWrongCount, 0, 1, 0, 2), 0);
  const uint64_t before = Log().LastSeq();
  EXPECT_EQ(AppendRow(client_, table_, key, 0, cells, true, &values, &ts), ErrInvalid);
  EXPECT_EQ(Log().Count(kTableProg, AppendProc, before), 1);
}

// Cells of one family that a cell of another family separates keep their
// order: each run gets its own entry, so every value meets its column.
TEST_F(RowOpsTest, AppendOfInterleavedFamiliesKeepsEachValueWithItsCell) {
  const KeyBuf key("mixed", 5);
  const std::vector<AppendCell> cells = {{cf_, "a", "1"}, {cg_, "c", "2"}, {cf_, "b", "3"}};
  std::vector<std::string> values;
  int64_t ts = 0;
  const uint64_t since = Log().LastSeq();
  ASSERT_EQ(AppendRow(client_, table_, key, 0, cells, true, &values, &ts), 0);
  EXPECT_EQ(values, (std::vector<std::string>{"1", "2", "3"}));
  auto sent = Log().Requests<AppendRequest>(kTableProg, AppendProc, since);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].constraint().qualifiers_size(), 3);
  // The third entry names cf again. Had the two cf cells been merged, the columns would read a, b,
  // c against the values 1, 2, 3, and b would have got "2".
  EXPECT_EQ(sent[0].constraint().qualifiers(2).family_id(), cf_);
  EXPECT_EQ(sent[0].constraint().qualifiers(2).columns(0), "b");
  // A second append to b alone proves where "3" was stored: the result is "34" only if b held "3".
  ASSERT_EQ(AppendRow(client_, table_, key, 0, {{cf_, "b", "4"}}, true, &values, &ts), 0);
  EXPECT_EQ(values, std::vector<std::string>{"34"});
}

// A check-and-put tells its own refusal for a failed background flush
// from a 5 of the service: both are 5, only the first is the client's.
TEST_F(RowOpsTest, CheckAndPutTellsAPendingFlushFailureFromTheServicesError) {
  const KeyBuf key("cp", 2);
  CheckCell cell;
  bool executed = false;
  bool own = false;
  // Plants the error a failed background flush would leave. The call reports ErrIo although
  // ErrInvalid was stored, so the stored code is not what the caller sees.
  SetFlushError(table_, kAnyPutOwner, ErrInvalid);
  EXPECT_EQ(CheckAndPutRow(client_, table_, key, cell, false, {{cf_, Cells("v")}}, &executed,
                           false, &own),
            ErrIo);
  EXPECT_TRUE(own);
  // The first call has taken the planted error, so the next one reaches the service and gets its
  // ErrIo from there. own is still true from before and must be set back to false.
  ASSERT_EQ(Log().Fault(kTableProg, CheckAndPutProc, FaultAction::kStatus, ErrIo), 0);
  EXPECT_EQ(CheckAndPutRow(client_, table_, key, cell, false, {{cf_, Cells("v")}}, &executed,
                           false, &own),
            ErrIo);
  EXPECT_FALSE(own);
  EXPECT_FALSE(executed);
}

// Each case starts with its row's column q of cf = "buffered" in the put
// buffers; the flush first either brings it to the server or, when the put
// is refused, fails. The operations change family cg only.
TEST_F(RowOpsTest, FlushFirstSendsBufferedRowsAndAFailedFlushStopsOnlyIncrementAndAppend) {
  const std::string q = "q";
  const std::string buffered = "buffered";
  enum Op { kIncrement, kCheckAndPut, kAppend };
  struct Case {
    const char* what;
    Op op;
    bool putRefused;
    int rc;
    uint32_t proc;
    int sent;
    bool errorLeft;  // the flush's error still waits for the next operation
  } cases[] = {
      {"increment after its row arrived", kIncrement, false, 0, IncrementProc, 1, false},
      {"increment, flush failed", kIncrement, true, ErrIo, IncrementProc, 0, false},
      {"check-and-put sees the buffered value", kCheckAndPut, false, 0, CheckAndPutProc, 1, false},
      {"check-and-put, flush failed", kCheckAndPut, true, 0, CheckAndPutProc, 1, true},
      {"append after its row arrived", kAppend, false, 0, AppendProc, 1, false},
      {"append, flush failed", kAppend, true, ErrIo, AppendProc, 0, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A row of its own for each case, so that no case reads a value or a counter that an earlier
    // one left.
    const std::string name = "flushed" + std::to_string(n++);
    const KeyBuf key(name.data(), name.size());
    ASSERT_EQ(mc_->ClearFaults(tablecluster::kServer), 0);
    if (c.putRefused) {
      // The fault is bound to PutProc and refuses the buffered row only; the increment,
      // check-and-put or append that follows is not touched by it.
      minicluster::FaultSpec f;
      f.set_program(kTableProg);
      f.set_procedure(PutProc);
      f.set_action(static_cast<uint32_t>(FaultAction::kRowStatus));
      f.add_row_statuses(ErrInvalid);
      ASSERT_EQ(mc_->AddFault(tablecluster::kServer, f), 0);
    }
    CellFamily fam;
    fam.id = cf_;
    fam.cells.push_back(Cell{q, 100, buffered});
    CellRow* row = new CellRow(name, {fam});
    ASSERT_EQ(PutRow(table_, client_, row, row->EncodedSize(), nullptr, nullptr), 0);
    // Taken after PutRow. The single PutProc request counted below thus proves that the row was
    // still in the buffers and that the operation's flush sent it.
    const uint64_t since = Log().LastSeq();
    int rc = -1;
    switch (c.op) {
      case kIncrement: {
        std::vector<int64_t> values;
        int64_t ts = 0;
        rc = IncrementRow(client_, table_, key, Columns({{cg_, {"n"}}}), {1}, &values, &ts, true);
        break;
      }
      case kCheckAndPut: {
        CheckCell cell;
        cell.hasFamily = true;
        cell.family = cf_;
        cell.qualifier = &q;
        cell.value = &buffered;
        bool executed = false;
        rc = CheckAndPutRow(client_, table_, key, cell, false, {{cg_, Cells("new")}}, &executed,
                            true);
        // Only a value that reached the server can match.
        EXPECT_EQ(executed, !c.putRefused);
        break;
      }
      case kAppend: {
        std::vector<std::string> values;
        int64_t ts = 0;
        rc = AppendRow(client_, table_, key, 0, {{cg_, "a", "x"}}, false, &values, &ts, true);
        break;
      }
    }
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(Log().Count(kTableProg, c.proc, since), c.sent);
    EXPECT_EQ(Log().Count(kTableProg, PutProc, since), 1);
    // Taking the error also clears it, so a failure left over by the check-and-put case does not
    // stop the next case, which uses the same table.
    EXPECT_EQ(TakeFlushError(table_, kAnyPutOwner) != 0, c.errorLeft);
    if (!c.putRefused) {
      EXPECT_EQ(ValueAt(name), buffered);
    }
  }
}

// The keys' rows as GetRows reads them: value, or "(none)" / "(refused)".
std::vector<std::string> Values(const std::vector<GetRowResult>& res) {
  std::vector<std::string> v;
  for (const GetRowResult& r : res) {
    if (r.status == ErrNoEntry) {
      v.push_back("(none)");
    } else if (r.status != 0 || r.families.size() != 1) {
      v.push_back("(refused)");
    } else {
      v.push_back(ValueOf(r.data, r.length));
    }
  }
  return v;
}

std::vector<GetRowQuery> Queries(const std::vector<std::string>& keys) {
  std::vector<GetRowQuery> q(keys.size());
  for (size_t i = 0; i < keys.size(); i++) q[i].key = keys[i];
  return q;
}

TEST_F(RowOpsTest, GetOf150RowsSends100Then50) {
  std::map<std::string, std::string> rows;
  std::vector<std::string> keys, want;
  for (int i = 0; i < 150; i++) {
    // Starting at 1000 keeps all keys the same length, so their byte order is their numeric order,
    // k1000 to k1149.
    const std::string k = "k" + std::to_string(1000 + i);
    rows[k] = "v" + std::to_string(i);
    keys.push_back(k);
    want.push_back(rows[k]);
  }
  // Replaced after the rows map was filled: k1075 is stored but not asked for. The missing key
  // takes a place in the first request, which still has 100 rows, and its result must stay at
  // index 75.
  keys[75] = "k-missing";
  want[75] = "(none)";
  ASSERT_EQ(tablecluster::PutRows(client_, table_, cf_, rows), 0);
  const uint64_t since = Log().LastSeq();
  Arena arena;
  std::vector<GetRowResult> res;
  ASSERT_EQ(GetRows(client_, table_, Queries(keys), &arena, &res), 0);
  EXPECT_EQ(Values(res), want);
  auto gets = Log().Requests<GetRequest>(kTableProg, GetProc, since);
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].rows_size(), 100);
  EXPECT_EQ(gets[1].rows_size(), 50);
}

TEST_F(RowOpsTest, GetFollowsRowsSentBackAndKeepsRequestsToOneTablet) {
  std::map<std::string, std::string> rows;
  for (const char* k : {"a0", "a1", "a2", "a3", "z0", "z1", "z2", "z3"}) rows[k] = k;
  ASSERT_EQ(tablecluster::PutRows(client_, table_, cf_, rows), 0);
  TabletLookupResponse list;
  ASSERT_EQ(GetTablets(client_, table_, KeyBuf(), 10, &list), 0);
  ASSERT_EQ(SplitTableRegion(client_, list.tablets(0).tablet_fid(), false), 0);  // at z0
  {
    // The cache still holds the tablet as it was before the split: the
    // upper rows come back with 34 and go again to their new tablet.
    const uint64_t since = Log().LastSeq();
    Arena arena;
    std::vector<GetRowResult> res;
    // All four keys go to the one cached tablet first. a0 and a1 are answered there, z0 and z1
    // come back, and the second request carries just those two, while the results keep the order
    // asked.
    ASSERT_EQ(GetRows(client_, table_, Queries({"a0", "z0", "a1", "z1"}), &arena, &res), 0);
    EXPECT_EQ(Values(res), (std::vector<std::string>{"a0", "z0", "a1", "z1"}));
    auto gets = Log().Requests<GetRequest>(kTableProg, GetProc, since);
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[0].rows_size(), 4);
    EXPECT_EQ(gets[1].rows_size(), 2);
  }
  ClearTablets(table_);  // from here on every look-up sees the split

  // Neighbouring keys share a request only while they lie in the same tablet; the keys are not
  // sorted first, so a0, z0, a1, z1 takes four requests and a0, a1, z0, z1 takes two. With the
  // statuses {34, 0, 27} a1 is done and a0 and a2 go again, hence {3, 2}. When all rows come back
  // with 27, repeating cannot help and the call ends with 27.
  struct Case {
    const char* what;
    std::vector<std::string> keys;
    std::vector<int32_t> rowStatuses;  // of the first request
    int rc;
    std::vector<size_t> requestRows;
    bool fromRows;  // the code is a row's, not the call's
  } cases[] = {
      {"alternating tablets: a request per row",
       {"a0", "z0", "a1", "z1"},
       {},
       0,
       {1, 1, 1, 1},
       false},
      {"one tablet after the other", {"a0", "a1", "z0", "z1"}, {}, 0, {2, 2}, false},
      {"sent back: elsewhere, too large", {"a0", "a1", "a2"}, {34, 0, 27}, 0, {3, 2}, false},
      {"refused row", {"a0", "a1"}, {0, ErrInvalid}, 0, {2}, false},
      {"bad row status ends the call", {"a0", "a1"}, {ErrAccess, 0}, ErrAccess, {2}, true},
      {"every row too large", {"a0", "a1"}, {27, 27}, 27, {2}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(mc_->ClearFaults(tablecluster::kServer), 0);
    if (!c.rowStatuses.empty()) {
      minicluster::FaultSpec f;
      f.set_program(kTableProg);
      f.set_procedure(GetProc);
      f.set_action(static_cast<uint32_t>(FaultAction::kRowStatus));
      for (int32_t st : c.rowStatuses) f.add_row_statuses(st);
      ASSERT_EQ(mc_->AddFault(tablecluster::kServer, f), 0);
    }
    const uint64_t since = Log().LastSeq();
    Arena arena;
    std::vector<GetRowResult> res;
    // Starts as the opposite of what is expected, so a call that does not set the flag fails the
    // test.
    bool fromRows = !c.fromRows;
    ASSERT_EQ(GetRows(client_, table_, Queries(c.keys), &arena, &res, &fromRows), c.rc);
    EXPECT_EQ(fromRows, c.fromRows);
    auto gets = Log().Requests<GetRequest>(kTableProg, GetProc, since);
    std::vector<size_t> sizes;
    for (const GetRequest& g : gets) sizes.push_back(static_cast<size_t>(g.rows_size()));
    EXPECT_EQ(sizes, c.requestRows);
    if (c.rc != 0) continue;
    for (size_t i = 0; i < c.keys.size(); i++) {
      // The list of statuses may be shorter than the list of keys or empty, so the index is tested
      // before it is used.
      const bool refused = i < c.rowStatuses.size() && c.rowStatuses[i] == ErrInvalid;
      EXPECT_EQ(Values(res)[i], refused ? "(refused)" : c.keys[i]) << i;
    }
  }
  // A reply with more rows than asked.
  ASSERT_EQ(mc_->ClearFaults(tablecluster::kServer), 0);
  // Three rows answer two queries. ErrInvalid then comes from the reply's rows, so fromRows must
  // be true; further down the same code as the request's status must leave it false.
  ASSERT_EQ(Log().Fault(kTableProg, GetProc, FaultAction::kWrongCount, 0, 1, 0, 3), 0);
  Arena arena;
  std::vector<GetRowResult> res;
  bool fromRows = false;
  EXPECT_EQ(GetRows(client_, table_, Queries({"a0", "a1"}), &arena, &res, &fromRows), ErrInvalid);
  EXPECT_TRUE(fromRows);
  // The same code as the status of the whole request is the call's.
  ASSERT_EQ(mc_->ClearFaults(tablecluster::kServer), 0);
  ASSERT_EQ(Log().Fault(kTableProg, GetProc, FaultAction::kStatus, ErrInvalid), 0);
  EXPECT_EQ(GetRows(client_, table_, Queries({"a0", "a1"}), &arena, &res, &fromRows), ErrInvalid);
  EXPECT_FALSE(fromRows);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
