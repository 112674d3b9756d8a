// Calls within the process: a call on the server's own (loopback) binding
// is delivered to the program, and its reply to the caller, without any
// socket. RPC thread for LocalCall; the answering side's queue for
// LocalReply.
#ifndef VORN_FS_RPC_RPCLOCAL_H_
#define VORN_FS_RPC_RPCLOCAL_H_

namespace vorn {
namespace fs {

class RpcBinding;
class RpcCallContext;
class RpcServer;
class RpcWorkArea;

// Hands the caller's request work area to its program.
void LocalCall(RpcServer* srv, RpcBinding* b, RpcWorkArea* wa);
// Delivers the program's reply work area to the caller paired with ctx.
void LocalReply(RpcServer* srv, RpcBinding* b, RpcCallContext* ctx, RpcWorkArea* reply);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_RPC_RPCLOCAL_H_
