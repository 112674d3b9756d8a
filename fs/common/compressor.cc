/*
 * Compresses and decodes chunks with LZF, LZ4 or zlib, chosen by type number. The entry points at
 * the end pick a stateless global compressor and, if the caller passed no scratch, the calling
 * thread's block, then hand the call on. LZF works directly on the caller's pieces, while LZ4 and
 * zlib need one contiguous run and so go through a staging area inside the scratch. Each
 * compressor lays out the same scratch bytes in its own way, so nothing in them may be relied on
 * from one call to the next.
 */
#include "fs/common/compressor.h"

#include <errno.h>
#include <lz4.h>
#include <stdio.h>
#include <zlib.h>

#include <cassert>
#include <climits>
#include <cstring>
#include <new>

#include "fs/common/errors.h"
#include "fs/common/port/thread.h"
#include "fs/common/zlibscratch.h"

namespace vorn {
namespace fs {

static_assert(kLz4StateBytes >= LZ4_STREAM_MINSIZE, "LZ4 state region too small for this liblz4");
// The staging area starts right after the state, so the state size decides its alignment: 16448 is
// 257 * 64, and the scratch itself is aligned to 64.
static_assert(kLz4StateBytes % 64 == 0, "the LZ4 staging area stays aligned");
static_assert(sizeof(ZlibScratch) <= kZlibHeaderBytes, "ZlibScratch header region too small");
// GatherInput copies up to CompressChunkSize bytes without knowing the size of the area it fills,
// so both areas must hold that much.
static_assert(kLz4StagingBytes >= CompressChunkSize && kZlibStagingBytes >= CompressChunkSize,
              "staging areas gather a whole chunk");

LZF g_LzfCompressor;
LZ4Compressor g_Lz4Compressor;
ZLIBCompressor g_ZlibCompressor;

namespace {

// Lengths are the results here, so the codes go out negated.
constexpr int kTooBig = -fs::ErrTooBig;
constexpr int kBadType = -fs::ErrInvalid;
constexpr int kShort = -fs::ErrBadExchange;
constexpr int kNoMemory = -fs::ErrNoMemory;
// Above this length the first piece holds the whole chunk.
constexpr size_t kSinglePieceLimit = 7168;

// Copies a staged result across the caller's pieces in order. False when
// they are too small together.
bool CopyToPieces(const char* src, size_t len, const struct iovec* outv, int nvec) {
  // 5000 bytes over two pieces of 4096 go out as 4096 and 904. When the pieces are too small they
  // have already been filled by the time false is returned, so their contents mean nothing then.
  for (int i = 0; i < nvec && len > 0; i++) {
    size_t k = outv[i].iov_len < len ? outv[i].iov_len : len;
    memcpy(outv[i].iov_base, src, k);
    src += k;
    len -= k;
  }
  return len == 0;
}

// The compressed bytes as one run: the first piece alone when there is one
// or when it is longer than any kept chunk, else up to a chunk's worth
// gathered into `staging`.
void GatherInput(const struct iovec* inv, int nvec, char* staging, const char** src, size_t* len) {
  // Here the result points into the caller's memory and its length is not limited, so callers
  // check that it fits the library's integer type. With two pieces, a first piece of 7169 bytes is
  // taken alone, while one of 7168 is gathered with the second.
  if (nvec == 1 || inv[0].iov_len > kSinglePieceLimit) {
    *src = static_cast<const char*>(inv[0].iov_base);
    *len = inv[0].iov_len;
    return;
  }
  size_t got = 0;
  for (int i = 0; i < nvec && got < CompressChunkSize; i++) {
    size_t k = inv[i].iov_len;
    // Cuts the piece to the room left in the chunk: after 4096 bytes, a second piece of 5000 adds
    // only 4096.
    if (k > CompressChunkSize - got) k = CompressChunkSize - got;
    // An empty piece may have no base at all.
    if (k == 0) continue;
    memcpy(staging + got, inv[i].iov_base, k);
    got += k;
  }
  *src = staging;
  *len = got;
}

// Used for staged results only. Both staging areas are smaller than 65,536 bytes, so the cast to
// 16 bits loses nothing. The check value is taken over the contiguous copy, which spares a walk
// over the pieces.
void StoreResult(uint16_t* outLen, uint32_t* check, const char* bytes, size_t len) {
  if (outLen != nullptr) *outLen = static_cast<uint16_t>(len);
  if (check != nullptr) *check = FoldCheckValue(0, bytes, len, 0);
}

char* ScratchBytes(CompressionScratch* s) { return reinterpret_cast<char*>(s->bytes); }

// Builds a new header at the start of the scratch, so every zlib call begins with an unused arena.
// No destructor is run for the old header, and the staging area behind the arena is left
// untouched.
ZlibScratch* ResetZlibArena(CompressionScratch* s) {
  char* base = ScratchBytes(s);
  return new (base) ZlibScratch(base + kZlibHeaderBytes, kZlibArenaBytes);
}

char* ZlibStaging(CompressionScratch* s) {
  return ScratchBytes(s) + kZlibHeaderBytes + kZlibArenaBytes;
}

// ---- the per-thread scratch

port::OnceFlag g_ScratchOnce;
port::ThreadKey g_ScratchKey;
// g_ScratchKey may be used only while this is true. It is set inside RunOnce, which each reader
// goes through first.
bool g_ScratchKeyOk = false;

// Registered with the key, so it runs at thread exit on the block stored for that thread; it must
// match the new in GetCompressionScratch.
void FreeScratch(void* p) { delete static_cast<CompressionScratch*>(p); }

void CreateScratchKey() { g_ScratchKeyOk = port::KeyCreate(&g_ScratchKey, &FreeScratch) == 0; }

}  // namespace

CompressionScratch* GetCompressionScratch() {
  port::RunOnce(&g_ScratchOnce, &CreateScratchKey);
  if (g_ScratchKeyOk) {
    if (void* p = port::GetSpecific(g_ScratchKey)) return static_cast<CompressionScratch*>(p);
  }
  // The bytes are not zeroed, so each compressor has to set up what it reads.
  auto* s = new (std::nothrow) CompressionScratch;
  if (s == nullptr) return nullptr;
  // A missing key counts as a failure too, with rc 1. The block is still returned and works, but
  // no thread exit will free it.
  int rc = g_ScratchKeyOk ? port::SetSpecific(g_ScratchKey, s) : 1;
  if (rc != 0) printf("pthread_setspecific failed %d, errno %d. Leaking memory", rc, errno);
  return s;
}

// ---- LZF

int LZF::Compress(const void* in, uint32_t inLen, const struct iovec* outv, int nvec,
                  uint16_t* outLen, uint32_t* check, CompressionScratch* scratch) {
  // The length travels in 16 bits, so no result may be longer.
  size_t limit = CompressionLimit(inLen);
  if (limit > UINT16_MAX) limit = UINT16_MAX;
  struct iovec v[MaxNVec];
  int n = 0;
  size_t total = 0;
  // Builds a trimmed copy of the piece list, since the caller's is const. For a full chunk the
  // limit is 7168, so two pieces of 4096 become 4096 and 3072, and the encoder cannot write a
  // result longer than may be kept.
  for (int i = 0; i < nvec && i < MaxNVec && total < limit; i++) {
    size_t l = outv[i].iov_len;
    if (l > limit - total) l = limit - total;
    v[n].iov_base = outv[i].iov_base;
    v[n].iov_len = l;
    n++;
    total += l;
  }
  if (n == 0) return kTooBig;
  uint32_t ck = 0;
  uint32_t len = LzfCompress(in, inLen, v, n, &ck, reinterpret_cast<uint16_t*>(scratch->bytes));
  if (len == 0) return kTooBig;
  if (outLen != nullptr) *outLen = static_cast<uint16_t>(len);
  if (check != nullptr) *check = ck;
  return 0;
}

int LZF::Uncompress(const struct iovec* inv, int nvec, void* out, uint32_t wanted,
                    CompressionScratch* scratch) {
  assert(nvec < MaxNVec);
  size_t inLen = 0;
  // Two pieces of 4096 each pass the test inside the loop, but their sum of 8192 is refused after
  // it, as is a sum of 0.
  for (int i = 0; i < nvec; i++) {
    // Lengths come from the peer's block descriptors.
    if (inv[i].iov_len >= CompressChunkSize) return kTooBig;
    inLen += inv[i].iov_len;
  }
  if (inLen == 0 || inLen >= CompressChunkSize) return kTooBig;
  // The decoder may run up to 264 bytes past the wanted length but never past the chunk: wanted
  // 4096 gives 4360, wanted 8000 gives 8192. The sum is 64 bits wide so that a huge wanted cannot
  // wrap; it ends as kShort below.
  uint64_t cap = uint64_t{wanted} + 264;
  if (cap > CompressChunkSize) cap = CompressChunkSize;
  uint32_t got = LzfDecompress(inv, nvec, out, static_cast<uint32_t>(cap));
  if (got == 0) return kTooBig;
  if (got < wanted) {
    printf("inflate EBADE: ret:%d outLen:%d", static_cast<int>(got), static_cast<int>(wanted));
    return kShort;
  }
  // The decoder may have produced more than this; callers get the length they asked for.
  return static_cast<int>(wanted);
}

// ---- LZ4

int LZ4Compressor::Compress(const void* in, uint32_t inLen, const struct iovec* outv, int nvec,
                            uint16_t* outLen, uint32_t* check, CompressionScratch* scratch) {
  if (inLen > static_cast<uint32_t>(LZ4_MAX_INPUT_SIZE)) return kTooBig;
  char* state = ScratchBytes(scratch);
  char* staging = state + kLz4StateBytes;
  const char* src = static_cast<const char*>(in);
  int n;
  if (static_cast<size_t>(LZ4_sizeofState()) <= kLz4StateBytes) {
    n = LZ4_compress_fast_extState(state, src, staging, static_cast<int>(inLen),
                                   static_cast<int>(kLz4StagingBytes), 1);
  } else {
    // A newer liblz4 than the one this was built with: let it keep its own
    // state rather than overrun the staging area.
    n = LZ4_compress_default(src, staging, static_cast<int>(inLen),
                             static_cast<int>(kLz4StagingBytes));
  }
  // The sign is tested first, so the unsigned comparison sees only positive lengths. The caller's
  // pieces are not written until the result is known to be worth keeping.
  if (n <= 0 || static_cast<uint32_t>(n) > CompressionLimit(inLen)) return kTooBig;
  if (!CopyToPieces(staging, static_cast<size_t>(n), outv, nvec)) return kTooBig;
  StoreResult(outLen, check, staging, static_cast<size_t>(n));
  return 0;
}

int LZ4Compressor::Uncompress(const struct iovec* inv, int nvec, void* out, uint32_t wanted,
                              CompressionScratch* scratch) {
  // Success returns wanted itself, so a value beyond the chunk must be refused before decoding.
  if (wanted > CompressChunkSize) return kShort;
  const char* src;
  size_t len;
  GatherInput(inv, nvec, ScratchBytes(scratch) + kLz4StateBytes, &src, &len);
  if (len > static_cast<size_t>(INT_MAX)) return kShort;
  int n = LZ4_decompress_safe(src, static_cast<char*>(out), static_cast<int>(len),
                              static_cast<int>(CompressChunkSize));
  // Covers both negative codes and short blocks. Even when wanted is 4096, the block has to decode
  // to the full 8192 bytes.
  if (n != static_cast<int>(CompressChunkSize)) return kShort;
  return static_cast<int>(wanted);
}

// ---- zlib

int ZLIBCompressor::Compress(const void* in, uint32_t inLen, const struct iovec* outv, int nvec,
                             uint16_t* outLen, uint32_t* check, CompressionScratch* scratch) {
  ZlibScratch* zs = ResetZlibArena(scratch);
  char* staging = ZlibStaging(scratch);
  z_stream s;
  memset(&s, 0, sizeof s);
  // These hooks make zlib take its memory from the scratch arena, so they must be set before the
  // init call.
  s.zalloc = &ZlibScratch::ZAlloc;
  s.zfree = &ZlibScratch::ZFree;
  s.opaque = zs;
  // A window of 2^13 bytes spans a whole 8192-byte chunk.
  int rc = deflateInit2(&s, 6, Z_DEFLATED, 13, 6, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return rc;
  s.next_in = static_cast<Bytef*>(const_cast<void*>(in));
  s.avail_in = inLen;
  s.next_out = reinterpret_cast<Bytef*>(staging);
  s.avail_out = static_cast<uInt>(kZlibStagingBytes);
  rc = deflate(&s, Z_FINISH);
  if (rc != Z_STREAM_END) {
    deflateEnd(&s);
    // Z_OK here means that the output room ran out. It is 0, which callers would read as success,
    // so it is replaced.
    return rc == Z_OK ? Z_BUF_ERROR : rc;
  }
  size_t len = s.total_out;
  rc = deflateEnd(&s);
  if (rc != Z_OK) return rc;
  assert(zs->Balanced());
  if (len > CompressionLimit(inLen)) return kTooBig;
  if (!CopyToPieces(staging, len, outv, nvec)) return kTooBig;
  StoreResult(outLen, check, staging, len);
  return 0;
}

int ZLIBCompressor::Uncompress(const struct iovec* inv, int nvec, void* out, uint32_t wanted,
                               CompressionScratch* scratch) {
  const char* src;
  size_t len;
  // Gathering before the arena reset is fine because the staging area lies behind the arena, where
  // neither the reset nor zlib's allocations reach.
  GatherInput(inv, nvec, ZlibStaging(scratch), &src, &len);
  if (len > UINT_MAX) return Z_DATA_ERROR;
  ZlibScratch* zs = ResetZlibArena(scratch);
  z_stream s;
  memset(&s, 0, sizeof s);
  s.zalloc = &ZlibScratch::ZAlloc;
  s.zfree = &ZlibScratch::ZFree;
  s.opaque = zs;
  int rc = inflateInit(&s);
  if (rc != Z_OK) return rc;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(src));
  s.avail_in = static_cast<uInt>(len);
  s.next_out = static_cast<Bytef*>(out);
  s.avail_out = CompressChunkSize;
  rc = inflate(&s, Z_FINISH);
  if (rc == Z_STREAM_END) {
    uLong produced = s.total_out;
    int e = inflateEnd(&s);
    if (e != Z_OK) return e;
    // A stream may end properly and still hold too few bytes: 4000 produced for 4096 wanted is an
    // error.
    if (produced < wanted) return kShort;
    assert(zs->Balanced());
    return static_cast<int>(wanted);
  }
  bool consumed = s.avail_in == 0;
  inflateEnd(&s);
  // Z_NEED_DICT is positive and would pass for a length. Z_BUF_ERROR with all input used means the
  // stream was cut off; with input left over, the output was full and the code is returned as it
  // is.
  if (rc == Z_NEED_DICT || (rc == Z_BUF_ERROR && consumed)) return Z_DATA_ERROR;
  // No result of an unfinished stream may look like a length.
  return rc < 0 ? rc : Z_DATA_ERROR;
}

// ---- entry points

namespace {
// Compares the whole number, not its low 8 bits, so 257 gives null rather than LZF.
BaseCompressor* CompressorOf(uint32_t type) {
  switch (type) {
    case CompressionType::Default:
    case CompressionType::Lzf:
      return &g_LzfCompressor;
    case CompressionType::Lz4:
      return &g_Lz4Compressor;
    case CompressionType::Zlib:
      return &g_ZlibCompressor;
    default:
      return nullptr;
  }
}
}  // namespace

int Compress(uint32_t type, const void* in, uint32_t inLen, const struct iovec* outv, int nvec,
             uint16_t* outLen, uint32_t* check, CompressionScratch* scratch) {
  BaseCompressor* c = CompressorOf(type);
  // Tested before the scratch is fetched, so a bad type never allocates a block.
  if (c == nullptr) return kBadType;
  if (scratch == nullptr) scratch = GetCompressionScratch();
  if (scratch == nullptr) return kNoMemory;
  return c->Compress(in, inLen, outv, nvec, outLen, check, scratch);
}

int Uncompress(uint32_t type, const struct iovec* inv, int nvec, void* out, uint32_t wanted,
               CompressionScratch* scratch) {
  // GatherInput reads the first piece without looking at the count.
  assert(nvec >= 1);
  // An empty first piece (a zero length in a peer's descriptor) is damaged
  // input like any other: each compressor reports it with its own code.
  BaseCompressor* c = CompressorOf(type);
  if (c == nullptr) return kBadType;
  if (scratch == nullptr) scratch = GetCompressionScratch();
  if (scratch == nullptr) return kNoMemory;
  return c->Uncompress(inv, nvec, out, wanted, scratch);
}

}  // namespace fs
}  // namespace vorn
