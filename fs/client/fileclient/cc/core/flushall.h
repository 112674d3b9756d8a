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

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "fs/common/errors.h"

namespace vorn {
namespace fs {

// Room a close of many files, or an exit, leaves after one try's time-out:
// a reply lost once is tried again within it.
constexpr int64_t kFlushRetryRoomMs = 5000;

// How long a close of many files, or an exit, waits for their flushes: one
// try's time-out (the per-try RPC time-out now) plus kFlushRetryRoomMs, so
// that a single lost reply never loses a file. Any thread.
int64_t FlushAllBoundMs();

// What one job is told and tells: the bound's end, and how far its file
// got. Lives as long as the job runs.
class FlushProgress {
 public:
  FlushProgress(int64_t deadlineMs, bool onCaller, std::atomic<bool>* sent)
      : deadlineMs_(deadlineMs), onCaller_(onCaller), sent_(sent) {}
  FlushProgress(const FlushProgress&) = delete;
  FlushProgress& operator=(const FlushProgress&) = delete;

  // The bound's end, a port::NowMs() value: a job waits no longer.
  int64_t deadlineMs() const { return deadlineMs_; }
  // The job runs on the caller, one after another with the others (no
  // thread could start): it hands its sends on where it can, rather than
  // wait for each.
  bool onCaller() const { return onCaller_; }
  // Every byte of the job's file is with a send (this job's or a
  // flusher's), none waits in a queue; what may still be missing at the
  // bound is the send's end or its reply. Any thread.
  void Sent() { sent_->store(true, std::memory_order_release); }

 private:
  const int64_t deadlineMs_;
  const bool onCaller_;
  std::atomic<bool>* const sent_;
};

// One file's flush: 0 when its bytes were written, kFlushCutOff when it
// stopped waiting at the bound, else the failure. The mark is a value no
// error takes: a write that really timed out is a failure, not a cut-off.
using FlushJob = std::function<int(FlushProgress&)>;
constexpr int kFlushCutOff = std::numeric_limits<int>::min();

// What a flush of many files left undone at its bound.
struct FlushAllResult {
  size_t failed = 0;       // ended with a failure of its own (or threw)
  size_t notSent = 0;      // some bytes never went out: not run, or still sending
  size_t unconfirmed = 0;  // every byte went out; a reply was missing at the bound
  size_t left() const { return failed + notSent + unconfirmed; }
  // Counts a job cut off at the bound, by whether all its bytes went out.
  void CountCutOff(bool sent) { ++(sent ? unconfirmed : notSent); }
  // Counts how a job ended: rc 0, kFlushCutOff, or its own failure.
  void CountEnded(int rc, bool sent) {
    if (rc == kFlushCutOff)
      CountCutOff(sent);
    else if (rc != 0)
      ++failed;
  }
};

// Runs the jobs as said above, the bound ending at deadlineMs (a
// port::NowMs() value taken before any work it bounds), and counts what
// they left undone by then. A job's captures are released before the
// caller hears it ended. When the platform refuses some threads the
// started ones share the rest; when it refuses every one, the jobs run on
// the caller, one after another, and none starts once the bound has
// passed. Throws only when the shared state cannot be allocated (nothing
// has run then).
FlushAllResult FlushAllBy(std::vector<FlushJob> jobs, int64_t deadlineMs);
// The same, bounded by waitMs from now; the number left undone.
size_t FlushAllWithin(std::vector<FlushJob> jobs, int64_t waitMs);

// Tests: the thread start the jobs go through (null: the platform's).
using FlushThreadStartFn = int (*)(std::function<void()> fn);
void SetFlushThreadStartForTest(FlushThreadStartFn fn);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_CORE_FLUSHALL_H_
