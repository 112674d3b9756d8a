// The receive path: one state machine per socket that turns arriving
// bytes into messages, checks them, attaches the connection to a binding,
// hands requests to their programs and replies to the calls that wait for
// them, and reads or drops bulk data. Each read of a socket also takes
// what follows the part being read into the socket's buffer, from which the
// next parts and messages are cut without reading again. RPC thread.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>

#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/rpc/rpcheader.pb.h"
#include "fs/rpc/rpcinternal.h"
#include "fs/rpc/rpcoutstanding.h"
#include "fs/rpc/rpcprogram.h"
#include "fs/rpc/rpcsecurity.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpcstats.h"
#include "fs/rpc/rpctrace.h"
#include "fs/rpc/rpcwire.h"

namespace vorn {
namespace fs {

namespace {

using Ctx = RpcCallContext;

// Results of one step of the machine.
enum Step {
  kSame,    // go on with the same context (its state moved)
  kNext,    // the message is done; the next one starts with a new context
  kWait,    // nothing more to read now
  kClosed,  // the connection was closed
};

// Bounds the iovec arrays that one read builds on the stack. RecvBuffered keeps the last slot for
// the socket's own buffer, so a single read takes at most 1023 of the caller's entries.
constexpr int kMaxReadIov = 1024;

struct PeerName {
  uint32_t ip = 0;
  uint16_t port = 0;
};

PeerName PeerOf(int s) {
  PeerName p;
  SocketPeerAddress(s, &p.ip, &p.port);
  return p;
}

// s must not be negative, since the result indexes contexts_. Descriptors that differ by a
// multiple of kContextBuckets share a chain, so code that walks a chain still has to compare sock.
int ContextBucket(int s) { return s % RpcServer::kContextBuckets; }

}  // namespace

// ---------------------------------------------------------------------------
// The socket table of contexts

RpcCallContext* RpcServer::GetSocketContext(int s) {
  for (Ctx* c = contexts_[ContextBucket(s)]; c != nullptr; c = c->sockNext) {
    if (c->sock == s) return c;
  }
  // No context is linked for s, so a new one goes to the head of its chain. RunReceive comes here
  // at the start of a pass and after each kNext: a context still in the table is found again and
  // resumes in the state it was left in, while a detached one is followed by a fresh context.
  Ctx* c = Ctx::Alloc();
  c->sock = s;
  c->moreToRead = 0;
  c->sockNext = contexts_[ContextBucket(s)];
  contexts_[ContextBucket(s)] = c;
  return c;
}

// Unlinks the context without freeing it; from here on the caller, or whoever holds it, must
// dispose of it. Setting sock to -1 makes a second call a no-op and lets CloseOnError see that the
// context is no longer in the table.
void RpcServer::DetachContext(RpcCallContext* ctx) {
  if (ctx->sock < 0) return;
  for (Ctx** p = &contexts_[ContextBucket(ctx->sock)]; *p != nullptr; p = &(*p)->sockNext) {
    if (*p == ctx) {
      *p = ctx->sockNext;
      break;
    }
  }
  ctx->sockNext = nullptr;
  ctx->sock = -1;
}

// Unlinks the context of s and ends it. One that nobody holds is freed here, so a caller's own
// pointer to it is dead afterwards; a held one stays allocated for its holder.
void RpcServer::DropSocketContext(int s) {
  for (Ctx** p = &contexts_[ContextBucket(s)]; *p != nullptr; p = &(*p)->sockNext) {
    Ctx* c = *p;
    if (c->sock != s) continue;
    *p = c->sockNext;
    c->sockNext = nullptr;
    c->sock = -1;
    if (c->held) {
      // Its holder (a program, or a call reading the data) finds it failed.
      c->state = Ctx::CallFailed;
    } else {
      Ctx::Free(c);
    }
    return;
  }
}

// Ends the context and then the connection, or the bare socket if no connection has it. ctx may be
// null. If it is still linked to s, DropSocketContext ends it; if it is detached and not held, it
// is freed here; if it is detached and held, it is left to its holder. Callers must not touch ctx
// after this call.
int RpcServer::CloseOnError(int s, RpcCallContext* ctx, int status) {
  // Recorded by peer port, for diagnostics and tests.
  struct sockaddr_in sa = {};
  socklen_t len = sizeof(sa);
  uint16_t port =
      getpeername(s, reinterpret_cast<struct sockaddr*>(&sa), &len) == 0 ? ntohs(sa.sin_port) : 0;
  // The last 16 closes form a ring: the close that finds the counter at 16 overwrites slot 0. The
  // peer port sits in the high 32 bits and the status in the low 32; the cast to uint32_t keeps a
  // negative status from spreading its sign over the port.
  uint64_t n = g_RpcStats.receiveCloses++;
  g_RpcStats.recentCloses[n % 16].store((uint64_t{port} << 32) | static_cast<uint32_t>(status));
  if (ctx != nullptr) {
    if (ctx->sock == s) {
      DropSocketContext(s);
    } else if (!ctx->held) {
      Ctx::Free(ctx);
    }
  }
  RpcConnection* c = FindConnectionBySocket(s);
  if (c != nullptr) {
    c->Close(status);
  } else {
    // Clears the table here too, because ctx may have been null or already detached while the
    // socket has another context linked. If the context was dropped above, the walk finds nothing.
    DropSocketContext(s);
    RemoveSocket(s);
  }
  return -1;
}

// ---------------------------------------------------------------------------
// The socket buffers

RpcServer::RecvBuffer* RpcServer::RecvBufferOf(int s) {
  size_t i = static_cast<size_t>(s);
  // The table is indexed by descriptor and grows as needed: s = 40 on an empty table makes 41
  // slots. The new RecvBuffer has no data block yet; RecvBuffered attaches one just before it
  // reads the socket.
  if (i >= recvBufs_.size()) recvBufs_.resize(i + 1, nullptr);
  if (recvBufs_[i] == nullptr) recvBufs_[i] = new RecvBuffer;
  return recvBufs_[i];
}

// Gives the count of bytes already taken from the socket but not yet consumed. Unlike RecvBufferOf
// it creates nothing, and it answers 0 for a negative or unknown descriptor.
uint32_t RpcServer::BufferedBytes(int s) const {
  size_t i = static_cast<size_t>(s);
  if (s < 0 || i >= recvBufs_.size() || recvBufs_[i] == nullptr) return 0;
  return recvBufs_[i]->end - recvBufs_[i]->start;
}

// Discards whatever lies between start and end and gives up the data block, which goes to the
// spare list until that holds kSpareRecvBuffers blocks and is deleted beyond that. Callers that
// want to keep unread bytes must check for them first, as ReceiveOnSocket does.
void RpcServer::ReleaseRecvBuffer(RecvBuffer* rb) {
  rb->start = rb->end = 0;
  if (rb->data == nullptr) return;
  if (spareRecvBufs_.size() < kSpareRecvBuffers) {
    spareRecvBufs_.push_back(rb->data);
  } else {
    delete[] rb->data;
  }
  rb->data = nullptr;
}

// Resets the slot but keeps the RecvBuffer object. Descriptor numbers are reused by the system, so
// bytes, an error or a drained mark left behind would otherwise be taken for those of the next
// connection with the same number.
void RpcServer::DropRecvBuffer(int s) {
  size_t i = static_cast<size_t>(s);
  if (s < 0 || i >= recvBufs_.size() || recvBufs_[i] == nullptr) return;
  RecvBuffer* rb = recvBufs_[i];
  ReleaseRecvBuffer(rb);
  rb->pendingError = 0;
  rb->drained = false;
}

// Fills iov from the buffer and then from the socket. Returns the bytes placed, 0 if nothing is
// there now, or a negated error. The caller's iov entries are changed on the way. Example: 100
// bytes are wanted and 30 are buffered; those are copied, recvmsg is asked for 70 plus a full
// buffer and returns 90, so 70 complete the part, 20 stay buffered and the result is 100.
int64_t RpcServer::RecvBuffered(int s, struct iovec* iov, int n) {
  RecvBuffer* rb = RecvBufferOf(s);
  uint64_t want = 0;
  for (int i = 0; i < n; i++) want += iov[i].iov_len;
  // Buffered bytes first, in stream order.
  uint64_t placed = 0;
  int first = 0;
  while (first < n && rb->start < rb->end) {
    size_t k = std::min<size_t>(iov[first].iov_len, rb->end - rb->start);
    memcpy(iov[first].iov_base, rb->data + rb->start, k);
    rb->start += static_cast<uint32_t>(k);
    placed += k;
    // The buffer ran out inside this entry. The entry is moved past the copied bytes so that the
    // recvmsg below continues exactly where the copy stopped.
    if (k < iov[first].iov_len) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + k;
      iov[first].iov_len -= k;
    } else {
      first++;
    }
  }
  if (rb->start == rb->end) rb->start = rb->end = 0;
  if (placed == want) return static_cast<int64_t>(placed);
  // The buffer is empty now.
  if (rb->pendingError != 0) {
    // Bytes that came before the error are handed out first; the error stays pending for the next
    // call, which reports it once and clears it.
    if (placed > 0) return static_cast<int64_t>(placed);
    int e = rb->pendingError;
    rb->pendingError = 0;
    return -e;
  }
  // The last read emptied the socket, so another recvmsg would most likely find nothing. The mark
  // holds until OnReadable or ReceiveOnSocket clears it.
  if (rb->drained) return static_cast<int64_t>(placed);
  if (rb->data == nullptr) {
    if (!spareRecvBufs_.empty()) {
      rb->data = spareRecvBufs_.back();
      spareRecvBufs_.pop_back();
    } else {
      rb->data = new uint8_t[kRecvBufferBytes];
    }
  }
  // The part's own room first, then the buffer for what follows it.
  struct iovec batch[kMaxReadIov];
  int m = 0;
  uint64_t direct = 0;
  // With more than 1023 entries the rest are left out of this read, and direct counts the included
  // ones alone. Bytes meant for the left-out entries may then land in the socket's buffer, which
  // loses nothing: the next call hands them out first, in stream order.
  for (int i = first; i < n && m < kMaxReadIov - 1; i++, m++) {
    batch[m] = iov[i];
    direct += iov[i].iov_len;
  }
  batch[m].iov_base = rb->data;
  batch[m].iov_len = kRecvBufferBytes;
  m++;
  struct msghdr mh = {};
  mh.msg_iov = batch;
  mh.msg_iovlen = static_cast<size_t>(m);
  ssize_t got;
  for (;;) {
    // Never blocks, whatever the socket's mode.
    got = recvmsg(s, &mh, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  int e = got < 0 ? errno : 0;
  // Only the RPC thread writes the counter.
  g_RpcStats.socketReads.store(g_RpcStats.socketReads.load(std::memory_order_relaxed) + 1,
                               std::memory_order_relaxed);
  RPC_TRACE(2, "read(%d) ask %d, ret %d, errno %d\n", s, static_cast<int>(direct),
            static_cast<int>(got), e);
  if (got <= 0) {
    int err = got == 0 ? ErrPeerClosed : e;
    // An empty socket is no error: the result is what the buffer gave, possibly 0, and the callers
    // treat 0 as a reason to wait.
    if (err == EAGAIN || err == EWOULDBLOCK) {
      rb->drained = true;
      return static_cast<int64_t>(placed);
    }
    // The caller gets its bytes now and the error on the next call. Returning the error at once
    // would lose the count of bytes already copied out of the buffer.
    if (placed > 0) {
      rb->pendingError = err;
      return static_cast<int64_t>(placed);
    }
    return -err;
  }
  uint64_t g = static_cast<uint64_t>(got);
  // The read got less than it had room for, so the socket held no more at that moment. A read that
  // fills all its room leaves drained false, and the next call asks the socket again.
  if (g < direct + kRecvBufferBytes) rb->drained = true;
  // What exceeds the caller's room is in rb->data from offset 0. The buffer was empty before the
  // read, so overwriting it loses nothing; g is cut back to count the caller's share alone.
  if (g > direct) {
    rb->start = 0;
    rb->end = static_cast<uint32_t>(g - direct);
    g = direct;
  }
  return static_cast<int64_t>(placed + g);
}

// ---------------------------------------------------------------------------
// Read steps: 1 complete (bytesRecd 0, state advanced), 0 would block,
// negative error (a peer that closed counts as ErrPeerClosed).

int RpcServer::ReadInto(int s, RpcCallContext* ctx, uint8_t* buf, uint32_t size, int next) {
  // Collects a part of known size over as many calls as it takes, with bytesRecd holding the
  // progress between them. For size 100, a first call that gets 40 returns 0, and the next one
  // asks for 60 at buf + 40. size must exceed bytesRecd, so a part of length 0 must be skipped by
  // the caller, as OnHead does for an empty body.
  assert(size > ctx->bytesRecd && "dataSize > ctx->bytesRecd");
  struct iovec one;
  one.iov_base = buf + ctx->bytesRecd;
  one.iov_len = size - ctx->bytesRecd;
  int64_t n = RecvBuffered(s, &one, 1);
  if (n < 0) return static_cast<int>(n);
  if (n == 0) return 0;
  ctx->bytesRecd += static_cast<uint32_t>(n);
  if (ctx->bytesRecd < size) return 0;
  RPC_TRACE(2, "state %d ---> %d\n", ctx->state, next);
  ctx->bytesRecd = 0;
  ctx->state = next;
  return 1;
}

int RpcServer::ReadIntoWorkArea(int s, RpcCallContext* ctx, RpcWorkArea* wa, uint32_t size,
                                int next) {
  // Reads bulk data straight into the reader's buffers, resuming at iovIdx and iovOffset. Unlike
  // ReadInto it leaves bytesRecd standing when it returns 1, because OnDataRead subtracts the
  // total from moreToRead afterwards.
  struct iovec batch[kMaxReadIov];
  int n = 0;
  // One slot of a read stays for the socket's buffer.
  for (int i = wa->iovIdx; i < wa->iovlen && n < kMaxReadIov - 1; i++, n++) {
    size_t off = i == wa->iovIdx ? static_cast<size_t>(wa->iovOffset) : 0;
    batch[n].iov_base = static_cast<char*>(wa->iov[i].iov_base) + off;
    batch[n].iov_len = wa->iov[i].iov_len - off;
  }
  (void)size;
  int64_t got = RecvBuffered(s, batch, n);
  RPC_TRACE(2, "readv(%d) mtr %d, ret %d, errno %d\n", s, static_cast<int>(ctx->moreToRead),
            static_cast<int>(got < 0 ? -1 : got), static_cast<int>(got < 0 ? -got : 0));
  if (got < 0) return static_cast<int>(got);
  if (got == 0) return 0;
  ctx->bytesRecd += static_cast<uint32_t>(got);
  // Advance over the bytes received.
  uint64_t left = static_cast<uint64_t>(got);
  int filled = 0;
  // Example with buffers of 100 and 50 bytes: 120 bytes arrive, so the first is filled, iovIdx
  // becomes 1 and iovOffset 20, and the call returns 0. The next call offers the remaining 30
  // bytes of the second buffer.
  while (left > 0 && wa->iovIdx < wa->iovlen) {
    uint64_t room = wa->iov[wa->iovIdx].iov_len - static_cast<uint64_t>(wa->iovOffset);
    if (left >= room) {
      left -= room;
      wa->iovIdx++;
      wa->iovOffset = 0;
      filled++;
    } else {
      wa->iovOffset += static_cast<int32_t>(left);
      left = 0;
    }
  }
  // True also when this batch is full but the work area has more buffers than one batch can carry.
  // OnDataRead then sees iovIdx < iovlen and goes back to DataReadStarted.
  if (filled == n || wa->iovIdx == wa->iovlen) {
    ctx->state = next;
    return 1;
  }
  return 0;
}

int RpcServer::ReadDiscardChunk(int s, RpcCallContext* ctx, int next) {
  // The chunk size is worked out from moreToRead on each call, so moreToRead must stay unchanged
  // until the whole chunk is in. The DataDiscarded and RefusedDiscarded states subtract it with
  // the same minimum.
  uint32_t chunk = std::min<uint32_t>(ctx->moreToRead, Ctx::kInlineBuffer);
  return ReadInto(s, ctx, ctx->buf, chunk, next);
}

// ---------------------------------------------------------------------------
// Checks

bool RpcServer::CheckHeader(RpcCallContext* ctx, int s) {
  // Cleared first because contexts of either kind pass here and OnHead reads ticketRefused after a
  // failure: set, it leads to a rejection on a living connection; clear, it closes the connection.
  ctx->isAuthRequest = false;
  ctx->ticketRefused = false;
  if (ctx->encrypted) {
    RpcSecurityHooks* sec = RpcSecurity();
    return sec != nullptr && sec->CheckHeader(this, ctx, s);
  }
  const uint8_t* h = ctx->buf + ctx->ticketLen;
  if (XorBytes(h, ctx->hdrLen) != ctx->hdrXor) {
    RPC_TRACE(2, "hdr xor failed\n");
    return false;
  }
  RpcHeader& hdr = ctx->header;
  // The partial parse accepts a header that lacks required fields, so the presence of each field
  // the receive path relies on is tested by hand below.
  if (!hdr.ParsePartialFromArray(h, ctx->hdrLen)) {
    RPC_TRACE(2, "hdr parse failed\n");
    return false;
  }
  if (!hdr.has_version() || hdr.version() != 1 || !hdr.has_epoch() || !hdr.has_is_request() ||
      !hdr.has_seq() || !hdr.has_callid() || !hdr.has_prog_proc()) {
    RPC_TRACE(2, "Rpc header is incorrect\n");
    return false;
  }
  return true;
}

bool RpcServer::CheckBody(RpcCallContext* ctx, int s, uint16_t listenPort) {
  ctx->ticketRefused = false;
  if (ctx->encrypted) {
    RpcSecurityHooks* sec = RpcSecurity();
    return sec != nullptr && sec->CheckBody(this, ctx, s, listenPort);
  }
  if (XorBytes(ctx->body, ctx->reqLen) != ctx->bodyXor) {
    RPC_TRACE(2, "proto xor failed\n");
    return false;
  }
  // For a plain message the body is as long as the wire says. The later parse uses bodyLen rather
  // than reqLen.
  ctx->bodyLen = ctx->reqLen;
  return true;
}

bool RpcServer::IsReplay(RpcCallContext* ctx) {
  // Only encrypted requests are examined, by the security layer.
  if (!ctx->encrypted || !ctx->isRequest) return false;
  RpcSecurityHooks* sec = RpcSecurity();
  // Without a security layer an encrypted request counts as a replay, so OnBody closes the
  // connection instead of dispatching it unexamined.
  return sec == nullptr || sec->IsReplay(ctx);
}

RpcConnection* RpcServer::GetContextBinding(RpcCallContext* ctx, int s, uint16_t listenPort) {
  // The first answer is kept in the context. Otherwise the socket's existing connection wins; a
  // header that names a listen port and addresses is matched to a peer, and one without them gets
  // an anonymous binding.
  if (ctx->conn != nullptr) return ctx->conn;
  RpcConnection* c = FindConnectionBySocket(s);
  if (c == nullptr) {
    const RpcHeader& h = ctx->header;
    if (h.has_listen_port() && h.ips_size() > 0) {
      c = MatchIncomingConnection(h, s, listenPort, ctx->keyType);
    } else {
      c = CreateAnonymousBinding(s, SocketPeerAddress(s), listenPort);
    }
  }
  ctx->conn = c;
  return c;
}

// ---------------------------------------------------------------------------
// The parts of a message

int RpcServer::OnPreamble(int s, RpcCallContext* ctx) {
  bool secure = ctx->securePreamble;
  Preamble p;
  DecodePreamble(ctx->buf, secure, &p);
  PreambleCheck check = CheckPreamble(p, secure);
  if (check == kPreambleWakeUp) {
    // A peer's all-zero wake-up: the loop's own wake-ups come on the event
    // counter, so there is nothing to settle.
    ctx->state = Ctx::NewMessage;
    // The next preamble looks up the security of the connection again, since secureKnown is what
    // makes ReadingPreamble skip that lookup.
    ctx->secureKnown = false;
    return kSame;
  }
  if (check != kPreambleOk) {
    PeerName peer = PeerOf(s);
    switch (check) {
      case kPreambleBadTotal:
        RPC_DIAG("totalLen bad, %d, received from %d.%d.%d.%d:%d",
                static_cast<int>(p.totalLen), VORN_IP4(peer.ip), peer.port);
        break;
      case kPreambleBadHdrLen:
        RPC_DIAG("hdrlen bad, %d, received from %d.%d.%d.%d:%d",
                static_cast<int>(p.hdrLen), VORN_IP4(peer.ip), peer.port);
        break;
      case kPreambleBadSum:
        RPC_DIAG(
                "lengths all wrong total=%d, ticket=%d, hdr=%d, msg=%d, received from "
                "%d.%d.%d.%d:%d",
                static_cast<int>(p.totalLen), static_cast<int>(p.ticketLen),
                static_cast<int>(p.hdrLen), static_cast<int>(p.reqLen), VORN_IP4(peer.ip),
                peer.port);
        break;
      default:
        RPC_DIAG("bulk data too long, total=%u, received from %d.%d.%d.%d:%d", p.totalLen,
                VORN_IP4(peer.ip), peer.port);
        break;
    }
    CloseOnError(s, ctx, ErrBadLengths);
    return kClosed;
  }
  ctx->encrypted = p.encrypted;
  ctx->ticketLen = p.ticketLen;
  ctx->hdrLen = static_cast<uint16_t>(p.hdrLen);
  ctx->reqLen = p.reqLen;
  if (RpcTraceOn(2)) {
    PeerName peer = PeerOf(s);
    fprintf(
        stderr,
        "*** Start: tLen %d, ticketLen %d, hdrLen %d, reqLen %d, received from %d.%d.%d.%d:%d\n",
        static_cast<int>(p.totalLen), static_cast<int>(p.ticketLen), static_cast<int>(p.hdrLen),
        static_cast<int>(p.reqLen), VORN_IP4(peer.ip), peer.port);
  }
  ctx->hdrXor = p.hdrXor;
  ctx->bodyXor = p.bodyXor;
  // From here on totalLen counts the ticket, header, body and bulk data, without the preamble.
  // With no ticket, a header of 30, a body of 20 and 3000 bytes of data it is 3050, and OnBody
  // finds the data length by subtracting the other parts.
  ctx->totalLen = p.totalLen - PreambleRest(secure);
  ctx->FreeRequestBuffer();
  uint32_t head = ctx->ticketLen + ctx->hdrLen + ctx->reqLen;
  // Picks how much to read in one go. If everything fits the inline buffer, the data comes along
  // too; if just ticket, header and body fit, the data stays on the socket; otherwise ticket and
  // header are read first, and room for the body is allocated once the header has passed its
  // checks.
  if (ctx->totalLen <= Ctx::kInlineBuffer) {
    ctx->state = Ctx::ReadingMessage;
  } else if (head <= Ctx::kInlineBuffer) {
    ctx->state = Ctx::ReadingHead;
  } else {
    if (!ctx->AllocRequestBuffer(ctx->ticketLen + ctx->hdrLen)) {
      CloseOnError(s, ctx, ErrNoMemory);
      return kClosed;
    }
    ctx->state = Ctx::ReadingTicketAndHeader;
  }
  return kSame;
}

int RpcServer::OnHead(int s, RpcCallContext* ctx, bool late) {
  // late tells that the header was read without its body. On success the state moves to
  // ReadingBody or BodyRead; otherwise the body already lies in ctx->buf behind the header.
  if (!CheckHeader(ctx, s)) {
    if (ctx->ticketRefused) return OnRefused(s, ctx, FirstListenPort());
    CloseOnError(s, ctx, ErrBadMessage);
    return kClosed;
  }
  const RpcHeader& h = ctx->header;
  // prog_proc packs the program into the high 16 bits and the procedure into the low 16: (7790 <<
  // 16) | 3 is procedure 3 of program 7790.
  uint32_t prog = h.prog_proc() >> 16;
  ctx->procId = static_cast<uint16_t>(h.prog_proc() & 0xffff);
  ctx->doNotTimeout = h.has_do_not_timeout() && h.do_not_timeout();
  ctx->isRequest = h.is_request();
  // A program is looked up for requests alone. A reply is matched by its call id later, in
  // OnReply.
  if (ctx->isRequest) {
    ctx->program = FindProgram(prog);
    if (ctx->program == nullptr) {
      RPC_DIAG(
              late ? "prog: %d, proc %d, RpcProgram not found."
                   : "prog: %d, proc %d, RpcProgram not found",
              static_cast<int>(prog), ctx->procId);
      CloseOnError(s, ctx, ErrRpcRejected);
      return kClosed;
    }
  }
  ctx->seq = h.seq();
  ctx->callId = h.callid();
  ctx->hdrEpoch = h.epoch();
  if (!late) {
    ctx->body = reinterpret_cast<const char*>(ctx->buf + ctx->ticketLen + ctx->hdrLen);
    ctx->state = Ctx::BodyRead;
    return kSame;
  }
  // The ticket and header bytes are given up here; the parsed copy in ctx->header serves from now
  // on. The body is then read to the start of the new buffer, so no offset is added to ctx->body.
  ctx->FreeRequestBuffer();
  if (!ctx->AllocRequestBuffer(ctx->reqLen)) {
    CloseOnError(s, ctx, ErrNoMemory);
    return kClosed;
  }
  ctx->body = reinterpret_cast<const char*>(ctx->buf);
  // An empty body goes straight to BodyRead, because ReadInto asserts that there is something to
  // read.
  ctx->state = ctx->reqLen > 0 ? Ctx::ReadingBody : Ctx::BodyRead;
  return kSame;
}

int RpcServer::OnBody(int s, RpcCallContext* ctx, uint16_t listenPort) {
  if (!CheckBody(ctx, s, listenPort)) {
    CloseOnError(s, ctx, ErrBadMessage);
    return kClosed;
  }
  // mtr is the length of the bulk data, whether it is in memory already or still on the socket.
  uint32_t mtr = ctx->totalLen - ctx->ticketLen - ctx->hdrLen - ctx->reqLen;
  RpcConnection* conn = GetContextBinding(ctx, s, listenPort);
  if (conn == nullptr) {
    PeerName peer = PeerOf(s);
    RPC_DIAG(
            "Unable to obtain binding for request from %d.%d.%d.%d:%d. Closing connection",
            VORN_IP4(peer.ip), static_cast<int>(ctx->header.listen_port()));
    CloseOnError(s, ctx, ErrNoBinding);
    return kClosed;
  }
  RpcBinding* b = conn->binding();
  const RpcHeader& h = ctx->header;
  uint32_t prog = h.prog_proc() >> 16;
  if (ctx->encrypted && !b->secure_) {
    IpPort ipp = b->GetIpPort();
    RPC_DIAG(
            "Received encrypted message on non-secure binding from %d.%d.%d.%d:%d. Closing "
            "connection",
            VORN_IP4(ipp >> 32), static_cast<int>(ipp & 0xffff));
    CloseOnError(s, ctx, ErrBadMessage);
    return kClosed;
  }
  // One kind of plain message is let through on a secure binding: a reply under ReservedProgramId,
  // which is how a peer reports a rejection.
  if (!ctx->encrypted && b->secure_ && (ctx->isRequest || prog != ReservedProgramId)) {
    IpPort ipp = b->GetIpPort();
    if (ctx->isRequest) {
      RPC_DIAG(
              "Received an unencrypted request (%d.%d) on secure binding from %d.%d.%d.%d:%d. "
              "Closing connection",
              static_cast<int>(prog), ctx->procId, VORN_IP4(ipp >> 32),
              static_cast<int>(ipp & 0xffff));
    } else {
      RPC_DIAG(
              "Received an unencrypted response for %d.%d on secure binding from "
              "%d.%d.%d.%d:%d. Closing connection",
              static_cast<int>(prog), ctx->procId, VORN_IP4(ipp >> 32),
              static_cast<int>(ipp & 0xffff));
    }
    CloseOnError(s, ctx, ErrBadMessage);
    return kClosed;
  }
  if (b->secure_ && ctx->decryptedWithSessionKey) conn->AuthenticationDone();
  if (b->secure_ && !ctx->isRequest && h.has_new_session_key()) {
    RpcSecurityHooks* sec = RpcSecurity();
    if (sec != nullptr) sec->TakeSessionKeyOffer(b, h);
  }
  ctx->conn = conn;
  if (IsReplay(ctx)) {
    CloseOnError(s, ctx, ErrBadMessage);
    return kClosed;
  }
  ctx->connId = h.has_conn_id() ? h.conn_id() : 0;
  if (!ctx->isRequest && prog == ReservedProgramId && ctx->procId == RejectAuthFailed) {
    // The peer refused our ticket: every call on the connection fails so.
    CloseOnError(s, ctx, ErrInvalidTicket);
    return kClosed;
  }
  bool inMemory = ctx->dataInMemory;
  // This test comes before OnReply, so a stale reply cannot take a current call out of the
  // outstanding table.
  if (!ctx->isRequest && h.epoch() != b->epoch_) {
    // A reply to an earlier incarnation of the binding: dropped with its
    // data, and reading goes on.
    if (mtr == 0 || inMemory) {
      DetachContext(ctx);
      Ctx::Free(ctx);
      return kNext;
    }
    ctx->moreToRead = mtr;
    BeginDiscard(ctx);
    return kSame;
  }
  // The data is still on the socket, so the context stays in the table: a later pass finds it in
  // WaitingForDataRead instead of taking the data for a preamble. Reading is no longer watched, as
  // the poll would otherwise keep reporting bytes nobody takes yet.
  if (mtr > 0 && !inMemory) {
    ctx->state = Ctx::WaitingForDataRead;
    ctx->waitConnId = conn->connId_;
    conn->readDataMode_ = true;
    conn->callContext_ = ctx;
    UnwatchRead(s);
  } else {
    DetachContext(ctx);
    // Data already in memory lies right behind the body in ctx->buf: with no ticket, a header of
    // 30 and a body of 20 it starts at offset 50. The detached context lets the next message be
    // read before this data is used.
    if (inMemory) ctx->dataOffset = ctx->ticketLen + ctx->hdrLen + ctx->reqLen;
  }
  ctx->moreToRead = mtr;
  if (ctx->isRequest) {
    ctx->bindingEpoch = b->epoch_;
    ctx->hdrEpoch = h.epoch();
    if (RpcTraceOn(1) && !IsQuietCall(prog, ctx->procId)) {
      RpcTraceStamp();
      fprintf(stderr, ">NewCall%d.%d.%d.%d:%d %d.%d e:%d seq:%lld len:%d mtr:%d\n",
              VORN_IP4(conn->ip_), b->port_, static_cast<int>(prog), ctx->procId,
              static_cast<int>(h.epoch()), static_cast<long long>(ctx->seq),
              static_cast<int>(ctx->totalLen), static_cast<int>(mtr));
    }
    // Read before the hand-over, because a program may release the context from within its
    // Dispatch, after which ctx must not be looked at.
    bool waits = ctx->state == Ctx::WaitingForDataRead;
    DispatchRequest(ctx, conn);
    return waits ? kWait : kNext;
  }
  return OnReply(s, ctx, conn, mtr);
}

int RpcServer::OnReply(int s, RpcCallContext* ctx, RpcConnection* conn, uint32_t mtr) {
  RpcBinding* b = conn->binding();
  const RpcHeader& h = ctx->header;
  uint32_t prog = h.prog_proc() >> 16;
  // Tells whether ctx is still linked to the socket. If it is, dropping the reply means discarding
  // its data from the stream first; if not, ctx can simply be freed.
  bool onSocket = mtr > 0 && !ctx->dataInMemory;
  RpcWorkArea* w = RemoveOutstanding(ctx->callId, h.epoch());
  if (w == nullptr) {
    // Nobody waits for it (timed out, or never ours).
    if (!onSocket) {
      Ctx::Free(ctx);
      return kNext;
    }
    BeginDiscard(ctx);
    return kSame;
  }
  if (RpcTraceOn(1) && !IsQuietCall(prog, ctx->procId)) {
    RpcTraceStamp();
    fprintf(stderr, "<Reply %d.%d.%d.%d:%d %d.%d e:%d seq:%lld len:%d mtr:%d\n",
            VORN_IP4(conn->ip_), b->port_, static_cast<int>(prog), ctx->procId,
            static_cast<int>(h.epoch()), static_cast<long long>(ctx->seq),
            static_cast<int>(ctx->totalLen), static_cast<int>(mtr));
  }
  if (ctx->seq != w->seq || (ctx->securePreamble && ctx->connId != w->connId) ||
      ctx->callId != static_cast<uint32_t>(w->callId)) {
    RPC_DIAG("Wrong call, closing connection");
    // The reply contradicts the call it names: the call fails now rather
    // than at its time-out.
    w->callContext = nullptr;
    w->Complete(ErrWrongCall);
    CloseOnError(s, ctx, ErrWrongCall);
    return kClosed;
  }
  bool isReject = prog == ReservedProgramId;
  // The status starts as a failure, so a body that does not parse leaves ErrBadReply in place
  // without a branch of its own.
  w->status = ErrBadReply;
  if (!isReject) {
    if (w->IsJavaCall()) {
      if (w->javaReplyFn != nullptr)
        w->javaReplyFn(static_cast<int>(ctx->bodyLen), ctx->body, w->recvArg);
      // A raw call has no buffers for bulk data.
      w->status = mtr > 0 ? ErrReplyTooBig : 0;
    } else if (ParseMessage(w->recvMsg, ctx->body, ctx->bodyLen)) {
      w->status = 0;
    }
  } else {
    // In a rejection the procedure field carries the reason, which RejectStatus turns into the
    // caller's status.
    w->status = RejectStatus(ctx->procId);
  }
  w->conn = conn;
  int result = kNext;
  // The body has been consumed above, so without bulk data the context can go. This must stay
  // behind the parse, since ctx->body points into the context's buffer.
  if (mtr == 0) {
    Ctx::Free(ctx);
    w->callContext = nullptr;
    w->moreToRead = 0;
  } else if (w->status != 0) {
    // The call fails: its bulk data is dropped so the connection reads on.
    w->callContext = nullptr;
    w->moreToRead = 0;
    if (onSocket) {
      BeginDiscard(ctx);
      result = kSame;
    } else {
      Ctx::Free(ctx);
    }
  } else {
    // The call takes over the context to read its data later. held keeps DropSocketContext and
    // FinishContext from freeing it under the call.
    ctx->held = true;
    w->callContext = ctx;
    w->moreToRead = static_cast<int32_t>(mtr);
    result = onSocket ? kWait : kNext;
  }
  // All work on ctx and w is finished before this point, and the return value is a local: once
  // Complete has run, the caller may have disposed of the work area.
  if (w->timerState == RpcWorkArea::TimerWaitReply) {
    w->timerState = RpcWorkArea::TimerReplied;
    w->Complete(w->status);
  } else {
    // The reply came while the request was still being written; it
    // completes when the write ends.
    w->answeredWhileWriting_ = true;
  }
  return result;
}

int RpcServer::OnRefused(int s, RpcCallContext* ctx, uint16_t listenPort) {
  // The bytes still on the socket depend on how far reading got: none after the whole message, the
  // data after the head, body and data after ticket and header. For a total of 9000 with a ticket
  // of 100, a header of 50 and a body of 350, that is 0, 8500 or 8850. They are dropped before the
  // rejection, so the stream stays aligned on the next message.
  switch (ctx->state) {
    case Ctx::MessageRead:
      ctx->moreToRead = 0;
      break;
    case Ctx::HeadRead:
      ctx->moreToRead = ctx->totalLen - ctx->ticketLen - ctx->hdrLen - ctx->reqLen;
      break;
    default:
      ctx->moreToRead = ctx->totalLen - ctx->ticketLen - ctx->hdrLen;
      break;
  }
  ctx->FreeRequestBuffer();
  ctx->state = ctx->moreToRead == 0 ? Ctx::RejectingRefused : Ctx::DiscardingRefused;
  (void)s;
  (void)listenPort;
  return kSame;
}

void RpcServer::FinishContext(RpcCallContext* ctx) {
  DetachContext(ctx);
  if (ctx->held) {
    // Its data is gone but its holder still answers it (and frees it then).
    ctx->state = Ctx::BodyRead;
    ctx->moreToRead = 0;
    return;
  }
  Ctx::Free(ctx);
}

int RpcServer::OnDataRead(int s, RpcCallContext* ctx) {
  RpcConnection* conn = ctx->conn != nullptr ? ctx->conn : FindConnectionBySocket(s);
  RpcWorkArea* w = conn != nullptr ? conn->getdataWA_ : nullptr;
  // The first pass after a read was started. From here the states alternate between
  // DataReadStarted, which fills the buffers, and DataReadProgress, which settles the counts.
  if (ctx->state == Ctx::InitiatedDataRead) ctx->state = Ctx::DataReadStarted;
  if (ctx->state == Ctx::DataReadStarted) {
    if (w == nullptr) {
      RPC_TRACE(1, "in DataReadStarted, dataWA not found, closing socket, ctx %p\n",
                static_cast<void*>(ctx));
      CloseOnError(s, ctx, ErrRpcTimedOut);
      return kClosed;
    }
    RPC_TRACE(3, "GetData: asking for %d\n", static_cast<int>(ctx->moreToRead));
    int rc = ReadIntoWorkArea(s, ctx, w, ctx->moreToRead, Ctx::DataReadProgress);
    if (rc < 0) {
      RPC_DIAG("Getdata: socket closed");
      CloseOnError(s, ctx, -rc);
      return kClosed;
    }
    if (rc == 0) return kWait;
  }
  // DataReadProgress
  if (w != nullptr) {
    assert(w->iovIdx <= w->iovlen && "wa->iovIdx <= wa->iovlen");
    // bytesRecd may add up several partial reads. It is settled here and zeroed, because ReadInto
    // takes it as the progress of the next part.
    ctx->moreToRead -= ctx->bytesRecd;
    ctx->bytesRecd = 0;
    if (w->iovIdx < w->iovlen) {
      ctx->state = Ctx::DataReadStarted;
      return kSame;
    }
    if (RpcTraceOn(3)) {
      RpcTraceStamp();
      fprintf(stderr, "GetData: got %d\n", static_cast<int>(w->iovlen));
    }
    DetachContext(ctx);
    if (ctx->isRequest && ctx->held) {
      // A request's context stays with its program.
      ctx->state = Ctx::BodyRead;
    } else {
      // The call's pointer to the context is cleared before the context is freed, so the
      // completion below does not find a dangling one.
      if (w->callContext == ctx) w->callContext = nullptr;
      Ctx::Free(ctx);
    }
    // The connection is released from this read before Complete runs, so the callback finds
    // getdataWA_ free and may go on to use the connection.
    conn->getdataWA_ = nullptr;
    conn->LeaveDataReadMode();
    w->Complete(0);
    return kNext;
  }
  // The reader went away.
  ctx->moreToRead -= ctx->bytesRecd;
  ctx->bytesRecd = 0;
  if (ctx->moreToRead > 0) {
    BeginDiscard(ctx);
    return kSame;
  }
  FinishContext(ctx);
  if (conn != nullptr && conn->callContext_ == ctx) conn->LeaveDataReadMode();
  return kNext;
}

// ---------------------------------------------------------------------------
// The machine

void RpcServer::OnReadable(int s, uint16_t listenPort) {
  // The poll says the socket holds bytes again.
  RecvBufferOf(s)->drained = false;
  ReceiveOnSocket(s, listenPort);
}

int RpcServer::ReceiveOnSocket(int s, uint16_t listenPort) {
  // A pass started by a reader keeps what the last pass learned: when the
  // socket was found empty, the machine waits for the poll, which reports
  // later bytes. Unless the poll does not watch the socket for reading.
  if (!sets_.In(s, SocketSets::kRead)) RecvBufferOf(s)->drained = false;
  int rc = RunReceive(s, listenPort);
  // Bytes stay only behind a message whose data waits for its reader.
  RecvBuffer* rb = RecvBufferOf(s);
  // An empty buffer gives its block back, so sockets between messages share the spare blocks.
  if (rb->start == rb->end) ReleaseRecvBuffer(rb);
  return rc;
}

int RpcServer::RunReceive(int s, uint16_t listenPort) {
  Ctx* ctx = nullptr;
  for (;;) {
    if (ctx == nullptr) ctx = GetSocketContext(s);
    int step = kSame;
    int rc;
    switch (ctx->state) {
      case Ctx::NewMessage:
        ctx->bytesRecd = 0;
        ctx->state = Ctx::ReadingPreamble;
        break;
      case Ctx::ReadingPreamble:
        // Settled once per preamble: a preamble that arrives in pieces comes back to this state,
        // and its expected length must not change in between. Without a connection yet, the
        // server's own setting decides.
        if (!ctx->secureKnown) {
          RpcConnection* c = FindConnectionBySocket(s);
          ctx->securePreamble = c != nullptr ? c->binding()->secure_ : secure_;
          ctx->secureKnown = true;
        }
        rc = ReadInto(s, ctx, ctx->buf, PreambleLen(ctx->securePreamble), Ctx::PreambleRead);
        // The pattern of the reading states: an error closes and yields kClosed, an incomplete
        // part waits, and a complete one goes round the loop in the state ReadInto has set.
        step = rc < 0 ? (CloseOnError(s, ctx, -rc), kClosed) : rc == 0 ? kWait : kSame;
        break;
      case Ctx::PreambleRead:
        step = OnPreamble(s, ctx);
        break;
      case Ctx::ReadingMessage:
        rc = ReadInto(s, ctx, ctx->buf, ctx->totalLen, Ctx::MessageRead);
        step = rc < 0 ? (CloseOnError(s, ctx, -rc), kClosed) : rc == 0 ? kWait : kSame;
        break;
      case Ctx::MessageRead:
        // The message was read whole, so its bulk data is in ctx->buf. OnBody and OnReply use the
        // flag to tell such data from data still on the socket.
        ctx->dataInMemory = true;
        step = OnHead(s, ctx, false);
        break;
      case Ctx::ReadingHead:
        rc = ReadInto(s, ctx, ctx->buf, ctx->ticketLen + ctx->hdrLen + ctx->reqLen, Ctx::HeadRead);
        step = rc < 0 ? (CloseOnError(s, ctx, -rc), kClosed) : rc == 0 ? kWait : kSame;
        break;
      case Ctx::HeadRead:
        step = OnHead(s, ctx, false);
        break;
      case Ctx::ReadingTicketAndHeader:
        rc = ReadInto(s, ctx, ctx->buf, ctx->ticketLen + ctx->hdrLen, Ctx::TicketAndHeaderRead);
        step = rc < 0 ? (CloseOnError(s, ctx, -rc), kClosed) : rc == 0 ? kWait : kSame;
        break;
      case Ctx::TicketAndHeaderRead:
        step = OnHead(s, ctx, true);
        break;
      case Ctx::ReadingBody:
        rc = ReadInto(s, ctx, ctx->buf, ctx->reqLen, Ctx::BodyRead);
        step = rc < 0 ? (CloseOnError(s, ctx, -rc), kClosed) : rc == 0 ? kWait : kSame;
        break;
      case Ctx::BodyRead:
        step = OnBody(s, ctx, listenPort);
        break;
      case Ctx::WaitingForDataRead:
        // Not a wait for bytes but for the reader. Nothing is consumed, and buffered bytes of the
        // data stay until the read is started.
        return 0;
      case Ctx::InitiatedDataRead:
      case Ctx::DataReadStarted:
      case Ctx::DataReadProgress:
        step = OnDataRead(s, ctx);
        break;
      case Ctx::DiscardingData:
      case Ctx::DiscardingRefused:
        rc = ReadDiscardChunk(
            s, ctx, ctx->state == Ctx::DiscardingData ? Ctx::DataDiscarded : Ctx::RefusedDiscarded);
        step = rc < 0 ? (CloseOnError(s, ctx, -rc), kClosed) : rc == 0 ? kWait : kSame;
        break;
      case Ctx::DataDiscarded: {
        ctx->moreToRead -= std::min<uint32_t>(ctx->moreToRead, Ctx::kInlineBuffer);
        if (ctx->moreToRead > 0) {
          ctx->state = Ctx::DiscardingData;
          break;
        }
        RpcConnection* c = FindConnectionBySocket(s);
        // Worked out before FinishContext, which frees the context unless it is held.
        bool dataMode = c != nullptr && c->readDataMode_ && c->callContext_ == ctx;
        FinishContext(ctx);
        if (dataMode) c->LeaveDataReadMode();
        step = kNext;
        break;
      }
      case Ctx::RefusedDiscarded:
        ctx->moreToRead -= std::min<uint32_t>(ctx->moreToRead, Ctx::kInlineBuffer);
        ctx->state = ctx->moreToRead > 0 ? Ctx::DiscardingRefused : Ctx::RejectingRefused;
        break;
      case Ctx::RejectingRefused: {
        // Detached first, so that the next message starts with its own context while this one is
        // kept for the rejection. A refused message has not passed through GetContextBinding,
        // hence the lookup here, with an anonymous binding if the socket has no connection.
        DetachContext(ctx);
        RpcConnection* c = FindConnectionBySocket(s);
        if (c == nullptr) c = CreateAnonymousBinding(s, SocketPeerAddress(s), listenPort);
        ctx->conn = c;
        ctx->bindingEpoch = c->binding()->epoch_;
        ctx->hdrEpoch = NextEpoch();
        ctx->held = true;
        c->binding()->Reject(ctx, RejectAuthFailed, false);
        step = kNext;
        break;
      }
      default:
        // CallFailed contexts have left the table.
        assert(0);
        return 0;
    }
    if (step == kWait) return 0;
    // The context and perhaps the connection are gone by now, so the loop leaves without touching
    // them.
    if (step == kClosed) return -1;
    if (step == kNext) ctx = nullptr;
  }
}

}  // namespace fs
}  // namespace vorn
