// Display texts of file types and compression types, and the compressor a
// file's compression type selects. Pure functions; any thread.
#ifndef VORN_FS_PROTO_TYPE_TEXT_H_
#define VORN_FS_PROTO_TYPE_TEXT_H_

#include <cstdint>

#include "fs/proto/common.pb.h"

namespace vorn {
namespace fs {

// "regular file", "directory", "symbolic link", "volume link",
// "kvstore file" for FileType 1 to 5; "unknown" for every other value.
const char* FileTypeText(int type);

// "default", "lzf", "lz4", "zlib" for FileCompressionType 0 to 3; "unknown"
// for every other value (CompressNone included).
const char* CompressionTypeText(int type);

// The compressor for data of a file whose attributes carry `type` as their
// compression type: CompressLz4 or CompressZlib as named, CompressLzf for
// CompressDefault, CompressLzf and any other value.
FileCompressionType CompressorForFileType(uint32_t type);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_PROTO_TYPE_TEXT_H_
