// The bulk loader with an allocation below an append failing. A binary of
// its own: the allocation seam replaces operator new for every test linked
// with it, which would cost the others the sanitizer's checks of new and
// delete.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "fs/client/fileclient/cc/bulk/bulkloader.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/table/table_testutil.h"
#include "fs/client/fileclient/cc/table/tablecluster_testutil.h"
#include "fs/common/errors.h"
#include "fs/common/port/time.h"
#include "testing/minicluster/control.pb.h"
#include "testing/minicluster/minicluster.h"
#include "testing/testutil/failing_new.h"

namespace vorn {
namespace fs {
namespace {

constexpr long kMaxAllocations = 100000;
constexpr int64_t kWaitBoundMs = 60000;
constexpr int kRows = 12;
constexpr int kSplitRow = 10;  // the row that opens the second tablet's spill

// Joins t once done is set. A load that does not end within the bound
// ends the process: a thread that cannot be joined cannot be left either.
void JoinOrEnd(std::thread* t, const std::atomic<bool>& done, const char* what, long n) {
  const int64_t until = port::NowMs() + kWaitBoundMs;
  while (!done && port::NowMs() < until) port::SleepMicros(1000);
  if (!done) {
    std::fprintf(stderr, "allocation %ld%s: the load hung\n", n, what);
    std::_Exit(2);
  }
  t->join();
}

std::string RowKey(int i) { return "row" + std::to_string(100 + i); }

// Row i of the load, family "cf" only; the row points into its own text.
struct TestRow {
  TestRow(int i, int32_t family)
      : key(RowKey(i)), cells(tablecluster::Cells("v" + std::to_string(i))) {
    row.key = KeyBuf(key.data(), key.size());
    row.nFam = 1;
    row.fam[0].familyId = family;
    row.fam[0].cells = KeyBuf(cells.data(), cells.size());
    row.fam[0].Widen(100);
  }
  const std::string key;
  const std::string cells;
  BulkRow row;
};

class BulkLoaderBoundaryTest : public tablecluster::ClusterFixture {
 protected:
  // A new table in bulk-load mode, family "cf", split at kSplitRow.
  void MakeTable(long n) {
    tablecluster::MakeTable(client_, TestName() + std::to_string(n), &table_, &family_);
    if (HasFatalFailure()) return;
    const FidMsg fid = table_->get()->primaryFid();
    minicluster::TableSplitRequest split;
    *split.mutable_table_fid() = fid;
    split.set_key(RowKey(kSplitRow));
    minicluster::TableSplitReply reply;
    ASSERT_EQ(mc_->Control(tablecluster::kServer).Call(minicluster::TableSplitProc, split, &reply),
              0);
    ASSERT_EQ(reply.status(), 0);
    AttrModifyRequest ar;
    *ar.mutable_table_fid() = fid;
    ar.mutable_table_attr()->set_bulkload(true);
    AddCredentials(ar.mutable_creds(), nullptr, nullptr);
    AttrModifyResponse aresp;
    int32_t index;
    RpcBinding* b = client_->cidCache()->GetBinding(client_->rootCid(), true, &index);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(client_->caller()->Call(b, kTableProg, AttrModifyProc, ar, &aresp), 0);
    ASSERT_EQ(aresp.status(), 0);
  }

  int DumpedRows() {
    minicluster::TableDumpRequest req;
    *req.mutable_table_fid() = table_->get()->primaryFid();
    minicluster::TableDumpReply reply;
    EXPECT_EQ(mc_->Control(tablecluster::kServer).Call(minicluster::TableDumpProc, req, &reply),
              0);
    return reply.rows_size();
  }

  void TearDown() override {
    table_.reset();
    ClusterFixture::TearDown();
  }

  std::unique_ptr<tabletest::TestTable> table_;
  int32_t family_ = 0;
};

// The append that cuts the first tablet's spill and opens the second's,
// with each of its allocations failing in turn (a new table each time):
// an append that throws fails the load with ENOMEM, leaving nothing locked
// (the next append and the close return) and nothing imported; one that
// does not leaves the load whole.
TEST_F(BulkLoaderBoundaryTest, AnAppendWhoseAllocationFailsFailsTheLoadAndLeavesNothingLocked) {
  long n = 1;
  for (; n <= kMaxAllocations; n++) {
    MakeTable(n);
    ASSERT_FALSE(HasFatalFailure()) << "allocation " << n;
    struct Result {
      int init = -1;
      int before = 0;  // failed appends before the armed one
      bool threw = false;
      int armed = -1;
      int after = -1;
      uint32_t closed = 1;
      bool reached = false;
    } r;
    std::atomic<bool> done{false};
    std::thread t([&] {
      BulkLoader loader;
      r.init = loader.Init(client_, table_->get());
      if (r.init != 0) {
        loader.Release();
        done = true;
        return;
      }
      for (int i = 0; i < kRows; i++) {
        TestRow row(i, family_);
        if (i != kSplitRow) {
          const int rc = loader.Append(row.row);
          if (i < kSplitRow && rc != 0) r.before++;
          if (i > kSplitRow) r.after = rc;
          continue;
        }
        r.reached =
            testutil::WithAllocationFailing(n, &r.threw, [&] { r.armed = loader.Append(row.row); });
      }
      r.closed = loader.Close();
      done = true;
    });
    JoinOrEnd(&t, done, "", n);
    ASSERT_EQ(r.init, 0) << "allocation " << n;
    ASSERT_EQ(r.before, 0) << "allocation " << n;
    EXPECT_EQ(r.after, 0) << "allocation " << n;
    if (r.threw) {
      EXPECT_EQ(r.closed, static_cast<uint32_t>(ErrNoMemory)) << "allocation " << n;
      EXPECT_EQ(DumpedRows(), 0) << "allocation " << n;
    } else {
      EXPECT_EQ(r.armed, 0) << "allocation " << n;
      EXPECT_EQ(r.closed, 0u) << "allocation " << n;
      EXPECT_EQ(DumpedRows(), kRows) << "allocation " << n;
    }
    table_.reset();
    if (!r.reached) break;
  }
  ASSERT_LE(n, kMaxAllocations);
  EXPECT_GT(n, 1) << "the append allocates nothing through the seam";
  std::printf("an append that opens a spill: %ld allocations failed in turn\n", n - 1);
}

// A loader's start with each of its allocations failing in turn (a new
// table each time): a start that throws leaves the loader unstarted, so
// that the next start on it succeeds and loads every row.
TEST_F(BulkLoaderBoundaryTest, AStartWhoseAllocationFailsCanBeTriedAgain) {
  long n = 1;
  for (; n <= kMaxAllocations; n++) {
    MakeTable(n);
    ASSERT_FALSE(HasFatalFailure()) << "allocation " << n;
    int first = -1;
    bool threw = false;
    int again = -1;
    int appendFailed = 0;
    uint32_t closed = 1;
    bool reached = false;
    std::atomic<bool> done{false};
    std::thread t([&] {
      BulkLoader loader;
      reached = testutil::WithAllocationFailing(
          n, &threw, [&] { first = loader.Init(client_, table_->get()); });
      if (threw) again = loader.Init(client_, table_->get());
      // A start that failed without a throw (a worker that could not
      // start) has failed its load, which the caller gives up.
      if (threw ? again != 0 : first != 0) {
        loader.Release();
        done = true;
        return;
      }
      // A start that went through whole loads as any does: only the one
      // started again is put to work.
      for (int i = 0; threw && i < kRows; i++) {
        TestRow row(i, family_);
        if (loader.Append(row.row) != 0) appendFailed++;
      }
      closed = loader.Close();
      done = true;
    });
    JoinOrEnd(&t, done, "", n);
    if (threw) {
      EXPECT_EQ(again, 0) << "allocation " << n;
      EXPECT_EQ(appendFailed, 0) << "allocation " << n;
      EXPECT_EQ(closed, 0u) << "allocation " << n;
      EXPECT_EQ(DumpedRows(), kRows) << "allocation " << n;
    } else if (first == 0) {
      EXPECT_EQ(closed, 0u) << "allocation " << n;
    }
    table_.reset();
    if (!reached) break;
  }
  ASSERT_LE(n, kMaxAllocations);
  EXPECT_GT(n, 1) << "the start allocates nothing through the seam";
  std::printf("a loader's start: %ld allocations failed in turn\n", n - 1);
}

// Arms the n-th allocation of every worker thread of the loaders made
// while it is set, and notes whether a worker reached its armed one. As
// for the calling thread's sweeps, what a worker allocates is not counted
// as a leak: a protobuf message that an allocation fails in keeps what it
// built so far.
std::atomic<long> g_WorkerFailAt{0};
std::atomic<bool> g_WorkerReached{false};
void ArmWorker(bool begins) {
  if (begins) {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();
#endif
    testutil::FailAllocationAt(g_WorkerFailAt.load());
    return;
  }
  if (testutil::AllocationFailed()) g_WorkerReached = true;
  testutil::FailAllocationAt(0);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
}

// The workers' own allocations (writing the spills, importing them), the
// n-th of each worker failing, a new table each time: the load is whole,
// or its close fails with ENOMEM; either way the close returns and no row
// arrives twice.
TEST_F(BulkLoaderBoundaryTest, AWorkerWhoseAllocationFailsFailsTheLoadAndTheCloseReturns) {
  BulkLoader::workerHookForTest.store(&ArmWorker);
  long n = 1;
  for (; n <= kMaxAllocations; n++) {
    MakeTable(n);
    ASSERT_FALSE(HasFatalFailure()) << "allocation " << n;
    g_WorkerFailAt = n;
    g_WorkerReached = false;
    int init = -1;
    int appendFailed = 0;
    uint32_t closed = 1;
    std::atomic<bool> done{false};
    std::thread t([&] {
      BulkLoader loader;
      init = loader.Init(client_, table_->get());
      if (init != 0) {
        loader.Release();
        done = true;
        return;
      }
      for (int i = 0; i < kRows; i++) {
        TestRow row(i, family_);
        if (loader.Append(row.row) != 0) appendFailed++;
      }
      closed = loader.Close();
      done = true;
    });
    JoinOrEnd(&t, done, " of a worker", n);
    ASSERT_EQ(init, 0) << "allocation " << n;
    const int rows = DumpedRows();
    if (closed == 0) {
      EXPECT_EQ(appendFailed, 0) << "allocation " << n;
      EXPECT_EQ(rows, kRows) << "allocation " << n;
    } else {
      EXPECT_EQ(closed, static_cast<uint32_t>(ErrNoMemory)) << "allocation " << n;
      EXPECT_LE(rows, kRows) << "allocation " << n;
    }
    table_.reset();
    if (!g_WorkerReached) break;
  }
  BulkLoader::workerHookForTest.store(nullptr);
  g_WorkerFailAt = 0;
  ASSERT_LE(n, kMaxAllocations);
  EXPECT_GT(n, 1) << "a worker allocates nothing through the seam";
  std::printf("a load's workers: %ld allocations failed in turn\n", n - 1);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
