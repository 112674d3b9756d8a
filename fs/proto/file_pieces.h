// Addressing of file data on the file servers, and the cutting of a byte
// range of a file into the pieces that one read, write or advice request
// each covers.
//
// The first 64 KiB of a file (offsets 0 to 65535) belong to the file's
// primary fid, at the file offset itself. In a file of chunk size C > 0 every
// later byte at offset o lies in chunk o / C, an object with a fid of its own,
// at offset o mod C inside it. A file of chunk size 0 is addressed to its
// primary fid throughout. A piece never leaves one object.
#ifndef VORN_FS_PROTO_FILE_PIECES_H_
#define VORN_FS_PROTO_FILE_PIECES_H_

#include <cstdint>
#include <vector>

namespace vorn {
namespace fs {

constexpr uint64_t kPrimaryRegionBytes = 65536;  // held by the primary fid
constexpr uint64_t kDataPageBytes = 8192;        // one block of data
constexpr uint64_t kClusterBytes = 65536;        // unit of buffered writes

// One piece of a range: where it lies in the file and in its object.
struct FilePiece {
  uint64_t fileOffset;    // offset of the piece's first byte in the file
  uint64_t length;        // bytes of the piece (never 0)
  bool primary;           // addressed to the primary fid
  uint64_t chunkIndex;    // the chunk, when not primary (0 otherwise)
  uint64_t objectOffset;  // offset inside the object the request names
};

// Returns the piece that starts at `offset`, with at most `remaining` bytes,
// in a file of chunk size `chunkSize`. `remaining` must be above 0 and
// offset + remaining must not overflow (the callers check ranges first).
// Pure.
FilePiece PieceAt(uint64_t offset, uint64_t remaining, uint64_t chunkSize);

// Cuts [offset, offset + length) into its pieces, in file order. Returns an
// empty list for length 0 or for a range that overflows 64 bits. Pure.
std::vector<FilePiece> CutRange(uint64_t offset, uint64_t length, uint64_t chunkSize);

// The range an advice covers in a file of size `fileSize`: [start, end) with
// end = offset + length, or the file size for length 0, and never beyond the
// file size; a start beyond the end is moved to the end (nothing to send).
struct AdviceRange {
  uint64_t start;
  uint64_t end;
};
AdviceRange ClampAdviceRange(uint64_t offset, uint64_t length, uint64_t fileSize);

// Returns the number of 8 KiB file pages that [offset, offset + length)
// touches: 0 for length 0. Pure.
constexpr uint64_t PagesSpanned(uint64_t offset, uint64_t length) {
  return length == 0 ? 0 : ((offset + length - 1) >> 13) - (offset >> 13) + 1;
}

// Returns the position of `offset` inside its 8 KiB page. Pure.
constexpr uint64_t PageOffset(uint64_t offset) { return offset & (kDataPageBytes - 1); }

// Returns the length of the write cluster that starts at `objectOffset` of a
// piece with `remainingInPiece` bytes left: 65536 from a 64 KiB-aligned
// offset, else up to the next 64 KiB boundary, never past the piece. Pure.
uint64_t ClusterLength(uint64_t objectOffset, uint64_t remainingInPiece);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_PROTO_FILE_PIECES_H_
