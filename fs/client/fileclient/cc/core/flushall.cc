#include "fs/client/fileclient/cc/core/flushall.h"

#include <memory>
#include <new>
#include <utility>

#include "fs/client/fileclient/cc/core/writequeue.h"
#include "fs/common/port/mutex.h"
#include "fs/common/port/thread.h"
#include "fs/common/port/time.h"
#include "fs/rpc/synccall.h"

namespace vorn {
namespace fs {

namespace {

std::atomic<FlushThreadStartFn> g_FlushThreadStart{nullptr};

int StartFlushThread(std::function<void()> fn) {
  const FlushThreadStartFn startFn = g_FlushThreadStart.load(std::memory_order_acquire);
  return startFn ? startFn(std::move(fn)) : port::ThreadStart(nullptr, std::move(fn));
}

enum : int8_t { kWaiting = 0, kRunning = 1, kEnded = 2 };

// Shared by the caller and the threads: the last one to let go frees it,
// since the caller may leave before a job ends.
struct FlushAll {
  explicit FlushAll(size_t n, int64_t deadline)
      : deadlineMs(deadline), sent(new std::atomic<bool>[n]), stage(new int8_t[n]) {
    for (size_t i = 0; i < n; ++i) {
      sent[i].store(false, std::memory_order_relaxed);
      stage[i] = kWaiting;
    }
  }
  const int64_t deadlineMs;
  port::Mutex mu;
  port::CondVar cv;
  std::vector<FlushJob> jobs;
  std::unique_ptr<std::atomic<bool>[]> sent;
  std::unique_ptr<int8_t[]> stage;  // guarded by mu
  size_t next = 0;                  // guarded by mu: the first job nobody took
  size_t left = 0;                  // guarded by mu: jobs not ended
  FlushAllResult ended;             // guarded by mu: what ended jobs left undone
};

void RunJobs(FlushAll* st, bool onCaller) {
  for (;;) {
    FlushJob job;
    size_t i = 0;
    {
      port::MutexLock l(&st->mu);
      if (st->next == st->jobs.size()) return;
      // On the caller nothing starts past the bound: the rest is counted.
      if (onCaller && port::NowMs() >= st->deadlineMs) return;
      i = st->next++;
      job = std::move(st->jobs[i]);
      st->stage[i] = kRunning;
    }
    int rc;
    try {
      FlushProgress progress(st->deadlineMs, onCaller, &st->sent[i]);
      rc = job(progress);
    } catch (...) {
      rc = -1;
    }
    // What it holds (a client, a file) goes before the caller may leave.
    job = nullptr;
    port::MutexLock l(&st->mu);
    st->stage[i] = kEnded;
    st->left--;
    st->ended.CountEnded(rc, st->sent[i].load(std::memory_order_acquire));
    st->cv.Broadcast();
  }
}

}  // namespace

int64_t FlushAllBoundMs() {
  return static_cast<int64_t>(g_RpcTryTimeout.load(std::memory_order_relaxed)) * 1000 +
         kFlushRetryRoomMs;
}

void SetFlushThreadStartForTest(FlushThreadStartFn fn) {
  g_FlushThreadStart.store(fn, std::memory_order_release);
}

FlushAllResult FlushAllBy(std::vector<FlushJob> jobs, int64_t deadlineMs) {
  if (jobs.empty()) return FlushAllResult();
  const size_t n = jobs.size();
  auto st = std::make_shared<FlushAll>(n, deadlineMs);
  st->jobs = std::move(jobs);
  st->left = n;
  size_t started = 0;
  for (; started < n; ++started) {
    // The start's own function may fail to allocate once some jobs run:
    // that is a thread refused, never a throw past running jobs.
    int rc;
    try {
      rc = StartFlushThread([st] { RunJobs(st.get(), false); });
    } catch (const std::bad_alloc&) {
      rc = -1;
    }
    if (rc != 0) break;
  }
  // Without any thread the jobs still run, on this thread, within the
  // same bound.
  if (started == 0) RunJobs(st.get(), true);
  // A completion closing another client waits here on a worker: the jobs'
  // flushes may need a worker that is not busy waiting.
  const FlusherWait others;
  port::MutexLock l(&st->mu);
  for (int64_t now = port::NowMs(); st->left > 0 && now < deadlineMs; now = port::NowMs()) {
    st->cv.TimedWaitMs(&st->mu, deadlineMs - now);
  }
  FlushAllResult r = st->ended;
  for (size_t i = 0; i < n; ++i) {
    if (st->stage[i] != kEnded) r.CountCutOff(st->sent[i].load(std::memory_order_acquire));
  }
  return r;
}

size_t FlushAllWithin(std::vector<FlushJob> jobs, int64_t waitMs) {
  return FlushAllBy(std::move(jobs), port::NowMs() + waitMs).left();
}

}  // namespace fs
}  // namespace vorn
