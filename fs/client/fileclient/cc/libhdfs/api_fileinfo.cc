// The exported file-information functions of the C API: listings, one
// path's record, freeing them, and owner, mode and time changes.
#include <cerrno>
#include <cstdint>
#include <string>

#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/client/fileclient/cc/libhdfs/api_checks.h"
#include "fs/client/fileclient/cc/libhdfs/api_guard.h"
#include "fs/client/fileclient/cc/libhdfs/fileinfo_ops.h"
#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "fs/common/errors.h"

using namespace vorn::fs;

namespace {

// Seconds beyond this do not fit the milliseconds the attributes hold.
constexpr tTime kMaxUtimeSecs = static_cast<tTime>(INT64_MAX / 1000);

}  // namespace

extern "C" {

// Null means failure: an empty directory gives a non-null array with a count of 0. The caller owns
// the array and gives it back, with the same count, to hdfsFreeFileInfo.
hdfsFileInfo* hdfsListDirectory(hdfsFS fs, const char* path, int* numEntries) {
  return Guarded(nullptr, [&]() -> hdfsFileInfo* {
    if (!CheckFs(fs) || !CheckPath(path)) return nullptr;
    std::string full;
    if (!AbsoluteApiPath(path, &full)) return nullptr;
    int count = 0;
    int err = 0;
    hdfsFileInfo* infos = ApiReaddirplus(ClientOf(fs), full, &count, &err);
    // Written before the result is tested, so a failed listing stores a count too; a refused
    // argument returns earlier and leaves *numEntries untouched.
    if (numEntries != nullptr) *numEntries = count;
    if (infos == nullptr) FailWith(err);
    return infos;
  });
}

// Gives a single record, which the caller frees through hdfsFreeFileInfo with a count of 1.
hdfsFileInfo* hdfsGetPathInfo(hdfsFS fs, const char* path) {
  return Guarded(nullptr, [&]() -> hdfsFileInfo* {
    if (!CheckFs(fs) || !CheckPath(path)) return nullptr;
    std::string full;
    if (!AbsoluteApiPath(path, &full)) return nullptr;
    int err = 0;
    hdfsFileInfo* info = ApiGetAttr(ClientOf(fs), full, &err);
    if (info == nullptr) FailWith(err);
    return info;
  });
}

void hdfsFreeFileInfo(hdfsFileInfo* hdfsFileInfo, int numEntries) {
  Guarded([&] {
    if (hdfsFileInfo == nullptr) {
      RefuseArgument("NULL hdfsInfo");
      return;
    }
    // An empty listing is an array of no records, and it too must go.
    if (numEntries < 0) {
      RefuseArgument("numEntries cannot be negative");
      return;
    }
    FreeFileInfo(hdfsFileInfo, numEntries);
  });
}

int hdfsChown(hdfsFS fs, const char* path, const char* owner, const char* group) {
  return Guarded(-1, [&]() -> int {
    if (!CheckFs(fs) || !CheckPath(path)) return -1;
    // A null name means "leave this one alone", so two nulls ask for nothing and fail with errno
    // 22, here without a log line.
    if (owner == nullptr && group == nullptr) {
      SetErrno(ErrInvalid);
      return -1;
    }
    std::string full;
    if (!AbsoluteApiPath(path, &full)) return -1;
    uint32_t mask = (owner != nullptr ? kSetUid : 0) | (group != nullptr ? kSetGid : 0);
    // The mask decides what is applied: an owner with a null group sends kSetUid alone. The zero
    // times and kNoMode only fill parameters whose bits are not set.
    int rc = ApiSetattr(ClientOf(fs), full, mask, owner, group, 0, 0, kNoMode);
    return rc == 0 ? 0 : FailWith(rc);
  });
}

int hdfsChmod(hdfsFS fs, const char* path, short mode) {
  return Guarded(-1, [&]() -> int {
    if (!CheckFs(fs) || !CheckPath(path)) return -1;
    // A negative mode would reach the server as a mode with every high bit.
    if (mode < 0) return RefuseArgument("mode cannot be negative");
    std::string full;
    if (!AbsoluteApiPath(path, &full)) return -1;
    // Because kSetMode is set whatever the value, mode 0 is a real request that clears the
    // permission bits.
    int rc = ApiSetattr(ClientOf(fs), full, kSetMode, nullptr, nullptr, 0, 0, mode);
    return rc == 0 ? 0 : FailWith(rc);
  });
}

int hdfsUtime(hdfsFS fs, const char* path, tTime mtime, tTime atime) {
  return Guarded(-1, [&]() -> int {
    if (!CheckFs(fs) || !CheckPath(path)) return -1;
    // Zero stands for "do not change", so this function cannot set a time to the epoch itself.
    if (mtime == 0 && atime == 0) {
      SetErrno(ErrInvalid);
      return -1;
    }
    // The limit keeps the multiplication below within a signed 64-bit value: 9223372036854775
    // seconds still fit as milliseconds, one more would not. A negative time would turn into a
    // huge number in the unsigned cast.
    if (mtime < 0 || atime < 0 || mtime > kMaxUtimeSecs || atime > kMaxUtimeSecs) {
      return RefuseArgument("time out of range");
    }
    std::string full;
    if (!AbsoluteApiPath(path, &full)) return -1;
    // With mtime 1700000000 and atime 0 the mask is kSetMtime alone; 1700000000000 is sent as the
    // new mtime, and the 0 for atime is not applied.
    uint32_t mask = (mtime != 0 ? kSetMtime : 0) | (atime != 0 ? kSetAtime : 0);
    int rc =
        ApiSetattr(ClientOf(fs), full, mask, nullptr, nullptr, static_cast<uint64_t>(mtime) * 1000,
                   static_cast<uint64_t>(atime) * 1000, kNoMode);
    return rc == 0 ? 0 : FailWith(rc);
  });
}

}  // extern "C"
