// The checksum of a table row: the block checksum of the row's bytes with
// positions counted from the row's first byte, i.e. the XOR of the row read
// as little-endian 32-bit words, the last word filled up with zero bytes.
// Puts carry it in CompressedRow.checksum over the key and the families'
// cells; check-and-puts in CheckAndPutRequest.checksum over the key
// followed by the payload.
#ifndef VORN_FS_PROTO_ROW_CHECKSUM_H_
#define VORN_FS_PROTO_ROW_CHECKSUM_H_

#include <cstddef>
#include <cstdint>

namespace vorn {
namespace fs {

// Accumulates the checksum of a row that arrives in pieces (the key, then
// each family's cells, possibly spread over several buffers). The pieces
// give the value of the row as one byte string. One thread at a time.
class RowChecksum {
 public:
  // Adds the next `len` bytes of the row. `p` may be null when `len` is 0.
  void Add(const void* p, size_t len);
  uint32_t value() const { return sum_; }
  // Bytes added so far.
  uint64_t length() const { return length_; }

 private:
  uint32_t sum_ = 0;
  uint64_t length_ = 0;
};

// The checksum of one contiguous row.
uint32_t RowChecksumOf(const void* p, size_t len);

// The checksum a check-and-put carries: that of the key followed directly
// by the payload (an empty payload for a timestamp-only row).
uint32_t CheckAndPutChecksum(const void* key, size_t key_len, const void* payload,
                             size_t payload_len);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_PROTO_ROW_CHECKSUM_H_
