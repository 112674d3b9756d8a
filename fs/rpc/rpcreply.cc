// Replies, rejects, reading bulk data into callers' buffers, and the
// completion of work areas.
#include <cassert>
#include <cstdio>
#include <cstring>

#include <google/protobuf/message_lite.h>

#include "fs/proto/message_io.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/rpc/rpcinternal.h"
#include "fs/rpc/rpclocal.h"
#include "fs/rpc/rpcprogram.h"
#include "fs/rpc/rpcsecurity.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpcsocket.h"
#include "fs/rpc/rpcstats.h"
#include "fs/rpc/rpctimer.h"
#include "fs/rpc/rpctrace.h"
#include "fs/rpc/rpcwire.h"

namespace vorn {
namespace fs {

namespace {

using KeyChoice = RpcSecurityHooks::KeyChoice;

// Completions on the caller's own queue run at once but for every 64th.
int g_InlineCompletions[GlobalDispatch::CpuQ_Max];

void RejectDone(void* arg, int32_t) {
  RpcWorkArea* wa = static_cast<RpcWorkArea*>(arg);
  RpcWorkArea::Put(wa, GlobalDispatch::GetMyQid());
}

}  // namespace

bool ParseMessage(google::protobuf::MessageLite* m, const void* p, size_t n) {
  return ParseMessage(p, n, m);
}

int RejectStatus(uint16_t reason) {
  if (reason == RejectAuthFailed) return ErrInvalidTicket;
  return reason == RejectTooBig ? ErrMessageTooBig : ErrRpcRejected;
}

uint64_t IovBytes(const struct iovec* iov, int n) {
  uint64_t total = 0;
  for (int i = 0; i < n; i++) total += iov[i].iov_len;
  return total;
}

bool ClipIovs(struct iovec* iov, int* n, uint64_t bytes) {
  int i = 0;
  for (; i < *n && bytes > 0; i++) {
    if (iov[i].iov_len > bytes) iov[i].iov_len = bytes;
    bytes -= iov[i].iov_len;
  }
  if (bytes > 0) return false;
  *n = i;
  return true;
}

void BeginDiscard(RpcCallContext* ctx) {
  // Holding is not changed here: a held context whose data is dropped stays
  // its holder's (the receive path then only unlinks it); one that nobody
  // holds is freed when the data is gone.
  ctx->FreeRequestBuffer();
  ctx->dataInMemory = false;
  ctx->state = RpcCallContext::DiscardingData;
  RpcConnection* c = ctx->conn;
  if (c != nullptr && c->readDataMode_ && c->callContext_ == ctx && c->sock_ >= 0) {
    TheRpcServer()->WatchRead(c->sock_);
  }
}

void ReleaseHeldReply(RpcCallContext* ctx) {
  ctx->held = false;
  if (ctx->sock < 0 && ctx->pairedWA != nullptr && ctx->pairedWA->isReply_) {
    // A reply within the process whose data the caller no longer reads.
    RpcWorkArea* reply = ctx->pairedWA;
    RpcCallContext::Free(ctx);
    reply->Complete(ErrBadReply);
    return;
  }
  if (ctx->state == RpcCallContext::WaitingForDataRead && ctx->sock >= 0) {
    RpcConnection* c = ctx->conn;
    BeginDiscard(ctx);
    TheRpcServer()->ReceiveOnSocket(c->sock_, c->binding()->listenPort_);
  } else if (ctx->sock < 0) {
    // Failed, or its data was in memory: nothing is left on the socket.
    RpcCallContext::Free(ctx);
  }
  // Otherwise the context is still in the socket table (being read into or
  // dropped): the receive path frees it when its message ends.
}

// ---------------------------------------------------------------------------
// Completion

void RpcWorkArea::Complete(int st) {
  ReleaseBuffers();
  WheelRemove(this);
  timerState = TimerNone;
  // A request that fails while its reply's bulk data waits on the socket
  // lets the data go, so the connection reads on. A failed read of a
  // received request's data leaves that context with its program, which
  // still answers it (and so releases it) exactly once.
  if (!isReply_ && callContext != nullptr && st != 0) {
    RpcCallContext* ctx = callContext;
    callContext = nullptr;
    moreToRead = 0;
    // (A call within the process hands the caller the request's own
    // context, paired with the reply, to read the reply's data.)
    bool replyData = !ctx->isRequest || (ctx->pairedWA != nullptr && ctx->pairedWA->isReply_);
    if (replyData) ReleaseHeldReply(ctx);
  }
  DispatchFn fn = doneFn;
  doneFn = nullptr;
  if (fn == nullptr) return;
  // Queue 0 has no thread: work from such a thread completes on the RPC
  // thread.
  int q = srcCpuQid != 0 ? srcCpuQid : GlobalDispatch::CpuQ_Rpc;
  if (q != GlobalDispatch::CpuQ_Rpc && q == GlobalDispatch::GetMyQid() &&
      (++g_InlineCompletions[q] % 64) != 0) {
    fn(cbArg, st);
    return;
  }
  g_Dispatch.Enqueue(q, fn, cbArg, st, nullptr, &item);
}

// ---------------------------------------------------------------------------
// Replies

void RpcBinding::SendReply(RpcCallContext* ctx, const google::protobuf::MessageLite* reply,
                           int iovcnt, struct iovec* iov, DispatchFn done, void* arg,
                           RpcWorkArea* wa) {
  wa->programId = static_cast<uint16_t>(ctx->program != nullptr ? ctx->program->programId_ : 0);
  wa->procId = ctx->procId;
  QueueReply(ctx, reply, iovcnt, iov, done, arg, wa);
}

void RpcBinding::QueueReply(RpcCallContext* ctx, const google::protobuf::MessageLite* reply,
                            int iovcnt, struct iovec* iov, DispatchFn done, void* arg,
                            RpcWorkArea* wa) {
  wa->binding = this;
  wa->callContext = ctx;
  wa->shmId = -1;
  wa->sendMsg = reply;
  wa->recvMsg = nullptr;
  wa->iovlen = iovcnt;
  wa->iov = iov;
  wa->isReply_ = true;
  wa->onWheel_ = false;
  wa->isAuthRequest_ = false;
  wa->doneFn = done;
  wa->cbArg = arg;
  if (connectState_ == Loopback) {
    wa->srcCpuQid = GlobalDispatch::GetMyQid();
    LocalReply(TheRpcServer(), this, ctx, wa);
    return;
  }
  g_Dispatch.EnqueueWithSrc(GlobalDispatch::CpuQ_Rpc, &wa->srcCpuQid,
                            &RpcBinding::TransmitReplyStep, wa, 0, nullptr, &wa->item);
}

void RpcBinding::TransmitReplyStep(void* arg, int32_t) {
  RpcWorkArea* wa = static_cast<RpcWorkArea*>(arg);
  wa->binding->TransmitReply(wa);
}

void RpcBinding::TransmitReply(RpcWorkArea* wa) {
  RpcCallContext* ctx = wa->callContext;
  if (!secure_) wa->encryptMsg_ = false;
  wa->timeout = g_RpcTryTimeout.load(std::memory_order_relaxed);
  WheelInsert(this, wa, ctx->doNotTimeout);
  if (epoch_ != ctx->bindingEpoch) {
    // The request came on an earlier incarnation of the binding.
    wa->callContext = nullptr;
    ReleaseCallContext(ctx);
    wa->Complete(ErrStaleEpoch);
    return;
  }
  KeyChoice key = ctx->isAuthRequest ? KeyChoice::kPeerTicketUserKey : KeyChoice::kSessionKey;
  if (wa->encryptMsg_) {
    RpcSecurityHooks* sec = RpcSecurity();
    if (sec == nullptr || !sec->HasKey(this, key)) {
      wa->callContext = nullptr;
      ReleaseCallContext(ctx);
      wa->Complete(ErrStaleEpoch);
      return;
    }
  }
  bool expired = false;
  int64_t len = BuildPacket(wa, false, ctx->doNotTimeout, false, false, static_cast<int>(key),
                            wa->programId, wa->procId, ctx->callId, ctx->hdrEpoch, ctx->seq,
                            ctx->connId, wa->sendMsg, wa->iovlen, wa->iov, &expired);
  wa->seq = ctx->seq;
  if (RpcTraceOn(1) && !IsQuietCall(wa->programId, wa->procId)) {
    IpPort ipp = GetIpPort();
    RpcTraceStamp();
    fprintf(stderr, "<Rpc %d.%d.%d.%d:%d %d.%d e:%d seq:%lld len:%d\n", VORN_IP4(ipp >> 32),
            static_cast<int>(ipp & 0xffff), wa->programId, wa->procId,
            static_cast<int>(ctx->hdrEpoch), static_cast<long long>(ctx->seq),
            static_cast<int>(len));
  }
  wa->callContext = nullptr;
  if (len < 0 && !expired && wa->programId != ReservedProgramId && connectState_ != Failing &&
      connectState_ != Removed) {
    // A reply that cannot be built is answered with a reject, so that its
    // caller fails now rather than at its time-out, or never without one.
    // Any other failure may be the encryption's: that reject goes plain.
    const bool tooBig = len == -ErrMessageTooBig;
    Reject(ctx, tooBig ? RejectTooBig : RejectProgUnavailable, tooBig && wa->encryptMsg_);
    wa->Complete(static_cast<int>(-len));
    return;
  }
  ReleaseCallContext(ctx);
  if (len >= 0 && connectState_ != Failing && connectState_ != Removed) {
    g_RpcStats.bytesBuilt += static_cast<uint64_t>(len);
    if (connectState_ == Connecting) {
      waitQ_.Append(wa);
    } else {
      Transmit(wa, false);
    }
    return;
  }
  wa->Complete(len < 0 ? static_cast<int>(-len) : ErrBindingFailed);
  if (expired) CloseAllConnections(ErrTicketExpired);
}

void RpcBinding::Reject(RpcCallContext* ctx, uint16_t reason, bool encrypt) {
  // The free list of the RPC queue serves the RPC thread; other threads
  // (queue 0 is shared by many) take a new work area, which the completion
  // then keeps on the RPC queue's list.
  RpcWorkArea* wa = GlobalDispatch::GetMyQid() == GlobalDispatch::CpuQ_Rpc
                        ? RpcWorkArea::Get(GlobalDispatch::CpuQ_Rpc)
                        : new RpcWorkArea();
  wa->Reset();
  wa->programId = static_cast<uint16_t>(ReservedProgramId);
  wa->procId = reason;
  wa->encryptMsg_ = encrypt;
  assert(ctx->state != RpcCallContext::InitiatedDataRead &&
         "context->state != RpcCallContext::InitiatedDataRead");
  QueueReply(ctx, nullptr, 0, nullptr, &RejectDone, wa, wa);
}

void RpcBinding::RejectCall(RpcCallContext* ctx) { Reject(ctx, RejectProgUnavailable, true); }

void RpcBinding::ReleaseCallContextStep(void* arg, int32_t) {
  RpcCallContext* ctx = static_cast<RpcCallContext*>(arg);
  ctx->conn->binding()->ReleaseCallContext(ctx);
}

void RpcBinding::ReleaseCallContext(RpcCallContext* ctx) {
  if (GlobalDispatch::GetMyQid() != GlobalDispatch::CpuQ_Rpc && connectState_ != Loopback) {
    // The context and its socket belong to the RPC thread.
    g_Dispatch.Enqueue(GlobalDispatch::CpuQ_Rpc, &RpcBinding::ReleaseCallContextStep, ctx, 0,
                       nullptr, &ctx->item);
    return;
  }
  ctx->held = false;
  if (ctx->state == RpcCallContext::WaitingForDataRead && ctx->sock >= 0 && ctx->conn != nullptr &&
      ctx->conn->callContext_ == ctx) {
    RpcConnection* c = ctx->conn;
    BeginDiscard(ctx);
    TheRpcServer()->ReceiveOnSocket(c->sock_, listenPort_);
  } else if (ctx->sock < 0) {
    RpcCallContext::Free(ctx);
  }
  // Otherwise the receive path still reads into or drops the context's
  // data and frees it at the end of its message.
}

// ---------------------------------------------------------------------------
// Bulk data into callers' buffers

void RpcBinding::ReadReplyData(RpcCallContext* ctx, int iovcnt, struct iovec* iov, DispatchFn done,
                               void* arg, RpcWorkArea* wa) {
  wa->binding = this;
  wa->callContext = ctx;
  wa->iovlen = iovcnt;
  wa->iov = iov;
  wa->iovIdx = 0;
  wa->iovOffset = 0;
  wa->doneFn = done;
  wa->cbArg = arg;
  wa->onWheel_ = false;
  if (connectState_ == Loopback || GlobalDispatch::GetMyQid() == GlobalDispatch::CpuQ_Rpc) {
    wa->srcCpuQid = GlobalDispatch::GetMyQid();
    DoReadReplyData(wa);
    return;
  }
  g_Dispatch.EnqueueWithSrc(GlobalDispatch::CpuQ_Rpc, &wa->srcCpuQid,
                            &RpcBinding::ReadReplyDataStep, wa, 0, nullptr, &wa->item);
}

void RpcBinding::ReadReplyDataStep(void* arg, int32_t) {
  RpcWorkArea* wa = static_cast<RpcWorkArea*>(arg);
  wa->binding->DoReadReplyData(wa);
}

void RpcBinding::DoReadReplyData(RpcWorkArea* wa) {
  RpcCallContext* ctx = wa->callContext;
  if (connectState_ == Loopback) {
    assert(ctx->state == RpcCallContext::WaitingForDataRead &&
           "ctx->state == RpcCallContext::WaitingForDataRead");
    RpcWorkArea* sender = ctx->pairedWA;
    uint64_t have = IovBytes(sender->iov, sender->iovlen);
    int st = ClipIovs(wa->iov, &wa->iovlen, have) ? 0 : ErrReplyTooBig;
    if (st == 0) {
      // Copy the sender's vectors, in order, into the reader's.
      int si = 0;
      size_t so = 0;
      for (int i = 0; i < wa->iovlen; i++) {
        size_t off = 0;
        while (off < wa->iov[i].iov_len) {
          size_t piece = std::min(wa->iov[i].iov_len - off, sender->iov[si].iov_len - so);
          memcpy(static_cast<char*>(wa->iov[i].iov_base) + off,
                 static_cast<char*>(sender->iov[si].iov_base) + so, piece);
          off += piece;
          so += piece;
          if (so == sender->iov[si].iov_len) {
            si++;
            so = 0;
          }
        }
      }
    }
    wa->callContext = nullptr;
    if (sender->isReply_) {
      // The caller read the reply's data: the exchange is over.
      RpcCallContext::Free(ctx);
      sender->Complete(0);
    } else {
      // The program read the request's data; its context stays its own.
      sender->localDataPending_ = false;
      ctx->state = RpcCallContext::BodyRead;
      ctx->moreToRead = 0;
    }
    wa->Complete(st);
    return;
  }
  wa->timeout = g_RpcTryTimeout.load(std::memory_order_relaxed);
  WheelInsert(this, wa, ctx->doNotTimeout);
  if (ctx->state == RpcCallContext::CallFailed) {
    RPC_TRACE(5, "ctx %p, state CallFailed, sock %d\n", static_cast<void*>(ctx), ctx->sock);
    wa->callContext = nullptr;
    if (!ctx->isRequest) {
      // A reply's context ends with its read; a request's stays with its
      // program until the program answers.
      ctx->held = false;
      RpcCallContext::Free(ctx);
    }
    wa->Complete(ErrBindingFailed);
    return;
  }
  if (ctx->dataInMemory) {
    uint64_t have = ctx->moreToRead;
    int n = wa->iovlen;
    int st = ClipIovs(wa->iov, &n, have) ? 0 : ErrReplyTooBig;
    if (st == 0) {
      wa->iovlen = n;
      const uint8_t* src = ctx->buf + ctx->dataOffset;
      for (int i = 0; i < n; i++) {
        memcpy(wa->iov[i].iov_base, src, wa->iov[i].iov_len);
        src += wa->iov[i].iov_len;
      }
    }
    wa->callContext = nullptr;
    if (!ctx->isRequest) {
      ctx->held = false;
      RpcCallContext::Free(ctx);
    } else {
      ctx->dataInMemory = false;
      ctx->moreToRead = 0;
    }
    wa->Complete(st);
    return;
  }
  if (ctx->state != RpcCallContext::WaitingForDataRead || ctx->sock < 0) {
    // Nothing waits on the socket for this reader (its data was dropped
    // by an earlier failed read).
    wa->callContext = nullptr;
    wa->Complete(ErrBindingFailed);
    return;
  }
  uint32_t ctxEpoch = ctx->isRequest ? ctx->bindingEpoch : ctx->hdrEpoch;
  RpcConnection* conn = ctx->conn;
  if (epoch_ == ctxEpoch && connectState_ == Connected) {
    assert(conn->callContext_ == ctx && "conn->callContext_ == ctx");
    assert(conn->readDataMode_ && "conn->readDataMode_");
    assert(conn->getdataWA_ == nullptr && "conn->getdataWA_ == 0");
    int n = wa->iovlen;
    if (!ClipIovs(wa->iov, &n, ctx->moreToRead)) {
      // More bulk bytes than the reader can hold: fail the read and drop
      // the data, so that the stream stays in step.
      wa->callContext = nullptr;
      int s = ctx->sock;
      if (!ctx->isRequest) ctx->held = false;
      BeginDiscard(ctx);
      wa->Complete(ErrReplyTooBig);
      TheRpcServer()->ReceiveOnSocket(s, listenPort_);
      return;
    }
    wa->iovlen = n;
    ctx->state = RpcCallContext::InitiatedDataRead;
    ctx->bytesRecd = 0;
    wa->timerState = RpcWorkArea::TimerGetdata;
    wa->conn = conn;
    conn->getdataWA_ = wa;
    int s = ctx->sock;
    TheRpcServer()->WatchRead(s);
    TheRpcServer()->ReceiveOnSocket(s, listenPort_);
    return;
  }
  RPC_TRACE(5, "ctx %p, ctx epoch %d, conn epoch %d, connectState %d, failing ESTALE\n",
            static_cast<void*>(ctx), static_cast<int>(ctxEpoch), static_cast<int>(epoch_),
            static_cast<int>(connectState_));
  // The data is dropped so the connection stays in step.
  wa->callContext = nullptr;
  int s = ctx->sock;
  if (!ctx->isRequest) ctx->held = false;
  BeginDiscard(ctx);
  wa->Complete(ErrStaleEpoch);
  if (s >= 0) TheRpcServer()->ReceiveOnSocket(s, listenPort_);
}

}  // namespace fs
}  // namespace vorn
