// The RPC thread's loop: one dispatch pass, one poll over every socket,
// then the socket events in socket order from where the last turn stopped.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "fs/common/port/errno_string.h"
#include "fs/common/port/time.h"
#include "fs/rpc/dispatch.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpcstats.h"
#include "fs/rpc/rpctimer.h"
#include "fs/rpc/rpctrace.h"
#include "fs/rpc/synccall.h"

namespace vorn {
namespace fs {

[[noreturn]] void RpcServer::Run() {
  GlobalDispatch::SetMyQid(GlobalDispatch::CpuQ_Rpc);
  SetupRpcSlabs();
  StartRpcTick();
  for (;;) RunOnce(-1);
}

void RpcServer::RunOnce(int timeoutMs) {
  DispatchQueue* q = g_Dispatch.Queue(GlobalDispatch::CpuQ_Rpc);
  uint64_t sentBefore = g_RpcStats.requestsSent.load(std::memory_order_relaxed);
  // Calls completed in the pass are woken as one batch, the rest of it by
  // the callers themselves: the loop makes one wake-up per pass.
  SyncCall::BeginWakeBatch();
  bool busy = g_Dispatch.ProcessQueue(false);
  int handedBack = SyncCall::EndWakeBatch();
  bool sent = g_RpcStats.requestsSent.load(std::memory_order_relaxed) != sentBefore;
  bool wrote = FlushWrites();
  int limit = -1;
  if (busy) {
    limit = 0;
  } else {
    int64_t next = q->MsToNextTimer();
    if (next >= 0) limit = static_cast<int>(std::min<int64_t>(next, 1 << 30));
    if (timeoutMs >= 0 && (limit < 0 || timeoutMs < limit)) limit = timeoutMs;
  }
  FreeRetiredBindings(NowMs() / 1000);
  int n = 0;
  bool work = false;
  // This turn's pass and writes count as well: a turn that only ran what
  // the previous one queued (the read of a reply's bulk data, say) finds
  // no event, and the turn after it hands the results back.
  bool afterActivity = limit != 0 && spinMicros_ > 0 && (hadEvents_ || wrote || handedBack > 0);
  // A pass that sent requests and handed no result back leaves the loop
  // waiting for their replies, which take the peer's whole turn: such looks
  // pay by their own share (callers waiting for a slow peer would make the
  // loop look in vain after every request), the others by theirs. Replies
  // are looked for only while the next requests follow closely as well:
  // for calls with pauses between them the loop sleeps throughout.
  bool forReplies = sent && handedBack == 0;
  LookGate& gate = forReplies ? replyGate_ : lookGate_;
  bool look = afterActivity && gate.Open() && lookGate_.Open();
  if (look) {
    // Right after activity, look again for a while before sleeping: the
    // next request or reply usually follows within microseconds, and a
    // sleeping thread costs a wake-up per message. An idle loop sleeps.
    // The look is also bounded by a count of polls: a clock that stands
    // still (a test's frozen clock) must not keep the loop spinning.
    // Producers do not wake the loop meanwhile, so it looks at its queues
    // as well.
    int64_t end = port::NowMicros() + spinMicros_;
    int polls = 0;
    do {
      n = sets_.Poll(0, &events_);
    } while (n == 0 && !(work = q->HasInbound()) && ++polls < kMaxSpinPolls &&
             port::NowMicros() < end);
    gate.Count(n != 0 || work);
  }
  if (n == 0 && !work) {
    if (limit == 0) {
      n = sets_.Poll(0, &events_);
    } else if (afterActivity && !look) {
      // Not looking: the sleep tells whether a look would have paid, so
      // that the loop looks again once messages follow closely again.
      int64_t start = port::NowMicros();
      n = SleepInPoll(limit);
      gate.Count(n > 0 && port::NowMicros() - start <= spinMicros_);
    } else {
      n = SleepInPoll(limit);
    }
  }
  // A turn that wrote packets or found work counts as activity as well:
  // the answer to what it wrote is the likely next event.
  hadEvents_ = n > 0 || work || wrote;
  if (n < 0) {
    if (errno != EINTR) RPC_DIAG("select failed(%d) error %s", n, port::ErrnoString(errno));
    return;
  }
  if (n > 0) {
    HandleEvents();
    FlushWrites();
  }
}

int RpcServer::SleepInPoll(int limit) {
  DispatchQueue* q = g_Dispatch.Queue(GlobalDispatch::CpuQ_Rpc);
  loopState_.store(kLoopAsleep, std::memory_order_relaxed);
  // Pairs with the fence in Wake: either the producer sees the loop
  // asleep and writes the counter, or the loop sees its item here.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (q->HasInbound()) limit = 0;
  int n = sets_.Poll(limit, &events_);
  // A producer that moved the word to woken has written the counter (or is
  // about to): it stays readable and is taken with the next events.
  loopState_.store(kLoopAwake, std::memory_order_release);
  return n;
}

void RpcServer::FlushLater(RpcConnection* conn) {
  if (conn->flushQueued_) return;
  conn->flushQueued_ = true;
  flushList_.push_back(conn);
}

bool RpcServer::FlushWrites() {
  if (flushList_.empty()) return false;
  // Writing may queue further flushes (a completion on this thread): take
  // the list by index so that they are served in the same call.
  for (size_t i = 0; i < flushList_.size(); i++) {
    RpcConnection* c = flushList_[i];
    c->flushQueued_ = false;
    c->binding()->StartQueuedWrites(c);
  }
  flushList_.clear();
  return true;
}

void RpcServer::HandleEvents() {
  // Start at the socket that had the last event of the previous turn, so
  // that no socket starves the ones above it.
  size_t first = 0;
  while (first < events_.size() && events_[first].sock < scanPos_) first++;
  if (first == events_.size()) first = 0;
  for (size_t k = 0; k < events_.size(); k++) {
    const SocketSets::Event& ev = events_[(first + k) % events_.size()];
    int s = ev.sock;
    scanPos_ = s;
    short re = ev.revents;
    if (s == wakeFd_) {
      TakeWakeUp();
      continue;
    }
    bool isListen = ListenSocketIndex(s) >= 0;
    if (sets_.In(s, SocketSets::kRead) && (re & (POLLIN | POLLHUP | POLLERR | POLLRDHUP))) {
      if (isListen) {
        AcceptOn(s);
      } else {
        OnReadable(s, FirstListenPort());
      }
    }
    if (sets_.In(s, SocketSets::kWrite) && (re & (POLLOUT | POLLERR | POLLHUP))) {
      RpcConnection* c = FindConnectionBySocket(s);
      if (c != nullptr) {
        c->OnWritable();
      } else {
        RPC_TRACE(3, "No binding found for sock %d\n", s);
        DropSocketContext(s);
        RemoveSocket(s);
      }
    }
    // Errors that reading or writing did not already settle: a listen
    // socket in error is opened again, a descriptor that is not open
    // leaves the sets (it is not ours to close any more).
    bool err = (re & POLLNVAL) != 0 || (isListen && (re & POLLERR) != 0);
    if (err && sets_.In(s, SocketSets::kError)) {
      RPC_DIAG("Some error on socket %d", s);
      DropSocketContext(s);
      RpcConnection* c = FindConnectionBySocket(s);
      if (c != nullptr) {
        c->Close(ErrConnectionClosed);
      } else if (isListen) {
        int idx = ListenSocketIndex(s);
        uint16_t port = listenPorts_[idx];
        RemoveSocket(s);
        OpenListenSocket(idx, port);
      } else if (re & POLLNVAL) {
        DropRecvBuffer(s);
        sets_.RemoveAll(s);
      } else {
        RemoveSocket(s);
      }
    }
  }
}

int RpcServer::AcceptLimit() const {
  if (acceptLimitForTest_ >= 0) return acceptLimitForTest_;
  // Places and descriptors are kept back for the connections this process
  // makes itself, its listen sockets and the application's own files: a
  // flood of accepted connections must not cut the process off its peers.
  int places = sets_.capacity();
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
      lim.rlim_cur < static_cast<rlim_t>(places)) {
    places = static_cast<int>(lim.rlim_cur);
  }
  int reserve = std::min(std::max(places / 4, kMinSocketReserve), kMaxSocketReserve);
  return std::max(places - reserve, 0);
}

namespace {

// The timer that gives paused listen sockets back to the loop (one server
// per process; the item stays valid for any timer still armed).
DispatchItem g_ResumeAcceptsItem;

void ResumeAcceptsStep(void*, int32_t) {
  RpcServer* srv = TheRpcServer();
  if (srv != nullptr) srv->ResumeAccepts();
}

}  // namespace

void RpcServer::PauseAccepts() {
  if (acceptsPaused_) return;
  acceptsPaused_ = true;
  for (int i = 0; i < numListen_; i++) {
    if (listenSocks_[i] >= 0) UnwatchRead(listenSocks_[i]);
  }
  g_Dispatch.AddTimer(kAcceptPauseMs, &ResumeAcceptsStep, nullptr, 0, nullptr,
                      &g_ResumeAcceptsItem);
}

void RpcServer::ResumeAccepts() {
  if (!acceptsPaused_) return;
  acceptsPaused_ = false;
  if (spareFd_ < 0) spareFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  for (int i = 0; i < numListen_; i++) {
    if (listenSocks_[i] >= 0) WatchRead(listenSocks_[i]);
  }
}

void RpcServer::AcceptOn(int listenSock) {
  int s = accept4(listenSock, nullptr, nullptr, SOCK_CLOEXEC);
  if (s < 0) {
    int e = errno;
    if (e == EMFILE || e == ENFILE) {
      // Out of descriptors: the connection still leaves the backlog, or the
      // listen socket would stay readable and the loop would spin on it.
      if (spareFd_ < 0) spareFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (spareFd_ >= 0) {
        close(spareFd_);
        spareFd_ = -1;
        s = accept4(listenSock, nullptr, nullptr, SOCK_CLOEXEC);
        if (s >= 0) close(s);
        spareFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
      }
      g_RpcStats.refusedAccepts++;
      // Without the spare nothing takes connections off the backlog: the
      // listen sockets rest for a while instead of waking every turn.
      if (spareFd_ < 0) PauseAccepts();
      return;
    }
    if (e != EAGAIN && e != EWOULDBLOCK) RPC_DIAG("Accept error %d", e);
    return;
  }
  if (sets_.Count(SocketSets::kAccepted) >= AcceptLimit()) {
    // Beyond the limit: refused here, so that the places of established
    // connections and of those this process makes stay free.
    close(s);
    g_RpcStats.refusedAccepts++;
    return;
  }
  RPC_TRACE(1, "Accept: sock %d\n", s);
  AddSocket(s);
}

void RpcServer::AddSocket(int sock) {
  DropRecvBuffer(sock);
  int e = SetNonBlocking(sock);
  if (e != 0) {
    // A blocking socket would stall the loop: the connection is refused.
    RPC_DIAG("O_NONBLOCK failed, %d", e);
    close(sock);
    g_RpcStats.refusedAccepts++;
    return;
  }
  int on = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  // The same buffers as outgoing connections, so that large replies are
  // not throttled by the default send buffer.
  SetSocketBuffers(sock);
  if (!sets_.Add(sock, SocketSets::kRead | SocketSets::kError | SocketSets::kAccepted)) {
    // Every place is taken: the connection cannot be served.
    close(sock);
    g_RpcStats.refusedAccepts++;
  }
}

void RpcServer::RemoveSocket(int sock) {
  RPC_TRACE(1, "Removed socket from listen %d\n", sock);
  DropRecvBuffer(sock);
  sets_.RemoveAll(sock);
  close(sock);
  int idx = ListenSocketIndex(sock);
  if (idx >= 0) listenSocks_[idx] = -1;
}

void RpcServer::WatchConnect(int sock) {
  sets_.Remove(sock, SocketSets::kRead);
  sets_.Add(sock, SocketSets::kWrite | SocketSets::kError);
}

void RpcServer::WatchConnected(int sock) {
  sets_.Remove(sock, SocketSets::kWrite);
  sets_.Add(sock, SocketSets::kRead | SocketSets::kError);
}

void RpcServer::WatchRead(int sock) { sets_.Add(sock, SocketSets::kRead | SocketSets::kError); }
void RpcServer::UnwatchRead(int sock) { sets_.Remove(sock, SocketSets::kRead); }
void RpcServer::WatchWrite(int sock) { sets_.Add(sock, SocketSets::kWrite); }
void RpcServer::UnwatchWrite(int sock) { sets_.Remove(sock, SocketSets::kWrite); }

void RpcServer::WakeThunk(void* server) { static_cast<RpcServer*>(server)->Wake(); }

void RpcServer::Wake() {
  // Orders the producer's append (made before this call) before the look
  // at the state word; pairs with the fence in SleepInPoll.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  uint32_t st = loopState_.load(std::memory_order_relaxed);
  if (st != kLoopAsleep) return;
  if (!loopState_.compare_exchange_strong(st, kLoopWoken, std::memory_order_acq_rel)) return;
  g_RpcStats.wakeWrites++;
  uint64_t one = 1;
  while (write(wakeFd_, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

void RpcServer::TakeWakeUp() {
  uint64_t n;
  while (read(wakeFd_, &n, sizeof(n)) < 0 && errno == EINTR) {
  }
}

}  // namespace fs
}  // namespace vorn
