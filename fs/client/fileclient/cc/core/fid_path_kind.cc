/*
 * Sorts object kinds by type and then subtype, and turns the result into a fid. FidForPath leaves
 * the choice to PathSourceOf and writes *out only once the kind is known to have a path.
 */
#include "fs/client/fileclient/cc/core/fid_path_kind.h"

namespace vorn {
namespace fs {

PathSource PathSourceOf(int32_t fileType, int32_t fileSubType) {
  switch (fileType) {
    case FTDirectory:
    case FileType_7:
    case FileType_11:
    case FileType_12:
      return PathSource::kSelf;
    case FileType_6:
      return PathSource::kPrimary;
    case FTRegular:
      if (fileSubType == 0) return PathSource::kSelf;
      if (fileSubType == 1 || fileSubType == 4 || fileSubType == 5) return PathSource::kPrimary;
      return PathSource::kUnsupported;
    case FTKvstore:
      if (fileSubType == FSTTable) return PathSource::kSelf;
      if (fileSubType >= 2 && fileSubType <= 6) return PathSource::kPrimary;
      return PathSource::kUnsupported;
    // Type 0 and unlisted numbers end here, so a new type has no path until it gets a case.
    default:
      return PathSource::kUnsupported;
  }
}

bool FidForPath(int32_t fileType, int32_t fileSubType, const FidMsg& fid, const FidMsg& primary,
                FidMsg* out) {
  switch (PathSourceOf(fileType, fileSubType)) {
    case PathSource::kSelf:
      *out = fid;
      return true;
    case PathSource::kPrimary:
      // A primary fid may name the object's own container by kOwnContainerCid.
      *out = ResolveRelativeFid(primary, fid.cid());
      return true;
    case PathSource::kUnsupported:
      break;
  }
  return false;
}

}  // namespace fs
}  // namespace vorn
