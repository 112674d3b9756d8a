// Sending requests: queueing on a binding, choosing a connection, building
// the packet and writing it with non-blocking gathering sends.
#include <errno.h>
#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include <google/protobuf/message_lite.h>

#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/rpc/rpcheader.pb.h"
#include "fs/rpc/rpclocal.h"
#include "fs/rpc/rpcoutstanding.h"
#include "fs/rpc/rpcsecurity.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpcstats.h"
#include "fs/rpc/rpctimer.h"
#include "fs/rpc/rpctrace.h"
#include "fs/rpc/rpcwire.h"

namespace vorn {
namespace fs {

namespace {

// The most vectors one sendmsg takes.
#ifdef IOV_MAX
constexpr int kMaxSendIov = IOV_MAX;
#else
constexpr int kMaxSendIov = 1024;
#endif

// The vectors and packets of one gathered write (the RPC thread alone
// writes).
struct iovec g_GatherIov[kMaxSendIov];
RpcWorkArea* g_GatherPackets[kMaxSendIov];

// The header of the packet being built; the RPC thread alone builds
// packets, so one message (with its capacity) is reused.
RpcHeader* ScratchHeader() {
  // Allocated on first use and not deleted, so no destructor runs on it at process exit. The
  // reference stays the same from call to call, so a packet's fields must be serialized before the
  // next packet is started.
  static RpcHeader* hdr = new RpcHeader();
  return hdr;
}

using KeyChoice = RpcSecurityHooks::KeyChoice;

}  // namespace

RpcStats g_RpcStats;

bool IsQuietCall(uint32_t prog, uint32_t proc) { return prog == 2345 && proc == 33; }

// ---------------------------------------------------------------------------
// Queueing

void RpcBinding::SendRequest(uint16_t prog, uint16_t proc, const google::protobuf::MessageLite* req,
                             int iovcnt, struct iovec* iov, int timeout,
                             google::protobuf::MessageLite* resp, DispatchFn sent, DispatchFn done,
                             void* arg, RpcWorkArea* wa) {
  // Only fills in the work area and hands it to the RPC queue; the binding's state is first looked
  // at in QueueRequestStep. The message, the vector array and the response are kept as pointers
  // and used later, so they must outlive this call. encryptMsg_ is not touched here: the caller's
  // choice stands until QueueRequest clears it on a binding that is not secure.
  wa->binding = this;
  wa->programId = prog;
  wa->procId = proc;
  wa->sendMsg = req;
  wa->recvMsg = resp;
  wa->iovlen = iovcnt;
  wa->iov = iov;
  wa->timeout = timeout;
  wa->sentFn = sent;
  wa->doneFn = done;
  wa->cbArg = arg;
  wa->onWheel_ = false;
  wa->isAuthRequest_ = false;
  wa->isReply_ = false;
  wa->shmId = -1;
  wa->moreToRead = 0;
  wa->callContext = nullptr;
  g_Dispatch.EnqueueWithSrc(GlobalDispatch::CpuQ_Rpc, &wa->srcCpuQid, &RpcBinding::QueueRequestStep,
                            wa, 0, nullptr, &wa->item);
}

void RpcBinding::QueueRequestStep(void* arg, int32_t) {
  RpcWorkArea* wa = static_cast<RpcWorkArea*>(arg);
  RpcBinding* b = wa->binding;
  // The binding may have failed while the request sat in the queue. The sent callback runs before
  // completion here, so a caller that waits for both sees them in the usual order.
  if (b->connectState_ == Failing || b->connectState_ == Removed) {
    if (wa->sentFn != nullptr) wa->sentFn(wa->cbArg, ErrBadReply);
    wa->Complete(ErrBadReply);
    return;
  }
  b->QueueRequest(wa);
}

void RpcBinding::QueueRequest(RpcWorkArea* wa) {
  // Encryption needs the binding's security state, so the caller's wish is dropped on a plain
  // binding.
  if (!secure_) wa->encryptMsg_ = false;
  assert(natIp_ == 0 && "natIp_ == 0");
  wa->answeredWhileWriting_ = false;
  wa->isReply_ = false;
  // The top bit of the procedure number is a flag, not part of the number: 0x8005 means procedure
  // 5 without a timeout. The flag has to be read before the next line masks it away, since the
  // header carries only the low 15 bits.
  wa->doNotTimeout_ = (wa->procId & 0x8000) != 0;
  wa->procId &= 0x7fff;
  // The request goes on the timer wheel before Submit, which may complete it at once or park it
  // for a connect; the time spent parked therefore counts too.
  WheelInsert(this, wa, wa->doNotTimeout_);
  wa->callId = ++callIdCounter_;
  Submit(wa);
}

void RpcBinding::Submit(RpcWorkArea* wa) {
  // Decides by the binding's state whether the request starts a connect, waits, fails, is served
  // in-process or is sent. The parked and failed cases return before the request gets an epoch or
  // an outstanding entry.
  switch (connectState_) {
    case Idle:
      StartConnect(wa);
      return;
    case Connecting:
      assert(ipsConnected_ == 0);
      waitQ_.Append(wa);
      return;
    case Authenticating:
      assert(secure_ && "secure_ == true");
      // While the handshake runs only the request that carries it may pass; the others wait in
      // waitQ_.
      if (!wa->isAuthRequest_) {
        waitQ_.Append(wa);
        return;
      }
      break;
    case Connected:
      break;
    case Failing:
      wa->Complete(ErrBindingFailed);
      return;
    case Removed:
      wa->Complete(ErrConnectFailed);
      return;
    case Loopback:
      LocalCall(TheRpcServer(), this, wa);
      return;
  }
  wa->epoch = epoch_;
  // Must come before Transmit: when a packet cannot be built, PrepareRequest takes this entry out
  // again before it completes the request.
  InsertOutstanding(wa);
  g_RpcStats.requestsSent++;
  if (RpcTraceOn(1) && !IsQuietCall(wa->programId, wa->procId)) {
    IpPort ipp = GetIpPort();
    RpcTraceStamp();
    fprintf(stderr, ">Rpc %d.%d.%d.%d:%d %d.%d e:%d seq:%lld, in pkt %p\n", VORN_IP4(ipp >> 32),
            static_cast<int>(ipp & 0xffff), wa->programId, wa->procId, static_cast<int>(epoch_),
            static_cast<long long>(wa->seq), static_cast<void*>(wa));
  }
  Transmit(wa, false);
}

// ---------------------------------------------------------------------------
// Choosing a connection

void RpcBinding::Transmit(RpcWorkArea* wa, bool front) {
  // Marks the packet as not yet built. Building waits until a connection is about to write it,
  // because the sequence number, the connection id and the key depend on that connection.
  wa->firstVecSent_ = false;
  wa->needsBuild_ = true;
  wa->next = nullptr;
  // A handshake request skips the binding's queue and goes straight to the connection that is
  // authenticating. That connection must have no packet of its own, as the asserts demand.
  if (wa->isAuthRequest_) {
    assert(wa->encryptMsg_ && "wa->encryptMsg_");
    RpcConnection* conn = nullptr;
    for (int i = 0; i < numIps_; i++) {
      if (peer_[i].connectState_ == RpcConnection::Authenticating) conn = &peer_[i];
    }
    assert(conn && "conn");
    assert(conn->xmitQ_ == nullptr && "conn->xmitQ_ == NULL");
    if (RpcTraceOn(1)) {
      IpPort ipp = GetIpPort();
      fprintf(stderr, ">>> xmit to %d.%d.%d.%d:%d, %d.%d\n", VORN_IP4(ipp >> 32),
              static_cast<int>(ipp & 0xffff), wa->programId, wa->procId);
    }
    wa->timerState = RpcWorkArea::TimerWriting;
    wa->conn = conn;
    conn->xmitQ_ = wa;
    conn->WriteOne(wa);
    return;
  }
  RpcConnection* chosen = nullptr;
  // A connection is looked for only when nothing is queued. Otherwise a new packet would overtake
  // those already waiting, so it falls through to the queue below.
  if (xmitQ_.Empty()) {
    auto roundRobin = [this](auto ok) -> RpcConnection* {
      // Tries each connection once, starting at the cursor. With three connections and the cursor
      // at 2 the order is 2, 0, 1. The cursor moves past rejected connections too, so the next
      // search starts behind the last one looked at. With no connections the loop body never runs,
      // which also keeps the modulo from dividing by zero.
      for (int k = 0; k < numIps_; k++) {
        RpcConnection* c = &peer_[rrCursor_ % numIps_];
        rrCursor_ = static_cast<uint8_t>((rrCursor_ + 1) % numIps_);
        if (ok(c)) return c;
      }
      return nullptr;
    };
    if (numIps_ == 1 && peer_[0].xmitQ_ == nullptr &&
        peer_[0].connectState_ == RpcConnection::Connected) {
      chosen = &peer_[0];
    } else if (wa->isReply_ && secure_) {
      // The answer to a handshake (or an unencrypted reject) may go out on
      // a connection that is still authenticating, also when it is the
      // only one: the peer waits for it before it sends anything else.
      chosen = roundRobin([](RpcConnection* c) {
        // First choice for a reply on a secure binding is a connection that has already written a
        // packet, which is what keyed_ records (see FinishWrite).
        return c->connectState_ == RpcConnection::Connected && c->xmitQ_ == nullptr && c->keyed_;
      });
      if (chosen == nullptr && (wa->programId == ProgramId::SecureServer || !wa->encryptMsg_)) {
        chosen = roundRobin([](RpcConnection* c) {
          return (c->connectState_ == RpcConnection::Connected ||
                  c->connectState_ == RpcConnection::Authenticating) &&
                 c->xmitQ_ == nullptr;
        });
      }
    } else {
      chosen = roundRobin([](RpcConnection* c) {
        return c->connectState_ == RpcConnection::Connected && c->xmitQ_ == nullptr;
      });
    }
  }
  // No idle connection, or others are waiting already. `front` puts the packet ahead of those; a
  // connection that ends its write pops the queue from the head.
  if (chosen == nullptr) {
    wa->timerState = RpcWorkArea::TimerQueued;
    if (front) {
      xmitQ_.Push(wa);
    } else {
      xmitQ_.Append(wa);
    }
    return;
  }
  if (RpcTraceOn(1)) {
    IpPort ipp = GetIpPort();
    RpcTraceStamp();
    fprintf(stderr, ">>> xmit to %d.%d.%d.%d:%d, pkt %p\n", VORN_IP4(ipp >> 32),
            static_cast<int>(ipp & 0xffff), static_cast<void*>(wa));
  }
  // The packet is left in the binding's queue, not tied to `chosen`: any connection that pops the
  // queue first may take it, so conn is not set yet.
  if (chosen->connectState_ == RpcConnection::Connected) {
    // Written at the end of the turn, together with whatever else the turn
    // queues for this binding.
    wa->timerState = RpcWorkArea::TimerQueued;
    xmitQ_.Append(wa);
    TheRpcServer()->FlushLater(chosen);
    return;
  }
  // The chosen connection is still authenticating here, since the Connected case returned above.
  // The packet is attached directly and OnWritable sends it alone.
  wa->timerState = RpcWorkArea::TimerWriting;
  wa->conn = chosen;
  chosen->xmitQ_ = wa;
  chosen->OnWritable();
}

void RpcBinding::StartQueuedWrites(RpcConnection* c) {
  // Hands the head of the queue to `c` or, if that one is busy or not connected, to the first idle
  // connection. `c` must not be null, as its state is read first. Only one packet is popped here;
  // the loop in OnWritable takes the rest.
  if (xmitQ_.Empty()) return;
  if (c->connectState_ != RpcConnection::Connected || c->xmitQ_ != nullptr) {
    c = nullptr;
    for (int i = 0; i < numIps_ && c == nullptr; i++) {
      if (peer_[i].connectState_ == RpcConnection::Connected && peer_[i].xmitQ_ == nullptr) {
        c = &peer_[i];
      }
    }
    // Else a busy connection takes the queue when its write ends.
    if (c == nullptr) return;
  }
  RpcWorkArea* x = xmitQ_.Pop();
  if (RpcTraceOn(1)) {
    IpPort ipp = GetIpPort();
    RpcTraceStamp();
    fprintf(stderr, ">>> xmit to %d.%d.%d.%d:%d, pkt %p\n", VORN_IP4(ipp >> 32),
            static_cast<int>(ipp & 0xffff), static_cast<void*>(x));
  }
  x->timerState = RpcWorkArea::TimerWriting;
  x->conn = c;
  c->xmitQ_ = x;
  c->OnWritable();
}

// ---------------------------------------------------------------------------
// Writing

void RpcConnection::DoneWriting() {
  // writePending_ remembers that the socket is watched for writability, so the watch is removed
  // only if Write, WriteGathered or SendFailed set one.
  if (writePending_) {
    writePending_ = false;
    TheRpcServer()->UnwatchWrite(sock_);
  }
}

void RpcConnection::OnWritable() {
  // Entered both from the event loop and directly from Transmit and StartQueuedWrites. What a
  // writable socket means depends on the state: a finished connect, a handshake packet to send, or
  // queued data to write.
  if (connectState_ == Connecting) {
    OnConnected();
    return;
  }
  if (connectState_ == Authenticating) {
    if (xmitQ_ == nullptr) {
      RPC_DIAG("\t*********** spurious write wakeup in authenticating state ***********");
      return;
    }
    // Before the connection is up only handshake packets and unencrypted ones may be written.
    assert(((!xmitQ_->isReply_ && xmitQ_->isAuthRequest_) ||
            (xmitQ_->isReply_ && xmitQ_->programId == ProgramId::SecureServer) ||
            (!xmitQ_->encryptMsg_)) &&
           "(!xmitQ_->isReply_ && xmitQ_->isAuthRequest_) || (xmitQ_->isReply_ && "
           "xmitQ_->programId == ProgramId::SecureServer) || (!xmitQ_->encryptMsg_)");
    WriteOne(xmitQ_);
    return;
  }
  if (connectState_ != Connected) {
    Close(ErrBindingFailed);
    return;
  }
  if (xmitQ_ == nullptr) {
    RPC_DIAG("\t*********** spurious write wakeup ***********");
  } else {
    for (;;) {
      // Nonzero means the loop must stop: 1 says the socket is full and a later wakeup goes on
      // with xmitQ_, a negative value says the connection was closed. Zero means the gathered
      // packets are finished, and the queue is asked for more.
      int rc = WriteGathered();
      if (rc != 0) return;
      RpcWorkArea* next = binding_->xmitQ_.Pop();
      // Also stores null when the queue is empty, which is how Transmit and StartQueuedWrites
      // recognize an idle connection.
      xmitQ_ = next;
      if (next == nullptr) break;
      next->timerState = RpcWorkArea::TimerWriting;
      next->conn = this;
      if (RpcTraceOn(1)) {
        IpPort ipp = binding_->GetIpPort();
        RpcTraceStamp();
        fprintf(stderr, ">>> xmit to %d.%d.%d.%d:%d, pkt %p\n", VORN_IP4(ipp >> 32),
                static_cast<int>(ipp & 0xffff), static_cast<void*>(next));
      }
    }
  }
  DoneWriting();
}

void RpcConnection::WriteOne(RpcWorkArea* wa) {
  // Unless the write finished, the packet stays in xmitQ_ for the next wakeup, or the connection
  // has been closed and is left alone. Nothing is popped from the binding's queue here, unlike in
  // OnWritable.
  if (Write(wa) != 0) return;
  xmitQ_ = nullptr;
  DoneWriting();
}

int RpcConnection::PrepareRequest(RpcWorkArea* wa) {
  assert(wa->isReply_ == false && "wa->isReply_ == false");
  RpcBinding* b = binding_;
  // Sequence numbers are taken per connection and at build time, so they follow the order in which
  // the connection writes its packets.
  wa->seq = ++seqCounter_;
  int key = static_cast<int>(KeyChoice::kSessionKey);
  if (wa->encryptMsg_) {
    RpcSecurityHooks* sec = RpcSecurity();
    // The session key is used only after this connection has written a packet, because the first
    // one has to carry it. Until then the packet is encrypted with the key that belongs to the
    // ticket.
    if (keyed_ && sec != nullptr && sec->HasKey(b, KeyChoice::kSessionKey)) {
      key = static_cast<int>(KeyChoice::kSessionKey);
    } else if (sec != nullptr && sec->HasTicket(b)) {
      key = static_cast<int>(KeyChoice::kTicketUserKey);
    } else {
      // The request is unhooked from the connection and from the outstanding table before it is
      // completed, so that Close finds it in neither.
      xmitQ_ = nullptr;
      RemoveOutstandingEntry(wa);
      wa->Complete(ErrNoTicket);
      Close(ErrNoTicket);
      return -ErrNoTicket;
    }
  }
  assert((connectState_ == Connected || wa->isAuthRequest_) &&
         "(connectState_ == Connected) || wa->isAuthRequest_");
  bool expired = false;
  int64_t len =
      b->BuildPacket(wa, true, wa->doNotTimeout_, wa->isAuthRequest_, !keyed_, key, wa->programId,
                     wa->procId, static_cast<uint32_t>(wa->callId), b->epoch_, wa->seq, connId_,
                     wa->sendMsg, wa->iovlen, wa->iov, &expired);
  // BuildPacket reports errors as negative codes; completion takes the positive one. Only the
  // request ends here, the connection stays usable, and Write turns the result into 0 so that the
  // next packet follows.
  if (len < 0) {
    RemoveOutstandingEntry(wa);
    wa->Complete(static_cast<int>(-len));
    return static_cast<int>(len);
  }
  g_RpcStats.bytesBuilt += static_cast<uint64_t>(len);
  return 0;
}

int RpcConnection::SendFailed(int e) {
  // A full socket buffer is no failure: the packet keeps its place and its remaining vectors, and
  // the result 1 tells the callers to wait for the wakeup. Other errors close the connection and
  // give a negative result.
  if (e == EAGAIN || e == EWOULDBLOCK) {
    TheRpcServer()->WatchWrite(sock_);
    writePending_ = true;
    return 1;
  }
  RPC_DIAG("ntrw: Hard error %d, sock %d", e, sock_);
  Close(e);
  return -e;
}

int RpcConnection::Write(RpcWorkArea* wa) {
  // Replies arrive here already built. A request is built once; on later wakeups needsBuild_ is
  // false and the write goes on where it stopped.
  if (!wa->isReply_ && wa->needsBuild_) {
    int rc = PrepareRequest(wa);
    if (rc == -ErrNoTicket) return -1;  // the connection was closed
    if (rc < 0) return 0;               // the request was completed
    wa->needsBuild_ = false;
    wa->connId = connId_;
  }
  for (;;) {
    // sendmsg refuses more vectors than the limit, so a longer list goes out in several calls.
    int batch = std::min(wa->outIovLen, kMaxSendIov);
    struct msghdr mh = {};
    mh.msg_iov = wa->outIov;
    mh.msg_iovlen = static_cast<size_t>(batch);
    ssize_t n = sendmsg(sock_, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      return SendFailed(e);
    }
    uint64_t sent = static_cast<uint64_t>(n);
    if (sent >= wa->bytesLeft) break;
    wa->bytesLeft -= sent;
    // Drop the vectors written completely and advance into the next.
    int i = 0;
    // With vectors of 100, 50 and 200 bytes and 120 sent, the first is dropped, 20 bytes remain to
    // skip, and the list becomes 30 and 200, which matches the 230 in bytesLeft.
    while (i < wa->outIovLen && sent >= wa->outIov[i].iov_len) {
      sent -= wa->outIov[i].iov_len;
      wa->firstVecSent_ = true;
      i++;
    }
    assert(i < wa->outIovLen && "i < wa->outIovLen");
    // The whole batch was taken and only the vector limit ended the call. The socket may have room
    // still, so the loop tries again at once instead of waiting for a wakeup. A cut inside the
    // batch means the buffer is full.
    bool batchDone = i == batch && sent == 0;
    memmove(wa->outIov, wa->outIov + i, sizeof(struct iovec) * (wa->outIovLen - i));
    wa->outIovLen -= i;
    wa->outIov[0].iov_base = static_cast<char*>(wa->outIov[0].iov_base) + sent;
    wa->outIov[0].iov_len -= sent;
    if (batchDone) continue;
    TheRpcServer()->WatchWrite(sock_);
    writePending_ = true;
    return 1;
  }
  FinishWrite(wa);
  return 0;
}

void RpcConnection::FinishWrite(RpcWorkArea* wa) {
  // A packet has gone out completely, and the first one carried the session key. From now on
  // PrepareRequest leaves the key out of the header and may encrypt with it, and CanGather allows
  // requests on a secure connection.
  keyed_ = true;
  RpcBinding* b = binding_;
  if (wa->isReply_) {
    if (RpcTraceOn(6)) {
      IpPort ipp = b->GetIpPort();
      fprintf(stderr, "<Reply Sent %d.%d.%d.%d:%dfor %d.%d seq:%lld on sock %d\n",
              VORN_IP4(ipp >> 32), static_cast<int>(ipp & 0xffff), wa->programId, wa->procId,
              static_cast<long long>(wa->seq), sock_);
    }
    // Completion ends a reply's use here; the work area is not touched afterwards.
    wa->Complete(0);
    return;
  }
  wa->timerState = RpcWorkArea::TimerWaitReply;
  if (RpcTraceOn(6)) {
    IpPort ipp = b->GetIpPort();
    fprintf(stderr, "<Request Sent %d.%d.%d.%d:%dfor %d.%d seq:%lld on sock %d\n",
            VORN_IP4(ipp >> 32), static_cast<int>(ipp & 0xffff), wa->programId, wa->procId,
            static_cast<long long>(wa->seq), sock_);
  }
  if (wa->sentFn != nullptr) {
    // Cleared before the call, so the callback cannot run a second time for this request.
    DispatchFn sent = wa->sentFn;
    wa->sentFn = nullptr;
    sent(wa->cbArg, 0);
  }
  // The reply came in before the end of the write was recorded. Completion was held back until the
  // connection no longer needed the packet, and it follows the sent callback.
  if (wa->answeredWhileWriting_) wa->Complete(wa->status);
}

bool RpcConnection::CanGather(const RpcWorkArea* w, int room) const {
  // Decides whether the head of the binding's queue may join the current write. A refusal ends the
  // gathering; the packet stays at the head, so its order is kept.
  if (w->isAuthRequest_) return false;
  if (w->isReply_) return w->outIovLen <= room;
  // A request is built now: it takes at most one vector more than its data.
  if (w->iovlen >= room) return false;
  // The first packet of a secure connection carries the session key and
  // the next is built only after it is written (see PrepareRequest).
  if (binding_->secure_ && !keyed_) return false;
  if (w->encryptMsg_) {
    RpcSecurityHooks* sec = RpcSecurity();
    if (sec == nullptr) return false;
    // Without a session key or a ticket PrepareRequest would close the connection, which must not
    // happen while other packets are already gathered.
    if (!sec->HasKey(binding_, KeyChoice::kSessionKey) && !sec->HasTicket(binding_)) return false;
  }
  return true;
}

int RpcConnection::WriteGathered() {
  RpcWorkArea* head = xmitQ_;
  // With nothing else waiting there is nothing to gather, and Write also handles the handshake's
  // and oversized packets.
  if (binding_->xmitQ_.Empty()) return Write(head);
  if (!head->isReply_ && head->needsBuild_) {
    int rc = PrepareRequest(head);
    if (rc == -ErrNoTicket) return -1;  // the connection was closed
    if (rc < 0) return 0;               // the request was completed
    head->needsBuild_ = false;
    head->connId = connId_;
  }
  // A packet too large for one sendmsg is written on its own.
  if (head->outIovLen >= kMaxSendIov) return Write(head);
  RpcWorkArea** pkts = g_GatherPackets;
  struct iovec* iov = g_GatherIov;
  int npkts = 0;
  int niov = 0;
  auto add = [&](RpcWorkArea* w) {
    // Copies the vectors, not the data. The head may be half written already; its outIov then
    // holds just the rest. The packets' own lists stay unchanged until it is known how much was
    // sent.
    memcpy(iov + niov, w->outIov, sizeof(struct iovec) * w->outIovLen);
    niov += w->outIovLen;
    pkts[npkts++] = w;
  };
  add(head);
  // Requests built here take sequence numbers; those that the write does
  // not reach give them back (they were the last taken), so the stream
  // stays as if its packets were written one by one.
  while (!binding_->xmitQ_.Empty() && CanGather(binding_->xmitQ_.head, kMaxSendIov - niov)) {
    RpcWorkArea* w = binding_->xmitQ_.Pop();
    w->timerState = RpcWorkArea::TimerWriting;
    w->conn = this;
    if (RpcTraceOn(1)) {
      IpPort ipp = binding_->GetIpPort();
      RpcTraceStamp();
      fprintf(stderr, ">>> xmit to %d.%d.%d.%d:%d, pkt %p\n", VORN_IP4(ipp >> 32),
              static_cast<int>(ipp & 0xffff), static_cast<void*>(w));
    }
    if (!w->isReply_) {
      // CanGather ruled out the failure that closes the connection; a
      // packet that cannot be built has been completed.
      if (PrepareRequest(w) < 0) continue;
      w->needsBuild_ = false;
      w->connId = connId_;
    }
    add(w);
  }
  // Puts back the packets from `from` on, unbuilt, in their order.
  auto putBack = [&](int from) {
    // Walks backwards because Push puts each packet at the front: pushing 3, 2, 1 leaves the queue
    // as 1, 2, 3, ahead of whatever was waiting. Requests are marked for a new build, since
    // another connection may take them; replies keep their packet.
    for (int i = npkts - 1; i >= from; i--) {
      RpcWorkArea* w = pkts[i];
      if (!w->isReply_) {
        w->needsBuild_ = true;
        w->firstVecSent_ = false;
        seqCounter_--;
      }
      w->timerState = RpcWorkArea::TimerQueued;
      w->conn = nullptr;
      binding_->xmitQ_.Push(w);
    }
    npkts = from;
  };
  ssize_t n;
  for (;;) {
    struct msghdr mh = {};
    mh.msg_iov = iov;
    mh.msg_iovlen = static_cast<size_t>(niov);
    n = sendmsg(sock_, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0 || errno != EINTR) break;
  }
  if (n < 0) {
    int e = errno;
    // Nothing was sent, so everything behind the head goes back before SendFailed, which may close
    // the connection. The head stays built in xmitQ_.
    putBack(1);
    return SendFailed(e);
  }
  if (npkts > 1) {
    g_RpcStats.gatheredWrites.fetch_add(1, std::memory_order_relaxed);
    g_RpcStats.gatheredPackets.fetch_add(npkts, std::memory_order_relaxed);
  }
  uint64_t sent = static_cast<uint64_t>(n);
  int done = 0;
  // With 100, 60 and 80 bytes left in three packets and 130 sent, the first is finished and 30
  // bytes belong to the second, which becomes the cut; the third goes back to the queue. With
  // exactly 100 sent the second is still the cut, built but untouched.
  while (done < npkts && sent >= pkts[done]->bytesLeft) {
    sent -= pkts[done]->bytesLeft;
    done++;
  }
  if (done < npkts) {
    // The write ended inside packet `done` (or just before it): it is the
    // connection's packet now; the ones behind it were not reached.
    RpcWorkArea* cut = pkts[done];
    putBack(done + 1);
    // If nothing of the packet was sent, its vectors and bytesLeft are already right.
    if (sent > 0) {
      if (npkts > 1) g_RpcStats.gatheredCuts.fetch_add(1, std::memory_order_relaxed);
      cut->bytesLeft -= sent;
      int i = 0;
      while (i < cut->outIovLen && sent >= cut->outIov[i].iov_len) {
        sent -= cut->outIov[i].iov_len;
        cut->firstVecSent_ = true;
        i++;
      }
      assert(i < cut->outIovLen && "i < wa->outIovLen");
      memmove(cut->outIov, cut->outIov + i, sizeof(struct iovec) * (cut->outIovLen - i));
      cut->outIovLen -= i;
      cut->outIov[0].iov_base = static_cast<char*>(cut->outIov[0].iov_base) + sent;
      cut->outIov[0].iov_len -= sent;
    }
    // Set before the finished packets are completed: their callbacks may queue new requests, and a
    // non-null xmitQ_ keeps Transmit from taking this connection for idle.
    xmitQ_ = cut;
    for (int i = 0; i < done; i++) FinishWrite(pkts[i]);
    TheRpcServer()->WatchWrite(sock_);
    writePending_ = true;
    return 1;
  }
  // Keeps the connection marked as busy while FinishWrite runs callbacks. What they queue is
  // picked up by the loop in OnWritable, which then replaces this pointer.
  xmitQ_ = pkts[npkts - 1];
  for (int i = 0; i < npkts; i++) FinishWrite(pkts[i]);
  return 0;
}

// ---------------------------------------------------------------------------
// The packet

int64_t RpcBinding::BuildPacket(RpcWorkArea* wa, bool isRequest, bool doNotTimeout,
                                bool isAuthRequest, bool includeSessionKey, int keyChoice,
                                uint16_t prog, uint16_t proc, uint32_t callId, uint32_t epoch,
                                uint64_t seq, uint32_t connId,
                                const google::protobuf::MessageLite* msg, int iovcnt,
                                struct iovec* iov, bool* expired) {
  assert(iovcnt < RpcWorkArea::TooManyIOV && "iovlen < RpcWorkArea::TooManyIOV");
  *expired = false;
  // One vector more than the data, for the buffer that holds preamble, ticket, header and, in some
  // cases, the body.
  if (!wa->AllocIovs(iovcnt + 1)) return -ErrNoMemory;

  RpcHeader& hdr = *ScratchHeader();
  hdr.Clear();
  hdr.set_version(1);
  // A request carries a live epoch; a reply echoes whatever its request
  // carried, which is the peer's business.
  if (isRequest) assert(epoch > 1 && "epoch > 1");
  hdr.set_epoch(epoch);
  hdr.set_seq(seq);
  hdr.set_callid(callId);
  // Program in the upper 16 bits, procedure in the lower: program 100, procedure 3 gives 6553603.
  hdr.set_prog_proc((uint32_t{prog} << 16) | proc);
  hdr.set_is_request(isRequest);
  hdr.set_conn_id(connId);
  if (doNotTimeout) hdr.set_do_not_timeout(true);
  RpcServer* srv = TheRpcServer();
  if (srv != nullptr) {
    if (listenPort_ != 0) hdr.set_listen_port(listenPort_);
    uint32_t ips[RpcServer::kMaxLocalIps];
    int n = srv->GetLocalIps(ips, RpcServer::kMaxLocalIps);
    for (int i = 0; i < n; i++) hdr.add_ips(ips[i]);
  }

  bool enc = wa->encryptMsg_;
  RpcSecurityHooks* sec = RpcSecurity();
  if (enc && sec == nullptr) return -ErrNoTicket;
  KeyChoice key = static_cast<KeyChoice>(keyChoice);
  if (secure_ && sec != nullptr) {
    int rc = sec->FillHeader(this, &hdr, isRequest, includeSessionKey, enc);
    if (rc != 0) {
      *expired = rc == -ErrTicketExpired;
      return rc;
    }
  }

  uint64_t d = 0;
  for (int i = 0; i < iovcnt; i++) d += iov[i].iov_len;
  // ByteSizeLong also caches the sizes that SerializeWithCachedSizesToArray relies on further
  // down. Neither the header nor the message may change between here and there, or the bytes
  // written would not fit the space reserved.
  size_t h = hdr.ByteSizeLong();
  size_t m = msg != nullptr ? msg->ByteSizeLong() : 0;
  // A single vector without a message is framed as the body: it counts in reqLen and gets the body
  // checksum. Next to a message, vectors are bulk data that follow the body.
  bool bodyIsVec = msg == nullptr && iovcnt == 1;
  if (msg != nullptr && m + (enc && m > 0 ? kEncryptOverhead : 0) > kMaxBodyLen) {
    if (RpcTraceOn(1)) {
      IpPort ipp = GetIpPort();
      fprintf(stderr,
              "rpcbinding: message too big, msglen %d - RPC to %d.%d.%d.%d:%d program %d, "
              "procedure %d\n",
              static_cast<int>(m), VORN_IP4(ipp >> 32), static_cast<int>(ipp & 0xffff), prog, proc);
    }
    return -ErrMessageTooBig;
  }
  // Several data vectors without a message cannot be one encrypted body;
  // refuse rather than frame a body that is never written.
  if (enc && msg == nullptr && iovcnt > 1) return -ErrInvalid;

  const uint8_t* ticket = nullptr;
  size_t t = 0;
  // The ticket goes along only while the peer cannot have the key yet: in the first encrypted
  // packet and in handshake requests. `sec` is not null here, as encryption without it was refused
  // above.
  if (enc && (includeSessionKey || isAuthRequest)) sec->GetTicketBlob(this, &ticket, &t);
  // The ticket comes from the ticket store (files, Java): one longer than
  // its 24-bit length field can say fails the call instead of the process.
  if (t > MaxTicketLen) return -ErrBadLengths;

  uint64_t hw = h + (enc ? kEncryptOverhead : 0);
  uint64_t bodyWire = 0;
  uint64_t bulk = d;
  bool bodyInBuf = false;
  if (msg != nullptr) {
    // An empty body stays empty when encrypting, without the overhead. The writing code below has
    // to make the same test, or reqLen would not match the bytes sent.
    bodyWire = enc && m > 0 ? m + kEncryptOverhead : m;
    bodyInBuf = true;
  } else if (bodyIsVec) {
    bodyWire = enc && d > 0 ? d + kEncryptOverhead : d;
    if (bodyWire > kMaxBodyLen) {
      RPC_TRACE(1, "rpcbinding: serialize failed, len %d too large, max %d allowed\n",
                static_cast<int>(bodyWire), static_cast<int>(kMaxBodyLen));
      return -ErrMessageTooBig;
    }
    // An encrypted vector is written as ciphertext into the buffer, so the caller's data stays
    // unchanged; a plain one is sent from where it lies. Either way its length is already in
    // bodyWire, hence no bulk.
    bodyInBuf = enc;
    bulk = 0;
  }
  uint64_t total = PreambleRest(secure_) + t + hw + bodyWire + bulk;
  // Longer messages would overflow the receiver's length checks.
  if (total > kMaxTotalLen || bulk > static_cast<uint64_t>(INT32_MAX)) return -ErrMessageTooBig;

  int pre = PreambleLen(secure_);
  // For a plain packet with a 40-byte header, a 100-byte message and 500 bytes of data, the buffer
  // holds the preamble plus 140 bytes, and the 500 bytes go out through the caller's vectors.
  size_t bufLen = pre + t + hw + (bodyInBuf ? bodyWire : 0);
  uint8_t* buf = wa->AllocHeaderBuffer(bufLen);
  if (buf == nullptr) return -ErrNoMemory;
  uint8_t* p = buf + pre;
  if (t > 0) memcpy(p, ticket, t);
  p += t;

  Preamble pr;
  pr.totalLen = static_cast<uint32_t>(total);
  pr.encrypted = enc;
  pr.ticketLen = static_cast<uint32_t>(t);
  pr.hdrLen = static_cast<uint32_t>(hw);
  pr.reqLen = static_cast<uint32_t>(bodyWire);
  if (enc) {
    std::string plain;
    hdr.SerializePartialToString(&plain);
    int rc =
        sec->Encrypt(this, key, reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), p);
    if (rc != 0) {
      RPC_TRACE(1, "Encryption of hdr failed\n");
      return -rc;
    }
  } else {
    hdr.SerializeWithCachedSizesToArray(p);
    pr.hdrXor = XorBytes(p, h);
  }
  p += hw;
  if (msg != nullptr) {
    if (enc) {
      if (m > 0) {
        std::string plain;
        msg->SerializePartialToString(&plain);
        int rc = sec->Encrypt(this, key, reinterpret_cast<const uint8_t*>(plain.data()),
                              plain.size(), p);
        if (rc != 0) {
          RPC_TRACE(1, "Encryption of msg failed\n");
          return -rc;
        }
      }
    } else {
      msg->SerializeWithCachedSizesToArray(p);
      pr.bodyXor = XorBytes(p, m);
    }
  } else if (bodyIsVec) {
    if (enc && d > 0) {
      int rc = sec->Encrypt(this, key, static_cast<const uint8_t*>(iov[0].iov_base), d, p);
      if (rc != 0) {
        RPC_TRACE(1, "Encryption of msg failed\n");
        return -rc;
      }
    } else {
      pr.bodyXor = XorBytes(iov[0].iov_base, d);
    }
  }
  // Encoded last although it stands first in the buffer, because the checksums are known only now.
  EncodePreamble(pr, secure_, buf);
  RPC_TRACE(3, "-->totalLen %d, ticketLen %d, hdrLen %d, reqLen %d\n",
            static_cast<int>(pr.totalLen), static_cast<int>(t), static_cast<int>(hw),
            static_cast<int>(bodyWire));

  wa->pktLen = pr.totalLen;
  // The length field does not count its own 4 bytes, the socket does. bytesLeft must equal the sum
  // of the vector lengths, since the write functions rely on it to tell when a packet is finished.
  wa->bytesLeft = total + 4;
  int n = 0;
  wa->outIov[n].iov_base = buf;
  wa->outIov[n].iov_len = bufLen;
  n++;
  if (bodyIsVec) {
    // When encrypted, the vector is left out: its data is already in the buffer.
    if (!enc) wa->outIov[n++] = iov[0];
  } else {
    for (int i = 0; i < iovcnt; i++) wa->outIov[n++] = iov[i];
  }
  // Partial writes eat outIov from the front, so the full layout is kept separately.
  for (int i = 0; i < n; i++) wa->savedIov[i] = wa->outIov[i];
  wa->outIovLen = n;
  wa->savedIovLen = n;
  return static_cast<int64_t>(total + 4);
}

}  // namespace fs
}  // namespace vorn
