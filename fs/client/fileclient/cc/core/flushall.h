// Flushing many files at once within one bound: a client's close and the
// C API's exit hand over one job per file. Every job starts at once, each
// on a thread of its own, and the caller waits for all of them at most the
// bound, so that a server that does not answer costs the bound once, not
// once per file.
//
// Any thread. A job still running at the bound goes on by itself; what it
// captured is released when it ends, on its thread.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_CORE_FLUSHALL_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_CORE_FLUSHALL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace vorn {
namespace fs {

// How long a close of many files, or an exit, waits for their flushes.
constexpr int64_t kFlushAllMs = 5000;

// One file's flush: 0 when its bytes were written.
using FlushJob = std::function<int()>;

// Runs the jobs as said above and returns how many did not end with 0
// within waitMs (failed, threw, or still running). A job's captures are
// released before the caller hears it ended. When the platform refuses
// some threads the started ones share the rest; when it refuses every
// one, the jobs run on the caller, one after another. Throws only when
// the shared state cannot be allocated (nothing has run then).
size_t FlushAllWithin(std::vector<FlushJob> jobs, int64_t waitMs);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_CORE_FLUSHALL_H_
