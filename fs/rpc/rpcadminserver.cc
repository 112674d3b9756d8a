/*
 * Answers the three administrative calls of the RPC layer on its own server thread. Dispatch gives
 * an accepted call its own heap record holding the request, reply and send work area, and the
 * chosen handler parses the request, checks the caller where needed and fills in the reply. The
 * handlers finish through Send, whose completion callback Done frees the record, so no handler
 * touches it afterwards. The calls share one stored listing: the first query builds it, later page
 * requests read it, and a timer clears it.
 */
#include "fs/rpc/rpcadminserver.h"

#include <cstdio>
#include <vector>

#include "fs/common/port/userdb.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcinternal.h"
#include "fs/rpc/rpcpeeruser.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpctrace.h"
#include "fs/rpc/rpcwire.h"
#include "fs/rpc/rpcworkarea.h"
#include "fs/rpc/secureserver.h"

namespace vorn {
namespace fs {

// Reports the low 14 bits only: a stored 0x4005 reads back as 5.
int RpcServer::GetTraceLevel() {
  return static_cast<int>(g_RpcTraceLevel.load(std::memory_order_relaxed) & 0x3FFF);
}

// A negative level is refused and changes nothing. Bits above the low 14 are dropped, so a request
// for 0x4005 sets 5.
bool RpcServer::SetTraceLevel(int level) {
  if (level < 0) return false;
  SetRpcTraceLevel(static_cast<uint32_t>(level) & 0x3FFF);
  return true;
}

// With 2500 entries, start 0 gives entries 0 to 999 and next_index 1000, and start 2000 computes
// end 3000, which is cut to 2500 with has_more false. A start at or past the end gives an empty
// page, which also covers an empty listing.
void CopyListingPage(const QueryBindingsResponse& listing, int start, QueryBindingsResponse* out) {
  int n = listing.connections_size();
  if (start < 0) start = 0;
  if (start >= n) {
    out->set_has_more(false);
    return;
  }
  int end = start + kAdminPageSize;
  if (end < n) {
    out->set_has_more(true);
    out->set_next_index(end);
  } else {
    out->set_has_more(false);
    end = n;
  }
  for (int i = start; i < end; i++) *out->add_connections() = listing.connections(i);
}

namespace rpc {

namespace {

// Whether the caller may change something (or list the connections):
// calls from within the process; on a secure binding a caller that
// authenticated as this process's user; on any other binding only a caller
// on this host running as this process's user, so that no peer elsewhere
// can change the level or close this process's connections.
bool MayChange(RpcBinding* b, RpcCallContext* ctx) {
  if (b->state() == RpcBinding::Loopback) return true;
  if (b->IsSecure()) {
    CredentialsMsg creds;
    // The presence test comes before the comparison, so a missing uid cannot match through its
    // default value.
    return GetCallerCredentials(ctx, &creds) && creds.has_uid() && creds.uid() == port::GetUid();
  }
  return ctx->conn != nullptr && PeerIsLocalSameUser(ctx->conn->sock());
}

}  // namespace

// State of one call. It owns the reply message until Done runs, so the reply outlives the handler
// that filled it in.
struct RpcAdminServer::RpcAdminWA {
  RpcBinding* binding = nullptr;
  RpcCallContext* ctx = nullptr;
  RpcTraceRequest traceReq;
  QueryBindingsRequest queryReq;
  RemoveBindingRequest removeReq;
  RpcTraceResponse traceResp;
  QueryBindingsResponse queryResp;
  RemoveBindingResponse removeResp;
  RpcWorkArea wa;
};

RpcAdminServer* RpcAdminServer::Instance() {
  static RpcAdminServer* server = new RpcAdminServer();
  return server;
}

RpcAdminServer::RpcAdminServer() : RpcProgram(ProgramId::RpcAdminServer) {}

int RpcAdminServer::Dispatch(RpcBinding* binding, RpcCallContext* ctx, uint16_t proc, uint32_t len,
                             const char* bytes) {
  // The switch below sends whatever is not procedure 1 or 2 to the remove handler, so this range
  // check is what keeps unknown numbers out of it.
  if (proc < RpcTraceProc || proc > RemoveBindingProc) {
    RPC_DIAG("rpcadmin: Got a request for proc %d", proc);
    binding->RejectCall(ctx);
    return 0;
  }
  RpcAdminWA* w = new RpcAdminWA();
  w->binding = binding;
  w->ctx = ctx;
  switch (proc) {
    case RpcTraceProc:
      DoTrace(w, len, bytes);
      break;
    case QueryBindingsProc:
      DoQueryBindings(w, len, bytes);
      break;
    default:
      DoRemoveBinding(w, len, bytes);
      break;
  }
  return 0;
}

void RpcAdminServer::Done(void* arg, int32_t) { delete static_cast<RpcAdminWA*>(arg); }

// Hands the record over to the send: Done deletes it, so a caller must return without reading w
// again.
void RpcAdminServer::Send(RpcAdminWA* w, const google::protobuf::MessageLite* reply) {
  w->wa.Reset();
  w->binding->SendReply(w->ctx, reply, 0, nullptr, &RpcAdminServer::Done, w, &w->wa);
}

void RpcAdminServer::DoTrace(RpcAdminWA* w, uint32_t len, const char* bytes) {
  RpcTraceResponse& r = w->traceResp;
  if (!ParseMessage(&w->traceReq, bytes, len)) {
    if (RpcServer::TraceOn(1))
      fprintf(stderr, "rpcadmin: Unable to parse trace level proc request\n");
    r.set_status(ErrInvalid);
    Send(w, &r);
    return;
  }
  r.set_status(0);
  // An absent level reads as 0; a negative one only asks.
  if (w->traceReq.trace_level() >= 0) {
    if (MayChange(w->binding, w->ctx)) {
      RpcServer::SetTraceLevel(w->traceReq.trace_level());
    } else {
      r.set_status(kAdminNotPermitted);
    }
  }
  // Read after the change, so the reply carries the masked level now in force. A refused caller
  // gets the current level too, beside the error status.
  r.set_trace_level(RpcServer::GetTraceLevel());
  Send(w, &r);
}

void RpcAdminServer::DoQueryBindings(RpcAdminWA* w, uint32_t len, const char* bytes) {
  QueryBindingsResponse& r = w->queryResp;
  r.Clear();
  const QueryBindingsRequest& q = w->queryReq;
  if (!ParseMessage(&w->queryReq, bytes, len)) {
    if (RpcServer::TraceOn(1)) {
      fprintf(stderr, "rpcadmin: Unable to parse query bindings proc request\n");
    }
    r.set_status(ErrInvalid);
  } else if (!MayChange(w->binding, w->ctx)) {
    r.set_status(kAdminNotPermitted);
  } else if (q.start_index() < 0) {
    // Index 0 starts a new listing and a positive index continues the stored one, so a negative
    // index has no meaning.
    r.set_status(ErrInvalid);
  } else if (q.start_index() != 0) {
    if (ready_) {
      r.set_status(0);
      // Later pages come from the stored snapshot, so connections opened or closed meanwhile do
      // not shift the indexes. The address filter of such a request is not looked at.
      CopyListingPage(listing_, q.start_index(), &r);
    } else {
      r.set_status(ErrInvalid);
    }
  } else if (busy_) {
    r.set_status(ErrAgain);
  } else {
    busy_ = true;
    listing_.Clear();
    std::vector<RpcConnectionInfoRec> recs;
    QueryBindings(static_cast<uint32_t>(q.ip()), &recs);
    for (const RpcConnectionInfoRec& c : recs) {
      RpcConnectionInfo* e = listing_.add_connections();
      // The record's address serves only as an identifying number in the reply; nothing here turns
      // it back into a pointer.
      e->set_binding_id(reinterpret_cast<uintptr_t>(c.binding));
      e->set_ip(static_cast<int32_t>(c.ip));
      e->set_port(c.port);
      e->set_sock(c.sock);
      e->set_conn_state(c.connState);
      e->set_outgoing(c.outgoing);
      e->set_anon(c.anon);
      e->set_onc(c.onc);
      e->set_write_pending(c.writePending);
      e->set_spare_flag(c.spareFlag);
    }
    ready_ = true;
    CopyListingPage(listing_, 0, &r);
    // Reading pages does not extend the timer, and reading the last page does not end the listing
    // early. Only Expire clears busy_.
    g_Dispatch.AddTimer(kAdminListingMs, &RpcAdminServer::Expire, this, 0, nullptr, &expiry_);
    r.set_status(0);
  }
  Send(w, &r);
}

void RpcAdminServer::Expire(void* arg, int32_t) {
  RpcAdminServer* self = static_cast<RpcAdminServer*>(arg);
  self->listing_.Clear();
  self->busy_ = false;
  self->ready_ = false;
}

void RpcAdminServer::DoRemoveBinding(RpcAdminWA* w, uint32_t len, const char* bytes) {
  RemoveBindingResponse& r = w->removeResp;
  // A missing address makes the parse fail (the field is required).
  if (!ParseMessage(&w->removeReq, bytes, len)) {
    if (RpcServer::TraceOn(1)) {
      fprintf(stderr, "rpcadmin: Unable to parse remove binding proc request\n");
    }
    r.set_status(ErrInvalid);
    Send(w, &r);
    return;
  }
  if (!MayChange(w->binding, w->ctx)) {
    r.set_status(kAdminNotPermitted);
    Send(w, &r);
    return;
  }
  // The address travels as a signed 32-bit field. Converting it to unsigned first keeps the shifts
  // below free of sign extension for addresses with the top bit set.
  uint32_t ip = static_cast<uint32_t>(w->removeReq.ip());
  RpcTraceStamp();
  fprintf(stderr, "rpcadmin: remove connection to %u.%u.%u.%u:%u\n", (ip >> 24) & 0xff,
          (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff, 0u);
  // The status is 0 when at least one connection matched and 2 when none did.
  r.set_status(CloseConnectionsToIp(ip));
  Send(w, &r);
}

}  // namespace rpc
}  // namespace fs
}  // namespace vorn
