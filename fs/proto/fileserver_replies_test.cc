/*
 * Checks the functions that judge replies from the file server, by building small replies in
 * memory and comparing the verdicts. Helpers such as ReadReply, Walk and SnapReply turn a short
 * row of arguments into a reply message, so a table can hold one variation per row and name it
 * when it fails. The verdicts are error numbers, with 0 for an acceptable reply, or a flag saying
 * whether a scan moves on. The snapshot tests drive SnapshotCreateCheck, which keeps state from
 * one reply to the next and so needs its replies in order.
 */
#include "fs/proto/fileserver_replies.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fs/proto/verifiers.h"

namespace vorn {
namespace fs {
namespace {

// --- Reads ------------------------------------------------------------------

struct Block {
  // Bytes this block takes in the bulk data. For a compressed block this is the packed size, which
  // can be far below the file bytes the block stands for.
  uint32_t len;
  bool compressed;
  int compressionType;  // -1: absent
};

// Builds a status 0 reply whose count need not match the sum of the block lengths; the tests use
// that freedom both for compressed pages and for malformed replies.
ReadFileResponse ReadReply(uint32_t count, const std::vector<Block>& blocks, bool isRemote = true) {
  ReadFileResponse r;
  r.set_status(0);
  r.set_count(count);
  r.set_is_remote(isRemote);
  for (const Block& b : blocks) {
    ReadResponseBlockInfo* bi = r.add_block_info();
    bi->set_len(b.len);
    bi->set_compressed(b.compressed);
    // A negative type leaves the field unset instead of storing -1, so an absent type stays
    // distinct from a given one.
    if (b.compressionType >= 0) bi->set_compression_type(b.compressionType);
  }
  return r;
}

// For an unencrypted remote reply the last argument, the bulk size, must equal the sum of the
// block lengths and not the count: 3000 + 8192 = 11192 bytes carry 16384 bytes of file here.
TEST(CheckReadReply, AcceptsWellFormedReplies) {
  // 100 bytes at 8150: two pages, 42 bytes in the first, 58 in the second.
  EXPECT_EQ(
      CheckReadReply(ReadReply(100, {{42, false, -1}, {58, false, -1}}), 8150, 100, false, 100), 0);
  // A short count at end of file, with the blocks it needs.
  EXPECT_EQ(CheckReadReply(ReadReply(42, {{42, false, -1}}), 8150, 100, false, 42), 0);
  // Nothing at all past the end of the file.
  EXPECT_EQ(CheckReadReply(ReadReply(0, {}), 0, 8192, false, 0), 0);
  // A compressed page stands for all of the piece's bytes in it.
  EXPECT_EQ(CheckReadReply(ReadReply(16384, {{3000, true, 2}, {8192, false, -1}}), 65536, 16384,
                           false, 11192),
            0);
  // A compressed block without a type is accepted, and its 100 bytes stand for the full 8192.
  EXPECT_EQ(CheckReadReply(ReadReply(8192, {{100, true, -1}}), 0, 8192, false, 100), 0);
  // A local reply left its data in shared memory: no bulk bytes.
  EXPECT_EQ(CheckReadReply(ReadReply(100, {{100, false, -1}}, false), 0, 100, true, 0), 0);
  // A local request answered with bulk data.
  EXPECT_EQ(CheckReadReply(ReadReply(100, {{100, false, -1}}, true), 0, 100, true, 100), 0);
}

// The bulk size equals the sum of the block lengths in every row but the last two, so a size
// mismatch is not what rejects the others. In the first row 42 + 59 = 101 fits both count and bulk
// size but exceeds the 100 requested.
TEST(CheckReadReply, RejectsWhatWouldOverrunOrInvent) {
  struct {
    const char* what;
    ReadFileResponse reply;
    uint64_t offset;
    uint32_t count;
    uint64_t bulk;
  } cases[] = {
      {"count above the request", ReadReply(101, {{42, false, -1}, {59, false, -1}}), 8150, 100,
       101},
      {"more blocks than pages", ReadReply(100, {{42, false, -1}, {58, false, -1}, {0, false, -1}}),
       8150, 100, 100},
      {"first block beyond its page", ReadReply(100, {{43, false, -1}, {57, false, -1}}), 8150, 100,
       100},
      {"last block beyond the piece", ReadReply(100, {{42, false, -1}, {59, false, -1}}), 8150, 100,
       101},
      {"plain block above a page", ReadReply(8192, {{8193, false, -1}}), 0, 8192, 8193},
      {"empty compressed block", ReadReply(8192, {{0, true, 1}}), 0, 8192, 0},
      {"compressed block above a page", ReadReply(8192, {{8193, true, 1}}), 0, 8192, 8193},
      {"unknown compression type", ReadReply(8192, {{100, true, 31}}), 0, 8192, 100},
      {"count beyond the blocks", ReadReply(100, {{42, false, -1}}), 8150, 100, 42},
      {"count without blocks", ReadReply(10, {}), 0, 100, 0},
      {"bulk shorter than the blocks", ReadReply(100, {{100, false, -1}}), 0, 100, 99},
      {"bulk longer than the blocks", ReadReply(100, {{100, false, -1}}), 0, 100, 101},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CheckReadReply(c.reply, c.offset, c.count, false, c.bulk), EIO) << c.what;
  // Bulk data on a reply that says they were left in shared memory.
  EXPECT_EQ(CheckReadReply(ReadReply(100, {{100, false, -1}}, false), 0, 100, true, 100), EIO);
}

TEST(CheckReadReply, EncryptedPayload) {
  ReadFileResponse r = ReadReply(100, {{100, false, -1}});
  r.mutable_key()->set_key(std::string(32, 'k'));
  // The encrypted length must fit the block lengths as well as the bulk size: 132 is accepted for
  // a 100-byte block, while 131 fails below even though field and bulk size agree on it.
  r.set_encrypted_length(132);
  EXPECT_EQ(CheckReadReply(r, 0, 100, false, 132), 0);
  EXPECT_EQ(CheckReadReply(r, 0, 100, false, 100), EIO);  // the plain length
  r.set_encrypted_length(131);
  EXPECT_EQ(CheckReadReply(r, 0, 100, false, 131), EIO);
  // Back to the accepted length, so that the empty key is the only difference left. Clearing the
  // inner field keeps the key message itself present.
  r.set_encrypted_length(132);
  r.mutable_key()->clear_key();
  EXPECT_EQ(CheckReadReply(r, 0, 100, false, 132), EIO);  // a key must not be empty
  ReadFileResponse none = ReadReply(0, {});
  none.mutable_key()->set_key(std::string(32, 'k'));
  EXPECT_EQ(CheckReadReply(none, 0, 100, false, 0), 0);  // nothing encrypts to nothing
}

// --- Fids -------------------------------------------------------------------

TEST(FileServerReplies, FidsFromTheServer) {
  GetRootResponse root;
  root.set_status(0);
  // No fid was set, so the getter hands out a default instance; the has flag is what tells this
  // from a fid the server sent.
  EXPECT_EQ(CheckReturnedFid(root.has_fid(), root.fid()), EINVAL);
  root.mutable_fid()->set_cid(3);
  root.mutable_fid()->set_cinum(16);
  root.mutable_fid()->set_uniq(2);
  EXPECT_EQ(CheckReturnedFid(root.has_fid(), root.fid()), 0);
  CreateDanglingWithTimeoutResponse dangling;
  dangling.set_status(0);
  // Touching the mutable accessor marks the fid as present with nothing in it, so presence alone
  // does not make a fid acceptable.
  dangling.mutable_fid();
  EXPECT_EQ(CheckReturnedFid(dangling.has_fid(), dangling.fid()), EINVAL);
}

// --- Path walks -------------------------------------------------------------

PathWalkPlusResponse Walk(int status, int walkStatus, int results) {
  PathWalkPlusResponse r;
  r.set_status(status);
  // With 0 the field stays unset and the getter falls back to its default, WalkDone, so the row
  // named done covers a reply that leaves the walk status out.
  if (walkStatus) r.set_walk_status(static_cast<PathWalkStatus>(walkStatus));
  for (int i = 0; i < results; ++i) r.add_components()->mutable_fid()->set_cid(1);
  return r;
}

TEST(FileServerReplies, WalkReplies) {
  struct {
    const char* what;
    PathWalkPlusResponse reply;
    // Number of path components in the request. Results may not exceed it, and a finished walk
    // needs one for each: 2 results for 3 components give EIO.
    size_t sent;
    int want;
  } cases[] = {
      {"done", Walk(0, 0, 3), 3, 0},
      {"done without results", Walk(0, WalkDone, 0), 1, EIO},
      {"done short of the target", Walk(0, WalkDone, 2), 3, EIO},
      {"partial", Walk(0, WalkPartial, 1), 3, 0},
      {"partial without progress", Walk(0, WalkPartial, 0), 3, EIO},
      {"stopped at a symbolic link", Walk(0, WalkAbortedAtSymlink, 2), 3, 0},
      {"stopped at a volume link", Walk(0, WalkAbortedAtVolLink, 1), 3, 0},
      {"more results than components", Walk(0, WalkPartial, 4), 3, EIO},
      {"no entry with status 0", Walk(0, WalkNoEntry, 1), 3, EINVAL},
      {"no entry", Walk(2, WalkNoEntry, 1), 3, 0},
      {"no entry at the first component", Walk(2, WalkNoEntry, 0), 3, 0},
      {"no entry with too many results", Walk(2, WalkNoEntry, 4), 3, EIO},
  };
  // A missing entry is a proper outcome only when the status says so too: WalkNoEntry with status
  // 2 gives 0, with status 0 it gives EINVAL.
  for (const auto& c : cases) EXPECT_EQ(CheckWalkReply(c.reply, c.sent), c.want) << c.what;
}

TEST(FileServerReplies, PathComponents) {
  using V = std::vector<std::string>;
  // A path with no name in it becomes a single dot, so the list is not empty even for slashes
  // alone.
  EXPECT_EQ(SplitPathComponents(""), V{"."});
  EXPECT_EQ(SplitPathComponents("///"), V{"."});
  // The extra parentheses keep the comma inside the braces from splitting the macro argument.
  EXPECT_EQ(SplitPathComponents("a//b/"), (V{"a", "b"}));
  EXPECT_EQ(SplitPathComponents("/x/y/z"), (V{"x", "y", "z"}));
  EXPECT_EQ(SplitPathComponents("."), V{"."});
}

// --- Listings and scans -------------------------------------------------------

TEST(FileServerReplies, ScanProgress) {
  // One request and one reply are changed step by step, so each expectation depends on the lines
  // before it and the order matters.
  KvstoreScanRequest req;
  req.mutable_start_key()->set_key_bytes("k1");
  KvstoreScanResponse r;
  r.set_status(0);
  EXPECT_TRUE(KvScanReplyAdvances(r, req));  // nothing more to give
  r.set_has_more(true);
  EXPECT_FALSE(KvScanReplyAdvances(r, req));  // more, but nowhere to go on from
  r.mutable_next_key()->set_key_bytes("k1");
  EXPECT_FALSE(KvScanReplyAdvances(r, req));  // the same key again
  r.add_kvs();
  EXPECT_FALSE(KvScanReplyAdvances(r, req));  // entries, then the same request again
  r.clear_kvs();
  r.mutable_next_key()->set_key_bytes("k2");
  EXPECT_TRUE(KvScanReplyAdvances(r, req));  // an empty reply that moves on is followed
  r.mutable_next_key()->set_key_bytes("k0");
  EXPECT_FALSE(KvScanReplyAdvances(r, req));  // back before the start key
  // From here the next key has to pass the returned entry and not only the start key: k0 and the
  // entry's own k5 are refused, k6 is accepted.
  r.add_kvs()->mutable_key()->set_key_bytes("k5");
  EXPECT_FALSE(KvScanReplyAdvances(r, req));  // not past the entries returned
  r.mutable_next_key()->set_key_bytes("k5");
  EXPECT_FALSE(KvScanReplyAdvances(r, req));
  r.mutable_next_key()->set_key_bytes("k6");
  EXPECT_TRUE(KvScanReplyAdvances(r, req));
  r.clear_kvs();

  KvstoreScanRequest fromStart;  // no start key: any continuation key moves on
  KvstoreScanResponse first;
  // The non-zero status does not decide the answer: without a next key the reply is refused, and
  // with one, though empty, it is accepted.
  first.set_status(28);
  first.set_has_more(true);
  EXPECT_FALSE(KvScanReplyAdvances(first, fromStart));
  first.mutable_next_key();
  EXPECT_TRUE(KvScanReplyAdvances(first, fromStart));
}

TEST(FileServerReplies, KeyOrder) {
  auto u32 = [](uint32_t v) {
    KvStoreKey k;
    k.set_keytype(FSKeyType_1);
    k.set_key_u32(v);
    return k;
  };
  auto u64 = [](uint64_t v) {
    KvStoreKey k;
    k.set_keytype(FSKeyType_2);
    k.set_key_u64(v);
    return k;
  };
  auto bytes = [](const std::string& v, bool typed) {
    KvStoreKey k;
    if (typed) k.set_keytype(FSKeyType_3);
    k.set_key_bytes(v);
    return k;
  };
  // Values are picked so that a wrong comparison changes the result: as text 10 sorts before 9,
  // cut to 32 bits 2^40 and 2^39 both become 0, and as signed bytes 0x80 is below 0x7f.
  struct {
    const char* what;
    KvStoreKey a, b;
    bool after;
  } cases[] = {
      {"numbers as numbers", u32(10), u32(9), true},
      {"a smaller number", u32(9), u32(10), false},
      {"the same number", u64(7), u64(7), false},
      {"wide numbers", u64(1ull << 40), u64(1ull << 39), true},
      {"bytes as unsigned bytes", bytes("\x80", true), bytes("\x7f", true), true},
      {"a longer string after its prefix", bytes("ab", true), bytes("a", true), true},
      {"a key without a type matches any", bytes("b", false), bytes("a", true), true},
      {"other key types do not compare", u32(10), u64(9), false},
      {"other value fields do not compare", bytes("b", false), u32(1), false},
  };
  // A reply that goes on from key a, to a request that started at key b,
  // moves the scan on exactly when a sorts after b.
  for (const auto& c : cases) {
    KvstoreScanRequest req;
    *req.mutable_start_key() = c.b;
    KvstoreScanResponse r;
    r.set_status(0);
    r.set_has_more(true);
    *r.mutable_next_key() = c.a;
    EXPECT_EQ(KvScanReplyAdvances(r, req), c.after) << c.what;
  }
}

TEST(FileServerReplies, StatusesAndSizes) {
  uint64_t bytes = 1;
  EXPECT_EQ(ContainerBlocksToBytes(3, &bytes), 0);
  EXPECT_EQ(bytes, 24576u);
  EXPECT_EQ(ContainerBlocksToBytes(0, &bytes), 0);
  EXPECT_EQ(bytes, 0u);
  // UINT64_MAX / 8192 is 2^51 - 1, the largest count whose size fits in 64 bits; one more would
  // make 2^64.
  EXPECT_EQ(ContainerBlocksToBytes(UINT64_MAX / 8192, &bytes), 0);
  // A marker value, to show that a refused count leaves the output as it was.
  bytes = 7;
  EXPECT_EQ(ContainerBlocksToBytes(UINT64_MAX / 8192 + 1, &bytes), EIO);
  EXPECT_EQ(bytes, 7u);
}

// --- Verifiers ----------------------------------------------------------------

TEST(FileServerReplies, SnapshotOption) {
  SnapVolumeV2Request req;
  SetSnapshotOption(&req, false);
  // The explicit length is needed because the bytes contain a zero, at which a plain literal would
  // end. 0x20 is the tag of field 4, and 0x50 below is that of field 10.
  EXPECT_EQ(req.SerializePartialAsString(), std::string("\x20\x00", 2));  // field 4 false only
  EXPECT_TRUE(req.opt_flag_10());
  // Turning the option on has to write field 10 as false, since an absent field 10 reads as true.
  SetSnapshotOption(&req, true);
  EXPECT_EQ(req.SerializePartialAsString(), std::string("\x20\x01\x50\x00", 4));
  SetSnapshotOption(&req, false);
  // Switching off must drop field 10 altogether, otherwise the false from the step before would
  // still be sent.
  EXPECT_FALSE(req.has_opt_flag_10());
}

SnapVolumeResponse SnapReply(int status, bool info, bool hasVerifier, uint64_t verifier,
                             int incomplete /* -1 absent */, int32_t id) {
  SnapVolumeResponse r;
  r.set_status(status);
  // Without info the remaining arguments are ignored and the reply carries no description.
  if (info) {
    cldb::SnapshotInfo* s = r.mutable_snapshot_info();
    if (hasVerifier) s->set_verifier(verifier);
    if (incomplete >= 0) s->set_create_incomplete(incomplete != 0);
    s->set_snapshot_id(id);
  }
  return r;
}

TEST(SnapshotCreateCheck, Decisions) {
  const uint64_t v = MakeSnapshotVerifier(1700000000, 42);
  struct {
    const char* what;
    SnapVolumeResponse reply;
    bool remove;
    int result;
  } cases[] = {
      {"created", SnapReply(0, false, false, 0, -1, 0), false, 0},
      {"other failure", SnapReply(28, false, false, 0, -1, 0), false, 28},
      {"exists, no description", SnapReply(17, false, false, 0, -1, 0), false, 17},
      {"exists, no verifier", SnapReply(17, true, false, 0, 0, 3), false, 17},
      {"somebody else's", SnapReply(17, true, true, v + 1, 0, 3), false, 17},
      {"our own, complete", SnapReply(17, true, true, v, 0, 3), false, 0},
      {"our own, incomplete", SnapReply(17, true, true, v, 1, 3), true, 0},
      {"our own, incomplete by default", SnapReply(17, true, true, v, -1, 3), true, 0},
  };
  for (const auto& c : cases) {
    // A new check for each row, because one check limits the remove rounds over all its replies.
    SnapshotCreateCheck check(v);
    SnapshotCreateCheck::Step s = check.OnReply(c.reply);
    EXPECT_EQ(s.removeAndResend, c.remove) << c.what;
    // Only one half of a step is compared: the snapshot id when the caller has to remove first,
    // otherwise the result. The 0 in the two remove rows is therefore not looked at.
    if (s.removeAndResend) {
      EXPECT_EQ(s.snapshotId, 3) << c.what;
    } else {
      EXPECT_EQ(s.result, c.result) << c.what;
    }
  }
  // A remove that reports 2 counts like one that succeeded, and the create is sent again; after 13
  // it is not.
  EXPECT_TRUE(SnapshotCreateCheck::ResendAfterRemove(0));
  EXPECT_TRUE(SnapshotCreateCheck::ResendAfterRemove(2));
  EXPECT_FALSE(SnapshotCreateCheck::ResendAfterRemove(13));
}

TEST(SnapshotCreateCheck, RemoveRoundsAreBounded) {
  const uint64_t v = 99;
  SnapshotCreateCheck check(v);
  SnapVolumeResponse stuck = SnapReply(17, true, true, v, 1, 8);
  for (int i = 0; i < SnapshotCreateCheck::kMaxRemoveRounds; ++i)
    ASSERT_TRUE(check.OnReply(stuck).removeAndResend) << "round " << i;
  // Once the rounds are used up, the same reply yields its own status, 17, instead of another
  // remove, so a server that keeps answering this way cannot hold the caller in a loop.
  SnapshotCreateCheck::Step last = check.OnReply(stuck);
  EXPECT_FALSE(last.removeAndResend);
  EXPECT_EQ(last.result, 17);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
