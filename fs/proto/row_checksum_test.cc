#include "fs/proto/row_checksum.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn {
namespace fs {
namespace {

// The definition: every byte shifted left by 8 * (its position mod 4).
uint32_t Reference(const std::string& row) {
  uint32_t sum = 0;
  for (size_t i = 0; i < row.size(); ++i)
    sum ^= static_cast<uint32_t>(static_cast<unsigned char>(row[i])) << (8 * (i % 4));
  return sum;
}

TEST(RowChecksum, Examples) {
  EXPECT_EQ(RowChecksumOf("\x01\x02\x03\x04\x05", 5), 0x04030204u);  // bytes 04 02 03 04
  EXPECT_EQ(RowChecksumOf("abc", 3), 0x00636261u);                   // bytes 61 62 63 00
  EXPECT_EQ(RowChecksumOf(nullptr, 0), 0u);
}

// A row spread over buffers (key, cells, page boundaries) gives the value
// of the row in one piece, wherever the pieces are cut.
TEST(RowChecksum, PiecesGiveTheWholeRow) {
  std::string row;
  for (int i = 0; i < 23; ++i) row += static_cast<char>(0x80 + 37 * i);
  const uint32_t whole = Reference(row);
  ASSERT_EQ(RowChecksumOf(row.data(), row.size()), whole);
  for (size_t a = 0; a <= row.size(); ++a) {
    for (size_t b = a; b <= row.size(); ++b) {
      RowChecksum c;
      c.Add(row.data(), a);
      c.Add(row.data() + a, b - a);
      c.Add(row.data() + b, row.size() - b);
      ASSERT_EQ(c.value(), whole) << a << " " << b;
      ASSERT_EQ(c.length(), row.size());
    }
  }
}

TEST(RowChecksum, CheckAndPutDependsOnlyOnKeyFollowedByPayload) {
  EXPECT_EQ(CheckAndPutChecksum("ab", 2, "c", 1), 0x00636261u);
  EXPECT_EQ(CheckAndPutChecksum("a", 1, "bc", 2), 0x00636261u);
  EXPECT_EQ(CheckAndPutChecksum("abc", 3, nullptr, 0), 0x00636261u);
  // A timestamp-only row: the key alone.
  EXPECT_EQ(CheckAndPutChecksum("\x01\x02\x03\x04\x05", 5, nullptr, 0), 0x04030204u);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
