// The outstanding-call table: every request that waits for its reply,
// keyed by (call id, epoch), where the receive path finds it. RPC thread.
#ifndef VORN_FS_RPC_RPCOUTSTANDING_H_
#define VORN_FS_RPC_RPCOUTSTANDING_H_

#include <cstdint>

namespace vorn {
namespace fs {

class RpcBinding;
class RpcConnection;
class RpcWorkArea;

constexpr int kOutstandingBuckets = 513;

// Adds w under (w->callId, w->epoch) at the front of its bucket.
void InsertOutstanding(RpcWorkArea* w);
// Finds and unlinks the entry of (callId, epoch), or null.
RpcWorkArea* RemoveOutstanding(uint32_t callId, uint32_t epoch);
// Unlinks w when it is in the table. Returns whether it was.
bool RemoveOutstandingEntry(RpcWorkArea* w);
// Unlinks and returns (linked through outNext) every entry of binding b.
RpcWorkArea* TakeOutstandingOfBinding(const RpcBinding* b);
// Unlinks and returns every entry written on connection c and waiting for
// its reply.
RpcWorkArea* TakeOutstandingOfConnection(const RpcConnection* c);
// Number of entries (diagnostics and tests).
int OutstandingCount();

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_RPC_RPCOUTSTANDING_H_
