/*
 * Cuts byte ranges of a file into per-object pieces, and limits advice ranges and write clusters.
 * CutRange calls PieceAt repeatedly, advancing by the length of each piece until nothing is left.
 */
#include "fs/proto/file_pieces.h"

#include <algorithm>
#include <cassert>

namespace vorn {
namespace fs {

FilePiece PieceAt(uint64_t offset, uint64_t remaining, uint64_t chunkSize) {
  assert(remaining > 0);
  FilePiece p{offset, remaining, true, 0, offset};
  if (chunkSize == 0) return p;
  if (offset < kPrimaryRegionBytes) {
    p.length = std::min(kPrimaryRegionBytes - offset, remaining);
    return p;
  }
  p.primary = false;
  p.chunkIndex = offset / chunkSize;
  p.objectOffset = offset % chunkSize;
  // With chunks of 67584 bytes, offset 65536 is chunk 0 at object offset 65536; 2048 bytes remain
  // there, so a remainder of 1464 fits whole.
  p.length = std::min(chunkSize - p.objectOffset, remaining);
  return p;
}

std::vector<FilePiece> CutRange(uint64_t offset, uint64_t length, uint64_t chunkSize) {
  std::vector<FilePiece> pieces;
  if (length == 0 || offset + length < offset) return pieces;
  while (length > 0) {
    FilePiece p = PieceAt(offset, length, chunkSize);
    pieces.push_back(p);
    // A piece has at least one byte, so the loop ends.
    offset += p.length;
    length -= p.length;
  }
  return pieces;
}

AdviceRange ClampAdviceRange(uint64_t offset, uint64_t length, uint64_t fileSize) {
  uint64_t end = fileSize;
  // An offset + length that overflows lies beyond any file size anyway.
  if (length != 0 && offset + length >= offset) end = std::min(offset + length, fileSize);
  return AdviceRange{std::min(offset, end), end};
}

uint64_t ClusterLength(uint64_t objectOffset, uint64_t remainingInPiece) {
  // The mask needs a power-of-two cluster size; from 8292 the boundary is 57244 bytes away.
  uint64_t toBoundary = kClusterBytes - (objectOffset & (kClusterBytes - 1));
  return std::min(toBoundary, remainingInPiece);
}

}  // namespace fs
}  // namespace vorn
