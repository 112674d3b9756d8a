// The security records that the transport carries for the secure
// transport: per binding its ticket, the peer's ticket and its session
// keys; per received message its decrypted ticket and the caller's
// credentials. Internal to the secure transport (rpcsessionkeys.cc,
// rpcsecurehooks.cc, secureserver.cc); RPC thread.
#ifndef VORN_FS_RPC_RPCSECURERECORDS_H_
#define VORN_FS_RPC_RPCSECURERECORDS_H_

#include <cstdint>
#include <memory>

#include "fs/proto/security.pb.h"

namespace vorn {
namespace fs {

class RpcBinding;
class RpcCallContext;

struct RpcBindingSecurity {
  // The ticket this process presents to the peer (loaded from the
  // security object's store by key type and cluster name).
  std::unique_ptr<TicketAndKey> ticket;
  // The ticket the peer presented when it authenticated to this process.
  std::unique_ptr<Ticket> peerTicket;
  std::unique_ptr<Key> sessionKey;
  // The key that a changed session key replaced (kept until the next
  // rotation, so that packets already on their way still decrypt).
  std::unique_ptr<Key> unusedSessionKey;
  // The key before the last rotation.
  std::unique_ptr<Key> previousKey;
  // The key offered (or about to be offered) by a rotation.
  std::unique_ptr<Key> pendingKey;
  uint64_t rotationDueTick = 0;
  uint32_t sessionKeyVersion = 0;
};

// Kept with its context from message to message (see
// RpcSecurityHooks::ClearCallSecurity): the flags say what is valid.
struct RpcCallSecurity {
  // The ticket that came with the message, decrypted and checked.
  bool hasTicket = false;
  Ticket ticket;
  // The caller's credentials, from the binding's peer ticket at dispatch.
  bool hasCreds = false;
  CredentialsMsg creds;
};

// The binding's record, created on first use.
RpcBindingSecurity* BindingSecurity(RpcBinding* b);
// The binding's record, or null.
const RpcBindingSecurity* FindBindingSecurity(const RpcBinding* b);
// The context's record, created on first use.
RpcCallSecurity* CallSecurity(RpcCallContext* ctx);

// Key comparison: the difference of the sizes, else of the first differing
// bytes (unsigned), else 0.
int KeyCompare(const Key& a, const Key& b);

// Ticks after which a session key is due for rotation, and after which
// retired keys are freed.
constexpr uint64_t kSessionKeyRotationTicks = 3300;
constexpr uint64_t kRetiredKeyTicks = 900;

// Frees the retired keys that are due (tick listener). RPC thread.
void FreeRetiredSessionKeys(uint64_t tick);
// Records of retired keys not yet freed (tests and diagnostics).
int RetiredSessionKeyCount();

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_RPC_RPCSECURERECORDS_H_
