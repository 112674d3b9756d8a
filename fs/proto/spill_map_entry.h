// Fills the SpillMapEntry of a bulk-load spill file in the order in which
// the spill writer learns its parts, and derives the copy that a full load
// sends in its import request.
//
// Which fields each copy holds:
//   field                     stored, full  stored, incremental  ImportSegment
//   spillfid                  real          cid 0xFFFFFFFF        real
//   bloom                     -             -                     1000 bytes
//   bloom_bits_per_key        8000 / rows   7                     8000 / rows
//   index and families        set           set                   set
//   space_usage               -             -                     set
//   sme_size                  -             -                     stored size
//   end_offset, bloom_size    -             set                   -
// The stored entry is the one serialised by MakeStoredSpillMapEntry; the
// ImportSegment copy is taken after CompleteSpillMapEntry.
//
// All functions work on the caller's messages; one thread at a time per
// entry.
#ifndef VORN_FS_PROTO_SPILL_MAP_ENTRY_H_
#define VORN_FS_PROTO_SPILL_MAP_ENTRY_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "fs/proto/dbserver.pb.h"
#include "fs/proto/fid.h"
#include "fs/proto/spill_layout.h"
#include "fs/server/db/keybuf.h"

namespace vorn {
namespace fs {

constexpr uint32_t kSpillFmtVersion = 2;

// What the spill writer knows once the spill file exists and its key index
// is built.
struct SpillEntryStart {
  BulkLoadKind kind = BulkLoadKind::kFull;
  FidMsg spill_fid;
  uint32_t bits_per_key = 0;   // SpillBloomBitsPerKey
  uint32_t index_length = 0;   // the whole key index
  uint32_t ldbidx_length = 0;  // its index block
  uint32_t bloom_bytes = 0;    // SpillBloomBytes; kept in the entry of an incremental load
};

// Clears *e and sets the spill fid, bits per key, index offset (12), index
// lengths and format version; in an incremental load also bloom_size and a
// first end_offset. Returns 0, or EFBIG when end_offset would not fit its
// signed 32-bit field.
int BeginSpillMapEntry(const SpillEntryStart& s, SpillMapEntry* e);

// Appends the entry of one column family with value bytes in the spill: its
// id and cell time range and, when `area_offset` is not negative, the
// offset and length of its data area. Call in the order of the table's
// families. Returns 0, or EINVAL when mints > maxts (a family without
// cells has no entry) or the offset does not fit 32 bits.
int AddSpillFamily(int32_t family_id, int64_t mints, int64_t maxts, int64_t area_offset,
                   uint32_t area_length, SpillMapEntry* e);

// Makes the stored entry and puts its bytes in *stored. In an incremental
// load the spill fid's container id becomes kOwnContainerCid first and
// end_offset then points right behind the stored entry, which the fixed
// width of end_offset keeps from changing its own size. Returns 0; EINVAL
// when the entry already carries bloom bytes; EFBIG when the stored entry
// would exceed kSpillMapEntryMaxBytes or end_offset would not fit. On an
// error *stored is left empty.
int MakeStoredSpillMapEntry(BulkLoadKind kind, SpillMapEntry* e, std::string* stored);

// The last step: the spill's usage (logical blocks written, rows, rows the
// spill took with a non-zero row marker; field 1 is 0) and the first
// kSpillBloomEntryBytes of its bloom array, or the whole array when it is
// shorter.
void CompleteSpillMapEntry(int64_t num_logical_blocks, int64_t num_rows, int64_t num_flagged_rows,
                           const unsigned char* bloom, size_t bloom_bytes, SpillMapEntry* e);

// A full load's description of one finished spill: a copy of the entry
// with sme_size = `stored_size`, the spill's first and last row keys, its
// logical blocks and, only when true, the first-spill mark.
void FillImportSegment(const SpillMapEntry& finished, uint32_t stored_size, const KeyBuf& first_key,
                       const KeyBuf& last_key, int64_t num_logical_blocks, bool first_spill,
                       ImportSegment* seg);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_PROTO_SPILL_MAP_ENTRY_H_
