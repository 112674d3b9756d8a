// The exported namespace functions of the C API: existence, removal,
// renaming and directory creation, and the three functions of the
// interface this library refuses.
#include <cerrno>
#include <climits>
#include <string>

#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/client/fileclient/cc/libhdfs/api_checks.h"
#include "fs/client/fileclient/cc/libhdfs/api_guard.h"
#include "fs/client/fileclient/cc/libhdfs/config.h"
#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "fs/client/fileclient/cc/libhdfs/namespace_ops.h"
#include "fs/client/fileclient/cc/libhdfs/paths.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"

// Checks and resolves the caller's paths, hands them to the namespace operations and turns their
// codes into 0, or -1 with errno. Most paths go through CheckPath and AbsoluteApiPath; hdfsRename
// uses RenamePath instead, which takes no URI forms. Directory creation also takes the block size
// from g_LibHdfsConfig. Copy, move and setting replication end in NotSupported without looking at
// their arguments.
VORN_TRACE_FILE(vorn::fs::FileId::LibHdfsApi, vorn::fs::TraceModule::LibHdfsApi);

using namespace vorn::fs;

namespace {

int NotSupported(const char* message) {
  // The text is passed as an argument to "%s", so a percent sign in it is not read as a format.
  // errno is set after the trace, so logging cannot overwrite it.
  VORN_TRACE(TraceLevel::Error, "%s", message);
  SetErrno(ErrUnsupported);
  return -1;
}

constexpr char kCopyMoveRefused[] =
    "This operation is not supported with libVornClient. Please link with libhdfs";
constexpr char kReplicationRefused[] =
    "Vorn-FS does not allow setting replication on a file.         Please use `vorncli volume "
    "modify` to set replication on a volume";

// A rename's path: no URI forms, a relative one joined to the working
// directory.
bool RenamePath(const char* path, std::string* out) {
  int rc = MakeAbsolute(path, out);
  if (rc != 0) FailWith(rc);
  return rc == 0;
}

}  // namespace

extern "C" {

int hdfsExists(hdfsFS fs, const char* path) {
  return Guarded(-1, [&]() -> int {
    if (!CheckFs(fs) || !CheckPath(path)) return -1;
    std::string full;
    if (!AbsoluteApiPath(path, &full)) return -1;
    // A missing path and a failed lookup both return -1; only errno tells them apart, with ENOENT
    // for a path that is not there.
    int rc = ApiLookupAttr(ClientOf(fs), full);
    return rc == 0 ? 0 : FailWith(rc);
  });
}

int hdfsDelete(hdfsFS fs, const char* path, int recursive) {
  return Guarded(-1, [&]() -> int {
    if (!CheckFs(fs) || !CheckPath(path)) return -1;
    std::string full;
    if (!AbsoluteApiPath(path, &full)) return -1;
    // "/a/b/" becomes "/a/b", while the size test keeps "/" from turning into an empty path. Only
    // one slash is removed.
    if (full.size() > 1 && full.back() == '/') full.pop_back();
    int rc = ApiRemove(ClientOf(fs), full, recursive != 0);
    return rc == 0 ? 0 : FailWith(rc);
  });
}

int hdfsRename(hdfsFS fs, const char* oldPath, const char* newPath) {
  return Guarded(-1, [&]() -> int {
    if (!CheckFs(fs)) return -1;
    // Tested here instead of with CheckPath, so that both paths share this function's own message.
    if (oldPath == nullptr || oldPath[0] == '\0' || newPath == nullptr || newPath[0] == '\0') {
      return RefuseArgument("Either oldPath or newPath is invalid");
    }
    std::string src, dst;
    // The old path is resolved first; if it fails, the new one is not tried and errno tells of the
    // old one.
    if (!RenamePath(oldPath, &src) || !RenamePath(newPath, &dst)) return -1;
    int rc = ApiRename(ClientOf(fs), src, dst);
    return rc == 0 ? 0 : FailWith(rc);
  });
}

int hdfsCreateDirectory2(hdfsFS fs, const char* path, int* containerSize) {
  return Guarded(-1, [&]() -> int {
    if (!CheckFs(fs) || !CheckPath(path)) return -1;
    std::string full;
    if (!AbsoluteApiPath(path, &full)) return -1;
    const LibHdfsConfig& cfg = g_LibHdfsConfig;
    // The configured block size is passed to ApiMkdirs in any case, but the mask asks for it only
    // when it was really configured.
    const uint32_t setMask = cfg.blockSizeConfigured ? kSetChunkSize : 0;
    // Starts at 0 because it is copied to *containerSize even when ApiMkdirs fails; a null
    // containerSize requests no size at all.
    uint64_t size = 0;
    int rc = ApiMkdirs(ClientOf(fs), full, setMask, ApplyUmask(0777), true,
                       static_cast<uint64_t>(cfg.blockSize), containerSize ? &size : nullptr);
    // A size past 32 bits reads as the largest, never as a wrapped number.
    if (containerSize != nullptr)
      *containerSize = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    return rc == 0 ? 0 : FailWith(rc);
  });
}

int hdfsCreateDirectory(hdfsFS fs, const char* path) {
  return hdfsCreateDirectory2(fs, path, nullptr);  // which runs the guard
}

int hdfsCopy(hdfsFS srcFS, const char* src, hdfsFS dstFS, const char* dst) {
  return Guarded(-1, [&]() -> int { return NotSupported(kCopyMoveRefused); });
}

int hdfsMove(hdfsFS srcFS, const char* src, hdfsFS dstFS, const char* dst) {
  return Guarded(-1, [&]() -> int { return NotSupported(kCopyMoveRefused); });
}

int hdfsSetReplication(hdfsFS fs, const char* path, int16_t replication) {
  return Guarded(-1, [&]() -> int { return NotSupported(kReplicationRefused); });
}

}  // extern "C"
