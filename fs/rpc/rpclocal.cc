/*
 * Carries a call and its reply between two work areas of one process, using the same contexts and
 * dispatch as calls from a socket. LocalCall flattens the request into a context, pairs it with
 * the caller's work area and dispatches it. LocalReply follows that pairing back, turns the answer
 * into a status and completes both sides. Bulk data is not copied here: each direction leaves it
 * in the sender's vectors and marks it as pending, and for a reply this keeps the context alive
 * after the caller completes.
 */
#include "fs/rpc/rpclocal.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <string>

#include <google/protobuf/message_lite.h>

#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/rpc/rpcinternal.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpctrace.h"
#include "fs/rpc/rpcwire.h"

namespace vorn {
namespace fs {

void LocalCall(RpcServer* srv, RpcBinding* b, RpcWorkArea* wa) {
  RpcCallContext* ctx = RpcCallContext::Alloc();
  RpcProgram* prog = srv->FindProgram(wa->programId);
  if (prog == nullptr) {
    // Until the pairing below, nothing else refers to the context, so each early exit frees it
    // itself and then completes the call.
    RpcCallContext::Free(ctx);
    wa->Complete(ErrRpcRejected);
    return;
  }
  ctx->program = prog;
  ctx->isRequest = true;
  ctx->procId = wa->procId;
  uint64_t data = IovBytes(wa->iov, wa->iovlen);
  uint32_t len;
  if (wa->sendMsg != nullptr) {
    size_t m = wa->sendMsg->ByteSizeLong();
    if (m > kMaxBodyLen) {
      fprintf(stderr, "localrpc: msglen %d too large\n", static_cast<int>(m));
      RpcCallContext::Free(ctx);
      wa->Complete(ErrMessageTooBig);
      return;
    }
    len = static_cast<uint32_t>(m);
    if (!ctx->AllocRequestBuffer(len)) {
      RpcCallContext::Free(ctx);
      wa->Complete(ErrNoMemory);
      return;
    }
    // Uses the sizes cached by ByteSizeLong above, so the message must not change between the two
    // calls.
    wa->sendMsg->SerializeWithCachedSizesToArray(ctx->buf);
    // With a message of 30 bytes and vectors of 100, bodyLen is 30, moreToRead 100 and the state
    // WaitingForDataRead.
    ctx->moreToRead = static_cast<uint32_t>(data);
  } else {
    if (data > kMaxBodyLen) {
      fprintf(stderr, "localrpc: iov data len %d too large\n", static_cast<int>(data));
      RpcCallContext::Free(ctx);
      wa->Complete(ErrMessageTooBig);
      return;
    }
    len = static_cast<uint32_t>(data);
    if (!ctx->AllocRequestBuffer(len)) {
      RpcCallContext::Free(ctx);
      wa->Complete(ErrNoMemory);
      return;
    }
    // Without a message the vectors are themselves the body. Vectors of 10 and 20 bytes become one
    // body of 30, with nothing left to read and the state BodyRead.
    uint8_t* p = ctx->buf;
    for (int i = 0; i < wa->iovlen; i++) {
      memcpy(p, wa->iov[i].iov_base, wa->iov[i].iov_len);
      p += wa->iov[i].iov_len;
    }
    ctx->moreToRead = 0;
  }
  ctx->body = reinterpret_cast<const char*>(ctx->buf);
  ctx->bodyLen = len;
  ctx->state = ctx->moreToRead != 0 ? RpcCallContext::WaitingForDataRead : RpcCallContext::BodyRead;
  ctx->callId = static_cast<uint32_t>(wa->callId);
  ctx->bindingEpoch = b->epoch_;
  ctx->hdrEpoch = b->epoch_;
  ctx->doNotTimeout = true;
  if (RpcTraceOn(1)) {
    IpPort ipp = b->GetIpPort();
    fprintf(stderr, ">LRpc %d.%d.%d.%d:%d %d.%d len:%d dlen:%d\n", VORN_IP4(ipp >> 32),
            static_cast<int>(ipp & 0xffff), wa->programId, wa->procId, static_cast<int>(len),
            static_cast<int>(ctx->moreToRead));
  }
  ctx->pairedWA = wa;
  wa->callContext = ctx;
  ctx->conn = &b->peer_[0];
  if (ctx->moreToRead != 0) wa->localDataPending_ = true;
  // Must come last: the program may answer from here on, and LocalReply then completes wa and may
  // free ctx.
  srv->DispatchRequest(ctx, ctx->conn);
}

void LocalReply(RpcServer* srv, RpcBinding* b, RpcCallContext* ctx, RpcWorkArea* reply) {
  (void)srv;
  RpcWorkArea* w = ctx->pairedWA;
  w->moreToRead = 0;
  // The context is normally freed below, so the caller must not keep a pointer to it; the bulk
  // path puts it back.
  w->callContext = nullptr;
  if (RpcTraceOn(1)) {
    IpPort ipp = b->GetIpPort();
    fprintf(stderr, ">Lreply %d.%d.%d.%d:%d %d.%d\n", VORN_IP4(ipp >> 32),
            static_cast<int>(ipp & 0xffff), reply->programId, reply->procId);
  }
  int s = 0;
  if (reply->programId == ReservedProgramId) {
    // In a rejection procId carries the reason, not a procedure.
    s = RejectStatus(reply->procId);
  } else if (reply->sendMsg != nullptr) {
    std::string bytes;
    // The partial form does not check required fields. For a C++ caller ParseMessage does, and an
    // incomplete reply becomes ErrBadReply.
    if (!reply->sendMsg->SerializePartialToString(&bytes)) {
      fprintf(stderr, "******* local serialize failed\n");
      s = ErrBadReply;
    } else if (w->IsJavaCall()) {
      if (w->javaReplyFn != nullptr) {
        w->javaReplyFn(static_cast<int>(bytes.size()), bytes.data(), w->recvArg);
      }
    } else if (!ParseMessage(w->recvMsg, bytes.data(), bytes.size())) {
      s = ErrBadReply;
    }
    if (reply->iovlen > 0 && s == 0) {
      if (w->IsJavaCall()) {
        // A raw call has no buffers for bulk data.
        s = ErrReplyTooBig;
      } else {
        // The caller reads the data from the reply's buffers; the reply
        // completes when it has.
        w->callContext = ctx;
        // The pairing now points at the reply, whose vectors hold the data, instead of at the
        // caller.
        ctx->pairedWA = reply;
        ctx->state = RpcCallContext::WaitingForDataRead;
        ctx->held = true;
        // Set to 1 whatever the amount, so it says that data waits, not how much.
        w->moreToRead = 1;
        w->status = s;
        reply->localReplyData_ = true;
        // Everything the caller looks at is set before this, since it may run as soon as the call
        // completes. The context and the reply stay open.
        w->Complete(s);
        return;
      }
    }
  } else if (reply->iovlen != 1) {
    // A reply without a message must bring its serialized bytes in exactly one vector; none, or
    // two, is a bad reply.
    s = ErrBadReply;
  } else if (w->IsJavaCall()) {
    if (w->javaReplyFn != nullptr) {
      w->javaReplyFn(static_cast<int>(reply->iov[0].iov_len),
                     static_cast<const char*>(reply->iov[0].iov_base), w->recvArg);
    }
  } else if (!ParseMessage(w->recvMsg, reply->iov[0].iov_base, reply->iov[0].iov_len)) {
    fprintf(stderr, "local reply: parse from IOV failed\n");
    s = ErrBadReply;
  }
  w->Complete(s);
  ctx->held = false;
  RpcCallContext::Free(ctx);
  reply->Complete(s);
}

}  // namespace fs
}  // namespace vorn
