// Layout rules of bulk-load spill files that need no message code: the
// 12-byte spill header, where the families' data areas begin and how they
// are aligned, how writes are counted in logical blocks, and which key
// bounds a spill of an incremental load.
//
// A spill file holds, in order: the header, the key index (at 12), the
// stored SpillMapEntry (at most kSpillMapEntryMaxBytes), in an incremental
// load the bloom filter's bit array, and from SpillDataStart() on the data
// areas of the column families. Pure functions; any thread.
#ifndef VORN_FS_PROTO_SPILL_LAYOUT_H_
#define VORN_FS_PROTO_SPILL_LAYOUT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fs/server/db/keybuf.h"

namespace vorn {
namespace fs {

// The two kinds of bulk load. A full load (the table's bulk-load attribute
// is set) sends each spill's map entry in the import request; an
// incremental load keeps the entry and the bloom filter in the spill file.
enum class BulkLoadKind { kFull, kIncremental };

constexpr uint32_t kSpillHeaderBytes = 12;
constexpr uint32_t kSpillMagic = 0x4C495053;  // the bytes "SPIL" in file order
constexpr uint32_t kSpillMapEntryMaxBytes = 2016;
constexpr uint32_t kSpillFileReservedSizeForIndex = 524288;
constexpr uint32_t kSpillAlignment = 65536;  // compressed family areas
constexpr uint32_t kLogicalBlockBytes = 8192;

// The spill header: key index length, spill id (8 bits) and the byte size
// of the stored entry (16 bits).
struct SpillHeader {
  uint32_t index_length = 0;
  uint8_t spill_id = 0;
  uint16_t entry_size = 0;
};

// Writes the 12 header bytes to out[0..11]: three little-endian words, the
// magic, the index length, and spill id | entry size << 8.
void EncodeSpillHeader(const SpillHeader& h, unsigned char out[kSpillHeaderBytes]);

// File offset of the first family data area of a new spill file whose key
// index has `index_length` bytes and whose bloom array, stored in the file
// in an incremental load, has `bloom_bytes` (0 in a full load):
// kSpillFileReservedSizeForIndex, or, when header, index, the room for the
// stored entry and the bloom array need more, their sum rounded up to a
// multiple of kSpillAlignment.
uint64_t SpillDataStart(uint32_t index_length, uint32_t bloom_bytes);

// Places the families' data areas one after the other from a start offset.
// A compressed family (its compression set and not 31) starts on a multiple
// of kSpillAlignment and is padded to the next one; the others follow the
// previous area's last byte. A family without data bytes takes no room.
class SpillFamilyPlacer {
 public:
  explicit SpillFamilyPlacer(uint64_t start) : next_(start) {}

  // Offset of the next area of `length` bytes; moves past it (and its
  // padding). Returns the area's offset, or -1 when the area or its padding
  // would end beyond 4 GiB (offsets travel as uint32). With `length` 0 it
  // returns next() and moves nothing: such a family records no area.
  int64_t Place(uint32_t length, bool compressed);
  // Padding bytes behind the area Place returned last.
  uint32_t last_pad() const { return last_pad_; }
  // Where the next area would start (before alignment).
  uint64_t next() const { return next_; }

 private:
  uint64_t next_;
  uint32_t last_pad_ = 0;
};

// Logical 8 KiB blocks that one write of `length` bytes at `offset` covers:
// the distance from its offset rounded down to its end rounded up, in
// blocks. A write of no bytes covers none.
uint64_t LogicalBlocks(uint64_t offset, uint64_t length);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_PROTO_SPILL_LAYOUT_H_
