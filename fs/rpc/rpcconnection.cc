// Connecting, connections coming up, and closing connections and bindings.
#include <errno.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>

#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/rpc/rpcoutstanding.h"
#include "fs/rpc/rpcsecurity.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpcsocket.h"
#include "fs/rpc/rpctrace.h"
#include "fs/rpc/rpcwire.h"
#include "fs/server/common/slab.h"

namespace vorn {
namespace fs {

namespace {

// A connection event, queued so that the calls waiting for the connection
// move onto it in a callback of their own.
struct ConnectionWA {
  DispatchItem item;
  RpcConnection* conn = nullptr;
  uint32_t epoch = 0;
  ConnectionWA* slabNext_ = nullptr;
};

Slab<ConnectionWA>* g_ConnectionWASlab = nullptr;

bool HasTicket(RpcBinding* b) {
  RpcSecurityHooks* sec = RpcSecurity();
  return sec != nullptr && sec->HasTicket(b);
}

}  // namespace

void SetupRpcSlabs() {
  assert(GlobalDispatch::GetMyQid() == GlobalDispatch::CpuQ_Rpc &&
         "g_Dispatch.GetMyQid() == GlobalDispatch::CpuQ_Rpc");
  if (g_ConnectionWASlab == nullptr) g_ConnectionWASlab = new Slab<ConnectionWA>("RpcConnectionWA");
}

// ---------------------------------------------------------------------------
// Connecting

void RpcBinding::StartConnect(RpcWorkArea* wa) {
  if (anonymous_) {
    Close(ErrConnectFailed);
    wa->Complete(ErrConnectFailed);
    return;
  }
  if (wa->encryptMsg_) {
    RpcSecurityHooks* sec = RpcSecurity();
    if (sec != nullptr) sec->RefreshTicket(this);
  }
  if (wa->encryptMsg_ && !HasTicket(this)) {
    IpPort ipp = GetIpPort();
    RPC_TRACE(1, "Unable to connect to the peer %d.%d.%d.%d:%d as ticket is not present\n",
              VORN_IP4(ipp >> 32), static_cast<int>(ipp & 0xffff));
    Close(ErrNoTicket);
    wa->Complete(ErrNoTicket);
    return;
  }
  RpcServer* srv = TheRpcServer();
  int lastErr = 0;
  bool started = false;
  for (int i = 0; i < numIps_; i++) {
    RpcConnection* c = &peer_[i];
    if (!c->outgoing_ || c->connectState_ == RpcConnection::Removed) continue;
    int s = -1;
    int err = ConnectTcp(c->ip_, port_, &s, true);
    RPC_TRACE(3, "Connect to peer %x %d, sock %d, err %d\n", c->ip_, port_, s, err);
    if (err == 0 && !srv->sets()->Add(s, SocketSets::kWrite | SocketSets::kError)) {
      close(s);
      err = EMFILE;
    }
    if (err != 0) {
      c->connectState_ = RpcConnection::ConnectFailed;
      lastErr = err;
      continue;
    }
    c->sock_ = s;
    c->connectState_ = RpcConnection::Connecting;
    InsertConnectionBySocket(c);
    started = true;
  }
  if (!started) {
    // No address left to try: every one was removed by the administrator.
    if (lastErr == 0) lastErr = ErrConnectionRemoved;
    Close(lastErr);
    wa->Complete(lastErr);
    return;
  }
  connectState_ = Connecting;
  waitQ_.Append(wa);
}

void RpcConnection::OnConnected() {
  RPC_TRACE(5, "NOTIFY CONNECTED, ip %x, port %d, sock %d, err %d\n", ip_, binding_->port_, sock_,
            0);
  int err = SocketPendingError(sock_);
  // A connect that was handed the peer's own port reached itself, not a
  // server: it failed as a refused one would.
  if (err == 0 && SocketConnectedToItself(sock_)) err = ECONNREFUSED;
  if (err != 0) {
    RPC_TRACE(5, "connect failed, ip %x, port %d, sock %d, err %d\n", ip_, binding_->port_, sock_,
              err);
    Close(err);
    return;
  }
  RpcBinding* b = binding_;
  connId_ = ++b->connCounter_;
  TheRpcServer()->WatchConnected(sock_);
  if (b->connectState_ == RpcBinding::Connecting) b->epoch_ = NextEpoch();
  if (!b->secure_ || b->connectState_ == RpcBinding::Connected) {
    connectState_ = Connected;
    b->ConnectionUp(this);
    return;
  }
  connectState_ = Authenticating;
  if (b->connectState_ == RpcBinding::Authenticating) return;
  b->connectState_ = RpcBinding::Authenticating;
  RpcSecurityHooks* sec = RpcSecurity();
  if (sec == nullptr) {
    // Nothing can authenticate this connection.
    Close(ErrNoTicket);
    return;
  }
  sec->StartAuthentication(b, this);
}

void RpcConnection::AuthenticationDone() {
  if (connectState_ != Authenticating) return;
  binding_->AuthenticationComplete();
}

void RpcBinding::ConnectionUp(RpcConnection* c) {
  if (connectState_ == Removed) return;
  bool was = connectState_ == Connected;
  connectState_ = Connected;
  ipsConnected_++;
  if (!was && (epoch_ == 0 || epoch_ == 1)) epoch_ = NextEpoch();
  ConnectionWA* cw = g_ConnectionWASlab->Get();
  cw->conn = c;
  cw->epoch = epoch_;
  g_Dispatch.Enqueue(GlobalDispatch::CpuQ_Rpc, &RpcBinding::ConnectionUpStep, cw, 0, nullptr,
                     &cw->item);
}

void RpcBinding::ConnectionUpStep(void* arg, int32_t) {
  ConnectionWA* cw = static_cast<ConnectionWA*>(arg);
  RpcConnection* c = cw->conn;
  uint32_t epoch = cw->epoch;
  g_ConnectionWASlab->Put(cw);
  c->binding_->OnConnectionUp(c, epoch);
}

void RpcBinding::OnConnectionUp(RpcConnection* c, uint32_t epoch) {
  // The binding closed and came up again since: that event is old.
  if (epoch_ != epoch) return;
  RpcWorkArea* w = waitQ_.TakeAll();
  while (w != nullptr) {
    RpcWorkArea* next = w->next;
    w->next = nullptr;
    if (w->isReply_) {
      Transmit(w, false);
    } else {
      Submit(w);
    }
    w = next;
  }
  if (!xmitQ_.Empty() && c->connectState_ == RpcConnection::Connected && c->xmitQ_ == nullptr) {
    RpcWorkArea* x = xmitQ_.Pop();
    if (RpcTraceOn(1)) {
      IpPort ipp = GetIpPort();
      RpcTraceStamp();
      fprintf(stderr, ">>> xmit to %d.%d.%d.%d:%d pkt %p\n", VORN_IP4(ipp >> 32),
              static_cast<int>(ipp & 0xffff), static_cast<void*>(x));
    }
    x->timerState = RpcWorkArea::TimerWriting;
    x->conn = c;
    c->xmitQ_ = x;
    c->OnWritable();
  }
}

// ---------------------------------------------------------------------------
// Closing

void RpcConnection::LeaveDataReadMode() {
  readDataMode_ = false;
  callContext_ = nullptr;
  if (sock_ >= 0) TheRpcServer()->WatchRead(sock_);
}

void RpcConnection::Close(int e, bool hashLockHeld) {
  RpcBinding* b = binding_;
  RpcServer* srv = TheRpcServer();
  RpcWorkArea* gw = nullptr;
  if (readDataMode_) {
    gw = getdataWA_;
    getdataWA_ = nullptr;
    readDataMode_ = false;
    callContext_ = nullptr;
  } else if (getdataWA_ != nullptr) {
    RPC_DIAG("*********Not readdatamode, but waiting for getdata");
  }
  if (connectState_ == Connected) {
    assert(b->ipsConnected_ && "binding_->ipsConnected_");
    b->ipsConnected_--;
  }
  connectState_ = Idle;
  writePending_ = false;
  keyed_ = false;
  peerConnIdRecorded_ = false;
  seqCounter_ = 0;
  connId_ = 0;
  peerConnId_ = 0;
  highestSeqRecd_ = 0;
  RPC_TRACE(2, "Closing conn %x, anon %d ipsConn %d\n", ip_, b->anonymous_, static_cast<int>(b->ipsConnected_));
  if (sock_ >= 0) {
    int s = sock_;
    RemoveConnectionBySocket(this);
    sock_ = -1;
    srv->DropSocketContext(s);
    srv->RemoveSocket(s);
  }
  if (xmitQ_ != nullptr) {
    RpcWorkArea* w = xmitQ_;
    xmitQ_ = nullptr;
    if (w->answeredWhileWriting_) {
      w->Complete(w->status);
    } else if (!w->isAuthRequest_) {
      // Written again from its first byte, elsewhere or later.
      w->bytesLeft = uint64_t{w->pktLen} + 4;
      for (int i = 0; i < w->savedIovLen; i++) w->outIov[i] = w->savedIov[i];
      w->outIovLen = w->savedIovLen;
      b->Transmit(w, true);
    } else {
      w->Complete(e);
    }
  }
  if (b->connectState_ != RpcBinding::Removed) {
    if (b->ipsConnected_ == 0) {
      RpcSecurityHooks* sec = RpcSecurity();
      if (b->secure_ && sec != nullptr) sec->ForgetSessionKeys(b);
      bool connecting = false;
      bool authenticating = false;
      for (int i = 0; i < b->numIps_; i++) {
        connecting |= b->peer_[i].connectState_ == Connecting;
        authenticating |= b->peer_[i].connectState_ == Authenticating;
      }
      if (connecting) {
        b->connectState_ = RpcBinding::Connecting;
        // The queued packets go out again once a connection is up; their
        // replies will be matched under the new epoch.
        RpcWorkArea* x = b->xmitQ_.TakeAll();
        RpcWorkArea* rest = b->waitQ_.TakeAll();
        while (x != nullptr) {
          RpcWorkArea* next = x->next;
          if (!x->isReply_) RemoveOutstandingEntry(x);
          x->timerState = RpcWorkArea::TimerQueued;
          b->waitQ_.Append(x);
          x = next;
        }
        while (rest != nullptr) {
          RpcWorkArea* next = rest->next;
          b->waitQ_.Append(rest);
          rest = next;
        }
      } else if (authenticating) {
        b->connectState_ = RpcBinding::Authenticating;
      } else {
        b->connectState_ = RpcBinding::Failing;
        b->Close(e, hashLockHeld);
      }
    }
    bool anyConnected = b->ipsConnected_ > 0;
    if ((anyConnected || b->connectState_ == RpcBinding::Connecting) && b->noTimeout_) {
      RpcWorkArea* w = TakeOutstandingOfConnection(this);
      while (w != nullptr) {
        RpcWorkArea* next = w->outNext;
        w->outNext = nullptr;
        assert(w->isReply_ == 0 && "w->isReply_ == 0");
        w->Complete(e);
        w = next;
      }
    }
  }
  if (gw != nullptr) gw->Complete(e);
}

void RpcBinding::CloseAllConnections(int e) {
  IpPort ipp = GetIpPort();
  RPC_TRACE(1, "Closing all connections of %d.%d.%d.%d:%d with err %d\n", VORN_IP4(ipp >> 32),
            static_cast<int>(ipp & 0xffff), e);
  for (int i = 0; i < numIps_; i++) {
    RpcConnection* c = &peer_[i];
    if (c->sock_ >= 0 || c->connectState_ != RpcConnection::Idle) c->Close(e);
  }
}

void RpcBinding::Close(int e, bool hashLockHeld) {
  if (connectState_ == Removed) return;
  RPC_TRACE(1, "Closing binding, e:%d\n", static_cast<int>(epoch_));
  connectState_ = e != 0 ? Failing : Idle;
  epoch_ = 1;
  if (anonymous_) Retire(hashLockHeld);
  RpcWorkArea* out = TakeOutstandingOfBinding(this);
  RpcWorkArea* wq = waitQ_.TakeAll();
  RpcWorkArea* xq = xmitQ_.TakeAll();
  // A failure must not read as success.
  int status = e != 0 ? e : ErrBindingFailed;
  while (xq != nullptr) {
    RpcWorkArea* next = xq->next;
    xq->next = nullptr;
    if (xq->isReply_) xq->Complete(status);  // requests are in the outstanding table too
    xq = next;
  }
  while (wq != nullptr) {
    RpcWorkArea* next = wq->next;
    wq->next = nullptr;
    wq->Complete(status);
    wq = next;
  }
  while (out != nullptr) {
    RpcWorkArea* next = out->outNext;
    out->outNext = nullptr;
    out->Complete(status);
    out = next;
  }
  if (connectState_ == Failing) connectState_ = Idle;
}

IpPort RpcBinding::GetIpPort() {
  uint32_t ip = cachedIp_.load(std::memory_order_relaxed);
  if (ip == 0) {
    // Any thread may fill it: every filler computes the same address.
    ip = GetLowestIp();
    cachedIp_.store(ip, std::memory_order_relaxed);
  }
  return (IpPort{ip} << 32) | port_;
}

uint32_t RpcBinding::GetLowestIp() const {
  if (ipsConnected_ == 0) return peer_[0].ip_;
  uint32_t lowest = 0;
  for (int i = 0; i < ipsConnected_ && i < numIps_; i++) {
    uint32_t ip = peer_[i].ip_;
    if (ip != 0 && (lowest == 0 || ip < lowest)) lowest = ip;
  }
  return lowest;
}

}  // namespace fs
}  // namespace vorn
