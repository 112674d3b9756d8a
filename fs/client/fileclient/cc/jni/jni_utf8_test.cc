// Java's UTF-16 names as the standard UTF-8 servers and C programs read,
// never the JVM's modified form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/client/fileclient/cc/jni/jni_common.h"

namespace vorn {
namespace fs {
namespace jni {
namespace {

TEST(Utf16ToUtf8Test, StandardFormOrRefused) {
  struct Case {
    std::vector<jchar> units;
    bool ok;
    std::string utf8;
  };
  const Case cases[] = {
      {{}, true, ""},
      {{'a', '/', 'b'}, true, "a/b"},
      {{0xe9}, true, "\xc3\xa9"},
      {{0x4e2d}, true, "\xe4\xb8\xad"},
      // U+1F600: one 4-byte sequence, not two 3-byte halves.
      {{0xd83d, 0xde00}, true, "\xf0\x9f\x98\x80"},
      {{0xdbff, 0xdfff}, true, "\xf4\x8f\xbf\xbf"},
      // U+0000 (which modified UTF-8 writes as c0 80) and halves alone.
      {{'a', 0, 'b'}, false, ""},
      {{0xd83d}, false, ""},
      {{0xd83d, 'x'}, false, ""},
      {{0xde00, 0xd83d}, false, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(c.ok, Utf16ToUtf8(c.units.data(), c.units.size(), &out)) << c.utf8;
    if (c.ok) {
      EXPECT_EQ(c.utf8, out);
    }
  }
}

}  // namespace
}  // namespace jni
}  // namespace fs
}  // namespace vorn
