/*
 * Builds the protobuf entry that describes a spill file, in stages on one message that the caller
 * owns. BeginSpillMapEntry resets it, AddSpillFamily appends to it and MakeStoredSpillMapEntry
 * serialises it. CompleteSpillMapEntry has to come after that, since it adds bloom bytes that the
 * stored form refuses. For a full load, FillImportSegment then copies the finished message and
 * leaves the source unchanged.
 */
#include "fs/proto/spill_map_entry.h"

#include <cassert>
#include <cerrno>
#include <cstdint>

#include "fs/common/errors.h"
#include "fs/proto/spill_bloom.h"

namespace vorn {
namespace fs {

namespace {

// end_offset = index_offset + index_length + the entry's current size, if
// that fits the signed 32-bit field.
bool SetEndOffset(SpillMapEntry* e) {
  // The field must be present when the size is taken, so that its own bytes count.
  e->set_end_offset(0);
  uint64_t end = uint64_t{e->index_offset()} + e->index_length() + e->ByteSizeLong();
  if (end > INT32_MAX) return false;
  e->set_end_offset(static_cast<int32_t>(end));
  return true;
}

std::string Bytes(const void* p, size_t n) {
  return n == 0 ? std::string() : std::string(static_cast<const char*>(p), n);
}

}  // namespace

int BeginSpillMapEntry(const SpillEntryStart& s, SpillMapEntry* e) {
  e->Clear();
  *e->mutable_spillfid() = s.spill_fid;
  e->set_bloom_bits_per_key(s.bits_per_key);
  e->set_index_offset(kSpillHeaderBytes);
  e->set_index_length(s.index_length);
  e->set_ldbidxlength(s.ldbidx_length);
  e->set_fmtversion(kSpillFmtVersion);
  if (s.kind == BulkLoadKind::kIncremental) {
    e->set_bloom_size(s.bloom_bytes);
    if (!SetEndOffset(e)) return EFBIG;
  }
  return 0;
}

int AddSpillFamily(int32_t family_id, int64_t mints, int64_t maxts, int64_t area_offset,
                   uint32_t area_length, SpillMapEntry* e) {
  // Both checks precede add_families, so a refused call leaves the entry as it was.
  if (mints > maxts) return ErrInvalid;
  if (area_offset > int64_t{UINT32_MAX}) return ErrInvalid;
  SpillMapEntry::FamilyEntry* f = e->add_families();
  f->set_family_id(family_id);
  f->mutable_time_range()->set_mints(mints);
  f->mutable_time_range()->set_maxts(maxts);
  // Here -1 means no area, while Place returns it for one that does not fit, so callers must
  // handle that refusal first.
  if (area_offset >= 0) {
    f->set_offset(static_cast<uint32_t>(area_offset));
    f->set_length(area_length);
  }
  return 0;
}

int MakeStoredSpillMapEntry(BulkLoadKind kind, SpillMapEntry* e, std::string* stored) {
  stored->clear();
  if (e->has_bloom()) return ErrInvalid;
  if (kind == BulkLoadKind::kIncremental) {
    // The new cid can need more bytes, five against two for 2049, so it has to be set before the
    // size is measured.
    e->mutable_spillfid()->set_cid(kOwnContainerCid);
    size_t before = e->ByteSizeLong();
    if (!SetEndOffset(e)) return EFBIG;
    assert(e->ByteSizeLong() == before);  // end_offset is fixed-width
  }
  // SpillDataStart reserves only this much room; a larger entry could run into what follows it.
  if (e->ByteSizeLong() > kSpillMapEntryMaxBytes) return EFBIG;
  if (!e->SerializePartialToString(stored)) {
    stored->clear();
    return EFBIG;
  }
  return 0;
}

void CompleteSpillMapEntry(int64_t num_logical_blocks, int64_t num_rows, int64_t num_flagged_rows,
                           const unsigned char* bloom, size_t bloom_bytes, SpillMapEntry* e) {
  SpaceUsage* u = e->mutable_space_usage();
  u->Clear();
  u->set_int64_1(0);
  u->set_num_logical_blocks(num_logical_blocks);
  u->set_num_rows(num_rows);
  u->set_int64_4(num_flagged_rows);
  size_t n = bloom_bytes < kSpillBloomEntryBytes ? bloom_bytes : kSpillBloomEntryBytes;
  e->set_bloom(Bytes(bloom, n));
}

void FillImportSegment(const SpillMapEntry& finished, uint32_t stored_size, const KeyBuf& first_key,
                       const KeyBuf& last_key, int64_t num_logical_blocks, bool first_spill,
                       ImportSegment* seg) {
  // Clearing drops a first_spill mark left from an earlier use, which the conditional at the end
  // would not reset.
  seg->Clear();
  SpillMapEntry* e = seg->mutable_spill_map_entry();
  *e = finished;
  e->set_sme_size(stored_size);
  seg->set_first_key(Bytes(first_key.data(), first_key.size()));
  seg->set_last_key(Bytes(last_key.data(), last_key.size()));
  seg->set_num_logical_blocks(num_logical_blocks);
  if (first_spill) seg->set_first_spill(true);
}

}  // namespace fs
}  // namespace vorn
