// The argument checks every exported function of the C API shares, and
// the one place where a code becomes errno: a refused argument is logged
// at ERROR in LibHdfsApi with the function's fixed message and sets errno
// 22; a failure of the operation sets errno to its (positive) code.
//
// Any thread.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_API_CHECKS_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_API_CHECKS_H_

#include <string>

#include "fs/client/fileclient/cc/libhdfs/hdfs.h"

namespace vorn {
namespace fs {

class VrnClient;

// Sets errno to |code| as given: a positive code, or 0 to clear it before a
// C library call that reports only through errno. Every errno the C API
// leaves to its caller is written here.
void SetErrno(int code);

// Logs message, sets errno to 22; returns -1 for the caller to pass on.
int RefuseArgument(const char* message);

// The errno of an operation that failed with code (positive, as the client
// core gives it): no server known for the container as the C API has
// always reported it (ENOENT, and EPERM on the data paths); any other code
// as it is.
int ErrnoOf(int code);

// Sets errno to ErrnoOf(code) (0 becomes 5, so that a failure never leaves
// errno as it was); returns -1.
int FailWith(int code);

// The errno of a connect that failed with code (positive) while the
// cluster's client was made: the platform's connection codes for a CLDB
// that refused or did not answer, EACCES for a ticket that is missing or
// refused, EPERM for one that expired, EIO for the system's own codes that
// name no errno; an errno value (and no server) as ErrnoOf gives it.
int ConnectErrno(int code);

inline VrnClient* ClientOf(hdfsFS fs) { return reinterpret_cast<VrnClient*>(fs); }

// "NULL fs" when fs is null; true when it is not.
bool CheckFs(hdfsFS fs);
// "NULL or Invalid path" for a null or empty path; true otherwise.
bool CheckPath(const char* path);

// The absolute path of a caller's path text: NormalizePath, then joined
// to the working directory when relative. False with errno 22 ("Failed to
// parse uri") for a refused text, 36 for a result beyond the longest path.
bool AbsoluteApiPath(const char* path, std::string* out);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_API_CHECKS_H_
