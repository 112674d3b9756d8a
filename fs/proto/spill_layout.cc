/*
 * Computes where the parts of a spill file lie and encodes its header. Only SpillFamilyPlacer
 * keeps state: next_ moves forward with each area placed, from a start such as the one
 * SpillDataStart returns. Offsets are computed in 64 bits, so sums beyond 4 GiB are seen and not
 * wrapped.
 */
#include "fs/proto/spill_layout.h"

namespace vorn {
namespace fs {

namespace {

void PutLe32(uint32_t v, unsigned char* p) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

uint64_t RoundUp(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }

}  // namespace

void EncodeSpillHeader(const SpillHeader& h, unsigned char out[kSpillHeaderBytes]) {
  PutLe32(kSpillMagic, out);
  PutLe32(h.index_length, out + 4);
  // Both fields are widened before the shift; id 7 and size 2016 give 0x0007E007.
  PutLe32(static_cast<uint32_t>(h.spill_id) | static_cast<uint32_t>(h.entry_size) << 8, out + 8);
}

uint64_t SpillDataStart(uint32_t index_length, uint32_t bloom_bytes) {
  uint64_t used = uint64_t{kSpillHeaderBytes} + index_length + kSpillMapEntryMaxBytes + bloom_bytes;
  if (used <= kSpillFileReservedSizeForIndex) return kSpillFileReservedSizeForIndex;
  return RoundUp(used, kSpillAlignment);
}

int64_t SpillFamilyPlacer::Place(uint32_t length, bool compressed) {
  const uint64_t kLimit = uint64_t{1} << 32;
  last_pad_ = 0;
  if (length == 0) return static_cast<int64_t>(next_);
  uint64_t off = compressed ? RoundUp(next_, kSpillAlignment) : next_;
  uint64_t end = off + length;
  uint64_t padded = compressed ? RoundUp(end, kSpillAlignment) : end;
  // Tested before next_ moves, so a refused area leaves the position unchanged; ending exactly at
  // 4 GiB is allowed.
  if (padded > kLimit) return -1;
  last_pad_ = static_cast<uint32_t>(padded - end);
  next_ = padded;
  return static_cast<int64_t>(off);
}

uint64_t LogicalBlocks(uint64_t offset, uint64_t length) {
  if (length == 0) return 0;
  uint64_t first = offset / kLogicalBlockBytes;
  // Taking the last byte rather than the end keeps 8192 bytes at offset 0 in one block.
  uint64_t last = (offset + length - 1) / kLogicalBlockBytes;
  return last - first + 1;
}

}  // namespace fs
}  // namespace vorn
