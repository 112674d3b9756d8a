// The one mapper from the codes of the layers below to the C API's errno.
#include "fs/client/fileclient/cc/libhdfs/api_checks.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "fs/common/errors.h"
#include "fs/rpc/rpcerrors.h"

namespace vorn {
namespace fs {
namespace {

// Runs a table of codes through ErrnoOf and FailWith and checks that both agree on the errno. The
// rows cover 0, a platform number, a negated one, codes that share an errno, a code with no entry
// and 133, which passes through unchanged. Two rows look alike but differ: ErrNoServer gives
// ENOENT, while ErrNoServerForData gives EPERM. A new mapping needs a row here.
TEST(ApiErrnoTest, EveryCodeLeavesAsAPlatformErrno) {
  struct Case {
    const char* what;
    int code;
    int errnum;
  } cases[] = {
      {"no code at all", 0, EIO},
      {"a platform errno", ErrNoSpace, ENOSPC},
      {"a negated one", -ErrAccess, EACCES},
      {"no server for the container", ErrNoServer, ENOENT},
      {"no server on a data path", ErrNoServerForData, EPERM},
      {"the system's time-out", ErrTimedOut, ETIMEDOUT},
      {"a path that continues in another cluster", ErrCrossCluster, EREMOTE},
      {"an expired ticket", ErrTicketExpired, EPERM},
      {"no ticket", ErrNoTicket, EACCES},
      {"a refused ticket", ErrInvalidTicket, EACCES},
      {"a blacklisted ticket", ErrTicketBlacklisted, EACCES},
      {"a revoked key", ErrKeyRevoked, EACCES},
      {"an impersonation refused", ErrImpersonationDenied, EPERM},
      {"a call the server rejected", ErrRpcRejected, EPROTO},
      {"too many links or cluster switches", ErrLinkLoop, ELOOP},
      {"a binding that cannot connect", ErrConnectFailed, ECONNREFUSED},
      {"a connection closed on error", ErrConnectionClosed, ECONNREFUSED},
      {"connections removed", ErrConnectionRemoved, ECONNREFUSED},
      {"a binding failing its calls", ErrBindingFailed, ECONNREFUSED},
      {"a reply that did not parse", ErrBadReply, EIO},
      {"a code no entry names", 20022, EIO},
      {"the platform's last errno", 133, 133},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ErrnoOf(c.code), c.errnum);
    // Cleared first, so that the value checked below was set by this FailWith call and not left
    // over from the row before.
    errno = 0;
    EXPECT_EQ(FailWith(c.code), -1);
    EXPECT_EQ(errno, c.errnum);
  }
}

}  // namespace
}  // namespace fs
}  // namespace vorn
