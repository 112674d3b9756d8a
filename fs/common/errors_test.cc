// The codes' numbers are fixed: they travel on the wire, to Java and as the
// C API's errno. Renaming is free; renumbering is not.
#include "fs/common/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "fs/common/port/mutex.h"

namespace vorn {
namespace fs {
namespace {

TEST(ErrorCodes, KeepTheirNumbers) {
  struct Case {
    const char* name;
    int code;
    int number;    // the number it must keep
    int platform;  // the platform's errno of the same meaning, or 0
  } cases[] = {
      {"ErrPerm", ErrPerm, 1, EPERM},
      {"ErrNoEntry", ErrNoEntry, 2, ENOENT},
      {"ErrIo", ErrIo, 5, EIO},
      {"ErrTooBig", ErrTooBig, 7, E2BIG},
      {"ErrBadFile", ErrBadFile, 9, EBADF},
      {"ErrNoChild", ErrNoChild, 10, ECHILD},
      {"ErrAgain", ErrAgain, 11, EAGAIN},
      {"ErrNoMemory", ErrNoMemory, 12, ENOMEM},
      {"ErrAccess", ErrAccess, 13, EACCES},
      {"ErrFault", ErrFault, 14, EFAULT},
      {"ErrExists", ErrExists, 17, EEXIST},
      {"ErrCrossDevice", ErrCrossDevice, 18, EXDEV},
      {"ErrIsDirectory", ErrIsDirectory, 21, EISDIR},
      {"ErrInvalid", ErrInvalid, 22, EINVAL},
      {"ErrTooManyOpen", ErrTooManyOpen, 24, EMFILE},
      {"ErrNoSpace", ErrNoSpace, 28, ENOSPC},
      {"ErrRange", ErrRange, 34, ERANGE},
      {"ErrDeadlock", ErrDeadlock, 35, EDEADLK},
      {"ErrNameTooLong", ErrNameTooLong, 36, ENAMETOOLONG},
      {"ErrLoop", ErrLoop, 40, ELOOP},
      {"ErrUnsupported", ErrUnsupported, 95, EOPNOTSUPP},
      {"ErrConnTimedOut", ErrConnTimedOut, 110, ETIMEDOUT},
      {"ErrConnRefused", ErrConnRefused, 111, ECONNREFUSED},
      {"ErrHostUnreachable", ErrHostUnreachable, 113, EHOSTUNREACH},
      {"ErrBadExchange", ErrBadExchange, 52, EBADE},
      {"ErrRemote", ErrRemote, 66, EREMOTE},
      {"ErrProtocol", ErrProtocol, 71, EPROTO},
      {"ErrStale", ErrStale, 116, ESTALE},
      {"ErrKeyRevoked", ErrKeyRevoked, 128, EKEYREVOKED},
      {"ErrLinkLoop", ErrLinkLoop, 114, 0},
      {"ErrNoServer", ErrNoServer, 135, 0},
      {"ErrNoServerForData", ErrNoServerForData, 139, 0},
      {"ErrCrossCluster", ErrCrossCluster, 136, 0},
      {"ErrTicketExpired", ErrTicketExpired, 137, 0},
      {"ErrTimedOut", ErrTimedOut, 138, 0},
      {"ErrNoTicket", ErrNoTicket, 20020, 0},
      {"ErrInvalidTicket", ErrInvalidTicket, 20021, 0},
      {"ErrImpersonationDenied", ErrImpersonationDenied, 243, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.code, c.number);
    if (c.platform != 0) {
      EXPECT_EQ(c.code, c.platform);
    }
  }
  // The time-out is the system's own number, not the platform's, and the
  // platform layer's timed waits report it.
  EXPECT_NE(ErrTimedOut, ETIMEDOUT);
  EXPECT_EQ(port::kTimedOut, ErrTimedOut);
}

// The numbers callers outside the library have always seen for no server.
TEST(ErrorCodes, NoServerShowsItsOldNumbersOutside) {
  static_assert(ShownCode(ErrNoServer) == 2, "no server shows as ENOENT");
  static_assert(ShownCode(ErrNoServerForData) == 1, "on the data paths as EPERM");
  static_assert(ShownCode(ErrNoEntry) == ErrNoEntry && ShownCode(ErrCrossCluster) == 136 &&
                    ShownCode(0) == 0,
                "every other code as it is");
}

}  // namespace
}  // namespace fs
}  // namespace vorn
