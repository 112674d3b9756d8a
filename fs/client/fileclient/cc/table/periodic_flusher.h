// The periodic flusher: one thread per client that has opened a table. It
// wakes every flush interval and hands over the client's oldest open put
// buffer once that buffer is at least one interval old, at most one buffer
// per wake-up; buffers that fill up or are flushed explicitly never wait
// for it.
//
// The clock it reads (and that stamps the buffers' creation second) is a
// seam: tests replace it to step the flusher through its wake-ups.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_PERIODIC_FLUSHER_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_PERIODIC_FLUSHER_H_

#include <atomic>
#include <cstdint>

#include "fs/common/port/thread.h"

namespace vorn {
namespace fs {

class VrnClient;

class FlusherClock {
 public:
  virtual ~FlusherClock() = default;
  // Whole seconds of the wall clock.
  virtual int64_t NowSecs() = 0;
  // Returns once NowSecs() >= deadline, or early once *stop is set and
  // Wake has been called.
  virtual void SleepUntil(int64_t deadline, const std::atomic<bool>* stop) = 0;
  // Wakes every sleeper so that it looks at its stop flag.
  virtual void Wake() = 0;
};

// The clock of the put buffers and the flushers. Any thread.
FlusherClock* PutClock();
// Replaces it (null: the real clock). For tests, with no flusher running: a
// flusher keeps the clock it was made with, which must outlive it (and so
// its client).
void SetPutClockForTest(FlusherClock* clock);

// Hands the client's oldest open put buffer to the flush when it was opened
// at least minAge seconds before now (minAge < 0: whatever its age). True
// when it handed one over; false when there is none, it is younger, or
// another thread took it in between.
bool FlushOldestPutBuffer(VrnClient* client, int64_t now, int64_t minAge);
// Hands every open put buffer of the client to the flush, for a client
// that goes away. REQUIRES: nobody else uses the client (its flusher
// stopped). The number handed over.
int FlushClientPutBuffers(VrnClient* client);

class PeriodicFlusher {
 public:
  explicit PeriodicFlusher(VrnClient* client);
  // Stops the thread if it runs.
  ~PeriodicFlusher();
  PeriodicFlusher(const PeriodicFlusher&) = delete;
  PeriodicFlusher& operator=(const PeriodicFlusher&) = delete;

  // Starts the thread. 0, or the errno of a failed start.
  int Start();
  // Sets the stop flag, wakes the thread and joins it: it ends without a
  // further flush.
  void Stop();

  // One wake-up's work at `now`: flushes the oldest open buffer of the
  // client when it is old enough. True when it handed one over.
  bool Pass(int64_t now);

  // Wake-ups done so far (for tests and diagnostics).
  int64_t passes() const { return passes_.load(std::memory_order_acquire); }

 private:
  void Loop();

  VrnClient* client_;
  FlusherClock* const clock_;  // PutClock() when made: Stop wakes the one it sleeps on
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> passes_{0};
  port::Thread thread_;
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_PERIODIC_FLUSHER_H_
