// Flushing at exit: a program that ends normally (exit, or a return from
// main) with files still open for writing gets their buffered bytes sent,
// as far as that can be done within ExitFlushBoundMs(): one try's time-out
// and room for its retry (flushall.h). Every file's flush starts at once,
// each on a thread of its own, whether or not its bytes already wait for
// the flusher threads, so that an exit never waits longer than that for a
// server that does not answer, however many files are open. A call in
// progress through a handle ends before the handle is flushed, so that
// what it wrote is whole in the file or absent. What is still undone then
// is lost, and one line on standard error counts the files it concerns:
// those that failed, those with bytes never sent, and those sent but not
// confirmed by a reply. When no thread can start or memory has run out the
// files are flushed on the exiting thread, one after another, within the
// same bound. Nothing runs in a forked child (its clients have no threads
// to flush with).
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_EXIT_FLUSH_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_EXIT_FLUSH_H_

#include <cstdint>

#include "fs/client/fileclient/cc/core/flushall.h"
#include "fs/client/fileclient/cc/libhdfs/file_ops.h"

namespace vorn {
namespace fs {

// The longest an exit waits for the flushes.
inline int64_t ExitFlushBoundMs() { return FlushAllBoundMs(); }

// Registers the flush with atexit, once per process; the C API's start
// calls it (under g_LibMutex).
void RegisterExitFlush();

// The handler itself: flushes the files open for writing, waiting at most
// ExitFlushBoundMs(). Each handle it flushed is marked: a write or flush
// that another thread makes through it later fails (EIO), since it must
// not send part of its bytes while the process ends; the exiting thread's
// own later calls (atexit handlers and static destructors that run after
// this one) go on as before. Never throws.
void FlushOpenFilesAtExit();

// The same, bounded by deadlineMs (a port::NowMs() value), and printing
// its line when something is undone; what it left undone. With
// markFlushed false the handles are left unmarked (tests).
FlushAllResult FlushOpenFilesBy(int64_t deadlineMs, bool markFlushed);

// Whether a write or flush through the handle is refused: the exit flushed
// it and the caller is not the thread that ran that flush. REQUIRES: the
// handle's call lock.
bool RefusedAfterExitFlush(const HdfsFileState* state);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_EXIT_FLUSH_H_
