// The blocking call API and the start of the RPC layer.
//
// RpcStart creates the one RPC thread, which builds the RpcServer, registers
// the programs given to it, listens and then runs the server's loop for the
// life of the process. RpcSendAndWait sends one call from a caller's thread
// and sleeps until the RPC thread stores its result; any number of threads
// may call it at once. It must not be called on the RPC thread (nor from a
// receive callback, which runs there): it returns ErrRpcDeadlock.
#ifndef VORN_FS_RPC_SYNCCALL_H_
#define VORN_FS_RPC_SYNCCALL_H_

#include <sys/uio.h>

#include <atomic>
#include <cstdint>

#include "fs/common/port/mutex.h"
#include "fs/rpc/dispatch.h"
#include "fs/rpc/rpcworkarea.h"

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace vorn {
namespace fs {

class RpcBinding;
class RpcProgram;
class RpcServer;

// The per-try time-out in seconds stamped into every blocking call (300 at
// load; kept between 5 and 300). Declared in rpcsocket.h.
extern std::atomic<int> g_RpcTryTimeout;
// The first port the RPC server listens on (0 before RPC start).
extern std::atomic<uint16_t> g_RpcListenPort;

// Sets the per-try time-out when 5 <= secs <= 300; false otherwise.
bool SetRpcTryTimeout(int secs);

// The IPv4 address (host byte order) that the RPC server's listen sockets
// bind to: 0, any address, unless set before RpcStart. Test fixtures keep
// their servers on the loopback network with it.
extern std::atomic<uint32_t> g_RpcListenAddress;

// The receive callback of RpcSendAndWait: a GetdataFn when a response
// message is given, a JavaReplyFn when it is not (raw mode).
struct RpcRecvCallback {
  RpcRecvCallback() = default;
  RpcRecvCallback(std::nullptr_t) {}                // NOLINT: no callback
  RpcRecvCallback(GetdataFn f) : getdata(f) {}      // NOLINT
  RpcRecvCallback(JavaReplyFn f) : javaReply(f) {}  // NOLINT
  GetdataFn getdata = nullptr;
  JavaReplyFn javaReply = nullptr;
};

// One blocking call, or one hand-off of a step to the RPC thread. Pooled;
// never freed.
class SyncCall {
 public:
  static SyncCall* Alloc();
  static void Free(SyncCall* call);

  // Queues step(this) on CpuQ_Rpc and waits until Complete. Returns the
  // stored result.
  int DispatchAndWait(DispatchFn step);
  // Stores the result and wakes the waiter (a system call only when the
  // waiter already sleeps; inside a wake batch not even then). Any thread.
  void Complete(int result);

  // A wake batch on the calling thread (the RPC thread, around a dispatch
  // pass): waiters that sleep when their calls complete are woken at its
  // end, more than a few of them not one system call each but as a tree:
  // EndWakeBatch wakes its root, and every woken waiter wakes those below
  // it before it returns. A busy loop then pays one wake-up per pass
  // however many calls it completed. EndWakeBatch returns the number of
  // calls completed in the batch, asleep or not.
  static void BeginWakeBatch();
  static int EndWakeBatch();

  RpcBinding* binding = nullptr;
  RpcWorkArea wa;
  struct iovec* respIov = nullptr;
  int respIovCnt = 0;
  DispatchItem item;
  SyncCall* next = nullptr;

 private:
  SyncCall();
  // Looks at the word for a short while, then sleeps until Complete has
  // stored the result; then wakes the waiters of its batch below it.
  void WaitDone();
  // Marks a sleeping waiter's call done and wakes it.
  void WakeAsleep();
  // Wakes the n sleeping waiters of a batch: up to kDirectWakes one by one,
  // more as a tree, call i woken by call (i - 1) / kWakeFanOut and the
  // first by the caller of WakeAll.
  static void WakeAll(SyncCall* const* calls, int n);
  static constexpr int kDirectWakes = 4;

  // The hand-back word: the RPC thread wakes the one thread that waits on
  // this call, and only when it has gone to sleep. A sleeping waiter stays
  // asleep, whatever wakes it spuriously, until its word reads done.
  enum : uint32_t { kInFlight = 0, kWaiterAsleep = 1, kDone = 2 };
  std::atomic<uint32_t> state_{kDone};
  // The waiters this one wakes after its own wake-up (a wake batch's tree).
  // Written by the batch's thread while the word reads asleep, read and
  // cleared by the waiter once it reads done. Four each keep the tree of a
  // full pass (31 calls) four levels deep: on a busy machine every level
  // waits for a processor before it wakes the next.
  static constexpr int kWakeFanOut = 4;
  SyncCall* wakeNext_[kWakeFanOut] = {};
};

// Sends a call and waits for its result: 0 when a reply came and, with a
// response message, parsed; else a transport code (rpcerrors.h) or a socket
// error. The request message (may be null) is followed by the request
// vectors as bulk data; with no message and exactly one vector, that vector
// is the request's message part. With a response message the reply's bulk
// data goes into the response vectors (the GetdataFn may replace them
// first); they must hold all of it, or the call fails with ErrReplyTooBig. Without one
// (raw mode) the JavaReplyFn gets the reply's message part. Everything
// passed in must stay valid until the call returns. `proc` bit 15
// (LocalProcFlag) keeps the call off the time-outs.
int RpcSendAndWait(RpcBinding* binding, uint16_t prog, uint16_t proc,
                   const google::protobuf::MessageLite* req, int reqIovCnt, struct iovec* reqIov,
                   google::protobuf::MessageLite* resp, int respIovCnt, struct iovec* respIov,
                   RpcRecvCallback cb, void* cbArg);

constexpr uint16_t LocalProcFlag = 0x8000;

// Registers the program ids exported to Java (set by the Java natives).
using RpcJavaRegisterFn = void (*)(RpcServer* srv, uint32_t programId);
void SetRpcJavaRegister(RpcJavaRegisterFn fn);

// Starts the RPC layer once: the port listened on (> 0), or the negative
// error of the listen step (the layer then stays not started and a later
// call tries again). A later call after success returns the first port and
// registers nothing. (-ErrAgain when the RPC thread cannot be created.)
int RpcStart(uint16_t port, const char* clusterName, int count, const uint32_t* programIds);
int RpcInit(uint16_t port, const char* clusterName);
// RpcInit(0, no cluster) for a process whose peers never call it (a
// client: its calls' replies come back on the connections it opened), so
// its listen socket is on 127.0.0.1 only, unless g_RpcListenAddress chose
// an address. The Java natives' start listens where g_RpcListenAddress says
// (every address by default): their programs serve other hosts.
int RpcInitLocal();
// As RpcStart, registering C++ programs (on CpuQ_Rpc) before the listen.
int RpcStartWithPrograms(uint16_t port, const char* clusterName, RpcProgram* const* programs,
                         int count);
bool RpcStarted();

// Registers a C++ program on a started layer (on the RPC thread, so that
// lookups never race with it). Returns 0, or ErrInvalid when not started.
int RpcRegisterProgram(RpcProgram* prog);

// Up to n local IPv4 addresses outside 127/8 of the running server.
int GetLocalIps(uint32_t* out, int n);
// Bindings announced with the server's listen port; key type 1 for the
// client core.
RpcBinding* CreateBindingFor(uint32_t ip, uint16_t port, const char* clusterName, int keyType);
RpcBinding* CreateBindingForIps(int n, const uint32_t* ips, uint16_t port, const char* clusterName,
                                int keyType, bool forceSecure);

// Runs fn(arg) on the RPC thread and waits for it. Returns 0, ErrInvalid
// when the layer is not started, ErrRpcDeadlock on the RPC thread itself.
int RpcRunOnRpcThread(void (*fn)(void*), void* arg);
// Advances the one-second time-out tick n times at once (tests; pair it
// with a frozen clock so that the real tick does not run as well).
int RpcAdvanceTicks(int n);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_RPC_SYNCCALL_H_
