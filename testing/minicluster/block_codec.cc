/*
 * Turns file bytes into the block payloads of reads and writes and back, with a checksum for each
 * block as it is sent. The encoders cut the data at page ends from the object offset, try
 * CompressBlock on whole aligned pages and fall back to plain bytes. The decoders take the blocks
 * in order, compare the checksum first, then expand or append. Blocks carry no position of their
 * own, so both sides derive it from the offset plus the file bytes already covered. No state is
 * kept between calls.
 */
#include "testing/minicluster/block_codec.h"

#include <lz4.h>
#include <lzf.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "fs/proto/block_checksum.h"
#include "testing/minicluster/types.h"

namespace vorn {
namespace minicluster {

uint32_t ChecksumAt(const void* data, size_t len, uint64_t pos) {
  // The sum at lane L is the lane-0 sum rotated by L bytes: each byte moves
  // L lanes up, the top lane wrapping to the bottom.
  uint32_t sum = fs::BlockChecksum(data, 0, len);
  unsigned lane = static_cast<unsigned>(pos & 3);
  // Lane 0 has to leave here: the right shift below would be by 32, which is undefined for a
  // 32-bit value. For "abc" at position 8193 the lane is 1, and 0x00636261 becomes 0x63626100.
  if (lane == 0) return sum;
  return (sum << (8 * lane)) | (sum >> (32 - 8 * lane));
}

bool CompressBlock(uint32_t type, const void* page, std::string* out) {
  return CompressBytes(type, page, kBlockSize, out);
}

bool CompressBytes(uint32_t type, const void* page, size_t len, std::string* out) {
  if (len == 0 || len > kBlockSize) return false;
  // The buffer is a whole page but the codecs are told of one byte less, so a result as long as
  // the page does not fit and ends as n = 0.
  out->assign(kBlockSize, '\0');
  size_t n = 0;
  switch (type) {
    case 0:
    case 1:
      n = lzf_compress(page, static_cast<unsigned>(len), &(*out)[0], kBlockSize - 1);
      break;
    case 2: {
      int r = LZ4_compress_default(static_cast<const char*>(page), &(*out)[0],
                                   static_cast<int>(len), kBlockSize - 1);
      n = r > 0 ? static_cast<size_t>(r) : 0;
      break;
    }
    case 3: {
      // The parameters the library's own zlib compressor uses.
      z_stream zs;
      std::memset(&zs, 0, sizeof(zs));
      // 13 window bits give a window of 8192 bytes, exactly one page.
      if (deflateInit2(&zs, 6, Z_DEFLATED, 13, 6, Z_DEFAULT_STRATEGY) != Z_OK) return false;
      zs.next_in = static_cast<Bytef*>(const_cast<void*>(page));
      zs.avail_in = static_cast<uInt>(len);
      zs.next_out = reinterpret_cast<Bytef*>(&(*out)[0]);
      zs.avail_out = kBlockSize - 1;
      int r = deflate(&zs, Z_FINISH);
      // The single deflate call must finish the stream. If the output runs out first it returns
      // another code, and n = 0 marks the failure; deflateEnd frees the state either way.
      n = r == Z_STREAM_END ? zs.total_out : 0;
      deflateEnd(&zs);
      break;
    }
    default:
      return false;
  }
  // On this failure *out is still page-sized scratch, so its content counts only after a true
  // return.
  if (n == 0 || n >= kBlockSize) return false;
  out->resize(n);
  return true;
}

bool ExpandBlock(uint32_t type, const void* data, size_t len, std::string* page) {
  // One spare byte: a block that would expand past a page is caught, not cut.
  page->assign(kBlockSize + 1, '\0');
  size_t n = 0;
  switch (type) {
    case 0:
    case 1:
      n = lzf_decompress(data, len, &(*page)[0], kBlockSize + 1);
      break;
    case 2: {
      int r = LZ4_decompress_safe(static_cast<const char*>(data), &(*page)[0],
                                  static_cast<int>(len), kBlockSize + 1);
      n = r > 0 ? static_cast<size_t>(r) : 0;
      break;
    }
    case 3: {
      z_stream zs;
      std::memset(&zs, 0, sizeof(zs));
      // inflateInit uses the largest window, so it also reads streams made with the 13 bits above.
      if (inflateInit(&zs) != Z_OK) return false;
      zs.next_in = static_cast<Bytef*>(const_cast<void*>(data));
      zs.avail_in = static_cast<uInt>(len);
      zs.next_out = reinterpret_cast<Bytef*>(&(*page)[0]);
      zs.avail_out = kBlockSize + 1;
      // Truncated input does not reach Z_STREAM_END, nor does a stream that needs more than 8193
      // bytes; both end as n = 0.
      int r = inflate(&zs, Z_FINISH);
      n = r == Z_STREAM_END ? zs.total_out : 0;
      inflateEnd(&zs);
      break;
    }
    default:
      return false;
  }
  // Refuses short results as well as the 8193 bytes that the spare byte lets through.
  if (n != kBlockSize) return false;
  page->resize(kBlockSize);
  return true;
}

int DecodeWritePayload(const fs::WriteFileRequest& req, const std::string& payload,
                       std::string* plain) {
  plain->clear();
  // Tested before the reserve below, so a request's count can ask for at most 524288 bytes.
  if (req.count() > kMaxWriteCount) return kInval;
  // The layout first: the blocks must cover the payload exactly.
  uint64_t total = 0;
  for (const auto& b : req.block_info()) total += b.len();
  if (total != payload.size()) return kInval;
  // Grown block by block, the bytes would be copied again at each doubling.
  plain->reserve(req.count());
  const uint32_t type = req.compression_type();
  uint64_t pos = req.offset();  // object offset of the next plain byte
  size_t at = 0;                // next payload byte
  std::string page;
  for (const auto& b : req.block_info()) {
    const size_t len = b.len();
    // at never passes the payload's size, so the subtraction cannot wrap.
    if (len == 0 || len > kBlockSize || len > payload.size() - at) return kInval;
    const char* bytes = payload.data() + at;
    const uint64_t in_page = pos % kBlockSize;
    if (b.compressed()) {
      // A compressed block stands for a whole page and so has to start on a page boundary.
      if (in_page != 0) return kInval;
      // The sum covers the bytes as sent. Comparing it first tells damaged bytes (kCrcMismatch)
      // from intact ones that do not expand with the request's type (kIo).
      if (ChecksumAt(bytes, len, 0) != b.crc()) return kCrcMismatch;
      if (!ExpandBlock(type, bytes, len, &page)) return kIo;
      plain->append(page);
      pos += kBlockSize;
    } else {
      // At offset 8000 the page has 192 bytes left: a block of 192 fits, one of 300 is refused.
      if (len > kBlockSize - in_page) return kInval;
      if (ChecksumAt(bytes, len, in_page) != b.crc()) return kCrcMismatch;
      plain->append(bytes, len);
      pos += len;
    }
    at += len;
    // A few compressed bytes can add 8192 plain ones, so the limit is tested after each block;
    // *plain passes it by one page at most.
    if (plain->size() > kMaxWriteCount) return kInval;
  }
  // Only now is the expanded size known and can be held against count. On a failure *plain keeps
  // the blocks decoded so far.
  if (at != payload.size() || plain->size() != req.count()) return kInval;
  return kOk;
}

namespace {

// The blocks of a read reply; with no payload (plain encodings only) just
// their descriptors.
void EncodeReadBlocks(const std::string& data, uint64_t offset, const ReadEncoding& enc,
                      fs::ReadFileResponse* resp, std::string* payload) {
  resp->clear_block_info();
  if (payload != nullptr) {
    payload->clear();
    // Blocks are stored plain or smaller: room for all of them at once, so
    // that appending never moves what is already there.
    payload->reserve(data.size());
  }
  size_t at = 0;
  std::string packed;
  while (at < data.size()) {
    const uint64_t in_page = (offset + at) % kBlockSize;
    // 16384 bytes read at offset 100 become blocks of 8092, 8192 and 100 bytes.
    const size_t len = std::min(data.size() - at, static_cast<size_t>(kBlockSize - in_page));
    fs::ReadResponseBlockInfo* b = resp->add_block_info();
    const char* bytes = data.data() + at;
    // A partial head or tail goes plain even with compress set, because a compressed block has to
    // decode to a whole page. CompressBlock stands last so that no page is compressed for a type
    // the reader cannot decode.
    if (enc.compress && in_page == 0 && len == kBlockSize && enc.compression_type <= enc.max_type &&
        CompressBlock(enc.compression_type, bytes, &packed)) {
      b->set_len(static_cast<uint32_t>(packed.size()));
      b->set_crc(ChecksumAt(packed.data(), packed.size(), 0));
      b->set_compressed(true);
      // Types 0 and 1 share the LZF codec. The reply names 1, which is also what DecodeReadPayload
      // assumes when the type is absent.
      b->set_compression_type(enc.compression_type == 0 ? 1 : enc.compression_type);
      // Needs no null test: the null payload is passed only when enc.compress is off, which rules
      // this branch out.
      payload->append(packed);
    } else {
      b->set_len(static_cast<uint32_t>(len));
      b->set_crc(ChecksumAt(bytes, len, in_page));
      if (payload != nullptr) payload->append(bytes, len);
    }
    at += len;
  }
}

}  // namespace

void EncodeReadPayload(const std::string& data, uint64_t offset, const ReadEncoding& enc,
                       fs::ReadFileResponse* resp, std::string* payload) {
  EncodeReadBlocks(data, offset, enc, resp, payload);
}

void EncodeReadPayloadFrom(std::string* data, uint64_t offset, const ReadEncoding& enc,
                           fs::ReadFileResponse* resp, std::string* payload) {
  if (enc.compress) {
    EncodeReadBlocks(*data, offset, enc, resp, payload);
    return;
  }
  // The checksums are taken from *data, so the descriptors must be built before the swap gives the
  // bytes away.
  EncodeReadBlocks(*data, offset, enc, resp, nullptr);
  payload->swap(*data);
  data->clear();
}

void EncodeWritePayload(const std::string& data, uint64_t offset, bool compress, uint32_t type,
                        fs::WriteFileRequest* req, std::string* payload) {
  req->clear_block_info();
  req->set_offset(offset);
  req->set_count(static_cast<uint32_t>(data.size()));
  req->set_compression_type(type);
  payload->clear();
  payload->reserve(data.size());
  size_t at = 0;
  std::string packed;
  while (at < data.size()) {
    const uint64_t in_page = (offset + at) % kBlockSize;
    const size_t len = std::min(data.size() - at, static_cast<size_t>(kBlockSize - in_page));
    fs::WriteRequestBlockInfo* b = req->add_block_info();
    const char* bytes = data.data() + at;
    // One type in the request serves all its blocks; a block only says whether it is compressed. A
    // page that does not shrink goes plain under the same type.
    if (compress && in_page == 0 && len == kBlockSize && CompressBlock(type, bytes, &packed)) {
      b->set_len(static_cast<uint32_t>(packed.size()));
      b->set_compressed(true);
      b->set_crc(ChecksumAt(packed.data(), packed.size(), 0));
      payload->append(packed);
    } else {
      b->set_len(static_cast<uint32_t>(len));
      b->set_compressed(false);
      b->set_crc(ChecksumAt(bytes, len, in_page));
      payload->append(bytes, len);
    }
    at += len;
  }
}

int DecodeReadPayload(const fs::ReadFileResponse& resp, uint64_t offset, const std::string& payload,
                      std::string* data) {
  data->clear();
  // The reply's count, but never more than its blocks can expand to: room
  // for all of them at once, as the encoders have.
  data->reserve(std::min<uint64_t>(resp.count(), static_cast<uint64_t>(resp.block_info_size()) *
                                                     kBlockSize));
  size_t at = 0;
  std::string page;
  for (const auto& b : resp.block_info()) {
    const size_t len = b.len();
    if (len > payload.size() - at) return kIo;
    const char* bytes = payload.data() + at;
    // Counted in decoded bytes, not payload bytes: a compressed block moves the file position by
    // 8192 but the payload by its len.
    const uint64_t in_page = (offset + data->size()) % kBlockSize;
    if (b.compressed()) {
      if (ChecksumAt(bytes, len, 0) != b.crc()) return kCrcMismatch;
      uint32_t type = b.has_compression_type() ? b.compression_type() : 1;
      if (in_page != 0 || !ExpandBlock(type, bytes, len, &page)) return kIo;
      data->append(page);
    } else {
      if (ChecksumAt(bytes, len, in_page) != b.crc()) return kCrcMismatch;
      data->append(bytes, len);
    }
    at += len;
  }
  // Payload bytes left over after the last block make the reply invalid. The reply's count is not
  // compared; it only sizes the reserve.
  return at == payload.size() ? kOk : kIo;
}

}  // namespace minicluster
}  // namespace vorn
