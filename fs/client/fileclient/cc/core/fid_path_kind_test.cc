/*
 * Runs one table of type and subtype pairs through FidForPath, and through it PathSourceOf, which
 * is not called directly. Each row picks the primary to pass and states the expected return value
 * and fid, while the object's own fid stays the same.
 */
#include "fs/client/fileclient/cc/core/fid_path_kind.h"

#include <gtest/gtest.h>

namespace vorn {
namespace fs {
namespace {

FidMsg Fid(uint32_t c, uint32_t i, uint32_t u) {
  FidMsg f;
  f.set_cid(c);
  f.set_cinum(i);
  f.set_uniq(u);
  return f;
}

TEST(FidPathKindTest, EachKindResolvesThroughItselfItsPrimaryOrNothing) {
  // self and primary share no number, so a wrong choice between them shows in the result.
  const FidMsg self = Fid(7, 8, 9);
  const FidMsg primary = Fid(3, 4, 5);
  const FidMsg samePrimary = Fid(kOwnContainerCid, 40, 50);
  struct Case {
    int32_t type, subtype;
    const FidMsg* primary;
    bool ok;
    FidMsg want;
  } cases[] = {
      {FTDirectory, 0, &primary, true, self},
      {FTDirectory, 3, &primary, true, self},
      {FileType_7, 0, &primary, true, self},
      {FileType_11, 2, &primary, true, self},
      {FileType_12, 0, &primary, true, self},
      {FTRegular, 0, &primary, true, self},
      {FTKvstore, FSTTable, &primary, true, self},
      {FileType_6, 9, &primary, true, primary},
      {FTRegular, 1, &primary, true, primary},
      {FTRegular, 4, &primary, true, primary},
      {FTRegular, 5, &primary, true, primary},
      {FTKvstore, 2, &primary, true, primary},
      {FTKvstore, 6, &primary, true, primary},
      // A table part whose primary lies in its own container.
      {FTKvstore, 3, &samePrimary, true, Fid(7, 40, 50)},
      {FTRegular, 1, &samePrimary, true, Fid(7, 40, 50)},
      // No path: links, other subtypes, unknown types.
      {FTSymlink, 0, &primary, false, FidMsg()},
      {FTVolLink, 0, &primary, false, FidMsg()},
      {FTRegular, 2, &primary, false, FidMsg()},
      {FTRegular, 3, &primary, false, FidMsg()},
      {FTKvstore, 0, &primary, false, FidMsg()},
      {FTKvstore, 7, &primary, false, FidMsg()},
      {FileType_8, 0, &primary, false, FidMsg()},
      {0, 0, &primary, false, FidMsg()},
      {99, 0, &primary, false, FidMsg()},
  };
  for (const Case& c : cases) {
    // No row expects 1.1.1, so a refused kind that still writes *out is caught.
    FidMsg out = Fid(1, 1, 1);
    EXPECT_EQ(FidForPath(c.type, c.subtype, self, *c.primary, &out), c.ok)
        << c.type << "/" << c.subtype;
    // For a refused kind the row's want is only filler and the starting value is expected instead.
    // The const reference keeps the conditional's temporary alive until the comparison below.
    const FidMsg& want = c.ok ? c.want : Fid(1, 1, 1);
    EXPECT_EQ(out.SerializeAsString(), want.SerializeAsString()) << c.type << "/" << c.subtype;
  }
}

}  // namespace
}  // namespace fs
}  // namespace vorn
