// The bloom filter of a bulk-load spill: its size, its bits per key and
// probe count, and the bits a row key sets.
//
// A key's probes: h = MurmurHash64A(key, kSpillBloomSeed) and d = the same
// hash of the eight bytes of h in little-endian order; the key sets bits
// h, h + d, h + 2d, ... (modulo 2^64, then modulo the array's bit count),
// one per probe. Bit b is the bit of value 1 << (b % 8) in byte b / 8.
#ifndef VORN_FS_PROTO_SPILL_BLOOM_H_
#define VORN_FS_PROTO_SPILL_BLOOM_H_

#include <cstddef>
#include <cstdint>

#include "fs/proto/spill_layout.h"

namespace vorn {
namespace fs {

constexpr uint32_t kSpillBloomSeed = 0xDEADF00D;
// The array of a full load, and the leading part of any array that travels
// in SpillMapEntry.bloom.
constexpr uint32_t kSpillBloomEntryBytes = 1000;
constexpr uint32_t kSpillBloomMaxBytes = 524288;
constexpr uint32_t kIncrementalBloomBitsPerKey = 7;

// Bits per key of a spill of `rows` rows (SpillMapEntry.bloom_bits_per_key):
// 7 in an incremental load; in a full load 8000 / rows, a row count below 2
// counting as 1 (so 0 above 8000 rows).
uint32_t SpillBloomBitsPerKey(BulkLoadKind kind, uint64_t rows);

// Bytes of the bit array: 1000 in a full load; in an incremental load
// rows * 7 / 8, raised to 1000 and lowered to 524288.
uint32_t SpillBloomBytes(BulkLoadKind kind, uint64_t rows);

// Probes per key for `bits_per_key`: bits_per_key * 0.69 truncated, at least
// 1 and at most 30. Computed as bits_per_key * 69 / 100, which truncates to
// the same integer without floating point.
int BloomProbeCount(uint32_t bits_per_key);

// Sets and tests the bits of keys in a caller's bit array. Does not own the
// array; one thread at a time.
class BloomFilterBuilder {
 public:
  // `bits` holds `bytes` bytes that the caller has zeroed; `probes` comes
  // from BloomProbeCount.
  BloomFilterBuilder(unsigned char* bits, uint64_t bytes, int probes)
      : bits_(bits), bytes_(bytes), probes_(probes) {}

  // Sets the key's bits. Does nothing on an empty array.
  void AddKey(const void* key, size_t len);
  // False when some bit of the key is clear: the key was never added. An
  // empty array excludes nothing.
  bool KeyMayMatch(const void* key, size_t len) const;

 private:
  unsigned char* bits_;
  uint64_t bytes_;
  int probes_;
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_PROTO_SPILL_BLOOM_H_
