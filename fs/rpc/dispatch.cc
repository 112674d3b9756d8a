/*
 * Runs callback items on per-thread queues. The enqueue calls pass the caller's qid as producer:
 * an item for the caller's own queue goes to a local list, any other to the target's inbound list
 * for that producer, under a spin lock. Run gathers inbound items, due timers and local items, in
 * that order, into one chain and calls them on the queue's thread. Timers and the local list have
 * no lock, so they belong to the owning thread alone. The atomic active_ flag tells producers
 * whether the consumer has to be woken.
 */
#include "fs/rpc/dispatch.h"

#include <cassert>
#include <cstdio>

#include "fs/common/port/time.h"
#include "fs/common/qid.h"

namespace vorn {
namespace fs {

GlobalDispatch g_Dispatch;

namespace {

// The context value of the item the thread runs (or ran last).
thread_local void* t_ItemContext = nullptr;

// A chain under construction (head, tail).
struct Chain {
  DispatchItem* head = nullptr;
  DispatchItem* tail = nullptr;

  bool Empty() const { return head == nullptr; }
  void Append(DispatchItem* first, DispatchItem* last) {
    if (first == nullptr) return;
    if (head == nullptr) {
      head = first;
    } else {
      tail->next = first;
    }
    tail = last;
    // The last item may still point into the list it was cut from, as a due timer does when later
    // timers follow it, so the link is ended here.
    tail->next = nullptr;
  }
};

}  // namespace

uint64_t NowMs(struct timeval* tv) {
  int64_t us = port::NowMicros();
  if (tv != nullptr) {
    tv->tv_sec = static_cast<time_t>(us / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
  }
  // Truncates to whole milliseconds: 1234567 microseconds give 1234. The timeval comes from the
  // same clock reading, so the two agree.
  return static_cast<uint64_t>(us / 1000000) * 1000 + static_cast<uint64_t>(us % 1000000) / 1000;
}

// ---------------------------------------------------------------------------
// DispatchQueue

int DispatchQueue::Append(int producer, int consumer, DispatchItem* first, DispatchItem* last) {
  last->next = nullptr;
  // The caller is the consumer itself, so it is awake and needs neither lock nor wake-up; Run
  // picks the item up in a later pass.
  if (producer == consumer) {
    if (localHead_ == nullptr) {
      localHead_ = first;
    } else {
      localTail_->next = first;
    }
    localTail_ = last;
    return producer;
  }
  assert(producer >= 0 && producer < kProducers);
  Inbound& in = inbound_[producer];
  bool wake = false;
  {
    port::SpinLockGuard g(&in.lock);
    bool idle = !active_.load(std::memory_order_acquire);
    DispatchItem* head = in.head.load(std::memory_order_relaxed);
    if (head != nullptr) {
      in.tail->next = first;
    } else {
      in.head.store(first, std::memory_order_release);
      // Just the append that makes the list non-empty wakes an idle consumer. Later ones find that
      // wake-up already under way.
      wake = idle;
    }
    in.tail = last;
  }
  if (wake) Wake();
  return producer;
}

bool DispatchQueue::HasInbound() const {
  for (const Inbound& in : inbound_) {
    if (in.head.load(std::memory_order_relaxed) != nullptr) return true;
  }
  return false;
}

void DispatchQueue::SetWaker(WakeFn fn, void* arg) {
  // The argument is stored before the function, so a thread that sees the function through its
  // acquire load also sees the argument.
  wakerArg_.store(arg, std::memory_order_release);
  waker_.store(fn, std::memory_order_release);
}

void DispatchQueue::Wake() {
  WakeFn fn = waker_.load(std::memory_order_acquire);
  // A registered waker replaces the condition variable: wakePending_ is then left untouched.
  if (fn != nullptr) {
    fn(wakerArg_.load(std::memory_order_acquire));
    return;
  }
  if (wakePending_.load(std::memory_order_acquire)) return;
  port::MutexLock l(&mu_);
  if (!wakePending_.load(std::memory_order_relaxed)) {
    wakePending_.store(true, std::memory_order_release);
    cv_.Signal();
  }
}

void DispatchQueue::AddTimer(uint64_t delayMs, DispatchFn fn, void* arg, int32_t value,
                             void* context, DispatchItem* item) {
  item->callback = fn;
  item->arg = arg;
  item->value = value;
  item->context = context;
  item->expiry = NowMs() + delayMs;
  // Kept beside the absolute expiry so that a re-arm can start the full delay afresh.
  item->delay = delayMs;
  // Equal expiries fire in arming order: insert after the last item whose
  // expiry is not greater.
  DispatchItem* prev = nullptr;
  DispatchItem* cur = timers_;
  while (cur != nullptr && cur->expiry <= item->expiry) {
    prev = cur;
    cur = cur->next;
  }
  item->next = cur;
  if (prev == nullptr) {
    timers_ = item;
  } else {
    prev->next = item;
  }
}

bool DispatchQueue::TimeToNextTimer(struct timeval* delta, struct timeval* now) {
  if (timers_ == nullptr) return false;
  uint64_t ms = NowMs(now);
  uint64_t d = timers_->expiry > ms ? timers_->expiry - ms : 0;
  // Run fires a timer only when the clock is past its expiry, so one expiring in this very
  // millisecond is not due yet. A delta of 0 would make the caller spin until it is.
  if (d < 1) d = 1;
  delta->tv_sec = static_cast<time_t>(d / 1000);
  delta->tv_usec = static_cast<suseconds_t>((d % 1000) * 1000);
  return true;
}

int64_t DispatchQueue::MsToNextTimer() {
  struct timeval delta, now;
  if (!TimeToNextTimer(&delta, &now)) return -1;
  return static_cast<int64_t>(delta.tv_sec) * 1000 + delta.tv_usec / 1000;
}

void DispatchQueue::RearmAll() {
  DispatchItem* chain = timers_;
  timers_ = nullptr;
  while (chain != nullptr) {
    // Saved first, because AddTimer relinks the item by overwriting its next pointer.
    DispatchItem* next = chain->next;
    AddTimer(chain->delay, chain->callback, chain->arg, chain->value, chain->context, chain);
    chain = next;
  }
}

void DispatchQueue::WaitForWork() {
  port::MutexLock l(&mu_);
  struct timeval delta, now;
  if (!TimeToNextTimer(&delta, &now)) {
    while (!wakePending_.load(std::memory_order_relaxed)) cv_.Wait(&mu_);
  } else {
    struct timespec deadline;
    int64_t usec = static_cast<int64_t>(now.tv_usec) + delta.tv_usec;
    deadline.tv_sec = now.tv_sec + delta.tv_sec + usec / 1000000;
    // The added 999 microseconds make up for the truncated millisecond clock. At 10.000500 s with
    // an expiry of 10020 ms the deadline is 10.021499 s, where NowMs gives 10021 and the timer is
    // due; without them it would give 10020, which is not yet past the expiry.
    int64_t nsec = (usec % 1000000) * 1000 + 999000;
    deadline.tv_sec += nsec / 1000000000;
    deadline.tv_nsec = static_cast<long>(nsec % 1000000000);
    int failures = 0;
    while (!wakePending_.load(std::memory_order_relaxed)) {
      int rc = cv_.TimedWait(&mu_, deadline);
      // A return of 0 may be a spurious wake-up, so wakePending_ decides whether to go on waiting.
      if (rc == 0) continue;
      if (rc == port::kTimedOut) break;
      if (failures == 0) {
        fprintf(stderr, "****dispThr: timedwait error: %d, absTime %ld, %ld\n", rc,
                static_cast<long>(deadline.tv_sec), static_cast<long>(deadline.tv_nsec));
      }
      // Restarting the counter limits the log to one line per 10001 errors.
      if (++failures > 10000) failures = 0;
    }
  }
  // Cleared while mu_ is held, after a timeout as well; left set, it would end the next wait at
  // once.
  wakePending_.store(false, std::memory_order_relaxed);
}

bool DispatchQueue::Run(int myQid, bool blocking) {
  assert(myQid != 0 && "myQid != 0");
  Chain pending;
  for (;;) {
    // 1. Inbound lists, in producer order.
    for (int p = 0; p < kProducers; p++) {
      Inbound& in = inbound_[p];
      // An unlocked peek that spares the lock for empty lists. An item missed here is found by a
      // later pass or by the locked check in step 5.
      if (in.head.load(std::memory_order_relaxed) == nullptr) continue;
      port::SpinLockGuard g(&in.lock);
      DispatchItem* head = in.head.load(std::memory_order_relaxed);
      if (head == nullptr) continue;
      active_.store(true, std::memory_order_release);
      pending.Append(head, in.tail);
      in.head.store(nullptr, std::memory_order_relaxed);
      in.tail = nullptr;
    }
    // 2. Due timers. A wall clock set back by more than 5 s re-arms every
    // timer from now; a smaller step keeps the absolute expiries.
    if (timers_ != nullptr) {
      uint64_t now = NowMs();
      // The first test keeps the unsigned subtraction from wrapping. With a last reading of
      // 100000, a clock of 94000 re-arms the timers and one of 96000 does not.
      if (lastClock_ > 5000 && now < lastClock_ - 5000) RearmAll();
      lastClock_ = now;
      DispatchItem* last = nullptr;
      for (DispatchItem* t = timers_; t != nullptr && t->expiry < now; t = t->next) last = t;
      if (last != nullptr) {
        DispatchItem* first = timers_;
        // Must come before the append, which cuts last->next and would lose the timers that are
        // not yet due.
        timers_ = last->next;
        active_.store(true, std::memory_order_release);
        pending.Append(first, last);
      }
    }
    // 3. The local list.
    if (localHead_ != nullptr) {
      active_.store(true, std::memory_order_release);
      pending.Append(localHead_, localTail_);
      localHead_ = localTail_ = nullptr;
    }
    // 4. Run at most kPassLimit items.
    if (!pending.Empty()) {
      active_.store(true, std::memory_order_release);
      // The counter is decremented before it is tested, so starting one higher runs exactly
      // kPassLimit items. The rest stay at the front of pending, and inbound lists and timers get
      // a look before they continue.
      int budget = kPassLimit + 1;
      while (pending.head != nullptr && --budget > 0) {
        DispatchItem* item = pending.head;
        // The item is unlinked before its callback runs, so the callback may queue the same item
        // again without damaging the chain.
        pending.head = item->next;
        if (pending.head == nullptr) pending.tail = nullptr;
        t_ItemContext = item->context;
        // Recorded before the call, so the ring also shows a callback that is still running.
        recent_[recentPos_] = item->callback;
        recentPos_ = (recentPos_ + 1) % kRecent;
        item->callback(item->arg, item->value);
      }
    }
    // 5. Re-check the inbound lists under their locks before going idle, so
    // that a producer that saw us active cannot be missed.
    // The flag is written under each list's lock in turn: a producer that
    // appends to a list already looked at sees it clear and wakes us.
    if (pending.Empty() && localHead_ == nullptr) {
      for (int p = 0; p < kProducers; p++) {
        port::SpinLockGuard g(&inbound_[p].lock);
        bool any = inbound_[p].head.load(std::memory_order_relaxed) != nullptr;
        active_.store(any, std::memory_order_seq_cst);
        // Stopping here keeps active_ true. Going on to an empty list would clear it and let the
        // thread sleep with work waiting.
        if (any) break;
      }
    }
    // 6. The RPC queue is stepped by its socket loop: hand left-over items
    // back to the front of inbound list 0.
    if (myQid == GlobalDispatch::CpuQ_Rpc) {
      if (!pending.Empty()) {
        Inbound& in = inbound_[0];
        port::SpinLockGuard g(&in.lock);
        DispatchItem* head = in.head.load(std::memory_order_relaxed);
        // Left-over items go ahead of newer arrivals, so they are the first to run in the next
        // call.
        pending.tail->next = head;
        if (head == nullptr) in.tail = pending.tail;
        in.head.store(pending.head, std::memory_order_release);
        pending = Chain();
      }
      // This queue never waits here, whatever blocking says; true tells the caller that work
      // remains and it should call again.
      return active_.load(std::memory_order_acquire);
    }
    // 7. Other queues: go on while active; else wait or return.
    if (active_.load(std::memory_order_acquire)) continue;
    if (!blocking) return false;
    WaitForWork();
  }
}

int DispatchQueue::GetRecentCallbacks(DispatchFn* dst, int n) const {
  int copied = 0;
  for (int i = 0; i < kRecent && copied < n; i++) {
    // recentPos_ is the slot to be overwritten next, so reading from there gives the oldest
    // callback first. Slots not yet filled are null and skipped.
    DispatchFn fn = recent_[(recentPos_ + i) % kRecent];
    if (fn != nullptr) dst[copied++] = fn;
  }
  return copied;
}

// ---------------------------------------------------------------------------
// GlobalDispatch

void GlobalDispatch::SetMyQid(int qid) { SetCurrentQid(qid); }
int GlobalDispatch::GetMyQid() { return CurrentQid(); }
void* GlobalDispatch::GetItemContext() { return t_ItemContext; }

int GlobalDispatch::Enqueue(int q, DispatchFn fn, void* arg, int32_t value, void* context,
                            DispatchItem* item, const char* file, int line) {
  item->Stamp(file, line);
  return EnqueueWithSrc(q, nullptr, fn, arg, value, context, item);
}

int GlobalDispatch::EnqueueWithSrc(int q, int* srcQid, DispatchFn fn, void* arg, int32_t value,
                                   void* context, DispatchItem* item) {
  // Queue 0 has no thread: an item queued there would never run.
  assert(q > 0 && q < CpuQ_Max);
  int me = GetMyQid();
  if (srcQid != nullptr) *srcQid = me;
  item->next = nullptr;
  item->callback = fn;
  item->arg = arg;
  item->value = value;
  item->context = context;
  return queues_[q].Append(me, q, item, item);
}

int GlobalDispatch::EnqueueLocal(DispatchFn fn, void* arg, int32_t value, void* context,
                                 DispatchItem* item, const char* file, int line) {
  int me = GetMyQid();
  item->Stamp(file, line);
  // The item runs after the current callback has returned, not inside this call.
  return EnqueueWithSrc(me, nullptr, fn, arg, value, context, item);
}

// Queues a chain already linked from first to last in one step. Callback, argument, value and
// context must be filled in beforehand, since just the end link is written here.
int GlobalDispatch::EnqueueItems(int q, DispatchItem* first, DispatchItem* last) {
  assert(q > 0 && q < CpuQ_Max);
  return queues_[q].Append(GetMyQid(), q, first, last);
}

void GlobalDispatch::AddTimer(uint64_t delayMs, DispatchFn fn, void* arg, int32_t value,
                              void* context, DispatchItem* item, const char* file, int line) {
  item->Stamp(file, line);
  queues_[GetMyQid()].AddTimer(delayMs, fn, arg, value, context, item);
}

// Takes a null-terminated chain of items that have been armed before, and arms each on the calling
// thread's queue with its stored delay.
void GlobalDispatch::RearmTimers(DispatchItem* first) {
  while (first != nullptr) {
    DispatchItem* next = first->next;
    queues_[GetMyQid()].AddTimer(first->delay, first->callback, first->arg, first->value,
                                 first->context, first);
    first = next;
  }
}

bool GlobalDispatch::GetTimeout(struct timeval* delta, struct timeval* now) {
  return queues_[GetMyQid()].TimeToNextTimer(delta, now);
}

bool GlobalDispatch::ProcessQueue(bool blocking) {
  int me = GetMyQid();
  // With blocking set, this returns only for the RPC queue; without it, other queues return false
  // once they are idle.
  return queues_[me].Run(me, blocking);
}

void GlobalDispatch::SetBusy() { queues_[GetMyQid()].SetBusy(); }

int GlobalDispatch::GetRecentCallbacks(int qid, DispatchFn* dst, int n) {
  return queues_[qid].GetRecentCallbacks(dst, n);
}

void GlobalDispatch::SetWaker(int q, DispatchQueue::WakeFn fn, void* arg) {
  queues_[q].SetWaker(fn, arg);
}

}  // namespace fs
}  // namespace vorn
