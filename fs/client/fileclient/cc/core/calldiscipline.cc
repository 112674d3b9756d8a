/*
 * Turns call results into error texts and retry causes, and sets the waits between tries. The
 * classifying functions keep no state; both back-offs only choose a number of seconds and sleep
 * through BackoffSleep on the calling thread. The two process-wide settings are atomics, so one
 * thread may change them while others read.
 */
#include "fs/client/fileclient/cc/core/calldiscipline.h"

#include <errno.h>

#include <algorithm>

#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/errno_string.h"
#include "fs/common/port/thread.h"
#include "fs/common/port/time.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/rpc/synccall.h"

VORN_TRACE_FILE(vorn::fs::FileId::Client, vorn::fs::TraceModule::Client);

namespace vorn {
namespace fs {

std::atomic<bool> g_SoftMount{false};
std::atomic<int32_t> g_CidCacheExpiry{kDefaultCidCacheExpirySecs};

void SetSoftMount(bool on) { g_SoftMount.store(on); }

void SetCidCacheExpiry(int32_t secs) {
  VORN_TRACE(TraceLevel::Info, "CidCache expiry = %lld", static_cast<long long>(secs));
  g_CidCacheExpiry.store(secs);
}

const char* ErrorString(int code) {
  if (code < 0) code = -code;
  switch (code) {
    case 0:
      return "Success";
    case ErrStale:
      return "Stale File handle";
    case ErrNoServer:
    case ErrNoServerForData:
      return "No server known for the container";
    case ErrCrossCluster:
      return "Path has symlinks to another cluster";
    case ErrNoTicket:
      return "No ticket to communicate with the server";
    case ErrInvalidTicket:
      return "Invalid ticket used to communicate with the server";
    default:
      return port::ErrnoString(code);
  }
}

bool IsConnectionLoss(int rpcResult) {
  return rpcResult == ErrConnectionClosed || rpcResult == ErrConnectFailed ||
         rpcResult == ErrPeerClosed || rpcResult == ECONNRESET || rpcResult == ECONNREFUSED;
}

int NormalizeRpcResult(int rpcResult) {
  // Both codes produced here also satisfy IsConnectionLoss, so that test answers the same before
  // and after normalizing.
  if (rpcResult == ECONNREFUSED) return ErrConnectFailed;
  if (rpcResult == ErrPeerClosed || rpcResult == ECONNRESET) return ErrConnectionClosed;
  return rpcResult;
}

int RetryCause(int rpcResult, int status) {
  // A failed call carries no usable reply status, so the transport's result wins. RunAttempts
  // keeps the value returned here and reports it when the tries run out on ErrAgain.
  if (rpcResult != 0) return NormalizeRpcResult(rpcResult);
  switch (status) {
    case ErrNoMaster:
    case ErrNotOnNode:
      return ErrNoServer;
    case ErrServerRetry:
    case ErrAgain:
      return ErrTimedOut;
    default:
      return status;
  }
}

namespace {

void BackoffSleep(int tries, bool hardMount, int secs) {
  VORN_TRACE(TraceLevel::Debug,
             "CldbBackoff: numTries: %lld, isHardMount: %lld, Sleeping for %lld seconds",
             static_cast<long long>(tries), static_cast<long long>(hardMount ? 1 : 0),
             static_cast<long long>(secs));
  port::SleepSeconds(static_cast<unsigned>(secs));
}

}  // namespace

void NodeFailureBackoff(int tries, bool hardMount) {
  // Long first: a failed master needs time for the CLDB to pick another.
  static const int kHardSchedule[kHardMountTries] = {15, 5, 3, 3, 3, 3, 3, 3, 3, 3};
  int secs = 1;
  // The clamp keeps the index within the table: try 1 waits 15 s, try 2 waits 5 s, and try 12
  // counts as 10 and waits 3 s. Raising kHardMountTries without adding entries would leave zeros
  // at the end, which means no wait.
  if (hardMount) secs = kHardSchedule[std::clamp(tries, 1, kHardMountTries) - 1];
  BackoffSleep(tries, hardMount, secs);
}

void CldbBackoff(int tries, bool hardMount) {
  constexpr int kMaxCldbBackoffSecs = 90;
  // On a hard mount, 0 tries gives no wait, 5 tries give 5 s and 200 tries give 90 s.
  int secs = hardMount ? std::clamp(tries, 0, kMaxCldbBackoffSecs) : 1;
  BackoffSleep(tries, hardMount, secs);
}

int SetRpcTimeout(int secs) {
  VORN_TRACE(TraceLevel::Debug, " -- Enter SetRpcTimeout -- %lld seconds",
             static_cast<long long>(secs));
  int ret;
  if (secs < kMinRpcTimeoutSecs) {
    VORN_TRACE(TraceLevel::Error, "seconds should be either 0 or >= %lld",
               static_cast<long long>(kMinRpcTimeoutSecs));
    errno = ErrInvalid;
    ret = -1;
  } else {
    // Integer division rounds down: a total of 30 gives 28 / 3 = 9 s per try, and 32 gives 10 s.
    ret = SetRpcTryTimeout((secs - 2) / 3) ? 0 : -1;
  }
  VORN_TRACE(TraceLevel::Debug, " -- Exit SetRpcTimeout -- %lld seconds, ret = %lld",
             static_cast<long long>(secs), static_cast<long long>(ret));
  return ret;
}

}  // namespace fs
}  // namespace vorn
