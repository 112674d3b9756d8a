/*
 * Runs the per-try decision behind file-server requests. CallFileServer sends a request, hands its
 * outcome to CheckRpcStatus, and goes round again while the shared try counter is below
 * TryLimit(), so the counter, not the returned code, decides whether another try follows. Between
 * tries the code here updates the container location cache, so the next binding look-up works from
 * what the failure taught, and sleeps on the calling thread. Two atomic flags record whether the
 * newer su procedures are in use; a rejection clears one, and RetrySuReadWrite later restores the
 * read/write one.
 */
#include "fs/client/fileclient/cc/vrnclient.h"

#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/thread.h"
#include "fs/common/port/time.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcerrors.h"

VORN_TRACE_FILE(vorn::fs::FileId::Client, vorn::fs::TraceModule::Client);

namespace vorn {
namespace fs {

namespace {

// Statuses a file server answers that the discipline retries.
constexpr int kStatusNoMaster = 3;       // NoMasterForContainer
constexpr int kStatusNotOnNode = 19;     // ContainerNotOnNode
constexpr int kStatusServerRetry = 119;  // ErrServerRetry

long long Octet(uint64_t ipport, int i) {
  return static_cast<long long>((ipport >> (56 - 8 * i)) & 0xff);
}

}  // namespace

// caller_ is declared before cidCache_, so the cache receives the resolved caller, not a null
// argument. Swapping the two members would hand it an uninitialized pointer.
VrnClient::VrnClient(const char* clusterName, RpcCaller* caller)
    : clusterName_(clusterName ? clusterName : ""),
      caller_(caller ? caller : SyncRpcCaller::Instance()),
      cidCache_(clusterName, caller_) {}

// Put buffers and the flusher come with the table layer; when they do, a
// client destroyed with buffers still listed releases them with an error
// trace instead of ending the process.
VrnClient::~VrnClient() = default;

// Counts only calls made while the flag is off. fetch_add returns the old value, so calls 1 to
// 8192 leave it off and call 8193 resets the count and switches it on.
void VrnClient::RetrySuReadWrite() {
  if (suReadWrite_.load(std::memory_order_relaxed)) return;
  if (suRetryCount_.fetch_add(1, std::memory_order_relaxed) + 1 > kSuRetryInterval) {
    suRetryCount_.store(0, std::memory_order_relaxed);
    suReadWrite_.store(true, std::memory_order_relaxed);
  }
}

// The result matters to the caller only once *tries has reached the limit; below it, a nonzero
// result just means another round.
int VrnClient::CheckRpcStatus(int rpcResult, int status, uint16_t prog, uint16_t proc,
                              RpcBinding* binding, int32_t serverIndex, const FidMsg& fid,
                              bool isUpd, int* tries) {
  const bool hard = cidCache_.IsHardMount();
  const int limit = hard ? kHardMountTries : kSoftMountTries;
  const uint32_t cid = fid.cid();
  const uint64_t at = binding ? binding->GetIpPort() : 0;
  const long long port = static_cast<long long>(at & 0xffff);
  // Counts this try; true when a soft mount has run out of tries.
  auto count = [&]() {
    ++*tries;
    if (*tries < limit) return false;
    // A hard mount never runs out here: the counter is held at 9 of 10, which keeps the caller's
    // loop going and caps the number the backoffs see. A soft mount goes 1, 2, then stops at 3.
    if (hard) {
      *tries = limit - 1;
      return false;
    }
    *tries = limit;
    return true;
  };
  // Ends the loop on hard mounts too, since it sets the limit itself.
  auto giveUp = [&]() { *tries = limit; };

  if (rpcResult != 0) {
    // The receive path reports a peer's close or reset with its own
    // numbers; they mean a lost connection like the connection errors.
    if (IsConnectionLoss(rpcResult)) rpcResult = ErrConnectionClosed;
    VORN_TRACE(
        TraceLevel::Debug,
        "rpc %lld.%lld to %lld.%lld.%lld.%lld:%lld, fid %llu.%llu.%llu, upd %lld, failed err %lld",
        static_cast<long long>(prog), static_cast<long long>(proc), Octet(at, 0), Octet(at, 1),
        Octet(at, 2), Octet(at, 3), port, static_cast<unsigned long long>(fid.cid()),
        static_cast<unsigned long long>(fid.cinum()), static_cast<unsigned long long>(fid.uniq()),
        static_cast<long long>(isUpd), static_cast<long long>(rpcResult));
    // A rejected su procedure costs no try and leaves the server in the cache.
    if (rpcResult == ErrRpcRejected) {
      if (proc == kProcSuRead || proc == kProcSuWrite) {
        suReadWrite_.store(false, std::memory_order_relaxed);
        return ErrAgain;
      }
      if (proc == kProcSuMkdir || proc == kProcSuSetattr) {
        suMkdirSetattr_.store(false, std::memory_order_relaxed);
        return ErrAgain;
      }
    }
    // Tested before count() raises the counter, so an outage logs one error per request and later
    // tries show only in the debug trace.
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
    cidCache_.RemoveServer(cid, binding, isUpd, serverIndex);
    if (!isUpd) {
      if (count()) return ErrAgain;
      CldbBackoff(*tries, hard);
      return ErrAgain;
    }
    // Only an update reports the server to the CLDB; the report's result picks the wait, or the
    // end.
    int r = cidCache_.ReportNodeFailure(cid, binding, serverIndex);
    if (r == 0) {
      if (count()) return ErrAgain;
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
      if (count()) return ErrAgain;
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
    // Any other answer to the report is final, and the caller gets the RPC's own error, not the
    // report's.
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
    // On a soft mount's last try count() returns first, so no refresh or sleep is spent on a
    // request that is over.
    case kStatusNoMaster:
      if (count()) return ErrAgain;
      cidCache_.RefreshEntry(cid);
      CldbBackoff(*tries, hard);
      return kStatusNoMaster;
    case kStatusNotOnNode:
      if (count()) return ErrAgain;
      cidCache_.RemoveServer(cid, binding, isUpd, serverIndex);
      if (hard || cidCache_.NumServers(cid) > 0) {
        // The counter is already raised here: the first failure retries at once, later ones wait a
        // second.
        if (*tries >= 2) port::SleepSeconds(1);
        return ErrAgain;
      }
      giveUp();
      return ErrAgain;
    case kStatusServerRetry:
      if (count()) return ErrAgain;
      // An update keeps its server and only waits; a read drops the server and goes on if another
      // is left or the mount is hard.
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
      return ErrAgain;
    // Any other status is the server's real answer to the operation, so it is returned after this
    // one try.
    default:
      giveUp();
      return status;
  }
}

}  // namespace fs
}  // namespace vorn
