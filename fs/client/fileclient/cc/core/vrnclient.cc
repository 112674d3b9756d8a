#include "fs/client/fileclient/cc/core/vrnclient.h"

#include <cerrno>
#include <new>
#include <vector>

#include "baseutils/src/cc/clusteroptions.h"
#include "baseutils/src/cc/security.h"
#include "baseutils/src/cc/serverkey.h"
#include "fs/client/fileclient/cc/core/clusterconfreader.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/thread.h"
#include "fs/common/port/time.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/rpc/synccall.h"

VORN_TRACE_FILE(vorn::fs::FileId::Client, vorn::fs::TraceModule::Client);

namespace vorn {
namespace fs {

namespace {

long long Octet(uint64_t ipport, int i) {
  return static_cast<long long>((ipport >> (56 - 8 * i)) & 0xff);
}

// Whatever asks for a cluster option first (a client opened with its CLDBs
// given, an RPC server of a named cluster) finds the cluster list read: the
// reader is known from the moment the library is loaded. Storing a pointer
// opens nothing and starts nothing.
const bool g_OptionsLoaderInstalled =
    (SetClusterOptionsLoader(&LoadClusterListOptions), true);

}  // namespace

VrnClient::VrnClient(const char* clusterName, RpcCaller* caller)
    : clusterName_(clusterName ? clusterName : ""),
      hasClusterName_(clusterName != nullptr),
      caller_(caller ? caller : SyncRpcCaller::Instance()),
      cidCache_(clusterName, caller_) {
  unitsMu_.Init();
  InitCreds();
  if (!hasClusterName_) return;
  clusterPrefix_ = std::string(kPathPrefix) + clusterName_;
  clusterDirPrefix_ = clusterPrefix_ + "/";
  Security* sec = Security::GetInstance();
  secure_ = sec->IsSecurityEnabled(clusterName_.c_str());
  if (!secure_) {
    VORN_TRACE(TraceLevel::Debug, "Security not enabled");
    return;
  }
  VORN_TRACE(TraceLevel::Debug, "Getting ticket and key");
  EnableProcessImpersonation();
  TicketAndKey tk;
  int rc = sec->GetTicketAndKeyForCluster(kServerKeyType, clusterName_.c_str(), &tk);
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error, "Failed to get ticket Info %s(%lld)", ErrorString(rc),
               static_cast<long long>(rc));
    // Init fails with it: the start is made again at the next connect.
    if (TicketFileUnreadable(rc)) ticketLoadErr_ = rc;
    return;
  }
  if (SetDefaultCredentialsFromTicket(tk.user_creds()) != 0) {
    VORN_TRACE(TraceLevel::Error, "Failed to get groups Info Info %s(%lld)",
               ErrorString(ErrInvalid), static_cast<long long>(ErrInvalid));
  }
  VORN_TRACE(TraceLevel::Debug, "Default uid set to secure uid = %llu",
             static_cast<unsigned long long>(tk.user_creds().uid()));
}

VrnClient::~VrnClient() {
  VORN_TRACE(TraceLevel::Debug, "VrnClient object destructor");
  MarkGoingAway();
  // What the client buffered goes out before it goes, and no worker may
  // still hold one of its buffers: each names the client and its inode.
  ClientTableState* tables = tableState_.load(std::memory_order_acquire);
  if (tables != nullptr) tables->BeginClose(this);
  itab_.ForEachInode([this](Inode* inode) { inode->FlushAndWait(this, 0); });
  {
    port::MutexLock l(&unitsMu_);
    while (units_ > 0) unitsCv_.Wait(&unitsMu_);
  }
  if (tables != nullptr) {
    tables->EndClose(this);
    tableState_.store(nullptr, std::memory_order_release);
    delete tables;
  }
  VORN_TRACE(TraceLevel::Debug, "VrnClient object destroyed");
}

void VrnClient::BackgroundUnitQueued() {
  port::MutexLock l(&unitsMu_);
  ++units_;
}

void VrnClient::BackgroundUnitDone() {
  // Signalled under the mutex: the destructor can only go on, and free the
  // mutex, once this thread has let go of it.
  port::MutexLock l(&unitsMu_);
  if (--units_ == 0) unitsCv_.Broadcast();
}

int32_t VrnClient::BackgroundUnits() {
  port::MutexLock l(&unitsMu_);
  return units_;
}

ClientTableState* VrnClient::InstallTableState(ClientTableState* s) {
  ClientTableState* expected = nullptr;
  if (tableState_.compare_exchange_strong(expected, s, std::memory_order_acq_rel)) return s;
  delete s;
  return expected;
}

void VrnClient::SetRootCid(uint32_t cid) {
  rootCid_.store(cid);
  rootCidTime_.store(static_cast<uint32_t>(port::NowMicros() / 1000000));
}

int VrnClient::Init(const uint64_t* cldbs, int count, uint32_t cid, uint32_t ip, uint16_t port,
                    const char* hostname, void* creatorHandle, bool disableNameCache) {
  const char* name = hasClusterName_ ? clusterName_.c_str() : "(no-name)";
  if (ticketLoadErr_ != 0) return ticketLoadErr_;
  suRetryCount_.store(0);
  suReadWrite_.store(true);
  suMkdirSetattr_.store(true);
  fidCache_.Init(this, disableNameCache);
  nameCacheDisabled_ = disableNameCache;
  uint32_t root = 0;
  int rc;
  if (cid != 0 || ip != 0) {
    hasRootVolume_ = false;
    // Nothing tells a single-server client that a location changed.
    SetCidCacheExpiry(0);
    rc = cidCache_.InitSingleServer(cid, ip, port, hostname, &root, false);
  } else {
    hasRootVolume_ = true;
    rootVolumeName_ = kClusterRootVolume;
    rc = cidCache_.InitWithCldbs(rootVolumeName_.c_str(), count, cldbs, &root, disableNameCache);
    if (rc == 0 && secure_) {
      VORN_TRACE(TraceLevel::Info, "Populating Server Ticket And Key");
      std::vector<RpcBinding*> bindings;
      for (int i = 0; i < count; ++i) {
        RpcBinding* b =
            CreateBindingFor(static_cast<uint32_t>(cldbs[i] >> 32), static_cast<uint16_t>(cldbs[i]),
                             clusterName_.c_str(), kServerKeyType);
        if (!b) return ErrNoMemory;
        bindings.push_back(b);
      }
      int r = PopulateServerKeyAndTicket(bindings.data(), static_cast<int>(bindings.size()),
                                         clusterName_.c_str());
      if (r != 0) {
        VORN_TRACE(TraceLevel::Error,
                   "Error %d returned during population of server ticket and key.", r);
        return r;
      }
      VORN_TRACE(TraceLevel::Info, "Populated the server key and ticket successfully");
    }
  }
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Debug, "Init: Failed to initialize cidCache for cluster %s, error %lld",
               name, static_cast<long long>(rc));
    return rc;
  }
  SetRootCid(root);
  creatorHandle_ = creatorHandle;
  if (count > 0 && cldbs) cldbList_.assign(cldbs, cldbs + count);
  return 0;
}

VrnClient* CreateVrnClient(const char* clusterName, const uint64_t* cldbs, int count, uint32_t cid,
                           uint32_t ip, uint16_t port, const char* hostname, void* creatorHandle,
                           bool disableNameCache, RpcCaller* caller) {
  const char* name = clusterName ? clusterName : "(no-name)";
  VrnClient* c = new (std::nothrow) VrnClient(clusterName, caller);
  if (!c) {
    VORN_TRACE(TraceLevel::Error, "Failed to allocate client for cluster %s", name);
    errno = ErrNoMemory;
    return nullptr;
  }
  int rc = c->Init(cldbs, count, cid, ip, port, hostname, creatorHandle, disableNameCache);
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error, "Failed to initialize client for cluster %s, error %s(%lld)",
               name, ErrorString(rc), static_cast<long long>(rc));
    delete c;
    errno = rc;
    return nullptr;
  }
  return c;
}

void DestroyVrnClient(VrnClient* client) { delete client; }

int VrnClient::GetRoot(FidMsg* fid) {
  GetRootRequest req;
  req.set_cid(fid->cid());
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  GetRootResponse resp;
  int rc = CallFileServer(kFileServerProg, GetRootProc, *fid, false, req, &resp);
  // A success without the fid is nothing the caller could use.
  if (rc == 0 && !resp.has_fid()) rc = ErrIo;
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error, "GetRoot rpc failed, error %lld for fid %llu.%llu.%llu",
               static_cast<long long>(rc), static_cast<unsigned long long>(fid->cid()),
               static_cast<unsigned long long>(fid->cinum()),
               static_cast<unsigned long long>(fid->uniq()));
    return rc;
  }
  *fid = resp.fid();
  VORN_TRACE(
      TraceLevel::Debug, "root fid : %llu.%llu.%llu", static_cast<unsigned long long>(fid->cid()),
      static_cast<unsigned long long>(fid->cinum()), static_cast<unsigned long long>(fid->uniq()));
  return 0;
}

void VrnClient::RetrySuReadWrite() {
  if (suReadWrite_.load(std::memory_order_relaxed)) return;
  if (suRetryCount_.fetch_add(1, std::memory_order_relaxed) + 1 > kSuRetryInterval) {
    suRetryCount_.store(0, std::memory_order_relaxed);
    suReadWrite_.store(true, std::memory_order_relaxed);
  }
}

int VrnClient::CheckRpcStatus(int rpcResult, int status, uint16_t prog, uint16_t proc,
                              RpcBinding* binding, int32_t serverIndex, const FidMsg& fid,
                              bool isUpd, int* tries) {
  // A closing client backs off as a soft mount does: its close waits for
  // one retry only.
  const bool closing = cidCache_.Closing();
  const bool hard = cidCache_.IsHardMount() && !closing;
  const int limit = hard ? kHardMountTries : kSoftMountTries;
  const uint32_t cid = fid.cid();
  const uint64_t at = binding ? binding->GetIpPort() : 0;
  const long long port = static_cast<long long>(at & 0xffff);
  // Counts this try; true when a soft mount has run out of tries.
  auto count = [&]() {
    ++*tries;
    if (*tries < limit) return false;
    if (hard) {
      *tries = limit - 1;
      return false;
    }
    *tries = limit;
    return true;
  };
  auto giveUp = [&]() { *tries = limit; };
  // ErrAgain below only tells the caller's loop to go on; once it ends,
  // the operation reports what went wrong.
  const int cause = RetryCause(rpcResult, status);
  // A server that is down cannot hold a close, but a single lost reply is
  // tried again: a request gives up at its second failure once its client
  // closes.
  if (closing && *tries > 0 &&
      (rpcResult != 0 || status == ErrNoMaster || status == ErrNotOnNode ||
       status == ErrServerRetry)) {
    giveUp();
    return cause;
  }

  if (rpcResult != 0) {
    // The receive path reports a peer's close or reset with its own
    // numbers; they mean a lost connection like the connection errors.
    rpcResult = NormalizeRpcResult(rpcResult);
    VORN_TRACE(
        TraceLevel::Debug,
        "rpc %lld.%lld to %lld.%lld.%lld.%lld:%lld, fid %llu.%llu.%llu, upd %lld, failed err %lld",
        static_cast<long long>(prog), static_cast<long long>(proc), Octet(at, 0), Octet(at, 1),
        Octet(at, 2), Octet(at, 3), port, static_cast<unsigned long long>(fid.cid()),
        static_cast<unsigned long long>(fid.cinum()), static_cast<unsigned long long>(fid.uniq()),
        static_cast<long long>(isUpd), static_cast<long long>(rpcResult));
    if (rpcResult == ErrRpcRejected) {
      if (proc == ReadFileV2Proc || proc == WriteFileV2Proc) {
        suReadWrite_.store(false, std::memory_order_relaxed);
        return ErrAgain;
      }
      if (proc == MkdirSUProc || proc == SetattrSUProc) {
        suMkdirSetattr_.store(false, std::memory_order_relaxed);
        return ErrAgain;
      }
    }
    if (*tries == 0) {
      VORN_TRACE(
          TraceLevel::Error,
          "rpc err %s(%lld) %lld.%lld to %lld.%lld.%lld.%lld:%lld, fid %llu.%llu.%llu, upd %lld",
          ErrorString(rpcResult), static_cast<long long>(rpcResult), static_cast<long long>(prog),
          static_cast<long long>(proc), Octet(at, 0), Octet(at, 1), Octet(at, 2), Octet(at, 3),
          port, static_cast<unsigned long long>(fid.cid()),
          static_cast<unsigned long long>(fid.cinum()), static_cast<unsigned long long>(fid.uniq()),
          static_cast<long long>(isUpd));
    }
    // Another server would refuse the same ticket: retrying only loops.
    if (rpcResult == ErrNoTicket || rpcResult == ErrInvalidTicket) {
      giveUp();
      return rpcResult;
    }
    // The transport refused the call (it cannot be framed) or a peer
    // rejected it: no server is at fault and every one would do the same.
    if (rpcResult == ErrMessageTooBig || rpcResult == ErrRpcRejected) {
      giveUp();
      return rpcResult;
    }
    // No descriptor left for a connection: this process is short, not the
    // server, and its caller learns so at once.
    if (rpcResult == EMFILE || rpcResult == ENFILE) {
      giveUp();
      return ErrTooManyOpen;
    }
    cidCache_.RemoveServer(cid, binding, isUpd, serverIndex);
    if (!isUpd) {
      if (count()) return cause;
      CldbBackoff(*tries, hard);
      return ErrAgain;
    }
    int r = cidCache_.ReportNodeFailure(cid, binding, serverIndex);
    if (r == 0) {
      if (count()) return cause;
      NodeFailureBackoff(*tries, hard);
      return ErrAgain;
    }
    if (r == ErrAgain) {
      if (*tries == 0) {
        VORN_TRACE(TraceLevel::Error,
                   "rpc %lld.%lld (ReportNodeFailure) failed, EAGAIN for update on fid: "
                   "%llu.%llu.%llu, sleeping...",
                   static_cast<long long>(prog), static_cast<long long>(proc),
                   static_cast<unsigned long long>(fid.cid()),
                   static_cast<unsigned long long>(fid.cinum()),
                   static_cast<unsigned long long>(fid.uniq()));
      }
      if (count()) return cause;
      CldbBackoff(*tries, hard);
      return ErrAgain;
    }
    if (r == ErrConnectionClosed) {
      if (*tries == 0) {
        VORN_TRACE(TraceLevel::Error,
                   "rpc %lld.%lld failed, CLDB not reachable at %lld.%lld.%lld.%lld:%lld for fid "
                   "%llu.%llu.%llu, sleeping...",
                   static_cast<long long>(prog), static_cast<long long>(proc), Octet(at, 0),
                   Octet(at, 1), Octet(at, 2), Octet(at, 3), port,
                   static_cast<unsigned long long>(fid.cid()),
                   static_cast<unsigned long long>(fid.cinum()),
                   static_cast<unsigned long long>(fid.uniq()));
      }
      if (count()) return ErrConnectionClosed;
      NodeFailureBackoff(*tries, hard);
      return ErrConnectionClosed;
    }
    giveUp();
    VORN_TRACE(TraceLevel::Error, "rpc %lld.%lld, failing update on fid %llu.%llu.%llu",
               static_cast<long long>(prog), static_cast<long long>(proc),
               static_cast<unsigned long long>(fid.cid()),
               static_cast<unsigned long long>(fid.cinum()),
               static_cast<unsigned long long>(fid.uniq()));
    return rpcResult;
  }

  switch (status) {
    case 0:
      return 0;
    case ErrNoMaster:
      if (count()) return cause;
      cidCache_.RefreshEntry(cid);
      CldbBackoff(*tries, hard);
      return ErrNoMaster;
    case ErrNotOnNode:
      if (count()) return cause;
      cidCache_.RemoveServer(cid, binding, isUpd, serverIndex);
      if (hard || cidCache_.NumServers(cid) > 0) {
        if (*tries >= 2) port::SleepSeconds(1);
        return ErrAgain;
      }
      giveUp();
      return cause;
    case ErrServerRetry:
      if (count()) return cause;
      if (isUpd) {
        CldbBackoff(*tries, hard);
        return ErrAgain;
      }
      cidCache_.RemoveServer(cid, binding, isUpd, serverIndex);
      if (hard || cidCache_.NumServers(cid) > 0) {
        CldbBackoff(*tries, hard);
        return ErrAgain;
      }
      giveUp();
      return cause;
    default:
      giveUp();
      return status;
  }
}

}  // namespace fs
}  // namespace vorn
