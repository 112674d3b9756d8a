#include "fs/client/fileclient/cc/core/pathsplit.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn {
namespace fs {
namespace {

// Every spelling of one entry splits alike; the root and names of the root
// keep "/" as their directory.
TEST(PathSplitTest, SpellingsOfOneEntrySplitAlike) {
  struct Case {
    const char* path;
    const char* trimmed;
    const char* parent;
    const char* name;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", "/a", "b"},
      {"/a/b/", "/a/b", "/a", "b"},
      {"/a/b///", "/a/b", "/a", "b"},
      {"/a//b", "/a//b", "/a/", "b"},
      {"/a/./b/", "/a/./b", "/a/.", "b"},
      {"/b", "/b", "/", "b"},
      {"/b/", "/b", "/", "b"},
      {"b", "b", "/", "b"},
      {"/", "/", "/", ""},
      {"///", "/", "/", ""},
      {"", "", "/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(WithoutTrailingSlashes(c.path), c.trimmed);
    std::string parent, name;
    SplitParent(c.path, &parent, &name);
    EXPECT_EQ(parent, c.parent);
    EXPECT_EQ(name, c.name);
    // The trimmed path is the same entry.
    std::string p2, n2;
    SplitParent(c.trimmed, &p2, &n2);
    EXPECT_EQ(p2, parent);
    EXPECT_EQ(n2, name);
  }
}

}  // namespace
}  // namespace fs
}  // namespace vorn
