/*
 * Runs a client's background thread, which once per interval hands the head of the client's open
 * put-buffer list to the write queue if it is old enough. Start launches Loop, which alternates
 * Pass with a sleep on the clock. Stop sets the flag before waking that clock, then joins the
 * thread. FlushOldestPutBuffer does the work for both Pass and FlushClientPutBuffers, which drains
 * the list without regard to age.
 */
#include "fs/client/fileclient/cc/table/periodic_flusher.h"

#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/table/putbuffer.h"
#include "fs/client/fileclient/cc/table/table_state.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/core/writebuffer.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/mutex.h"
#include "fs/common/port/time.h"

VORN_TRACE_FILE(vorn::fs::FileId::PutBuffer, vorn::fs::TraceModule::Client);

namespace vorn {
namespace fs {

namespace {

using ll = long long;

class RealClock final : public FlusherClock {
 public:
  int64_t NowSecs() override { return port::NowMicros() / 1000000; }
  // The stop flag is checked under the mutex that Wake takes, so a stop set before Wake is either
  // seen here or its broadcast ends the wait. Sleepers share this clock, hence the loop: a wake
  // meant for another flusher just sleeps again.
  void SleepUntil(int64_t deadline, const std::atomic<bool>* stop) override {
    port::MutexLock l(&mu_);
    for (;;) {
      if (stop->load(std::memory_order_acquire)) return;
      const int64_t now = NowSecs();
      if (now >= deadline) return;
      cv_.TimedWaitMs(&mu_, (deadline - now) * 1000);
    }
  }
  void Wake() override {
    port::MutexLock l(&mu_);
    cv_.Broadcast();
  }

 private:
  port::Mutex mu_;
  port::CondVar cv_;
};

RealClock g_RealClock;
std::atomic<FlusherClock*> g_PutClock{nullptr};

}  // namespace

FlusherClock* PutClock() {
  FlusherClock* c = g_PutClock.load(std::memory_order_acquire);
  return c != nullptr ? c : &g_RealClock;
}

void SetPutClockForTest(FlusherClock* clock) { g_PutClock.store(clock, std::memory_order_release); }

PeriodicFlusher::PeriodicFlusher(VrnClient* client) : client_(client), clock_(PutClock()) {}

PeriodicFlusher::~PeriodicFlusher() { Stop(); }

int PeriodicFlusher::Start() {
  return port::ThreadStart(&thread_, [this] { Loop(); });
}

void PeriodicFlusher::Stop() {
  stop_.store(true, std::memory_order_release);
  clock_->Wake();
  if (thread_.valid) port::ThreadJoin(&thread_, nullptr);
}

bool FlushOldestPutBuffer(VrnClient* client, int64_t now, int64_t minAge) {
  DbClntPutBuffer* b = nullptr;
  Inode* table = nullptr;
  FidMsg fid;
  uint64_t gen = 0;
  {
    // What the list holds is read under its mutex: once unlocked, the
    // buffer may be flushed by another thread and reused for another table.
    port::MutexLock l(&g_PutBufferMutex);
    const TableClientState* t = ClientTablesIfAny(client);
    b = t != nullptr ? t->pbHead_ : nullptr;
    VORN_TRACE(
        TraceLevel::Debug, "PeriodicFlusher : start=%p, current_time = %lld, start->ctime() = %lld",
        static_cast<void*>(b), static_cast<ll>(now), static_cast<ll>(b != nullptr ? b->ctime_ : 0));
    // With minAge 5, a buffer stamped 100 stays at 104 and goes at 105.
    if (b == nullptr || (minAge >= 0 && now - b->ctime_ < minAge)) return false;
    table = b->table_;
    fid = table->primaryFid();
    gen = b->gen_.load(std::memory_order_acquire);
  }
  VORN_TRACE(TraceLevel::Debug, "PeriodicFlusher flushing PutBuffer %p", static_cast<void*>(b));
  // The stripe from the copied fid, then the buffer; the flush goes ahead
  // only for the very use of the buffer that was seen, still open.
  InodeStripe* s = &g_InodeLocks[InodeStripeIndex(fid)];
  // The list mutex had to be released first, since it ranks after the stripe and buffer locks.
  port::MutexLock l(&s->mu);
  port::MutexLock bl(&b->pbLock_);
  if (b->gen_.load(std::memory_order_acquire) != gen || b->table_ != table || !b->isOpen() ||
      b->client_ != client) {
    return false;
  }
  bool mustWait = false;
  FlushPutBuffer(table, client, b, &mustWait, true);
  return true;
}

int FlushClientPutBuffers(VrnClient* client) {
  // A false result also means another thread took the buffer, which would end this loop with
  // buffers left; hence the client must be otherwise unused.
  int n = 0;
  while (FlushOldestPutBuffer(client, 0, -1)) ++n;
  return n;
}

bool PeriodicFlusher::Pass(int64_t now) {
  return FlushOldestPutBuffer(client_, now,
                              g_PutBufferFlushInterval.load(std::memory_order_relaxed));
}

void PeriodicFlusher::Loop() {
  while (!stop_.load(std::memory_order_acquire)) {
    const int64_t now = clock_->NowSecs();
    Pass(now);
    passes_.fetch_add(1, std::memory_order_acq_rel);
    if (stop_.load(std::memory_order_acquire)) break;
    const int64_t interval = g_PutBufferFlushInterval.load(std::memory_order_relaxed);
    // Counted from before the pass, so flush time does not stretch the period: a pass begun at 100
    // with interval 5 sleeps until 105 even if it took 2 seconds.
    clock_->SleepUntil(now + interval, &stop_);
  }
  VORN_TRACE(TraceLevel::Debug, "PeriodicFlusher terminating");
}

}  // namespace fs
}  // namespace vorn
