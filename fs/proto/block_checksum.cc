#include "fs/proto/block_checksum.h"

namespace vorn {
namespace fs {

uint32_t BlockChecksum(const void* base, uint64_t offset, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(base) + offset;
  unsigned lane = static_cast<unsigned>(offset & 3);
  uint32_t sum = 0;
  // Leading bytes until the position is word-aligned relative to base.
  while (length > 0 && lane != 0) {
    sum ^= static_cast<uint32_t>(*p++) << (8 * lane);
    lane = (lane + 1) & 3;
    --length;
  }
  // Whole words. The bytes are assembled explicitly so the result does not
  // depend on the host's byte order or on the alignment of the buffer.
  while (length >= 4) {
    sum ^= static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    p += 4;
    length -= 4;
  }
  for (unsigned k = 0; k < length; ++k) sum ^= static_cast<uint32_t>(p[k]) << (8 * k);
  return sum;
}

}  // namespace fs
}  // namespace vorn
