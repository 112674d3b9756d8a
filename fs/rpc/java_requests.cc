/*
 * Passes calls from the RPC thread to Java threads and carries the answers back. ForwardToJava
 * copies a call's details into a queue node; WaitForJavaRequest takes the node, enters the call in
 * the held table under a new number and recycles the node. TakeJavaCall removes that entry, after
 * which the context goes to one of the three waiting functions, which run a SyncCall on the RPC
 * thread and block until it completes. The queue and the held table have separate mutexes, and the
 * code here never holds both at once.
 */
#include "fs/rpc/java_requests.h"

#include <google/protobuf/message_lite.h>

#include <unordered_map>
#include <utility>

#include "fs/common/port/mutex.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/dispatch.h"
#include "fs/rpc/java_bindings.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/rpc/rpcprogram.h"
#include "fs/rpc/rpcsecurity.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/synccall.h"

namespace vorn {
namespace fs {

namespace {

constexpr int kCrossClusterKeyType = 3;

// A node is on the queue or on the free list, both linked through next, or on neither while one
// thread fills or empties it without the lock.
struct JavaCallNode {
  JavaRequest req;
  JavaCallNode* next = nullptr;
};

// The queue of calls waiting for a Java thread, and a free list of its
// nodes (they are recycled, never freed).
struct JavaRequestQueue {
  port::Mutex mu;
  port::CondVar cv;
  JavaCallNode* head = nullptr;
  JavaCallNode* tail = nullptr;
  JavaCallNode* free = nullptr;
  // Threads inside the wait section of WaitForJavaRequest; lets a producer skip the signal when
  // nobody waits.
  int waiters = 0;
};

JavaRequestQueue g_JavaRequestQueue;

// Calls taken by Java and not answered yet, by their numbers. Made on
// first use, never freed: Java may answer until the process ends.
struct HeldCall {
  RpcCallContext* ctx;
  int64_t bindingHandle;
};
port::Mutex g_HeldMutex;
uint64_t g_LastCallId = 0;  // guarded by g_HeldMutex
std::unordered_map<uint64_t, HeldCall>* g_HeldCalls = nullptr;  // guarded by g_HeldMutex

uint64_t HoldForJava(RpcCallContext* ctx, int64_t bindingHandle) {
  port::MutexLock l(&g_HeldMutex);
  if (g_HeldCalls == nullptr) g_HeldCalls = new std::unordered_map<uint64_t, HeldCall>();
  // Counting up first makes 1 the first number, so 0, the default callId of a JavaRequest, never
  // names a held call.
  const uint64_t id = ++g_LastCallId;
  (*g_HeldCalls)[id] = HeldCall{ctx, bindingHandle};
  return id;
}

void RegisterAtStart(RpcServer* server, uint32_t programId) {
  RegisterJavaProgram(server, programId);
}

RpcProgram* NewJavaProgram(uint32_t programId) {
  RpcProgram* prog = new RpcProgram(programId);
  prog->SetDispatchFunc(&ForwardToJava);
  return prog;
}

// The hand-off records of the answers, carried in SyncCall::wa.opResult.
struct ReplyRecord {
  // The record lives on the stack of SendReplyAndWait, which stays blocked until ReplySent
  // completes the call, so these pointers hold for the whole send.
  RpcCallContext* ctx;
  const google::protobuf::MessageLite* msg;
  int iovcnt;
  struct iovec* iov;
};

void ReplySent(void* arg, int32_t status) { static_cast<SyncCall*>(arg)->Complete(status); }

// Does not complete the call itself: ReplySent does so with the send's status, which becomes the
// result of SendReplyAndWait. Completing here would release the message and buffers too early.
void SyncCallSendReply(void* arg, int32_t) {
  SyncCall* call = static_cast<SyncCall*>(arg);
  ReplyRecord* r = static_cast<ReplyRecord*>(call->wa.opResult);
  call->binding->SendReply(r->ctx, r->msg, r->iovcnt, r->iov, &ReplySent, call, &call->wa);
}

void SyncCallReject(void* arg, int32_t) {
  SyncCall* call = static_cast<SyncCall*>(arg);
  RpcCallContext* ctx = static_cast<RpcCallContext*>(call->wa.opResult);
  call->binding->RejectCall(ctx);
  call->Complete(0);
}

// The context of a call whose binding use ended: its connection closed with
// that use, so the socket's contexts were dropped and it only waits for its
// holder to let go.
void SyncCallDrop(void* arg, int32_t) {
  SyncCall* call = static_cast<SyncCall*>(arg);
  RpcCallContext* ctx = static_cast<RpcCallContext*>(call->wa.opResult);
  // Clearing held gives up Java's claim. The context is freed here only when its sock is negative;
  // otherwise it is just marked as no longer held.
  ctx->held = false;
  if (ctx->sock < 0) RpcCallContext::Free(ctx);
  call->Complete(ErrStaleEpoch);
}

}  // namespace

void InstallJavaProgramRegistration() { SetRpcJavaRegister(&RegisterAtStart); }

bool RegisterJavaProgram(RpcServer* server, uint32_t programId) {
  if (programId == kReservedProgramId) return false;
  // Naming CpuQ_Rpc makes ForwardToJava run on the RPC thread, where it may read the context's
  // security state.
  server->RegisterProgram(NewJavaProgram(programId), GlobalDispatch::CpuQ_Rpc);
  return true;
}

bool RegisterJavaProgramId(uint32_t programId) {
  if (programId == kReservedProgramId || !RpcStarted()) return false;
  RpcProgram* prog = NewJavaProgram(programId);
  // A failed registration leaves the program with this function, which must delete it.
  if (RpcRegisterProgram(prog) != 0) {
    delete prog;
    return false;
  }
  return true;
}

// Takes the lock twice: briefly to get a free node, then to link it at the tail. The filling in
// between, which takes the bindings mutex and serialises credentials, holds up no Java thread on
// the queue lock.
int ForwardToJava(RpcBinding* binding, RpcCallContext* ctx) {
  JavaCallNode* node;
  {
    port::MutexLock l(&g_JavaRequestQueue.mu);
    node = g_JavaRequestQueue.free;
    if (node != nullptr) g_JavaRequestQueue.free = node->next;
  }
  if (node == nullptr) node = new JavaCallNode();
  JavaRequest& r = node->req;
  r.bindingHandle = JavaBindingHandle(binding);
  r.peerIpPort = binding->GetIpPort();
  r.context = ctx;
  r.programId = ctx->program != nullptr ? ctx->program->programId_ : 0;
  r.procId = ctx->procId;
  r.length = ctx->bodyLen;
  r.bytes = ctx->body;
  r.allowsImpersonation = ctx->impersonate;
  r.crossCluster = ctx->keyType == kCrossClusterKeyType;
  // Nodes are recycled, so both fields are reset; otherwise a call without credentials could show
  // those of an earlier one.
  r.hasCreds = false;
  r.creds.clear();
  // The caller's credentials are read here, on the RPC thread that owns
  // the context's security state, and travel as bytes.
  RpcSecurityHooks* sec = RpcSecurity();
  if (ctx->hasCallerCreds && sec != nullptr) {
    CredentialsMsg creds;
    if (sec->GetCallerCredentials(ctx, &creds)) {
      r.hasCreds = true;
      creds.SerializePartialToString(&r.creds);
    }
  }
  node->next = nullptr;
  port::MutexLock l(&g_JavaRequestQueue.mu);
  if (g_JavaRequestQueue.tail != nullptr) {
    g_JavaRequestQueue.tail->next = node;
  } else {
    g_JavaRequestQueue.head = node;
  }
  g_JavaRequestQueue.tail = node;
  // One signal per call is enough. With no waiter, the next thread to arrive finds head set and
  // does not wait.
  if (g_JavaRequestQueue.waiters > 0) g_JavaRequestQueue.cv.Signal();
  return 0;
}

void WaitForJavaRequest(JavaRequest* out) {
  JavaCallNode* node;
  {
    port::MutexLock l(&g_JavaRequestQueue.mu);
    g_JavaRequestQueue.waiters++;
    while (g_JavaRequestQueue.head == nullptr) g_JavaRequestQueue.cv.Wait(&g_JavaRequestQueue.mu);
    node = g_JavaRequestQueue.head;
    g_JavaRequestQueue.head = node->next;
    if (g_JavaRequestQueue.head == nullptr) g_JavaRequestQueue.tail = nullptr;
    g_JavaRequestQueue.waiters--;
  }
  uint64_t id;
  try {
    // The call is registered before its request is moved out, so if this throws the node is still
    // whole and can be queued again.
    id = HoldForJava(node->req.context, node->req.bindingHandle);
  } catch (...) {
    // Not held, the call goes back to the front of the queue for the next
    // waiter rather than be lost.
    port::MutexLock l(&g_JavaRequestQueue.mu);
    node->next = g_JavaRequestQueue.head;
    g_JavaRequestQueue.head = node;
    if (g_JavaRequestQueue.tail == nullptr) g_JavaRequestQueue.tail = node;
    // The signal that woke this thread is used up, so another waiter needs a new one for the
    // returned call.
    if (g_JavaRequestQueue.waiters > 0) g_JavaRequestQueue.cv.Signal();
    throw;
  }
  *out = std::move(node->req);
  // Set after the move, which overwrites the whole record, including callId.
  out->callId = id;
  port::MutexLock l(&g_JavaRequestQueue.mu);
  node->req.creds.clear();
  node->next = g_JavaRequestQueue.free;
  g_JavaRequestQueue.free = node;
}

int JavaRequestWaiters() {
  port::MutexLock l(&g_JavaRequestQueue.mu);
  return g_JavaRequestQueue.waiters;
}

int JavaRequestsQueued() {
  port::MutexLock l(&g_JavaRequestQueue.mu);
  int n = 0;
  for (JavaCallNode* c = g_JavaRequestQueue.head; c != nullptr; c = c->next) n++;
  return n;
}

bool TakeJavaCall(uint64_t callId, int64_t bindingHandle, RpcCallContext** ctx) {
  *ctx = nullptr;
  if (bindingHandle == 0) return false;
  port::MutexLock l(&g_HeldMutex);
  if (g_HeldCalls == nullptr) return false;
  auto it = g_HeldCalls->find(callId);
  // A wrong handle leaves the entry in place, so the right answer can still claim it. On a match
  // the entry is erased under the same lock: if two threads answer call 7 at once, one gets true
  // and the other false.
  if (it == g_HeldCalls->end() || it->second.bindingHandle != bindingHandle) return false;
  *ctx = it->second.ctx;
  g_HeldCalls->erase(it);
  return true;
}

int SendReplyAndWait(RpcBinding* binding, RpcCallContext* ctx,
                     const google::protobuf::MessageLite* reply, int iovcnt, struct iovec* iov) {
  // Waiting on the RPC thread would block the very thread that has to run the queued work.
  if (GlobalDispatch::GetMyQid() == GlobalDispatch::CpuQ_Rpc) return ErrRpcDeadlock;
  ReplyRecord r{ctx, reply, iovcnt, iov};
  SyncCall* call = SyncCall::Alloc();
  call->binding = binding;
  call->wa.opResult = &r;
  int rc = call->DispatchAndWait(&SyncCallSendReply);
  SyncCall::Free(call);
  return rc;
}

int DropJavaCall(RpcCallContext* ctx) {
  if (GlobalDispatch::GetMyQid() == GlobalDispatch::CpuQ_Rpc) return ErrRpcDeadlock;
  SyncCall* call = SyncCall::Alloc();
  // The context itself travels in opResult, and binding is left unset because SyncCallDrop does
  // not use it.
  call->wa.opResult = ctx;
  int rc = call->DispatchAndWait(&SyncCallDrop);
  SyncCall::Free(call);
  return rc;
}

int RejectCallAndWait(RpcBinding* binding, RpcCallContext* ctx) {
  if (GlobalDispatch::GetMyQid() == GlobalDispatch::CpuQ_Rpc) return ErrRpcDeadlock;
  SyncCall* call = SyncCall::Alloc();
  call->binding = binding;
  call->wa.opResult = ctx;
  // The result is not needed: SyncCallReject completes with 0 right after RejectCall returns.
  call->DispatchAndWait(&SyncCallReject);
  SyncCall::Free(call);
  return 0;
}

}  // namespace fs
}  // namespace vorn
