/*
 * Holds the stateless decisions for building write requests. ClusterMayJoin is asked before a
 * cluster is added and SendAfterCluster once it has been, while ClusterCompressed settles
 * compression from the cluster's start offset.
 */
#include "fs/proto/write_decisions.h"

#include "fs/proto/file_pieces.h"

namespace vorn {
namespace fs {

bool ClusterMayJoin(const OpenWrite& w, const ChunkFid& fid, uint64_t objectOffset,
                    uint32_t clusterLength) {
  // The payload size alone marks a request as empty; its other fields are then not looked at.
  if (w.wireBytes == 0) return true;
  if (w.fid != fid) return false;
  uint64_t end = w.objectOffset + w.count;
  if (objectOffset != end) return false;
  if (end % kDataPageBytes != 0) return false;
  // With 65536 bytes present, a further cluster of at most 65536 sent uncompressed reaches 131072,
  // exactly kMaxWirePayload.
  if (w.wireBytes > kAggregatePayloadLimit) return false;
  if (w.pieces + kPiecesPerCluster > kMaxWirePieces) return false;
  // Added in 64 bits so that the sum cannot wrap and pass the limit.
  if (static_cast<uint64_t>(w.count) + clusterLength > kMaxWriteCount) return false;
  return true;
}

bool SendAfterCluster(bool morePieceBytesFollow, bool aggregateWrites, uint32_t wireBytes) {
  if (morePieceBytesFollow) return false;
  return !(aggregateWrites && wireBytes <= kAggregatePayloadLimit);
}

bool ClusterCompressed(bool fileCompress, uint64_t clusterObjectOffset) {
  return fileCompress && clusterObjectOffset >= kPrimaryRegionBytes;
}

bool ClusterCompressed(bool fileCompress, uint64_t clusterObjectOffset, bool override,
                       bool overrideCompress) {
  if (override) return overrideCompress;
  return ClusterCompressed(fileCompress, clusterObjectOffset);
}

}  // namespace fs
}  // namespace vorn
