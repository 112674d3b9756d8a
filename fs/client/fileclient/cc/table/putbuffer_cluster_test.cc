// Buffered table puts against the mini cluster's table service: rows put
// from C++ go through the put buffers, the write-queue workers and the
// put flush, and the service's request log and table dump show what
// arrived. The service is set to refuse a put whose rows are not in key
// order.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fs/client/fileclient/cc/table/cell_row.h"
#include "fs/client/fileclient/cc/core/clientcore_testutil.h"
#include "fs/client/fileclient/cc/core/cluster_testutil.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/table/periodic_flusher.h"
#include "fs/client/fileclient/cc/table/putbuffer.h"
#include "fs/client/fileclient/cc/table/schema_cache.h"
#include "fs/client/fileclient/cc/table/table_rpc.h"
#include "fs/client/fileclient/cc/table/table_testutil.h"
#include "fs/client/fileclient/cc/table/tablecluster_testutil.h"
#include "fs/client/fileclient/cc/table/tablet_cache.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/core/writequeue.h"
#include "fs/client/fileclient/cc/table/table_state.h"
#include "fs/common/errors.h"
#include "fs/common/port/mutex.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/proto/message_io.h"
#include "testing/minicluster/control.pb.h"
#include "testing/minicluster/layout.h"
#include "testing/minicluster/minicluster.h"
#include "testing/testutil/fresh_process.h"
#include "testing/testutil/joining_thread.h"

namespace vorn {
namespace fs {
namespace {

using minicluster::FaultAction;

// Bounds every wait of these tests on another thread.
constexpr int64_t kWaitBoundMs = 60000;

// A clock the test moves by hand; the flusher's sleeps end when it passes
// their deadline or the flusher is stopped.
class ManualClock : public FlusherClock {
 public:
  explicit ManualClock(int64_t now) : now_(now) {}
  int64_t NowSecs() override { return now_.load(); }
  void SleepUntil(int64_t deadline, const std::atomic<bool>* stop) override {
    port::MutexLock l(&mu_);
    sleeps_++;
    cv_.Broadcast();
    while (!stop->load() && now_.load() < deadline) cv_.Wait(&mu_);
  }
  void Wake() override {
    port::MutexLock l(&mu_);
    cv_.Broadcast();
  }
  void Advance(int64_t secs) {
    port::MutexLock l(&mu_);
    now_ += secs;
    cv_.Broadcast();
  }
  // Waits until the flusher has begun its n-th sleep, i.e. finished its
  // n-th wake-up. False when that does not happen within the bound.
  bool WaitForSleeps(int n) {
    port::MutexLock l(&mu_);
    const int64_t until = port::NowMs() + kWaitBoundMs;
    while (sleeps_ < n) {
      if (port::NowMs() >= until) return false;
      cv_.TimedWaitMs(&mu_, 100);
    }
    return true;
  }
  int sleeps() {
    port::MutexLock l(&mu_);
    return sleeps_;
  }

 private:
  std::atomic<int64_t> now_;
  port::Mutex mu_;
  port::CondVar cv_;
  int sleeps_ = 0;
};

// A row whose encoding waits until the test opens its gate: its buffer
// stays in flight as long as the test wants.
struct Gate {
  port::Mutex mu;
  port::CondVar cv;
  bool open = false;
  bool entered = false;
  int entries = 0;  // rows that reached the gate
  void Open() {
    port::MutexLock l(&mu);
    open = true;
    cv.Broadcast();
  }
};

class GatedRow : public CellRow {
 public:
  GatedRow(Gate* g, const std::string& key, std::vector<CellFamily> f)
      : CellRow(key, std::move(f)), gate_(g) {}
  int Encode(void* env, MutationWriter* w, const uint64_t* copied, CompressedRow* row) override {
    {
      port::MutexLock l(&gate_->mu);
      gate_->entered = true;
      gate_->entries++;
      gate_->cv.Broadcast();
      const int64_t until = port::NowMs() + kWaitBoundMs;
      while (!gate_->open && port::NowMs() < until) gate_->cv.TimedWaitMs(&gate_->mu, 100);
    }
    return CellRow::Encode(env, w, copied, row);
  }

 private:
  Gate* gate_;
};

// An async row that records how its flush completed it.
struct Completions {
  port::Mutex mu;
  std::vector<std::pair<std::string, std::string>> chain;  // (row, next)
  std::vector<std::pair<std::string, int>> done;
  int released = 0;
};

class AsyncRow : public CellRow {
 public:
  AsyncRow(Completions* c, const std::string& key, std::vector<CellFamily> f)
      : CellRow(key, std::move(f), kPutTypeAsync), c_(c) {}
  void Chain(void*, BufferedRow* next) override {
    port::MutexLock l(&c_->mu);
    c_->chain.emplace_back(Key(this), Key(next));
  }
  void Done(void*, int result) override {
    port::MutexLock l(&c_->mu);
    c_->done.emplace_back(Key(this), result);
  }
  void Release(void*) override {
    port::MutexLock l(&c_->mu);
    c_->released++;
  }

 private:
  static std::string Key(const BufferedRow* r) {
    return std::string(r->key().data(), r->key().size());
  }
  Completions* c_;
};

// A row whose encoding fails as an allocation that fails in it would.
class FailingRow : public CellRow {
 public:
  using CellRow::CellRow;
  int Encode(void*, MutationWriter*, const uint64_t*, CompressedRow*) override {
    throw std::bad_alloc();
  }
};

// A row that, when it is freed, has another thread try the table's
// InodeLock for a while: whether a writer could have gone on meanwhile.
class LockProbeRow : public CellRow {
 public:
  LockProbeRow(Inode* table, std::atomic<int>* free, std::atomic<int>* held, const std::string& key,
               std::vector<CellFamily> f)
      : CellRow(key, std::move(f)), table_(table), free_(free), held_(held) {}
  ~LockProbeRow() override {
    InodeStripe* s = InodeLock(table_);
    bool got = false;
    std::thread([&] {
      const int64_t until = port::NowMs() + 1000;
      while (!got && port::NowMs() < until) {
        if (s->mu.TryLock() == 0) {
          got = true;
          s->mu.Unlock();
        } else {
          port::SleepMicros(1000);
        }
      }
    }).join();
    (got ? free_ : held_)->fetch_add(1);
  }

 private:
  Inode* table_;
  std::atomic<int>* free_;
  std::atomic<int>* held_;
};

std::vector<uint64_t> g_Backoffs;
void RecordBackoff(uint64_t usecs) { g_Backoffs.push_back(usecs); }

class PutBufferClusterTest : public tablecluster::ClusterFixture {
 protected:
  static void SetUpTestSuite() {
    ClusterFixture::SetUpTestSuite();
    // Every put of these tests must carry its rows in key order.
    if (mc_ != nullptr) {
      ASSERT_EQ(mc_->Control(1).SetOption("table_put_sorted", 1), 0);
    }
  }

  void SetUp() override {
    ClusterFixture::SetUp();
    if (HasFatalFailure()) return;
    tablecluster::MakeTable(client_, TestName(), &table_, &family_);
  }
  void TearDown() override {
    if (table_) {
      EXPECT_EQ(FlushPutBuffers(table_->get(), client_), 0);
    }
    table_.reset();
    ClusterFixture::TearDown();
    // The client's flusher kept the clock it started with: it went with
    // the client, before the clock goes with the fixture.
    SetPutClockForTest(nullptr);
    SetPutBackoffSleepForTest(nullptr);
    g_PutBufferMemoryThreshold.store(32ull << 20);
    g_PutBufferFlushInterval.store(3);
  }

  std::vector<CellFamily> Cells(const std::string& value) const {
    CellFamily f;
    f.id = family_;
    f.cells.push_back(Cell{"q", 100, value});
    return {f};
  }
  int Put(const std::string& key, const std::string& value) {
    CellRow* r = new CellRow(key, Cells(value));
    return PutRow(table_->get(), client_, r, r->EncodedSize(), nullptr, nullptr);
  }

  // Splits the table's tablet holding `key` at `key`.
  void Split(const std::string& key) {
    minicluster::TableSplitRequest split;
    *split.mutable_table_fid() = table_->get()->primaryFid();
    split.set_key(key);
    minicluster::TableSplitReply reply;
    ASSERT_EQ(mc_->Control(1).Call(minicluster::TableSplitProc, split, &reply), 0);
    ASSERT_EQ(reply.status(), 0);
  }

  // The table as the service holds it: key -> value of column q.
  std::map<std::string, std::string> Dump() { return Dump(table_->get()->primaryFid()); }
  std::map<std::string, std::string> Dump(const FidMsg& table) {
    minicluster::TableDumpRequest req;
    *req.mutable_table_fid() = table;
    minicluster::TableDumpReply reply;
    EXPECT_EQ(mc_->Control(1).Call(minicluster::TableDumpProc, req, &reply), 0);
    std::map<std::string, std::string> out;
    for (const auto& row : reply.rows()) {
      EXPECT_EQ(row.cells_size(), 1) << row.key();
      if (row.cells_size() > 0) out[row.key()] = row.cells(0).value();
    }
    return out;
  }

  struct SentPut {
    PutRequest req;
    uint64_t bulk;
    int32_t status;
  };
  static std::vector<SentPut> Puts(uint64_t since) {
    minicluster::GetLogReply reply;
    EXPECT_EQ(mc_->Control(1).GetLog(since, kTableProg, PutProc, &reply), 0);
    std::vector<SentPut> out;
    for (const auto& c : reply.calls()) {
      SentPut p;
      EXPECT_TRUE(ParseMessage(c.request(), &p.req));
      p.bulk = c.bulk_len();
      p.status = c.status();
      out.push_back(p);
    }
    return out;
  }
  static uint64_t LastSeq() {
    minicluster::GetLogReply reply;
    mc_->Control(1).GetLog(0, 0, 0, &reply);
    return reply.last_seq();
  }
  static int AddFault(const minicluster::FaultSpec& f) { return mc_->AddFault(1, f); }
  static minicluster::FaultSpec PutFault(FaultAction a, uint32_t times = 1) {
    minicluster::FaultSpec f;
    f.set_program(kTableProg);
    f.set_procedure(PutProc);
    f.set_action(static_cast<uint32_t>(a));
    f.set_times(times);
    return f;
  }

  int32_t Stripe(const std::function<int32_t(Inode*)>& read) {
    InodeStripe* s = InodeLock(table_->get());
    port::MutexLock l(&s->mu);
    return read(table_->get());
  }

  std::unique_ptr<ManualClock> clock_;  // outlives client_
  std::unique_ptr<tabletest::TestTable> table_;
  int32_t family_ = 0;
};

TEST_F(PutBufferClusterTest, ManyWritersReachTheServiceExactlyOnce) {
  constexpr int kThreads = 8;
  constexpr int kRows = 50000;
  const uint64_t since = LastSeq();
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      char key[32];
      for (int i = 0; i < kRows; ++i) {
        // Interleaved keys: every thread writes into every buffer.
        snprintf(key, sizeof(key), "%06d-%d", i, t);
        if (Put(key, std::to_string(i * kThreads + t)) != 0) failures++;
      }
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_EQ(failures.load(), 0);
  ASSERT_EQ(FlushPutBuffers(table_->get(), client_), 0);

  const std::map<std::string, std::string> rows = Dump();
  ASSERT_EQ(rows.size(), static_cast<size_t>(kThreads * kRows));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRows; i += 997) {
      char key[32];
      snprintf(key, sizeof(key), "%06d-%d", i, t);
      EXPECT_EQ(rows.at(key), std::to_string(i * kThreads + t));
    }
  }
  // Every row went out once; no request past the buffer size and one row
  // (the service refuses unsorted ones, so all were in order).
  size_t sent = 0;
  uint64_t largestRow = 0;
  std::vector<SentPut> puts = Puts(since);
  for (const SentPut& p : puts) {
    EXPECT_EQ(p.status, 0);
    for (const CompressedRow& r : p.req.rows())
      largestRow = std::max<uint64_t>(largestRow, r.length());
  }
  for (const SentPut& p : puts) {
    sent += static_cast<size_t>(p.req.rows_size());
    EXPECT_LE(p.bulk, static_cast<uint64_t>(g_PutBufferSize.load()) + largestRow);
  }
  EXPECT_EQ(sent, static_cast<size_t>(kThreads * kRows));
  EXPECT_GT(puts.size(), 1u);
}

// Rows 0 to 4 answered 0, 11, 11, 0, 34: rows 1 and 2 go again to the same
// tablet, row 4 to the tablet looked up for its key; rows 0 and 3 are not
// sent again.
TEST_F(PutBufferClusterTest, MixedRepliesResendOnlyTheFailedRowsToTheirTablets) {
  ASSERT_EQ(Put("a0", "v0"), 0);  // caches the table's one tablet
  ASSERT_EQ(FlushPutBuffers(table_->get(), client_), 0);
  Split("m");  // the cached tablet no longer holds "n"
  minicluster::FaultSpec f = PutFault(FaultAction::kRowStatus);
  for (int32_t s : {0, 11, 11, 0}) f.add_row_statuses(s);  // row 4: the service's own 34
  ASSERT_EQ(AddFault(f), 0);
  const uint64_t since = LastSeq();
  for (const char* k : {"a4", "a1", "n1", "a3", "a2"}) ASSERT_EQ(Put(k, std::string("v") + k), 0);
  ASSERT_EQ(FlushPutBuffers(table_->get(), client_), 0);

  std::vector<SentPut> puts = Puts(since);
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts[0].req.rows_size(), 5);
  const FidMsg first = puts[0].req.tablet_fid();
  EXPECT_EQ(puts[1].req.rows_size(), 2);
  EXPECT_EQ(puts[1].req.tablet_fid().cinum(), first.cinum());
  EXPECT_EQ(puts[1].bulk, puts[0].req.rows(1).length() + puts[0].req.rows(2).length());
  EXPECT_EQ(puts[2].req.rows_size(), 1);
  EXPECT_NE(puts[2].req.tablet_fid().cinum(), first.cinum());
  EXPECT_EQ(puts[2].bulk, puts[0].req.rows(4).length());
  EXPECT_EQ(puts[2].req.rows(0).checksum(), puts[0].req.rows(4).checksum());
  const std::map<std::string, std::string> want = {{"a0", "v0"},  {"a1", "va1"}, {"a2", "va2"},
                                                   {"a3", "va3"}, {"a4", "va4"}, {"n1", "vn1"}};
  EXPECT_EQ(Dump(), want);
}

// Every row said 11: the same request goes again, after back-offs of
// 100 ms growing by 100 ms up to 1 s.
TEST_F(PutBufferClusterTest, RetriedRequestsBackOffUpToASecond) {
  g_Backoffs.clear();
  SetPutBackoffSleepForTest(&RecordBackoff);
  minicluster::FaultSpec f = PutFault(FaultAction::kRowStatus, 12);
  f.add_row_statuses(11);
  ASSERT_EQ(AddFault(f), 0);
  const uint64_t since = LastSeq();
  ASSERT_EQ(Put("k", "v"), 0);
  ASSERT_EQ(FlushPutBuffers(table_->get(), client_), 0);
  std::vector<uint64_t> want;
  for (uint64_t us = 100000; us <= 1000000; us += 100000) want.push_back(us);
  want.push_back(1000000);
  want.push_back(1000000);
  EXPECT_EQ(g_Backoffs, want);
  EXPECT_EQ(Puts(since).size(), 13u);
  EXPECT_EQ(Dump().at("k"), "v");
}

// A service that keeps saying the rows belong to another tablet (every
// row 34, or 34 and 11 in turn so that each reply splits the request)
// gets kMaxTabletRelookups resends, backed off from the second on; then
// the buffer fails with 34, which the flush reports once and a close of
// the table reports for the next buffer.
TEST_F(PutBufferClusterTest, RowsThatKeepMovingFailTheBufferAfterTheBound) {
  const std::vector<int32_t> cases[] = {{ErrRange}, {ErrRange, ErrAgain}};
  std::vector<uint64_t> waits;
  for (int moves = 2; moves <= kMaxTabletRelookups; moves++)
    waits.push_back(std::min<uint64_t>(100000ull * static_cast<uint64_t>(moves - 1), 1000000));
  for (const std::vector<int32_t>& statuses : cases) {
    SCOPED_TRACE(statuses.size());
    ASSERT_EQ(mc_->ClearFaults(1), 0);
    ClearTablets(table_->get());
    g_Backoffs.clear();
    SetPutBackoffSleepForTest(&RecordBackoff);
    minicluster::FaultSpec f = PutFault(FaultAction::kRowStatus, 0);
    for (int32_t st : statuses) f.add_row_statuses(st);
    ASSERT_EQ(AddFault(f), 0);
    const std::string prefix = "m" + std::to_string(statuses.size());
    uint64_t since = LastSeq();
    for (size_t i = 0; i < statuses.size(); i++)
      ASSERT_EQ(Put(prefix + std::to_string(i), "v"), 0);
    EXPECT_EQ(FlushPutBuffers(table_->get(), client_), ErrRange);
    EXPECT_EQ(Puts(since).size(), static_cast<size_t>(kMaxTabletRelookups + 1));
    minicluster::GetLogReply lookups;
    ASSERT_EQ(mc_->Control(1).GetLog(since, kTableProg, TabletLookupProc, &lookups), 0);
    EXPECT_EQ(lookups.calls_size(), kMaxTabletRelookups + 1);  // the buffer's own, then one a move
    EXPECT_EQ(g_Backoffs, waits);
    EXPECT_EQ(FlushPutBuffers(table_->get(), client_), 0);  // reported once

    // Without a flush of its own, the close of the table hears of it.
    Inode* ref = client_->inodeTable()->GetRef(table_->get()->primaryFid(), nullptr);
    ASSERT_EQ(ref, table_->get());
    ASSERT_EQ(Put(prefix + "-closed", "v"), 0);
    EXPECT_EQ(client_->Close(ref, kAnyPutOwner), ErrRange);
    EXPECT_EQ(FlushPutBuffers(table_->get(), client_), 0);
    ASSERT_EQ(mc_->ClearFaults(1), 0);
    EXPECT_EQ(Dump().size(), 0u);
  }
}

VrnClient* g_LeavingClient = nullptr;
int g_SleepsBeforeLeaving = 0;
void LeaveAfterSleeps(uint64_t usecs) {
  RecordBackoff(usecs);
  if (static_cast<int>(g_Backoffs.size()) == g_SleepsBeforeLeaving) g_LeavingClient->MarkGoingAway();
}

// The resends of 11 have no bound of their own, but they end once the
// client is going away: the flush fails with the status it was retrying.
TEST_F(PutBufferClusterTest, RetriesEndWhenTheClientGoesAway) {
  g_Backoffs.clear();
  g_LeavingClient = client_;
  g_SleepsBeforeLeaving = 3;
  SetPutBackoffSleepForTest(&LeaveAfterSleeps);
  minicluster::FaultSpec f = PutFault(FaultAction::kRowStatus, 0);
  f.add_row_statuses(ErrAgain);
  ASSERT_EQ(AddFault(f), 0);
  const uint64_t since = LastSeq();
  ASSERT_EQ(Put("k", "v"), 0);
  EXPECT_EQ(FlushPutBuffers(table_->get(), client_), ErrAgain);
  EXPECT_EQ(Puts(since).size(), 3u);  // no resend after the third back-off
  EXPECT_EQ(g_Backoffs.size(), 3u);
  ASSERT_EQ(mc_->ClearFaults(1), 0);
}

// A flush failure reaches each open whose rows were in the failed buffer,
// once, and no other call: an open that put nothing neither sends the
// buffer at its flush or close nor hears of the failure.
TEST_F(PutBufferClusterTest, AFlushFailureReachesTheOpensWhoseRowsFailedAndNoOther) {
  constexpr uint64_t kFirst = 7, kSecond = 8, kIdle = 9;
  Inode* t = table_->get();
  auto put = [&](const std::string& key, uint64_t owner) {
    CellRow* r = new CellRow(key, Cells("v"));
    return PutRow(t, client_, r, r->EncodedSize(), nullptr, nullptr, owner);
  };
  minicluster::FaultSpec f = PutFault(FaultAction::kStatus);
  f.set_status(ErrInvalid);
  ASSERT_EQ(AddFault(f), 0);
  const uint64_t since = LastSeq();
  ASSERT_EQ(put("a", kFirst), 0);
  for (uint64_t idle : {kNoPutOwner, kIdle}) {
    Inode* ref = client_->inodeTable()->GetRef(t->primaryFid(), nullptr);
    ASSERT_EQ(ref, t);
    EXPECT_EQ(client_->Close(ref, idle), 0) << idle;
  }
  EXPECT_EQ(FlushPutBuffers(t, client_, kIdle), 0);
  EXPECT_EQ(Puts(since).size(), 0u) << "the idle opens sent nothing";
  // A second open's row joins the same buffer: its failure is both opens'.
  ASSERT_EQ(put("b", kSecond), 0);
  EXPECT_EQ(FlushPutBuffers(t, client_, kFirst), ErrInvalid);
  EXPECT_EQ(Puts(since).size(), 1u);
  EXPECT_EQ(put("c", kSecond), ErrIo) << "told at its next put";
  EXPECT_EQ(put("c", kSecond), 0) << "once";
  EXPECT_EQ(put("d", kFirst), 0) << "told at its flush already";
  EXPECT_EQ(FlushPutBuffers(t, client_, kIdle), 0);
  EXPECT_EQ(FlushPutBuffers(t, client_), 0) << "rows put without an owner's number failed none";
  EXPECT_EQ(Dump(), (std::map<std::string, std::string>{{"c", "v"}, {"d", "v"}}));
}

// A failed background flush marks the table: the next put reports it,
// without buffering its row, and the put after that works again.
TEST_F(PutBufferClusterTest, AFlushFailureIsReportedOnce) {
  struct Case {
    const char* what;
    FaultAction action;
    int32_t status;  // the fault's status or row status
    int result;      // the flush's
  };
  const Case cases[] = {
      {"an invalid row", FaultAction::kRowStatus, ErrInvalid, ErrInvalid},
      {"a refused row", FaultAction::kRowStatus, ErrAccess, ErrAccess},
      {"an unknown row status", FaultAction::kRowStatus, 99, ErrInvalid},
      {"fewer acks than rows", FaultAction::kWrongCount, 0, ErrInvalid},
      {"bulk-load mode", FaultAction::kStatus, ErrBulkLoadMode, ErrBulkLoadMode},
  };
  int n = 0;
  for (const Case& c : cases) {
    minicluster::FaultSpec f = PutFault(c.action);
    if (c.action == FaultAction::kRowStatus) f.add_row_statuses(c.status);
    if (c.action == FaultAction::kStatus) f.set_status(c.status);
    ASSERT_EQ(AddFault(f), 0) << c.what;
    const std::string key = "r" + std::to_string(n++);
    PutWaiter waiter;
    PutFlushList list;
    CellRow* row = new CellRow(key, Cells("x"));
    ASSERT_EQ(PutRow(table_->get(), client_, row, row->EncodedSize(), &waiter, &list), 0);
    EXPECT_EQ(FlushSpecificPutBuffers(table_->get(), client_, &list, &waiter, true), c.result)
        << c.what;
    EXPECT_EQ(Put(key + "-refused", "y"), ErrIo) << c.what;
    // The refused row's bytes are not left counted against the table.
    EXPECT_EQ(Stripe([](Inode* t) { return static_cast<int32_t>(TableState(t)->putBytes_); }), 0) << c.what;
    EXPECT_EQ(Put(key + "-after", "z"), 0) << c.what;
    EXPECT_EQ(FlushPutBuffers(table_->get(), client_), 0) << c.what;
    const std::map<std::string, std::string> rows = Dump();
    EXPECT_EQ(rows.count(key + "-refused"), 0u) << c.what;
    EXPECT_EQ(rows.count(key + "-after"), 1u) << c.what;
  }
}

// An allocation that fails in a flush on a write-queue worker fails that
// buffer with ENOMEM: its waiter and its async row hear it, every row is
// let go, the table reports it once, and the workers flush the next buffer.
TEST_F(PutBufferClusterTest, AnAllocationFailingInAWorkersFlushFailsTheBufferWithEnomem) {
  Completions c;
  const uint64_t since = LastSeq();
  PutWaiter waiter;
  PutFlushList list;
  AsyncRow* told = new AsyncRow(&c, "a", Cells("1"));
  ASSERT_EQ(PutRow(table_->get(), client_, told, told->EncodedSize(), &waiter, &list), 0);
  CellRow* failing = new FailingRow("b", Cells("2"));
  ASSERT_EQ(PutRow(table_->get(), client_, failing, failing->EncodedSize(), &waiter, &list), 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(FlushSpecificPutBuffers(table_->get(), client_, &list, &waiter, true), ErrNoMemory);
  EXPECT_EQ(Puts(since).size(), 0u);
  {
    port::MutexLock l(&c.mu);
    EXPECT_EQ(c.done, (std::vector<std::pair<std::string, int>>{{"a", ErrNoMemory}}));
    EXPECT_EQ(c.released, 1);
  }
  EXPECT_EQ(Put("c-refused", "y"), ErrIo);
  EXPECT_EQ(Stripe([](Inode* t) { return static_cast<int32_t>(TableState(t)->putBytes_); }), 0);
  ASSERT_EQ(Put("c", "3"), 0);
  EXPECT_EQ(FlushPutBuffers(table_->get(), client_), 0);
  EXPECT_EQ(Dump(), (std::map<std::string, std::string>{{"c", "3"}}));
}

// Rows are sent in key order (a prefix first), rows of one key in the
// order they were put, and async rows complete once per buffer on the
// first of them in key order.
TEST_F(PutBufferClusterTest, RowsGoInKeyOrderAndAsyncRowsCompleteOnce) {
  Completions c;
  const uint64_t since = LastSeq();
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"b", "1"},   {"a", "2"}, {"ab", "3"}, {"a", "4"}, {std::string("\x80", 1), "5"},
      {"\x7f", "6"}};
  for (const auto& r : rows) {
    AsyncRow* row = new AsyncRow(&c, r.first, Cells(r.second));
    ASSERT_EQ(PutRow(table_->get(), client_, row, row->EncodedSize(), nullptr, nullptr), 0);
  }
  ASSERT_EQ(FlushPutBuffers(table_->get(), client_), 0);
  ASSERT_EQ(Puts(since).size(), 1u);
  const std::map<std::string, std::string> dump = Dump();
  EXPECT_EQ(dump.at("a"), "4");  // same time stamp: the later put wins
  EXPECT_EQ(dump.size(), 5u);
  port::MutexLock l(&c.mu);
  const std::vector<std::pair<std::string, std::string>> chain = {
      {"a", "a"}, {"a", "ab"}, {"ab", "b"}, {"b", "\x7f"}, {"\x7f", std::string("\x80", 1)}};
  EXPECT_EQ(c.chain, chain);
  ASSERT_EQ(c.done.size(), 1u);
  EXPECT_EQ(c.done[0], std::make_pair(std::string("a"), 0));
  EXPECT_EQ(c.released, 6);
}

// The worker frees a flushed buffer's rows without the table's InodeLock:
// the table's writers do not wait for it.
TEST_F(PutBufferClusterTest, FlushedRowsAreFreedWithoutTheTableLock) {
  std::atomic<int> free{0}, held{0};
  for (const char* key : {"a", "b", "c"}) {
    CellRow* r = new LockProbeRow(table_->get(), &free, &held, key, Cells("1"));
    ASSERT_EQ(PutRow(table_->get(), client_, r, r->EncodedSize(), nullptr, nullptr), 0);
  }
  ASSERT_EQ(FlushPutBuffers(table_->get(), client_), 0);
  // The buffer is clean only after its rows are gone.
  EXPECT_EQ(free.load(), 3);
  EXPECT_EQ(held.load(), 0);
  EXPECT_EQ(Dump().size(), 3u);
}

// Above the memory threshold the next row that needs a new buffer flushes
// the largest open one and, while the table's bytes in flight stay above
// the threshold, waits for that flush.
TEST_F(PutBufferClusterTest, MemoryThresholdFlushesTheLargestBufferAndWaits) {
  // Split before any put, so that every range has a buffer of its own.
  Split("g");
  Split("p");
  Split("w");
  g_PutBufferMemoryThreshold.store(50000);
  Gate gate;
  const uint64_t since = LastSeq();
  const std::string chunk(1000, 'v');
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Put("b" + std::to_string(100 + i), chunk), 0);
  for (int i = 0; i < 60; ++i) {
    CellRow* r = new GatedRow(&gate, "h" + std::to_string(100 + i), Cells(chunk));
    ASSERT_EQ(PutRow(table_->get(), client_, r, r->EncodedSize(), nullptr, nullptr), 0);
  }
  EXPECT_EQ(Stripe([](Inode* t) { return TableState(t)->putbufMap_.Count(); }), 2);
  // A third range: the largest buffer (h) goes, and its bytes in flight
  // keep the writer waiting until its flush is done.
  std::atomic<int> writerRc{-1};
  std::thread writer([&] { writerRc = Put("q1", "x"); });
  const int64_t until = port::NowMs() + kWaitBoundMs;
  while (Stripe([](Inode* t) { return TableState(t)->memWaiters_; }) == 0 && port::NowMs() < until)
    port::SleepMicros(1000);
  EXPECT_EQ(Stripe([](Inode* t) { return TableState(t)->memWaiters_; }), 1);
  EXPECT_EQ(Stripe([](Inode* t) { return TableState(t)->numPutBuffers_; }), 1);
  EXPECT_EQ(writerRc.load(), -1);
  gate.Open();
  writer.join();
  EXPECT_EQ(writerRc.load(), 0);
  // The b buffer is still open beside the new q buffer.
  EXPECT_EQ(Stripe([](Inode* t) { return TableState(t)->putbufMap_.Count(); }), 2);
  std::vector<SentPut> puts = Puts(since);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].req.rows_size(), 60);
  ASSERT_EQ(FlushPutBuffers(table_->get(), client_), 0);
  EXPECT_EQ(Dump().size(), 20u + 60 + 1);
}

// A row of another user does not join the open buffer of its range: that
// buffer goes, and the row opens one with its own user's credentials.
TEST_F(PutBufferClusterTest, RowsOfAnotherUserGetABufferOfTheirOwn) {
  const uint64_t since = LastSeq();
  const uint32_t me = DefaultUid();
  ASSERT_EQ(Put("a", "1"), 0);
  {
    const uint32_t gids[] = {4321};
    ScopedThreadUser other(me + 1000, gids, 1);
    ASSERT_EQ(other.status(), 0);
    ASSERT_EQ(Put("b", "2"), 0);
  }
  ASSERT_EQ(Put("c", "3"), 0);
  ASSERT_EQ(FlushPutBuffers(table_->get(), client_), 0);
  std::vector<SentPut> puts = Puts(since);
  ASSERT_EQ(puts.size(), 3u);
  // The workers may send the three in any order.
  std::multiset<uint32_t> uids;
  for (const SentPut& p : puts) {
    EXPECT_EQ(p.req.rows_size(), 1);
    uids.insert(p.req.creds().uid());
  }
  EXPECT_EQ(uids, (std::multiset<uint32_t>{me, me, me + 1000}));
}

// FlushRange before a single-row call: the open buffer of the key goes,
// and the call waits for every buffer in flight that may hold the key,
// not for the others.
TEST_F(PutBufferClusterTest, FlushRangeWaitsForTheBuffersOfItsKeyOnly) {
  Split("m");
  ASSERT_EQ(Put("a", "1"), 0);
  ASSERT_EQ(Put("x", "2"), 0);
  ASSERT_EQ(FlushRange(table_->get(), client_, KeyBuf("a", 1)), 0);
  EXPECT_EQ(Dump(), (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_EQ(Stripe([](Inode* t) { return TableState(t)->putbufMap_.Count(); }), 1);  // x's stays open

  // The buffer of x's range held in flight by a row that waits: a
  // FlushRange of another key of that range waits for it, one of the other
  // range does not.
  Gate gate;
  PutFlushList list;
  CellRow* r = new GatedRow(&gate, "n", Cells("3"));
  ASSERT_EQ(PutRow(table_->get(), client_, r, r->EncodedSize(), nullptr, &list), 0);
  ASSERT_EQ(FlushSpecificPutBuffers(table_->get(), client_, &list, nullptr, false), 0);
  {
    port::MutexLock l(&gate.mu);
    const int64_t until = port::NowMs() + kWaitBoundMs;
    while (!gate.entered && port::NowMs() < until) gate.cv.TimedWaitMs(&gate.mu, 100);
    ASSERT_TRUE(gate.entered);
  }
  ASSERT_EQ(FlushRange(table_->get(), client_, KeyBuf("b", 1)), 0);
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    FlushRange(table_->get(), client_, KeyBuf("z", 1));
    returned = true;
  });
  const int64_t until = port::NowMs() + kWaitBoundMs;
  while (Stripe([](Inode* t) { return TableState(t)->flushHead_->waiters_ != nullptr ? 1 : 0; }) == 0 &&
         port::NowMs() < until) {
    port::SleepMicros(1000);
  }
  EXPECT_FALSE(returned.load());  // registered with the buffer in flight
  gate.Open();
  waiter.join();
  EXPECT_TRUE(returned.load());
  const std::map<std::string, std::string> rows = Dump();
  EXPECT_EQ(rows.count("x"), 1u);
  EXPECT_EQ(rows.count("n"), 1u);
}

// Destroying a client hands its open buffers to the flush and waits for
// the workers that flush its buffers: each names its client.
TEST_F(PutBufferClusterTest, DestroyingAClientFlushesItsBuffersAndWaitsForThem) {
  Gate gate;
  // One buffer in flight, held by its row's encoding ...
  PutFlushList list;
  CellRow* held = new GatedRow(&gate, "a", Cells("1"));
  ASSERT_EQ(PutRow(table_->get(), client_, held, held->EncodedSize(), nullptr, &list), 0);
  ASSERT_EQ(FlushSpecificPutBuffers(table_->get(), client_, &list, nullptr, false), 0);
  // ... and one open, whose row waits at the same gate once it is flushed.
  CellRow* open = new GatedRow(&gate, "b", Cells("2"));
  ASSERT_EQ(PutRow(table_->get(), client_, open, open->EncodedSize(), nullptr, nullptr), 0);
  const FidMsg fid = table_->get()->primaryFid();
  table_.reset();
  VrnClient* c = client_;
  client_ = nullptr;
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    DestroyVrnClient(c);
    destroyed = true;
  });
  bool both = false;
  {
    port::MutexLock l(&gate.mu);
    const int64_t until = port::NowMs() + kWaitBoundMs;
    while (gate.entries < 2 && port::NowMs() < until) gate.cv.TimedWaitMs(&gate.mu, 100);
    both = gate.entries == 2;
  }
  EXPECT_TRUE(both);
  EXPECT_FALSE(destroyed.load());
  gate.Open();
  destroyer.join();
  EXPECT_EQ(Dump(fid), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
}

// The client's flusher hands over a buffer at its first wake-up at least
// one interval after the buffer was opened, and ends with its client.
TEST_F(PutBufferClusterTest, PeriodicFlusherFlushesOldBuffersAndEndsWithItsClient) {
  table_.reset();
  DestroyVrnClient(client_);
  // The interval this test steps through, whatever the process set before.
  g_PutBufferFlushInterval.store(3);
  clock_.reset(new ManualClock(10));
  ManualClock& clock = *clock_;
  SetPutClockForTest(&clock);
  std::string name;
  std::vector<uint64_t> cldbs = cctest::CldbsFromClusterList(*mc_, &name);
  client_ = CreateVrnClient(name.c_str(), cldbs.data(), static_cast<int>(cldbs.size()), 0, 0, 0,
                            nullptr, nullptr, false);
  ASSERT_NE(client_, nullptr);
  tablecluster::MakeTable(client_, "PeriodicFlusherTable", &table_, &family_);
  StartPeriodicFlusher(client_);
  StartPeriodicFlusher(client_);  // once per client
  ASSERT_TRUE(FlusherStarted(client_));
  ASSERT_TRUE(clock.WaitForSleeps(1));  // the wake-up at 10 found nothing

  const uint64_t since = LastSeq();
  ASSERT_EQ(Put("a", "1"), 0);  // opened at 10
  auto open = [&] { return Stripe([](Inode* t) { return TableState(t)->putbufMap_.Count(); }); };
  clock.Advance(2);  // 12: no wake-up yet
  clock.Advance(1);  // 13: the wake-up flushes it
  ASSERT_TRUE(clock.WaitForSleeps(2));
  EXPECT_EQ(open(), 0);
  ASSERT_EQ(Put("b", "2"), 0);  // opened at 13
  clock.Advance(1);             // 14
  ASSERT_EQ(Put("c0", "3"), 0);
  clock.Advance(2);  // 16: the buffer of 13 goes
  ASSERT_TRUE(clock.WaitForSleeps(3));
  EXPECT_EQ(open(), 0);         // b and c0 shared the buffer opened at 13
  ASSERT_EQ(Put("d", "4"), 0);  // opened at 16
  clock.Advance(2);             // 18: no wake-up
  clock.Advance(1);             // 19: the buffer of 16 goes
  ASSERT_TRUE(clock.WaitForSleeps(4));
  EXPECT_EQ(open(), 0);
  ASSERT_EQ(FlushPutBuffers(table_->get(), client_), 0);
  EXPECT_EQ(Puts(since).size(), 3u);

  // A buffer younger than the interval is left at a wake-up.
  ASSERT_EQ(Put("e", "5"), 0);  // opened at 19
  clock.Advance(3);             // 22: old enough, flushed
  ASSERT_TRUE(clock.WaitForSleeps(5));
  clock.Advance(1);             // 23: not a wake-up (the next is at 25)
  ASSERT_EQ(Put("f", "6"), 0);  // opened at 23
  clock.Advance(2);             // 25: 2 seconds old, stays open
  ASSERT_TRUE(clock.WaitForSleeps(6));
  EXPECT_EQ(open(), 1);
  ASSERT_EQ(FlushPutBuffers(table_->get(), client_), 0);
  EXPECT_EQ(Dump().size(), 6u);

  // Destroying the client ends the flusher without waiting for a wake-up.
  const int sleeps = clock.sleeps();
  table_.reset();
  DestroyVrnClient(client_);
  client_ = nullptr;
  EXPECT_EQ(clock.sleeps(), sleeps);
}

int NoThreadLeft(std::function<void()>) { return EAGAIN; }

// A process that can start no flusher thread flushes a buffer on the thread
// that hands it over: the flush returns and the rows reach the service.
// Flushers once started never end, so this runs where none ran yet.
TEST_F(PutBufferClusterTest, WithoutAFlusherThreadTheCallerFlushes) {
  testutil::InFreshProcess([&] {
    ASSERT_EQ(g_WriteQueue.workers(), 0);
    SetWorkerStartForTest(&NoThreadLeft);
    ASSERT_EQ(Put("a", "1"), 0);
    ASSERT_EQ(Put("b", "2"), 0);
    EXPECT_EQ(FlushPutBuffers(table_->get(), client_), 0);
    EXPECT_EQ(g_WriteQueue.workers(), 0);
    SetWorkerStartForTest(nullptr);
    EXPECT_EQ(Dump(), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  });
}

// An async row whose completion, once the test lets it, makes a call and
// records its result.
class CallingRow : public CellRow {
 public:
  CallingRow(Gate* g, std::function<int()> call, std::atomic<int>* result, const std::string& key,
             std::vector<CellFamily> f)
      : CellRow(key, std::move(f), kPutTypeAsync), gate_(g), call_(std::move(call)),
        result_(result) {}
  void Done(void*, int) override {
    {
      port::MutexLock l(&gate_->mu);
      gate_->entered = true;
      gate_->cv.Broadcast();
      const int64_t until = port::NowMs() + kWaitBoundMs;
      while (!gate_->open && port::NowMs() < until) gate_->cv.TimedWaitMs(&gate_->mu, 100);
    }
    result_->store(call_());
  }

 private:
  Gate* gate_;
  std::function<int()> call_;
  std::atomic<int>* result_;
};

// The only flusher runs a completion that flushes its table while another
// buffer of it waits in the queue: the completion's own buffer is left out
// of the wait, and a further flusher sends the queued one.
TEST_F(PutBufferClusterTest, ACompletionOnTheOnlyFlusherFlushesItsOwnTable) {
  testutil::InFreshProcess([&] {
    ASSERT_EQ(g_WriteQueue.Start(1), 1);
    Gate gate;
    std::atomic<int> result{1};
    CallingRow* row = new CallingRow(
        &gate, [&] { return FlushPutBuffers(table_->get(), client_); }, &result, "a", Cells("1"));
    ASSERT_EQ(PutRow(table_->get(), client_, row, row->EncodedSize(), nullptr, nullptr), 0);
    // Should the test leave early, the open gate lets both flushers end.
    testutil::JoiningThread first([&] { EXPECT_EQ(FlushPutBuffers(table_->get(), client_), 0); },
                                  [&] { gate.Open(); });
    {
      port::MutexLock l(&gate.mu);
      const int64_t until = port::NowMs() + kWaitBoundMs;
      while (!gate.entered && port::NowMs() < until) gate.cv.TimedWaitMs(&gate.mu, 100);
      ASSERT_TRUE(gate.entered);
    }
    // A second buffer, queued while the only flusher is in the completion.
    ASSERT_EQ(Put("b", "2"), 0);
    testutil::JoiningThread second([&] { EXPECT_EQ(FlushPutBuffers(table_->get(), client_), 0); },
                                   [&] { gate.Open(); });
    for (int i = 0; i < 6000 && g_WriteQueue.queued() == 0; i++) port::SleepMicros(10000);
    ASSERT_EQ(g_WriteQueue.queued(), 1);
    gate.Open();
    first.join();
    second.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(g_WriteQueue.workers(), 2);
    EXPECT_EQ(Dump(), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  });
}

// A completion's put needs a new buffer while the table's bytes in flight,
// its own buffer's alone, are above the threshold: it does not wait for
// the buffer it completes.
TEST_F(PutBufferClusterTest, ACompletionsPutDoesNotWaitForItsOwnBytes) {
  testutil::InFreshProcess([&] {
    ASSERT_EQ(g_WriteQueue.Start(1), 1);
    g_PutBufferMemoryThreshold.store(1);
    Gate gate;
    gate.Open();
    std::atomic<int> result{1};
    CallingRow* row =
        new CallingRow(&gate, [&] { return Put("b", "2"); }, &result, "a", Cells("1"));
    ASSERT_EQ(PutRow(table_->get(), client_, row, row->EncodedSize(), nullptr, nullptr), 0);
    EXPECT_EQ(FlushPutBuffers(table_->get(), client_), 0);
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(FlushPutBuffers(table_->get(), client_), 0);  // the completion's row
    EXPECT_EQ(Dump(), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  });
}

}  // namespace
}  // namespace fs
}  // namespace vorn
