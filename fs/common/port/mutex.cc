#include "fs/common/port/mutex.h"

#include <errno.h>
#include <sched.h>

#include <cassert>

#include "fs/common/errors.h"
#include "fs/common/port/time.h"

namespace vorn {
namespace port {

namespace {

// Tries before a contended lock blocks.
constexpr int kMutexSpins = 3;
// Spins before a spin lock starts yielding.
constexpr int kSpinLockSpins = 4000;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The time ms from now on clock, for the timed waits.
struct timespec ClockPlusMs(clockid_t clock, int64_t ms) {
  struct timespec t;
  clock_gettime(clock, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += (ms % 1000) * 1000000;
  if (t.tv_nsec >= 1000000000) {
    t.tv_sec++;
    t.tv_nsec -= 1000000000;
  }
  return t;
}

}  // namespace

bool Mutex::Prepare() {
  for (;;) {
    int s = state_.load(std::memory_order_acquire);
    if (s == kPrepared) return true;
    if (s == kUnprepared &&
        state_.compare_exchange_strong(s, kPreparing, std::memory_order_acq_rel)) {
      pthread_mutexattr_t attr;
      bool ok = pthread_mutexattr_init(&attr) == 0 &&
                pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                pthread_mutex_init(&mu_, &attr) == 0;
      pthread_mutexattr_destroy(&attr);
      state_.store(ok ? kPrepared : kUnprepared, std::memory_order_release);
      return ok;
    }
    // Another thread is preparing it; it takes a few instructions.
    sched_yield();
  }
}

int Mutex::Init() { return Prepare() ? 0 : 1; }

int Mutex::Lock() {
  if (state_.load(std::memory_order_acquire) != kPrepared && !Prepare()) return 1;
  for (int i = 0; i < kMutexSpins; i++) {
    if (pthread_mutex_trylock(&mu_) == 0) return 0;
  }
  return pthread_mutex_lock(&mu_);
}

int Mutex::TryLock() {
  if (state_.load(std::memory_order_acquire) != kPrepared && !Prepare()) return 1;
  return pthread_mutex_trylock(&mu_);
}

int Mutex::TimedLockMs(int64_t ms) {
  if (state_.load(std::memory_order_acquire) != kPrepared && !Prepare()) return 1;
  if (ms <= 0) {
    const int rc = pthread_mutex_trylock(&mu_);
    return rc == EBUSY ? kTimedOut : rc;
  }
  // The time of day, not the monotonic clock: the sanitizers know
  // pthread_mutex_timedlock only.
  const struct timespec until = ClockPlusMs(CLOCK_REALTIME, ms);
  const int rc = pthread_mutex_timedlock(&mu_, &until);
  return rc == ETIMEDOUT ? kTimedOut : rc;
}

int Mutex::Unlock() { return pthread_mutex_unlock(&mu_); }

int Mutex::Destroy() {
  if (state_.load(std::memory_order_acquire) == kPrepared) {
    pthread_mutex_destroy(&mu_);
    state_.store(kUnprepared, std::memory_order_release);
  }
  return 0;
}

int CondVar::Wait(Mutex* mu) { return pthread_cond_wait(&cv_, &mu->mu_) == 0 ? 0 : fs::ErrInvalid; }

int CondVar::TimedWait(Mutex* mu, const struct timespec& deadline) {
  struct timeval now;
  GetTimeOfDay(&now);
  // Truncating divisions: a deadline less than a millisecond away gives 0.
  int64_t ms = (static_cast<int64_t>(deadline.tv_sec) - now.tv_sec) * 1000 +
               (deadline.tv_nsec / 1000 - now.tv_usec) / 1000;
  return TimedWaitMs(mu, ms);
}

int CondVar::TimedWaitMs(Mutex* mu, int64_t ms) {
  // A wake-up is never pending on this platform: nothing to check without
  // waiting.
  if (ms <= 0) return kTimedOut;
  // The bound is measured on the monotonic clock so that a change of the
  // time of day neither shortens nor stretches it.
  const struct timespec until = ClockPlusMs(CLOCK_MONOTONIC, ms);
  int rc = pthread_cond_clockwait(&cv_, &mu->mu_, CLOCK_MONOTONIC, &until);
  if (rc == 0) return 0;
  if (rc == ETIMEDOUT) return kTimedOut;
  return fs::ErrInvalid;
}

int CondVar::Signal() {
  pthread_cond_signal(&cv_);
  return 0;
}

int CondVar::Broadcast() {
  pthread_cond_broadcast(&cv_);
  return 0;
}

int SpinLock::Init(int pshared) {
  assert(pshared == 0);
  locked_.store(false, std::memory_order_relaxed);
  return 0;
}

int SpinLock::Lock() {
  int spins = 0;
  for (;;) {
    if (!locked_.exchange(true, std::memory_order_acquire)) return 0;
    while (locked_.load(std::memory_order_relaxed)) {
      if (++spins < kSpinLockSpins) {
        CpuRelax();
      } else {
        sched_yield();
      }
    }
  }
}

int SpinLock::Unlock() {
  locked_.store(false, std::memory_order_release);
  return 0;
}

}  // namespace port
}  // namespace vorn
