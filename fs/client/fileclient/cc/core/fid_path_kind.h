// Which fid's path names an object, by the object's kind: a directory, a
// plain file or a table is its own path; a part of a file or of a table
// (chunks, tablets, indexes) is reached through its primary object. Pure;
// any thread.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_FID_PATH_KIND_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_FID_PATH_KIND_H_

#include <cstdint>

#include "fs/proto/common.pb.h"
#include "fs/proto/fid.h"

namespace vorn {
namespace fs {

enum class PathSource { kSelf, kPrimary, kUnsupported };

PathSource PathSourceOf(int32_t fileType, int32_t fileSubType);

// The fid whose path names the object `fid` of that kind and primary fid
// into *out. False for a kind that has no path (symbolic links, volume
// links, unknown kinds); *out is then untouched.
bool FidForPath(int32_t fileType, int32_t fileSubType, const FidMsg& fid, const FidMsg& primary,
                FidMsg* out);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_FID_PATH_KIND_H_
