// The rules that shape a buffered file write into WriteFileRequests: which
// clusters may join an open request (write aggregation), when an open
// request must be sent, which blocks are compressed, and the compression type
// that a request names.
#ifndef VORN_FS_PROTO_WRITE_DECISIONS_H_
#define VORN_FS_PROTO_WRITE_DECISIONS_H_

#include <cstdint>

namespace vorn {
namespace fs {

// Limits of one write request.
constexpr uint32_t kMaxWriteCount = 524288;         // file bytes covered
constexpr uint32_t kMaxWirePayload = 131072;        // payload bytes (16 pages)
constexpr uint32_t kMaxWirePieces = 64;             // payload pieces (iovecs)
constexpr uint32_t kAggregatePayloadLimit = 65536;  // payload that may still grow
constexpr uint32_t kPiecesPerCluster = 16;          // room a new cluster needs

// The fid a request is addressed to, as plain numbers.
struct ChunkFid {
  uint32_t cid;
  uint32_t cinum;
  uint32_t uniq;
  bool operator==(const ChunkFid& o) const {
    return cid == o.cid && cinum == o.cinum && uniq == o.uniq;
  }
  bool operator!=(const ChunkFid& o) const { return !(*this == o); }
};

// What an open (not yet sent) write request holds so far.
struct OpenWrite {
  ChunkFid fid;
  uint64_t objectOffset;  // WriteFileRequest.offset
  uint32_t count;         // WriteFileRequest.count
  uint32_t wireBytes;     // payload bytes (sum of the blocks' sent lengths)
  uint32_t pieces;        // payload pieces used
};

// Returns true when a cluster of `clusterLength` bytes (at most 65536) at
// `objectOffset` of `fid` may join the open request `w`: an empty request
// takes any cluster; otherwise the cluster must be for the same fid, begin
// where the request ends, the request must end on an 8 KiB boundary, its
// payload must not exceed 65536 bytes, it must have room for 16 more pieces,
// and its count must stay within 524288. Otherwise the open request is sent
// first. Pure.
bool ClusterMayJoin(const OpenWrite& w, const ChunkFid& fid, uint64_t objectOffset,
                    uint32_t clusterLength);

// Returns true when the request must be sent once a cluster has been added:
// never while more bytes of the same piece follow; after the last cluster of
// a piece, unless write aggregation is on and the payload is at most 65536
// bytes (the request then stays open for the next write). Pure.
bool SendAfterCluster(bool morePieceBytesFollow, bool aggregateWrites, uint32_t wireBytes);

// Returns true when the blocks of a cluster at `clusterObjectOffset` may be
// compressed: the file's attributes ask for compression and the cluster does
// not begin below offset 65536 of its object. A caller that imposes its own
// choice (the table bulk loader) passes it as `override`, which replaces both
// conditions. Pure.
bool ClusterCompressed(bool fileCompress, uint64_t clusterObjectOffset);
bool ClusterCompressed(bool fileCompress, uint64_t clusterObjectOffset, bool override,
                       bool overrideCompress);

// Returns true when a block of a compressed cluster is compressed: it is a
// whole aligned 8 KiB block (its object offset and its length are both
// multiples of 8192, the length not 0). Pure.
constexpr bool BlockCompressed(bool clusterCompressed, uint64_t blockObjectOffset,
                               uint32_t blockLength) {
  return clusterCompressed && blockLength == 8192 && (blockObjectOffset & 8191) == 0;
}

// Returns WriteFileRequest.compression_type: the file's compression type when
// it is 1, 2 or 3 and the newer data procedures are in use, 1 otherwise. Pure.
constexpr uint32_t RequestCompressionType(uint32_t fileCompressionType, bool newerProcs) {
  return (newerProcs && fileCompressionType >= 1 && fileCompressionType <= 3) ? fileCompressionType
                                                                              : 1;
}

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_PROTO_WRITE_DECISIONS_H_
