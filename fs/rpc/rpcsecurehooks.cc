// The secure transport's side of the security seam: tickets of bindings,
// the choice of keys, encryption of outgoing headers and bodies, and the
// receive checks of encrypted messages (ticket, header, body, replays).
// RPC thread, but for the ticket load of CreateBinding.
#include <cassert>
#include <cstdio>
#include <cstring>

#include "baseutils/src/cc/security.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/dispatch.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/rpc/rpcheader.pb.h"
#include "fs/rpc/rpcsecurerecords.h"
#include "fs/rpc/rpcsecurity.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpctimer.h"
#include "fs/rpc/rpctrace.h"
#include "fs/rpc/rpcwire.h"
#include "fs/rpc/secureserver.h"

namespace vorn {
namespace fs {

namespace {

using KeyChoice = RpcSecurityHooks::KeyChoice;

// Supplies the security half of the RPC transport: it finds the ticket of a binding, encrypts
// outgoing headers and bodies, and checks encrypted messages as they arrive. A message that
// carries a ticket is opened with the user key inside that ticket; one without is opened with the
// keys of the binding behind its socket. CheckHeader has to run before CheckBody, which relies on
// the ticket, connection and flags left in the call context. Session keys belong to the binding,
// and the code here only decides when an offered or alternate key takes over.
const Key* ChooseKey(const RpcBinding* b, KeyChoice k) {
  switch (k) {
    case KeyChoice::kSessionKey:
      return b->GetSessionKey();
    case KeyChoice::kTicketUserKey:
      return b->GetTicketUserKey();
    // A peer ticket without a user key yields null, so callers see a missing key and not an empty
    // one.
    case KeyChoice::kPeerTicketUserKey: {
      const Ticket* t = b->PeerTicket();
      return t != nullptr && t->has_user_key() ? &t->user_key() : nullptr;
    }
  }
  return nullptr;
}

// Decrypts a blob of n bytes into out (room for n - 32). Returns the
// plaintext length or -1.
int DecryptBlob(const Key& key, const uint8_t* in, uint32_t n, uint8_t* out, uint32_t room) {
  int len = 0;
  // Failure becomes -1 because 0 is a possible plaintext length. By the sizes above, a blob of 132
  // bytes needs room for 100.
  if (Security::Decrypt(key, in, static_cast<int>(n), out, static_cast<int>(room), &len) != 0) {
    return -1;
  }
  return len;
}

// Both header paths parse with ParsePartialFromArray, which accepts a message with required fields
// missing, so presence is judged here. The connection id is not part of this check; IsReplay
// demands it for encrypted requests.
bool HeaderFieldsPresent(const RpcHeader& h) {
  return h.has_version() && h.version() == 1 && h.has_epoch() && h.has_is_request() &&
         h.has_seq() && h.has_callid() && h.has_prog_proc();
}

// Declares no fields: what it remembers sits in the security records of bindings and calls, so a
// single instance can serve them all.
class SecureTransportHooks : public RpcSecurityHooks {
 public:
  bool IsSecurityEnabled(const char* cluster) override {
    return Security::GetInstance()->IsSecurityEnabled(cluster);
  }

  // Fills in a ticket only where there is none. A failed lookup is silent and leaves the binding
  // without one, so HasTicket can try again later. It takes no lock itself; HasTicket holds
  // g_BindingHashMutex around the call.
  void LoadTicket(RpcBinding* b) override {
    if (b->clusterName_ == nullptr) return;
    RpcBindingSecurity* s = BindingSecurity(b);
    if (s->ticket != nullptr) return;
    std::unique_ptr<TicketAndKey> tk(new TicketAndKey());
    if (Security::GetInstance()->GetTicketAndKeyForCluster(b->keyType_, b->clusterName_,
                                                           tk.get()) == 0) {
      s->ticket = std::move(tk);
    }
  }

  // Unlike LoadTicket, this replaces a ticket the binding already has. If the lookup fails, the
  // old ticket stays.
  void RefreshTicket(RpcBinding* b) override {
    if (b->clusterName_ == nullptr) return;
    Security* sec = Security::GetInstance();
    // A binding connects again after its ticket was refused or its
    // connections closed: a ticket the user renewed into the default ticket
    // file since is taken now. The binding is idle here, so no handshake
    // of it still uses the ticket it holds.
    sec->RefreshDefaultTicketFile();
    std::unique_ptr<TicketAndKey> tk(new TicketAndKey());
    if (sec->GetTicketAndKeyForCluster(b->keyType_, b->clusterName_, tk.get()) != 0) {
      return;
    }
    // The lookup is finished before the mutex is taken, so the lock covers just the comparison and
    // the swap.
    port::MutexLock l(&g_BindingHashMutex);
    RpcBindingSecurity* s = BindingSecurity(b);
    // Equal encrypted bytes mean the same ticket. Keeping the object then leaves pointers handed
    // out by GetTicketBlob valid; the move below frees the old ticket and ends them.
    if (s->ticket != nullptr && s->ticket->encrypted_ticket() == tk->encrypted_ticket()) return;
    s->ticket = std::move(tk);
  }

  bool HasTicket(RpcBinding* b) override {
    const RpcBindingSecurity* s = FindBindingSecurity(b);
    if (s != nullptr && s->ticket != nullptr) return true;
    // The ticket may have been stored after the binding was made (a
    // server ticket fetched or loaded meanwhile): look again.
    if (b->clusterName_ == nullptr || GlobalDispatch::GetMyQid() != GlobalDispatch::CpuQ_Rpc) {
      // Away from the RPC queue the answer rests on what is already loaded, without a new lookup.
      return false;
    }
    port::MutexLock l(&g_BindingHashMutex);
    LoadTicket(b);
    s = FindBindingSecurity(b);
    return s != nullptr && s->ticket != nullptr;
  }

  bool HasKey(const RpcBinding* b, KeyChoice k) override { return ChooseKey(b, k) != nullptr; }

  // Hands out a pointer into the ticket's own string, not a copy, so it must not be kept across a
  // RefreshTicket. Without a ticket the result is null and length 0.
  void GetTicketBlob(const RpcBinding* b, const uint8_t** p, size_t* n) override {
    const RpcBindingSecurity* s = FindBindingSecurity(b);
    if (s == nullptr || s->ticket == nullptr) {
      *p = nullptr;
      *n = 0;
      return;
    }
    const std::string& blob = s->ticket->encrypted_ticket();
    *p = reinterpret_cast<const uint8_t*>(blob.data());
    *n = blob.size();
  }

  // The caller provides n + kEncryptionOverHeadBytes bytes at out. The key is checked before the
  // length, so a missing key is reported even for empty input.
  int Encrypt(const RpcBinding* b, KeyChoice k, const uint8_t* in, size_t n,
              uint8_t* out) override {
    const Key* key = ChooseKey(b, k);
    if (key == nullptr) return ErrNoTicket;
    // Empty input produces no blob at all, not one made of overhead alone. CheckBody mirrors this
    // by accepting a body of length 0 without decrypting.
    if (n == 0) return 0;
    if (n > static_cast<size_t>(kMaxPlainTextBytes)) return ErrInvalid;
    int len = 0;
    int rc = Security::Encrypt(*key, in, static_cast<int>(n), out,
                               static_cast<int>(n) + kEncryptionOverHeadBytes, &len);
    if (rc != 0) return rc;
    // Room was reserved for exactly this length, so any other length is an error even though the
    // encryption reported success.
    return len == static_cast<int>(n) + kEncryptionOverHeadBytes ? 0 : 22;
  }

  // Returns 0 or a negated error code, unlike Encrypt, whose codes are not negated. A request may
  // carry the current session key; a reply may carry the offer of the next one.
  int FillHeader(RpcBinding* b, RpcHeader* hdr, bool isRequest, bool includeSessionKey,
                 bool encrypt) override {
    if (isRequest) {
      const Key* k = b->GetSessionKey();
      if (includeSessionKey && k != nullptr) *hdr->mutable_session_key() = *k;
      return 0;
    }
    // An offer goes only into an encrypted reply, since the new key would otherwise travel in the
    // clear.
    if (!encrypt || !b->RotationDue()) return 0;
    const Ticket* peer = b->PeerTicket();
    // An expired ticket must not gain a fresh session key. In the tests a ticket with 100 seconds
    // left meets a clock moved on by 200000 ms: the reply due to offer a key fails here and the
    // binding closes.
    if (peer != nullptr && Security::IsTicketExpired(*peer)) {
      IpPort ipp = b->GetIpPort();
      RPC_TRACE(1,
                "Closing the binding %d.%d.%d.%d:%d as ticket obtained for user %d got expired\n",
                VORN_IP4(ipp >> 32), static_cast<int>(ipp & 0xffff),
                static_cast<int>(peer->user_creds().uid()));
      return -ErrTicketExpired;
    }
    // A true result from RotationDue is taken to mean that the record and its pendingKey exist.
    const RpcBindingSecurity* s = FindBindingSecurity(b);
    *hdr->mutable_new_session_key() = *s->pendingKey;
    hdr->set_session_key_version(s->sessionKeyVersion);
    return 0;
  }

  void TakeSessionKeyOffer(RpcBinding* b, const RpcHeader& h) override {
    if (!h.has_new_session_key() || !h.has_session_key_version()) return;
    // A key that cannot encrypt would fail every later packet: ignored.
    if (h.new_session_key().key().size() != static_cast<size_t>(kKeySizeInBytes)) return;
    // The binding may turn the offer down, and then the keys stay as they are.
    if (!b->OfferSessionKey(h.new_session_key(), h.session_key_version())) return;
    IpPort ipp = b->GetIpPort();
    RPC_TRACE(3, "Got new session key, changing session key for %d.%d.%d.%d:%d\n",
              VORN_IP4(ipp >> 32), static_cast<int>(ipp & 0xffff));
    // This side switches at once, so its next request is under the new key. The peer follows when
    // that request opens with its alternate key in CheckHeader.
    b->RotateSessionKey();
  }

  void SetCallerCredentials(RpcCallContext* ctx, RpcBinding* b) override {
    // Both flags are cleared before the ticket is looked at, so a context that served another
    // caller cannot keep those credentials when this peer has none.
    ctx->hasCallerCreds = false;
    const Ticket* t = b->PeerTicket();
    if (ctx->security != nullptr) ctx->security->hasCreds = false;
    if (t == nullptr || !t->has_user_creds()) return;
    RpcCallSecurity* cs = CallSecurity(ctx);
    cs->creds = t->user_creds();
    cs->hasCreds = true;
    ctx->hasCallerCreds = true;
  }

  bool GetCallerCredentials(const RpcCallContext* ctx, CredentialsMsg* out) override {
    // The qualifier selects the free function; an unqualified call would find this member and
    // recurse.
    return fs::GetCallerCredentials(ctx, out);
  }

  bool CheckHeader(RpcServer* srv, RpcCallContext* ctx, int sock) override;
  bool CheckBody(RpcServer* srv, RpcCallContext* ctx, int sock, uint16_t listenPort) override;
  bool IsReplay(RpcCallContext* ctx) override;

  void StartAuthentication(RpcBinding* b, RpcConnection* c) override {
    fs::StartAuthentication(b, c);
  }
  void ForgetSessionKeys(RpcBinding* b) override { b->RetireSessionKeys(); }

  void FreeBindingSecurity(RpcBindingSecurity* s) override { delete s; }
  // Only the flags are reset. The old ticket and credentials stay in memory, so they must be read
  // only when their flag is set.
  void ClearCallSecurity(RpcCallSecurity* s) override {
    s->hasTicket = false;
    s->hasCreds = false;
  }
};

// Refuses the message's ticket (the message is dropped and answered with a
// rejection of reason 3).
bool Refuse(RpcCallContext* ctx) {
  // The flag sets a refused ticket apart from other failures, which return a plain false.
  ctx->ticketRefused = true;
  return false;
}

bool SecureTransportHooks::CheckHeader(RpcServer*, RpcCallContext* ctx, int sock) {
  RpcHeader& hdr = ctx->header;
  // The buffer starts with the ticket, if there is one, and the encrypted header follows it
  // directly.
  const uint8_t* blob = ctx->buf + ctx->ticketLen;
  uint32_t room = static_cast<uint32_t>(Security::GetDecryptedSize(ctx->hdrLen));
  // Room is computed from hdrLen, so hdrLen must already be bounded such that the decrypted header
  // fits here.
  uint8_t plain[kMaxHdrLen];
  if (ctx->ticketLen > 0) {
    Security* sec = Security::GetInstance();
    RpcCallSecurity* cs = CallSecurity(ctx);
    Ticket* t = &cs->ticket;
    t->Clear();
    // The ticket has to be opened first, because the key for the header is inside it.
    if (sec->DecryptTicket(ctx->buf, static_cast<int>(ctx->ticketLen), t) != 0) {
      RPC_TRACE(2, "Unable to decrypt server ticket from %d using server key\n", sock);
      return Refuse(ctx);
    }
    if (!t->has_user_creds()) {
      RPC_TRACE(2, "Ticket from %d does not have user credentials. Invalid ticket\n", sock);
      return Refuse(ctx);
    }
    if (!t->user_creds().has_uid()) {
      RPC_TRACE(2, "Ticket from %d does not have uid. Invalid ticket\n", sock);
      return Refuse(ctx);
    }
    // At least one group id is required; the tests expect a ticket with an empty list to end in
    // ErrInvalidTicket.
    if (t->user_creds().gids_size() == 0) return Refuse(ctx);
    if (!t->has_user_key()) {
      RPC_TRACE(2, "Ticket from %d does not have user key. Invalid ticket\n", sock);
      return Refuse(ctx);
    }
    // Set only once credentials and user key are known to be present, because CheckBody uses the
    // ticket's key on the strength of this flag.
    cs->hasTicket = true;
    int keyType = 0;
    if (Security::GetTicketKeyType(ctx->buf, static_cast<int>(ctx->ticketLen), &keyType) != 0) {
      RPC_TRACE(2, "Unable to get key type.\n");
      return Refuse(ctx);
    }
    ctx->keyType = keyType;
    // Opening the header shows that the sender holds the user key and has not merely copied a
    // ticket.
    int n = DecryptBlob(t->user_key(), blob, ctx->hdrLen, plain, room);
    if (n < 0) {
      RPC_TRACE(2, "Unable to decrypt packet data from %d using user key\n", sock);
      return Refuse(ctx);
    }
    if (!hdr.ParsePartialFromArray(plain, n)) {
      RPC_TRACE(2, "Unable to parse decrypted hdr from %d\n", sock);
      return Refuse(ctx);
    }
  } else {
    // With no ticket in the message, the socket is the only way to find the right keys.
    RpcConnection* conn = FindConnectionBySocket(sock);
    if (conn == nullptr) {
      RPC_TRACE(2, "Packet came with session key. However, the connection (%d) is not known\n",
                sock);
      return false;
    }
    ctx->conn = conn;
    RpcBinding* b = conn->binding();
    const Key* key = b->GetSessionKey();
    bool usedSessionKey = key != nullptr;
    // Until the handshake has delivered a session key, replies come under the user key of this
    // side's own ticket.
    if (key == nullptr) key = b->GetTicketUserKey();
    int n = key != nullptr ? DecryptBlob(*key, blob, ctx->hdrLen, plain, room) : -1;
    if (n < 0) {
      // After offering a key this side still uses the old one, so the peer's first message under
      // the new key fails above and opens here.
      const Key* alt = b->GetAlternateSessionKey();
      if (alt != nullptr) n = DecryptBlob(*alt, blob, ctx->hdrLen, plain, room);
      if (n >= 0) {
        IpPort ipp = b->GetIpPort();
        RPC_TRACE(3, "Changing session key for %d.%d.%d.%d:%d\n", VORN_IP4(ipp >> 32),
                  static_cast<int>(ipp & 0xffff));
        // Rotation waits for a successful decryption, so a garbled packet cannot change the keys.
        b->RotateSessionKey();
        usedSessionKey = true;
      }
    }
    if (n < 0) {
      RPC_TRACE(2,
                "Unable to decrypt packet data using session key. Packet from %x:%d appears to be "
                "tampered\n",
                conn->ip(), b->port());
      return false;
    }
    if (!hdr.ParsePartialFromArray(plain, n)) {
      RPC_TRACE(2, "Unable to parse decrypted hdr from %x:%d\n", conn->ip(), b->port());
      return false;
    }
    ctx->decryptedWithSessionKey = usedSessionKey;
  }
  if (!HeaderFieldsPresent(hdr)) {
    RPC_TRACE(2, "Rpc header is incorrect\n");
    return false;
  }
  // The program is in the upper 16 bits and the procedure in the lower. The handshake in the tests
  // has (4001 << 16) | 1 = 262209537, and shifting right by 16 gives back 4001.
  if (hdr.is_request() && (hdr.prog_proc() >> 16) == ProgramId::SecureServer) {
    ctx->isAuthRequest = true;
  }
  if (ctx->decryptedWithSessionKey && ctx->conn != nullptr) {
    // A handshake is never made under a session key: whoever holds one
    // has no need of it.
    if (ctx->isAuthRequest) return false;
    // A message under the session key proves that the peer has received it, which completes the
    // handshake.
    ctx->conn->AuthenticationDone();
  }
  return true;
}

bool SecureTransportHooks::CheckBody(RpcServer* srv, RpcCallContext* ctx, int sock,
                                     uint16_t listenPort) {
  const RpcHeader& hdr = ctx->header;
  const Key* key = nullptr;
  // Stays null unless the alternate session key may be tried on the body further down.
  RpcBinding* b = nullptr;
  if (ctx->ticketLen > 0) {
    const RpcCallSecurity* cs = ctx->security;
    const Ticket* t = cs != nullptr && cs->hasTicket ? &cs->ticket : nullptr;
    if (t == nullptr) return false;
    key = &t->user_key();
    // A handshake request comes before any session key exists, so there is none to compare.
    if (!ctx->isAuthRequest) {
      RpcConnection* conn = srv->GetContextBinding(ctx, sock, listenPort);
      if (conn != nullptr) {
        b = conn->binding();
        IpPort ipp = b->GetIpPort();
        const Key* current = b->GetSessionKey();
        if (!hdr.has_session_key()) {
          RPC_TRACE(2,
                    "Peer %d.%d.%d.%d:%d did not include session key in the header. Closing "
                    "connection\n",
                    VORN_IP4(ipp >> 32), static_cast<int>(ipp & 0xffff));
          return false;
        }
        if (current == nullptr) {
          // Also on a binding that is up: its key cannot be missing, and a
          // peer's packet must not stop the process if it is.
          RPC_TRACE(2,
                    "Peer %d.%d.%d.%d:%d sent a request using session key and the session key is "
                    "not known. Closing connection\n",
                    VORN_IP4(ipp >> 32), static_cast<int>(ipp & 0xffff));
          return false;
        }
        // The header was sealed with the ticket's user key, so the session key inside it ties this
        // request to the session already set up.
        if (KeyCompare(*current, hdr.session_key()) != 0) {
          RPC_TRACE(2, "Peer %d.%d.%d.%d:%d sent an invalid session key. Closing connection\n",
                    VORN_IP4(ipp >> 32), static_cast<int>(ipp & 0xffff));
          return false;
        }
        ctx->decryptedWithSessionKey = true;
        b = nullptr;  // the body is under the ticket's key: no alternate
      }
    }
  } else {
    RpcConnection* conn = ctx->conn != nullptr ? ctx->conn : FindConnectionBySocket(sock);
    if (conn == nullptr) {
      RPC_TRACE(2, "Packet came with session key. However, the connection is not known\n");
      return false;
    }
    b = conn->binding();
    // If CheckHeader has just rotated the keys, this is already the new key and the body opens at
    // the first attempt.
    key = b->GetSessionKey();
    if (key == nullptr) key = b->GetTicketUserKey();
  }
  if (ctx->reqLen == 0) {
    ctx->bodyLen = 0;
    return true;
  }
  uint32_t room = static_cast<uint32_t>(Security::GetDecryptedSize(static_cast<int>(ctx->reqLen)));
  if (!ctx->AllocBodyBuffer(room)) return false;
  // The body still points at the ciphertext here; it is moved to the plaintext buffer only after
  // decryption succeeds.
  const uint8_t* blob = reinterpret_cast<const uint8_t*>(ctx->body);
  int n = key != nullptr ? DecryptBlob(*key, blob, ctx->reqLen, ctx->bodyBuf, room) : -1;
  if (n < 0 && b != nullptr) {
    const Key* alt = b->GetAlternateSessionKey();
    if (alt != nullptr) n = DecryptBlob(*alt, blob, ctx->reqLen, ctx->bodyBuf, room);
    if (n >= 0) {
      IpPort ipp = b->GetIpPort();
      RPC_TRACE(3, "Changing session key for %d.%d.%d.%d:%d\n", VORN_IP4(ipp >> 32),
                static_cast<int>(ipp & 0xffff));
      b->RotateSessionKey();
    }
  }
  if (n < 0) {
    RPC_TRACE(2, "Unable to decrypt message for prog %d, proc %d\n",
              static_cast<int>(hdr.prog_proc() >> 16), static_cast<int>(hdr.prog_proc() & 0xffff));
    return false;
  }
  ctx->body = reinterpret_cast<const char*>(ctx->bodyBuf);
  ctx->bodyLen = static_cast<uint32_t>(n);
  return true;
}

// True means the request must not be run. The first request fixes the connection id of its
// connection; later ones must repeat it, and sequence numbers must rise.
bool SecureTransportHooks::IsReplay(RpcCallContext* ctx) {
  if (!ctx->encrypted || !ctx->isRequest) return false;
  const RpcHeader& h = ctx->header;
  if (!h.has_conn_id()) {
    RPC_TRACE(2, "Connection id missing in Rpc header from %d\n", ctx->sock);
    return true;
  }
  RpcConnection* c = ctx->conn;
  // With no connection there is no history to compare against, so the request counts as a replay.
  if (c == nullptr) return true;
  if (c->peerConnIdRecorded_) {
    if (c->peerConnId_ != h.conn_id()) {
      RPC_TRACE(2, "Connection id is incorrect in Rpc header, expected %u, got %u\n",
                c->peerConnId_, h.conn_id());
      return true;
    }
  } else {
    RpcBinding* b = c->binding();
    // An id already recorded on another connection of this binding suggests that recorded traffic
    // is being sent over a new connection.
    for (int i = 0; i < b->numIps(); i++) {
      const RpcConnection* o = &b->peer_[i];
      if (o == c || !o->peerConnIdRecorded_ || o->peerConnId_ != h.conn_id()) continue;
      RPC_TRACE(2,
                "Connection from %x has a connection id that matches the connection id of another "
                "known connection %x. This indicates a replay attack\n",
                c->ip(), o->ip());
      return true;
    }
    c->peerConnId_ = h.conn_id();
    c->peerConnIdRecorded_ = true;
  }
  // Strictly greater, so gaps pass but repeats do not: after 5 and 6, a second 6 fails and leaves
  // the highest value at 6.
  if (h.seq() > c->highestSeqRecd_) {
    c->highestSeqRecd_ = h.seq();
    return false;
  }
  RPC_TRACE(2, "Sequence number of request went back in time, last seen %lld, got %lld\n",
            static_cast<long long>(c->highestSeqRecd_), static_cast<long long>(h.seq()));
  return true;
}

// Hands fn(arg) to the RPC queue for the security object.
struct PostedCall {
  // Embedded so that queueing needs no second allocation; the whole object must therefore live
  // until RunPosted deletes it.
  DispatchItem item;
  void (*fn)(void*);
  void* arg;
};

void RunPosted(void* p, int32_t) {
  PostedCall* c = static_cast<PostedCall*>(p);
  c->fn(c->arg);
  delete c;
}

// The PostedCall passes to the queue and is freed after fn has run. What arg points to remains the
// business of fn and the caller.
bool PostToRpcQueue(void (*fn)(void*), void* arg) {
  PostedCall* c = new PostedCall{DispatchItem(), fn, arg};
  g_Dispatch.Enqueue(GlobalDispatch::CpuQ_Rpc, &RunPosted, c, 0, nullptr, &c->item);
  return true;
}

}  // namespace

RpcSecurityHooks* DefaultRpcSecurityHooks() {
  // Created on first use and never deleted here, so the hooks stay usable while the process shuts
  // down.
  static SecureTransportHooks* hooks = new SecureTransportHooks();
  return hooks;
}

void StartRpcSecurity() {
  static bool started = false;
  // Repeated calls do nothing, which keeps the tick listener from being registered twice.
  if (started) return;
  started = true;
  // Retired keys are freed by ticks, not when their connection closes. In the tests a retired key
  // is still counted after 900 ticks and gone after one more.
  AddRpcTickListener(&FreeRetiredSessionKeys);
  Security::SetRpcQueuePoster(&PostToRpcQueue);
}

}  // namespace fs
}  // namespace vorn
