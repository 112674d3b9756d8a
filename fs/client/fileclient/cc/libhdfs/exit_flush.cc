#include "fs/client/fileclient/cc/libhdfs/exit_flush.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/libhdfs/file_ops.h"
#include "fs/common/port/mutex.h"
#include "fs/common/port/thread.h"
#include "fs/common/port/time.h"

namespace vorn {
namespace fs {

namespace {

bool g_ExitFlushRegistered = false;  // guarded by g_LibMutex

// Shared by the exit and the flushing thread; left to the thread when the
// exit stops waiting, since the thread may still use it.
struct ExitFlush {
  port::Mutex mu;
  port::CondVar cv;
  std::vector<hdfsFile> files;
  size_t left = 0;  // guarded by mu
};

void FlushFiles(ExitFlush* st) {
  for (hdfsFile f : st->files) {
    try {
      // Held for the flush: a close by another thread waits for it.
      FileRef ref(nullptr, f);
      if (ref && ref.type() == kOutputStream) {
        ref.state()->inode->FlushAndWait(ref.state()->client, 0);
      }
    } catch (...) {
      // Nothing is left to report to at exit; the next file goes on.
    }
    port::MutexLock l(&st->mu);
    st->left--;
    st->cv.Broadcast();
  }
}

}  // namespace

void RegisterExitFlush() {
  if (g_ExitFlushRegistered) return;
  g_ExitFlushRegistered = std::atexit(&FlushOpenFilesAtExit) == 0;
}

void FlushOpenFilesAtExit() {
  if (StartedInAnotherProcess()) return;
  try {
    auto st = std::make_unique<ExitFlush>();
    st->files = OpenOutputFiles();
    if (st->files.empty()) return;
    st->left = st->files.size();
    ExitFlush* raw = st.get();
    if (port::ThreadStart(nullptr, [raw] { FlushFiles(raw); }) != 0) return;
    const int64_t deadline = port::NowMs() + kExitFlushMs;
    size_t left;
    {
      port::MutexLock l(&raw->mu);
      for (int64_t now = port::NowMs(); raw->left > 0 && now < deadline; now = port::NowMs()) {
        raw->cv.TimedWaitMs(&raw->mu, deadline - now);
      }
      left = raw->left;
    }
    if (left == 0) return;
    // The thread still works on it; the process is ending anyway.
    st.release();
    std::fprintf(stderr, "libVornClient: %zu open file(s) not flushed within %lld ms at exit\n",
                 left, static_cast<long long>(kExitFlushMs));
  } catch (...) {
    // An exit goes on whatever the flush met.
  }
}

}  // namespace fs
}  // namespace vorn
