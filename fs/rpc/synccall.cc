#include "fs/rpc/synccall.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fs/common/port/thread.h"
#include "fs/common/port/thread_owned.h"
#include "fs/common/port/time.h"
#include "fs/rpc/rpcadminserver.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/rpc/rpcsecurity.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpcstats.h"
#include "fs/rpc/rpcsubnets.h"
#include "fs/rpc/rpctimer.h"
#include "fs/rpc/rpctrace.h"
#include "fs/rpc/rpcwire.h"
#include "fs/rpc/secureserver.h"

namespace vorn {
namespace fs {

std::atomic<uint16_t> g_RpcListenPort{0};
std::atomic<uint32_t> g_RpcListenAddress{0};

namespace {

// Serialises the start and guards the call pool.
port::Mutex g_RpcStartMutex;
std::atomic<bool> g_RpcStarted{false};
std::atomic<SyncCall*> g_FreeCalls{nullptr};
std::atomic<RpcJavaRegisterFn> g_JavaRegister{nullptr};

struct StartRecord {
  port::Mutex mu;
  port::CondVar cv;
  bool done = false;
  int result = 0;
  uint16_t port = 0;
  int count = 0;
  const uint32_t* ids = nullptr;
  RpcProgram* const* programs = nullptr;
  int numPrograms = 0;
  char* clusterName = nullptr;
  // Listen on the loopback network only, unless an address was chosen.
  bool localOnly = false;
};

void* RpcThreadMain(void* arg) {
  StartRecord* rec = static_cast<StartRecord*>(arg);
  RpcServer server(false, rec->clusterName);
  free(rec->clusterName);
  rec->clusterName = nullptr;
  // Every process serves the administration and the secure-server program.
  server.RegisterProgram(rpc::RpcAdminServer::Instance(), GlobalDispatch::CpuQ_Rpc);
  server.RegisterProgram(rpc::SecureServer::Instance(), GlobalDispatch::CpuQ_Rpc);
  RpcJavaRegisterFn java = g_JavaRegister.load();
  for (int i = 0; i < rec->count && java != nullptr; i++) java(&server, rec->ids[i]);
  for (int i = 0; i < rec->numPrograms; i++) {
    server.RegisterProgram(rec->programs[i], GlobalDispatch::CpuQ_Rpc);
  }
  if (rec->localOnly && server.listenAddress() == 0) server.SetListenAddress(kLoopbackAddress);
  int result = server.Listen(rec->port, false);
  {
    port::MutexLock l(&rec->mu);
    rec->result = result;
    rec->done = true;
    rec->cv.Signal();
  }
  // The record belongs to the starter's stack and is not touched again.
  if (result > 0) {
    StartRpcSecurity();
    server.Run();
  }
  return nullptr;
}

int Start(uint16_t port, const char* clusterName, int count, const uint32_t* ids,
          RpcProgram* const* programs, int numPrograms, bool localOnly = false) {
  if (g_RpcStarted.load(std::memory_order_acquire)) return g_RpcListenPort.load();
  port::MutexLock l(&g_RpcStartMutex);
  if (g_RpcStarted.load(std::memory_order_acquire)) return g_RpcListenPort.load();
  StartRecord rec;
  rec.mu.Init();
  rec.port = port;
  rec.count = count;
  rec.ids = ids;
  rec.programs = programs;
  rec.numPrograms = numPrograms;
  rec.localOnly = localOnly;
  if (clusterName != nullptr) {
    rec.clusterName = strdup(clusterName);
    if (rec.clusterName == nullptr) return -ErrNoMemory;
  }
  port::Thread thread;
  if (port::ThreadCreate(&thread, nullptr, &RpcThreadMain, &rec) != 0) {
    free(rec.clusterName);
    return -ErrAgain;
  }
  {
    port::MutexLock rl(&rec.mu);
    while (!rec.done) rec.cv.Wait(&rec.mu);
  }
  if (rec.result <= 0) {
    port::ThreadJoin(&thread, nullptr);
    g_RpcListenPort.store(0);
    return rec.result;
  }
  TheRpcServer()->Wake();
  g_RpcStarted.store(true, std::memory_order_release);
  return rec.result;
}

void SyncCallSend(void* arg, int32_t) {
  SyncCall* call = static_cast<SyncCall*>(arg);
  call->wa.timeout = g_RpcTryTimeout.load(std::memory_order_relaxed);
  call->wa.srcCpuQid = GlobalDispatch::CpuQ_Rpc;
  call->binding->QueueRequest(&call->wa);
}

void SyncCallOnGetdata(void* arg, int32_t result) {
  SyncCall* call = static_cast<SyncCall*>(arg);
  RpcWorkArea& wa = call->wa;
  if (result != 0 || wa.moreToRead == 0) {
    call->Complete(result);
    return;
  }
  if (RpcTraceOn(1)) {
    IpPort ipp = call->binding->GetIpPort();
    fprintf(stderr, "RPC: getdata: %d.%d.%d.%d:%d %d.%d mtr:%d\n", VORN_IP4(ipp >> 32),
            static_cast<int>(ipp & 0xffff), wa.programId, wa.procId, wa.moreToRead);
  }
  if (wa.getdataFn != nullptr)
    wa.getdataFn(wa.recvArg, wa.moreToRead, &call->respIovCnt, &call->respIov);
  wa.moreToRead = 0;
  RpcCallContext* ctx = wa.callContext;
  wa.callContext = nullptr;
  call->binding->ReadReplyData(ctx, call->respIovCnt, call->respIov, &SyncCallOnGetdata, call, &wa);
}

struct RunRecord {
  void (*fn)(void*);
  void* arg;
};

void RunStep(void* arg, int32_t) {
  SyncCall* call = static_cast<SyncCall*>(arg);
  RunRecord* r = static_cast<RunRecord*>(call->wa.opResult);
  r->fn(r->arg);
  call->Complete(0);
}

void TickStep(void* arg) {
  int n = *static_cast<int*>(arg);
  for (int i = 0; i < n; i++) RpcTickOnce();
}

struct RegisterRecord {
  RpcProgram* prog;
};

void RegisterStep(void* arg) {
  RpcProgram* prog = static_cast<RegisterRecord*>(arg)->prog;
  TheRpcServer()->RegisterProgram(prog, GlobalDispatch::CpuQ_Rpc);
}

}  // namespace

bool SetRpcTryTimeout(int secs) {
  if (secs < 5 || secs > 300) return false;
  g_RpcTryTimeout.store(secs);
  return true;
}

void SetRpcJavaRegister(RpcJavaRegisterFn fn) { g_JavaRegister.store(fn); }

// ---------------------------------------------------------------------------
// SyncCall

SyncCall::SyncCall() {}

namespace {

// Each calling thread keeps the last call it used, so that the common
// case takes no lock; the call goes back to the shared pool when the
// thread ends. Plain thread_locals with a thread key's destructor: a
// thread_local with a destructor of its own registers it on first touch,
// which the C library cannot survive when that registration's allocation
// fails.
thread_local bool t_CacheGone = false;
thread_local bool t_CacheKeySet = false;
thread_local SyncCall* t_CachedCall = nullptr;

void ReturnCachedCall(void*) {
  t_CacheGone = true;
  SyncCall* call = t_CachedCall;
  t_CachedCall = nullptr;
  if (call != nullptr) SyncCall::Free(call);
}

port::ThreadOwned g_CacheKey(&ReturnCachedCall);

// Whether this thread may keep a call: its key's value is set, so that the
// call goes back when the thread ends.
bool MayCacheCall() {
  if (t_CacheGone) return false;
  if (t_CacheKeySet) return true;
  static const char kSet = 1;
  t_CacheKeySet = g_CacheKey.Set(&kSet);
  return t_CacheKeySet;
}

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, 0);
}

// The sleeping waiters of one wake batch in completion order.
struct WakeBatch {
  static constexpr int kMax = 64;
  bool open = false;
  int n = 0;
  int completed = 0;
  SyncCall* calls[kMax];
};
thread_local WakeBatch t_WakeBatch;

// A caller looks at its word before it sleeps, for at most this long: a
// small call's reply is usually back within it, and a caller that never
// sleeps costs the RPC thread no wake-up. The looks are also bounded by
// count, so that a frozen clock (tests) cannot stretch them.
constexpr int64_t kCallerSpinMicros = 50;
constexpr int kCallerSpinLooks = 4096;
// A look that ended in sleep makes the thread sleep at once for its next
// 1, 2, 4, ... 64 calls: a loaded machine or slow peers soon stop it.
constexpr int kMaxSpinBackoff = 64;
thread_local int t_SpinSkip = 0;
thread_local int t_SpinBackoff = 0;
// Callers waiting for their calls. A caller looks only while at most a
// quarter of the processors this process may run on (none below four) have
// callers waiting: with more calls in flight each waits behind the others
// anyway, and the RPC thread and the peers need the processors.
std::atomic<int> g_Waiters{0};

int SpinSlots() {
  static const int slots = [] {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
    int n = CPU_COUNT(&set);
    return n >= 4 ? n / 4 : 0;
  }();
  return slots;
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Whether `word` read done within the caller's look.
bool SpinUntilDone(const std::atomic<uint32_t>& word, uint32_t done) {
  if (t_SpinSkip > 0) {
    t_SpinSkip--;
    return false;
  }
  if (g_Waiters.load(std::memory_order_relaxed) > SpinSlots()) return false;
  bool seen = false;
  int64_t end = port::NowMicros() + kCallerSpinMicros;
  for (int i = 1; i <= kCallerSpinLooks; i++) {
    if (word.load(std::memory_order_acquire) == done) {
      seen = true;
      break;
    }
    CpuRelax();
    if ((i & 15) == 0 && port::NowMicros() > end) break;
  }
  if (seen) {
    t_SpinBackoff = 0;
  } else {
    t_SpinBackoff = t_SpinBackoff == 0 ? 1 : std::min(2 * t_SpinBackoff, kMaxSpinBackoff);
    t_SpinSkip = t_SpinBackoff;
  }
  return seen;
}

}  // namespace

SyncCall* SyncCall::Alloc() {
  SyncCall* call = t_CachedCall;
  if (call != nullptr) {
    t_CachedCall = nullptr;
    call->next = nullptr;
    call->wa.Reset();
    return call;
  }
  if (g_FreeCalls.load(std::memory_order_relaxed) != nullptr) {
    port::MutexLock l(&g_RpcStartMutex);
    call = g_FreeCalls.load(std::memory_order_relaxed);
    if (call != nullptr) g_FreeCalls.store(call->next, std::memory_order_relaxed);
  }
  if (call == nullptr) call = new SyncCall();
  call->next = nullptr;
  call->wa.Reset();
  return call;
}

void SyncCall::Free(SyncCall* call) {
  if (t_CachedCall == nullptr && MayCacheCall()) {
    t_CachedCall = call;
    return;
  }
  port::MutexLock l(&g_RpcStartMutex);
  call->next = g_FreeCalls.load(std::memory_order_relaxed);
  g_FreeCalls.store(call, std::memory_order_relaxed);
}

int SyncCall::DispatchAndWait(DispatchFn step) {
  // The queue's lock publishes the reset word together with the item.
  state_.store(kInFlight, std::memory_order_relaxed);
  g_Dispatch.Enqueue(GlobalDispatch::CpuQ_Rpc, step, this, 0, nullptr, &item);
  WaitDone();
  return wa.status;
}

void SyncCall::WaitDone() {
  uint32_t s = state_.load(std::memory_order_acquire);
  if (s == kDone) return;
  // Counted until the wait ends, asleep or not.
  g_Waiters.fetch_add(1, std::memory_order_relaxed);
  if (SpinUntilDone(state_, kDone)) {
    g_Waiters.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  s = state_.load(std::memory_order_acquire);
  bool slept = false;
  while (s != kDone) {
    if (s == kInFlight &&
        !state_.compare_exchange_weak(s, kWaiterAsleep, std::memory_order_acquire)) {
      continue;  // s was reloaded
    }
    if (!slept) g_RpcStats.waitersAsleep.fetch_add(1, std::memory_order_relaxed);
    slept = true;
    Futex(&state_, FUTEX_WAIT_PRIVATE, kWaiterAsleep);
    s = state_.load(std::memory_order_acquire);
  }
  if (slept) g_RpcStats.waitersAsleep.fetch_sub(1, std::memory_order_relaxed);
  g_Waiters.fetch_sub(1, std::memory_order_relaxed);
  // Only a call that slept can have waiters below it; they were linked
  // before this word read done.
  SyncCall* below[kWakeFanOut];
  for (int i = 0; i < kWakeFanOut; i++) {
    below[i] = wakeNext_[i];
    wakeNext_[i] = nullptr;
  }
  for (SyncCall* c : below) {
    if (c != nullptr) c->WakeAsleep();
  }
}

void SyncCall::WakeAsleep() {
  // Nothing of the call is touched after the store but the word's address:
  // call objects are never freed, so a wake-up that reaches the next user
  // of the call is only a spurious one, which its wait re-tests.
  state_.store(kDone, std::memory_order_release);
  Futex(&state_, FUTEX_WAKE_PRIVATE, 1);
}

void SyncCall::Complete(int result) {
  wa.status = result;
  WakeBatch& b = t_WakeBatch;
  if (b.open) b.completed++;
  uint32_t s = kInFlight;
  if (state_.compare_exchange_strong(s, kDone, std::memory_order_acq_rel)) return;
  if (s != kWaiterAsleep) return;
  // The waiter sleeps, and stays asleep until its word reads done.
  if (!b.open) {
    WakeAsleep();
    return;
  }
  if (b.n == WakeBatch::kMax) {
    WakeAll(b.calls, b.n);
    b.n = 0;
  }
  b.calls[b.n++] = this;
}

void SyncCall::WakeAll(SyncCall* const* calls, int n) {
  // Every waiter still sleeps: their links are ours to write.
  for (int i = 0; i < n; i++) {
    for (SyncCall*& w : calls[i]->wakeNext_) w = nullptr;
  }
  // A few are woken here: they run at once, where a tree would make them
  // wait for each other.
  if (n <= kDirectWakes) {
    for (int i = 0; i < n; i++) calls[i]->WakeAsleep();
    return;
  }
  for (int i = 1; i < n; i++)
    calls[(i - 1) / kWakeFanOut]->wakeNext_[(i - 1) % kWakeFanOut] = calls[i];
  g_RpcStats.chainedWakes.fetch_add(static_cast<uint64_t>(n - 1), std::memory_order_relaxed);
  calls[0]->WakeAsleep();
}

void SyncCall::BeginWakeBatch() { t_WakeBatch.open = true; }

int SyncCall::EndWakeBatch() {
  WakeBatch& b = t_WakeBatch;
  b.open = false;
  WakeAll(b.calls, b.n);
  b.n = 0;
  int completed = b.completed;
  b.completed = 0;
  return completed;
}

// ---------------------------------------------------------------------------
// The blocking call

int RpcSendAndWait(RpcBinding* binding, uint16_t prog, uint16_t proc,
                   const google::protobuf::MessageLite* req, int reqIovCnt, struct iovec* reqIov,
                   google::protobuf::MessageLite* resp, int respIovCnt, struct iovec* respIov,
                   RpcRecvCallback cb, void* cbArg) {
  // The send step could never run: the RPC thread would wait for itself.
  if (GlobalDispatch::GetMyQid() == GlobalDispatch::CpuQ_Rpc) return ErrRpcDeadlock;
  if (!RpcStarted() || binding == nullptr || reqIovCnt < 0 || respIovCnt < 0 ||
      reqIovCnt >= RpcWorkArea::TooManyIOV) {
    return ErrInvalid;
  }
  // The callback's shape follows from whether a response message is given.
  if ((resp != nullptr && cb.javaReply != nullptr) || (resp == nullptr && cb.getdata != nullptr)) {
    return ErrInvalid;
  }
  SyncCall* call = SyncCall::Alloc();
  RpcWorkArea& wa = call->wa;
  call->binding = binding;
  wa.binding = binding;
  wa.sentFn = nullptr;
  wa.doneFn = &SyncCallOnGetdata;
  wa.cbArg = call;
  wa.getdataFn = cb.getdata;
  wa.javaReplyFn = cb.javaReply;
  wa.recvArg = cbArg;
  wa.isAuthRequest_ = false;
  wa.recvMsg = resp;
  wa.sendMsg = req;
  wa.programId = prog;
  wa.procId = proc;
  wa.iovlen = reqIovCnt;
  wa.iov = reqIov;
  wa.shmId = -1;
  wa.moreToRead = 0;
  wa.callContext = nullptr;
  wa.onWheel_ = false;
  wa.status = 0;
  call->respIovCnt = respIovCnt;
  call->respIov = respIov;
  int result = call->DispatchAndWait(&SyncCallSend);
  SyncCall::Free(call);
  return result;
}

// ---------------------------------------------------------------------------
// Start and entry points

int RpcStart(uint16_t port, const char* clusterName, int count, const uint32_t* programIds) {
  return Start(port, clusterName, count, programIds, nullptr, 0);
}

int RpcInit(uint16_t port, const char* clusterName) {
  return RpcStart(port, clusterName, 0, nullptr);
}

int RpcInitLocal() { return Start(0, nullptr, 0, nullptr, nullptr, 0, true); }

int RpcStartWithPrograms(uint16_t port, const char* clusterName, RpcProgram* const* programs,
                         int count) {
  return Start(port, clusterName, 0, nullptr, programs, count);
}

bool RpcStarted() { return g_RpcStarted.load(std::memory_order_acquire); }

int RpcRunOnRpcThread(void (*fn)(void*), void* arg) {
  if (GlobalDispatch::GetMyQid() == GlobalDispatch::CpuQ_Rpc) return ErrRpcDeadlock;
  if (!RpcStarted()) return ErrInvalid;
  RunRecord r{fn, arg};
  SyncCall* call = SyncCall::Alloc();
  call->wa.opResult = &r;
  int rc = call->DispatchAndWait(&RunStep);
  SyncCall::Free(call);
  return rc;
}

int RpcAdvanceTicks(int n) { return RpcRunOnRpcThread(&TickStep, &n); }

int RpcRegisterProgram(RpcProgram* prog) {
  RegisterRecord r{prog};
  return RpcRunOnRpcThread(&RegisterStep, &r);
}

int GetLocalIps(uint32_t* out, int n) {
  RpcServer* srv = TheRpcServer();
  return srv != nullptr ? srv->GetLocalIps(out, n) : 0;
}

RpcBinding* CreateBindingFor(uint32_t ip, uint16_t port, const char* clusterName, int keyType) {
  return CreateBinding(1, &ip, port, g_RpcListenPort.load(), 0, false, clusterName, keyType, false);
}

RpcBinding* CreateBindingForIps(int n, const uint32_t* ips, uint16_t port, const char* clusterName,
                                int keyType, bool forceSecure) {
  return CreateBinding(n, ips, port, g_RpcListenPort.load(), 0, false, clusterName, keyType,
                       forceSecure);
}

}  // namespace fs
}  // namespace vorn
