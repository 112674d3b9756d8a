/*
 * Sizes a spill's bloom filter and sets or tests a key's bits in the caller's array. Adding and
 * testing walk the same probe sequence from KeyProbes, so both must use the same byte count and
 * probe count, or a key that was added can be reported absent.
 */
#include "fs/proto/spill_bloom.h"

#include "fs/proto/murmur_hash.h"

namespace vorn {
namespace fs {

namespace {

// The first probe and the step between probes of a key.
void KeyProbes(const void* key, size_t len, uint64_t* h, uint64_t* d) {
  *h = MurmurHash64A(key, len, kSpillBloomSeed);
  unsigned char le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(*h >> (8 * i));
  *d = MurmurHash64A(le, sizeof le, kSpillBloomSeed);
}

}  // namespace

uint32_t SpillBloomBitsPerKey(BulkLoadKind kind, uint64_t rows) {
  if (kind == BulkLoadKind::kIncremental) return kIncrementalBloomBitsPerKey;
  if (rows < 2) rows = 1;
  return static_cast<uint32_t>(8000 / rows);
}

uint32_t SpillBloomBytes(BulkLoadKind kind, uint64_t rows) {
  if (kind == BulkLoadKind::kFull) return kSpillBloomEntryBytes;
  // Just above this limit rows * 7 would wrap to a tiny product, and the result would be the
  // minimum of 1000 instead of the cap.
  if (rows > UINT64_MAX / 7) return kSpillBloomMaxBytes;
  uint64_t bytes = rows * 7 / 8;
  if (bytes < kSpillBloomEntryBytes) return kSpillBloomEntryBytes;
  if (bytes > kSpillBloomMaxBytes) return kSpillBloomMaxBytes;
  return static_cast<uint32_t>(bytes);
}

int BloomProbeCount(uint32_t bits_per_key) {
  // In 32 bits, 62245903 * 69 would wrap to 11 and give 1 probe instead of 30.
  uint64_t k = uint64_t{bits_per_key} * 69 / 100;
  if (k < 1) return 1;
  if (k > 30) return 30;
  return static_cast<int>(k);
}

void BloomFilterBuilder::AddKey(const void* key, size_t len) {
  const uint64_t nbits = bytes_ * 8;
  if (nbits == 0) return;
  uint64_t h, d;
  KeyProbes(key, len, &h, &d);
  for (int i = 0; i < probes_; ++i, h += d) {
    uint64_t b = h % nbits;
    bits_[b / 8] |= static_cast<unsigned char>(1u << (b % 8));
  }
}

bool BloomFilterBuilder::KeyMayMatch(const void* key, size_t len) const {
  const uint64_t nbits = bytes_ * 8;
  if (nbits == 0) return true;
  uint64_t h, d;
  KeyProbes(key, len, &h, &d);
  for (int i = 0; i < probes_; ++i, h += d) {
    uint64_t b = h % nbits;
    if ((bits_[b / 8] & (1u << (b % 8))) == 0) return false;
  }
  return true;
}

}  // namespace fs
}  // namespace vorn
