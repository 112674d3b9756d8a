#include "fs/proto/block_checksum.h"

#include "fs/common/lzf.h"

namespace vorn {
namespace fs {

// The compressors' check value is this same sum; one implementation serves
// both.
uint32_t BlockChecksum(const void* base, uint64_t offset, size_t length) {
  return FoldCheckValue(0, static_cast<const uint8_t*>(base) + offset, length,
                        static_cast<size_t>(offset));
}

}  // namespace fs
}  // namespace vorn
