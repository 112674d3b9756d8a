/*
 * Sets up the process's RPC endpoint: it finds the local addresses, opens the listening sockets,
 * keeps the table of programs and hands incoming requests to them. The constructor publishes the
 * server through a global pointer and prepares the descriptors; if that fails, the error is kept
 * and Listen returns it. Listen opens a socket and also creates a loopback binding, so that calls
 * to the own address need no connection. DispatchRequest then runs a request in its program's
 * direct function, inline, or on the program's queue, where DispatchStep picks it up.
 */
#include "fs/rpc/rpcserver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fs/common/errors.h"
#include "fs/common/port/errno_string.h"
#include "fs/common/port/ifaddrs.h"
#include "fs/common/port/time.h"
#include "fs/common/settings.h"
#include "fs/rpc/dispatch.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccallcontext.h"
#include "fs/rpc/rpcsecurity.h"
#include "fs/rpc/rpcsubnets.h"
#include "fs/rpc/rpctrace.h"
#include "fs/rpc/rpcwire.h"
#include "fs/rpc/synccall.h"

namespace vorn {
namespace fs {

namespace {

std::atomic<RpcServer*> g_RpcServer{nullptr};
std::atomic<bool> g_RpcSecure{false};

// Runs a request's Dispatch on its program's queue.
void DispatchStep(void* arg, int32_t) {
  RpcCallContext* ctx = static_cast<RpcCallContext*>(arg);
  // Only programs without a direct dispatch function get here; DispatchRequest calls the others
  // itself.
  RpcProgram* prog = ctx->program;
  assert(prog->dispatchFunc_ == nullptr && "prog->dispatchFunc_ == 0");
  prog->Dispatch(ctx->conn->binding(), ctx, ctx->procId, ctx->bodyLen, ctx->body);
}

// Same-queue dispatches run inline but for every 64th, so that nested calls
// cannot recurse without bound.
int g_InlineDispatches[GlobalDispatch::CpuQ_Max];

}  // namespace

RpcServer* TheRpcServer() { return g_RpcServer.load(std::memory_order_acquire); }
bool RpcProcessSecure() { return g_RpcSecure.load(std::memory_order_relaxed); }

RpcServer::RpcServer(bool selectThread, const char* clusterName) : RpcProgram(ReservedProgramId) {
  // A socket of -1 marks a free slot, which the destructor skips. In the local address list it is
  // a zero that marks the end.
  for (int i = 0; i < kMaxListen; i++) {
    listenSocks_[i] = -1;
    listenPorts_[i] = 0;
  }
  memset(contexts_, 0, sizeof(contexts_));
  memset(programs_, 0, sizeof(programs_));
  memset(localIps_, 0, sizeof(localIps_));
  memset(subnetPrefixes_, 0, sizeof(subnetPrefixes_));
  memset(subnetShifts_, 0, sizeof(subnetShifts_));
  selectThread_ = selectThread;
  listenIp_ = g_RpcListenAddress.load();
  mu_.Init();
  g_RpcServer.store(this, std::memory_order_release);

  std::string trace = RpcTrace();
  if (!trace.empty()) SetRpcTraceLevel(static_cast<uint32_t>(strtol(trace.c_str(), nullptr, 10)));

  RpcSecurityHooks* sec = RpcSecurity();
  // Secure only if a cluster name is given, security hooks are installed and they report security
  // for that cluster.
  secure_ = clusterName != nullptr && sec != nullptr && sec->IsSecurityEnabled(clusterName);
  g_RpcSecure.store(secure_, std::memory_order_relaxed);

  std::string subnets = Subnets();
  if (!subnets.empty()) {
    int n = ParseSubnets(subnets.c_str(), subnetPrefixes_, subnetShifts_, kMaxSubnets);
    for (int i = 0; i < n; i++) {
      RPC_TRACE(1, "SUBNET: prefix %x, shift %d\n", subnetPrefixes_[i], subnetShifts_[i]);
    }
  }
  // Must follow the parsing of the subnets, which decide the addresses that are kept.
  InitLocalIps();

  struct timeval tv;
  port::GetTimeOfDay(&tv);
  SetEpochCounter(static_cast<uint32_t>(tv.tv_sec * 100 + tv.tv_usec));

  // Without a descriptor left the server cannot run: Listen reports it, so
  // that the start fails and runs again at the next one.
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // The constructor cannot return an error, so it is stored for Listen. Returning here leaves the
  // waker unset, and the destructor copes with descriptors that were not opened.
  if (wakeFd_ < 0) {
    initError_ = errno;
    return;
  }
  sets_.Add(wakeFd_, SocketSets::kRead);
  spareFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (spareFd_ < 0) {
    initError_ = errno;
    return;
  }

  // The process's programs (admin, secure server) are registered by their
  // own modules at RPC start.
  g_Dispatch.SetWaker(GlobalDispatch::CpuQ_Rpc, &RpcServer::WakeThunk, this);
}

RpcServer::~RpcServer() {
  // Removed first, so that the dispatcher no longer calls into a server whose wake descriptor is
  // about to be closed.
  g_Dispatch.SetWaker(GlobalDispatch::CpuQ_Rpc, nullptr, nullptr);
  RpcServer* self = this;
  // Clears the global pointer only if it still names this server; a newer one stays published.
  g_RpcServer.compare_exchange_strong(self, nullptr);
  for (int i = 0; i < kMaxListen; i++) {
    if (listenSocks_[i] >= 0) close(listenSocks_[i]);
  }
  if (wakeFd_ >= 0) {
    sets_.RemoveAll(wakeFd_);
    close(wakeFd_);
  }
  if (spareFd_ >= 0) close(spareFd_);
  // Contexts of half-read messages belong to the table.
  for (RpcCallContext*& head : contexts_) {
    while (head != nullptr) {
      RpcCallContext* c = head;
      // The link is read before the context may be freed. A held context has been handed to a
      // program by DispatchRequest, so it is only detached from the table, not freed.
      head = c->sockNext;
      c->sockNext = nullptr;
      c->sock = -1;
      if (!c->held) RpcCallContext::Free(c);
    }
  }
  for (RecvBuffer* rb : recvBufs_) {
    if (rb != nullptr) delete[] rb->data;
    delete rb;
  }
  for (uint8_t* b : spareRecvBufs_) delete[] b;
  // Programs are unlinked but not deleted; the table does not own them.
  for (RpcProgram*& head : programs_) {
    while (head != nullptr) {
      RpcProgram* p = head;
      head = p->regNext_;
      p->regNext_ = nullptr;
    }
  }
}

void RpcServer::InitLocalIps() {
  std::vector<port::InterfaceAddr> ifs;
  if (port::GetIfAddrs(&ifs) != 0) {
    fprintf(stderr, "getifaddrs: %s\n", port::ErrnoString(errno));
    return;
  }
  int n = 0;
  for (const port::InterfaceAddr& a : ifs) {
    if (n >= kMaxLocalIps) break;
    if ((a.flags & port::kIfUp) == 0 || a.ipv4 == 0) continue;
    if (a.name.find(":~m") != std::string::npos) continue;
    // Addresses are kept in host byte order, as the subnet and loopback tests take them. Zero
    // addresses were skipped above, since a zero would end the list early.
    uint32_t ip = ntohl(a.ipv4);
    if (InSubnets(ip) || IsLoopback(ip)) localIps_[n++] = ip;
  }
}

void RpcServer::SetLocalIpsForTest(const std::vector<uint32_t>& ips) {
  memset(localIps_, 0, sizeof(localIps_));
  for (size_t i = 0; i < ips.size() && i < kMaxLocalIps; i++) localIps_[i] = ips[i];
}

bool RpcServer::RegisterProgram(RpcProgram* prog, int cpuQ) {
  assert(prog->programId_ != ReservedProgramId && "programId != ReservedProgramId");
  prog->cpuQ_ = static_cast<uint32_t>(cpuQ);
  port::MutexLock l(&mu_);
  // New programs go to the front of their bucket and duplicates are not refused: if an id is
  // registered twice, FindProgram returns the later one.
  RpcProgram*& head = programs_[prog->programId_ % kProgramBuckets];
  prog->regNext_ = head;
  head = prog;
  return true;
}

RpcProgram* RpcServer::FindProgram(uint32_t programId) const {
  for (RpcProgram* p = programs_[programId % kProgramBuckets]; p != nullptr; p = p->regNext_) {
    if (p->programId_ == programId) return p;
  }
  return nullptr;
}

bool RpcServer::TraceOn(uint32_t level) { return RpcTraceOn(level); }

// Leaves out loopback addresses, which mean nothing to a peer on another machine; BuildPacket puts
// the result into its headers. Returns how many were written, at most n.
int RpcServer::GetLocalIps(uint32_t* out, int n) const {
  int k = 0;
  for (int i = 0; i < kMaxLocalIps && localIps_[i] != 0 && k < n; i++) {
    if (!IsLoopback(localIps_[i])) out[k++] = localIps_[i];
  }
  return k;
}

bool RpcServer::IsLocalIp(uint32_t ip) const {
  for (int i = 0; i < kMaxLocalIps && localIps_[i] != 0; i++) {
    if (localIps_[i] == ip) return true;
  }
  return false;
}

bool RpcServer::InSubnets(uint32_t ip) const {
  return MatchesSubnets(ip, subnetPrefixes_, subnetShifts_, kMaxSubnets);
}

int RpcServer::OpenListenSocket(int index, uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    int e = errno;
    fprintf(stderr, "socket: error %d\n", e);
    return -e;
  }
  int on = 1;
  // Lets a restarted server bind its port while old connections still linger in TIME_WAIT.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // Accepted sockets inherit the buffers, and the window scale offered in
  // the handshake follows the receive buffer, so it is set before listen.
  SetSocketBuffers(s);
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(listenIp_);
  sa.sin_port = htons(port);
  if (bind(s, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) != 0) {
    int e = errno;
    fprintf(stderr, "bind: error %d\n", e);
    close(s);
    return -e;
  }
  // For port 0 the kernel picks a free port, which has to be read back. The function returns the
  // real port on success and a negative error otherwise.
  if (port == 0) {
    socklen_t len = sizeof(sa);
    if (getsockname(s, reinterpret_cast<struct sockaddr*>(&sa), &len) != 0) {
      int e = errno;
      fprintf(stderr, "getsockname: error %d\n", e);
      close(s);
      return -e;
    }
    port = ntohs(sa.sin_port);
  }
  listenSocks_[index] = s;
  listenPorts_[index] = port;
  // Only the first port is recorded; further listening sockets leave it alone.
  if (g_RpcListenPort.load() == 0) g_RpcListenPort.store(port);
  if (listen(s, 3000) != 0) {
    int e = errno;
    fprintf(stderr, "listen: error %d\n", e);
    close(s);
    listenSocks_[index] = -1;
    return -e;
  }
  SetNonBlocking(s);
  if (!sets_.Add(s, SocketSets::kRead | SocketSets::kError)) {
    // A listen socket nobody watches would leave callers in its backlog.
    close(s);
    listenSocks_[index] = -1;
    return -EMFILE;
  }
  return port;
}

int RpcServer::Listen(uint16_t port, bool useBoundPort) {
  if (initError_ != 0) return -initError_;
  if (numListen_ >= kMaxListen) return -ErrTooBig;
  if (RpcTraceOn(1)) {
    for (int i = 0; i < kMaxLocalIps && localIps_[i] != 0; i++) {
      fprintf(stderr, "Using IP %d.%d.%d.%d:%d\n", VORN_IP4(localIps_[i]), port);
    }
  }
  // The count goes up only after success, so a failed attempt leaves its slot for the next call.
  int rc = OpenListenSocket(numListen_, port);
  if (rc < 0) return rc;
  numListen_++;
  // The server's own endpoint: calls to it are delivered in-process.
  uint16_t bport = useBoundPort ? static_cast<uint16_t>(rc) : port;
  int n = 0;
  uint32_t ips[kMaxLocalIps];
  for (int i = 0; i < kMaxLocalIps && localIps_[i] != 0; i++) ips[n++] = localIps_[i];
  RpcBinding* b = CreateBinding(n, ips, bport, bport, 0, false, nullptr, 1, false);
  // In this state Submit passes requests to LocalCall instead of a connection.
  b->connectState_ = RpcBinding::Loopback;
  b->noTimeout_ = true;
  b->impersonation_ = true;
  return rc;
}

int RpcServer::ListenSocketIndex(int sock) const {
  for (int i = 0; i < numListen_; i++) {
    if (listenSocks_[i] == sock) return i;
  }
  return -1;
}

int RpcServer::DispatchRequest(RpcCallContext* ctx, RpcConnection* conn) {
  // Set before any dispatch, because DispatchStep finds the binding through it.
  ctx->conn = conn;
  RpcBinding* b = conn->binding();
  // Caller credentials come from the peer's ticket on a secure binding;
  // the security layer fills them into the context's security record.
  if (b->secure_) {
    RpcSecurityHooks* sec = RpcSecurity();
    if (sec != nullptr) sec->SetCallerCredentials(ctx, b);
  }
  ctx->impersonate = !b->secure_ || b->impersonation_;
  RpcProgram* prog = ctx->program;
  // From here on the program is responsible for the context, also while it waits in a queue; the
  // server's destructor will not free it.
  ctx->held = true;
  // A direct function runs at once on the calling thread, whatever queue the program was
  // registered with.
  if (prog->dispatchFunc_ != nullptr) return prog->dispatchFunc_(b, ctx);
  int q = prog->GetCpuQ(ctx->procId);
  int me = GlobalDispatch::GetMyQid();
  // A caller already on the program's queue saves the detour: counts 1 to 63 run inline, 64 is
  // queued. Work for the RPC queue is not run inline.
  if (q != GlobalDispatch::CpuQ_Rpc && q == me && (++g_InlineDispatches[q] % 64) != 0) {
    return prog->Dispatch(b, ctx, ctx->procId, ctx->bodyLen, ctx->body);
  }
  g_Dispatch.Enqueue(q, &DispatchStep, ctx, 0, nullptr, &ctx->item);
  return 0;
}

}  // namespace fs
}  // namespace vorn
