// RpcCaller: one typed, blocking call (a request message, a response
// message, bulk data either way), as the client core and the table client
// send them. They take an RpcCaller rather than calling the transport, so
// that their retry and cache decisions can be driven by a scripted caller
// in unit tests; the library's calls go through SyncRpcCaller, the
// synchronous call API (synccall.h).
//
// Any thread except the RPC thread (and its receive callbacks) may call;
// an implementation is shared by all threads.
#ifndef VORN_FS_RPC_RPCCALLER_H_
#define VORN_FS_RPC_RPCCALLER_H_

#include <sys/uio.h>

#include <cstdint>

#include "fs/rpc/rpcworkarea.h"

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace vorn {
namespace fs {

class RpcBinding;

// The bulk data of one call beside its messages. Every pointer is the
// caller's and must stay valid until the call returns.
struct RpcBulk {
  // Sent after the request message, in order; neither the vectors nor
  // their bytes are changed.
  int inCount = 0;
  const struct iovec* in = nullptr;
  // Receive the reply's bulk data, in order; each entry's length is cut to
  // the bytes that arrived. They must have room for all of it, or the call
  // fails with ErrReplyTooBig.
  int outCount = 0;
  struct iovec* out = nullptr;
  // When set: called once, on the RPC thread, after the reply's message
  // parsed and before its bulk data are read (not at all without bulk
  // data), with the bytes to come; it may store other vectors through its
  // two pointers. It must not block nor start a call.
  GetdataFn getdata = nullptr;
  void* getdataArg = nullptr;
};

class RpcCaller {
 public:
  virtual ~RpcCaller() = default;

  // Sends `req` to program `prog`, procedure `proc` over `binding` and waits
  // for the reply, parsed into *resp. Returns 0 when the reply arrived and
  // parsed (the peer's own result is then inside *resp), else a code of
  // rpcerrors.h or errors.h, positive; *resp is not to be read then.
  // ErrBadReply: the reply's message did not parse. ErrInvalid: no binding
  // or response, or negative vector counts. `proc` bit 15 (LocalProcFlag)
  // keeps the call off the time-outs; every other call has the process's
  // per-try time-out (SetRpcTryTimeout). The request is not changed.
  int Call(RpcBinding* binding, uint16_t prog, uint16_t proc,
           const google::protobuf::MessageLite& req, google::protobuf::MessageLite* resp,
           const RpcBulk& bulk);
  int Call(RpcBinding* binding, uint16_t prog, uint16_t proc,
           const google::protobuf::MessageLite& req, google::protobuf::MessageLite* resp) {
    return Call(binding, prog, proc, req, resp, RpcBulk());
  }

 protected:
  // One call with arguments already checked: binding and resp set, counts
  // not negative, vectors set where a count is positive.
  virtual int DoCall(RpcBinding* binding, uint16_t prog, uint16_t proc,
                     const google::protobuf::MessageLite& req, google::protobuf::MessageLite* resp,
                     const RpcBulk& bulk) = 0;
};

// The library's caller: RpcSendAndWait. The transport serialises the
// request without checking required fields and parses the reply with the
// message limit of kMaxMessageBytes (fs/proto/message_io.h). Stateless.
class SyncRpcCaller : public RpcCaller {
 public:
  // The process's one instance; never destroyed.
  static SyncRpcCaller* Instance();

 protected:
  int DoCall(RpcBinding* binding, uint16_t prog, uint16_t proc,
             const google::protobuf::MessageLite& req, google::protobuf::MessageLite* resp,
             const RpcBulk& bulk) override;
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_RPC_RPCCALLER_H_
