// Flushing at exit: a program that ends normally (exit, or a return from
// main) with files still open for writing gets their buffered bytes sent,
// as far as that can be done within kExitFlushMs. Every file's flush
// starts at once, each on a thread of its own (flushall.h), so that an exit
// never waits longer than that for a server that does not answer, however
// many files are open; what is still unsent then is lost, and one line on
// standard error says how many files that concerns. Nothing runs
// in a forked child (its clients have no threads to flush with).
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_EXIT_FLUSH_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_EXIT_FLUSH_H_

#include <cstdint>

#include "fs/client/fileclient/cc/core/flushall.h"

namespace vorn {
namespace fs {

// The longest an exit waits for the flushes.
constexpr int64_t kExitFlushMs = kFlushAllMs;

// Registers the flush with atexit, once per process; the C API's start
// calls it (under g_LibMutex).
void RegisterExitFlush();

// The handler itself: flushes the files open for writing, waiting at most
// kExitFlushMs. Never throws.
void FlushOpenFilesAtExit();

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_EXIT_FLUSH_H_
