// Helpers shared by the transport's own files; not for callers.
#ifndef VORN_FS_RPC_RPCINTERNAL_H_
#define VORN_FS_RPC_RPCINTERNAL_H_

#include <sys/uio.h>

#include <cstdint>

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace vorn {
namespace fs {

class RpcCallContext;

// Parses n bytes into m (cleared first), refusing messages over 64 MiB and
// messages that lack a required field.
bool ParseMessage(google::protobuf::MessageLite* m, const void* p, size_t n);

// Turns a context whose bulk data is still on the socket into one that
// drops it: the receive path then reads and discards the rest, frees the
// context and reads the connection again. RPC thread.
void BeginDiscard(RpcCallContext* ctx);
// Whoever held a reply context (a request that failed or was completed)
// lets go of it: a failed one is freed, one whose data is still on the
// socket drops it. RPC thread.
void ReleaseHeldReply(RpcCallContext* ctx);
// The status a caller sees for a reject reason.
int RejectStatus(uint16_t reason);
// Bytes the vectors hold.
uint64_t IovBytes(const struct iovec* iov, int n);
// Cuts the vectors to `bytes` (entry lengths and count). Returns false when
// they hold fewer.
bool ClipIovs(struct iovec* iov, int* n, uint64_t bytes);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_RPC_RPCINTERNAL_H_
