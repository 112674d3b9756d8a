// A bulk-load spill file as the table side reads it, with the mini
// cluster's own reader: written from the byte format, it never calls the
// client's spill code, which it is there to check. Little-endian.
//
//   0            header: "SPIL", K (u32), spill id (u8), S (u16), 0 (u8)
//   12           key index, K bytes (key_index.h), row key -> key entry
//   12 + K       the stored SpillMapEntry, S <= 2016 bytes
//   12 + K + S   bucket spills: the bloom array, bloom_size bytes
//   D            family areas, D = 512 KiB, or 12 + K + 2016 (+ bloom)
//                rounded up to 64 KiB when that is more; a compressed
//                family's area starts and ends on 64 KiB, the others
//                follow the previous area's end
// Key entry: u32 head (bits 0-9 records, 10-19 inline length, 20-31 zero),
// then per record u32 (family id, bit 31 inlined), u32 offset, u32 length,
// then the inline bytes.
// Bloom: bit b is 1 << (b % 8) of byte b / 8; a key sets h, h + d, ...
// (mod 2^64, then mod the bit count), h = MurmurHash64A(key, 0xDEADF00D),
// d = the same hash of h's 8 little-endian bytes; probes = bits per key *
// 0.69 truncated, within 1 and 30.
//
// Pure functions; any thread.
#ifndef VORN_TESTING_MINICLUSTER_SPILL_READER_H_
#define VORN_TESTING_MINICLUSTER_SPILL_READER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fs/proto/dbserver.pb.h"

namespace vorn {
namespace minicluster {

// The mini cluster's own MurmurHash64A (64-bit MurmurHash2).
uint64_t SpillMurmur64(const void* key, size_t len, uint64_t seed);

struct SpillValue {
  int32_t family = 0;
  std::string bytes;
};

struct SpillRow {
  std::string key;
  std::vector<SpillValue> values;
};

struct SpillContents {
  uint32_t spillId = 0;
  uint32_t indexLength = 0;
  uint32_t entrySize = 0;
  fs::SpillMapEntry stored;
  std::vector<SpillRow> rows;
};

// How the spill was handed over.
struct SpillImport {
  bool bucket = false;                      // ImportBucket (bloom in the file)
  const fs::SpillMapEntry* sent = nullptr;  // ImportSegment's entry
  // Whether a family of the table is compressed (its areas are aligned).
  std::function<bool(int32_t)> compressed;
};

// Reads and checks a whole spill file. Returns "" and fills *out, or the
// first fault found.
std::string ReadSpill(const uint8_t* file, size_t size, const SpillImport& how, SpillContents* out);

}  // namespace minicluster
}  // namespace vorn

#endif  // VORN_TESTING_MINICLUSTER_SPILL_READER_H_
