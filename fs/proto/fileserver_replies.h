// Checks and decisions on file-server replies. A reply is parsed by the RPC
// layer, but its counts, lengths, names and fids come from the peer: these
// helpers decide whether a reply with status 0 can be used as it stands, so
// that no caller indexes, copies or loops on what a server merely claims.
// Each check returns 0 for a usable reply or an errno-style code (EIO for a
// reply that breaks the protocol) and never touches the reply.
//
// All functions are pure and may run on any thread; the caller owns the
// messages. Call them after the reply's own status has been handled.
#ifndef VORN_FS_PROTO_FILESERVER_REPLIES_H_
#define VORN_FS_PROTO_FILESERVER_REPLIES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "fs/common/errors.h"
#include "fs/proto/fileserver.pb.h"

namespace vorn {
namespace fs {

// --- Reads ------------------------------------------------------------------

// Checks the block list of a status-0 ReadFileResponse for a piece of `count`
// bytes at `objectOffset`, before any data are placed. `localRequest` tells
// whether the request named shared-memory pages; `bulkBytes` is the length of
// the bulk data that follow the reply. Returns EIO unless:
//  - the reply's count is at most the piece's count;
//  - there are no more blocks than pages in the piece;
//  - each plain block fits the piece's part of its page (the first block
//    starts at the offset's position in its page, later ones at 0), and each
//    compressed block holds 1 to 8192 bytes of a known compression type;
//  - the blocks deliver at least `count` file bytes (a compressed block
//    stands for the piece's part of its page);
//  - the bulk data are exactly the blocks' bytes: their sum, or for an
//    encrypted payload (`key` present, not empty) `encrypted_length`, which
//    must be that sum plus 32 (0 for no bytes); none for a reply that left
//    the data in shared memory (is_remote false on a local request).
int CheckReadReply(const ReadFileResponse& resp, uint64_t objectOffset, uint32_t count,
                   bool localRequest, uint64_t bulkBytes);

// The bytes of the piece that a reply accepted by CheckReadReply may return:
// its count, but no more than its blocks fill from the piece's start without
// a gap. Block i lands at the start of the piece's page i, so a plain block
// shorter than its part of the page leaves the rest of that page unwritten
// and the bytes returned end with it, whatever later blocks hold. A
// compressed block fills its part of the page.
uint32_t ReadReplyContiguousBytes(const ReadFileResponse& resp, uint64_t objectOffset,
                                  uint32_t count);

// --- Fids -------------------------------------------------------------------

// A status-0 reply that hands back a fid to replace or fill the caller's
// (GetRootResponse, CreateDanglingWithTimeoutResponse) must carry one with a
// container: returns EINVAL when it is absent or its cid is 0, as for a mkdir
// reply without a fid, so the caller's fid stays untouched.
int CheckReturnedFid(bool hasFid, const FidMsg& fid);

// --- Path walks -------------------------------------------------------------

// Checks a PathWalkPlusResponse of status 0, or of status 2 with WalkNoEntry,
// for a request of `componentsSent` components. Returns:
//  - EIO when it holds more results than components were sent;
//  - EINVAL for status 0 with WalkNoEntry;
//  - EIO for status 0 with no result at all (nothing to continue from), and
//    for WalkDone with fewer results than components (the target is missing).
int CheckWalkReply(const PathWalkPlusResponse& resp, size_t componentsSent);

// Splits a path into the components of a PathWalkPlusRequest: at "/", empty
// components dropped, a single "." when nothing is left ("", "///", "a//b/"
// give ["."], ["."], ["a", "b"]).
std::vector<std::string> SplitPathComponents(const std::string& path);

// --- Key-value scans --------------------------------------------------------

// True when a KvstoreScanResponse (status 0 or 28) moves a scan on from the
// request it answers: it has no more to give, or it names a continuation key
// that sorts after the last key it returned and after the request's start
// key. A reply that has more but no key, or a key that does not move
// forward, could lead the scan back to a request it already made. Keys
// compare as keys of one store: numbers as numbers, byte strings bytewise;
// keys that name different key types or carry different value fields do not
// compare (never after); a key without a key type matches any.
bool KvScanReplyAdvances(const KvstoreScanResponse& resp, const KvstoreScanRequest& sent);

// Converts a container size in units of 8192 bytes into bytes. Returns EIO
// when the product does not fit 64 bits, else 0 and the bytes in `*bytes`.
int ContainerBlocksToBytes(uint64_t blocks, uint64_t* bytes);

// --- Snapshots --------------------------------------------------------------

// Fills the option of a SnapVolumeV2Request: field 4 always carries it, and
// field 10 is set to false exactly when the option is true.
void SetSnapshotOption(SnapVolumeV2Request* req, bool option);

// Recognises an earlier attempt of one snapshot create from the replies it
// gets. One object per create operation; not shared between threads.
//
// A reply of status 17 names an existing snapshot of the same name. When its
// verifier is the one this operation sent and its creation completed, the
// earlier attempt succeeded (result 0); when it is still incomplete, the
// caller removes the snapshot at the CLDB and sends the request again. Other
// snapshots, and replies without a verifier, give 17. The remove-and-resend
// round is repeated at most kMaxRemoveRounds times: a server that keeps
// answering with the incomplete snapshot ends the operation with 17.
class SnapshotCreateCheck {
 public:
  static constexpr int kMaxRemoveRounds = 3;

  struct Step {
    bool removeAndResend;  // remove `snapshotId` at the CLDB, then resend
    int result;            // the operation's result when not
    int32_t snapshotId;
  };

  explicit SnapshotCreateCheck(uint64_t verifier) : verifier_(verifier) {}
  SnapshotCreateCheck(const SnapshotCreateCheck&) = delete;
  SnapshotCreateCheck& operator=(const SnapshotCreateCheck&) = delete;

  // Decides on a SnapVolumeResponse: any status but 17 is the result.
  Step OnReply(const SnapVolumeResponse& resp);

  // Decides on the result of the CLDB's removal of the incomplete snapshot:
  // returns true when the request is to be sent again (removed, or already
  // gone: 0 or 2); false when the operation fails with 17.
  static bool ResendAfterRemove(int removeStatus) {
    return removeStatus == 0 || removeStatus == ErrNoEntry;
  }

 private:
  uint64_t verifier_;
  int rounds_ = 0;
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_PROTO_FILESERVER_REPLIES_H_
