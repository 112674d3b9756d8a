#include "fs/client/fileclient/cc/libhdfs/exit_flush.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "fs/client/fileclient/cc/core/flushall.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/writebuffer.h"
#include "fs/client/fileclient/cc/core/writequeue.h"
#include "fs/client/fileclient/cc/libhdfs/file_ops.h"
#include "fs/common/port/mutex.h"
#include "fs/common/port/thread.h"
#include "fs/common/port/time.h"

namespace vorn {
namespace fs {

namespace {

bool g_ExitFlushRegistered = false;  // guarded by g_LibMutex
// The thread that ran the exit's flush (0: none did): the calls it makes
// later, from handlers and destructors that run after the flush, go on.
std::atomic<uint32_t> g_ExitFlushThread{0};

// One handle's flush, once the call in it (if any) has left.
int FlushOne(hdfsFile f, FlushProgress& progress, bool markFlushed) {
  // Held for the flush: a close by another thread waits for it.
  FileRef ref(nullptr, f);
  if (!ref || ref.type() != kOutputStream) return 0;
  HdfsFileState* state = ref.state();
  // A write of another thread through this handle is not cut in two.
  if (state->callMutex.TimedLockMs(progress.deadlineMs() - port::NowMs()) != 0) return kFlushCutOff;
  struct Release {
    port::Mutex* mu;
    ~Release() { mu->Unlock(); }
  } release{&state->callMutex};
  if (markFlushed) state->flushedAtExit = true;
  // A buffer a flusher failed earlier counts too, as hdfsFlush has it.
  return FlushFileWithin(state->inode, state->client, &progress);
}

// Hands a handle's open buffer to the flushers when no call is in it and
// flushers run, so that every file's bytes are on their way before this
// thread waits for any (it may have to flush them one after another). It
// waits for nothing: the bound has started.
void HandToFlushers(hdfsFile f) {
  FileRef ref(nullptr, f);
  if (!ref || ref.type() != kOutputStream || g_WriteQueue.workers() == 0) return;
  HdfsFileState* state = ref.state();
  if (state->callMutex.TryLock() != 0) return;
  HandOpenBufferOn(state->inode, state->client);
  state->callMutex.Unlock();
}

// Without memory for the jobs: each file on this thread, one after
// another, none started past the bound.
FlushAllResult FlushInPlace(int64_t deadlineMs, bool markFlushed) {
  for (hdfsFile f = NextOpenOutputFile(nullptr); f != nullptr; f = NextOpenOutputFile(f)) {
    HandToFlushers(f);
  }
  FlushAllResult r;
  for (hdfsFile f = NextOpenOutputFile(nullptr); f != nullptr; f = NextOpenOutputFile(f)) {
    if (port::NowMs() >= deadlineMs) {
      r.notSent++;
      continue;
    }
    std::atomic<bool> sent{false};
    int rc;
    try {
      FlushProgress progress(deadlineMs, true, &sent);
      rc = FlushOne(f, progress, markFlushed);
    } catch (...) {
      rc = -1;
    }
    r.CountEnded(rc, sent.load());
  }
  return r;
}

}  // namespace

void RegisterExitFlush() {
  if (g_ExitFlushRegistered) return;
  g_ExitFlushRegistered = std::atexit(&FlushOpenFilesAtExit) == 0;
}

bool RefusedAfterExitFlush(const HdfsFileState* state) {
  return state->flushedAtExit &&
         port::ThreadSelfId() != g_ExitFlushThread.load(std::memory_order_acquire);
}

FlushAllResult FlushOpenFilesBy(int64_t deadlineMs, bool markFlushed) {
  if (markFlushed) g_ExitFlushThread.store(port::ThreadSelfId(), std::memory_order_release);
  FlushAllResult r;
  bool inPlace = false;
  try {
    const std::vector<hdfsFile> files = OpenOutputFiles();
    // Should no thread start, the jobs run here one after another.
    for (hdfsFile f : files) HandToFlushers(f);
    std::vector<FlushJob> jobs;
    // Every job is made here, before any runs: none fails halfway.
    jobs.reserve(files.size());
    for (hdfsFile f : files) {
      jobs.emplace_back([f, markFlushed](FlushProgress& p) { return FlushOne(f, p, markFlushed); });
    }
    r = FlushAllBy(std::move(jobs), deadlineMs);
  } catch (...) {
    // Nothing ran yet.
    inPlace = true;
  }
  if (inPlace) r = FlushInPlace(deadlineMs, markFlushed);
  if (r.left() == 0) return r;
  std::fprintf(stderr,
               "libVornClient: %zu open file(s) not flushed at exit: %zu failed, %zu with bytes "
               "not sent, %zu sent but not confirmed within %lld ms\n",
               r.left(), r.failed, r.notSent, r.unconfirmed,
               static_cast<long long>(ExitFlushBoundMs()));
  return r;
}

void FlushOpenFilesAtExit() {
  if (StartedInAnotherProcess()) return;
  // The bound starts before anything it bounds.
  const int64_t deadlineMs = port::NowMs() + ExitFlushBoundMs();
  FlushOpenFilesBy(deadlineMs, true);
}

}  // namespace fs
}  // namespace vorn
