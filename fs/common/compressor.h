// The compressors and the two entry points that pick one by compression
// type.
//
// A compressed chunk is only the compressed bytes: no header, length or
// type. The caller keeps the 16-bit compressed length, the type and the
// check value (the block checksum of the compressed bytes taken from
// position 0) beside it, e.g. in a block descriptor.
//
// Every compressor keeps a result only when it is at most CompressionLimit
// of the input (7168 bytes for a full chunk); otherwise the caller stores
// the data uncompressed. Results: 0 or the wanted length on success, else
// a negated code (errors.h):
//   -ErrTooBig (-7)        too big, output pieces too small, or (LZF) damaged input
//   -ErrInvalid (-22)      a type other than 0 to 3
//   -ErrBadExchange (-52)  decoded chunk shorter than wanted, or an LZ4 block that
//                          does not decode
//   -3                     zlib: damaged stream, missing dictionary or input ended
//                          too early (Z_DATA_ERROR)
//   -ErrNoMemory (-12)     no scratch memory for the calling thread
//   other negative values: zlib's own codes.
// No decompressor trusts its input: every length and stream that is out of
// range or damaged gives one of these codes.
//
// Threads: the compressor objects are stateless; each call works in a
// scratch block, by default the calling thread's own. A scratch must not be
// used by two calls at once.
#ifndef VORN_FS_COMMON_COMPRESSOR_H_
#define VORN_FS_COMMON_COMPRESSOR_H_

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "fs/common/compression.h"
#include "fs/common/lzf.h"

namespace vorn {
namespace fs {

// Scratch layout. LZF: the encoder's hash table at the start. LZ4: the
// library's state, then a staging area for compressed output or gathered
// compressed input. zlib: a ZlibScratch header, its arena, a staging area.
constexpr size_t kLzfTableBytes = kLzfHashEntries * sizeof(uint16_t);
// At least LZ4_STREAM_MINSIZE (16,416 bytes for liblz4 1.9), rounded up.
constexpr size_t kLz4StateBytes = 16448;
constexpr size_t kLz4StagingBytes = 64544;
constexpr size_t kZlibHeaderBytes = 64;
// zlib 1.2.13's deflate with a 2^13 window and memory level 6 takes 71,488
// bytes, inflate with a 2^15 window about 40 KiB: room to spare.
constexpr size_t kZlibArenaBytes = 96 * 1024;
constexpr size_t kZlibStagingBytes = 9216;

constexpr size_t MaxSize(size_t a, size_t b) { return a > b ? a : b; }
constexpr size_t kCompressionScratchBytes =
    MaxSize(kLzfTableBytes, MaxSize(kLz4StateBytes + kLz4StagingBytes,
                                    kZlibHeaderBytes + kZlibArenaBytes + kZlibStagingBytes));

// One scratch block; callers that bring their own (instead of the thread's)
// allocate one of these.
struct alignas(64) CompressionScratch {
  unsigned char bytes[kCompressionScratchBytes];
};

// The calling thread's scratch, created on its first use and freed when the
// thread ends. Null only when memory is short.
CompressionScratch* GetCompressionScratch();

class BaseCompressor {
 public:
  // Compresses `inLen` bytes into the output pieces. Returns 0 and stores
  // the compressed length and check value through the non-null pointers, or
  // a negative code.
  virtual int Compress(const void* in, uint32_t inLen, const struct iovec* outv, int nvec,
                       uint16_t* outLen, uint32_t* check, CompressionScratch* scratch) = 0;
  // Decodes the chunk held by the pieces into `out`, which must have room
  // for CompressChunkSize bytes. Returns `wanted` or a negative code.
  virtual int Uncompress(const struct iovec* inv, int nvec, void* out, uint32_t wanted,
                         CompressionScratch* scratch) = 0;

 protected:
  constexpr BaseCompressor() = default;
  // Not virtual: the global compressors are never destroyed through a base
  // pointer, and a trivial destructor keeps them usable during exit.
  ~BaseCompressor() = default;
};

// Types 0 and 1. At most three output pieces are taken; their total is cut
// to the size limit, which must be reached within two pieces. Decoding takes
// one or two pieces of 1 to 8191 bytes in total and may write up to 264
// bytes past the wanted length.
class LZF final : public BaseCompressor {
 public:
  constexpr LZF() = default;
  int Compress(const void* in, uint32_t inLen, const struct iovec* outv, int nvec, uint16_t* outLen,
               uint32_t* check, CompressionScratch* scratch) override;
  int Uncompress(const struct iovec* inv, int nvec, void* out, uint32_t wanted,
                 CompressionScratch* scratch) override;
};

// Type 2: one LZ4 block that decodes to exactly CompressChunkSize bytes.
class LZ4Compressor final : public BaseCompressor {
 public:
  constexpr LZ4Compressor() = default;
  int Compress(const void* in, uint32_t inLen, const struct iovec* outv, int nvec, uint16_t* outLen,
               uint32_t* check, CompressionScratch* scratch) override;
  int Uncompress(const struct iovec* inv, int nvec, void* out, uint32_t wanted,
                 CompressionScratch* scratch) override;
};

// Type 3: one zlib stream (level 6, 2^13 window, memory level 6); any window
// up to 2^15 decodes.
class ZLIBCompressor final : public BaseCompressor {
 public:
  constexpr ZLIBCompressor() = default;
  int Compress(const void* in, uint32_t inLen, const struct iovec* outv, int nvec, uint16_t* outLen,
               uint32_t* check, CompressionScratch* scratch) override;
  int Uncompress(const struct iovec* inv, int nvec, void* out, uint32_t wanted,
                 CompressionScratch* scratch) override;
};

extern LZF g_LzfCompressor;
extern LZ4Compressor g_Lz4Compressor;
extern ZLIBCompressor g_ZlibCompressor;

// Compresses with the compressor of `type` (0, 1 LZF; 2 LZ4; 3 zlib; else
// -22). A null scratch means the calling thread's own.
int Compress(uint32_t type, const void* in, uint32_t inLen, const struct iovec* outv, int nvec,
             uint16_t* outLen, uint32_t* check, CompressionScratch* scratch = nullptr);
// Decodes with the compressor of `type` (-22 for another type). `out` must
// have room for CompressChunkSize bytes whatever `wanted` is; nvec >= 1.
int Uncompress(uint32_t type, const struct iovec* inv, int nvec, void* out, uint32_t wanted,
               CompressionScratch* scratch = nullptr);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_COMMON_COMPRESSOR_H_
