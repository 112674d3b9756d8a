#include "fs/client/fileclient/cc/libhdfs/api_checks.h"

#include <cerrno>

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
  SetErrno(ErrInvalid);
  return -1;
}

int ErrnoOf(int code) { return ShownCode(code); }

int FailWith(int code) {
  SetErrno(code != 0 ? ErrnoOf(code) : ErrIo);
  return -1;
}

int ConnectErrno(int code) {
  switch (code) {
    case 0:
      return ErrIo;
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
      return ErrPerm;
    case ErrNoServer:
    case ErrNoServerForData:
      return ErrnoOf(code);
    default:
      // Past the platform's table: the system's own codes.
      return code > kLastPlatformErrno ? ErrIo : code;
  }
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
