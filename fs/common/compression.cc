/*
 * Maps a compression type number to a fixed name; all 32 bits are compared, so 256 gives "unknown"
 * although CompressionType reads it as default.
 */
#include "fs/common/compression.h"

namespace vorn {
namespace fs {

const char* CompressionTypeName(uint32_t type) {
  switch (type) {
    case CompressionType::Default:
      return "default";
    case CompressionType::Lzf:
      return "lzf";
    case CompressionType::Lz4:
      return "lz4";
    case CompressionType::Zlib:
      return "zlib";
    default:
      return "unknown";
  }
}

}  // namespace fs
}  // namespace vorn
