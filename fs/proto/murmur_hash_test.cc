#include "fs/proto/murmur_hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn {
namespace fs {
namespace {

// The verification procedure of the SMHasher suite: hash the keys
// {}, {0}, {0,1}, ... {0..254} with seeds 256, 255, ..., 1, hash the
// concatenated 8-byte little-endian results with seed 0, and compare the
// low 32 bits with the value published for MurmurHash64A.
TEST(MurmurHash64A, PublishedVerificationValue) {
  unsigned char key[256];
  std::vector<unsigned char> hashes(256 * 8);
  for (int i = 0; i < 256; ++i) {
    key[i] = static_cast<unsigned char>(i);
    uint64_t h = MurmurHash64A(key, i, 256 - i);
    for (int b = 0; b < 8; ++b) hashes[i * 8 + b] = static_cast<unsigned char>(h >> (8 * b));
  }
  uint64_t final_hash = MurmurHash64A(hashes.data(), hashes.size(), 0);
  EXPECT_EQ(static_cast<uint32_t>(final_hash), 0x1F0D3804u);
}

// Values from an independent implementation, with the bloom filters' seed;
// the lengths cover no block, a tail alone, one whole block and a block
// with a seven-byte tail.
TEST(MurmurHash64A, BloomSeedValues) {
  struct Row {
    std::string key;
    uint64_t hash;
  } rows[] = {
      {"", 0x7babbdfa84557bc6ull},
      {"a", 0xa15d42ae3ba88a2full},
      {"abc", 0xacfd0de9be5ec5faull},
      {"12345678", 0x14be06b522943f5full},
      {"123456789abcdef", 0x4d4864ae440e923bull},
      {"row-0001", 0xb721d71e9bea5280ull},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(MurmurHash64A(r.key.data(), r.key.size(), 0xDEADF00D), r.hash);
  }
  EXPECT_EQ(MurmurHash64A(nullptr, 0, 0xDEADF00D), 0x7babbdfa84557bc6ull);
}

// Tail bytes are unsigned: a byte of 0xff must not sign-extend into the
// higher bytes of the word it is XOR-ed into.
TEST(MurmurHash64A, HighTailBytesDifferFromTheirSignExtension) {
  const unsigned char a[] = {0xff, 0x00};
  const unsigned char b[] = {0xff, 0xff};
  EXPECT_NE(MurmurHash64A(a, 2, 1), MurmurHash64A(b, 2, 1));
  EXPECT_NE(MurmurHash64A(a, 1, 1), MurmurHash64A(a, 2, 1));
}

}  // namespace
}  // namespace fs
}  // namespace vorn
