/*
 * Holds the trace threshold as a relaxed atomic, which any thread can read without a lock, and
 * prints the time prefix of trace lines.
 */
#include "fs/rpc/rpctrace.h"

#include <sys/time.h>
#include <time.h>

#include "fs/common/port/time.h"

namespace vorn {
namespace fs {

std::atomic<uint32_t> g_RpcTraceLevel{0};

void SetRpcTraceLevel(uint32_t level) {
  // Higher bits are dropped: 0x4002 sets level 2.
  g_RpcTraceLevel.store(level & 0x3FFF, std::memory_order_relaxed);
}

void RpcTraceStamp() {
  struct timeval tv;
  port::GetTimeOfDay(&tv);
  struct tm tm;
  port::LocalTime(tv.tv_sec, &tm);
  // Dividing microseconds by 100 leaves 0 to 9999, so 123456 prints as 1234.
  fprintf(stderr, "%04u-%02u-%02u %02u:%02u:%02u,%04lu ", static_cast<unsigned>(tm.tm_year + 1900),
          static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
          static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min),
          static_cast<unsigned>(tm.tm_sec), static_cast<unsigned long>(tv.tv_usec / 100));
}

}  // namespace fs
}  // namespace vorn
