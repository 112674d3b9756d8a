/*
 * Links write buffers into an intrusive doubly linked list and has long-lived worker threads take
 * them from the head, run them and free them. EnqueueFlush is the way in for file buffers: it
 * queues the buffer when workers run and otherwise runs it on the calling thread. The list and its
 * counts are guarded by mutex_, while startMutex_ serialises thread starts and is taken first
 * where both are held. A worker about to block on other units reports it through FlusherWait,
 * which can add a worker so that the queue keeps moving.
 */
#include "fs/client/fileclient/cc/core/writequeue.h"

#include <sched.h>

#include <cstdlib>
#include <utility>

#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/pagepool.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/errno_string.h"
#include "fs/common/port/thread.h"

VORN_TRACE_FILE(vorn::fs::FileId::Client, vorn::fs::TraceModule::Write);

namespace vorn {
namespace fs {

WriteQueue g_WriteQueue;

namespace {
using ll = long long;
std::atomic<WorkerStartFn> g_WorkerStart{nullptr};
thread_local bool t_FlusherThread = false;
}  // namespace

bool OnFlusherThread() { return t_FlusherThread; }

// The flag is copied once, so the destructor takes back exactly what the constructor counted and
// waitingWorkers_ stays balanced.
FlusherWait::FlusherWait() : counted_(t_FlusherThread) {
  if (counted_) g_WriteQueue.WorkerWaits(true);
}

FlusherWait::~FlusherWait() {
  if (counted_) g_WriteQueue.WorkerWaits(false);
}

int DefaultFlusherCount() { return g_AggregateWrites.load(std::memory_order_relaxed) ? 8 : 32; }

bool FlushersRunning() {
  return g_WriteQueue.workers() > 0 || g_WriteQueue.Start(DefaultFlusherCount()) > 0;
}

void SetWorkerStartForTest(WorkerStartFn fn) { g_WorkerStart.store(fn, std::memory_order_release); }

int WriteQueue::Start(int workers) {
  port::MutexLock s(&startMutex_);
  if (workers_.load(std::memory_order_acquire) > 0) return workers_.load();
  if (workers < 1) {
    VORN_TRACE(TraceLevel::Warn, "WriteQueue: %lld workers asked for, starting 1",
               static_cast<ll>(workers));
    workers = 1;
  }
  if (workers > kMaxWorkers) {
    VORN_TRACE(TraceLevel::Error, "WriteQueue: %lld workers asked for, starting %lld",
               static_cast<ll>(workers), static_cast<ll>(kMaxWorkers));
    workers = kMaxWorkers;
  }
  g_MaxWriteBufsPerInode.store(MaxWriteBufsForPages(g_PagePool.NumPages()));
  // A thread the process cannot start ends the count, not the process.
  int started = 0;
  for (; started < workers; ++started) {
    if (int rc = StartWorker()) {
      VORN_TRACE(TraceLevel::Error, "WriteQueue: worker %lld of %lld could not be started: %s",
                 static_cast<ll>(started + 1), static_cast<ll>(workers), port::ErrnoString(rc));
      break;
    }
  }
  // Published while startMutex_ is still held: a worker already running that calls AddWorker
  // blocks on that mutex and then sees the full count.
  workers_.store(started, std::memory_order_release);
  return started;
}

int WriteQueue::StartWorker() {
  const WorkerStartFn startFn = g_WorkerStart.load(std::memory_order_acquire);
  std::function<void()> worker = [this] { Worker(); };
  return startFn ? startFn(std::move(worker)) : port::ThreadStart(nullptr, worker);
}

bool WriteQueue::StalledLocked() const {
  // With 8 workers, 7 waiting and 1 running a unit is no stall, because the eighth will come back
  // for the queue; once it waits too, 8 >= 8 holds.
  return head_ != nullptr && idleWorkers_ == 0 && waitingWorkers_ > 0 &&
         waitingWorkers_ >= workers_.load(std::memory_order_acquire);
}

void WriteQueue::AddWorker() {
  port::MutexLock s(&startMutex_);
  const int n = workers_.load(std::memory_order_acquire);
  if (n == 0 || n >= kMaxWorkers) return;
  {
    // Tested again because the caller saw the stall before it held startMutex_. If two threads see
    // 8 of 8 waiting, the first raises the count to 9 and the second finds 8 < 9 and leaves.
    port::MutexLock l(&mutex_);
    if (!StalledLocked()) return;  // another start came first
  }
  if (int rc = StartWorker()) {
    VORN_TRACE(TraceLevel::Error, "WriteQueue: worker %lld could not be started: %s",
               static_cast<ll>(n + 1), port::ErrnoString(rc));
    return;
  }
  workers_.store(n + 1, std::memory_order_release);
  VORN_TRACE(TraceLevel::Info, "WriteQueue: every worker waits for a queued unit, %lld now",
             static_cast<ll>(n + 1));
}

void WriteQueue::WorkerWaits(bool begins) {
  bool stalled = false;
  {
    port::MutexLock l(&mutex_);
    waitingWorkers_ += begins ? 1 : -1;
    // Only the start of a wait can complete a stall. AddWorker locks mutex_ itself, so it is
    // called after this block has released it.
    stalled = begins && StalledLocked();
  }
  if (stalled) AddWorker();
}

bool WriteQueue::Enqueue(WriteBuffer* unit, bool yieldToWorker) {
  bool signalled = false;
  bool stalled = false;
  int32_t n = 0;
  {
    port::MutexLock l(&mutex_);
    unit->qnext_ = nullptr;
    unit->qprev_ = tail_;
    unit->inQueue_ = true;
    if (tail_)
      tail_->qnext_ = unit;
    else
      head_ = unit;
    tail_ = unit;
    n = ++queued_;
    // No wake-up is lost when nobody is idle: a busy worker looks at head_ under mutex_ before it
    // waits.
    if (idleWorkers_ != 0) {
      workCv_.Signal();
      signalled = true;
    }
    stalled = StalledLocked();
  }
  if (stalled) AddWorker();
  // Lets the woken worker start at once.
  if (signalled && yieldToWorker) sched_yield();
  return n > kLongQueue;
}

void WriteQueue::UnlinkLocked(WriteBuffer* unit) {
  if (unit->qprev_)
    unit->qprev_->qnext_ = unit->qnext_;
  else
    head_ = unit->qnext_;
  if (unit->qnext_)
    unit->qnext_->qprev_ = unit->qprev_;
  else
    tail_ = unit->qprev_;
  unit->qnext_ = nullptr;
  unit->qprev_ = nullptr;
  unit->inQueue_ = false;
  --queued_;
  // A broadcast, since throttled callers take no unit: once the length is 1000 or less, the
  // condition holds for all of them.
  if (queued_ <= kLongQueue && throttled_ != 0) drainCv_.Broadcast();
}

bool WriteQueue::Remove(WriteBuffer* unit) {
  port::MutexLock l(&mutex_);
  // Tested and unlinked under the lock that Worker uses to take a unit, so only one side gets it.
  if (!unit->inQueue_) return false;
  UnlinkLocked(unit);
  return true;
}

bool WriteQueue::IsQueued(WriteBuffer* unit) {
  port::MutexLock l(&mutex_);
  return unit->inQueue_;
}

void WriteQueue::Throttle() {
  port::MutexLock l(&mutex_);
  ++throttled_;
  while (queued_ > kLongQueue) drainCv_.Wait(&mutex_);
  --throttled_;
}

int32_t WriteQueue::queued() {
  port::MutexLock l(&mutex_);
  return queued_;
}
int32_t WriteQueue::idleWorkers() {
  port::MutexLock l(&mutex_);
  return idleWorkers_;
}
int32_t WriteQueue::throttled() {
  port::MutexLock l(&mutex_);
  return throttled_;
}

void WriteQueue::Worker() {
  t_FlusherThread = true;
  for (;;) {
    WriteBuffer* unit = nullptr;
    {
      port::MutexLock l(&mutex_);
      ++idleWorkers_;
      while (!head_) workCv_.Wait(&mutex_);
      --idleWorkers_;
      unit = head_;
      UnlinkLocked(unit);
    }
    // Run outside the lock, so other workers and producers can use the queue meanwhile.
    unit->Run();
    unit->Free();
  }
}

int EnqueueFlush(VrnClntWriteBuffer* wb, VrnClient* client, bool* longQueue, bool runHere) {
  VORN_TRACE(TraceLevel::Debug, "Enter EnqueueFlush %s", wb->inode_ ? wb->inode_->path() : "");
  // Keep the page of the fill position and those before it.
  const int keep = wb->pageBytes_ / static_cast<int32_t>(kPageSize) + 1;
  if (keep < wb->ncompressiov_) wb->FreePagesFrom(keep);
  wb->client_ = client;
  if (!runHere && !OnFlusherThread() && FlushersRunning()) {
    // Counted until its worker is done: the client must not go before.
    wb->queued_ = true;
    client->BackgroundUnitQueued();
    *longQueue = g_WriteQueue.Enqueue(wb);
    return 0;
  }
  // Without a flusher a queued buffer would wait forever: it is sent here.
  // On a worker (a completion's flush) no other worker may be free. A
  // caller that handed the buffer over has let go of it, so it goes back
  // to the pool here, as its worker would have put it.
  struct FreeIfHandedOver {
    VrnClntWriteBuffer* wb;
    bool handedOver;
    ~FreeIfHandedOver() {
      if (handedOver) wb->Free();
    }
  } freeAfter{wb, !runHere};
  *longQueue = false;
  // The guard frees the buffer only when the function is left, so the exit trace below can still
  // read wb.
  const int rc = wb->Run();
  VORN_TRACE(TraceLevel::Debug, "Exit EnqueueFlush %s, ret = %lld",
             wb->inode_ ? wb->inode_->path() : "", static_cast<ll>(rc));
  return rc;
}

}  // namespace fs
}  // namespace vorn
