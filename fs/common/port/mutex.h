// Locks and condition variables of the platform layer.
//
// Every mutex is recursive: the owning thread may lock it again and it is
// free after as many unlocks as locks (the thread-exit clean-up relies on
// this). A Mutex with static storage duration needs no set-up call: it is
// constant-initialised and prepares its platform lock on the first Lock(),
// exactly once even when several threads race for it.
#ifndef VORN_FS_COMMON_PORT_MUTEX_H_
#define VORN_FS_COMMON_PORT_MUTEX_H_

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "fs/common/errors.h"

namespace vorn {
namespace port {

// Result of a timed wait that expired. The system's own code, whatever the
// platform reports.
constexpr int kTimedOut = fs::ErrTimedOut;

class CondVar;

class Mutex {
 public:
  // State word values: a constant-initialised mutex starts unprepared and
  // moves to prepared on its first lock; it never goes back.
  static constexpr int kUnprepared = 20;
  static constexpr int kPrepared = 21;

  constexpr Mutex() noexcept {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  // Trivial on purpose: statically allocated mutexes may still be in use by
  // threads that outlive static destruction.
  ~Mutex() = default;

  // Prepares the platform lock at once (for mutexes that are members of
  // heap objects). Returns 0.
  int Init();
  // Returns 0, or 1 when preparing the platform lock failed, or the
  // platform's code when it refused the lock (not locked either way).
  int Lock();
  // Returns 0 and the lock, or the platform's EBUSY without it.
  int TryLock();
  // As Lock, waiting at most ms (<= 0: as TryLock). Returns 0 and the lock, kTimedOut, or the
  // platform's code.
  int TimedLockMs(int64_t ms);
  // Unlocks one level. Returns 0, or the platform's code.
  int Unlock();
  // Releases the platform lock; an unprepared mutex has nothing to release.
  // Returns 0.
  int Destroy();

  int State() const { return state_.load(std::memory_order_acquire); }

 private:
  friend class CondVar;
  static constexpr int kPreparing = 19;
  bool Prepare();

  std::atomic<int> state_{kUnprepared};
  pthread_mutex_t mu_ = PTHREAD_MUTEX_INITIALIZER;
};

// Holds a Mutex for the life of the scope.
class MutexLock {
 public:
  explicit MutexLock(Mutex* mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// Lets go of a Mutex the thread holds for the life of the scope and takes it
// back at its end, on unwind too, so that an enclosing MutexLock never
// unlocks a mutex it does not hold.
class MutexUnlock {
 public:
  explicit MutexUnlock(Mutex* mu) : mu_(mu) { mu_->Unlock(); }
  ~MutexUnlock() { mu_->Lock(); }
  MutexUnlock(const MutexUnlock&) = delete;
  MutexUnlock& operator=(const MutexUnlock&) = delete;

 private:
  Mutex* const mu_;
};

// A condition variable, always used with a Mutex of this layer held once by
// the waiting thread. Waits may wake spuriously: callers re-test their
// predicate in a loop.
class CondVar {
 public:
  constexpr CondVar() noexcept {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;
  ~CondVar() = default;

  int Init() { return 0; }
  int Destroy() { return 0; }
  // Releases mu, waits without limit, retakes mu.
  int Wait(Mutex* mu);
  // As Wait, bounded by an absolute time of day (seconds and nanoseconds
  // since 1970, read from the layer's clock). Returns 0 when woken,
  // kTimedOut when the deadline passed, 22 on any other failure. A deadline
  // less than a millisecond away is not waited for.
  int TimedWait(Mutex* mu, const struct timespec& deadline);
  // As TimedWait with a relative bound in milliseconds (<= 0: no wait).
  int TimedWaitMs(Mutex* mu, int64_t ms);
  int Signal();
  int Broadcast();

 private:
  pthread_cond_t cv_ = PTHREAD_COND_INITIALIZER;
};

// A lock that spins before it yields; for very short critical sections
// (the dispatcher's inbound lists).
class SpinLock {
 public:
  constexpr SpinLock() noexcept {}
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  // pshared must be 0: locks are never shared between processes.
  int Init(int pshared);
  int Lock();
  int Unlock();
  int Destroy() { return 0; }

 private:
  std::atomic<bool> locked_{false};
};

class SpinLockGuard {
 public:
  explicit SpinLockGuard(SpinLock* l) : l_(l) { l_->Lock(); }
  ~SpinLockGuard() { l_->Unlock(); }
  SpinLockGuard(const SpinLockGuard&) = delete;
  SpinLockGuard& operator=(const SpinLockGuard&) = delete;

 private:
  SpinLock* const l_;
};

}  // namespace port
}  // namespace vorn

#endif  // VORN_FS_COMMON_PORT_MUTEX_H_
