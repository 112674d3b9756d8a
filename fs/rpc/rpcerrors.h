// Result codes of the RPC transport, as callers of RpcSendAndWait and the
// completion callbacks of work areas see them. Socket errors (connect,
// send, receive) are the platform's own error numbers and are not listed.
// The numbering and the sign rule are those of fs/common/errors.h: every
// code here is positive; only the functions that return a port or a byte
// count return one negated.
#ifndef VORN_FS_RPC_RPCERRORS_H_
#define VORN_FS_RPC_RPCERRORS_H_

#include "fs/common/errors.h"

namespace vorn {
namespace fs {

// The peer rejected the call (a reply addressed to the reserved program),
// or the called program is not served here.
constexpr int ErrRpcRejected = 40;
// The binding was removed, or is anonymous and cannot connect.
constexpr int ErrConnectFailed = 101;
// The connection was closed because the peer's ticket was blacklisted.
constexpr int ErrTicketBlacklisted = 106;
// The administrator closed the connections to the address.
constexpr int ErrConnectionRemoved = 107;
// The select loop saw an error on the connection's socket.
constexpr int ErrConnectionClosed = 108;
// The call or its reply belongs to an earlier incarnation (epoch) of the
// binding. The platform's ESTALE.
constexpr int ErrStaleEpoch = ErrStale;
// The binding was failing its queued calls when the call arrived, or a
// reply's receive context failed before its bulk data could be read.
constexpr int ErrBindingFailed = 126;
// A send on a failing or removed binding, or a reply whose message part
// did not parse.
constexpr int ErrBadReply = 134;
// No reply within the time-out, or the call waited too long to be sent.
constexpr int ErrRpcTimedOut = ErrTimedOut;
// ErrNoTicket (the binding is secure and holds no ticket; nothing was
// sent), ErrInvalidTicket (the peer refused the call's ticket) and
// ErrTicketExpired (the peer's ticket expired at a session-key rotation)
// are in errors.h: the security layer and the client core use them too.

// Statuses with which the receive path closes a connection.
constexpr int ErrPeerClosed = 1;          // the peer closed it (a read of 0 bytes)
constexpr int ErrBadLengths = ErrTooBig;  // preamble lengths out of range
constexpr int ErrBadMessage = ErrFault;   // a header or body check failed
constexpr int ErrNoBinding = 72;          // no binding for the connection
constexpr int ErrWrongCall = 121;         // a reply that contradicts its request

// A message that one frame cannot carry: a body (header, message or single
// vector) past kMaxBodyLen or a whole past kMaxTotalLen (rpcwire.h). A
// request is refused before anything is sent; a reply is answered with a
// reject (RejectTooBig) that its caller sees as this code. The platform's
// EMSGSIZE.
constexpr int ErrMessageTooBig = 90;

// Results of the synchronous call API of its own.
constexpr int ErrRpcDeadlock = ErrDeadlock;  // a blocking call on the RPC thread
constexpr int ErrReplyTooBig = ErrTooBig;    // more bulk bytes than the caller's vectors hold

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_RPC_RPCERRORS_H_
