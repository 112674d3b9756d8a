// The authentication handshake of secure bindings and the secure-server
// program (4001), and the user blacklist as it acts on connections.
//
// Client side: when the first connection of a secure binding comes up, the
// transport calls StartAuthentication; the binding sends an
// AuthenticationReq with a random challenge, carrying its ticket, and
// comes up (Connected) once the answer carries the challenge plus
// kHandshakeAddend and a session key. Server side: SecureServer checks the
// ticket that came with the request and answers with the binding's session
// key (a new one when it has none). Both sides then encrypt the binding's
// headers and bodies with that key.
//
// Threads: everything runs on the RPC thread (CpuQ_Rpc) except the two
// blacklist posting functions, which any thread may call.
#ifndef VORN_FS_RPC_SECURESERVER_H_
#define VORN_FS_RPC_SECURESERVER_H_

#include <cstdint>

#include "fs/rpc/rpcprogram.h"

namespace vorn {
namespace fs {

class CredentialsMsg;
class RpcBinding;
class RpcCallContext;
class RpcConnection;

// Added to the challenge by the answering side (unsigned, with
// wrap-around). A protocol constant, not a secret: both sides must use the
// same value.
constexpr uint64_t kHandshakeAddend = 0x5EC0A11D0B57AB1Eull;

// The completion of a blacklist request: fn(arg, status) on the poster's
// queue (the RPC queue for a thread that has none).
using BlacklistDoneFn = void (*)(void* arg, int status);

// Any thread. Copies the arrays, then on the RPC queue adds the pairs to
// the user blacklist (emptying it first when `replace`) and closes, with
// 106, every connection whose peer presented a ticket the blacklist now
// refuses. Returns before that has run (before the RPC layer starts the
// change is made at once: there are no connections); an error of the
// request is printed ("Error %d during blacklisting and closing
// connections"). Changes posted from one thread are made in order, and
// before anything the thread hands to the RPC queue afterwards.
void BlacklistAndCloseConnections(const uint32_t* uids, const uint64_t* times, int count,
                                  bool replace);
// Any thread. Copies the ids and removes them from the user blacklist on
// the RPC queue; no connection is touched.
void RemoveFromBlacklist(const uint32_t* uids, int count);

// The asynchronous form: the arrays are copied; done(arg, status) runs on
// the caller's queue once the change and the closes are done (on the RPC
// queue for a thread without a queue of its own). Any thread.
void BlacklistAndCloseConnectionsAsync(const uint32_t* uids, const uint64_t* times, int count,
                                       bool replace, BlacklistDoneFn done, void* arg);

// The credentials of the ticket with which the caller of a received
// request authenticated (copied into *out): false when it has none (a
// binding that is not secure, or no handshake). The program's queue, while
// it holds the context.
bool GetCallerCredentials(const RpcCallContext* ctx, CredentialsMsg* out);

// As BlacklistAndCloseConnections, done at once on the RPC thread.
void BlacklistAndCloseConnectionsNow(const uint32_t* uids, const uint64_t* times, int count,
                                     bool replace);

// Closes, with 106, every connection whose binding holds a peer ticket that
// the blacklist refuses. Returns how many were closed. RPC thread.
int CloseBlacklistedConnections();

// Client side of the handshake on connection c of the Authenticating
// binding b. RPC thread.
void StartAuthentication(RpcBinding* b, RpcConnection* c);

namespace rpc {

// The secure-server program, 4001: procedure 1 answers an authentication
// request. Registered on CpuQ_Rpc by the RPC server at start. One object
// per process (Instance); it holds the process's user id.
class SecureServer : public RpcProgram {
 public:
  static SecureServer* Instance();

  SecureServer();
  SecureServer(const SecureServer&) = delete;
  SecureServer& operator=(const SecureServer&) = delete;

  int Dispatch(RpcBinding* binding, RpcCallContext* ctx, uint16_t proc, uint32_t len,
               const char* bytes) override;

  uint32_t uid() const { return uid_; }

 private:
  uint32_t uid_;
};

}  // namespace rpc
}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_RPC_SECURESERVER_H_
