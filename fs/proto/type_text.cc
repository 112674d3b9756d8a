/*
 * Picks a string literal with a switch, so the pointer it returns stays valid for the whole run
 * and is never freed.
 */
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

}  // namespace fs
}  // namespace vorn
