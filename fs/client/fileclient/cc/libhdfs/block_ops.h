// The internal operations behind the C API's block-location and
// container-size functions.
//
// Any thread.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_BLOCK_OPS_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_BLOCK_OPS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace vorn {
namespace fs {

class VrnClient;

// The host names of each piece of [start, start + length) of the file at
// path, in file order: a piece per chunk the range touches (cut at the
// end of the file), and with usePri (forced for chunks of at most
// kPrimaryRegionBytes) the first kPrimaryRegionBytes as a piece of their own. A chunk
// no server holds yet lists the hosts of the file's own container. A
// directory has one piece. 0, or the failure: 2 for nothing of the file
// in the range (an empty file, a start at or past its end), else the
// look-up's error.
int ApiGetBlockInfo(VrnClient* client, const std::string& path, uint64_t start, uint64_t length,
                    bool usePri, std::vector<std::vector<std::string>>* pieces);

// Bytes held by the container of the path's last component (a link
// itself); 0 when they cannot be had.
uint64_t ApiGetNameContainerSize(VrnClient* client, const std::string& path);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_BLOCK_OPS_H_
