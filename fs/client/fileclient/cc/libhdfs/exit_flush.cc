#include "fs/client/fileclient/cc/libhdfs/exit_flush.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "fs/client/fileclient/cc/core/flushall.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/libhdfs/file_ops.h"

namespace vorn {
namespace fs {

namespace {

bool g_ExitFlushRegistered = false;  // guarded by g_LibMutex

}  // namespace

void RegisterExitFlush() {
  if (g_ExitFlushRegistered) return;
  g_ExitFlushRegistered = std::atexit(&FlushOpenFilesAtExit) == 0;
}

void FlushOpenFilesAtExit() {
  if (StartedInAnotherProcess()) return;
  try {
    std::vector<FlushJob> jobs;
    for (hdfsFile f : OpenOutputFiles()) {
      jobs.push_back([f] {
        // Held for the flush: a close by another thread waits for it.
        FileRef ref(nullptr, f);
        if (!ref || ref.type() != kOutputStream) return 0;
        // A buffer a flusher failed earlier counts too, as hdfsFlush has it.
        const int rc = ref.state()->inode->FlushAndWait(ref.state()->client, 0);
        return rc != 0 ? rc : ref.state()->inode->writeError();
      });
    }
    const size_t left = FlushAllWithin(std::move(jobs), kExitFlushMs);
    if (left == 0) return;
    std::fprintf(stderr,
                 "libVornClient: %zu open file(s) not flushed at exit (failed, or not done "
                 "within %lld ms)\n",
                 left, static_cast<long long>(kExitFlushMs));
  } catch (...) {
    // An exit goes on whatever the flush met.
  }
}

}  // namespace fs
}  // namespace vorn
