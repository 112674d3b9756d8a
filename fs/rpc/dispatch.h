// The process-wide dispatcher: 18 numbered work queues, each served by at
// most one thread, on which other code runs callbacks and timers.
//
// Objects that belong to a queue (bindings, connections, slabs, the
// outstanding-call table) are touched only by that queue's thread; other
// threads hand work over by queueing a caller-owned DispatchItem on the
// owning queue. In this library only CpuQ_Rpc has a thread: the RPC thread,
// which steps its queue once per turn of its socket loop and is woken
// through a wake-up hook rather than through the queue's condition variable.
//
// Nothing here allocates: items are embedded in the callers' records.
#ifndef VORN_FS_RPC_DISPATCH_H_
#define VORN_FS_RPC_DISPATCH_H_

#include <sys/time.h>

#include <atomic>
#include <cstdint>

#include "fs/common/port/mutex.h"

namespace vorn {
namespace fs {

// A queued callback: fn(argument, integer). Its result is ignored.
using DispatchFn = void (*)(void* arg, int32_t value);

// Milliseconds since 1970 from one reading of the platform clock (which
// tests may replace). When `tv` is given it receives that reading.
uint64_t NowMs(struct timeval* tv = nullptr);

// The caller-owned record by which work is queued or a timer armed. The
// dispatcher never allocates or frees one; an item is on at most one list
// at a time and returns to its owner's control when its callback starts
// (so the callback may reuse or re-queue it).
struct DispatchItem {
  // Diagnostic stamp of the place that last queued the item; nothing reads
  // it but a debugger.
  const char* stampFile = nullptr;
  int stampLine = 0;

  DispatchItem* next = nullptr;
  DispatchFn callback = nullptr;
  void* arg = nullptr;
  int32_t value = 0;
  // Stored in the running thread's context slot just before the callback.
  void* context = nullptr;
  // Timers only: absolute expiry in ms since 1970, and the delay it was
  // armed with (kept for re-arming).
  uint64_t expiry = 0;
  uint64_t delay = 0;

  void Stamp(const char* file, int line) {
    stampFile = file;
    stampLine = line;
  }
};

// One work queue. Public so that tests can run a private queue; the
// process's queues live in g_Dispatch.
class DispatchQueue {
 public:
  static constexpr int kProducers = 18;
  static constexpr int kRecent = 8;
  // Most items run per pass.
  static constexpr int kPassLimit = 31;

  // Called instead of the condition variable when a producer must wake the
  // queue's thread (the RPC thread waits in poll, not on the condition).
  using WakeFn = void (*)(void* arg);

  constexpr DispatchQueue() noexcept {}
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  // Links the chain first..last (already linked through next) onto this
  // queue (consumer id `consumer`) as coming from queue `producer`. Items
  // from the consumer's own thread go to its local list without locking or
  // waking. Returns producer.
  int Append(int producer, int consumer, DispatchItem* first, DispatchItem* last);

  // Arms a timer. Consumer thread only. There is no cancel: the item stays
  // armed until it fires and its memory must stay valid until then.
  void AddTimer(uint64_t delayMs, DispatchFn fn, void* arg, int32_t value, void* context,
                DispatchItem* item);

  // False when no timer is armed. Else *delta is the time until the first
  // timer (at least 1 ms) and *now the reading it was computed from.
  // Consumer thread only.
  bool TimeToNextTimer(struct timeval* delta, struct timeval* now);
  // The same as milliseconds: -1 when no timer is armed, else at least 1.
  int64_t MsToNextTimer();

  // The dispatch pass on the queue's own thread (id myQid, not 0). For
  // CpuQ_Rpc it runs one pass and returns whether work is left over (the
  // caller then polls without waiting). For other queues it keeps passing
  // while work is active; then, when `blocking`, it waits for a wake-up or
  // the next timer (never returning), else it returns false.
  bool Run(int myQid, bool blocking);

  // Wakes the queue's thread: the wake-up hook when one is set, else the
  // condition variable, signalled at most once until the thread consumes it.
  void Wake();

  // Replaces the condition-variable wake-up (nullptr restores it).
  void SetWaker(WakeFn fn, void* arg);

  // Marks the queue active so that producers do not wake it.
  void SetBusy() { active_.store(true, std::memory_order_release); }
  bool IsActive() const { return active_.load(std::memory_order_acquire); }
  // Whether an inbound list holds work (an unlocked look; the caller
  // orders it against its own stores).
  bool HasInbound() const;

  // Copies up to n of the last 8 callbacks run, oldest first. Returns the
  // number copied. Meant for the queue's own thread (diagnostics).
  int GetRecentCallbacks(DispatchFn* dst, int n) const;

 private:
  struct Inbound {
    std::atomic<DispatchItem*> head{nullptr};
    DispatchItem* tail = nullptr;
    port::SpinLock lock;
  };

  void RearmAll();
  void WaitForWork();

  port::Mutex mu_;
  port::CondVar cv_;
  std::atomic<bool> wakePending_{false};
  std::atomic<bool> active_{false};
  std::atomic<WakeFn> waker_{nullptr};
  std::atomic<void*> wakerArg_{nullptr};

  DispatchItem* localHead_ = nullptr;
  DispatchItem* localTail_ = nullptr;
  DispatchItem* timers_ = nullptr;
  uint64_t lastClock_ = 0;

  DispatchFn recent_[kRecent] = {};
  int recentPos_ = 0;

  Inbound inbound_[kProducers];
};

class GlobalDispatch {
 public:
  static constexpr int CpuQ_None = 0;
  static constexpr int CpuQ_Rpc = 1;
  // Reserved for an asynchronous compression service that is never started.
  static constexpr int CpuQ_Compress0 = 15;
  static constexpr int CpuQ_Max = 18;

  constexpr GlobalDispatch() noexcept {}
  GlobalDispatch(const GlobalDispatch&) = delete;
  GlobalDispatch& operator=(const GlobalDispatch&) = delete;

  // Binds the calling thread to queue qid (0 unbinds).
  static void SetMyQid(int qid);
  // The calling thread's queue id; 0 for a thread that is no queue's.
  static int GetMyQid();
  // The context value of the item the calling thread runs (or ran last);
  // null on a thread that never ran one.
  static void* GetItemContext();

  // Fills `item` and appends it to queue q (not 0). Any thread. Returns
  // the caller's queue id.
  int Enqueue(int q, DispatchFn fn, void* arg, int32_t value, void* context, DispatchItem* item,
              const char* file = __builtin_FILE(), int line = __builtin_LINE());
  // As Enqueue, after storing the caller's queue id in *srcQid (for
  // callbacks that must later answer on the caller's queue).
  int EnqueueWithSrc(int q, int* srcQid, DispatchFn fn, void* arg, int32_t value, void* context,
                     DispatchItem* item);
  // Queues on the caller's own queue (runs at its next pass).
  int EnqueueLocal(DispatchFn fn, void* arg, int32_t value, void* context, DispatchItem* item,
                   const char* file = __builtin_FILE(), int line = __builtin_LINE());
  // Appends a ready chain first..last to queue q; no stamp.
  int EnqueueItems(int q, DispatchItem* first, DispatchItem* last);

  // Arms a timer on the caller's own queue (its thread only).
  void AddTimer(uint64_t delayMs, DispatchFn fn, void* arg, int32_t value, void* context,
                DispatchItem* item, const char* file = __builtin_FILE(),
                int line = __builtin_LINE());
  // Re-arms each item of a chain with its own stored delay and callback.
  void RearmTimers(DispatchItem* first);

  // Time until the caller's queue's first timer; see
  // DispatchQueue::TimeToNextTimer.
  bool GetTimeout(struct timeval* delta, struct timeval* now);
  // One pass (or the blocking loop) of the caller's own queue.
  bool ProcessQueue(bool blocking);
  void SetBusy();
  int GetRecentCallbacks(int qid, DispatchFn* dst, int n);

  // Sets the wake-up hook of queue q (the RPC server sets CpuQ_Rpc's).
  void SetWaker(int q, DispatchQueue::WakeFn fn, void* arg);

  DispatchQueue* Queue(int q) { return &queues_[q]; }

 private:
  DispatchQueue queues_[CpuQ_Max];
};

extern GlobalDispatch g_Dispatch;

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_RPC_DISPATCH_H_
