// The flusher threads: the process's one FIFO of WriteBuffer units (file
// write buffers and table put buffers), run by a fixed number of workers,
// with back-pressure on producers while more than kLongQueue units wait.
// The file write buffer's unit of work is FlushWrite: one write request to
// the master server of the chunk's container.
//
// The workers are started once and never end. A unit belongs to the queue
// from Enqueue until its worker has called Free on it.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_WRITEQUEUE_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_WRITEQUEUE_H_

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <functional>

#include "fs/client/fileclient/cc/core/writebuffer.h"
#include "fs/common/port/mutex.h"
#include "fs/proto/fileserver.pb.h"

namespace vorn {
namespace fs {

class Inode;
class VrnClient;

class WriteQueue {
 public:
  // Above this many waiting units the queue is long.
  static constexpr int32_t kLongQueue = 1000;

  constexpr WriteQueue() noexcept {}
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // No more workers than this are started, whatever is asked for.
  static constexpr int kMaxWorkers = 1024;

  // Starts the workers (at least one: units queued without a worker would
  // never run; at most kMaxWorkers) and sets g_MaxWriteBufsPerInode. Only
  // the first call that starts threads does; later ones change nothing.
  // Returns the number of workers: fewer than asked for when the process
  // could start no more threads (logged), 0 when it could start none (a
  // later call tries again).
  int Start(int workers);
  // Appends the unit; true when more than kLongQueue units now wait. The
  // caller then yields to the worker it woke, unless `yieldToWorker` is
  // false: a caller holding locks that others wait for must not give its
  // time slice away with them.
  bool Enqueue(WriteBuffer* unit, bool yieldToWorker = true);
  // Takes the unit out of the queue when no worker took it yet: true, and
  // the caller runs and frees it as a worker would. False when it is not
  // waiting there (a worker has it, or it was never queued).
  bool Remove(WriteBuffer* unit);
  // Whether the unit waits in the queue.
  bool IsQueued(WriteBuffer* unit);
  // Returns when at most kLongQueue units wait.
  void Throttle();
  // A worker begins (true) or ends (false) a wait for units that other
  // workers run: a completion inside its unit that flushes, puts or closes.
  // While every worker waits so and a unit is queued, one more worker is
  // started (up to kMaxWorkers), so that the waits end.
  void WorkerWaits(bool begins);

  // Observers for tests and diagnostics.
  int workers() const { return workers_.load(std::memory_order_acquire); }
  int32_t queued();
  int32_t idleWorkers();
  int32_t throttled();

 private:
  void Worker();
  // Takes a waiting unit out of the list. REQUIRES: mutex_.
  void UnlinkLocked(WriteBuffer* unit);
  // Whether every worker waits for others' units while one is queued.
  // REQUIRES: mutex_.
  bool StalledLocked() const;
  // Starts one more worker, unless kMaxWorkers run or it cannot start.
  void AddWorker();
  // Starts one worker through the test seam or the platform: 0 or its error.
  int StartWorker();

  int32_t idleWorkers_ = 0;
  int32_t queued_ = 0;
  int32_t throttled_ = 0;
  int32_t waitingWorkers_ = 0;
  WriteBuffer* head_ = nullptr;
  WriteBuffer* tail_ = nullptr;
  port::Mutex mutex_;
  port::CondVar workCv_;
  port::CondVar drainCv_;
  std::atomic<int> workers_{0};
  port::Mutex startMutex_;
};

extern WriteQueue g_WriteQueue;

// The worker count the process uses when nobody chose one: 8 with write
// aggregation, 32 without.
int DefaultFlusherCount();

// Whether workers run, starting DefaultFlusherCount() of them when none do
// yet. False when none could start: a unit queued then would never run, so
// its owner runs it on its own thread instead.
bool FlushersRunning();

// Whether this thread is one of the workers. A unit's completion runs on
// it: a flush it asks for runs here too, for no worker may be free to.
bool OnFlusherThread();

// Held by a worker's wait for units queued or run by others (null effect
// on any other thread): see WriteQueue::WorkerWaits.
class FlusherWait {
 public:
  FlusherWait();
  ~FlusherWait();
  FlusherWait(const FlusherWait&) = delete;
  FlusherWait& operator=(const FlusherWait&) = delete;

 private:
  bool counted_;
};

// Tests: the thread start the workers go through (null: the platform's).
using WorkerStartFn = int (*)(std::function<void()> fn);
void SetWorkerStartForTest(WorkerStartFn fn);

// Hands a write buffer on: its unneeded pages go back, then it is queued
// (*longQueue from Enqueue; 0) or, with runHere, on a worker's thread or
// when no worker can start, run on this thread (its result; *longQueue
// false). Starts the default workers when none run. Without runHere the
// buffer is the queue's from here on and goes back to the pool once run,
// wherever it ran; with runHere the caller frees it after the call.
int EnqueueFlush(VrnClntWriteBuffer* wb, VrnClient* client, bool* longQueue, bool runHere);

// Sends the buffer (unless the file already failed), records a failure as
// the file's sticky error, completes and resets the buffer. 0 or the
// negated code.
int FlushWrite(VrnClntWriteBuffer* wb, VrnClient* client);

// One write request with its payload, tried as the call discipline says.
// 0, ErrNoServerForData without a server, EPERM when the server found the
// checksums wrong, or the failure's code.
int DoWriteRPC(VrnClient* client, Inode* inode, WriteFileRequest* req, bool shmPages, int niov,
               const struct iovec* iov);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_WRITEQUEUE_H_
