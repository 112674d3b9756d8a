// Diagnostics of the RPC transport. The lines of the RPC trace level (the
// low 14 bits of the server's trace word, from VORN_RPCTRACE or the admin
// program) go straight to standard error when the level is at least the
// line's: someone asked for them. Events that a peer or the network cause
// at any level (a connection reset, a malformed message, a refused
// connect) go to the trace facility instead, under the RPC module at WARN,
// so that no peer can write into the application's standard error; raising
// the RPC module's level shows them.
#ifndef VORN_FS_RPC_RPCTRACE_H_
#define VORN_FS_RPC_RPCTRACE_H_

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "fs/common/gtrace.h"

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

// The source-file id of the transport's records. The facility's table of
// files names the client's files only; the records of this id are known by
// their module, RPC.
constexpr uint16_t kRpcTraceFileId = 21;

}  // namespace fs
}  // namespace vorn

// Prints when the trace level is at least `level`.
#define RPC_TRACE(level, ...)                                        \
  do {                                                               \
    if (::vorn::fs::RpcTraceOn(level)) fprintf(stderr, __VA_ARGS__); \
  } while (0)

// Traces an event of a peer or the network (see above).
#define RPC_DIAG(...)                                                                           \
  do {                                                                                          \
    if (::vorn::fs::TraceModuleLevel(::vorn::fs::TraceModule::RPC) >=                          \
        ::vorn::fs::TraceLevel::Warn) {                                                         \
      ::vorn::fs::g_GTrace.Trace(::vorn::fs::kRpcTraceFileId, static_cast<uint16_t>(__LINE__),      \
                                 ::vorn::fs::TraceModule::RPC, ::vorn::fs::TraceLevel::Warn, 0, \
                                 __VA_ARGS__);                                                  \
    }                                                                                           \
  } while (0)

#endif  // VORN_FS_RPC_RPCTRACE_H_
