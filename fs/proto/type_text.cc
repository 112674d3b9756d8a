#include "fs/proto/type_text.h"

namespace vorn {
namespace fs {

const char* FileTypeText(int type) {
  switch (type) {
    case FTRegular:
      return "regular file";
    case FTDirectory:
      return "directory";
    case FTSymlink:
      return "symbolic link";
    case FTVolLink:
      return "volume link";
    case FTKvstore:
      return "kvstore file";
    default:
      return "unknown";
  }
}

const char* CompressionTypeText(int type) {
  switch (type) {
    case CompressDefault:
      return "default";
    case CompressLzf:
      return "lzf";
    case CompressLz4:
      return "lz4";
    case CompressZlib:
      return "zlib";
    default:
      return "unknown";
  }
}

FileCompressionType CompressorForFileType(uint32_t type) {
  switch (type) {
    case CompressLz4:
      return CompressLz4;
    case CompressZlib:
      return CompressZlib;
    default:
      return CompressLzf;
  }
}

}  // namespace fs
}  // namespace vorn
