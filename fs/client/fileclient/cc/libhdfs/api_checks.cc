/*
 * Shared argument checks and error translation for the C API. The checks report a refusal through
 * errno and a false or -1 result, so an exported function can return its own failure value at
 * once. Internal codes pass through ErrnoOf on their way to errno, and CaughtErrno does the same
 * job for exceptions.
 */
#include "fs/client/fileclient/cc/libhdfs/api_checks.h"

#include <cerrno>
#include <exception>
#include <new>

#include "fs/client/fileclient/cc/libhdfs/api_guard.h"
#include "fs/client/fileclient/cc/libhdfs/paths.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/rpc/rpcerrors.h"

VORN_TRACE_FILE(vorn::fs::FileId::LibHdfsApi, vorn::fs::TraceModule::LibHdfsApi);

namespace vorn {
namespace fs {

namespace {

// The highest errno number of the platform (EHWPOISON).
constexpr int kLastPlatformErrno = 133;

}  // namespace

void SetErrno(int code) { errno = code; }

int RefuseArgument(const char* message) {
  VORN_TRACE(TraceLevel::Error, "%s", message);
  // Set after the trace, so that logging cannot overwrite the errno the caller reads.
  SetErrno(ErrInvalid);
  return -1;
}

int ErrnoOf(int code) {
  // Codes may arrive with either sign; -5 and 5 give the same errno.
  if (code < 0) code = -code;
  switch (code) {
    case 0:
      // A failure reported with code 0 must still show an error, so it becomes ErrIo.
      return ErrIo;
    case ErrNoServer:
    case ErrNoServerForData:
      // The numbers these have always shown.
      return ShownCode(code);
    case ErrTimedOut:
      return ErrConnTimedOut;
    case ErrConnectFailed:
    case ErrConnectionClosed:
    case ErrConnectionRemoved:
    case ErrBindingFailed:
      return ErrConnRefused;
    case ErrNoTicket:
    case ErrInvalidTicket:
    case ErrTicketBlacklisted:
    case ErrKeyRevoked:
      return ErrAccess;
    case ErrTicketExpired:
    case ErrImpersonationDenied:
      return ErrPerm;
    case ErrRpcRejected:
      // The transport's number is ELOOP's; the C API's loops are ErrLinkLoop.
      return ErrProtocol;
    case ErrLinkLoop:
      return ErrLoop;
    case ErrCrossCluster:
      return ErrRemote;
    default:
      // Numbers up to 133 pass unchanged; 134 and above, unless listed above, mean nothing to a C
      // caller and become ErrIo.
      return code > kLastPlatformErrno ? ErrIo : code;
  }
}

int CaughtErrno() noexcept {
  try {
    // Rethrows the exception being handled to sort it by type, so this must be called from inside
    // a catch block; with none active, the process would terminate.
    throw;
  } catch (const std::bad_alloc&) {
    return ErrNoMemory;
  } catch (const std::exception& e) {
    VORN_TRACE(TraceLevel::Error, "Internal error: %s", e.what());
  } catch (...) {
    VORN_TRACE(TraceLevel::Error, "Internal error: an exception of no known type");
  }
  return EINTERNAL;
}

int FailWith(int code) {
  SetErrno(ErrnoOf(code));
  return -1;
}

bool CheckFs(hdfsFS fs) {
  if (fs != nullptr) return true;
  RefuseArgument("NULL fs");
  return false;
}

bool CheckPath(const char* path) {
  if (path != nullptr && path[0] != '\0') return true;
  RefuseArgument("NULL or Invalid path");
  return false;
}

bool AbsoluteApiPath(const char* path, std::string* out) {
  const char* norm = NormalizePath(path);
  // Tested before MakeAbsolute, so a path that normalizes to nothing is refused as an argument.
  if (norm == nullptr || norm[0] == '\0') {
    RefuseArgument("Failed to parse uri");
    return false;
  }
  int rc = MakeAbsolute(norm, out);
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error, "Path %s: longer than %lld characters once absolute", path,
               static_cast<long long>(kMaxApiPath));
    FailWith(rc);
    return false;
  }
  return true;
}

}  // namespace fs
}  // namespace vorn
