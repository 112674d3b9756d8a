#include "testing/minicluster/spill_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn {
namespace minicluster {
namespace {

// The public verification value of the 64-bit MurmurHash2, and a few
// values with the bloom filters' seed: the reader's own hash is the one
// every peer computes.
TEST(SpillReader, OwnMurmurHashMatchesThePublishedOne) {
  std::vector<unsigned char> hashes(256 * 8);
  unsigned char key[256];
  for (int i = 0; i < 256; ++i) {
    key[i] = static_cast<unsigned char>(i);
    uint64_t h = SpillMurmur64(key, static_cast<size_t>(i), static_cast<uint64_t>(256 - i));
    for (int b = 0; b < 8; ++b) hashes[i * 8 + b] = static_cast<unsigned char>(h >> (8 * b));
  }
  EXPECT_EQ(static_cast<uint32_t>(SpillMurmur64(hashes.data(), hashes.size(), 0)), 0x1F0D3804u);
  EXPECT_EQ(SpillMurmur64("abc", 3, 0xDEADF00D), 0xacfd0de9be5ec5faull);
  EXPECT_EQ(SpillMurmur64("123456789abcdef", 15, 0xDEADF00D), 0x4d4864ae440e923bull);
}

TEST(SpillReader, RefusesWhatIsNoSpill) {
  SpillImport how;
  how.bucket = true;
  SpillContents out;
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"short", std::string("SPIL", 4)},
      {"no magic", std::string("SPIX") + std::string(8, '\0')},
      {"entry size 0", std::string("SPIL") + std::string(8, '\0')},
      {"entry beyond the file", std::string("SPIL\x00\x00\x00\x00\x00\x10\x00\x00", 12)},
      {"byte 11 set", std::string("SPIL\x00\x00\x00\x00\x00\x01\x00\x01", 12) + "x"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(
        ReadSpill(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), how, &out), "")
        << c.what;
  }
}

}  // namespace
}  // namespace minicluster
}  // namespace vorn
