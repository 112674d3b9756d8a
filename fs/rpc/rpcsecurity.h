// The seam between the transport and the security layer (tickets, session
// keys, the authentication handshake, encryption of headers and bodies).
//
// The secure transport (rpcsecurehooks.cc, secureserver.cc,
// rpcsessionkeys.cc) provides the hooks, in force from the first use; tests
// may install others. The security layer keeps its per-binding and
// per-message state in the two opaque records below, which the transport
// only carries and hands back for destruction.
#ifndef VORN_FS_RPC_RPCSECURITY_H_
#define VORN_FS_RPC_RPCSECURITY_H_

#include <cstddef>
#include <cstdint>

namespace vorn {
namespace fs {

class CredentialsMsg;
class RpcBinding;
class RpcCallContext;
class RpcHeader;
class RpcConnection;
class RpcServer;

// Defined by the security layer: a binding's ticket, peer ticket and
// session keys; a received message's ticket and caller credentials.
struct RpcBindingSecurity;
struct RpcCallSecurity;

class RpcSecurityHooks {
 public:
  virtual ~RpcSecurityHooks() = default;

  // Whether calls to the named cluster are authenticated.
  virtual bool IsSecurityEnabled(const char* cluster) = 0;
  // Loads the binding's ticket for its key type and cluster name into its
  // security record (creating it). Any thread, under the binding-table lock.
  virtual void LoadTicket(RpcBinding* b) = 0;
  // Whether the binding holds a ticket. On the RPC thread a binding with a
  // cluster name that has none looks for it again (it may have been stored
  // since the binding was made).
  virtual bool HasTicket(RpcBinding* b) = 0;
  // Before a binding connects: takes the store's ticket for the binding's
  // key type and cluster name when it differs from the one the binding
  // holds, so that a ticket renewed or replaced after a refusal is the one
  // presented next. RPC thread.
  virtual void RefreshTicket(RpcBinding* b) {}

  // Which key encrypts an outgoing header and body.
  enum class KeyChoice {
    kSessionKey,         // the binding's current session key
    kTicketUserKey,      // the user key of the binding's own ticket
    kPeerTicketUserKey,  // the user key of the peer's ticket (auth replies)
  };
  virtual bool HasKey(const RpcBinding* b, KeyChoice k) = 0;
  // The binding's encrypted ticket blob (n = 0 when there is none).
  virtual void GetTicketBlob(const RpcBinding* b, const uint8_t** p, size_t* n) = 0;
  // Encrypts n bytes into the n + 32 bytes at out. Returns 0 or an error.
  virtual int Encrypt(const RpcBinding* b, KeyChoice k, const uint8_t* in, size_t n,
                      uint8_t* out) = 0;

  // Adds the security fields of an outgoing header on a secure binding:
  // the session key in a request written before its connection is keyed
  // (includeSessionKey), the offer of a new session key in an encrypted
  // reply when the binding's rotation is due. Returns 0, or -137 when the
  // rotation finds the peer's ticket expired (the reply is not sent and the
  // binding's connections are closed with 137). RPC thread.
  virtual int FillHeader(RpcBinding* b, RpcHeader* hdr, bool isRequest, bool includeSessionKey,
                         bool encrypt) = 0;
  // A reply accepted on a secure binding: takes the new session key it may
  // offer. RPC thread.
  virtual void TakeSessionKeyOffer(RpcBinding* b, const RpcHeader& hdr) = 0;
  // A request on a secure binding is handed to its program: the context
  // gets the credentials of the peer's ticket. RPC thread.
  virtual void SetCallerCredentials(RpcCallContext* ctx, RpcBinding* b) = 0;

  // Receive checks of an encrypted message (plain messages are checked by
  // the transport itself). RPC thread. The meaning of true and false is
  // that of the receive path: false closes the connection with 14 unless
  // the context's ticket-refused flag was set.
  virtual bool CheckHeader(RpcServer* srv, RpcCallContext* ctx, int sock) = 0;
  virtual bool CheckBody(RpcServer* srv, RpcCallContext* ctx, int sock, uint16_t listenPort) = 0;
  virtual bool IsReplay(RpcCallContext* ctx) = 0;
  // The caller's credentials of a received request whose context has
  // hasCallerCreds set (taken from its ticket), for programs served outside
  // the transport (Java). RPC thread. False when there are none.
  virtual bool GetCallerCredentials(const RpcCallContext* ctx, CredentialsMsg* out) {
    return false;
  }

  // Starts the handshake on a secure connection that came up (the binding
  // is Authenticating). RPC thread.
  virtual void StartAuthentication(RpcBinding* b, RpcConnection* c) = 0;
  // A secure binding's last connection closed: forget session keys, peer
  // ticket and pending key.
  virtual void ForgetSessionKeys(RpcBinding* b) = 0;

  // Frees a binding's record.
  virtual void FreeBindingSecurity(RpcBindingSecurity* s) = 0;
  // A context goes back to the pool: its record forgets what it held and
  // stays with the context for its next message (contexts are never
  // freed).
  virtual void ClearCallSecurity(RpcCallSecurity* s) = 0;
};

// The hooks in force: those installed with SetRpcSecurity, else the secure
// transport's (DefaultRpcSecurityHooks).
RpcSecurityHooks* RpcSecurity();
// Installs other hooks, or with null goes back to the default ones (tests;
// before RpcStart, not changed afterwards).
void SetRpcSecurity(RpcSecurityHooks* hooks);
// The secure transport's hooks (one object for the process).
RpcSecurityHooks* DefaultRpcSecurityHooks();
// Called once by the RPC start when the RPC queue is about to run: hands
// the security object its way to the queue (blacklist changes, ticket
// decryption for other threads) and starts freeing retired session keys.
void StartRpcSecurity();

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_RPC_RPCSECURITY_H_
