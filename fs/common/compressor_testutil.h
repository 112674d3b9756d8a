// Chunk contents for the compressor tests: incompressible bytes and text
// that compresses well, both reproducible from a seed.
#ifndef VORN_FS_COMMON_COMPRESSOR_TESTUTIL_H_
#define VORN_FS_COMMON_COMPRESSOR_TESTUTIL_H_

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vorn {
namespace fs {
namespace compressor_test {

using Bytes = std::vector<uint8_t>;

inline Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

inline Bytes Text(size_t n, uint32_t seed) {
  static const char* const kWords[] = {"row ",   "key ",    "family ", "cell ",
                                       "value ", "tablet ", "put\n",   "scan "};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += kWords[rng() % 8];
  s.resize(n);
  return Bytes(s.begin(), s.end());
}

}  // namespace compressor_test
}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_COMMON_COMPRESSOR_TESTUTIL_H_
