// Parses fuzz input as file-server replies and runs the checks that decide
// whether a reply can be used, with request parameters from the input.
//
// Input: [reply kind][u64 a][u32 b][u64 c][flags], then the reply's bytes
// (for a key-value scan: [u16 length][the request][the reply]). Beyond not
// crashing, every reply a check accepts is held to what a caller then
// relies on.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fs/proto/file_pieces.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/fileserver_replies.h"
#include "fs/proto/message_io.h"
#include "testing/fuzz/fuzz_seeds.h"

namespace vorn {
namespace fs {
namespace {

// Kind 1, a 8, b 4, c 8 and flags 1 byte make 22; Header() and Run() must agree on this layout.
constexpr size_t kHeader = 22;

// The first input byte modulo kNumKinds picks the kind, so kNumKinds stays last. Adding or
// reordering kinds changes which check a stored input reaches.
enum Kind : uint8_t {
  kRead,
  kGetRoot,
  kCreateDangling,
  kWalk,
  kKvScan,
  kSnapshot,
  kMisc,
  kNumKinds,
};

// Each kind reads these in its own way. A read takes a as the object offset, b as the count, c as
// the bulk length and bit 0 of flags as the local mark; a walk takes b as the components sent; a
// snapshot takes a as the verifier; kMisc takes a as a block count.
struct Params {
  uint64_t a;
  uint32_t b;
  uint64_t c;
  uint8_t flags;
};

// Starts at the last byte so that the first ends up lowest: 34 12 gives 0x1234. The caller makes
// sure that n bytes are there, with n at most 8.
uint64_t GetLE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

// Bits above the n bytes are dropped, so a value must fit to be read back unchanged by GetLE.
void PutLE(std::string* s, uint64_t v, int n) {
  for (int i = 0; i < n; i++) s->push_back(static_cast<char>(v >> (8 * i)));
}

std::string Header(Kind kind, uint64_t a, uint32_t b, uint64_t c, uint8_t flags) {
  std::string h(1, static_cast<char>(kind));
  PutLE(&h, a, 8);
  PutLE(&h, b, 4);
  PutLE(&h, c, 8);
  h.push_back(static_cast<char>(flags));
  return h;
}

template <typename M>
bool Parse(const uint8_t* p, size_t n, M* m) {
  return ParseMessage(p, n, m);
}

// An accepted read reply places every plain block inside the piece, and
// the bulk data hold what the blocks say.
void Read(const Params& q, const uint8_t* p, size_t n) {
  ReadFileResponse r;
  if (!Parse(p, n, &r)) return;
  bool local = (q.flags & 1) != 0;
  if (CheckReadReply(r, q.a, q.b, local, q.c) != 0) return;
  uint64_t first = PageOffset(q.a);
  uint64_t sum = 0;
  for (int i = 0; i < r.block_info_size(); i++) {
    const ReadResponseBlockInfo& b = r.block_info(i);
    // Block i starts at page i, measured from the piece's start: offset 4096 gives 0, 4096 and
    // 12288. It is worked out apart from the running room in CheckReadReply, so a slip there shows
    // here.
    uint64_t start = i == 0 ? 0 : i * kDataPageBytes - first;
    if (!b.compressed() && start + b.len() > q.b) std::abort();
    if (b.compressed() && (b.len() == 0 || b.len() > kDataPageBytes)) std::abort();
    sum += b.len();
  }
  if (r.count() > q.b) std::abort();
  // The plain sum holds only for unencrypted bulk data: a key adds 32 bytes, and data left in
  // shared memory send none.
  if (!(local && !r.is_remote()) && !r.has_key() && q.c != sum) std::abort();
}

void Walk(const Params& q, const uint8_t* p, size_t n) {
  PathWalkPlusResponse r;
  if (!Parse(p, n, &r)) return;
  if (CheckWalkReply(r, q.b) == 0 && static_cast<size_t>(r.components_size()) > q.b) std::abort();
}

void KvScan(const uint8_t* p, size_t n) {
  if (n < 2) return;
  size_t len = static_cast<size_t>(GetLE(p, 2));
  // A length beyond the input gives the request all the rest and leaves the reply empty; without
  // the cut, n - 2 - len would wrap.
  if (len > n - 2) len = n - 2;
  KvstoreScanRequest sent;
  KvstoreScanResponse r;
  if (!ParsePartialMessage(p + 2, len, &sent) || !Parse(p + 2 + len, n - 2 - len, &r)) return;
  bool advances = KvScanReplyAdvances(r, sent);
  if (advances && r.has_more() && !r.has_next_key()) std::abort();
}

// A server that keeps answering with the incomplete snapshot ends the
// operation within the bounded number of rounds.
void Snapshot(const Params& q, const uint8_t* p, size_t n) {
  SnapVolumeResponse r;
  if (!Parse(p, n, &r)) return;
  // The verifier comes from the input, so an input can match the one in its reply and reach the
  // removal branch.
  SnapshotCreateCheck check(q.a);
  int resends = 0;
  // Feeds the same reply up to five times, two more than the allowed removals, so a limit that
  // failed to hold would be seen.
  for (int i = 0; i <= SnapshotCreateCheck::kMaxRemoveRounds + 1; i++) {
    SnapshotCreateCheck::Step s = check.OnReply(r);
    if (!s.removeAndResend) break;
    resends++;
  }
  if (resends > SnapshotCreateCheck::kMaxRemoveRounds) std::abort();
}

void Misc(const Params& q, const uint8_t* p, size_t n) {
  uint64_t bytes = 0;
  // Dividing back gives the block count again only if the product did not wrap.
  if (ContainerBlocksToBytes(q.a, &bytes) == 0 && bytes / kDataPageBytes != q.a) std::abort();
  // Built with an explicit length, so zero bytes inside the input stay part of the path.
  std::string path(reinterpret_cast<const char*>(p), n);
  for (const std::string& c : SplitPathComponents(path)) {
    if (c.empty() || c.find('/') != std::string::npos) std::abort();
  }
}

void One(Kind kind, const Params& q, const uint8_t* p, size_t n) {
  switch (kind) {
    case kRead:
      Read(q, p, n);
      break;
    case kGetRoot: {
      GetRootResponse r;
      if (Parse(p, n, &r) && CheckReturnedFid(r.has_fid(), r.fid()) == 0 && !r.has_fid()) {
        std::abort();
      }
      break;
    }
    case kCreateDangling: {
      CreateDanglingWithTimeoutResponse r;
      if (Parse(p, n, &r) && CheckReturnedFid(r.has_fid(), r.fid()) == 0 && r.fid().cid() == 0) {
        std::abort();
      }
      break;
    }
    case kWalk:
      Walk(q, p, n);
      break;
    case kKvScan:
      KvScan(p, n);
      break;
    case kSnapshot:
      Snapshot(q, p, n);
      break;
    // Run() reduces the kind below kNumKinds, so only kMisc arrives here.
    default:
      Misc(q, p, n);
      break;
  }
}

void Run(const uint8_t* data, size_t size) {
  // Every fixed-position read below depends on this test; data[21] is the last header byte.
  if (size < kHeader) return;
  auto kind = static_cast<Kind>(data[0] % kNumKinds);
  Params q{GetLE(data + 1, 8), static_cast<uint32_t>(GetLE(data + 9, 4)), GetLE(data + 13, 8),
           data[21]};
  One(kind, q, data + kHeader, size - kHeader);
}

FidMsg Fid(uint32_t cid, uint32_t cinum, uint32_t uniq) {
  FidMsg f;
  f.set_cid(cid);
  f.set_cinum(cinum);
  f.set_uniq(uniq);
  return f;
}

}  // namespace

// Each seed is a header followed by a serialized message, except the last, which carries a path.
// The header values are chosen to agree with the message, so that mutation starts from inputs that
// get past parsing and into the checks.
VORN_FUZZ_SEEDS() {
  vorn::fuzz::SeedList seeds;
  {
    // Two plain blocks and a compressed one for a piece at offset 4096.
    ReadFileResponse r;
    r.set_status(0);
    // 4096 + 8192 + 8192: the compressed block counts as its whole page, although only 1500 bytes
    // of it travel.
    r.set_count(20480);
    r.set_is_remote(true);
    auto* b = r.add_block_info();
    b->set_len(4096);
    b = r.add_block_info();
    b->set_len(1500);
    b->set_compressed(true);
    b->set_compression_type(2);
    b = r.add_block_info();
    b->set_len(8192);
    seeds.push_back(Header(kRead, 4096, 20480, 4096 + 1500 + 8192, 0) + r.SerializeAsString());
    r.mutable_key()->set_key(std::string(32, 'k'));
    r.set_encrypted_length(4096 + 1500 + 8192 + 32);
    // Flag 1 marks the request as local, but is_remote is still true, so the bulk data are
    // expected all the same, now with the 32 extra bytes.
    seeds.push_back(Header(kRead, 4096, 20480, 4096 + 1500 + 8192 + 32, 1) + r.SerializeAsString());
  }
  {
    GetRootResponse g;
    g.set_status(0);
    *g.mutable_fid() = Fid(2049, 16, 2);
    seeds.push_back(Header(kGetRoot, 0, 0, 0, 0) + g.SerializeAsString());
    CreateDanglingWithTimeoutResponse d;
    d.set_status(0);
    *d.mutable_fid() = Fid(2049, 40, 3);
    d.mutable_attr()->set_filesize(0);
    seeds.push_back(Header(kCreateDangling, 0, 0, 0, 0) + d.SerializeAsString());
  }
  {
    PathWalkPlusResponse r;
    r.set_status(0);
    // Two results for three components are accepted here because the walk did not end with
    // WalkDone.
    r.set_walk_status(WalkAbortedAtSymlink);
    for (int i = 0; i < 2; i++) {
      auto* c = r.add_components();
      *c->mutable_fid() = Fid(2049, 50 + i, 1);
      c->mutable_attr()->set_filetype(i == 1 ? FTSymlink : FTDirectory);
    }
    seeds.push_back(Header(kWalk, 0, 3, 0, 0) + r.SerializeAsString());
  }
  {
    KvstoreScanRequest q;
    *q.mutable_fid() = Fid(2049, 70, 1);
    q.mutable_start_key()->set_key_bytes("row-0001");
    KvstoreScanResponse r;
    r.set_status(0);
    r.set_has_more(true);
    // Sorts after the start key row-0001, so the scan counts as moving on.
    r.mutable_next_key()->set_key_bytes("row-0100");
    std::string qs = q.SerializeAsString();
    std::string body;
    // The request's length goes first because KvScan needs it to find where the reply begins.
    PutLE(&body, qs.size(), 2);
    seeds.push_back(Header(kKvScan, 0, 0, 0, 0) + body + qs + r.SerializeAsString());
  }
  {
    SnapVolumeResponse r;
    r.set_status(17);
    r.mutable_snapshot_info()->set_verifier(0x1234);
    r.mutable_snapshot_info()->set_snapshot_id(9);
    r.mutable_snapshot_info()->set_create_incomplete(true);
    // The header's first value equals the verifier set above, so this seed runs through all the
    // removal rounds.
    seeds.push_back(Header(kSnapshot, 0x1234, 0, 0, 0) + r.SerializeAsString());
  }
  // The largest block count whose bytes still fit 64 bits; the path splits into a, b, a single dot
  // and c.
  seeds.push_back(Header(kMisc, UINT64_MAX / 8192, 0x80000000u, 0, 0) + "/a//b/./c/");
  return seeds;
}

}  // namespace fs
}  // namespace vorn

// libFuzzer calls this once for each input. A broken rule ends the process through std::abort, so
// the return value carries no result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::fs::Run(data, size);
  return 0;
}
