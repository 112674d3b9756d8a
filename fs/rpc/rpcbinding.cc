// Binding records: the pool, the two connection tables, creation, lookup,
// incoming-connection matching, retirement and the admin listing.
#include "fs/rpc/rpcbinding.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>

#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/rpc/rpcheader.pb.h"
#include "fs/rpc/rpcsecurity.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpcsocket.h"
#include "fs/rpc/rpcsubnets.h"
#include "fs/rpc/rpctrace.h"
#include "fs/rpc/rpcwire.h"
#include "fs/server/common/slab.h"

namespace vorn {
namespace fs {

// Guards g_OutgoingTable and the address lists behind it. It comes before g_BindingPoolMutex when
// both are needed: NewBinding runs with this lock held and reaches the pool lock through
// AllocBinding, so taking them in the opposite order could deadlock.
port::Mutex g_BindingHashMutex;

namespace {

constexpr int kTableBuckets = 513;
// A retired record stays out of the free list for at least this long, so late users of its pointer
// do not at once meet a different binding.
constexpr uint64_t kRetireSeconds = 900;

// Outgoing connections of every binding that is not retired, by address
// and port; under g_BindingHashMutex.
RpcConnection* g_OutgoingTable[kTableBuckets];
// Connections that have a socket, by socket; RPC thread.
RpcConnection* g_SocketTable[kTableBuckets];

// The pool: free records and the registry of records ever handed out.
port::Mutex g_BindingPoolMutex;
// Chained through link_, the same field the retired list uses, so a record can be on only one of
// the two lists at a time.
RpcBinding* g_FreeBindings = nullptr;
int g_BindingsInUse = 0;
int g_BindingsFree = 0;
// Records are added and not erased, and their memory goes back to the free list instead of the
// heap. That is why a stale pointer can be looked up here and, once found, read.
std::unordered_set<const RpcBinding*>* g_AllBindings = nullptr;
uint64_t g_BindingUses = 0;  // guarded by g_BindingPoolMutex

// Anonymous bindings that were closed, oldest first; RPC thread.
RpcBinding* g_RetiredHead = nullptr;
RpcBinding* g_RetiredTail = nullptr;

std::atomic<uint32_t> g_EpochCounter{2};

// The sum is taken in 64 bits so that a high address plus a port does not wrap. For ip 0x0A010203
// and port 5660 the sum is 167843871, which falls in bucket 18.
int OutBucket(uint32_t ip, uint16_t port) {
  return static_cast<int>((uint64_t{ip} + port) % kTableBuckets);
}
// The socket must not be negative: -1 % 513 is -1 in C++, which would index before the table.
int SockBucket(int sock) { return sock % kTableBuckets; }

// Returns a malloc copy, because the owners release names with free. A null name stays null.
char* CopyName(const char* name) {
  if (name == nullptr) return nullptr;
  size_t n = strlen(name);
  char* c = static_cast<char*>(malloc(n + 1));
  // As `new` beside it: the entry's boundary guard reports ENOMEM.
  if (c == nullptr) throw std::bad_alloc();
  memcpy(c, name, n + 1);
  return c;
}

// Null equals only null; an empty string is a different name.
bool SameName(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return strcmp(a, b) == 0;
}

// Takes a record from the free list or makes a new one, and returns it marked in use, with a fresh
// use number and no sockets. The caller fills in the endpoint and links the connections into the
// tables.
RpcBinding* AllocBinding() {
  RpcBinding* b = nullptr;
  {
    port::MutexLock l(&g_BindingPoolMutex);
    if (g_FreeBindings != nullptr) {
      b = g_FreeBindings;
      g_FreeBindings = b->link_;
      g_BindingsFree--;
    }
    g_BindingsInUse++;
  }
  if (b == nullptr) {
    b = new RpcBinding();
    port::MutexLock l(&g_BindingPoolMutex);
    if (g_AllBindings == nullptr) g_AllBindings = new std::unordered_set<const RpcBinding*>();
    g_AllBindings->insert(b);
  } else {
    // Back to a clean record; the connections keep nothing of the last use.
    // Under the lock: the checks of a stale handle read the record's use.
    port::MutexLock l(&g_BindingPoolMutex);
    // The name is a malloc copy, so it is released by hand before the record is destroyed and
    // rebuilt in place.
    free(b->clusterName_);
    b->~RpcBinding();
    new (b) RpcBinding();
  }
  for (RpcConnection& c : b->peer_) {
    c.sock_ = -1;
    c.binding_ = b;
  }
  port::MutexLock l(&g_BindingPoolMutex);
  // Use numbers start at 1 and grow with every allocation, so a handle made of pointer and number
  // stops matching once the record is handed out again.
  b->use_ = ++g_BindingUses;
  b->inUse_ = true;
  return b;
}

// The caller holds g_BindingHashMutex and has set ip_ already, since the bucket is derived from
// it. Changing ip_ or the port while linked would make RemoveOutgoing search the wrong bucket.
void InsertOutgoing(RpcConnection* c, uint16_t port) {
  RpcConnection*& head = g_OutgoingTable[OutBucket(c->ip_, port)];
  c->outNext_ = head;
  head = c;
  c->outgoing_ = true;
}

bool RemoveOutgoing(RpcConnection* c, uint16_t port) {
  for (RpcConnection** p = &g_OutgoingTable[OutBucket(c->ip_, port)]; *p != nullptr;
       p = &(*p)->outNext_) {
    if (*p == c) {
      *p = c->outNext_;
      c->outNext_ = nullptr;
      return true;
    }
  }
  return false;
}

// Does nothing without security hooks or a cluster name. Both callers hold g_BindingHashMutex, so
// the hook runs under that lock.
void LoadTicket(RpcBinding* b) {
  RpcSecurityHooks* sec = RpcSecurity();
  if (sec != nullptr && b->clusterName_ != nullptr) sec->LoadTicket(b);
}

// Without a cluster name the process-wide setting decides. With one the hooks are asked, and if
// none are installed the answer is false.
bool SecureFor(const char* clusterName) {
  if (clusterName == nullptr) return RpcProcessSecure();
  RpcSecurityHooks* sec = RpcSecurity();
  return sec != nullptr && sec->IsSecurityEnabled(clusterName);
}

// An update of an existing binding: applied under g_BindingHashMutex by
// the RPC thread (which alone walks a binding's connections), or at once
// while there is no RPC thread.
struct BindingUpdate {
  DispatchItem item;
  RpcBinding* b;
  int n;
  uint32_t ips[RpcBinding::kMaxIps];
  bool anonymous;
  int keyType;
  // Owned by the update until ApplyUpdate moves it into the binding.
  char* clusterName;
};

// Requires g_BindingHashMutex, because it searches and extends the outgoing table.
void ApplyUpdate(BindingUpdate* u) {
  RpcBinding* b = u->b;
  b->keyType_ = u->keyType;
  free(b->clusterName_);
  b->clusterName_ = u->clusterName;
  // Ownership has moved to the binding; clearing the pointer turns the later free of the update's
  // name into a no-op.
  u->clusterName = nullptr;
  LoadTicket(b);
  // The address list only grows: an update with fewer or equally many addresses leaves it as it
  // is.
  if (u->n > b->numIps_ && b->numIps_ < RpcBinding::kMaxIps) {
    for (int i = 0; i < u->n && b->numIps_ < RpcBinding::kMaxIps; i++) {
      // Skips addresses already listed for this endpoint, whether by this binding or another. If
      // the binding lists A and the update brings A and B, A is found and skipped, and B goes into
      // peer_[1], making numIps_ 2.
      if (FindBinding(u->ips[i], b->port_, b->natIp_, b->listenPort_, nullptr) != nullptr) continue;
      RpcConnection* c = &b->peer_[b->numIps_];
      c->ip_ = u->ips[i];
      c->sock_ = -1;
      c->binding_ = b;
      c->connectState_ = RpcConnection::Idle;
      InsertOutgoing(c, b->port_);
      b->numIps_++;
    }
  }
  // The flag can only be cleared here; an update does not turn a named binding into an anonymous
  // one.
  if (!u->anonymous) b->anonymous_ = false;
}

void ApplyUpdateStep(void* arg, int32_t) {
  BindingUpdate* u = static_cast<BindingUpdate*>(arg);
  {
    port::MutexLock l(&g_BindingHashMutex);
    ApplyUpdate(u);
  }
  free(u->clusterName);
  delete u;
}

// A new binding record for the endpoint (caller holds the hash lock).
RpcBinding* NewBinding(int n, const uint32_t* ips, uint16_t port, uint16_t listenPort,
                       uint32_t natIp, bool anonymous, const char* clusterName, int keyType,
                       bool secureForced) {
  RpcBinding* b = AllocBinding();
  b->anonymous_ = anonymous;
  b->port_ = port;
  b->listenPort_ = listenPort;
  b->numIps_ = static_cast<uint8_t>(n < RpcBinding::kMaxIps ? n : RpcBinding::kMaxIps);
  b->keyType_ = keyType;
  b->natIp_ = natIp;
  b->clusterName_ = CopyName(clusterName);
  LoadTicket(b);
  b->secure_ = secureForced || SecureFor(clusterName);
  RpcServer* srv = TheRpcServer();
  // Only the first address is tested, and without a server object the binding counts as not local.
  b->isLocal_ = srv != nullptr && b->numIps_ > 0 && srv->IsLocalIp(ips[0]);
  for (int i = 0; i < b->numIps_; i++) {
    b->peer_[i].ip_ = ips[i];
    InsertOutgoing(&b->peer_[i], port);
  }
  return b;
}

}  // namespace

// ---------------------------------------------------------------------------
// WorkAreaQueue

void WorkAreaQueue::Append(RpcWorkArea* w) {
  w->next = nullptr;
  // Emptiness is judged by head alone; the tail is then set whichever branch ran.
  if (head == nullptr) {
    head = w;
  } else {
    tail->next = w;
  }
  tail = w;
}

// Puts w in front, so it is the next one Pop returns. The tail test relies on Pop, Remove and
// TakeAll resetting tail to null when the queue becomes empty.
void WorkAreaQueue::Push(RpcWorkArea* w) {
  w->next = head;
  head = w;
  if (tail == nullptr) tail = w;
}

RpcWorkArea* WorkAreaQueue::Pop() {
  RpcWorkArea* w = head;
  if (w == nullptr) return nullptr;
  head = w->next;
  if (head == nullptr) tail = nullptr;
  w->next = nullptr;
  return w;
}

// Unlinks w wherever it stands and returns false if it is not queued. Removing the last entry
// moves tail back to its predecessor, or to null if w was the only one.
bool WorkAreaQueue::Remove(RpcWorkArea* w) {
  RpcWorkArea* prev = nullptr;
  for (RpcWorkArea* cur = head; cur != nullptr; prev = cur, cur = cur->next) {
    if (cur != w) continue;
    if (prev == nullptr) {
      head = cur->next;
    } else {
      prev->next = cur->next;
    }
    if (tail == cur) tail = prev;
    cur->next = nullptr;
    return true;
  }
  return false;
}

// Empties the queue and returns the old chain, still linked through next, for the caller to walk.
RpcWorkArea* WorkAreaQueue::TakeAll() {
  RpcWorkArea* h = head;
  head = tail = nullptr;
  return h;
}

// ---------------------------------------------------------------------------
// Epochs

uint32_t NextEpoch() {
  // 0 and 1 mean "never up" and "closed": a live epoch is never either.
  for (;;) {
    // fetch_add returns the old value, so the counter's start of 2 makes 3 the first epoch. After
    // 0xFFFFFFFF the sum wraps to 0, then 1; both are skipped and 2 is returned.
    uint32_t e = g_EpochCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    if (e > 1) return e;
  }
}

void SetEpochCounter(uint32_t value) { g_EpochCounter.store(value, std::memory_order_relaxed); }

// ---------------------------------------------------------------------------
// Lookup and creation

RpcBinding* FindBinding(uint32_t ip, uint16_t port, uint32_t natIp, uint16_t listenPort,
                        const char* clusterName) {
  // The caller holds g_BindingHashMutex. Different endpoints can share a bucket, so address, port,
  // listen port and translated address are all compared. The cluster name takes no part in the
  // match; CreateBinding compares names itself.
  for (RpcConnection* c = g_OutgoingTable[OutBucket(ip, port)]; c != nullptr; c = c->outNext_) {
    RpcBinding* b = c->binding_;
    if (c->ip_ != ip || b->port_ != port || b->listenPort_ != listenPort || b->natIp_ != natIp) {
      continue;
    }
    return b;
  }
  return nullptr;
}

// Returns the existing binding if any of the given addresses already belongs to one for this
// endpoint, and otherwise makes a new one. Search and creation happen under one lock, so two
// threads asking for the same endpoint cannot both create it. Null means the endpoint is known
// under another cluster name.
RpcBinding* CreateBinding(int n, const uint32_t* ips, uint16_t port, uint16_t listenPort,
                          uint32_t natIp, bool anonymous, const char* clusterName, int keyType,
                          bool secureForced) {
  if (n > RpcBinding::kMaxIps) n = RpcBinding::kMaxIps;
  BindingUpdate* u = nullptr;
  RpcBinding* b = nullptr;
  {
    port::MutexLock l(&g_BindingHashMutex);
    for (int i = 0; i < n && b == nullptr; i++) {
      b = FindBinding(ips[i], port, natIp, listenPort, clusterName);
    }
    // Two names for one endpoint would share its ticket. The addresses can
    // come from a server's reply, so this is refused, not asserted.
    if (b != nullptr && clusterName != nullptr && b->clusterName_ != nullptr &&
        !SameName(clusterName, b->clusterName_)) {
      return nullptr;
    }
    if (b == nullptr) {
      return NewBinding(n, ips, port, listenPort, natIp, anonymous, clusterName, keyType,
                        secureForced);
    }
    // Nothing would change, so no update is made. A caller that gives no name accepts whatever
    // name the binding has.
    if (b->anonymous_ == anonymous && b->numIps_ == n && b->keyType_ == keyType &&
        (b->clusterName_ != nullptr || clusterName == nullptr)) {
      return b;
    }
    u = new BindingUpdate();
    u->b = b;
    u->n = n;
    for (int i = 0; i < n; i++) u->ips[i] = ips[i];
    u->anonymous = anonymous;
    u->keyType = keyType;
    u->clusterName = CopyName(clusterName);
    // On the RPC thread, or before a server exists, the update is applied at once under the lock
    // already held. Other threads queue it, so they may get the binding back before the change is
    // visible.
    bool onRpcThread = GlobalDispatch::GetMyQid() == GlobalDispatch::CpuQ_Rpc;
    if (onRpcThread || TheRpcServer() == nullptr) {
      ApplyUpdate(u);
      free(u->clusterName);
      delete u;
      return b;
    }
  }
  // The caller's later requests on the binding queue behind the update.
  g_Dispatch.Enqueue(GlobalDispatch::CpuQ_Rpc, &ApplyUpdateStep, u, 0, nullptr, &u->item);
  return b;
}

// Makes a one-connection binding for an accepted socket. It is entered in the socket table only,
// so FindBinding does not return it. A secure process leaves it authenticating with no connected
// address counted; otherwise it is connected at once.
RpcConnection* CreateAnonymousBinding(int sock, uint32_t peerIp, uint16_t listenPort) {
  RpcBinding* b = AllocBinding();
  b->anonymous_ = true;
  b->numIps_ = 1;
  b->epoch_ = NextEpoch();
  b->listenPort_ = listenPort;
  b->secure_ = RpcProcessSecure();
  RpcConnection* c = &b->peer_[0];
  c->ip_ = peerIp;
  c->sock_ = sock;
  c->readDataMode_ = false;
  c->connId_ = ++b->connCounter_;
  InsertConnectionBySocket(c);
  if (b->secure_) {
    c->connectState_ = RpcConnection::Authenticating;
    b->connectState_ = RpcBinding::Authenticating;
    b->ipsConnected_ = 0;
  } else {
    c->connectState_ = RpcConnection::Connected;
    b->connectState_ = RpcBinding::Connected;
    b->ipsConnected_ = 1;
  }
  return c;
}

namespace {

// Gives socket s to connection c of b and brings it up.
RpcConnection* Attach(RpcBinding* b, RpcConnection* c, int sock) {
  // The connection must have no socket, or the old one would stay linked in a bucket that its new
  // number no longer leads to.
  assert(c->sock_ == -1 && "c->sock_ == -1");
  c->sock_ = sock;
  c->connId_ = ++b->connCounter_;
  InsertConnectionBySocket(c);
  // On a secure binding that is not yet connected, the new connection has to authenticate first.
  // Otherwise it comes up at once and the binding is told through ConnectionUp.
  if (!b->secure_ || b->connectState_ == RpcBinding::Connected) {
    c->connectState_ = RpcConnection::Connected;
    b->ConnectionUp(c);
  } else {
    c->connectState_ = RpcConnection::Authenticating;
    b->connectState_ = RpcBinding::Authenticating;
  }
  return c;
}

}  // namespace

// Finds or makes the binding an accepted socket belongs to, using the addresses and listen port in
// the peer's header. Loopback peers get an anonymous binding. If the source address is among those
// listed, it is the lookup key with natIp 0; if the header lists just one other address, that one
// is the key and the source becomes natIp. Null means the socket could not be placed.
RpcConnection* MatchIncomingConnection(const RpcHeader& hdr, int sock, uint16_t listenPort,
                                       int keyType) {
  uint32_t peer = SocketPeerAddress(sock);
  if (IsLoopback(peer)) return CreateAnonymousBinding(sock, peer, listenPort);
  int n = hdr.ips_size();
  bool advertised = false;
  for (int i = 0; i < n && !advertised; i++) advertised = hdr.ips(i) == peer;
  uint32_t natIp = 0;
  uint32_t attachIp = peer;
  if (!advertised) {
    if (n == 0) return nullptr;
    if (n > 1) {
      RPC_DIAG(
              "Connection %d came on %d.%d.%d.%d. But, peer %d.%d.%d.%d:%d did not advertise "
              "this ip",
              sock, VORN_IP4(peer), VORN_IP4(hdr.ips(0)), static_cast<int>(hdr.listen_port()));
      return nullptr;
    }
    // One advertised address that differs from the source: address
    // translation between us.
    natIp = peer;
    attachIp = hdr.ips(0);
  }
  uint16_t peerPort = static_cast<uint16_t>(hdr.listen_port());
  RpcBinding* b;
  {
    port::MutexLock l(&g_BindingHashMutex);
    // Only a binding that already lists the address the connection came
    // from is joined; a new one lists that address alone, so that a peer
    // cannot make itself a connection of another endpoint's binding by
    // advertising that endpoint's address.
    b = FindBinding(attachIp, peerPort, natIp, listenPort, nullptr);
    if (b == nullptr) {
      b = NewBinding(1, &attachIp, peerPort, listenPort, natIp, false, nullptr, keyType, false);
    }
  }
  RpcConnection* busy = nullptr;
  for (int i = 0; i < b->numIps_; i++) {
    RpcConnection* c = &b->peer_[i];
    if (c->ip_ != attachIp) continue;
    // An entry that is idle or failed to connect, and has no socket, takes the incoming one.
    // Otherwise the address is in use, and busy records that a further entry may be added for it.
    if (c->connectState_ == RpcConnection::Idle ||
        c->connectState_ == RpcConnection::ConnectFailed) {
      if (c->sock_ == -1) return Attach(b, c, sock);
    }
    busy = c;
  }
  if (busy != nullptr && b->numIps_ < RpcBinding::kMaxIps) {
    port::MutexLock l(&g_BindingHashMutex);
    RpcConnection* c = &b->peer_[b->numIps_];
    c->ip_ = attachIp;
    c->sock_ = -1;
    c->binding_ = b;
    // The extra entry is not put in the outgoing table, and the cleared flag makes Retire skip it
    // there.
    c->outgoing_ = false;
    c->connectState_ = RpcConnection::Idle;
    b->numIps_++;
    return Attach(b, c, sock);
  }
  return nullptr;
}

RpcConnection* FindConnectionBySocket(int sock) {
  if (sock < 0) return nullptr;
  for (RpcConnection* c = g_SocketTable[SockBucket(sock)]; c != nullptr; c = c->sockNext_) {
    if (c->sock_ == sock) return c;
  }
  return nullptr;
}

void CollectSocketConnections(std::vector<RpcConnection*>* out) {
  for (RpcConnection* head : g_SocketTable) {
    for (RpcConnection* c = head; c != nullptr; c = c->sockNext_) out->push_back(c);
  }
}

void InsertConnectionBySocket(RpcConnection* c) {
  // Unlinking first keeps a connection that is already in the table from being linked twice, which
  // would corrupt the chain.
  RemoveConnectionBySocket(c);
  RpcConnection*& head = g_SocketTable[SockBucket(c->sock_)];
  c->sockNext_ = head;
  head = c;
}

// Must run while sock_ still holds the number the connection was inserted under, since that
// selects the bucket. A connection without a socket, or one not in the table, is left alone.
void RemoveConnectionBySocket(RpcConnection* c) {
  if (c->sock_ < 0) return;
  for (RpcConnection** p = &g_SocketTable[SockBucket(c->sock_)]; *p != nullptr;
       p = &(*p)->sockNext_) {
    if (*p == c) {
      *p = c->sockNext_;
      c->sockNext_ = nullptr;
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Retirement

void RpcBinding::Retire(bool hashLockHeld) {
  // A second call returns here, so the record is not appended to the retired list twice.
  if (connectState_ == Removed) return;
  connectState_ = Removed;
  // The epoch field keeps the retirement time (seconds) from now on.
  epoch_ = static_cast<uint32_t>(NowMs() / 1000);
  link_ = nullptr;
  if (g_RetiredTail == nullptr) {
    g_RetiredHead = this;
  } else {
    g_RetiredTail->link_ = this;
  }
  g_RetiredTail = this;
  // Bindings without a port have nothing in the outgoing table. For the others the lock is taken
  // here unless the caller says it already holds it.
  if (port_ != 0) {
    if (!hashLockHeld) g_BindingHashMutex.Lock();
    for (int i = 0; i < numIps_; i++) {
      RpcConnection* c = &peer_[i];
      if (!c->outgoing_) continue;
      // Connections must be closed before their binding is retired.
      assert(c->sock_ == -1 && "c->sock_ == -1");
      bool found = RemoveOutgoing(c, port_);
      assert(found && "found");
      (void)found;
      c->outgoing_ = false;
    }
    if (!hashLockHeld) g_BindingHashMutex.Unlock();
  }
}

void FreeRetiredBindings(uint64_t nowSecs) {
  RpcBinding* first = nullptr;
  RpcBinding* last = nullptr;
  // Records a native call still holds, put back at the head for a later
  // pass (they are the oldest).
  RpcBinding* keptFirst = nullptr;
  RpcBinding* keptLast = nullptr;
  int n = 0;
  // The list is in order of retirement, so the scan stops at the first record that is too young. A
  // binding retired at second 1000 is released from second 1901 on, because the comparison is
  // strict.
  while (g_RetiredHead != nullptr && uint64_t{g_RetiredHead->epoch_} + kRetireSeconds < nowSecs) {
    RpcBinding* b = g_RetiredHead;
    g_RetiredHead = b->link_;
    if (g_RetiredHead == nullptr) g_RetiredTail = nullptr;
    b->link_ = nullptr;
    bool held;
    {
      port::MutexLock l(&g_BindingPoolMutex);
      held = b->holds_ > 0;
      // Cleared under the same lock in which holds_ was read, so HoldBindingUse cannot take a new
      // hold between the check and the release.
      if (!held) b->inUse_ = false;
    }
    if (held) {
      if (keptFirst == nullptr) {
        keptFirst = b;
      } else {
        keptLast->link_ = b;
      }
      keptLast = b;
      continue;
    }
    if (b->security_ != nullptr) {
      RpcSecurityHooks* sec = RpcSecurity();
      assert(sec != nullptr);
      sec->FreeBindingSecurity(b->security_);
      b->security_ = nullptr;
    }
    b->link_ = nullptr;
    if (first == nullptr) {
      first = b;
    } else {
      last->link_ = b;
    }
    last = b;
    n++;
  }
  if (keptFirst != nullptr) {
    // The kept records go back in front of the younger ones, which preserves the order the scan
    // depends on. If the scan emptied the list, they also supply its new tail.
    keptLast->link_ = g_RetiredHead;
    g_RetiredHead = keptFirst;
    if (g_RetiredTail == nullptr) g_RetiredTail = keptLast;
  }
  if (n == 0) return;
  port::MutexLock l(&g_BindingPoolMutex);
  last->link_ = g_FreeBindings;
  g_FreeBindings = first;
  g_BindingsInUse -= n;
  g_BindingsFree += n;
}

// The registry lookup comes before any read through b, so an unknown pointer is not followed. For
// example, a handle with use 7 fails once the record has been handed out again as use 12.
bool IsBindingInUse(const RpcBinding* b, uint64_t use) {
  port::MutexLock l(&g_BindingPoolMutex);
  return b != nullptr && g_AllBindings != nullptr && g_AllBindings->count(b) != 0 && b->inUse_ &&
         b->use_ == use;
}

// Makes the same test as IsBindingInUse and takes the hold under one lock, so the record cannot be
// released in between. Each success needs one UnholdBinding, or FreeRetiredBindings keeps the
// record back on every pass.
bool HoldBindingUse(RpcBinding* b, uint64_t use) {
  port::MutexLock l(&g_BindingPoolMutex);
  if (b == nullptr || g_AllBindings == nullptr || g_AllBindings->count(b) == 0 || !b->inUse_ ||
      b->use_ != use) {
    return false;
  }
  b->holds_++;
  return true;
}

void UnholdBinding(RpcBinding* b) {
  port::MutexLock l(&g_BindingPoolMutex);
  assert(b->holds_ > 0 && "b->holds_ > 0");
  b->holds_--;
}

// Checks without a use number, so it also answers true when the record now serves a different
// binding.
bool IsBindingValid(const RpcBinding* b) {
  port::MutexLock l(&g_BindingPoolMutex);
  return b != nullptr && g_AllBindings != nullptr && g_AllBindings->count(b) != 0 && b->inUse_;
}

// ---------------------------------------------------------------------------
// Admin operations

namespace {

void AddInfo(const RpcConnection* c, std::vector<RpcConnectionInfoRec>* out) {
  const RpcBinding* b = c->binding_;
  out->push_back(RpcConnectionInfoRec{b, c->ip_, b->port_, c->sock_, c->connectState_, c->outgoing_,
                                      b->anonymous_, b->onc_, c->writePending_, c->spareFlag_});
}

// Filter 0 lists just this connection. With a filter, a match lists the whole binding it belongs
// to: a match on one of three addresses adds three entries.
void AddConnection(const RpcConnection* c, uint32_t filterIp,
                   std::vector<RpcConnectionInfoRec>* out) {
  if (filterIp == 0) {
    AddInfo(c, out);
  } else if (c->ip_ == filterIp) {
    const RpcBinding* b = c->binding_;
    for (int i = 0; i < b->numIps_; i++) AddInfo(&b->peer_[i], out);
  }
}

}  // namespace

// Copies the values out under the lock, so the caller can use the records after the tables have
// changed.
void QueryBindings(uint32_t filterIp, std::vector<RpcConnectionInfoRec>* out) {
  port::MutexLock l(&g_BindingHashMutex);
  for (RpcConnection* head : g_OutgoingTable) {
    for (RpcConnection* c = head; c != nullptr; c = c->outNext_) AddConnection(c, filterIp, out);
  }
  for (RpcConnection* head : g_SocketTable) {
    for (RpcConnection* c = head; c != nullptr; c = c->sockNext_) {
      // Outgoing connections of bindings with addresses were listed above.
      if (c->outgoing_ && !c->binding_->anonymous_) continue;
      AddConnection(c, filterIp, out);
    }
  }
}

// Must run on the RPC thread, which owns the socket table; the lock covers only the outgoing one.
// Matches are collected before any is closed, so the walk does not depend on links that closing
// could change.
int CloseConnectionsToIp(uint32_t ip) {
  port::MutexLock l(&g_BindingHashMutex);
  std::vector<RpcConnection*> found;
  for (RpcConnection* head : g_OutgoingTable) {
    for (RpcConnection* c = head; c != nullptr; c = c->outNext_) {
      if (c->ip_ == ip) found.push_back(c);
    }
  }
  for (RpcConnection* head : g_SocketTable) {
    for (RpcConnection* c = head; c != nullptr; c = c->sockNext_) {
      if (c->ip_ == ip && !(c->outgoing_ && !c->binding_->anonymous_)) found.push_back(c);
    }
  }
  for (RpcConnection* c : found) {
    c->Close(ErrConnectionRemoved, true);
    // Set after Close, so that Removed is the state left behind.
    c->connectState_ = RpcConnection::Removed;
  }
  return found.empty() ? 2 : 0;
}

}  // namespace fs
}  // namespace vorn
