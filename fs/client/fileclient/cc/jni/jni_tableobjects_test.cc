/*
 * Encodes small column families with a MutationWriter into a string and decodes them again with
 * DecodedRow, so no JVM is needed. One test checks that two families decoded in turn extend the
 * same arrays, with offsets counted from the shared base. The other feeds streams that are well
 * written but not allowed in a read result, then a cut one and one before the base, and expects -1
 * for each.
 */
#include "fs/client/fileclient/cc/jni/jni_tableobjects.h"

#include <gtest/gtest.h>

#include <string>

#include "fs/client/fileclient/cc/table/mutation_codec.h"

namespace vorn {
namespace fs {
namespace jni {
namespace {

// The writer's sink: arg is the string given to Init, which must stay in place while the writer is
// in use.
void Collect(void* arg, const void* bytes, uint64_t length) {
  static_cast<std::string*>(arg)->append(static_cast<const char*>(bytes), length);
}

// Two families written back to back, as a reply row holds them.
struct TwoFamilies {
  std::string bytes;
  // Where family 2 starts in bytes; DecodeFamily takes one family at a time and needs this split.
  uint64_t firstLength = 0;
};

TwoFamilies WriteTwoFamilies() {
  TwoFamilies t;
  MutationWriter w;
  w.Init(&Collect, &t.bytes);
  // Family 1: column "a" with three versions, column "bb" with one.
  EXPECT_EQ(w.AddColumn("a", 1), 0);
  // Gives timestamps 300, 299, 298 and values "x", "xy", "xyz"; only v == 2 is flagged as the last
  // version, matching the count of 3 passed to AddColumn.
  for (int v = 0; v < 3; v++) {
    EXPECT_EQ(w.SetCell(300 - v, v == 2), 0);
    EXPECT_EQ(w.AddValue("xyz", 1 + v), 0);
  }
  EXPECT_EQ(w.AddColumn("bb", 2), 0);
  EXPECT_EQ(w.SetCell(7, true), 0);
  EXPECT_EQ(w.AddValue("", 0), 0);
  // Must be read before family 2 is written, while the string holds family 1 alone.
  t.firstLength = t.bytes.size();
  // Family 2: one column, one version.
  w.ResetFamily();
  EXPECT_EQ(w.AddColumn("c", 1), 0);
  EXPECT_EQ(w.SetCell(9, true), 0);
  EXPECT_EQ(w.AddValue("v", 1), 0);
  return t;
}

TEST(DecodedRowTest, FamiliesDecodeIntoAlignedArraysRelativeToTheBase) {
  TwoFamilies t = WriteTwoFamilies();
  const auto* base = reinterpret_cast<const uint8_t*>(t.bytes.data());
  DecodedRow row;
  row.Reset(base);
  int32_t cols = -1;
  ASSERT_EQ(row.DecodeFamily(base, t.firstLength, &cols), 0);
  EXPECT_EQ(cols, 2);
  ASSERT_EQ(row.DecodeFamily(base + t.firstLength, t.bytes.size() - t.firstLength, &cols), 0);
  EXPECT_EQ(cols, 1);

  ASSERT_EQ(row.coff.size(), 3u);
  EXPECT_EQ((std::vector<int32_t>{1, 2, 1}), row.clen);
  EXPECT_EQ((std::vector<int32_t>{3, 1, 1}), row.versions);
  // Cells run on across columns and families: three of "a", one of "bb", one of "c". So voff[2]
  // below is the "xyz" cell and voff[4] the "v" of family 2.
  EXPECT_EQ((std::vector<int64_t>{300, 299, 298, 7, 9}), row.ts);
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 0, 1}), row.vallen);
  EXPECT_EQ(t.bytes.substr(row.coff[1], 2), "bb");
  EXPECT_EQ(t.bytes.substr(row.coff[2], 1), "c");
  EXPECT_EQ(t.bytes.substr(row.voff[2], 3), "xyz");
  EXPECT_EQ(t.bytes.substr(row.voff[4], 1), "v");

  row.Reset(base);
  EXPECT_TRUE(row.coff.empty() && row.ts.empty() && row.versions.empty());
}

TEST(DecodedRowTest, StreamsAReadResultCannotCarryAreRefused) {
  struct Case {
    const char* name;
    void (*write)(MutationWriter* w);
  } cases[] = {
      {"family delete", [](MutationWriter* w) { EXPECT_EQ(w->DeleteFamily(5), 0); }},
      {"cell delete",
       [](MutationWriter* w) {
         w->AddColumn("a", 1);
         w->SetCell(5, true);
         EXPECT_EQ(w->DeleteCell(), 0);
       }},
      {"numbers",
       [](MutationWriter* w) {
         w->AddColumn("a", 1);
         w->SetCell(5, true);
         EXPECT_EQ(w->AddNumbers(1, 2, 3), 0);
       }},
      {"column without its last version",
       [](MutationWriter* w) {
         w->AddColumn("a", 1);
         w->SetCell(5, false);
         EXPECT_EQ(w->AddValue("x", 1), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes;
    MutationWriter w;
    w.Init(&Collect, &bytes);
    c.write(&w);
    DecodedRow row;
    // Taken only after the writes, since appending can move the string's storage.
    const auto* base = reinterpret_cast<const uint8_t*>(bytes.data());
    row.Reset(base);
    int32_t cols = -1;
    EXPECT_EQ(row.DecodeFamily(base, bytes.size(), &cols), -1);
  }
  // A truncated stream and one lying before the base.
  TwoFamilies t = WriteTwoFamilies();
  const auto* base = reinterpret_cast<const uint8_t*>(t.bytes.data());
  DecodedRow row;
  row.Reset(base);
  int32_t cols = -1;
  // The same bytes decode at full length in the test above, so the one missing byte alone causes
  // the refusal.
  EXPECT_EQ(row.DecodeFamily(base, t.firstLength - 1, &cols), -1);
  // With the base one byte past the stream's start, the first offsets would be negative.
  row.Reset(base + 1);
  EXPECT_EQ(row.DecodeFamily(base, t.firstLength, &cols), -1);
}

}  // namespace
}  // namespace jni
}  // namespace fs
}  // namespace vorn
