/*
 * Compares the texts by number rather than by enum name, so a renumbered file type would fail
 * here, and also tries numbers next to and far outside the known ones.
 */
#include "fs/proto/type_text.h"

#include <string>

#include <gtest/gtest.h>

namespace vorn {
namespace fs {
namespace {

TEST(TypeText, FileTypes) {
  const char* expected[] = {"unknown",     "regular file", "directory", "symbolic link",
                            "volume link", "kvstore file", "unknown"};
  for (int t = 0; t <= 6; ++t) EXPECT_EQ(std::string(FileTypeText(t)), expected[t]) << t;
  EXPECT_STREQ(FileTypeText(12), "unknown");
  EXPECT_STREQ(FileTypeText(-1), "unknown");
}

}  // namespace
}  // namespace fs
}  // namespace vorn
