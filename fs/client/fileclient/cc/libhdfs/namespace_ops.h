// The internal operations behind the C API's namespace functions: look-ups
// with attributes, removal, renaming and directory creation on absolute
// paths. Each runs its client-core calls across clusters (RunOnPath) and
// retries once after a stale cache entry.
//
// Any thread. Results: 0 or a positive errno-style code. `client` is the
// caller's hdfsFS; operations that may switch clusters take it by pointer
// and leave it at the client of the last step.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_NAMESPACE_OPS_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_NAMESPACE_OPS_H_

#include <cstdint>
#include <string>

#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/proto/common.pb.h"

namespace vorn {
namespace fs {

class VrnClient;

// The fid and attributes of the path's last component; a symbolic link
// itself, not its target.
int ResolveWithAttr(VrnClient** client, const std::string& path, FileAttr* attr, FidMsg* fid);

// Whether the path resolves (ResolveWithAttr's result).
int ApiLookupAttr(VrnClient* client, const std::string& path);

// Removes the path's last component: a file or link by unlinking it, a
// directory with Rmdir, or with everything below it when recursive. The
// root of a cluster is refused with 22.
int ApiRemove(VrnClient* client, const std::string& path, bool recursive);

// Renames src to dst; into dst when dst is an existing directory (after
// following a link). Both must lie in one cluster: 18 otherwise.
int ApiRename(VrnClient* client, const std::string& src, const std::string& dst);

// Creates the directory path with every missing parent (setMask, mode,
// compress and chunkSize as VrnClient::Mkdir takes them). An existing
// directory counts as created. containerSize (may be null): the size of
// the last directory's container in bytes, 0 when none was reported.
int ApiMkdirs(VrnClient* client, const std::string& path, uint32_t setMask, int32_t mode,
              bool compress, uint64_t chunkSize, uint64_t* containerSize);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_NAMESPACE_OPS_H_
