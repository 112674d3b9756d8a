#include "fs/client/fileclient/cc/core/flushall.h"

#include <memory>
#include <new>
#include <utility>

#include "fs/client/fileclient/cc/core/writequeue.h"
#include "fs/common/port/mutex.h"
#include "fs/common/port/thread.h"
#include "fs/common/port/time.h"

namespace vorn {
namespace fs {

namespace {

// Shared by the caller and the threads: the last one to let go frees it,
// since the caller may leave before a job ends.
struct FlushAll {
  port::Mutex mu;
  port::CondVar cv;
  std::vector<FlushJob> jobs;
  size_t next = 0;    // guarded by mu: the first job nobody took
  size_t left = 0;    // guarded by mu: jobs not ended
  size_t failed = 0;  // guarded by mu
};

void RunJobs(FlushAll* st) {
  for (;;) {
    FlushJob job;
    {
      port::MutexLock l(&st->mu);
      if (st->next == st->jobs.size()) return;
      job = std::move(st->jobs[st->next++]);
    }
    int rc;
    try {
      rc = job();
    } catch (...) {
      rc = -1;
    }
    // What it holds (a client, a file) goes before the caller may leave.
    job = nullptr;
    port::MutexLock l(&st->mu);
    st->left--;
    if (rc != 0) st->failed++;
    st->cv.Broadcast();
  }
}

}  // namespace

size_t FlushAllWithin(std::vector<FlushJob> jobs, int64_t waitMs) {
  if (jobs.empty()) return 0;
  auto st = std::make_shared<FlushAll>();
  const size_t n = jobs.size();
  st->jobs = std::move(jobs);
  st->left = n;
  size_t started = 0;
  for (; started < n; ++started) {
    // The start's own function may fail to allocate once some jobs run:
    // that is a thread refused, never a throw past running jobs.
    int rc;
    try {
      rc = port::ThreadStart(nullptr, [st] { RunJobs(st.get()); });
    } catch (const std::bad_alloc&) {
      rc = -1;
    }
    if (rc != 0) break;
  }
  // Without any thread the jobs still run: a closing client's requests
  // end by themselves.
  if (started == 0) RunJobs(st.get());
  const int64_t deadline = port::NowMs() + waitMs;
  // A completion closing another client waits here on a worker: the jobs'
  // flushes may need a worker that is not busy waiting.
  const FlusherWait others;
  port::MutexLock l(&st->mu);
  for (int64_t now = port::NowMs(); st->left > 0 && now < deadline; now = port::NowMs()) {
    st->cv.TimedWaitMs(&st->mu, deadline - now);
  }
  return st->failed + st->left;
}

}  // namespace fs
}  // namespace vorn
