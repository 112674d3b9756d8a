#include "fs/proto/row_checksum.h"

#include "fs/proto/block_checksum.h"

namespace vorn {
namespace fs {

void RowChecksum::Add(const void* p, size_t len) {
  if (len == 0) return;
  // The block checksum of a piece places its byte k in lane k mod 4; in
  // the row that byte sits at length_ + k, so the lanes turn by length_
  // mod 4, which is a rotation of the 32-bit value by whole bytes.
  uint32_t piece = BlockChecksum(p, 0, len);
  unsigned shift = 8 * static_cast<unsigned>(length_ & 3);
  if (shift != 0) piece = piece << shift | piece >> (32 - shift);
  sum_ ^= piece;
  length_ += len;
}

uint32_t RowChecksumOf(const void* p, size_t len) {
  RowChecksum c;
  c.Add(p, len);
  return c.value();
}

uint32_t CheckAndPutChecksum(const void* key, size_t key_len, const void* payload,
                             size_t payload_len) {
  RowChecksum c;
  c.Add(key, key_len);
  c.Add(payload, payload_len);
  return c.value();
}

}  // namespace fs
}  // namespace vorn
