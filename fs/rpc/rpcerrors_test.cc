// The transport's codes keep their numbers: callers, Java and the peers'
// logs see them.
#include "fs/rpc/rpcerrors.h"

#include <gtest/gtest.h>

#include "fs/rpc/rpcadminserver.h"

namespace vorn {
namespace fs {
namespace {

// Each row pairs a constant with the number it must keep, so a changed value fails here although
// code that uses the name would still compile. Numbers may repeat: ErrBadLengths and
// ErrReplyTooBig are both 7, ErrPeerClosed and kAdminNotPermitted both 1, so a bare number does
// not tell which constant was meant.
TEST(RpcErrorCodes, KeepTheirNumbers) {
  struct Case {
    const char* name;
    int code;
    int number;
  } cases[] = {
      {"ErrPeerClosed", ErrPeerClosed, 1},
      {"ErrBadLengths", ErrBadLengths, 7},
      {"ErrReplyTooBig", ErrReplyTooBig, 7},
      {"ErrBadMessage", ErrBadMessage, 14},
      {"ErrRpcDeadlock", ErrRpcDeadlock, 35},
      {"ErrRpcRejected", ErrRpcRejected, 40},
      {"ErrNoBinding", ErrNoBinding, 72},
      {"ErrMessageTooBig", ErrMessageTooBig, 90},
      {"ErrConnectFailed", ErrConnectFailed, 101},
      {"ErrTicketBlacklisted", ErrTicketBlacklisted, 106},
      {"ErrConnectionRemoved", ErrConnectionRemoved, 107},
      {"ErrConnectionClosed", ErrConnectionClosed, 108},
      {"ErrStaleEpoch", ErrStaleEpoch, 116},
      {"ErrWrongCall", ErrWrongCall, 121},
      {"ErrBindingFailed", ErrBindingFailed, 126},
      {"ErrBadReply", ErrBadReply, 134},
      {"ErrTicketExpired", ErrTicketExpired, 137},
      {"ErrRpcTimedOut", ErrRpcTimedOut, 138},
      {"ErrNoTicket", ErrNoTicket, 20020},
      {"ErrInvalidTicket", ErrInvalidTicket, 20021},
      {"kAdminNotPermitted", kAdminNotPermitted, 1},
  };
  // EXPECT_EQ, unlike ASSERT_EQ, lets the loop go on after a mismatch, so one run names every
  // constant that moved.
  for (const Case& c : cases) EXPECT_EQ(c.code, c.number) << c.name;
}

}  // namespace
}  // namespace fs
}  // namespace vorn
