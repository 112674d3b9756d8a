// Helpers the bulk loader's parts share: the loader and its workers
// (bulkloader.cc), the spill list (bulkloader_spilllist.cc), a spill's
// lifecycle (bulkloader_spill.cc) and the imports (bulkloader_import.cc).
// Only those files include it.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_BULK_BULKLOADER_INTERNAL_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_BULK_BULKLOADER_INTERNAL_H_

#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/proto/common.pb.h"

namespace vorn {
namespace fs {
namespace bulkloader_detail {

using ull = unsigned long long;
using ll = long long;

inline bool SameFid(const FidMsg& a, const FidMsg& b) {
  return a.cid() == b.cid() && a.cinum() == b.cinum() && a.uniq() == b.uniq();
}

inline const char* TablePath(Inode* table) { return table != nullptr ? table->path() : ""; }

}  // namespace bulkloader_detail
}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_BULK_BULKLOADER_INTERNAL_H_
