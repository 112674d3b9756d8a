// Helpers shared by the transport's tests (header only; not part of the
// library).
#ifndef VORN_FS_RPC_RPC_TESTUTIL_H_
#define VORN_FS_RPC_RPC_TESTUTIL_H_

#include <atomic>
#include <cstdint>

#include "fs/common/port/mutex.h"
#include "fs/common/port/time.h"

namespace vorn {
namespace fs {

// A frozen platform clock that only the test moves.
class TestClock {
 public:
  void Install() {
    now_us_.store(port::NowMicros());
    port::SetClockForTest(&Read);
  }
  void Remove() { port::SetClockForTest(nullptr); }
  void AdvanceMs(int64_t ms) { now_us_.fetch_add(ms * 1000); }

 private:
  static int64_t Read() { return now_us_.load(); }
  static inline std::atomic<int64_t> now_us_{0};
};

// Counts events and lets a test wait, bounded, for a number of them.
class Latch {
 public:
  Latch() { mu_.Init(); }
  void Add(int n = 1) {
    port::MutexLock l(&mu_);
    count_ += n;
    cv_.Broadcast();
  }
  int Count() {
    port::MutexLock l(&mu_);
    return count_;
  }
  // Waits until at least n events were counted or about `limitMs` passed
  // (measured on the monotonic clock, so a frozen test clock does not
  // matter). Returns whether n were reached.
  bool WaitFor(int n, int64_t limitMs = 60000) {
    port::MutexLock l(&mu_);
    while (count_ < n) {
      if (cv_.TimedWaitMs(&mu_, limitMs) == port::kTimedOut) return count_ >= n;
    }
    return true;
  }

 private:
  port::Mutex mu_;
  port::CondVar cv_;
  int count_ = 0;
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_RPC_RPC_TESTUTIL_H_
