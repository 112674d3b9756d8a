// The bytes of one read or write call of the C API or the Java natives: the
// call's range cut into pieces of at most one request each, the flush that
// lets a read see the file's own buffered writes, and the walk over the
// pieces in which a range's data lie (for block locations).
//
// The pieces of one read are in flight together: up to kMaxPiecesInFlight
// of them run at once, on the calling thread and on helper threads of a
// small process-wide pool, each sending the same ReadRPC it would have sent
// alone. A helper sends as the calling thread's user. The call returns once
// none of its pieces runs any more, so nothing outlives the caller's
// buffers. When no helper is free the calling thread reads the pieces
// itself, one after another.
//
// Writes need none of this: a write piece returns once its bytes are in the
// write buffers, and the flusher threads send buffers in parallel.
//
// Any thread except the RPC thread.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_CORE_TRANSFER_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_CORE_TRANSFER_H_

#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/fidmap.h"
#include "fs/proto/common.pb.h"

namespace vorn {
namespace fs {

class Inode;
class VrnClient;

// The C API moves at most this many bytes per request.
constexpr uint32_t kMaxTransferPiece = 131072;
// Pieces of one read running at once (the calling thread's included).
constexpr int kMaxPiecesInFlight = 8;

// One piece of a transfer: a file range and its vectors, one per 8 KiB
// page of the file the range touches (the read path's rule). The vectors
// are the caller's.
struct TransferPiece {
  uint64_t offset = 0;
  uint32_t length = 0;
  int niov = 0;
  struct iovec* iov = nullptr;
};

// Fills iov[0..niov) with the pieces of `length` bytes of buf for the
// file range from `offset`: the first up to the next 8 KiB boundary of the
// offset, then one per 8 KiB, the last what remains. Stops when the length
// or the vectors are used up; returns the vectors filled.
int FillIov(struct iovec* iov, int niov, void* buf, uint64_t offset, uint64_t length);

// The pieces of a flat buffer holding the file range [offset, offset +
// length): kMaxTransferPiece bytes each, the last what remains. *vectors
// holds their vectors (the pieces point into it; keep it while they are
// used).
std::vector<TransferPiece> CutFlatRange(void* buf, uint64_t offset, uint64_t length,
                                        std::vector<struct iovec>* vectors);

// What a read is of.
struct ReadTarget {
  // An open file held by the caller: its pieces are read through it, after
  // its buffered writes below the end of the range have reached the
  // servers.
  Inode* inode = nullptr;
  // The chunk hint of the caller's handle (may be null): every piece starts
  // from it, and it ends as the last counted piece left it.
  sfid* hint = nullptr;
  // Without an inode: the object `fid` (with `name`, the entry `name` of
  // directory `fid`). Pieces are then read one at a time until one of
  // them opens the file into *opened, and the rest through that inode,
  // together (the caller owns the reference; opened must then be given).
  const FidMsg* fid = nullptr;
  const char* name = nullptr;
  Inode** opened = nullptr;
};

// What a read moved: the bytes of its pieces up to the first piece that
// failed or came back short (that one's bytes included when it was short),
// in the caller's vectors from the first. Bytes of later pieces may have
// landed in their vectors too; they never count.
struct ReadOutcome {
  int64_t bytes = 0;
  uint64_t localBytes = 0;  // bytes read through same-host pages
  bool eof = false;         // a short piece ended the read (end of file)
  int error = 0;            // the failed piece's ReadRPC code (negative), or 0
};

// Reads the pieces (in file order, each following the one before) as the
// target says. readTill is traced by the read path only.
ReadOutcome ReadPieces(VrnClient* client, const ReadTarget& target, const TransferPiece* pieces,
                       int count, uint64_t readTill);

// What a write took: the bytes of its pieces up to the first that the
// client core refused (or, with stopAtShort, took short), and that piece's
// code (negative; 0 when none stopped the write).
struct WriteOutcome {
  int64_t bytes = 0;
  int error = 0;
};

// Writes the pieces in order through the write buffers. With stopAtShort a
// short piece stops the write with ENOMEM when memory stopped it, else the
// file's sticky write error, or -EIO when none is known; without it the
// next piece follows.
WriteOutcome WritePieces(VrnClient* client, Inode* inode, const TransferPiece* pieces, int count,
                         bool stopAtShort);

// --- Block locations.

// One piece of a block-location walk: the file range [offset, offset +
// length) and the offset whose chunk holds its data (lookAt: inside the
// first 64 KiB without usePri, the first chunk's start).
struct BlockPiece {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t lookAt = 0;
};

// The pieces of [start, start + length) of a file of fileSize bytes cut in
// chunkSize chunks: the first 64 KiB a piece of their own with usePri,
// else with the first chunk, then chunk by chunk (one piece when the file
// is not chunked or fits in its first 64 KiB). Without maxPieces (< 0) the
// walk ends with the range; with it, after exactly maxPieces pieces (the
// later ones empty once the range ends). fn gets each piece and its index;
// a result other than 0 ends the walk, and is its result.
int WalkBlockPieces(uint64_t start, uint64_t length, uint64_t chunkSize, uint64_t fileSize,
                    bool usePri, int64_t maxPieces,
                    const std::function<int(int64_t index, const BlockPiece& piece)>& fn);

// Where the chunk holding `offset` of an open file lies: its fid and the
// servers of its container (none for a hole), and its master's host name
// and port when known (empty name: unknown). 0, or the fid look-up's or the container look-up's
// error.
struct BlockLocation {
  FidMsg fid;
  std::vector<std::string> hosts;
  std::vector<uint16_t> ports;
  std::string master;
  uint16_t masterPort = 0;
};
int LocateBlock(VrnClient* client, Inode* inode, uint64_t offset, BlockLocation* loc);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_CORE_TRANSFER_H_
