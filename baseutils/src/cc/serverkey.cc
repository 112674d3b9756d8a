// Server keys and tickets: the server ticket file, the default cluster, and
// the retrieval from the CLDBs, which runs on the RPC thread.
#include "baseutils/src/cc/serverkey.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "baseutils/src/cc/security.h"
#include "baseutils/src/cc/serverkeyretriever.h"
#include "fs/common/port/errno_string.h"
#include "fs/common/port/mutex.h"
#include "fs/common/settings.h"
#include "fs/proto/cldb.pb.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/dispatch.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/rpc/rpcwire.h"
#include "fs/rpc/secureserver.h"
#include "fs/rpc/synccall.h"

namespace vorn {
namespace fs {

namespace {

constexpr char kServerTicketFileName[] = "vornserverticket";
constexpr char kClusterListFileName[] = "vorn-clusters.conf";
constexpr int kPathBuf = 4096;

// Statuses of the CLDB's answers.
constexpr int kCldbNoPrivilege = 1;
constexpr int kCldbBecomingMaster = 3;
constexpr int kCldbNotMaster = 30;

// The first cluster line of the cluster list file: a line that does not
// start with "#" and holds, after the name, a token that is not an option
// (a CLDB entry).
int ReadDefaultCluster(char* buf, int len) {
  std::string path = VornConfPath(kClusterListFileName);
  FILE* f = std::fopen(path.c_str(), "re");
  // Only a missing file means no default cluster; one that is there but
  // cannot be read fails with the cause.
  if (f == nullptr) return errno == ENOENT || errno == ENOTDIR ? kSecNoEntry : errno;
  char line[kPathBuf];
  int rc = kSecNoEntry;
  while (std::fgets(line, sizeof(line), f) != nullptr) {
    if (line[0] == '#') continue;
    size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    if (n == 0) continue;
    std::vector<std::string> tokens;
    for (char* p = line; *p != '\0';) {
      while (*p == ' ') p++;
      char* s = p;
      while (*p != '\0' && *p != ' ') p++;
      if (p > s) tokens.emplace_back(s, p - s);
    }
    if (tokens.empty()) continue;
    bool hasCldb = false;
    for (size_t i = 1; i < tokens.size(); i++) hasCldb |= tokens[i].find('=') == std::string::npos;
    if (!hasCldb) continue;
    if (tokens[0].size() + 1 > static_cast<size_t>(len)) {
      rc = kSecNoSpace;
    } else {
      std::memcpy(buf, tokens[0].c_str(), tokens[0].size() + 1);
      rc = 0;
    }
    break;
  }
  if (rc == kSecNoEntry && std::ferror(f)) rc = errno != 0 ? errno : EIO;
  std::fclose(f);
  return rc;
}

std::atomic<DefaultClusterReader> g_DefaultClusterReader{&ReadDefaultCluster};

// Whether `cluster` is the default cluster: 0 with *is set, or the code of
// a default that could not be read. Only "there is none" answers no: a list
// that could not be read may name `cluster` first.
int IsDefaultCluster(const char* cluster, bool* is) {
  *is = false;
  char name[kPathBuf];
  int rc = GetDefaultClusterName(name, sizeof(name));
  if (rc == kSecNoEntry) return 0;
  // A name that does not fit is longer than `cluster` when that fits.
  if (rc == kSecNoSpace && std::strlen(cluster) < sizeof(name) - 1) return 0;
  if (rc != 0) return rc;
  *is = std::strcmp(name, cluster) == 0;
  return 0;
}

char* CopyString(const char* s) {
  size_t n = std::strlen(s);
  char* c = static_cast<char*>(std::malloc(n + 1));
  // As `new` beside it: the entry's boundary guard reports ENOMEM.
  if (c == nullptr) throw std::bad_alloc();
  std::memcpy(c, s, n + 1);
  return c;
}

bool BindingsUsable(RpcBinding* const* bindings, int n) {
  if (bindings == nullptr || n < 1) return false;
  for (int i = 0; i < n; i++) {
    if (!IsBindingValid(bindings[i])) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The exchange with the CLDBs (RPC thread)

void SendCldbRequest(ServerKeyRetrieverWA* wa);

void FreeRetrieval(ServerKeyRetrieverWA* wa) {
  std::free(wa->bindings);
  wa->bindings = nullptr;
  wa->numOfBindings = 0;
  std::free(wa->clusterName);
  wa->clusterName = nullptr;
}

void Finish(ServerKeyRetrieverWA* wa, int result) {
  wa->serverKeyReq.reset();
  wa->serverKeyResp.reset();
  wa->serverTicketReq.reset();
  wa->serverTicketResp.reset();
  FreeRetrieval(wa);
  // The callback may free the work area: nothing of it is touched after.
  ServerKeyDoneFn cb = wa->callback;
  void* arg = wa->arg;
  if (wa->srcCpuQid == GlobalDispatch::CpuQ_Rpc) {
    cb(arg, result);
    return;
  }
  g_Dispatch.Enqueue(wa->srcCpuQid, cb, arg, result, nullptr, &wa->item);
}

void RetryStep(void* arg, int32_t) {
  ServerKeyRetrieverWA* wa = static_cast<ServerKeyRetrieverWA*>(arg);
  wa->item.Stamp(__FILE__, __LINE__);
  SendCldbRequest(wa);
}

// The next CLDB, or, for a CLDB that is becoming master, the same one
// later.
void RetryLater(ServerKeyRetrieverWA* wa, bool becomingMaster) {
  if (becomingMaster) {
    wa->retryDelay = kBecomingMasterRetrySeconds;
    g_Dispatch.AddTimer(static_cast<uint64_t>(wa->retryDelay) * 1000, &RetryStep, wa, 0, nullptr,
                        &wa->item);
    return;
  }
  wa->index++;
  if (wa->index < wa->numOfBindings) {
    SendCldbRequest(wa);
    return;
  }
  Finish(wa, kCldbNotMaster);
}

int StoreServerKey(ServerKeyRetrieverWA* wa) {
  const cldb::GetServerKeyResponse& resp = *wa->serverKeyResp;
  int n = resp.blacklisted_aes_size();
  if (n > 0) {
    std::vector<uint32_t> uids(static_cast<size_t>(n));
    std::vector<uint64_t> times(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
      uids[i] = resp.blacklisted_aes(i).uid();
      times[i] = resp.blacklisted_aes(i).blacklist_time();
    }
    BlacklistAndCloseConnectionsNow(uids.data(), times.data(), n, false);
  }
  Security* sec = Security::GetInstance();
  // The key store holds one key per type: only the default cluster's.
  bool isDefault = false;
  int rc = IsDefaultCluster(wa->clusterName, &isDefault);
  if (rc != 0) return rc;
  if (isDefault) {
    rc = sec->InstallKey(kServerKeyType, resp.serverkey());
    if (rc != 0) return rc;
  }
  const CredentialsMsg& c = wa->credentials;
  std::vector<uint32_t> gids(c.gids().begin(), c.gids().end());
  TicketAndKey tk;
  rc = Security::GenerateTicketAndKeyWithKey(
      kServerKeyType, resp.serverkey(), nullptr, 0, c.uid(), gids.data(),
      static_cast<int>(gids.size()), kServerTicketExpiry, 0, false, &tk);
  if (rc != 0) return rc;
  return sec->SetTicketAndKey(kServerKeyType, wa->clusterName, tk);
}

int StoreServerTicket(ServerKeyRetrieverWA* wa) {
  return Security::GetInstance()->SetTicketAndKey(wa->keyType, wa->clusterName,
                                                  wa->serverTicketResp->serverticket());
}

void OnCldbReply(void* arg, int32_t rpcError) {
  ServerKeyRetrieverWA* wa = static_cast<ServerKeyRetrieverWA*>(arg);
  wa->item.Stamp(__FILE__, __LINE__);
  RpcBinding* b = wa->bindings[wa->index];
  // A reply that came with bulk data: nobody reads it.
  RpcCallContext* held = wa->rpcWA->callContext;
  if (held != nullptr) {
    wa->rpcWA->callContext = nullptr;
    b->ReleaseCallContext(held);
  }
  wa->rpcWA.reset();
  if (rpcError != 0) {
    RetryLater(wa, false);
    return;
  }
  int status = wa->ticketForm ? wa->serverTicketResp->status() : wa->serverKeyResp->status();
  const char* what = wa->ticketForm ? "GetServerTicketRequest" : "GetServerKeyRequest";
  IpPort ipp = b->GetIpPort();
  switch (status) {
    case 0:
      break;
    case kCldbBecomingMaster:
      RetryLater(wa, true);
      return;
    case kCldbNotMaster:
      RetryLater(wa, false);
      return;
    case kCldbNoPrivilege:
      fprintf(stderr,
              "%s RPC to CLDB %d.%d.%d.%d:%d failed with status: %d. The provided uid %d lacks "
              "privileges to send this RPC.\n\n",
              what, VORN_IP4(ipp >> 32), static_cast<int>(ipp & 0xffff), status,
              static_cast<int>(wa->credentials.uid()));
      Finish(wa, status);
      return;
    default:
      fprintf(stderr, "%s RPC to CLDB %d.%d.%d.%d:%d failed with status: %d. Exiting..\n\n", what,
              VORN_IP4(ipp >> 32), static_cast<int>(ipp & 0xffff), status);
      Finish(wa, status);
      return;
  }
  // A success without what it should carry is a bad answer: the next CLDB
  // may do better.
  bool complete = wa->ticketForm ? wa->serverTicketResp->has_serverticket()
                                 : wa->serverKeyResp->has_serverkey() &&
                                       wa->serverKeyResp->serverkey().key().size() ==
                                           static_cast<size_t>(kKeySizeInBytes);
  if (!complete) {
    RetryLater(wa, false);
    return;
  }
  Finish(wa, wa->ticketForm ? StoreServerTicket(wa) : StoreServerKey(wa));
}

void SendCldbRequest(ServerKeyRetrieverWA* wa) {
  wa->rpcWA.emplace();
  RpcWorkArea* rw = &*wa->rpcWA;
  rw->Reset();
  RpcBinding* b = wa->bindings[wa->index];
  int timeout = g_RpcTryTimeout.load(std::memory_order_relaxed);
  if (wa->ticketForm) {
    wa->serverTicketResp->Clear();
    b->SendRequest(static_cast<uint16_t>(ProgramId::Cldb), cldb::GetServerTicketProc,
                   &*wa->serverTicketReq, 0, nullptr, timeout, &*wa->serverTicketResp, nullptr,
                   &OnCldbReply, wa, rw);
  } else {
    wa->serverKeyResp->Clear();
    b->SendRequest(static_cast<uint16_t>(ProgramId::Cldb), cldb::GetServerKeyProc,
                   &*wa->serverKeyReq, 0, nullptr, timeout, &*wa->serverKeyResp, nullptr,
                   &OnCldbReply, wa, rw);
  }
}

void StartRetrieval(void* arg, int32_t) {
  ServerKeyRetrieverWA* wa = static_cast<ServerKeyRetrieverWA*>(arg);
  wa->item.Stamp(__FILE__, __LINE__);
  assert(GlobalDispatch::GetMyQid() == GlobalDispatch::CpuQ_Rpc &&
         "g_Dispatch.GetMyQid() == GlobalDispatch::CpuQ_Rpc");
  wa->index = 0;
  wa->retryDelay = 0;
  if (wa->ticketForm) {
    wa->serverTicketReq.emplace();
    wa->serverTicketResp.emplace();
    *wa->serverTicketReq->mutable_creds() = wa->credentials;
    wa->serverTicketReq->set_target_cluster_name(wa->clusterName);
    wa->serverTicketReq->set_server_key_type(static_cast<ServerKeyType>(wa->keyType));
  } else {
    wa->serverKeyReq.emplace();
    wa->serverKeyResp.emplace();
    wa->serverKeyReq->set_client_flag(true);
    *wa->serverKeyReq->mutable_creds() = wa->credentials;
  }
  SendCldbRequest(wa);
}

void FillRetrieval(ServerKeyRetrieverWA* wa, RpcBinding* const* bindings, int n,
                   const char* clusterName, const CredentialsMsg& creds, ServerKeyDoneFn cb,
                   void* arg, int srcQid) {
  wa->bindings = static_cast<RpcBinding**>(std::malloc(sizeof(RpcBinding*) * n));
  if (wa->bindings == nullptr) throw std::bad_alloc();
  std::memcpy(wa->bindings, bindings, sizeof(RpcBinding*) * n);
  wa->numOfBindings = n;
  wa->clusterName = CopyString(clusterName);
  wa->credentials = creds;
  wa->callback = cb;
  wa->arg = arg;
  // A thread without a queue of its own is answered on the RPC thread.
  wa->srcCpuQid = srcQid != GlobalDispatch::CpuQ_None ? srcQid : GlobalDispatch::CpuQ_Rpc;
}

// Steps 1 to 4 of a key retrieval: 0 and the caller's credentials when the
// CLDBs must be asked; else *done and the result.
int PrepareKeyRetrieval(const char* clusterName, bool* done, CredentialsMsg* creds) {
  *done = true;
  if (!Security::GetInstance()->IsSecurityEnabled(clusterName)) return 0;
  int rc = HasServerTicket(clusterName, kServerKeyType);
  if (rc == 0) return 0;
  // A ticket file that could not be read is no missing ticket: taking the
  // server ticket file instead would set it aside for good.
  if (TicketFileUnreadable(rc)) return rc;
  rc = UseServerTicketFile();
  if (rc != 0) return rc;
  TicketAndKey tk;
  rc = Security::GetInstance()->GetTicketAndKeyForCluster(kUserTicketKeyType, clusterName, &tk);
  if (rc != 0) return rc;
  *creds = tk.user_creds();
  *done = false;
  return 0;
}

// The synchronous caller's wrapper.
struct SyncPopulateWA {
  DispatchItem item;
  ServerKeyRetrieverWA cldbWA;
  port::Mutex mu;
  port::CondVar cv;
  bool done = false;
  int result = 0;
};

void WakeSyncCaller(void* arg, int32_t result) {
  SyncPopulateWA* s = static_cast<SyncPopulateWA*>(arg);
  assert(s->cldbWA.srcCpuQid == GlobalDispatch::CpuQ_Rpc);
  // Signalled under the mutex: the caller frees the wrapper as soon as it
  // sees the flag.
  port::MutexLock l(&s->mu);
  s->result = result;
  s->done = true;
  s->cv.Signal();
}

}  // namespace

// ---------------------------------------------------------------------------
// Files

int GetServerTicketFilePath(char* buf, int len) {
  if (buf == nullptr || len <= 0) return kSecNoSpace;
  int n = std::snprintf(buf, static_cast<size_t>(len), "%s",
                        VornConfPath(kServerTicketFileName).c_str());
  return n < 0 || n >= len ? kSecNoSpace : 0;
}

int UseServerTicketFile() {
  char path[kPathBuf];
  int rc = GetServerTicketFilePath(path, sizeof(path));
  if (rc != 0) return rc;
  return Security::GetInstance()->SetDefaultTicketAndKeyFile(path);
}

int LoadServerTicketFile() {
  char path[kPathBuf];
  int rc = GetServerTicketFilePath(path, sizeof(path));
  if (rc != 0) return rc;
  return Security::GetInstance()->SetTicketAndKeyFile(path);
}

int SetupServerTicketFile(const char* path) {
  Security* sec = Security::GetInstance();
  int rc = path != nullptr ? sec->SetDefaultTicketAndKeyFile(path) : kSecInvalid;
  if (rc != 0) {
    fprintf(stderr, "Failed to set the server ticket file %s, err (%d) %s\n",
            path != nullptr ? path : "(null)", rc, port::ErrnoString(rc));
    return -1;
  }
  char clusterName[kPathBuf];
  rc = GetDefaultClusterName(clusterName, sizeof(clusterName));
  if (rc != 0 && rc != kSecNoEntry && rc != kSecNoSpace) {
    fprintf(stderr, "Cannot read the cluster list for the default cluster, err (%d) %s\n", rc,
            port::ErrnoString(rc));
    return -1;
  }
  const char* name = rc == 0 && clusterName[0] != '\0' ? clusterName : nullptr;
  TicketAndKey tk;
  rc = sec->GetTicketAndKeyForCluster(kUserTicketKeyType, name, &tk);
  if (rc != 0) {
    fprintf(stderr, "Could not find ticketandkey entry err (%d) %s\n", rc, port::ErrnoString(rc));
    return -1;
  }
  const CredentialsMsg& c = tk.user_creds();
  // A ticket without a group is refused by every peer.
  if (!c.has_uid() || c.gids_size() == 0) {
    fprintf(stderr, "The ticketandkey entry of %s has no uid or no group id\n", path);
    return -1;
  }
  rc = sec->InstallKey(kServerTicketFileKeyType, tk.user_key());
  if (rc != 0) {
    fprintf(stderr, "The ticketandkey entry of %s holds no usable key, err (%d) %s\n", path, rc,
            port::ErrnoString(rc));
    return -1;
  }
  std::vector<uint32_t> gids(c.gids().begin(), c.gids().end());
  TicketAndKey own;
  rc = Security::GenerateTicketAndKeyWithKey(kServerTicketFileKeyType, tk.user_key(), nullptr, 0,
                                             c.uid(), gids.data(), static_cast<int>(gids.size()),
                                             kServerTicketExpiry, 0, false, &own);
  if (rc != 0) {
    fprintf(stderr, "Failed to make a server ticket, err (%d) %s\n", rc, port::ErrnoString(rc));
    return -1;
  }
  return sec->SetTicketAndKey(kServerTicketFileKeyType, name, own) == 0 ? 0 : -1;
}

int SetupDefaultServerTicketFile() {
  char path[kPathBuf];
  if (GetServerTicketFilePath(path, sizeof(path)) != 0) return -1;
  return SetupServerTicketFile(path);
}

int HasServerTicket(const char* clusterName, int keyType) {
  TicketAndKey tk;
  return Security::GetInstance()->GetTicketAndKeyForCluster(keyType, clusterName, &tk);
}

int GetDefaultClusterName(char* buf, int len) {
  if (buf == nullptr || len <= 0) return kSecNoSpace;
  return g_DefaultClusterReader.load()(buf, len);
}

void SetDefaultClusterReader(DefaultClusterReader reader) {
  g_DefaultClusterReader.store(reader != nullptr ? reader : &ReadDefaultCluster);
}

// ---------------------------------------------------------------------------
// Retrievals

int PopulateServerKeyAndTicket(RpcBinding* const* bindings, int numOfBindings,
                               const char* clusterName) {
  if (clusterName == nullptr || !BindingsUsable(bindings, numOfBindings)) return kSecInvalid;
  // The exchange runs on the RPC thread, which would wait for itself.
  if (GlobalDispatch::GetMyQid() == GlobalDispatch::CpuQ_Rpc) return ErrRpcDeadlock;
  bool done = false;
  CredentialsMsg creds;
  int rc = PrepareKeyRetrieval(clusterName, &done, &creds);
  if (done) return rc;
  if (!RpcStarted()) return kSecInvalid;
  SyncPopulateWA* s = new SyncPopulateWA();
  s->mu.Init();
  FillRetrieval(&s->cldbWA, bindings, numOfBindings, clusterName, creds, &WakeSyncCaller, s,
                GlobalDispatch::CpuQ_Rpc);
  g_Dispatch.Enqueue(GlobalDispatch::CpuQ_Rpc, &StartRetrieval, &s->cldbWA, 0, nullptr, &s->item);
  {
    port::MutexLock l(&s->mu);
    while (!s->done) s->cv.Wait(&s->mu);
  }
  int result = s->result;
  s->mu.Destroy();
  delete s;
  return result;
}

void PopulateServerKeyAsync(RpcBinding* const* bindings, int numOfBindings, const char* clusterName,
                            ServerKeyDoneFn callback, void* arg, ServerKeyRetrieverWA* wa) {
  if (clusterName == nullptr || !BindingsUsable(bindings, numOfBindings) || wa == nullptr ||
      !RpcStarted()) {
    callback(arg, kSecInvalid);
    return;
  }
  bool done = false;
  CredentialsMsg creds;
  int rc = PrepareKeyRetrieval(clusterName, &done, &creds);
  if (done) {
    callback(arg, rc);
    return;
  }
  wa->ticketForm = false;
  FillRetrieval(wa, bindings, numOfBindings, clusterName, creds, callback, arg,
                GlobalDispatch::GetMyQid());
  g_Dispatch.Enqueue(GlobalDispatch::CpuQ_Rpc, &StartRetrieval, wa, 0, nullptr, &wa->item);
}

void PopulateServerTicketAsync(RpcBinding* const* bindings, int numOfBindings,
                               const char* localClusterName, const char* targetClusterName,
                               int keyType, ServerKeyDoneFn callback, void* arg,
                               ServerKeyRetrieverWA* wa) {
  if (localClusterName == nullptr || targetClusterName == nullptr ||
      !BindingsUsable(bindings, numOfBindings) || wa == nullptr || !RpcStarted()) {
    callback(arg, kSecInvalid);
    return;
  }
  Security* sec = Security::GetInstance();
  int rc = sec->IsSecurityEnabled(localClusterName) ? HasServerTicket(targetClusterName, keyType) : 0;
  if (rc == 0 || TicketFileUnreadable(rc)) {
    callback(arg, rc);
    return;
  }
  TicketAndKey tk;
  rc = sec->GetTicketAndKeyForCluster(kUserTicketKeyType, localClusterName, &tk);
  if (rc != 0) {
    callback(arg, rc);
    return;
  }
  wa->ticketForm = true;
  wa->keyType = keyType;
  FillRetrieval(wa, bindings, numOfBindings, targetClusterName, tk.user_creds(), callback, arg,
                GlobalDispatch::GetMyQid());
  g_Dispatch.Enqueue(GlobalDispatch::CpuQ_Rpc, &StartRetrieval, wa, 0, nullptr, &wa->item);
}

}  // namespace fs
}  // namespace vorn
