// Result codes of the library: the errno values it returns and the codes of
// its own, each named once. Header only, no includes, so that every layer
// (the platform layer too) may use it; the transport's own codes are in
// fs/rpc/rpcerrors.h.
//
// Numbering. Codes are errno-style integers with Linux numbers. The servers
// send their statuses with the same numbers, so a local failure and a
// server's status compare alike, and a code that travels (on the wire, to
// Java, as errno of the C API) never changes its number. The system's own
// codes lie past the platform's table (134 to 139) or far above it (20020,
// 20021); a few transport codes reuse an errno number with a meaning of
// their own (rpcerrors.h).
//
// Sign rule. A code is positive where it is defined and where it is
// compared; it carries a minus sign only on the way out of a function of
// the second kind below, and the caller that checks it negates it back
// (`rc == -ErrNoTicket`), never the definition.
//  1. Status functions return 0 or a positive code. This is the default:
//     the transport's calls and completions (RpcSendAndWait, the work areas'
//     results, RpcCaller::Call), the platform layer's thread, lock and user
//     look-up calls, the security layer, the reply checks of fs/proto, and
//     the client core and table client built on them.
//  2. Functions whose success is a number (a port, a byte count, a length,
//     a step) return that number, or the code negated: RpcStart and
//     RpcServer::Listen (the port, or -code), the receive path's read steps
//     and the send path's writes (1 done, 0 to wait, or -code), the packet
//     builder (or -code), the compressors (0 or the plain length, or -code;
//     zlib's own negative codes pass through), and the Java natives that
//     hand such a result to Java (RpcNative initAndExport and init).
//  3. Calls that stand for a C library call return -1 or NULL and set
//     errno to the positive code: the platform layer's GetGroups, and the
//     C API's hdfs* functions.
// The C API and the Java natives each map codes in one place: a boundary
// function passes the code on as its callee gave it, or turns rule 1 into
// rule 3 (or back) there and nowhere else.
#ifndef VORN_FS_COMMON_ERRORS_H_
#define VORN_FS_COMMON_ERRORS_H_

namespace vorn {
namespace fs {

// --- errno values the library returns (Linux numbers; errors_test pins them
// to the platform's).
constexpr int ErrPerm = 1;          // EPERM: not the owner, or not allowed
constexpr int ErrNoEntry = 2;       // ENOENT
constexpr int ErrIo = 5;            // EIO: a peer's reply that cannot be used
constexpr int ErrTooBig = 7;        // E2BIG: more bytes than the room given
constexpr int ErrAgain = 11;        // EAGAIN: try again
constexpr int ErrNoMemory = 12;     // ENOMEM
constexpr int ErrAccess = 13;       // EACCES
constexpr int ErrBadFile = 9;       // EBADF: a file whose content is unusable
constexpr int ErrNoChild = 10;      // ECHILD: a forked child of the process that started the library
constexpr int ErrFault = 14;        // EFAULT: bytes that fail their checks
constexpr int ErrExists = 17;       // EEXIST
constexpr int ErrCrossDevice = 18;  // EXDEV: a rename between clusters
constexpr int ErrIsDirectory = 21;  // EISDIR: a directory where a file is needed
constexpr int ErrInvalid = 22;      // EINVAL
constexpr int ErrTooManyOpen = 24;  // EMFILE: no further handle of one file
constexpr int ErrNoSpace = 28;      // ENOSPC
constexpr int ErrRange = 34;        // ERANGE
constexpr int ErrDeadlock = 35;     // EDEADLK
constexpr int ErrNameTooLong = 36;  // ENAMETOOLONG
constexpr int ErrLoop = 40;         // ELOOP: too many hops (links, clusters)
constexpr int ErrBadExchange = 52;  // EBADE: a decoded chunk shorter than wanted
constexpr int ErrRemote = 66;       // EREMOTE: a path that continues where no client reaches
constexpr int ErrProtocol = 71;     // EPROTO: a call the server refused to serve
constexpr int ErrUnsupported = 95;  // EOPNOTSUPP
// The platform's connection codes, as the C API reports a connect that
// failed at its CLDB or at its host name.
constexpr int ErrConnTimedOut = 110;     // ETIMEDOUT (the transport's own is ErrTimedOut)
constexpr int ErrConnRefused = 111;      // ECONNREFUSED
constexpr int ErrHostUnreachable = 113;  // EHOSTUNREACH: a host name that does not resolve
constexpr int ErrStale = 116;       // ESTALE
constexpr int ErrKeyRevoked = 128;  // EKEYREVOKED: a blacklisted ticket

// --- Statuses the servers send with a meaning of their own (the number is
// a platform errno's; the meaning is the server's).
// The server asked is not the master: of the container (a file server) or
// of the cluster (a CLDB).
constexpr int ErrNoMaster = 3;
// The container is not on the file server asked.
constexpr int ErrNotOnNode = 19;
// A row too large for the reply.
constexpr int ErrRowTooLarge = 27;
// A key-value scan reply that filled up while more entries remain: the scan
// goes on from its next key.
constexpr int ErrScanReplyFull = 28;
// A CLDB that only reads (not the master): ask the next one.
constexpr int ErrReadOnly = 30;
// The tablet was split: its range is looked up again. (A tablet that moved
// answers ErrRange.)
constexpr int ErrTabletSplit = 77;
// The server is busy: ask it again later.
constexpr int ErrServerRetry = 119;
// The table is being bulk loaded: ordinary reads and writes are refused.
constexpr int ErrBulkLoadMode = 130;

// --- The system's own codes.
// No server is known for the container a request is for (the CLDB names
// none, or none is left). Not ENOENT, which a server sends for a missing
// name. ErrNoServerForData is the same for the data paths (the read and
// write calls, the key-value scan, the block-location look-up): the C API
// and the natives show ErrNoServer as 2 and ErrNoServerForData as 1, the
// numbers they showed before either had a code of its own.
constexpr int ErrNoServer = 135;
constexpr int ErrNoServerForData = 139;
// The number a code shows outside the library (as errno of the C API, or
// to Java): the no-server codes as those numbers, any other code as it is.
// Both boundaries' mappers use it, so the two never drift apart.
constexpr int ShownCode(int code) {
  return code == ErrNoServer ? ErrNoEntry : code == ErrNoServerForData ? ErrPerm : code;
}
// A wait or a call that ran out of time. Not the platform's ETIMEDOUT.
constexpr int ErrTimedOut = 138;
// The path continues in another cluster (a link across clusters).
constexpr int ErrCrossCluster = 136;
// A path walk met too many links. Not the platform's ELOOP (40), which the
// transport uses for a refused call.
constexpr int ErrLinkLoop = 114;
// The ticket expired (at a session-key rotation, or when checked).
constexpr int ErrTicketExpired = 137;
// A secure peer to be called and no ticket for its cluster.
constexpr int ErrNoTicket = 20020;
// The peer refused the ticket.
constexpr int ErrInvalidTicket = 20021;
// The caller may not act as the user it names (refused before anything is
// sent).
constexpr int ErrImpersonationDenied = 243;

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_COMMON_ERRORS_H_
