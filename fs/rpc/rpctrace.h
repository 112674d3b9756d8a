// Diagnostics of the RPC transport. They go straight to standard error;
// most lines are printed only when the RPC trace level (the low 14 bits of
// the server's trace word, from VORN_RPCTRACE or the admin program) is at
// least the line's level, a few errors at every level.
#ifndef VORN_FS_RPC_RPCTRACE_H_
#define VORN_FS_RPC_RPCTRACE_H_

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace vorn {
namespace fs {

extern std::atomic<uint32_t> g_RpcTraceLevel;

inline bool RpcTraceOn(uint32_t level) {
  return g_RpcTraceLevel.load(std::memory_order_relaxed) >= level;
}
void SetRpcTraceLevel(uint32_t level);

// Calls that are never traced (a frequent CLDB look-up).
bool IsQuietCall(uint32_t prog, uint32_t proc);

// Writes the local time stamp "yyyy-mm-dd hh:mm:ss,ffff " (the fraction in
// units of 100 us) that begins every per-call line.
void RpcTraceStamp();

}  // namespace fs
}  // namespace vorn

// Prints when the trace level is at least `level`.
#define RPC_TRACE(level, ...)                                        \
  do {                                                               \
    if (::vorn::fs::RpcTraceOn(level)) fprintf(stderr, __VA_ARGS__); \
  } while (0)

#endif  // VORN_FS_RPC_RPCTRACE_H_
