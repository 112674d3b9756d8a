/*
 * Mixes the key eight bytes at a time into a running 64-bit state, folds in the one to seven bytes
 * left over, then scrambles the state.
 */
#include "fs/proto/murmur_hash.h"

namespace vorn {
namespace fs {

uint64_t MurmurHash64A(const void* key, size_t len, uint64_t seed) {
  const uint64_t m = 0xc6a4a7935bd1e995ull;
  const int r = 47;
  const unsigned char* p = static_cast<const unsigned char*>(key);
  uint64_t h = seed ^ (static_cast<uint64_t>(len) * m);

  for (size_t n = len / 8; n > 0; --n, p += 8) {
    uint64_t k = 0;
    // Byte 7 enters first and ends up highest, so p[0] is the low byte on any host and unaligned
    // keys work.
    for (int i = 7; i >= 0; --i) k = (k << 8) | p[i];
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  // For len 15, p is past one block and case 7 falls through p[6] to p[0].
  switch (len & 7) {
    case 7:
      h ^= static_cast<uint64_t>(p[6]) << 48;
      [[fallthrough]];
    case 6:
      h ^= static_cast<uint64_t>(p[5]) << 40;
      [[fallthrough]];
    case 5:
      h ^= static_cast<uint64_t>(p[4]) << 32;
      [[fallthrough]];
    case 4:
      h ^= static_cast<uint64_t>(p[3]) << 24;
      [[fallthrough]];
    case 3:
      h ^= static_cast<uint64_t>(p[2]) << 16;
      [[fallthrough]];
    case 2:
      h ^= static_cast<uint64_t>(p[1]) << 8;
      [[fallthrough]];
    case 1:
      h ^= static_cast<uint64_t>(p[0]);
      h *= m;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

}  // namespace fs
}  // namespace vorn
