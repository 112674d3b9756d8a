// Programs served from Java: the process-wide queue of received calls
// (g_JavaRequestQueue) that Java threads take with waitForRequest, and the
// hand-offs by which they answer on the RPC thread.
//
// The RPC thread queues every request of a Java program (ForwardToJava,
// the programs' dispatch function). Any number of threads may wait for
// calls; each call goes to exactly one of them, in arrival order. A taken
// call is registered as held by Java until it is answered, once, with
// SendReplyAndWait or RejectCallAndWait, so that a context handle Java
// passes back is used only while it is live and only with the binding it
// came on. A call that Java never answers gets no reply (its caller times
// out).
//
// Threads: ForwardToJava runs on the RPC thread; everything else on any
// thread but the RPC thread (the hand-offs wait for it).
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_JAVA_REQUESTS_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_JAVA_REQUESTS_H_

#include <sys/uio.h>

#include <cstdint>
#include <string>

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace vorn {
namespace fs {

class RpcBinding;
class RpcCallContext;
class RpcServer;

// One received call as Java sees it. The request bytes belong to the call
// context and stay valid until the call is answered.
struct JavaRequest {
  // The Java handle of the binding use the call came on and that use's
  // address, both fixed when the call arrived: the record may be released
  // and reused before Java takes the call, and the call is answered only
  // through the use it came on.
  int64_t bindingHandle = 0;
  uint64_t peerIpPort = 0;
  RpcCallContext* context = nullptr;
  // What Java names the call by once WaitForJavaRequest handed it out: a
  // number never given to another call while the process lives, so a
  // stale or repeated answer never reaches a later call whose context took
  // the same memory.
  uint64_t callId = 0;
  uint32_t programId = 0;
  uint16_t procId = 0;
  uint32_t length = 0;
  const char* bytes = nullptr;
  // The binding is not secure, or lets callers act as other users.
  bool allowsImpersonation = false;
  // The call's ticket was issued for another cluster (key type 3).
  bool crossCluster = false;
  // The caller's credentials (a serialised CredentialsMsg), when the call
  // carried any.
  bool hasCreds = false;
  std::string creds;
};

// The reserved program id of the server itself: never served from Java.
constexpr uint32_t kReservedProgramId = 1;

// Makes RpcStart register the program ids it is given for Java (installs
// the transport's hook). Call before RpcStart; idempotent.
void InstallJavaProgramRegistration();

// Registers a program of that id whose calls go to the Java queue, on a
// server that does not run yet (RPC start) or from the RPC thread. The
// registry puts it in front of older programs of the id, so it takes
// their calls over. False, registering nothing, for the reserved id.
bool RegisterJavaProgram(RpcServer* server, uint32_t programId);
// The same on a running RPC layer, from any other thread. False for the
// reserved id or when the RPC layer is not started.
bool RegisterJavaProgramId(uint32_t programId);

// The programs' dispatch function: queues the call for Java and wakes one
// waiting thread. RPC thread. Returns 0.
int ForwardToJava(RpcBinding* binding, RpcCallContext* ctx);

// Blocks until a call is queued, takes it and registers it as held by Java.
void WaitForJavaRequest(JavaRequest* out);
// The number of threads waiting in WaitForJavaRequest, and of calls
// queued for them (tests).
int JavaRequestWaiters();
int JavaRequestsQueued();

// Claims a held call for its answer: true, with its context in *ctx and the
// call no longer held, when callId names a call held by Java that came on
// the binding use bindingHandle names; false otherwise (an unknown, forged
// or already answered number, or another binding's handle).
bool TakeJavaCall(uint64_t callId, int64_t bindingHandle, RpcCallContext** ctx);
// Gives up a claimed call whose binding use has ended: its context is
// released on the RPC thread and nothing is sent. Returns ErrStaleEpoch
// once done.
int DropJavaCall(RpcCallContext* ctx);

// Answers a claimed call: the message (may be null) and the vectors as in
// RpcBinding::SendReply, sent on the RPC thread; returns once the reply
// was written or dropped, with 0 or the error. The caller keeps the
// message and buffers.
int SendReplyAndWait(RpcBinding* binding, RpcCallContext* ctx,
                     const google::protobuf::MessageLite* reply, int iovcnt, struct iovec* iov);
// Refuses a claimed call (a reject of reason RejectProgUnavailable), on the
// RPC thread; returns 0 once it was handed to the binding.
int RejectCallAndWait(RpcBinding* binding, RpcCallContext* ctx);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_JAVA_REQUESTS_H_
