#include "fs/common/port/time.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>

#include "fs/common/port/mutex.h"

namespace vorn {
namespace port {

namespace {

int64_t RealClock() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Added to the system's reading, which starts near 0 at boot: a stamp of
// 0 ("never stamped") is then always long past, whatever a life it has.
constexpr int64_t kMonotonicOriginMicros = int64_t{1} << 40;

int64_t RealMonotonicClock() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000 + kMonotonicOriginMicros;
}

void RealSleep(uint64_t ms) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  while (nanosleep(&ts, &ts) != 0) {
  }
}

std::atomic<ClockFn> g_Clock{&RealClock};
std::atomic<MonotonicClockFn> g_MonotonicClock{&RealMonotonicClock};
std::atomic<SleepFn> g_Sleep{&RealSleep};

}  // namespace

// Serialises the local-time conversion; the trace buffers take it after
// their own lock.
Mutex g_LocaltimeMutex;

void SetClockForTest(ClockFn fn) { g_Clock.store(fn ? fn : &RealClock); }
void SetSleepForTest(SleepFn fn) { g_Sleep.store(fn ? fn : &RealSleep); }

int64_t NowMicros() { return g_Clock.load(std::memory_order_relaxed)(); }

void SetMonotonicClockForTest(MonotonicClockFn fn) {
  g_MonotonicClock.store(fn ? fn : &RealMonotonicClock);
}
int64_t MonotonicMicros() { return g_MonotonicClock.load(std::memory_order_relaxed)(); }

int GetTimeOfDay(struct timeval* tv) {
  int64_t us = NowMicros();
  tv->tv_sec = static_cast<time_t>(us / 1000000);
  tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
  return 0;
}

int64_t ElapsedMs(const struct timeval& from, const struct timeval& to) {
  int64_t secs = static_cast<int64_t>(to.tv_sec) - from.tv_sec;
  int64_t usecs = static_cast<int64_t>(to.tv_usec) - from.tv_usec;
  if (usecs < 0) {
    secs--;
    usecs += 1000000;
  }
  return secs * 1000 + usecs / 1000;
}

struct tm* LocalTime(time_t secs, struct tm* out) {
  MutexLock l(&g_LocaltimeMutex);
  localtime_r(&secs, out);
  return out;
}

void SleepSeconds(unsigned secs) { g_Sleep.load()(static_cast<uint64_t>(secs) * 1000); }

int SleepMicros(uint64_t usecs) {
  uint64_t ms = usecs / 1000;
  if (ms == 0) {
    sched_yield();
  } else {
    g_Sleep.load()(ms);
  }
  return 0;
}

void Yield() { sched_yield(); }

}  // namespace port
}  // namespace vorn
