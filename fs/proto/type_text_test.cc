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

TEST(TypeText, CompressionTypes) {
  struct Case {
    int type;
    const char* text;
    FileCompressionType compressor;
  } cases[] = {
      {0, "default", CompressLzf},  {1, "lzf", CompressLzf},     {2, "lz4", CompressLz4},
      {3, "zlib", CompressZlib},    {4, "unknown", CompressLzf}, {31, "unknown", CompressLzf},
      {-1, "unknown", CompressLzf},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(CompressionTypeText(c.type), c.text) << c.type;
    EXPECT_EQ(CompressorForFileType(static_cast<uint32_t>(c.type)), c.compressor) << c.type;
  }
}

}  // namespace
}  // namespace fs
}  // namespace vorn
