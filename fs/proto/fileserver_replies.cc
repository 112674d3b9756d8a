/*
 * Compares what a parsed reply claims with the request it answers and turns a mismatch into an
 * error code or a refusal. The two read functions cut a piece into the same page-sized rooms, so
 * the second can rely on bounds the first has established. Snapshot creation is the one part with
 * state: its round counter carries over from one reply to the next.
 */
#include "fs/proto/fileserver_replies.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "fs/common/errors.h"
#include "fs/proto/file_pieces.h"

namespace vorn {
namespace fs {

namespace {

constexpr uint32_t kPayloadKeyOverhead = 32;  // IV and tag of an encrypted payload
constexpr uint32_t kMaxKnownCompression = 3;  // zlib

}  // namespace

int CheckReadReply(const ReadFileResponse& resp, uint64_t objectOffset, uint32_t count,
                   bool localRequest, uint64_t bulkBytes) {
  if (resp.count() > count) return ErrIo;
  uint64_t pages = PagesSpanned(objectOffset, count);
  // The loop alone would not stop extra blocks: once pieceLeft is 0 the room is 0, and empty plain
  // blocks or compressed ones would still pass.
  if (static_cast<uint64_t>(resp.block_info_size()) > pages) return ErrIo;

  uint64_t sent = 0;     // bytes of the blocks as they travel
  uint64_t covered = 0;  // file bytes the blocks deliver
  uint64_t pieceLeft = count;
  for (int i = 0; i < resp.block_info_size(); ++i) {
    const ReadResponseBlockInfo& b = resp.block_info(i);
    uint64_t pos = i == 0 ? PageOffset(objectOffset) : 0;
    // For offset 4096 and count 20480 the rooms are 4096, 8192 and 8192.
    uint64_t room = std::min<uint64_t>(kDataPageBytes - pos, pieceLeft);
    if (b.compressed()) {
      if (b.len() == 0 || b.len() > kDataPageBytes) return ErrIo;
      if (b.has_compression_type() && b.compression_type() > kMaxKnownCompression) return ErrIo;
      covered += room;
    } else {
      if (b.len() > room) return ErrIo;
      covered += b.len();
    }
    sent += b.len();
    // Takes off the room, not b.len(): the next block belongs to the next page even when this one
    // is short.
    pieceLeft -= room;
  }
  if (resp.count() > covered) return ErrIo;

  uint64_t payload = sent;
  if (resp.has_key()) {
    if (resp.key().key().empty()) return ErrIo;
    // 13788 block bytes need an encrypted length of 13820.
    uint64_t want = sent == 0 ? 0 : sent + kPayloadKeyOverhead;
    if (resp.encrypted_length() != want) return ErrIo;
    payload = want;
  }
  uint64_t expected = (localRequest && !resp.is_remote()) ? 0 : payload;
  if (bulkBytes != expected) return ErrIo;
  return 0;
}

uint32_t ReadReplyContiguousBytes(const ReadFileResponse& resp, uint64_t objectOffset,
                                  uint32_t count) {
  uint64_t filled = 0;
  uint64_t pieceLeft = count;
  for (int i = 0; i < resp.block_info_size() && pieceLeft > 0; ++i) {
    const ReadResponseBlockInfo& b = resp.block_info(i);
    uint64_t pos = i == 0 ? PageOffset(objectOffset) : 0;
    uint64_t room = std::min<uint64_t>(kDataPageBytes - pos, pieceLeft);
    uint64_t placed = b.compressed() ? room : std::min<uint64_t>(b.len(), room);
    filled += placed;
    // With offset 0, count 16384 and plain blocks of 1000 and 8192 bytes, CheckReadReply counts
    // 9192 bytes covered, but only the first 1000 are contiguous.
    if (placed < room) break;
    pieceLeft -= room;
  }
  return static_cast<uint32_t>(std::min<uint64_t>(resp.count(), filled));
}

int CheckReturnedFid(bool hasFid, const FidMsg& fid) {
  return (!hasFid || fid.cid() == 0) ? ErrInvalid : 0;
}

int CheckWalkReply(const PathWalkPlusResponse& resp, size_t componentsSent) {
  size_t results = static_cast<size_t>(resp.components_size());
  if (results > componentsSent) return ErrIo;
  // Comes after the size test, so a reply with status 2 is still held to the number of components
  // sent.
  if (resp.status() != 0) return 0;
  if (resp.walk_status() == WalkNoEntry) return ErrInvalid;
  if (results == 0) return ErrIo;
  if (resp.walk_status() == WalkDone && results != componentsSent) return ErrIo;
  return 0;
}

std::vector<std::string> SplitPathComponents(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) out.emplace_back(path, i, j - i);
    // Without a further slash j is the path's size, so i moves past the end and the loop stops.
    i = j + 1;
  }
  if (out.empty()) out.emplace_back(".");
  return out;
}

namespace {

// True when key `a` sorts after key `b` of the same store.
bool KvKeyAfter(const KvStoreKey& a, const KvStoreKey& b) {
  if (a.has_keytype() && b.has_keytype() && a.keytype() != b.keytype()) return false;
  // An absent number would read as its default and compare as if it had been sent, so both keys
  // must carry the same fields. Equal keys fall through to the last line and give false.
  if (a.has_key_u32() != b.has_key_u32() || a.has_key_u64() != b.has_key_u64() ||
      a.has_key_bytes() != b.has_key_bytes())
    return false;
  if (a.key_u32() != b.key_u32()) return a.key_u32() > b.key_u32();
  if (a.key_u64() != b.key_u64()) return a.key_u64() > b.key_u64();
  return a.key_bytes() > b.key_bytes();  // std::string compares bytes as unsigned
}

}  // namespace

bool KvScanReplyAdvances(const KvstoreScanResponse& resp, const KvstoreScanRequest& sent) {
  if (!resp.has_more()) return true;
  // The next request is this one with next_key as its start key: only a key
  // past everything this request reached can never lead back to it.
  if (!resp.has_next_key()) return false;
  const KvStoreKey& next = resp.next_key();
  const int n = resp.kvs_size();
  // An empty reply has no last key, which leaves the start key as the only bound.
  if (n > 0 && !KvKeyAfter(next, resp.kvs(n - 1).key())) return false;
  return !sent.has_start_key() || KvKeyAfter(next, sent.start_key());
}

int ContainerBlocksToBytes(uint64_t blocks, uint64_t* bytes) {
  // The largest count accepted is 2^51 - 1, which gives 2^64 - 8192 bytes. A refusal leaves *bytes
  // unwritten.
  if (blocks > UINT64_MAX / kDataPageBytes) return ErrIo;
  *bytes = blocks * kDataPageBytes;
  return 0;
}

void SetSnapshotOption(SnapVolumeV2Request* req, bool option) {
  req->set_opt_flag_4(option);
  if (option) {
    req->set_opt_flag_10(false);
  } else {
    // Clearing removes a false left by an earlier call on the same request.
    req->clear_opt_flag_10();
  }
}

SnapshotCreateCheck::Step SnapshotCreateCheck::OnReply(const SnapVolumeResponse& resp) {
  if (resp.status() != ErrExists) return Step{false, resp.status(), 0};
  const cldb::SnapshotInfo& info = resp.snapshot_info();
  // The presence test matters: an absent verifier reads as its default, which could equal
  // verifier_.
  if (!resp.has_snapshot_info() || !info.has_verifier() || info.verifier() != verifier_)
    return Step{false, ErrExists, 0};
  if (!info.create_incomplete()) return Step{false, 0, 0};
  // Rounds are counted when a removal is asked for, whether or not it then succeeds. Three
  // matching incomplete replies ask for a removal; the fourth gives ErrExists.
  if (rounds_ >= kMaxRemoveRounds) return Step{false, ErrExists, 0};
  ++rounds_;
  return Step{true, 0, info.snapshot_id()};
}

}  // namespace fs
}  // namespace vorn
