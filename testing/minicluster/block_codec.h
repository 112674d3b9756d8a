// The data blocks of file reads and writes as the file servers see them.
//
// A write request's payload is its blocks' bytes in block order, each
// `len` bytes long. An uncompressed block holds file bytes from its position
// in an 8 KiB page to at most the page's end, and its checksum puts its first
// byte in lane (position mod 4); a compressed block stands for one whole
// page, compressed with the request's type, and is checksummed over the
// compressed bytes from lane 0. A read reply is laid out the same way, one
// block per page the read touches: the first from the read offset to its
// page end, then whole pages, then the tail.
//
// Compression uses the public codecs: liblzf (types 0 and 1), liblz4 (2) and
// zlib (3). Pure functions; any thread.
#ifndef VORN_TESTING_MINICLUSTER_BLOCK_CODEC_H_
#define VORN_TESTING_MINICLUSTER_BLOCK_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "fs/proto/fileserver.pb.h"

namespace vorn {
namespace minicluster {

constexpr size_t kBlockSize = 8192;
// Most file bytes one write request may carry.
constexpr uint32_t kMaxWriteCount = 524288;

// The block checksum of len bytes whose first byte sits at position pos of
// its page (only pos mod 4 matters).
uint32_t ChecksumAt(const void* data, size_t len, uint64_t pos);

// Compresses one 8 KiB page with type (0 to 3) into *out. Returns false when
// the type is unknown or the result would not be shorter than the page.
bool CompressBlock(uint32_t type, const void* page, std::string* out);
// The same for `len` bytes (1 to 8192) of any kind: a fault hands readers a
// compressed block that does not expand to a whole page.
bool CompressBytes(uint32_t type, const void* data, size_t len, std::string* out);
// Expands a compressed block of type into exactly one page. Returns false
// when the type is unknown or the bytes do not expand to exactly 8192 bytes.
bool ExpandBlock(uint32_t type, const void* data, size_t len, std::string* page);

// Turns the payload of a write request into the plain file bytes it covers,
// checking each block's checksum. Returns 0 with *plain set; kCrcMismatch
// (52) when a block's checksum does not match; kIo (5) when a compressed
// block does not expand; kInval (22) when the blocks do not fit the payload,
// the request's count or their pages.
int DecodeWritePayload(const fs::WriteFileRequest& req, const std::string& payload,
                       std::string* plain);

// How a read reply is built.
struct ReadEncoding {
  bool compress = false;          // compress whole, page-aligned pages
  uint32_t compression_type = 2;  // the file's type
  uint32_t max_type = 1;          // the highest type the reader decodes
};

// Fills block_info of *resp and *payload for data read at object offset
// offset. Compression is used for a page only when it makes it shorter and
// the type is not above max_type.
void EncodeReadPayload(const std::string& data, uint64_t offset, const ReadEncoding& enc,
                       fs::ReadFileResponse* resp, std::string* payload);
// The same reply; the payload takes *data's bytes when no page is to be
// compressed (a plain read then moves no bytes), and *data is left empty.
void EncodeReadPayloadFrom(std::string* data, uint64_t offset, const ReadEncoding& enc,
                           fs::ReadFileResponse* resp, std::string* payload);

// Builds the payload of a write request as a client would: blocks cut at
// page boundaries from object offset offset, full aligned pages compressed
// with type when compress is set. Fills block_info, count, offset and
// compression_type of *req. For tests and tools.
void EncodeWritePayload(const std::string& data, uint64_t offset, bool compress, uint32_t type,
                        fs::WriteFileRequest* req, std::string* payload);

// Turns a read reply's payload back into file bytes (the client's side), for
// tests. Returns 0, kCrcMismatch or kIo.
int DecodeReadPayload(const fs::ReadFileResponse& resp, uint64_t offset, const std::string& payload,
                      std::string* data);

}  // namespace minicluster
}  // namespace vorn

#endif  // VORN_TESTING_MINICLUSTER_BLOCK_CODEC_H_
