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

// The one mapper from a code of the layers below (positive, as they give
// it) to the errno the C API leaves: the platform's own numbers pass as
// they are, except those the transport uses with a meaning of its own;
// the system's codes past the platform's table become the platform errno
// of their meaning (hdfs.h has the table); 0, and any code no entry
// names, becomes EIO. Every code that reaches errno passes here once.
int ErrnoOf(int code);

// Sets errno to ErrnoOf(code); returns -1.
int FailWith(int code);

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
