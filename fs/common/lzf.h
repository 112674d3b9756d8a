// LZF encoder and decoder over scattered buffers.
//
// The stream format is the common LZF one (literal runs of 1 to 32 bytes,
// back references of 3 to 264 bytes within an 8 KiB window, no header and no
// end marker), so any LZF stream decodes here and ours decode elsewhere. The
// codec works on up to two pieces so that a compressed chunk can be written
// straight into two write-buffer pages and read back from two, and the
// encoder also returns the check value of its output, which travels with the
// chunk as its block checksum.
//
// Both functions are reentrant; the encoder's hash table belongs to the
// caller (the calling thread's compressor scratch).
#ifndef VORN_FS_COMMON_LZF_H_
#define VORN_FS_COMMON_LZF_H_

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace vorn {
namespace fs {

// The largest chunk the system compresses, and the bound of a decoded one.
constexpr uint32_t CompressChunkSize = 8192;
// The largest compressed size worth keeping for an input of n bytes.
constexpr uint32_t CompressionLimit(uint32_t n) { return n - (n >> 3); }
// Piece lists hold at most MaxNVec - 1 pieces.
constexpr int MaxNVec = 3;
// Entries of the encoder's hash table (16 bits each).
constexpr uint32_t kLzfHashEntries = 8192;

// Compresses `in` into the pieces (1 or 2; the output runs through the
// first piece and continues at the start of the second). Clears and uses
// `table` (kLzfHashEntries entries). Returns the compressed length and
// stores the check value of the output, or returns 0 when the input is
// empty, the first piece is empty or the output does not fit.
uint32_t LzfCompress(const void* in, uint32_t inLen, const struct iovec* outv, int nvec,
                     uint32_t* check, uint16_t* table);

// Decodes the stream held by the pieces (1 or 2) into `out`. Returns the
// bytes produced, or 0 for damaged input (a truncated item or a reference
// before the start of the output). Decoding stops early, without error, at
// the first item that would not fit into `capacity`.
uint32_t LzfDecompress(const struct iovec* inv, int nvec, void* out, uint32_t capacity);

// The check value of a run of bytes: the XOR over the bytes b(k), k counted
// from `position`, of b(k) << 8 * (k mod 4). Folding consecutive stretches
// with their positions gives the value of the whole run.
uint32_t FoldCheckValue(uint32_t acc, const void* data, size_t len, size_t position);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_COMMON_LZF_H_
