// Time-outs of the RPC thread: a tick counter advanced once a second by a
// dispatcher timer, and a wheel of 300 slots into which every call, reply
// and reply-data read is hashed by the tick at which it times out. RPC
// thread only.
#ifndef VORN_FS_RPC_RPCTIMER_H_
#define VORN_FS_RPC_RPCTIMER_H_

#include <cstdint>

namespace vorn {
namespace fs {

class RpcBinding;
class RpcWorkArea;

constexpr int kWheelSlots = 300;

// Arms the one-second tick once (later calls do nothing).
void StartRpcTick();
// One tick: times out the due entries of one slot (each completes with
// 138), then runs the tick listeners. Does not re-arm; the armed timer
// and tests both call it.
void RpcTickOnce();
uint64_t RpcTickCount();

// Records the binding and timer state 1 on w; unless doNotTimeout or the
// binding never times out, puts w on the wheel, due after w->timeout
// ticks (its place is kept when w is queued again).
void WheelInsert(RpcBinding* b, RpcWorkArea* w, bool doNotTimeout);
// Takes w off the wheel when it is on it.
void WheelRemove(RpcWorkArea* w);

// Called after every tick with the new counter (session-key rotation and
// the freeing of retired keys live in the security layer). At most 4.
using RpcTickListener = void (*)(uint64_t tick);
void AddRpcTickListener(RpcTickListener fn);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_RPC_RPCTIMER_H_
