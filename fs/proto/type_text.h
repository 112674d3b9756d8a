// Display texts of file types. Pure functions; any thread.
#ifndef VORN_FS_PROTO_TYPE_TEXT_H_
#define VORN_FS_PROTO_TYPE_TEXT_H_

#include "fs/proto/common.pb.h"

namespace vorn {
namespace fs {

// "regular file", "directory", "symbolic link", "volume link",
// "kvstore file" for FileType 1 to 5; "unknown" for every other value.
const char* FileTypeText(int type);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_PROTO_TYPE_TEXT_H_
