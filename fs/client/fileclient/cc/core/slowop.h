// Timing of client operations against the slow-operation threshold.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_SLOWOP_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_SLOWOP_H_

#include <sys/time.h>

#include <atomic>
#include <cstdint>

#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/common/port/time.h"

namespace vorn {
namespace fs {

// Times one operation or step from its construction. The threshold is read
// once, at construction; while it is unset the clock is never read, so an
// untraced operation pays one relaxed load. Any thread; not shared.
class SlowOpTimer {
 public:
  SlowOpTimer() : threshold_(g_SlowOpsThresholdMs.load(std::memory_order_relaxed)) {
    if (threshold_ > 0) port::GetTimeOfDay(&start_);
  }
  SlowOpTimer(const SlowOpTimer&) = delete;
  SlowOpTimer& operator=(const SlowOpTimer&) = delete;

  // The milliseconds since construction when the threshold is set and they
  // reached it, else -1. Reads the clock only when the threshold is set.
  int64_t Reached() const {
    if (threshold_ <= 0) return -1;
    struct timeval now {};
    port::GetTimeOfDay(&now);
    const int64_t ms = port::ElapsedMs(start_, now);
    return ms >= threshold_ ? ms : -1;
  }

 private:
  int32_t threshold_;
  struct timeval start_ {};
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_SLOWOP_H_
