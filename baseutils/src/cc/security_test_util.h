// Helpers of the security tests: a stand-in for the RPC queue and a
// settable clock, with the helpers shared with the transport's tests
// (temporary files, keys, the Python oracle) from testing/testutil.
#ifndef VORN_BASEUTILS_SECURITY_TEST_UTIL_H_
#define VORN_BASEUTILS_SECURITY_TEST_UTIL_H_

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "baseutils/src/cc/keyfilekey.h"
#include "baseutils/src/cc/security.h"
#include "fs/common/port/mutex.h"
#include "fs/common/port/thread.h"
#include "fs/common/port/time.h"
#include "fs/common/qid.h"
#include "testing/testutil/security_helpers.h"
#include "testing/testutil/temp_dir.h"

namespace vorn {
namespace fs {
namespace testutil {

// A settable clock for the platform layer's seam, in seconds.
inline std::atomic<int64_t>& TestClockMicros() {
  static std::atomic<int64_t> us{0};
  return us;
}
inline int64_t TestClock() { return TestClockMicros().load(); }
class FixedClock {
 public:
  explicit FixedClock(int64_t seconds) {
    Set(seconds);
    port::SetClockForTest(&TestClock);
  }
  ~FixedClock() { port::SetClockForTest(nullptr); }
  FixedClock(const FixedClock&) = delete;
  FixedClock& operator=(const FixedClock&) = delete;
  void Set(int64_t seconds) { TestClockMicros().store(seconds * 1000000); }
  void SetMs(int64_t ms) { TestClockMicros().store(ms * 1000); }
};

// A thread that plays the RPC queue: it takes the queue id of the RPC
// queue and runs what the registered poster hands it, in order.
class FakeRpcQueue {
 public:
  FakeRpcQueue() {
    mu_.Init();
    Current() = this;
    port::ThreadCreate(&thread_, nullptr, &Main, this);
    Security::SetRpcQueuePoster(&Post);
  }
  ~FakeRpcQueue() {
    Security::SetRpcQueuePoster(nullptr);
    {
      port::MutexLock l(&mu_);
      stop_ = true;
      cv_.Signal();
    }
    port::ThreadJoin(&thread_, nullptr);
    Current() = nullptr;
    mu_.Destroy();
  }
  FakeRpcQueue(const FakeRpcQueue&) = delete;
  FakeRpcQueue& operator=(const FakeRpcQueue&) = delete;

  // How many posted items have started (a waiting poster returns only
  // after its item ran).
  int Ran() {
    port::MutexLock l(&mu_);
    return ran_;
  }
  // Refuse the next posts (the poster answers false).
  void SetRefusing(bool r) { refusing_ = r; }

 private:
  static FakeRpcQueue*& Current() {
    static FakeRpcQueue* q = nullptr;
    return q;
  }
  static bool Post(void (*fn)(void*), void* arg) {
    FakeRpcQueue* q = Current();
    if (q == nullptr || q->refusing_) return false;
    port::MutexLock l(&q->mu_);
    q->items_.emplace_back(fn, arg);
    q->cv_.Signal();
    return true;
  }
  static void* Main(void* p) {
    auto* q = static_cast<FakeRpcQueue*>(p);
    SetCurrentQid(kRpcQueueId);
    q->mu_.Lock();
    for (;;) {
      while (q->items_.empty() && !q->stop_) q->cv_.Wait(&q->mu_);
      if (q->items_.empty()) break;
      auto item = q->items_.front();
      q->items_.pop_front();
      // Counted before it runs: the item wakes its poster while running.
      q->ran_++;
      q->mu_.Unlock();
      item.first(item.second);
      q->mu_.Lock();
    }
    q->mu_.Unlock();
    return nullptr;
  }

  port::Mutex mu_;
  port::CondVar cv_;
  std::deque<std::pair<void (*)(void*), void*>> items_;
  bool stop_ = false;
  std::atomic<bool> refusing_{false};
  int ran_ = 0;
  port::Thread thread_;
};

}  // namespace testutil
}  // namespace fs
}  // namespace vorn

#endif  // VORN_BASEUTILS_SECURITY_TEST_UTIL_H_
