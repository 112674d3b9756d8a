// The internal operations behind the C API's file information and
// attribute functions: describing a path or a directory's entries in
// hdfsFileInfo records, and changing owner, group, mode and times.
//
// Any thread. Records are allocated with malloc (names with strdup) and
// belong to the caller; FreeFileInfo releases them.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_FILEINFO_OPS_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_FILEINFO_OPS_H_

#include <cstdint>
#include <string>

#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/client/fileclient/cc/libhdfs/hdfs.h"

namespace vorn {
namespace fs {

class IdNames;
class VrnClient;

// Fills *out from attr, named `name` (copied), with the owner's and
// group's names (from `ids` when given, which a loop over entries shares).
// 0, or 12 with nothing held by *out.
int MakeFileInfo(const std::string& name, const FileAttr& attr, hdfsFileInfo* out,
                 IdNames* ids = nullptr);

// Frees the names of n records, then the array.
void FreeFileInfo(hdfsFileInfo* infos, int n);

// The entries of directory path (a symbolic link to one is followed),
// each named path "/" entry (no second '/' when path ends with one),
// whatever the length. Null with *err set on failure; otherwise an array
// of *count records (never null, also when empty) and *err 0. An entry
// whose record cannot be built is left out.
hdfsFileInfo* ApiReaddirplus(VrnClient* client, const std::string& path, int* count, int* err);

// One record of the path's last component (a link itself), named path.
// Null with *err set on failure.
hdfsFileInfo* ApiGetAttr(VrnClient* client, const std::string& path, int* err);

// Changes what setMask selects (kSetUid, kSetGid, kSetMtime, kSetAtime,
// kSetMode): owner and group by name (null: not given), times in
// milliseconds, mode (kNoMode: not given). A link in the last component is
// followed only for a mode. 0 or the error (22 for an unknown name,
// before anything is sent).
int ApiSetattr(VrnClient* client, const std::string& path, uint32_t setMask, const char* owner,
               const char* group, uint64_t mtimeMs, uint64_t atimeMs, int32_t mode);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_FILEINFO_OPS_H_
