// Wall-clock time, a monotonic clock, local time and sleeping, behind seams
// so that tests can run time-dependent code without waiting.
#ifndef VORN_FS_COMMON_PORT_TIME_H_
#define VORN_FS_COMMON_PORT_TIME_H_

#include <sys/time.h>
#include <time.h>

#include <cstdint>

namespace vorn {
namespace port {

// Microseconds since 1970 UTC.
using ClockFn = int64_t (*)();
// Blocks the calling thread for the given milliseconds.
using SleepFn = void (*)(uint64_t ms);

// Replaces the clock or the sleep for every caller; nullptr restores the
// real one. For tests; not meant to be changed while other threads run.
void SetClockForTest(ClockFn fn);
void SetSleepForTest(SleepFn fn);

// The time of day from the layer's clock. Returns 0.
int GetTimeOfDay(struct timeval* tv);
// Microseconds and milliseconds since 1970 from one clock reading.
int64_t NowMicros();
inline int64_t NowMs() { return NowMicros() / 1000; }

// Microseconds on a clock that only moves forward and never follows a
// change of the time of day: the one to measure lifetimes with. Its
// origin is arbitrary, but a real reading is more than 12 days past 0, so
// that a stamp of 0 is older than any life. Its own seam, apart from the
// wall clock's, so that a test can move either alone.
using MonotonicClockFn = int64_t (*)();
void SetMonotonicClockForTest(MonotonicClockFn fn);
int64_t MonotonicMicros();
inline int64_t MonotonicMs() { return MonotonicMicros() / 1000; }

// Milliseconds from `from` to `to`: whole seconds times 1000 plus the
// microsecond difference divided by 1000, borrowing a second while the
// microsecond difference is negative.
int64_t ElapsedMs(const struct timeval& from, const struct timeval& to);

// Local broken-down time of `secs` into *out (under g_LocaltimeMutex).
// Returns out.
struct tm* LocalTime(time_t secs, struct tm* out);

// Sleeps secs * 1000 ms.
void SleepSeconds(unsigned secs);
// Sleeps usecs / 1000 ms (truncated: under 1000 only yields). Returns 0.
int SleepMicros(uint64_t usecs);
// Gives the processor to another ready thread.
void Yield();

}  // namespace port
}  // namespace vorn

#endif  // VORN_FS_COMMON_PORT_TIME_H_
