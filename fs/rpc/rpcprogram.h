// RpcProgram: one RPC program number served by this process.
//
// Serving from C++: derive from RpcProgram, override Dispatch, and register
// the program with RpcRegisterProgram (synccall.h) or, before the server
// listens, RpcServer::RegisterProgram. Dispatch runs on the queue that
// GetCpuQ names (CpuQ_Rpc by default, the RPC thread). It must answer every
// request exactly once, with RpcBinding::SendReply, RejectCall or
// ReleaseCallContext (rpcbinding.h), passing the context it was given; until
// then the context stays the program's. Request bulk data (ctx->moreToRead
// bytes) is read with RpcBinding::ReadReplyData before answering; a read
// that fails (the connection closed, too little room) does not end the
// context: the program still answers it exactly once.
#ifndef VORN_FS_RPC_RPCPROGRAM_H_
#define VORN_FS_RPC_RPCPROGRAM_H_

#include <cstdint>

namespace vorn {
namespace fs {

class RpcBinding;
class RpcCallContext;

class RpcProgram {
 public:
  // Serves a request directly on the RPC queue instead of Dispatch.
  using DispatchFunc = int (*)(RpcBinding* binding, RpcCallContext* ctx);

  explicit RpcProgram(uint32_t programId) : programId_(programId) {}
  RpcProgram(const RpcProgram&) = delete;
  RpcProgram& operator=(const RpcProgram&) = delete;
  virtual ~RpcProgram() = default;

  // Serves one request: `bytes` holds the request's message part (`len`
  // bytes, valid until the program answers). The result is not used by
  // the transport. The base version fails an assertion: a program either
  // overrides it or sets a dispatch function.
  virtual int Dispatch(RpcBinding* binding, RpcCallContext* ctx, uint16_t proc, uint32_t len,
                       const char* bytes);
  // The dispatch queue on which `proc` runs: the registration queue.
  virtual int GetCpuQ(uint16_t proc) { return static_cast<int>(cpuQ_); }

  void SetDispatchFunc(DispatchFunc f) { dispatchFunc_ = f; }

  uint32_t programId() const { return programId_; }

  // Set by the server's registry.
  uint32_t programId_;
  uint32_t cpuQ_ = 0;
  RpcProgram* regNext_ = nullptr;
  DispatchFunc dispatchFunc_ = nullptr;
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_RPC_RPCPROGRAM_H_
