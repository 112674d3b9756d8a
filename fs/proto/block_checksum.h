// The block checksum that travels with every 8 KiB data block of a file read
// or write (and with table rows): a 32-bit XOR of the bytes, each byte placed
// in one of four lanes by its position modulo 4.
#ifndef VORN_FS_PROTO_BLOCK_CHECKSUM_H_
#define VORN_FS_PROTO_BLOCK_CHECKSUM_H_

#include <cstddef>
#include <cstdint>

namespace vorn {
namespace fs {

// Returns the checksum of the `length` bytes at base + offset. The byte at
// base + k is shifted left by 8 * (k mod 4) bits, so only offset mod 4 changes
// the result: the bytes are read as little-endian 32-bit words aligned to
// `base`, with everything outside the range taken as zero. A run split into
// pieces checksums to the XOR of its pieces, each given its own offset:
//   BlockChecksum(ab, 0, |a|+|b|) == BlockChecksum(ab, 0, |a|) ^
//                                    BlockChecksum(ab, |a|, |b|).
// Pure; any thread. The caller keeps ownership of the bytes.
uint32_t BlockChecksum(const void* base, uint64_t offset, size_t length);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_PROTO_BLOCK_CHECKSUM_H_
