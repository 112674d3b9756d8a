// The bulk loader against the mini cluster: rows cut into spills, written
// as dangling files through the client core, and imported by the table
// service, which reads each spill with its own reader. The table's rows
// are compared with the service's dump; the request log shows the imports.
#include <dirent.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fs/client/fileclient/cc/bulk/bulkloader.h"
#include "fs/client/fileclient/cc/core/clientcore_testutil.h"
#include "fs/client/fileclient/cc/core/cluster_testutil.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/table/mutation_codec.h"
#include "fs/client/fileclient/cc/table/schema_cache.h"
#include "fs/client/fileclient/cc/table/table_rpc.h"
#include "fs/client/fileclient/cc/table/table_testutil.h"
#include "fs/client/fileclient/cc/table/tablecluster_testutil.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/proto/message_io.h"
#include "fs/rpc/synccall.h"
#include "testing/minicluster/call_router.h"
#include "testing/minicluster/control.pb.h"
#include "testing/minicluster/layout.h"
#include "testing/minicluster/minicluster.h"
#include "testing/testutil/eventually.h"

namespace vorn {
namespace fs {
namespace {

using minicluster::FaultAction;

void Collect(void* arg, const void* bytes, uint64_t n) {
  static_cast<std::string*>(arg)->append(static_cast<const char*>(bytes), n);
}

// One family's cells: column "q" holding value at ts.
std::string Cells(const std::string& value, int64_t ts) {
  std::string out;
  MutationWriter w;
  w.Init(&Collect, &out);
  EXPECT_EQ(w.AddColumn("q", 1), 0);
  EXPECT_EQ(w.SetCell(ts, true), 0);
  EXPECT_EQ(w.AddValue(value.data(), value.size()), 0);
  return out;
}

std::string Key(int i) {
  char k[16];
  snprintf(k, sizeof(k), "row%07d", i);
  return k;
}

std::string Value(int i) { return "v" + std::to_string(i * 7) + std::string(i % 50, 'x'); }

int ThreadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

class BulkLoaderClusterTest : public tablecluster::ClusterFixture {
 protected:
  void SetUp() override {
    tryTimeout_ = g_RpcTryTimeout.load();
    ClusterFixture::SetUp();
  }
  void TearDown() override {
    mc_->ClearFaults(1);
    table_.reset();
    ClusterFixture::TearDown();
    SetRpcTryTimeout(tryTimeout_);
  }

  template <typename Req, typename Resp>
  void Call(uint16_t proc, const Req& req, Resp* resp) {
    int32_t index;
    RpcBinding* b = client_->cidCache()->GetBinding(client_->rootCid(), true, &index);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(client_->caller()->Call(b, kTableProg, proc, req, resp), 0);
    ASSERT_EQ(resp->status(), 0);
  }

  // A table with family "cf" split at `splits`; with `bulkload` its
  // bulk-load attribute set, else each tablet gets `partitions` partition
  // start keys spread over it.
  void MakeTable(bool bulkload, const std::vector<int>& splits, int rows, int partitions = 2) {
    const std::string name =
        ::testing::UnitTest::GetInstance()->current_test_info()->name() + std::to_string(++tables_);
    tablecluster::MakeTable(client_, name, &table_, &family_);
    if (HasFatalFailure()) return;
    const FidMsg fid = table_->get()->primaryFid();
    for (int s : splits) {
      minicluster::TableSplitRequest split;
      *split.mutable_table_fid() = fid;
      split.set_key(Key(s));
      minicluster::TableSplitReply reply;
      ASSERT_EQ(mc_->Control(1).Call(minicluster::TableSplitProc, split, &reply), 0);
      ASSERT_EQ(reply.status(), 0);
    }
    if (bulkload) {
      AttrModifyRequest ar;
      *ar.mutable_table_fid() = fid;
      ar.mutable_table_attr()->set_bulkload(true);
      AddCredentials(ar.mutable_creds(), nullptr, nullptr);
      AttrModifyResponse aresp;
      Call(AttrModifyProc, ar, &aresp);
    } else if (partitions > 0) {
      std::vector<int> bounds = {0};
      for (int s : splits) bounds.push_back(s);
      bounds.push_back(rows);
      for (size_t t = 0; t + 1 < bounds.size(); t++) {
        minicluster::TableDumpReply d = Dump();
        minicluster::TablePartitionsRequest pr;
        for (const auto& tab : d.tablets()) {
          if (tab.start_key() == (t == 0 ? std::string() : Key(bounds[t]))) {
            *pr.mutable_tablet_fid() = tab.tablet_fid();
          }
        }
        const int width = (bounds[t + 1] - bounds[t]) / (partitions + 1);
        for (int p = 1; p <= partitions; p++)
          pr.add_partition_start_keys(Key(bounds[t] + p * width));
        minicluster::StatusReply r;
        ASSERT_EQ(mc_->Control(1).Call(minicluster::TablePartitionsProc, pr, &r), 0);
      }
    }
  }

  minicluster::TableDumpReply Dump() {
    minicluster::TableDumpRequest req;
    *req.mutable_table_fid() = table_->get()->primaryFid();
    minicluster::TableDumpReply reply;
    EXPECT_EQ(mc_->Control(1).Call(minicluster::TableDumpProc, req, &reply), 0);
    return reply;
  }

  // Rows [from, to) through a loader; Close's result. The cells of each
  // row are held until Append returns, as the natives' scratch buffer.
  uint32_t Load(int from, int to, int step = 1, std::vector<int>* appendResults = nullptr,
                const std::function<void()>& beforeClose = nullptr) {
    BulkLoader loader;
    int rc = loader.Init(client_, table_->get());
    EXPECT_EQ(rc, 0);
    if (rc != 0) {
      loader.Release();
      return static_cast<uint32_t>(rc);
    }
    for (int i = from; i < to; i += step) {
      const std::string k = Key(i);
      const std::string cells = Cells(Value(i), 1000 + i % 9);
      BulkRow row;
      row.key = KeyBuf(k.data(), k.size());
      row.nFam = 1;
      row.fam[0].familyId = family_;
      row.fam[0].cells = KeyBuf(cells.data(), cells.size());
      row.fam[0].Widen(1000 + i % 9);
      int r = loader.Append(row);
      if (appendResults) appendResults->push_back(r);
    }
    if (beforeClose) beforeClose();
    return loader.Close();
  }

  // The table holds exactly rows [from, to) by step with their values.
  void ExpectRows(int from, int to, int step = 1) {
    minicluster::TableDumpReply d = Dump();
    ASSERT_EQ(d.rows_size(), (to - from + step - 1) / step);
    int i = from;
    for (const auto& r : d.rows()) {
      ASSERT_EQ(r.key(), Key(i));
      ASSERT_EQ(r.cells_size(), 1) << r.key();
      EXPECT_EQ(r.cells(0).value(), Value(i));
      EXPECT_EQ(r.cells(0).timestamp(), 1000 + i % 9);
      EXPECT_EQ(r.cells(0).family_id(), family_);
      i += step;
    }
  }

  static minicluster::GetLogReply Logged(uint32_t program, uint32_t proc, uint64_t since) {
    minicluster::GetLogReply reply;
    EXPECT_EQ(mc_->Control(1).GetLog(since, program, proc, &reply), 0);
    return reply;
  }
  static uint64_t LastSeq() {
    minicluster::GetLogReply reply;
    mc_->Control(1).GetLog(0, 0, 0, &reply);
    return reply.last_seq();
  }
  // The spill fids the imports since `since` named, in order.
  std::vector<std::string> ImportedSpills(uint64_t since) {
    std::vector<std::string> out;
    const minicluster::GetLogReply segs = Logged(kTableProg, ImportSegmentProc, since);
    for (const auto& c : segs.calls()) {
      ImportSegmentRequest req;
      EXPECT_TRUE(ParseMessage(c.request(), &req));
      for (const auto& s : req.segments())
        out.push_back(s.spill_map_entry().spillfid().SerializeAsString());
    }
    const minicluster::GetLogReply buckets = Logged(kTableProg, ImportBucketProc, since);
    for (const auto& c : buckets.calls()) {
      ImportBucketRequest req;
      EXPECT_TRUE(ParseMessage(c.request(), &req));
      out.push_back(req.spillfid().SerializeAsString());
    }
    return out;
  }
  int AddFault(uint32_t program, uint32_t proc, FaultAction action, int32_t status,
               std::vector<int32_t> rowStatuses = {}, uint32_t limit = 0, uint32_t times = 1,
               uint32_t skip = 0) {
    minicluster::FaultSpec f;
    f.set_program(program);
    f.set_procedure(proc);
    f.set_action(static_cast<uint32_t>(action));
    f.set_status(status);
    f.set_limit(limit);
    f.set_times(times);
    f.set_skip(skip);
    for (int32_t s : rowStatuses) f.add_row_statuses(s);
    return mc_->AddFault(1, f);
  }

  // The table's family "cf" compressed from now on, as the client's schema
  // cache then knows it.
  void CompressFamily() {
    ColumnFamilyModifyRequest req;
    *req.mutable_table_fid() = table_->get()->primaryFid();
    req.set_name("cf");
    req.mutable_schema_family()->set_name("cf");
    req.mutable_schema_family()->set_compression(CompressLz4);
    AddCredentials(req.mutable_creds(), nullptr, nullptr);
    ColumnFamilyModifyResponse resp;
    Call(ColumnFamilyModifyProc, req, &resp);
    UpdateSchema(table_->get(), client_);
    SchemaFamily f;
    ASSERT_EQ(FindSchemaFamily(table_->get(), family_, &f), 0);
    ASSERT_EQ(f.compression(), CompressLz4);
  }

  void SplitAt(int row) {
    minicluster::TableSplitRequest split;
    *split.mutable_table_fid() = table_->get()->primaryFid();
    split.set_key(Key(row));
    minicluster::TableSplitReply reply;
    ASSERT_EQ(mc_->Control(1).Call(minicluster::TableSplitProc, split, &reply), 0);
    ASSERT_EQ(reply.status(), 0);
  }

  std::unique_ptr<tabletest::TestTable> table_;
  int32_t family_ = 0;
  int tables_ = 0;
  int tryTimeout_ = 0;
};

TEST(BulkLoaderPlan, SizesWorkersAndPendingList) {
  struct Case {
    bool incremental;
    uint64_t queue;
    uint32_t spillSize, perRequest, pending, workers;
  } cases[] = {
      {false, 128ull << 20, 2097152, 16, 32, 32},
      {true, 128ull << 20, 33554432, 1, 2, 2},
      {false, 3ull << 20, 2097152, 16, 64, 1},  // 1.5 MiB of 2 MiB spills: none
      {false, 0, 2097152, 16, 64, 8},
      {true, 0, 33554432, 1, 1, 1},
      {true, 32ull << 20, 33554432, 1, 1, 1},
      {false, 1ull << 31, 2097152, 16, 32, 32},  // would be 512: capped
      {true, 1ull << 32, 33554432, 1, 32, 32},   // 64: capped
  };
  for (const Case& c : cases) {
    uint32_t size, per, pending, workers;
    BulkLoader::Plan(c.incremental, c.queue, &size, &per, &pending, &workers);
    EXPECT_EQ(size, c.spillSize) << c.queue;
    EXPECT_EQ(per, c.perRequest) << c.queue;
    EXPECT_EQ(pending, c.pending) << c.queue;
    EXPECT_EQ(workers, c.workers) << c.queue;
  }
}

// 200,000 rows into a table of four tablets, as a full and as an
// incremental load: the service then holds exactly those rows, no put was
// sent, every request names spills of one tablet, and no loader thread
// is left.
TEST_F(BulkLoaderClusterTest, LoadsEveryRowIntoFourTablets) {
  const int kRows = 200000;
  for (bool full : {true, false}) {
    SCOPED_TRACE(full ? "full load" : "incremental load");
    MakeTable(full, {50000, 100000, 150000}, kRows);
    const uint64_t since = LastSeq();
    const int threadsBefore = ThreadCount();
    ASSERT_EQ(Load(0, kRows), 0u);
    // The first load starts the write path's own threads; after that a
    // load leaves the thread count as it found it.
    if (!full) {
      EXPECT_EQ(ThreadCount(), threadsBefore);
    }
    ExpectRows(0, kRows);
    EXPECT_EQ(Logged(kTableProg, PutProc, since).calls_size(), 0);
    // Spills never cross a tablet (or a partition): each tablet got some.
    std::set<std::string> tablets;
    int spills = 0;
    const minicluster::GetLogReply imports =
        Logged(kTableProg, full ? ImportSegmentProc : ImportBucketProc, since);
    for (const auto& c : imports.calls()) {
      EXPECT_EQ(c.status(), 0);
      if (full) {
        ImportSegmentRequest req;
        ASSERT_TRUE(ParseMessage(c.request(), &req));
        EXPECT_LE(req.segments_size(), 16);
        spills += req.segments_size();
        tablets.insert(req.tablet_fid().SerializeAsString());
      } else {
        ImportBucketRequest req;
        ASSERT_TRUE(ParseMessage(c.request(), &req));
        spills++;
        tablets.insert(req.tablet_fid().SerializeAsString());
      }
    }
    EXPECT_EQ(tablets.size(), 4u);
    // Full: at least a spill per tablet; incremental: one per partition.
    EXPECT_GE(spills, full ? 4 : 12);
    // Spill files are dangling files of the tablets' container, made for
    // their owner only.
    auto creates = Logged(kFileServerProg, CreateDanglingWithTimeoutProc, since);
    EXPECT_EQ(creates.calls_size(), spills);
    for (const auto& c : creates.calls()) {
      CreateDanglingWithTimeoutRequest req;
      ASSERT_TRUE(ParseMessage(c.request(), &req));
      EXPECT_EQ(req.sattr().mode(), 0600u);
      EXPECT_EQ(req.filesubtype(), full ? FileSubType_4 : FileSubType_5);
    }
  }
}

// What the service answers for a spill, and what the load makes of it.
TEST_F(BulkLoaderClusterTest, ImportAnswers) {
  struct Case {
    const char* what;
    bool full;
    FaultAction action;
    int32_t status;
    std::vector<int32_t> statuses;
    uint32_t limit;
    uint32_t result;
    int newFiles;  // spill files beyond the first round's
  } cases[] = {
      {"a moved tablet: imported again from the same file",
       true,
       FaultAction::kRowStatus,
       0,
       {34},
       0,
       0,
       0},
      {"a bucket answer 34: the same file again", false, FaultAction::kRowStatus, 0, {34}, 0, 0, 0},
      {"a split with a key: two new spills", true, FaultAction::kRowStatus, 0, {77}, 1, 0, 2},
      {"a split without a key: the spill written again",
       true,
       FaultAction::kRowStatus,
       0,
       {77},
       0,
       0,
       1},
      {"a split key that cannot divide the spill is a split without key",
       false,
       FaultAction::kRowStatus,
       0,
       {77},
       2,
       0,
       1},
      {"a refused spill fails the load", true, FaultAction::kRowStatus, 0, {22}, 0, 22, 0},
      {"a stale tablet that is still the same fails the load",
       true,
       FaultAction::kStatus,
       116,
       {},
       0,
       116,
       0},
      {"a bulk-load-mode refusal fails the load", true, FaultAction::kStatus, 130, {}, 0, 130, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeTable(c.full, {}, 3000, 1);
    ASSERT_EQ(mc_->ClearFaults(1), 0);
    ASSERT_EQ(AddFault(kTableProg, c.full ? ImportSegmentProc : ImportBucketProc, c.action,
                       c.status, c.statuses, c.limit),
              0);
    const uint64_t since = LastSeq();
    EXPECT_EQ(Load(0, 3000), c.result);
    const std::vector<std::string> imported = ImportedSpills(since);
    const int created = Logged(kFileServerProg, CreateDanglingWithTimeoutProc, since).calls_size();
    const int firstRound = c.full ? 1 : 2;  // one tablet, two partitions
    EXPECT_EQ(created, firstRound + c.newFiles);
    if (c.result == 0) {
      ExpectRows(0, 3000);
      if (c.newFiles == 0) {
        // The retried spill went out again as it was: one file imported
        // twice (the workers may send the others in between).
        std::set<std::string> distinct(imported.begin(), imported.end());
        EXPECT_EQ(imported.size(), distinct.size() + 1);
      }
    } else {
      EXPECT_LT(Dump().rows_size(), 3000);
    }
  }
}

// A 116 for a whole segment request cannot tell which spills the tablet
// took before it went: the spills' tablets are checked (the stale entry
// leaves the cache) and the load fails with 116, whether the key now lies
// in the same tablet or in another one; nothing is imported again.
TEST_F(BulkLoaderClusterTest, AStaleSegmentRequestFailsTheLoad) {
  for (bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "the rows now in another tablet" : "still the same tablet");
    MakeTable(true, {}, 3000);
    ASSERT_EQ(mc_->ClearFaults(1), 0);
    ASSERT_EQ(AddFault(kTableProg, ImportSegmentProc, FaultAction::kStatus, ErrStale), 0);
    const uint64_t since = LastSeq();
    // The loader took its tablet at the first append; a split at 1000
    // hands the rows 2000 on to a tablet of their own before the import.
    EXPECT_EQ(Load(2000, 3000, 1, nullptr, [&] { if (moved) SplitAt(1000); }), 116u);
    EXPECT_EQ(Logged(kTableProg, ImportSegmentProc, since).calls_size(), 1);
    // The check looked the first row up afresh.
    EXPECT_EQ(Logged(kTableProg, TabletLookupProc, since).calls_size(), 2);
    EXPECT_EQ(Dump().rows_size(), 0);
  }
}

// A segment reply that answers another number of spills than the request
// held cannot be matched to them: the load fails with EIO, a positive
// code like every other failure of a load.
TEST_F(BulkLoaderClusterTest, AReplyForAnotherNumberOfSpillsFailsTheLoad) {
  for (uint32_t answered : {0u, 2u}) {
    SCOPED_TRACE(answered);
    MakeTable(true, {}, 3000);
    ASSERT_EQ(mc_->ClearFaults(1), 0);
    ASSERT_EQ(AddFault(kTableProg, ImportSegmentProc, FaultAction::kWrongCount, 0, {}, answered),
              0);
    EXPECT_EQ(Load(0, 3000), static_cast<uint32_t>(ErrIo));
  }
}

// A load whose tablets a read of the table cached before, without their
// partitions: an incremental load still gets them (once per tablet) and
// cuts its spills by partition.
TEST_F(BulkLoaderClusterTest, AnIncrementalLoadAfterTheTableWasRead) {
  MakeTable(false, {1500}, 3000, 2);
  for (int row : {0, 2000}) {
    TabletEntry te;
    const std::string k = Key(row);
    ASSERT_EQ(GetTableEntry(table_->get(), client_, KeyBuf(k.data(), k.size()), &te, false), 0);
    ASSERT_EQ(te.getPartitionStartKeys(), nullptr);
  }
  const uint64_t since = LastSeq();
  ASSERT_EQ(Load(0, 3000), 0u);
  ExpectRows(0, 3000);
  EXPECT_EQ(Logged(kTableProg, GetPartitionSplitsProc, since).calls_size(), 2);
  EXPECT_EQ(Logged(kTableProg, TabletLookupProc, since).calls_size(), 0);
  EXPECT_EQ(ImportedSpills(since).size(), 6u);  // three partitions a tablet
}

// A split key for a spill of a compressed family divides it as it does an
// uncompressed one: two new spills, every row imported.
TEST_F(BulkLoaderClusterTest, ASplitKeyDividesASpillOfACompressedFamily) {
  for (bool full : {true, false}) {
    SCOPED_TRACE(full ? "full load" : "incremental load");
    MakeTable(full, {}, 3000, 1);
    CompressFamily();
    if (HasFatalFailure()) return;
    ASSERT_EQ(mc_->ClearFaults(1), 0);
    ASSERT_EQ(AddFault(kTableProg, full ? ImportSegmentProc : ImportBucketProc,
                       FaultAction::kRowStatus, 0, {77}, 1),
              0);
    const uint64_t since = LastSeq();
    ASSERT_EQ(Load(0, 3000), 0u);
    ExpectRows(0, 3000);
    const int firstRound = full ? 1 : 2;
    EXPECT_EQ(Logged(kFileServerProg, CreateDanglingWithTimeoutProc, since).calls_size(),
              firstRound + 2);
  }
}

TEST_F(BulkLoaderClusterTest, AFailedSpillWriteFailsTheLoad) {
  MakeTable(true, {}, 3000);
  ASSERT_EQ(AddFault(kFileServerProg, WriteFileV2Proc, FaultAction::kStatus, 28, {}, 0, 0), 0);
  ASSERT_EQ(AddFault(kFileServerProg, WriteFileV2Proc, FaultAction::kStatus, 28, {}, 0, 0), 0);
  const uint64_t since = LastSeq();
  EXPECT_EQ(Load(0, 3000), 28u);
  EXPECT_EQ(Logged(kTableProg, ImportSegmentProc, since).calls_size(), 0);
}

// A change of a spill by this client while the reply its open takes the
// attributes from is on the way: the server keeps that reply until the
// test, holding the spill's inode, has changed the spill's mode, and keeps
// the spill's writes unserved, so that what the open left in the inode is
// what the test reads (a write's reply brings the mode again).
TEST_F(BulkLoaderClusterTest, ASpillOpenKeepsAChangeThatOvertookItsReply) {
  MakeTable(true, {}, 100);
  ASSERT_FALSE(HasFatalFailure());
  const uint64_t since = LastSeq();
  ASSERT_EQ(AddFault(kFileServerProg, GetattrProc, FaultAction::kHoldReply, 0), 0);
  ASSERT_EQ(AddFault(kFileServerProg, WriteFileV2Proc, FaultAction::kHold, 0, {}, 0, 0), 0);
  uint32_t loaded = 1;
  std::thread load([&] { loaded = Load(0, 100); });
  const bool fetching = testutil::Eventually([] { return mc_->HeldCalls(1) == 1; });
  EXPECT_TRUE(fetching);
  Inode* spill = nullptr;
  if (fetching) {
    // The one fetch held is that of the spill just created.
    EXPECT_EQ(Logged(kFileServerProg, CreateDanglingWithTimeoutProc, since).calls_size(), 1);
    const minicluster::GetLogReply fetches = Logged(kFileServerProg, GetattrProc, since);
    GetattrRequest req;
    EXPECT_EQ(fetches.calls_size(), 1);
    if (fetches.calls_size() == 1 && ParseMessage(fetches.calls(0).request(), &req)) {
      spill = client_->OpenFidWithParams(req.fid(), nullptr, 0, 0, 0);
      FileAttr set;
      set.set_mask = kSetMode;
      set.mode = 0640;
      EXPECT_EQ(client_->Setattr(req.fid(), set), 0);
    }
    EXPECT_GE(mc_->ReleaseHeldCalls(1), 0);
    // Every write waits unserved: the open is done once one is sent.
    const bool writing = testutil::Eventually(
        [&] { return Logged(kFileServerProg, WriteFileV2Proc, since).calls_size() > 0; });
    EXPECT_TRUE(writing);
    if (writing && spill != nullptr) {
      FileAttr seen;
      client_->inodeTable()->CopyAttr(spill, &seen);
      EXPECT_EQ(seen.mode & 07777, 0640u);
    }
  }
  EXPECT_GE(mc_->HeldCalls(1, true), 0);
  load.join();
  EXPECT_EQ(loaded, 0u);
  ExpectRows(0, 100);
  ASSERT_NE(spill, nullptr);
  EXPECT_EQ(client_->Close(spill), 0);
}

// The spill cut when a row leaves its tablet is released when the look-up
// of the next tablet fails (the leak check would report it otherwise).
TEST_F(BulkLoaderClusterTest, AFailedTabletLookUpFailsTheLoad) {
  MakeTable(true, {1500}, 3000);
  ASSERT_EQ(AddFault(kTableProg, TabletLookupProc, FaultAction::kStatus, 13, {}, 0, 1, 1), 0);
  const uint64_t since = LastSeq();
  std::vector<int> results;
  EXPECT_EQ(Load(0, 3000, 1, &results), 13u);
  EXPECT_EQ(results[1500], 13);
  EXPECT_EQ(results[1501], 0);  // the error is kept; later rows do nothing
  EXPECT_EQ(Logged(kTableProg, ImportSegmentProc, since).calls_size(), 0);
}

TEST_F(BulkLoaderClusterTest, RowsTheLoaderRefuses) {
  MakeTable(true, {}, 100);
  BulkLoader loader;
  ASSERT_EQ(loader.Init(client_, table_->get()), 0);
  EXPECT_EQ(loader.Init(client_, table_->get()), ErrInvalid);  // started already
  const std::string cells = Cells("v", 5);
  auto row = [&](const std::string& k, std::vector<int32_t> fams) {
    BulkRow r;
    r.key = KeyBuf(k.data(), k.size());
    r.nFam = static_cast<uint32_t>(fams.size());
    for (size_t i = 0; i < fams.size(); i++) {
      r.fam[i].familyId = fams[i];
      r.fam[i].cells = KeyBuf(cells.data(), cells.size());
      r.fam[i].Widen(5);
    }
    return r;
  };
  struct Case {
    const char* what;
    BulkRow row;
  } cases[] = {
      {"a family the table does not have", row("b", {family_ + 1})},
      {"a family twice", row("c", {family_, family_})},
      {"no key", row("", {family_})},
  };
  // Each is refused on a loader of its own: the first error ends a load.
  for (const Case& c : cases) {
    BulkLoader l;
    ASSERT_EQ(l.Init(client_, table_->get()), 0);
    EXPECT_EQ(l.Append(c.row), ErrInvalid) << c.what;
    EXPECT_EQ(l.Append(row("z", {family_})), 0) << c.what;
    EXPECT_EQ(l.Close(), 22u) << c.what;
  }
  // A loader that was never started takes nothing.
  BulkLoader idle;
  EXPECT_EQ(idle.Append(row("a", {family_})), ErrInvalid);
  // Equal keys: the second is out of order; later appends do nothing.
  ASSERT_EQ(loader.Append(row("a", {family_})), 0);
  EXPECT_EQ(loader.Append(row("a", {family_})), ErrInvalid);
  EXPECT_EQ(loader.Append(row("b", {family_})), 0);
  EXPECT_EQ(loader.Close(), 22u);
  loader.Release();  // after Close: nothing left to do
  EXPECT_EQ(Dump().rows_size(), 0);
}

// The loader learns whether a load is full or incremental from the same
// attribute read the administration natives make; a failed read is 22.
TEST_F(BulkLoaderClusterTest, InitReadsTheTableAttributes) {
  MakeTable(true, {}, 100);
  const FidMsg fid = table_->get()->primaryFid();
  uint64_t since = LastSeq();
  BulkLoader loader;
  ASSERT_EQ(loader.Init(client_, table_->get()), 0);
  EXPECT_FALSE(loader.IsIncremental());
  const minicluster::GetLogReply reads = Logged(kTableProg, GetTableSchemaProc, since);
  ASSERT_EQ(reads.calls_size(), 1);
  GetTableSchemaRequest req;
  ASSERT_TRUE(ParseMessage(reads.calls(0).request(), &req));
  EXPECT_EQ(req.table_fid().SerializeAsString(), fid.SerializeAsString());
  EXPECT_TRUE(req.has_flag_3());
  EXPECT_FALSE(req.flag_3());
  EXPECT_TRUE(req.flag_4());
  EXPECT_TRUE(req.flag_5());
  EXPECT_EQ(loader.Close(), 0u);

  ASSERT_EQ(AddFault(kTableProg, GetTableSchemaProc, FaultAction::kStatus, 13), 0);
  since = LastSeq();
  BulkLoader refused;
  EXPECT_EQ(refused.Init(client_, table_->get()), ErrInvalid);
  refused.Release();
  EXPECT_EQ(Logged(kFileServerProg, CreateDanglingWithTimeoutProc, since).calls_size(), 0);
}

TEST_F(BulkLoaderClusterTest, AnIncrementalLoadNeedsPartitions) {
  MakeTable(false, {}, 100, 0);
  std::vector<int> results;
  EXPECT_EQ(Load(0, 10, 1, &results), 22u);
  EXPECT_EQ(results[0], ErrInvalid);
}

TEST_F(BulkLoaderClusterTest, ALoadWithoutRowsWritesNothing) {
  MakeTable(true, {}, 100);
  const uint64_t since = LastSeq();
  EXPECT_EQ(Load(0, 0), 0u);
  EXPECT_EQ(Logged(kFileServerProg, CreateDanglingWithTimeoutProc, since).calls_size(), 0);
  EXPECT_EQ(Logged(kTableProg, ImportSegmentProc, since).calls_size(), 0);
}

// A worker that cannot be started fails Init, and the workers started
// before it are gone by then.
TEST_F(BulkLoaderClusterTest, AFailedWorkerStartJoinsTheStartedOnes) {
  MakeTable(true, {}, 100);
  const int before = ThreadCount();
  BulkLoader::failThreadStartAt.store(3);
  BulkLoader loader;
  EXPECT_EQ(loader.Init(client_, table_->get()), ErrAgain);
  BulkLoader::failThreadStartAt.store(-1);
  EXPECT_EQ(ThreadCount(), before);
  loader.Release();
}

// On a secure cluster the spills of a table marked for wire encryption
// are asked to be encrypted and written encrypted, as the table's own
// puts are: every spill write carries its payload under a key (the log
// keeps the encrypted length, never the key), and the service reads the
// spills back.
TEST(SecureBulkLoadTest, SpillsOfAnEncryptedTableAreWrittenEncrypted) {
  ASSERT_EQ(InitFileClient(), 0);
  setenv("VORN_TICKETFILE_LOCATION", "/nonexistent/vornticket", 1);
  SetSoftMount(true);
  minicluster::MiniClusterOptions o;
  o.secure = true;
  o.cluster_name = "secure-bulk";
  o.fileservers = 1;
  minicluster::MiniCluster mc;
  ASSERT_EQ(mc.Start(o), 0) << mc.error();
  VrnClient* c = cctest::NewClusterClient(mc);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->IsSecure());
  std::unique_ptr<tabletest::TestTable> table;
  int32_t family = 0;
  tablecluster::MakeTable(c, "encrypted", &table, &family, true);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  AttrModifyRequest ar;
  *ar.mutable_table_fid() = table->get()->primaryFid();
  ar.mutable_table_attr()->set_bulkload(true);
  AddCredentials(ar.mutable_creds(), nullptr, nullptr);
  AttrModifyResponse aresp;
  ASSERT_EQ(CallTable(c, AttrModifyProc, table->get()->primaryFid(), true, ar, &aresp), 0);

  minicluster::GetLogReply before;
  ASSERT_EQ(mc.Control(1).GetLog(0, 0, 0, &before), 0);
  {
    BulkLoader loader;
    ASSERT_EQ(loader.Init(c, table->get()), 0);
    for (int i = 0; i < 300; i++) {
      const std::string k = Key(i);
      const std::string cells = Cells(Value(i), 1000);
      BulkRow row;
      row.key = KeyBuf(k.data(), k.size());
      row.nFam = 1;
      row.fam[0].familyId = family;
      row.fam[0].cells = KeyBuf(cells.data(), cells.size());
      row.fam[0].Widen(1000);
      ASSERT_EQ(loader.Append(row), 0);
    }
    ASSERT_EQ(loader.Close(), 0u);
  }
  minicluster::GetLogReply creates;
  ASSERT_EQ(mc.Control(1).GetLog(before.last_seq(), kFileServerProg,
                                 CreateDanglingWithTimeoutProc, &creates),
            0);
  ASSERT_EQ(creates.calls_size(), 1);
  CreateDanglingWithTimeoutRequest cr;
  ASSERT_TRUE(ParseMessage(creates.calls(0).request(), &cr));
  EXPECT_TRUE(cr.sattr().wire_encrypt());
  int writes = 0;
  for (uint32_t proc : {static_cast<uint32_t>(WriteFileProc), static_cast<uint32_t>(WriteFileV2Proc)}) {
    minicluster::GetLogReply log;
    ASSERT_EQ(mc.Control(1).GetLog(before.last_seq(), kFileServerProg, proc, &log), 0);
    for (const auto& call : log.calls()) {
      WriteFileRequest w;
      ASSERT_TRUE(ParseMessage(call.request(), &w));
      EXPECT_TRUE(w.has_encrypted_length());
      EXPECT_EQ(call.bulk_len(), w.encrypted_length());
      EXPECT_EQ(call.status(), 0);
      writes++;
    }
  }
  EXPECT_GE(writes, 1);
  minicluster::TableDumpRequest dr;
  *dr.mutable_table_fid() = table->get()->primaryFid();
  minicluster::TableDumpReply dump;
  ASSERT_EQ(mc.Control(1).Call(minicluster::TableDumpProc, dr, &dump), 0);
  EXPECT_EQ(dump.rows_size(), 300);
  table.reset();
  DestroyVrnClient(c);
  EXPECT_EQ(mc.Stop(), 0);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
