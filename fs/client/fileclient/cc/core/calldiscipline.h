// The retry discipline shared by every request of the client core: error
// texts, the two back-off schedules, the per-try time-out setting, and the
// process-wide mount and expiry settings the container cache reads.
//
// Any thread. Sleeps go through the platform's sleep seam, so tests record
// them instead of waiting.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_CALLDISCIPLINE_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_CALLDISCIPLINE_H_

#include <atomic>
#include <cstdint>

#include "fs/common/errors.h"

namespace vorn {
namespace fs {

// Try limits of one operation: a hard mount holds its counter below the
// limit, so it retries until a status ends it.
constexpr int kSoftMountTries = 3;
constexpr int kHardMountTries = 10;
// SetRpcTimeout refuses totals below this.
constexpr int kMinRpcTimeoutSecs = 30;
// Container and volume entries live this long unless configured otherwise.
constexpr int32_t kDefaultCidCacheExpirySecs = 43200;

// Set by the C API's start unless calls must never time out: false makes
// every CLDB-backed client hard-mounted once it has connected.
extern std::atomic<bool> g_SoftMount;
// Seconds an entry of a container or volume cache stays valid; 0: for ever.
extern std::atomic<int32_t> g_CidCacheExpiry;
void SetSoftMount(bool on);
void SetCidCacheExpiry(int32_t secs);

// The text of a result code; the sign is ignored. Never null.
const char* ErrorString(int code);

// Failures that a stale cached entry may cause, which the C API and the
// natives retry once after dropping the entry: 2, or no server known for
// the container (the retries date from when its code had the number 2);
// with IsStaleEntry 116 too.
inline bool IsNoEntry(int code) { return code == ErrNoEntry || code == ErrNoServer; }
inline bool IsStaleEntry(int code) { return code == ErrStale || IsNoEntry(code); }

// Whether an RPC result means the connection to the peer was lost: the
// connection errors, a refused connect, and the receive path's orderly
// close and reset, which reach callers with the socket's own numbers. Such
// a peer is retried elsewhere.
bool IsConnectionLoss(int rpcResult);
// The transport's code for a lost connection: a refused connect becomes
// the connect failure, a close or reset the closed connection; any other
// result stays as it is.
int NormalizeRpcResult(int rpcResult);
// What a request that ends on a retryable failure reports: the lost
// connection or time-out the transport gave, or for a server that kept
// asking to be tried again the nearest code callers know (no server for a
// container without master or not on the node, a time-out for a busy one).
// Never ErrAgain, which only tells the retry loop to go on.
int RetryCause(int rpcResult, int status);

// Sleeps after a failed update whose server the CLDB was told about: 1 s on
// a soft mount, else 15, 5, then 3 s. `tries` is at least 1.
void NodeFailureBackoff(int tries, bool hardMount);
// Sleeps between CLDB calls and after failed reads: 1 s on a soft mount,
// else min(tries, 90) s.
void CldbBackoff(int tries, bool hardMount);

// Sets the per-try time-out from a total: (secs - 2) / 3. Returns 0, or -1
// with errno 22 below kMinRpcTimeoutSecs, or -1 (errno untouched) when the
// per-try value is refused (above 300 s).
int SetRpcTimeout(int secs);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_CALLDISCIPLINE_H_
