// The seam between the transport and the security layer (tickets, session
// keys, the authentication handshake, encryption of headers and bodies).
//
// The transport runs without one: then no cluster is secure, no binding
// holds a ticket, every encrypted message fails its checks and a secure
// binding cannot authenticate. The security layer installs its hooks once,
// before the RPC layer starts, and keeps its per-binding and per-message
// state in the two opaque records below, which the transport only carries
// and hands back for destruction.
#ifndef VORN_FS_RPC_RPCSECURITY_H_
#define VORN_FS_RPC_RPCSECURITY_H_

#include <cstddef>
#include <cstdint>

namespace vorn {
namespace fs {

class RpcBinding;
class RpcCallContext;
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
  // Whether the binding holds a ticket.
  virtual bool HasTicket(const RpcBinding* b) = 0;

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

  // Receive checks of an encrypted message (plain messages are checked by
  // the transport itself). RPC thread. The meaning of true and false is
  // that of the receive path: false closes the connection with 14 unless
  // the context's ticket-refused flag was set.
  virtual bool CheckHeader(RpcServer* srv, RpcCallContext* ctx, int sock) = 0;
  virtual bool CheckBody(RpcServer* srv, RpcCallContext* ctx, int sock, uint16_t listenPort) = 0;
  virtual bool IsReplay(RpcCallContext* ctx) = 0;

  // Starts the handshake on a secure connection that came up (the binding
  // is Authenticating). RPC thread.
  virtual void StartAuthentication(RpcBinding* b, RpcConnection* c) = 0;
  // A secure binding's last connection closed: forget session keys, peer
  // ticket and pending key.
  virtual void ForgetSessionKeys(RpcBinding* b) = 0;

  // Frees the opaque records.
  virtual void FreeBindingSecurity(RpcBindingSecurity* s) = 0;
  virtual void FreeCallSecurity(RpcCallSecurity* s) = 0;
};

// The installed hooks, or null.
RpcSecurityHooks* RpcSecurity();
// Installs the hooks (before RpcStart; not changed afterwards).
void SetRpcSecurity(RpcSecurityHooks* hooks);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_RPC_RPCSECURITY_H_
