// Both sides of the authentication handshake (program 4001), and the
// blacklist requests that close the connections of blacklisted users.
#include "fs/rpc/secureserver.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "baseutils/src/cc/security.h"
#include "fs/common/port/userdb.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/dispatch.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/rpc/rpcinternal.h"
#include "fs/rpc/rpcsecurerecords.h"
#include "fs/rpc/rpctrace.h"
#include "fs/rpc/rpcwire.h"
#include "fs/rpc/rpcworkarea.h"
#include "fs/rpc/synccall.h"
#include "fs/server/common/slab.h"

namespace vorn {
namespace fs {

namespace {

// One outgoing handshake.
struct AuthenticationWA {
  RpcBinding* binding = nullptr;
  RpcConnection* conn = nullptr;
  // epoch and connId are copies taken when the handshake starts. OnAuthenticationReply compares
  // them with the live values to recognise an answer that comes too late.
  uint32_t epoch = 0;
  uint32_t connId = 0;
  AuthenticationReq req;
  AuthenticationResp resp;
  RpcWorkArea wa;
  AuthenticationWA* slabNext_ = nullptr;
};

// One incoming handshake.
struct SecureServerWA {
  // Embedded together with both messages, so that what the reply refers to stays valid until
  // FreeSecureServerWA gives back the whole block.
  RpcWorkArea wa;
  AuthenticationReq req;
  AuthenticationResp resp;
  RpcBinding* binding = nullptr;
  RpcCallContext* ctx = nullptr;
  SecureServerWA* slabNext_ = nullptr;
};

Slab<AuthenticationWA>* g_AuthenticationWASlab = nullptr;
Slab<SecureServerWA>* g_SecureServerWASlab = nullptr;

// Creates the slab on first use and without a lock, so first calls from two threads must not
// overlap.
Slab<AuthenticationWA>* AuthSlab() {
  if (g_AuthenticationWASlab == nullptr) {
    g_AuthenticationWASlab = new Slab<AuthenticationWA>("AuthenticationWA");
  }
  return g_AuthenticationWASlab;
}

Slab<SecureServerWA>* ServerSlab() {
  if (g_SecureServerWASlab == nullptr) {
    g_SecureServerWASlab = new Slab<SecureServerWA>("SecureServerWA");
  }
  return g_SecureServerWASlab;
}

// Looks at the length only; a missing key has size 0 and fails like a short one.
bool IsUsableKey(const Key& k) { return k.key().size() == static_cast<size_t>(kKeySizeInBytes); }

// 0, or the error of an authentication response.
int CheckResponse(const AuthenticationWA* a) {
  const AuthenticationResp& r = a->resp;
  if (!r.has_status()) return ErrInvalid;
  if (r.status() != 0) return r.status();
  // Status 0 alone is not success: without both the challenge response and a session key the
  // result is ErrInvalid.
  if (r.has_challenge_response() && r.has_session_key()) {
    // The peer shows that it read the challenge by returning it plus kHandshakeAddend: for
    // challenge 100, only 100 + kHandshakeAddend passes. The check comes before the key is looked
    // at, so a wrong answer gives ErrAccess whatever key came with it.
    if (r.challenge_response() != a->req.challenge() + kHandshakeAddend) return ErrAccess;
    // A key that cannot encrypt would fail every later packet.
    return IsUsableKey(r.session_key()) ? 0 : ErrInvalid;
  }
  return ErrInvalid;
}

// Completion of the request that StartAuthentication queued. It drops outdated answers, stores the
// session key before the binding comes up, and on failure closes the connections that were waiting
// for the handshake. The block goes back to the slab on every path.
void OnAuthenticationReply(void* arg, int32_t status) {
  AuthenticationWA* a = static_cast<AuthenticationWA*>(arg);
  RpcBinding* b = a->binding;
  RpcConnection* c = a->conn;
  // The binding came up again, or another connection finished first: this
  // answer belongs to an earlier attempt.
  if (b->epoch() != a->epoch || (c->connId() != a->connId && b->IsConnected()) ||
      c->state() == RpcConnection::Connected) {
    AuthSlab()->Put(a);
    return;
  }
  int s = status;
  IpPort ipp = b->GetIpPort();
  if (s == 0) {
    s = CheckResponse(a);
    if (s == 0) {
      // Has to come before Put: the key lives in a->resp, and a returned block may be taken by the
      // next handshake.
      b->SetSessionKey(a->resp.session_key());
    } else {
      RPC_TRACE(2, "Authentication to %d.%d.%d.%d:%d failed with %d\n", VORN_IP4(ipp >> 32),
                static_cast<int>(ipp & 0xffff), s);
    }
  }
  AuthSlab()->Put(a);
  if (s == 0 && b->state() == RpcBinding::Authenticating) {
    b->AuthenticationComplete();
    return;
  }
  // The handshake succeeded but the binding is no longer in Authenticating, so there is nothing to
  // bring up and no failure to report.
  if (s == 0) return;
  RPC_TRACE(1, "Authentication to %d.%d.%d.%d:%d failed with %d\n", VORN_IP4(ipp >> 32),
            static_cast<int>(ipp & 0xffff), s);
  // One handshake speaks for the whole binding, so its failure closes each connection still in
  // Authenticating. Connections in other states are left alone.
  for (int i = 0; i < b->numIps(); i++) {
    RpcConnection* conn = &b->peer_[i];
    if (conn->state() == RpcConnection::Authenticating) conn->Close(s);
  }
}

// Runs when the reply is finished with. The block cannot be returned right after SendReply,
// because the work area and response inside it are still in use then.
void FreeSecureServerWA(void* arg, int32_t) {
  ServerSlab()->Put(static_cast<SecureServerWA*>(arg));
}

// Tests the request in a chain where only the last branch sets ok. This function disposes of w: a
// refusal returns it to the slab at once, while an accepted request passes it to SendReply with
// FreeSecureServerWA as the callback.
void HandleAuthenticationReq(SecureServerWA* w, uint32_t len, const char* bytes) {
  RpcBinding* b = w->binding;
  RpcCallContext* ctx = w->ctx;
  // The block may have served an earlier handshake, whose fields must not mix with this one's.
  w->req.Clear();
  w->resp.Clear();
  const RpcCallSecurity* cs = ctx->security;
  // Points into the call context, so it is used only before ctx is handed to SendReply.
  const Ticket* ticket = cs != nullptr && cs->hasTicket ? &cs->ticket : nullptr;
  bool ok = false;
  if (!ParseMessage(&w->req, bytes, len)) {
    RPC_TRACE(1, "SecureServer: Unable to parse authentication request\n");
  } else if (!w->req.has_challenge()) {
    RPC_TRACE(1, "SecureServer: Missing challenge in authentication request\n");
  } else if (ticket == nullptr || !ticket->has_user_creds()) {
    // Encrypted with a key the binding knew, but without a ticket: nobody
    // to authenticate.
    RPC_TRACE(1, "SecureServer: Authentication request without a ticket\n");
  } else if (Security::GetInstance()->IsTicketBlacklisted(*ticket)) {
    IpPort ipp = b->GetIpPort();
    RPC_DIAG("SecureServer: Ticket from %d.%d.%d.%d:%d for %u has been blacklisted",
            VORN_IP4(ipp >> 32), static_cast<int>(ipp & 0xffff), ticket->user_creds().uid());
  } else {
    ok = true;
  }
  if (!ok) {
    w->resp.set_status(ErrInvalid);
    // Refused, not answered: the client reads the rejection as an invalid
    // ticket.
    b->Reject(ctx, RejectAuthFailed, false);
    ServerSlab()->Put(w);
    return;
  }
  w->resp.set_status(0);
  w->resp.set_challenge_response(w->req.challenge() + kHandshakeAddend);
  b->SetPeerTicket(*ticket);
  // Impersonation is allowed to a peer whose ticket carries this server's own uid, or whose call
  // used the cross-cluster key type. Dispatch refreshes uid() just before, so the comparison uses
  // the current identity.
  if (ticket->user_creds().uid() == rpc::SecureServer::Instance()->uid() ||
      ctx->keyType == kCrossClusterKeyType) {
    b->SetAllowImpersonation(true);
  }
  // A binding that already has a session key sends that one again, so a repeated handshake does
  // not change the key under traffic in progress. Otherwise a new key is generated into the
  // response and stored on the binding, which gives both ends the same one.
  const Key* current = b->GetSessionKey();
  if (current != nullptr) {
    *w->resp.mutable_session_key() = *current;
  } else {
    Security::GenerateRandomKey(w->resp.mutable_session_key());
    b->SetSessionKey(w->resp.session_key());
  }
  // Reset also turns encryption on, which matters because this reply carries the session key. It
  // clears the heap flags without freeing, so no heap buffer may be attached at this point.
  w->wa.Reset();
  b->SendReply(ctx, &w->resp, 0, nullptr, &FreeSecureServerWA, w, &w->wa);
}

// ---------------------------------------------------------------------------
// Blacklist requests

struct BlacklistRequest {
  // Serves both hops, to the RPC queue and back; Run reuses it only once the first delivery has
  // happened.
  DispatchItem item;
  uint32_t* uids = nullptr;
  uint64_t* times = nullptr;  // null: a removal
  int count = 0;
  bool replace = false;
  BlacklistDoneFn done = nullptr;
  void* arg = nullptr;
  int srcQid = 0;
  int status = 0;

  static void Run(void* arg, int32_t);
  static void Complete(void* arg, int32_t status);
};

// Copies the arrays, so the caller may reuse its own as soon as the posting function returns. A
// negative count becomes 0. The result is released with FreeRequest, because the arrays come from
// malloc and the struct from new.
BlacklistRequest* NewRequest(const uint32_t* uids, const uint64_t* times, int count) {
  BlacklistRequest* r = new BlacklistRequest();
  r->count = count > 0 ? count : 0;
  // The extra element keeps a count of 0 from asking for zero bytes, for which malloc may return
  // null and look like a lack of memory.
  r->uids = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * (r->count + 1)));
  if (times != nullptr) {
    r->times = static_cast<uint64_t*>(malloc(sizeof(uint64_t) * (r->count + 1)));
  }
  if (r->uids == nullptr || (times != nullptr && r->times == nullptr)) {
    // As `new` above: the entry's boundary guard reports ENOMEM.
    free(r->uids);
    free(r->times);
    delete r;
    throw std::bad_alloc();
  }
  if (r->count > 0) memcpy(r->uids, uids, sizeof(uint32_t) * r->count);
  if (times != nullptr && r->count > 0) memcpy(r->times, times, sizeof(uint64_t) * r->count);
  return r;
}

void FreeRequest(BlacklistRequest* r) {
  free(r->uids);
  free(r->times);
  delete r;
}

// Runs on the RPC queue, as CloseBlacklistedConnections requires. An addition changes the
// blacklist first, so that the scan for connections already sees the new entries, and then travels
// on to Complete. A removal closes nothing and calls nobody back, so it is freed here.
void BlacklistRequest::Run(void* arg, int32_t) {
  BlacklistRequest* r = static_cast<BlacklistRequest*>(arg);
  Security* sec = Security::GetInstance();
  if (r->times == nullptr) {
    sec->RemoveFromBlacklist(r->uids, r->count);
    FreeRequest(r);
    return;
  }
  sec->AddToBlacklist(r->uids, r->times, r->count, r->replace);
  CloseBlacklistedConnections();
  // A poster without a queue of its own (queue 0 has no thread) is
  // answered here, so that the request is freed.
  int q = r->srcQid != 0 ? r->srcQid : GlobalDispatch::CpuQ_Rpc;
  g_Dispatch.Enqueue(q, &BlacklistRequest::Complete, r, 0, nullptr, &r->item);
}

void BlacklistRequest::Complete(void* arg, int32_t status) {
  BlacklistRequest* r = static_cast<BlacklistRequest*>(arg);
  // Callback and argument are copied out because FreeRequest deletes r before the callback runs.
  BlacklistDoneFn done = r->done;
  void* a = r->arg;
  FreeRequest(r);
  if (done != nullptr) done(a, status);
}

void PrintBlacklistError(void*, int status) {
  if (status != 0)
    fprintf(stderr, "Error %d during blacklisting and closing connections\n", status);
}

}  // namespace

// ---------------------------------------------------------------------------
// Client side

void StartAuthentication(RpcBinding* b, RpcConnection* c) {
  AuthenticationWA* a = AuthSlab()->Get();
  a->binding = b;
  a->conn = c;
  a->epoch = b->epoch();
  // Together with the epoch this identifies the attempt, since b and c may have moved on by the
  // time the answer arrives.
  a->connId = c->connId();
  a->req.Clear();
  a->resp.Clear();
  // A new number for each attempt, so that the answer to an earlier one does not match in
  // CheckResponse.
  a->req.set_challenge(Security::GenerateRandomNumber());
  RpcWorkArea& wa = a->wa;
  wa.Reset();
  wa.isAuthRequest_ = true;
  wa.shmId = -1;
  wa.sentFn = nullptr;
  wa.doneFn = &OnAuthenticationReply;
  wa.cbArg = a;
  // Being non-null, it makes IsJavaCall false, so the reply is parsed into a->resp and not
  // delivered raw.
  wa.recvMsg = &a->resp;
  wa.sendMsg = &a->req;
  wa.getdataFn = nullptr;
  wa.javaReplyFn = nullptr;
  wa.programId = static_cast<uint16_t>(ProgramId::SecureServer);
  wa.procId = AuthenticationProc;
  wa.iovlen = 0;
  wa.iov = nullptr;
  wa.binding = b;
  wa.moreToRead = 0;
  wa.callContext = nullptr;
  wa.onWheel_ = false;
  wa.status = 0;
  wa.timeout = g_RpcTryTimeout.load(std::memory_order_relaxed);
  // The completion comes back to the calling queue, so the block is taken from and returned to the
  // slab on the same queue.
  wa.srcCpuQid = GlobalDispatch::GetMyQid();
  b->QueueRequest(&wa);
}

// Moves every connection in Authenticating to Connected. With three of them, the first is kept for
// ConnectionUp and ipsConnected_ grows by two here.
void RpcBinding::AuthenticationComplete() {
  IpPort ipp = GetIpPort();
  RPC_TRACE(1, "Authentication complete for %d.%d.%d.%d:%d\n", VORN_IP4(ipp >> 32),
            static_cast<int>(ipp & 0xffff));
  RpcConnection* kept = nullptr;
  for (int i = 0; i < numIps_; i++) {
    RpcConnection* c = &peer_[i];
    if (c->connectState_ != RpcConnection::Authenticating) continue;
    c->connectState_ = RpcConnection::Connected;
    if (kept == nullptr) {
      kept = c;
    } else {
      ipsConnected_++;
    }
  }
  assert(kept && "conn");
  // Called after the loop, so that it finds the states of all the binding's connections already
  // settled.
  ConnectionUp(kept);
}

// ---------------------------------------------------------------------------
// Blacklisting

void BlacklistAndCloseConnectionsAsync(const uint32_t* uids, const uint64_t* times, int count,
                                       bool replace, BlacklistDoneFn done, void* arg) {
  if (!RpcStarted()) {
    // No RPC thread: no connection to close, and nobody to hand the change
    // to.
    Security::GetInstance()->AddToBlacklist(uids, times, count, replace);
    // Here the callback runs on the caller's thread before this function returns; on the queued
    // path it runs later, from a queue.
    if (done != nullptr) done(arg, 0);
    return;
  }
  static const uint64_t kNoTimes[1] = {0};
  BlacklistRequest* r = NewRequest(uids, times != nullptr ? times : kNoTimes, count);
  r->replace = replace;
  r->done = done;
  r->arg = arg;
  // Fills r->srcQid, which Run reads to find the way back. From here on the request belongs to the
  // RPC queue and may already be freed, so it must not be touched again.
  g_Dispatch.EnqueueWithSrc(GlobalDispatch::CpuQ_Rpc, &r->srcQid, &BlacklistRequest::Run, r, 0,
                            nullptr, &r->item);
}

void BlacklistAndCloseConnections(const uint32_t* uids, const uint64_t* times, int count,
                                  bool replace) {
  // A count of 0 is accepted even with null arrays, so an empty list can be posted, with or
  // without replace.
  if (count < 0 || (count > 0 && (uids == nullptr || times == nullptr))) {
    PrintBlacklistError(nullptr, ErrInvalid);
    return;
  }
  BlacklistAndCloseConnectionsAsync(uids, times, count, replace, &PrintBlacklistError, nullptr);
}

void RemoveFromBlacklist(const uint32_t* uids, int count) {
  if (count <= 0 || uids == nullptr) return;
  if (!RpcStarted()) {
    Security::GetInstance()->RemoveFromBlacklist(uids, count);
    return;
  }
  BlacklistRequest* r = NewRequest(uids, nullptr, count);
  // done stays null and a removal never reaches Complete, so the caller gets no notice of when the
  // change takes effect.
  g_Dispatch.EnqueueWithSrc(GlobalDispatch::CpuQ_Rpc, &r->srcQid, &BlacklistRequest::Run, r, 0,
                            nullptr, &r->item);
}

void BlacklistAndCloseConnectionsNow(const uint32_t* uids, const uint64_t* times, int count,
                                     bool replace) {
  // The variant for code already on the RPC thread: the list is changed and the connections closed
  // before it returns. Bad arguments are dropped without a message.
  assert(GlobalDispatch::GetMyQid() == GlobalDispatch::CpuQ_Rpc &&
         "g_Dispatch.GetMyQid() == GlobalDispatch::CpuQ_Rpc");
  if (count < 0 || (count > 0 && (uids == nullptr || times == nullptr))) return;
  Security::GetInstance()->AddToBlacklist(uids, times, count, replace);
  CloseBlacklistedConnections();
}

bool GetCallerCredentials(const RpcCallContext* ctx, CredentialsMsg* out) {
  const RpcCallSecurity* cs = ctx->security;
  // On false, *out is left untouched.
  if (cs == nullptr || !cs->hasCreds) return false;
  *out = cs->creds;
  return true;
}

int CloseBlacklistedConnections() {
  assert(GlobalDispatch::GetMyQid() == GlobalDispatch::CpuQ_Rpc &&
         "g_Dispatch.GetMyQid() == GlobalDispatch::CpuQ_Rpc");
  Security* sec = Security::GetInstance();
  std::vector<RpcConnection*> all;
  CollectSocketConnections(&all);
  // Connections are picked first and closed in a second pass, so that closing does not disturb the
  // search. One whose binding has no peer ticket is not picked.
  std::vector<RpcConnection*> found;
  for (RpcConnection* c : all) {
    const Ticket* t = c->binding()->PeerTicket();
    if (t != nullptr && sec->IsTicketBlacklisted(*t)) found.push_back(c);
  }
  int closed = 0;
  for (RpcConnection* c : found) {
    // An earlier close of the same binding may have let go of the ticket.
    const Ticket* t = c->binding()->PeerTicket();
    // A connection without a socket has nothing left to close and is not counted in the result.
    if (c->sock() < 0) continue;
    IpPort ipp = c->binding()->GetIpPort();
    RPC_TRACE(2,
              "Closing connection to %d.%d.%d.%d:%d for uid %u because the ticket is blacklisted\n",
              VORN_IP4(ipp >> 32), static_cast<int>(ipp & 0xffff),
              t != nullptr ? t->user_creds().uid() : 0u);
    c->Close(ErrTicketBlacklisted);
    closed++;
  }
  return closed;
}

// ---------------------------------------------------------------------------
// Server side

namespace rpc {

SecureServer* SecureServer::Instance() {
  // Created once, on first use, and never deleted, so it stays valid during process exit.
  static SecureServer* server = new SecureServer();
  return server;
}

SecureServer::SecureServer() : RpcProgram(ProgramId::SecureServer), uid_(port::GetUid()) {}

int SecureServer::Dispatch(RpcBinding* binding, RpcCallContext* ctx, uint16_t proc, uint32_t len,
                           const char* bytes) {
  if (proc != AuthenticationProc) {
    // The return value is 0 here as well as after a handshake: the peer learns the outcome from
    // the reject or the reply.
    binding->RejectCall(ctx);
    return 0;
  }
  // The identity may have been configured after the program was made.
  uid_ = port::GetUid();
  SecureServerWA* w = ServerSlab()->Get();
  w->binding = binding;
  w->ctx = ctx;
  // Takes over w, which may be back in the slab when the call returns.
  HandleAuthenticationReq(w, len, bytes);
  return 0;
}

}  // namespace rpc
}  // namespace fs
}  // namespace vorn
