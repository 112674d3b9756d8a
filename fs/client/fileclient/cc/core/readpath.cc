// The read path: a byte range of a file, cut into pieces that each stay in
// one object (the primary fid's first 64 KiB, then one chunk at most), one
// ReadFile request per piece.
//
// Everything a reply says about its data comes from the peer. The reply is
// checked against its request (CheckReadReply) before the receive callback
// names a single buffer; a reply that does not fit, a compressed block that
// does not expand to exactly one page and a payload that does not decrypt
// are all handled like a block whose checksum failed: the piece is read once
// more with crc_retry, and a second failure ends the read with EIO.
//
// Placement: a plain block goes straight into its caller vector (the
// callback hands the transport those vectors cut to the blocks' lengths); a
// compressed block lands in a scratch page, is expanded into a page-sized
// buffer and only the caller's part of the page is copied out. An encrypted
// payload arrives in scratch pages and is decrypted into the same places.
// Same-host shared-memory pages never exist here (the page pool stays
// empty), so every piece uses the remote form.

#include <sys/uio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "baseutils/src/cc/security.h"
#include "fs/client/fileclient/cc/core/attempt.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/fidmap.h"
#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/pagepool.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/compressor.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/proto/file_pieces.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/fileserver_replies.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccaller.h"
#include "fs/rpc/rpcerrors.h"

VORN_TRACE_FILE(vorn::fs::FileId::Client, vorn::fs::TraceModule::Client);

namespace vorn {
namespace fs {

namespace {

unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }
long long L(int64_t v) { return static_cast<long long>(v); }

// A piece is read again once after a checksum-style failure.
constexpr int kCrcTries = 2;
// The LZF decoder may write this far past the page it expands.
constexpr size_t kExpandRoom = kPageSize + 512;
// A block without a compression type was compressed with LZF.
constexpr uint32_t kDefaultCompressionType = 1;

// Scratch pages of one piece, each taken only when a block needs one (a
// compressed block, an encrypted payload) and given back however the piece
// ends: a plain reply lands in the caller's pages and takes none, so a
// large read holds no more pages than its compressed blocks need.
class ScratchPages {
 public:
  explicit ScratchPages(int n) : iov_(static_cast<size_t>(n), {nullptr, 0}) {}
  ~ScratchPages() {
    FreeIovs(iov_.data(), static_cast<int>(iov_.size()));
    FreeIovs(stage_.data(), static_cast<int>(stage_.size()));
  }
  ScratchPages(const ScratchPages&) = delete;
  ScratchPages& operator=(const ScratchPages&) = delete;
  // Page i, taken now unless it was before; false without memory.
  bool Ensure(int i) { return Take(&iov_[static_cast<size_t>(i)]); }
  struct iovec* iov() {
    return iov_.data();
  }
  // A second set, for the plaintext of an encrypted payload's compressed
  // blocks; null without memory.
  struct iovec* Stage(const ReadFileResponse& r) {
    if (stage_.size() < iov_.size()) stage_.resize(iov_.size(), {nullptr, 0});
    for (int i = 0; i < r.block_info_size(); i++) {
      if (r.block_info(i).compressed() && !Take(&stage_[static_cast<size_t>(i)])) return nullptr;
    }
    return stage_.data();
  }

 private:
  static bool Take(struct iovec* v) {
    return v->iov_base != nullptr || AllocatePageIovs(v, 1) == 0;
  }
  std::vector<struct iovec> iov_;
  std::vector<struct iovec> stage_;
};

// The receive callback's view of one call: the piece's request and reply,
// its caller vectors and scratch pages.
struct RdIovArg {
  ReadFileRequest* req = nullptr;
  ReadFileResponse* resp = nullptr;
  int32_t numPages = 0;
  int32_t numBufs = 0;
  int32_t numRecv = 0;  // entries of recvIov the payload fills
  struct iovec* userIov = nullptr;
  ScratchPages* scratch = nullptr;  // numBufs pages, taken as blocks need them
  struct iovec* recvIov = nullptr;  // numBufs entries
  bool dataIsDirect = false;
  bool isCompressed = false;
  bool secureBinding = false;  // the reply's message travelled encrypted
  bool called = false;         // the reply had bulk data
  bool dropped = false;        // no buffer given: the transport dropped it
  bool unusable = false;       // the reply does not fit its request
  bool noMemory = false;       // a scratch page could not be had
};

bool HasPayloadKey(const ReadFileResponse& r) { return r.has_key(); }

// Whether a status-0 reply with `bulk` bytes beside it may be placed.
bool ReplyUsable(const RdIovArg& a, uint64_t bulk) {
  const ReadFileResponse& r = *a.resp;
  if (CheckReadReply(r, a.req->offset(), a.req->count(), false, bulk) != 0) return false;
  // Only remote requests are sent: data always come from the buffers'
  // start.
  if (bulk > 0 && !r.is_remote()) return false;
  // A payload key is secret only inside an encrypted message.
  if (HasPayloadKey(r) && !a.secureBinding) return false;
  // The caller's vectors follow file pages, the reply's blocks the
  // object's: they agree unless the chunk size is not a whole number of
  // pages, and then the blocks must still fit the vectors they land in.
  if (r.block_info_size() > a.numPages) return false;
  for (int i = 0; i < r.block_info_size(); i++) {
    const ReadResponseBlockInfo& bi = r.block_info(i);
    const uint64_t pos = i == 0 ? PageOffset(a.req->offset()) : 0;
    if (bi.compressed() ? a.userIov[i].iov_len > kPageSize - pos : bi.len() > a.userIov[i].iov_len)
      return false;
  }
  return true;
}

// GetdataFn of the remote form; runs on the RPC thread, between the
// reply's message and its bulk data.
void SetupRd(void* argp, int bytesRemaining, int* count, struct iovec** iov) {
  RdIovArg* a = static_cast<RdIovArg*>(argp);
  const ReadFileResponse& r = *a->resp;
  a->called = true;
  *count = 0;
  *iov = a->recvIov;
  VORN_TRACE(TraceLevel::Debug, "SetupRd(%llu, %llu) bInfo(%lld)", U(a->req->offset()),
             U(a->req->count()), L(r.block_info_size()));
  if (r.status() != 0 || bytesRemaining < 0 ||
      !ReplyUsable(*a, static_cast<uint64_t>(bytesRemaining))) {
    // No room for the data: the transport drops them and keeps the
    // connection in step.
    a->unusable = r.status() == 0;
    a->dropped = true;
    return;
  }
  const int nb = r.block_info_size();
  for (int i = 0; i < nb; i++) {
    if (r.block_info(i).compressed()) a->isCompressed = true;
  }
  if (HasPayloadKey(r)) {
    // The whole blob into scratch pages; decrypted on the caller's thread.
    uint64_t left = r.encrypted_length();
    // Refused before a page is taken: a blob longer than the piece's room.
    if (left > static_cast<uint64_t>(a->numBufs) * kPageSize) {
      a->unusable = true;
      a->dropped = true;
      return;
    }
    int n = 0;
    for (; left > 0; n++) {
      if (!a->scratch->Ensure(n)) {
        a->noMemory = true;
        a->dropped = true;
        return;
      }
      a->recvIov[n].iov_base = a->scratch->iov()[n].iov_base;
      a->recvIov[n].iov_len = static_cast<size_t>(std::min<uint64_t>(left, kPageSize));
      left -= a->recvIov[n].iov_len;
    }
    a->numRecv = n;
    a->dataIsDirect = false;
    *count = n;
    return;
  }
  for (int i = 0; i < nb; i++) {
    const ReadResponseBlockInfo& bi = r.block_info(i);
    if (bi.compressed() && !a->scratch->Ensure(i)) {
      a->noMemory = true;
      a->dropped = true;
      *count = 0;
      return;
    }
    a->recvIov[i].iov_base =
        bi.compressed() ? a->scratch->iov()[i].iov_base : a->userIov[i].iov_base;
    a->recvIov[i].iov_len = bi.len();
  }
  a->dataIsDirect = !a->isCompressed;
  *count = nb;
}

uint32_t Rotl(uint32_t v, unsigned bits) {
  return bits == 0 ? v : (v << bits) | (v >> (32 - bits));
}

// The checksum of `len` bytes whose first byte sits at in-page position
// `pos`: lanes follow the file offset, so shifting the start by pos bytes
// rotates the lanes by pos mod 4.
uint32_t ChecksumAtPosition(const void* place, uint64_t pos, uint32_t len) {
  return Rotl(BlockChecksum(place, 0, len), static_cast<unsigned>(8 * (pos & 3)));
}

// Where block i's bytes lie now: its scratch page for a compressed block,
// otherwise the caller's vector.
void* BlockPlace(const ReadFileResponse& r, int i, const struct iovec* user,
                 const struct iovec* stage) {
  return r.block_info(i).compressed() ? stage[i].iov_base : user[i].iov_base;
}

bool VerifyReadBlocks(const ReadFileResponse& r, uint64_t pos0, const struct iovec* user,
                      const struct iovec* stage) {
  for (int i = 0; i < r.block_info_size(); i++) {
    const ReadResponseBlockInfo& bi = r.block_info(i);
    const uint64_t pos = i == 0 ? pos0 : 0;
    const uint32_t crc = ChecksumAtPosition(BlockPlace(r, i, user, stage), pos, bi.len());
    if (crc != bi.crc()) {
      VORN_TRACE(TraceLevel::Error,
                 "*** Read: CRC FAILURE on%s block %lld, bad crc %x, expect %x eof(%lld) len(%lld) "
                 "isRemote(%lld)",
                 bi.compressed() ? " Compressed" : "", L(i), crc, bi.crc(), L(r.eof()), L(bi.len()),
                 L(r.is_remote()));
      return false;
    }
  }
  return true;
}

// Expands the compressed blocks into the caller's vectors. False when one
// does not give exactly one page.
bool ExpandBlocks(const ReadFileResponse& r, uint64_t pos0, struct iovec* user,
                  const struct iovec* stage) {
  alignas(16) unsigned char page[kExpandRoom];
  for (int i = 0; i < r.block_info_size(); i++) {
    const ReadResponseBlockInfo& bi = r.block_info(i);
    if (!bi.compressed()) continue;
    const uint32_t type =
        bi.has_compression_type() ? bi.compression_type() : kDefaultCompressionType;
    struct iovec in = {stage[i].iov_base, bi.len()};
    int n = Uncompress(type, &in, 1, page, kPageSize);
    if (n != static_cast<int>(kPageSize)) {
      VORN_TRACE(TraceLevel::Error, "Read: block %lld of type %lld expanded to %lld bytes", L(i),
                 L(type), L(n));
      return false;
    }
    const uint64_t pos = i == 0 ? pos0 : 0;
    memcpy(user[i].iov_base, page + pos, user[i].iov_len);
  }
  return true;
}

// Decrypts the payload received in a.recvIov into the blocks' places. 0,
// ErrNoMemory when the cipher had no memory, or ErrIo for a payload that
// does not decrypt to the blocks.
int DecryptPayload(const RdIovArg& a, struct iovec* user, const struct iovec* stage) {
  const ReadFileResponse& r = *a.resp;
  std::vector<struct iovec> out(static_cast<size_t>(r.block_info_size()));
  uint64_t want = 0;
  for (int i = 0; i < r.block_info_size(); i++) {
    out[i].iov_base = BlockPlace(r, i, user, stage);
    out[i].iov_len = r.block_info(i).len();
    want += out[i].iov_len;
  }
  int got = 0;
  int rc = Security::DecryptIov(r.key(), a.recvIov, a.numRecv, out.data(),
                                static_cast<int>(out.size()), &got);
  if (rc != 0 || static_cast<uint64_t>(got) != want) {
    VORN_TRACE(TraceLevel::Error, "Read: payload of %lld bytes did not decrypt, error %lld",
               L(r.encrypted_length()), L(rc));
    return Security::PayloadCipherFailure(rc);
  }
  return 0;
}

// The caller gives one vector per page of the range, each exactly the
// range's part of its page.
bool CallerVectorsFit(uint64_t start, uint32_t length, const struct iovec* iov) {
  const uint64_t n = NumPagesSpanned(start, length);
  uint64_t at = start;
  const uint64_t end = start + length;
  for (uint64_t k = 0; k < n; k++) {
    const uint64_t pageEnd = (at & ~kPageMask) + kPageSize;
    const uint64_t want = std::min(pageEnd, end) - at;
    if (iov[k].iov_base == nullptr || iov[k].iov_len != want) return false;
    at += want;
  }
  return true;
}

// Zeros the first `bytes` bytes the vectors cover.
void ZeroFill(struct iovec* iov, uint64_t bytes) {
  for (int k = 0; bytes > 0; k++) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes, iov[k].iov_len));
    memset(iov[k].iov_base, 0, n);
    bytes -= n;
  }
}

}  // namespace

// One ReadRPC call as its pieces see it: what is read, the piece in hand
// and where its bytes go, and the attributes a read by fid brought back.
struct VrnClient::ReadCall {
  Inode* inode = nullptr;
  const FidMsg* fid = nullptr;
  const char* name = nullptr;
  sfid* sf = nullptr;
  const char* path = "";
  uint64_t end = 0;  // the readable end of the file
  // The piece in hand.
  uint64_t offset = 0;
  uint64_t remaining = 0;
  FilePiece piece;
  uint32_t pieceLen = 0;
  int npages = 0;
  struct iovec* user = nullptr;
  ReadFileResponse resp;
  // A read by fid keeps the last reply's attributes for the caller's inode.
  bool haveReplyAttr = false;
  AttrMsg replyAttr;
  FidMsg replyFid;
};

int VrnClient::ReadRPC(Inode* inode, uint64_t start, int32_t length, uint64_t intendReadTillOffset,
                       int /*pageCount*/, struct iovec* iov, bool* eofp, sfid* sf,
                       uint64_t* localBytesReadp, const FidMsg* fid, const char* name,
                       uint64_t chunkSize, Inode** inodeOut) {
  if (eofp == nullptr || localBytesReadp == nullptr) return -ErrInvalid;
  *eofp = false;
  *localBytesReadp = 0;
  const char* path = inode ? inode->path() : " for openFid2";
  if (path == nullptr) path = "";
  VORN_TRACE(TraceLevel::Debug, "ReadRPC startOff %llu, length %llu, intendReadTillOffset %llu",
             U(start), U(static_cast<uint64_t>(std::max(length, 0))), U(intendReadTillOffset));
  VORN_TRACE(TraceLevel::Debug, " -- Enter ReadRPC -- %s", path);
  if (length < 0 || (inode == nullptr && fid == nullptr) ||
      start + static_cast<uint64_t>(length) < start)
    return -ErrInvalid;
  if (length == 0) return 0;
  if (iov == nullptr || !CallerVectorsFit(start, static_cast<uint32_t>(length), iov))
    return -ErrInvalid;
  RetrySuReadWrite();

  uint64_t end = start + static_cast<uint64_t>(length);
  if (inode != nullptr) {
    chunkSize = inode->chunkSize();
    uint64_t size = itab_.FileSize(inode);
    // Another process may have grown the file since its attributes came: a
    // read that reaches their end asks again once they are past their life
    // (Getattr answers from the cache until then).
    if (end > size) {
      FileAttr now;
      if (Getattr(inode->primaryFid(), &now, nullptr) == 0) size = itab_.FileSize(inode);
    }
    if (start >= size) {
      VORN_TRACE(TraceLevel::Debug,
                 "ReadRPC: Attempting to read past end of file for file %s, EOF is at offset "
                 "%lld, request starts at offset %lld",
                 path, L(size), L(start));
    }
    if (end > size) end = std::max(size, start);
  }

  // A read that opens the file checks the attributes it opens it with
  // against this client's changes since its first request, as an open does.
  const ChangeTicket attrTicket =
      inode == nullptr && inodeOut != nullptr ? itab_.Ticket() : ChangeTicket();
  ReadCall call;
  call.inode = inode;
  call.fid = fid;
  call.name = name;
  call.sf = sf;
  call.path = path;
  call.end = end;
  int32_t total = 0;
  uint64_t offset = start;
  uint64_t remaining = static_cast<uint64_t>(length);
  uint64_t firstVec = 0;
  bool eof = false;

  while (offset < end && !eof) {
    call.offset = offset;
    call.remaining = remaining;
    call.piece = PieceAt(offset, remaining, chunkSize);
    call.pieceLen = static_cast<uint32_t>(call.piece.length);
    call.npages = static_cast<int>(NumPagesSpanned(offset, call.pieceLen));
    call.user = iov + firstVec;
    const int got = ReadPiece(&call);
    if (got < 0) return got;
    const uint32_t pieceBytes = static_cast<uint32_t>(got);
    total += static_cast<int32_t>(pieceBytes);
    // A short piece ends the read: later pieces would leave a gap.
    if (pieceBytes < call.pieceLen) {
      eof = true;
      break;
    }
    offset += call.pieceLen;
    remaining -= call.pieceLen;
    firstVec += static_cast<uint64_t>(call.npages);
  }

  if (inode == nullptr && call.haveReplyAttr && inodeOut != nullptr) {
    FileAttr fa;
    FillFileAttr(call.replyAttr, &fa);
    // A failed fetch leaves no inode: the caller reads on by fid.
    int err = 0;
    *inodeOut = RefForOpen(name != nullptr ? call.replyFid : *fid, &fa, nullptr, attrTicket, &err);
  }
  if (total < length) eof = true;
  *eofp = eof;
  VORN_TRACE(TraceLevel::Debug, " -- Exit ReadRPC -- %s, returning %lld bytes", path, L(total));
  return total;
}

int VrnClient::ReadPiece(ReadCall* call) {
  Inode* inode = call->inode;
  const char* path = call->path;
  const uint64_t offset = call->offset;
  bool estaleSeen = false;
  for (;;) {
    ReadFileRequest req;
    if (inode != nullptr) {
      VORN_TRACE(TraceLevel::Debug, "ReadRPC: %s >GetFidForOffset off: %lld", path, L(offset));
      int e = GetFidForOffset(&fidMap_, this, inode, offset, false, req.mutable_fid(),
                              estaleSeen ? nullptr : call->sf);
      if (e != 0) {
        VORN_TRACE(TraceLevel::Error,
                   "Read: Failed for file %s, fid %llu.%llu.%llu off %lld len %lld, error %lld",
                   path, U(inode->primaryFid().cid()), U(inode->primaryFid().cinum()),
                   U(inode->primaryFid().uniq()), L(offset), L(call->remaining), L(e));
        return -e;
      }
      VORN_TRACE(TraceLevel::Debug, "ReadRPC: %s <GetFidForOffset off: %lld", path, L(offset));
      if (req.fid().cid() == 0) {
        // A chunk nobody wrote: zeros, but none past the end of the file.
        const uint64_t bytes = std::min<uint64_t>(call->pieceLen, call->end - offset);
        ZeroFill(call->user, bytes);
        return static_cast<int>(bytes);
      }
    } else {
      req.set_need_attr(true);
      if (call->name != nullptr) {
        *req.mutable_primary_fid() = *call->fid;
        req.set_name(call->name);
      } else {
        *req.mutable_fid() = *call->fid;
      }
    }
    bool relookup = false;
    const int got = ReadPieceFromServer(call, &req, !estaleSeen, &relookup);
    if (relookup) {
      VORN_TRACE(TraceLevel::Debug,
                 "ReadRPC: %s, Got ESTALE, retry-ing read for off %lld, len %lld", path,
                 L(offset), L(call->remaining));
      estaleSeen = true;
      continue;
    }
    return got;
  }
}

int VrnClient::ReadPieceFromServer(ReadCall* call, ReadFileRequest* reqp, bool mayRelookup,
                                   bool* relookup) {
  ReadFileRequest& req = *reqp;
  ReadFileResponse& resp = call->resp;
  Inode* inode = call->inode;
  const char* path = call->path;
  const uint64_t offset = call->offset;
  const uint64_t remaining = call->remaining;
  const FilePiece& piece = call->piece;
  const uint32_t pieceLen = call->pieceLen;
  const int npages = call->npages;
  struct iovec* user = call->user;

  const FidMsg target = req.has_fid() ? req.fid() : req.primary_fid();
  VORN_TRACE(TraceLevel::Debug,
             "ReadRPC: %s %lld len: %lld, req for: fid %llu.%llu.%llu off %lld len %lld", path,
             L(offset), L(remaining), U(target.cid()), U(target.cinum()), U(target.uniq()),
             L(piece.objectOffset), L(pieceLen));
  ScratchPages scratch(npages + 1);
  std::vector<struct iovec> recv(static_cast<size_t>(npages + 1));
  req.set_offset(piece.objectOffset);
  req.set_count(pieceLen);
  req.set_client_id(g_ClientId.load());
  if (AddCredentials(req.mutable_creds(), nullptr, nullptr) != 0) return -ErrInvalid;

  int crcFailures = 0;
  RdIovArg arg;
  RpcBulk bulk;
  bulk.getdata = &SetupRd;
  bulk.getdataArg = &arg;
  const struct iovec* stage = nullptr;
  // Data that fail their checks are read once more, with crc_retry and a
  // fresh count; a second failure ends the read.
  auto crcFailure = [&](AttemptTry* t) {
    const FidMsg& pf = inode ? inode->primaryFid() : *call->fid;
    VORN_TRACE(TraceLevel::Error,
               "***Read: File %s, CRC FAILURE pfid %llu.%llu.%llu, startOff %lld, len %lld, "
               "%llu.%llu.%llu off %lld len %lld",
               path, U(pf.cid()), U(pf.cinum()), U(pf.uniq()), L(offset), L(remaining),
               U(target.cid()), U(target.cinum()), U(target.uniq()), L(piece.objectOffset),
               L(pieceLen));
    if (++crcFailures >= kCrcTries) {
      t->result = -ErrIo;
      return AttemptStep::kEnd;
    }
    req.set_crc_retry(true);
    *t->tries = 0;
    return AttemptStep::kRetry;
  };
  auto startTry = [this](uint16_t* proc) {
    *proc = SuReadWriteEnabled() ? ReadFileV2Proc : ReadFileProc;
    return 0;
  };
  auto noServer = [&](uint16_t) {
    VORN_TRACE(TraceLevel::Error,
               "Read failed for file %s, no server found for cid %llu fid %llu.%llu.%llu", path,
               U(target.cid()), U(target.cid()), U(target.cinum()), U(target.uniq()));
  };
  auto beforeCall = [&](AttemptTry* t) {
    req.clear_shm_id();
    req.clear_shm_pages();
    req.clear_max_compression_type();
    if (t->proc == ReadFileV2Proc) req.set_max_compression_type(3);
    req.set_is_remote(true);
    VORN_TRACE(TraceLevel::Debug,
               ">ReadRPC: %s %lld len: %lld, remote read req for fid: %llu.%llu.%llu off %lld "
               "len %lld",
               path, L(offset), L(remaining), U(target.cid()), U(target.cinum()),
               U(target.uniq()), L(piece.objectOffset), L(pieceLen));
    arg = RdIovArg();
    arg.req = &req;
    arg.resp = &resp;
    arg.numPages = npages;
    arg.numBufs = npages + 1;
    arg.userIov = user;
    arg.scratch = &scratch;
    arg.recvIov = recv.data();
    arg.secureBinding = t->binding->IsSecure();
    return 0;
  };
  auto onReply = [&](AttemptTry* t) {
    if (t->rpcResult == ErrReplyTooBig && arg.dropped) {
      t->rpcResult = 0;
      t->status = resp.status();
    }
    if (arg.noMemory) {
      t->result = -ErrNoMemory;
      return AttemptStep::kEnd;
    }
    const bool replied = t->rpcResult == 0 && t->status == 0;
    if (replied && !arg.called) arg.unusable = !ReplyUsable(arg, 0);
    bool bad = replied && arg.unusable;
    stage = scratch.iov();
    if (replied && !bad && HasPayloadKey(resp) && resp.block_info_size() > 0) {
      struct iovec* plain = arg.isCompressed ? scratch.Stage(resp) : scratch.iov();
      if (plain == nullptr) {
        t->result = -ErrNoMemory;
        return AttemptStep::kEnd;
      }
      stage = plain;
      const int drc = DecryptPayload(arg, user, stage);
      // No memory is not a damaged payload: reading it again would not help.
      if (drc == ErrNoMemory) {
        t->result = -ErrNoMemory;
        return AttemptStep::kEnd;
      }
      bad = drc != 0;
    }
    return bad ? crcFailure(t) : AttemptStep::kJudge;
  };
  auto afterJudge = [&](AttemptTry* t) {
    VORN_TRACE(TraceLevel::Debug,
               "<ReadRPC: %s %lld len: %lld, resp for fid: %llu.%llu.%llu off %lld len "
               "%lld, err: %lld",
               path, L(offset), L(remaining), U(target.cid()), U(target.cinum()),
               U(target.uniq()), L(piece.objectOffset), L(pieceLen), L(t->result));
    if (inode != nullptr && t->result == ErrStale) {
      VORN_TRACE(TraceLevel::Debug,
                 "ReadRPC: %s, Got ESTALE, deleting fid %llu.%llu.%llu from cache, for off "
                 "%lld",
                 path, U(target.cid()), U(target.cinum()), U(target.uniq()), L(offset));
      ClearEntryForOffset(&fidMap_, inode, offset);
      if (mayRelookup) {
        *relookup = true;
        t->result = 0;
        return AttemptStep::kEnd;
      }
    }
    if (t->result != 0) return AttemptStep::kJudge;
    VORN_TRACE(TraceLevel::Debug, "ReadRPC %s resp bytes %lld, eof %lld, blockInfo %lld", path,
               L(resp.count()), L(resp.eof()), L(resp.block_info_size()));
    const uint64_t pos0 = PageOffset(piece.objectOffset);
    const bool bad = !VerifyReadBlocks(resp, pos0, user, stage) ||
                     (arg.isCompressed && !ExpandBlocks(resp, pos0, user, stage));
    return bad ? crcFailure(t) : AttemptStep::kJudge;
  };
  auto failed = [&](int result) {
    VORN_TRACE(TraceLevel::Error,
               "Read failed for file %s, error %s(%lld), off %lld len %lld for fid "
               "%llu.%llu.%llu",
               path, ErrorString(result), L(result), L(offset), L(remaining), U(target.cid()),
               U(target.cinum()), U(target.uniq()));
    return -result;
  };
  AttemptPlan plan = MakeAttemptPlan(kFileServerProg, ReadFileProc, target, false, req, &resp);
  plan.clearReply = true;
  plan.noServerResult = -ErrNoServerForData;
  plan.bulk = &bulk;
  AttemptHooks hooks;
  hooks.startTry = startTry;
  hooks.noServer = noServer;
  hooks.beforeCall = beforeCall;
  hooks.onReply = onReply;
  hooks.afterJudge = afterJudge;
  hooks.failed = failed;
  const int rc = RunAttempts(this, plan, hooks);
  if (rc != 0 || *relookup) return rc;
  // The count alone is the server's word: only bytes that landed
  // without a gap before them are the caller's.
  const uint32_t pieceBytes = ReadReplyContiguousBytes(resp, piece.objectOffset, pieceLen);
  if (inode == nullptr && resp.has_attr() && resp.has_fid()) {
    call->haveReplyAttr = true;
    call->replyAttr = resp.attr();
    call->replyFid = resp.fid();
  }
  return static_cast<int>(pieceBytes);
}

}  // namespace fs
}  // namespace vorn
