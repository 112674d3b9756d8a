// Session keys of a binding: installation, rotation, offers from the peer,
// retirement with the last connection, and the freeing of retired keys.
// RPC thread.
#include <cstring>

#include "baseutils/src/cc/security.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcsecurerecords.h"
#include "fs/rpc/rpctimer.h"
#include "fs/server/common/slab.h"

namespace vorn {
namespace fs {

namespace {

// Up to three keys a binding gave up, and the tick at which it did.
struct SessionKeyHolder {
  std::unique_ptr<Key> keys[3];
  uint64_t tick = 0;
  SessionKeyHolder* next = nullptr;
  SessionKeyHolder* slabNext_ = nullptr;
};

Slab<SessionKeyHolder>* g_SessionKeyHolderSlab = nullptr;
SessionKeyHolder* g_RetiredHead = nullptr;
SessionKeyHolder* g_RetiredTail = nullptr;
int g_RetiredCount = 0;

Slab<SessionKeyHolder>* HolderSlab() {
  if (g_SessionKeyHolderSlab == nullptr) {
    g_SessionKeyHolderSlab = new Slab<SessionKeyHolder>("SessionKeyHolder");
  }
  return g_SessionKeyHolderSlab;
}

std::unique_ptr<Key> CopyKey(const Key& k) { return std::unique_ptr<Key>(new Key(k)); }

}  // namespace

RpcBindingSecurity* BindingSecurity(RpcBinding* b) {
  if (b->security_ == nullptr) b->security_ = new RpcBindingSecurity();
  return b->security_;
}

const RpcBindingSecurity* FindBindingSecurity(const RpcBinding* b) { return b->security_; }

RpcCallSecurity* CallSecurity(RpcCallContext* ctx) {
  if (ctx->security == nullptr) ctx->security = new RpcCallSecurity();
  return ctx->security;
}

int KeyCompare(const Key& a, const Key& b) {
  const std::string& x = a.key();
  const std::string& y = b.key();
  if (x.size() != y.size()) return static_cast<int>(x.size()) - static_cast<int>(y.size());
  for (size_t i = 0; i < x.size(); i++) {
    int d =
        static_cast<int>(static_cast<uint8_t>(x[i])) - static_cast<int>(static_cast<uint8_t>(y[i]));
    if (d != 0) return d;
  }
  return 0;
}

const Key* RpcBinding::GetSessionKey() const {
  return security_ != nullptr ? security_->sessionKey.get() : nullptr;
}

const Key* RpcBinding::GetAlternateSessionKey() const {
  if (security_ == nullptr) return nullptr;
  if (security_->pendingKey != nullptr) return security_->pendingKey.get();
  return security_->previousKey.get();
}

const Key* RpcBinding::GetTicketUserKey() const {
  if (security_ == nullptr || security_->ticket == nullptr) return nullptr;
  return security_->ticket->has_user_key() ? &security_->ticket->user_key() : nullptr;
}

void RpcBinding::SetSessionKey(const Key& k) {
  RpcBindingSecurity* s = BindingSecurity(this);
  if (s->sessionKey == nullptr) {
    s->sessionKey = CopyKey(k);
    s->rotationDueTick = RpcTickCount() + kSessionKeyRotationTicks;
    return;
  }
  if (KeyCompare(*s->sessionKey, k) == 0) return;
  // The replaced key is kept until the next rotation: packets encrypted
  // with it may still be on their way. (No exchange changes the key twice
  // before a rotation; if one did, the older key would go.)
  s->unusedSessionKey = std::move(s->sessionKey);
  s->sessionKey = CopyKey(k);
}

bool RpcBinding::RotationDue() {
  RpcBindingSecurity* s = security_;
  if (s == nullptr || s->sessionKey == nullptr) return false;
  if (RpcTickCount() < s->rotationDueTick || connectState_ != Connected) return false;
  if (s->pendingKey == nullptr) {
    s->pendingKey.reset(new Key());
    Security::GenerateRandomKey(s->pendingKey.get());
  }
  return true;
}

void RpcBinding::RotateSessionKey() {
  RpcBindingSecurity* s = security_;
  if (s == nullptr || s->pendingKey == nullptr) return;
  s->unusedSessionKey.reset();
  s->previousKey = std::move(s->sessionKey);
  s->sessionKey = std::move(s->pendingKey);
  s->rotationDueTick = RpcTickCount() + kSessionKeyRotationTicks;
  s->sessionKeyVersion++;
}

bool RpcBinding::OfferSessionKey(const Key& k, uint32_t version) {
  RpcBindingSecurity* s = BindingSecurity(this);
  if (version < s->sessionKeyVersion) return false;
  if (s->pendingKey != nullptr && KeyCompare(*s->pendingKey, k) == 0) return false;
  s->pendingKey = CopyKey(k);
  return true;
}

void RpcBinding::RetireSessionKeys() {
  RpcBindingSecurity* s = security_;
  if (s == nullptr) return;
  s->peerTicket.reset();
  s->pendingKey.reset();
  s->sessionKeyVersion = 0;
  if (s->sessionKey == nullptr && s->unusedSessionKey == nullptr && s->previousKey == nullptr) {
    return;
  }
  // Freed later, not now: a packet already decrypted with one of them may
  // still be in use by its reader.
  SessionKeyHolder* h = HolderSlab()->Get();
  h->keys[0] = std::move(s->sessionKey);
  h->keys[1] = std::move(s->unusedSessionKey);
  h->keys[2] = std::move(s->previousKey);
  h->tick = RpcTickCount();
  h->next = nullptr;
  if (g_RetiredTail == nullptr) {
    g_RetiredHead = h;
  } else {
    g_RetiredTail->next = h;
  }
  g_RetiredTail = h;
  g_RetiredCount++;
}

void FreeRetiredSessionKeys(uint64_t tick) {
  while (g_RetiredHead != nullptr && g_RetiredHead->tick + kRetiredKeyTicks < tick) {
    SessionKeyHolder* h = g_RetiredHead;
    g_RetiredHead = h->next;
    for (auto& k : h->keys) k.reset();
    h->next = nullptr;
    HolderSlab()->Put(h);
    g_RetiredCount--;
  }
  if (g_RetiredHead == nullptr) g_RetiredTail = nullptr;
}

int RetiredSessionKeyCount() { return g_RetiredCount; }

void RpcBinding::SetPeerTicket(const Ticket& t) {
  RpcBindingSecurity* s = BindingSecurity(this);
  if (s->peerTicket == nullptr) {
    s->peerTicket.reset(new Ticket(t));
  } else {
    *s->peerTicket = t;
  }
}

const Ticket* RpcBinding::PeerTicket() const {
  return security_ != nullptr ? security_->peerTicket.get() : nullptr;
}

uint32_t RpcBinding::SessionKeyVersion() const {
  return security_ != nullptr ? security_->sessionKeyVersion : 0;
}

uint64_t RpcBinding::RotationDueTick() const {
  return security_ != nullptr ? security_->rotationDueTick : 0;
}

}  // namespace fs
}  // namespace vorn
