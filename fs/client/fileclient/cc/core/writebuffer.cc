#include "fs/client/fileclient/cc/core/writebuffer.h"

#include <cstring>
#include <vector>

#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/fidmap.h"
#include "fs/client/fileclient/cc/core/flushall.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/pagepool.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/core/writequeue.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/time.h"
#include "fs/proto/block_checksum.h"

VORN_TRACE_FILE(vorn::fs::FileId::WriteBuf, vorn::fs::TraceModule::Write);

namespace vorn {
namespace fs {

InodeStripe g_InodeLocks[kInodeStripes];
port::Mutex g_TableLocks[kTableLockStripes];
std::atomic<int32_t> g_MaxWriteBufsPerInode{500};

namespace {

using ull = unsigned long long;
using ll = long long;

port::Mutex g_WriteBufferListMutex;
VrnClntWriteBuffer* g_WriteBufferFreeList = nullptr;
int g_WriteBufferFreeCount = 0;

uint32_t Rotl(uint32_t v, unsigned bits) {
  bits &= 31;
  return bits == 0 ? v : (v << bits) | (v >> (32 - bits));
}

// Where a pool byte lies in the shared segment.
uint32_t SegmentOffset(const void* page, uint32_t posInPage) {
  return static_cast<uint32_t>(g_PagePool.PageIndex(page) * kPageSize + posInPage);
}

// Sleeps on a buffer until it and everything below it have completed.
// REQUIRES: the stripe mutex.
void WaitOn(InodeStripe* s, VrnClntWriteBuffer* b) {
  WriteWaiter w;
  w.next = b->waiters_;
  b->waiters_ = &w;
  const FlusherWait others;
  while (!w.done) w.cv.Wait(&s->mu);
}

}  // namespace

uint32_t InodeStripeIndex(const FidMsg& fid) {
  uint32_t sum = fid.cid() * 16u + fid.cinum() + fid.uniq();
  return sum % kInodeStripes;
}

InodeStripe* InodeLock(const Inode* inode) {
  return &g_InodeLocks[InodeStripeIndex(inode->primaryFid())];
}

int32_t MaxWriteBufsForPages(int32_t numPages) {
  int32_t n = numPages > 0 ? numPages / 18 : 0;
  return (n == 0 || n > 500) ? 500 : n;
}

VrnClntWriteBuffer::VrnClntWriteBuffer() = default;

VrnClntWriteBuffer::~VrnClntWriteBuffer() { FreePagesFrom(0); }

void VrnClntWriteBuffer::FreePagesFrom(int first) {
  if (first < 0) first = 0;
  if (ncompressiov_ > first) {
    if (shmPages_)
      g_PagePool.FreePages(&pageIov_[first], ncompressiov_ - first);
    else
      FreeIovs(&pageIov_[first], ncompressiov_ - first);
    ncompressiov_ = first;
  }
}

void VrnClntWriteBuffer::Reset() {
  FreePagesFrom(0);
  req_.Clear();
  inode_ = nullptr;
  startOff_ = 0;
  pageBytes_ = 0;
  wirelen_ = 0;
  nsendiov_ = 0;
  memset(sendIov_, 0, sizeof(sendIov_));
  waiters_ = nullptr;
  prevBuf_ = nullptr;
  nextBuf_ = nullptr;
  shmPages_ = true;
  client_ = nullptr;
  queued_ = false;
}

void VrnClntWriteBuffer::Free() {
  port::MutexLock l(&g_WriteBufferListMutex);
  freeNext_ = g_WriteBufferFreeList;
  g_WriteBufferFreeList = this;
  ++g_WriteBufferFreeCount;
}

int VrnClntWriteBuffer::Run() {
  // The flush resets the buffer, client_ and queued_ with it.
  VrnClient* client = client_;
  const bool queued = queued_;
  const int rc = FlushWrite(this, client);
  if (queued) client->BackgroundUnitDone();
  return rc;
}

VrnClntWriteBuffer* AllocWriteBuffer() {
  {
    port::MutexLock l(&g_WriteBufferListMutex);
    if (VrnClntWriteBuffer* b = g_WriteBufferFreeList) {
      g_WriteBufferFreeList = b->freeNext_;
      b->freeNext_ = nullptr;
      --g_WriteBufferFreeCount;
      return b;
    }
  }
  return new (std::nothrow) VrnClntWriteBuffer();
}

int WriteBufferFreeListLength() {
  port::MutexLock l(&g_WriteBufferListMutex);
  return g_WriteBufferFreeCount;
}

bool FlushRequired(const VrnClntWriteBuffer* wb, const Inode* /*inode*/, const FidMsg& fid,
                   uint64_t offInChunk, uint32_t len) {
  if (wb->IsEmpty()) return false;
  const FidMsg& have = wb->req_.fid();
  if (have.cid() != fid.cid() || have.cinum() != fid.cinum() || have.uniq() != fid.uniq()) {
    VORN_TRACE(TraceLevel::Debug, "FlushRequired: fids don't match, flush");
    return true;
  }
  const uint64_t end = wb->req_.offset() + wb->req_.count();
  if (offInChunk != end) {
    VORN_TRACE(TraceLevel::Debug, "FlushRequired: req not contigous, flush");
    return true;
  }
  if ((end & (kBlockSize - 1)) != 0) {
    VORN_TRACE(TraceLevel::Debug, "FlushRequired: req not aligned, flush");
    return true;
  }
  if (wb->wirelen_ > kAggregateWireLen || wb->nsendiov_ + kWriteBufPages > kMaxSendIov ||
      static_cast<uint64_t>(wb->req_.count()) + len > kMaxRequestCount)
    return true;
  return false;
}

namespace {

// Where a cluster began in the buffer, so that a refused one leaves no trace.
struct ClusterMark {
  int32_t send;
  int32_t wire;
  int32_t page;
  int blocks;
};

ClusterMark MarkOf(const VrnClntWriteBuffer* wb) {
  return ClusterMark{wb->nsendiov_, wb->wirelen_, wb->pageBytes_, wb->req_.block_info_size()};
}

void RewindTo(VrnClntWriteBuffer* wb, const ClusterMark& m) {
  wb->nsendiov_ = m.send;
  wb->wirelen_ = m.wire;
  wb->pageBytes_ = m.page;
}

// The first cluster of a request names its chunk, its place and its
// compression.
void StartRequest(VrnClntWriteBuffer* wb, Inode* inode, VrnClient* client, uint64_t fileOff,
                  const FidMsg& fid, uint64_t offInChunk, const WriteAttrs& attrs,
                  const CompressionOverride& ov) {
  WriteFileRequest& req = wb->req_;
  req.Clear();
  *req.mutable_fid() = fid;
  req.set_offset(offInChunk);
  req.set_count(0);
  req.set_need_attr(true);
  uint32_t type = 1;
  if (client->SuReadWriteEnabled()) type = attrs.compressionType;
  if (ov.override) type = ov.type;
  req.set_compression_type(type);
  wb->inode_ = inode;
  wb->startOff_ = fileOff;
  wb->nsendiov_ = 0;
  wb->pageBytes_ = 0;
}

// Pages for the buffer's blocks, from the shared pool while it has them.
// False when none can be had.
bool HavePages(VrnClntWriteBuffer* wb) {
  if (wb->ncompressiov_ != 0) return true;
  if (g_PagePool.AllocatePages(wb->pageIov_, kWriteBufPages) == kWriteBufPages) {
    wb->shmPages_ = true;
  } else {
    if (AllocatePageIovs(wb->pageIov_, kWriteBufPages) != 0) return false;
    wb->shmPages_ = false;
  }
  wb->ncompressiov_ = kWriteBufPages;
  return true;
}

// Appends one whole block, compressed, after the buffer's bytes; vectors
// from firstSend on belong to this cluster and may be stretched. False
// when the compressor refused the block or pages or vectors ran out.
bool AddCompressedBlock(VrnClntWriteBuffer* wb, uint32_t type, const char* src, int32_t firstSend,
                        WriteRequestBlockInfo* bi) {
  const int pidx = wb->pageBytes_ / static_cast<int32_t>(kPageSize);
  const uint32_t pos = static_cast<uint32_t>(wb->pageBytes_) % kPageSize;
  if (pidx >= wb->ncompressiov_) return false;
  const int avail = wb->ncompressiov_ - pidx < 2 ? wb->ncompressiov_ - pidx : 2;
  uint16_t clen = 0;
  uint32_t check = 0;
  int rc = CompressIntoIovs(type, src, kBlockSize, &wb->pageIov_[pidx], avail, pos, &clen, &check);
  if (rc != 0 || clen == 0) return false;
  bi->set_len(clen);
  bi->set_compressed(true);
  bi->set_crc(check);
  uint32_t remaining = clen;
  while (remaining > 0) {
    const int pi = wb->pageBytes_ / static_cast<int32_t>(kPageSize);
    const uint32_t pp = static_cast<uint32_t>(wb->pageBytes_) % kPageSize;
    uint32_t stretch = kPageSize - pp;
    if (stretch > remaining) stretch = remaining;
    char* at = static_cast<char*>(wb->pageIov_[pi].iov_base) + pp;
    struct iovec* last = wb->nsendiov_ > firstSend ? &wb->sendIov_[wb->nsendiov_ - 1] : nullptr;
    if (last && static_cast<char*>(last->iov_base) + last->iov_len == at) {
      last->iov_len += stretch;
    } else {
      if (wb->nsendiov_ >= kMaxSendIov) return false;
      wb->sendIov_[wb->nsendiov_].iov_base = at;
      wb->sendIov_[wb->nsendiov_].iov_len = stretch;
      ++wb->nsendiov_;
    }
    if (wb->shmPages_) {
      ShmIovec* si = bi->add_shm_iovs();
      si->set_offset(SegmentOffset(wb->pageIov_[pi].iov_base, pp));
      si->set_len(stretch);
    }
    wb->pageBytes_ += static_cast<int32_t>(stretch);
    remaining -= stretch;
  }
  return true;
}

// Appends the bytes of one block (at `off` of the chunk) as they are, on a
// page of their own. False when the buffer has no page or vector left.
bool AddPlainBlock(VrnClntWriteBuffer* wb, const char* src, uint32_t lenInBlock, uint64_t off,
                   WriteRequestBlockInfo* bi) {
  // A plain block starts a page of its own.
  if (wb->pageBytes_ % static_cast<int32_t>(kPageSize) != 0)
    wb->pageBytes_ +=
        static_cast<int32_t>(kPageSize) - wb->pageBytes_ % static_cast<int32_t>(kPageSize);
  const int pi = wb->pageBytes_ / static_cast<int32_t>(kPageSize);
  if (pi >= wb->ncompressiov_ || wb->nsendiov_ >= kMaxSendIov) return false;
  char* page = static_cast<char*>(wb->pageIov_[pi].iov_base);
  memcpy(page, src, lenInBlock);
  bi->set_len(lenInBlock);
  bi->set_compressed(false);
  // The checksum of the bytes at their place in their block.
  bi->set_crc(Rotl(BlockChecksum(page, 0, lenInBlock), 8u * static_cast<unsigned>(off & 3)));
  wb->sendIov_[wb->nsendiov_].iov_base = page;
  wb->sendIov_[wb->nsendiov_].iov_len = lenInBlock;
  ++wb->nsendiov_;
  // Heap pages have no place in a segment: their position in the
  // buffer stands in.
  ShmIovec* si = bi->add_shm_iovs();
  si->set_offset(wb->shmPages_ ? SegmentOffset(page, 0) : static_cast<uint32_t>(wb->pageBytes_));
  si->set_len(lenInBlock);
  wb->pageBytes_ += static_cast<int32_t>(lenInBlock);
  return true;
}

enum class BlocksFill {
  kDone,       // every block added
  kRedo,       // a compressed block did not fit: the pass is redone plain
  kNoRoom,     // undone: the buffer has no pages or vectors left
  kBadIovecs,  // the iovecs do not follow the block rule
};

// One pass over the cluster's blocks, from the block infos after `mark`.
// *blockIdx ends past the last block info the pass used.
BlocksFill AddBlocks(VrnClntWriteBuffer* wb, const struct iovec* iov, int niov,
                     uint64_t offInChunk, uint32_t len, bool compress, bool incompressible,
                     const ClusterMark& mark, int* blockIdx) {
  WriteFileRequest& req = wb->req_;
  const uint32_t type = req.compression_type();
  *blockIdx = mark.blocks;
  int inIdx = 0;
  uint64_t off = offInChunk;
  uint32_t left = len;
  while (left > 0) {
    if (inIdx >= niov) return BlocksFill::kBadIovecs;
    uint32_t lenInBlock = static_cast<uint32_t>(iov[inIdx].iov_len);
    if (lenInBlock > left) lenInBlock = left;
    // Each element must lie in one 8 KiB block of the file.
    if (lenInBlock == 0 || (off & (kBlockSize - 1)) + lenInBlock > kBlockSize)
      return BlocksFill::kBadIovecs;
    const char* src = static_cast<const char*>(iov[inIdx].iov_base);
    WriteRequestBlockInfo* bi = *blockIdx < req.block_info_size()
                                    ? req.mutable_block_info(*blockIdx)
                                    : req.add_block_info();
    bi->Clear();
    ++*blockIdx;
    const bool whole = (off & (kBlockSize - 1)) == 0 && lenInBlock == kBlockSize;
    if (compress && whole) {
      if (!AddCompressedBlock(wb, type, src, mark.send, bi)) return BlocksFill::kRedo;
    } else {
      if (incompressible) bi->set_incompressible(true);
      if (!AddPlainBlock(wb, src, lenInBlock, off, bi)) {
        // Undo this cluster; the caller sends the buffer and starts anew.
        RewindTo(wb, mark);
        while (req.block_info_size() > mark.blocks) req.mutable_block_info()->RemoveLast();
        return BlocksFill::kNoRoom;
      }
    }
    off += lenInBlock;
    left -= lenInBlock;
    wb->wirelen_ += static_cast<int32_t>(bi->len());
    ++inIdx;
  }
  return BlocksFill::kDone;
}

}  // namespace

ClusterFill AddCluster(VrnClntWriteBuffer* wb, Inode* inode, VrnClient* client, uint64_t fileOff,
                       const FidMsg& fid, const struct iovec* iov, int niov, uint64_t offInChunk,
                       uint32_t len, uint64_t bytesAfter, const WriteAttrs& attrs,
                       const CompressionOverride& ov) {
  WriteFileRequest& req = wb->req_;
  const bool starts = wb->IsEmpty();
  try {
    if (starts) StartRequest(wb, inode, client, fileOff, fid, offInChunk, attrs, ov);
    // Sent with creds_ in the end; filled here so a request is never without.
    AddCredentials(req.mutable_creds(), nullptr, nullptr);
  } catch (...) {
    // A message field whose allocation failed is marked present with
    // nothing behind it, which the buffer's next reset would follow:
    // cleared, each is made again when next needed.
    req.clear_creds();
    if (starts) req.clear_fid();
    throw;
  }

  bool compress = attrs.compress && offInChunk >= kClusterSize;
  bool incompressible = false;
  if (ov.override) {
    compress = ov.compress;
    incompressible = ov.incompressible;
  }
  if (!HavePages(wb)) return ClusterFill::kNoRoom;

  const ClusterMark mark = MarkOf(wb);
  try {
    for (int attempt = 0; attempt < 2; ++attempt) {
      int blockIdx = mark.blocks;
      const BlocksFill f =
          AddBlocks(wb, iov, niov, offInChunk, len, compress, incompressible, mark, &blockIdx);
      if (f == BlocksFill::kBadIovecs) return ClusterFill::kBadIovecs;
      if (f == BlocksFill::kNoRoom) return ClusterFill::kNoRoom;
      if (f == BlocksFill::kDone) {
        while (req.block_info_size() > blockIdx) req.mutable_block_info()->RemoveLast();
        break;
      }
      // The compressor refused a block or ran out of room: the whole cluster
      // goes plain, marked incompressible.
      RewindTo(wb, mark);
      compress = false;
      incompressible = true;
    }
  } catch (...) {
    // The clusters already in the buffer were taken by earlier writes:
    // only this one's part goes.
    RewindTo(wb, mark);
    while (req.block_info_size() > mark.blocks) req.mutable_block_info()->RemoveLast();
    throw;
  }

  req.set_count(req.count() + len);
  VORN_TRACE(TraceLevel::Debug,
             "*>WBUF Exit AddCluster: File %s, offsetInPrimary %lld len %lld fid %llu.%llu.%llu "
             "off %lld wirelen %lld, niov %lld",
             inode->path(), static_cast<ll>(fileOff), static_cast<ll>(len),
             static_cast<ull>(fid.cid()), static_cast<ull>(fid.cinum()),
             static_cast<ull>(fid.uniq()), static_cast<ll>(offInChunk),
             static_cast<ll>(wb->wirelen_), static_cast<ll>(wb->nsendiov_));
  if (bytesAfter > 0) return ClusterFill::kKeep;
  if (g_AggregateWrites.load(std::memory_order_relaxed) && wb->wirelen_ <= kAggregateWireLen)
    return ClusterFill::kKeep;
  return ClusterFill::kFlushNow;
}

namespace {

// Puts wb in flight and queues it. REQUIRES: the stripe mutex.
void QueueLocked(Inode* inode, VrnClient* client, VrnClntWriteBuffer* wb, bool* longQueue) {
  inode->WaitForOverlaps(client, wb);
  inode->AddToFlushList(wb);
  EnqueueFlush(wb, client, longQueue, false);
}

}  // namespace

int AddClusterToBuffer(Inode* inode, VrnClient* client, uint64_t fileOff, const FidMsg& fid,
                       const struct iovec* iov, int niov, uint64_t offInChunk, uint32_t len,
                       uint64_t bytesAfter, const WriteAttrs& attrs, const CompressionOverride& ov,
                       bool* taken) {
  bool ignored = false;
  if (!taken) taken = &ignored;
  *taken = false;
  if (int e = inode->writeError()) return e;
  InodeStripe* s = InodeLock(inode);
  bool longQueue = false;
  VrnClntWriteBuffer* wb = nullptr;
  {
    port::MutexLock l(&s->mu);
    wb = inode->wbuf_;
    inode->wbuf_ = nullptr;
    if (wb && FlushRequired(wb, inode, fid, offInChunk, len)) {
      QueueLocked(inode, client, wb, &longQueue);
      wb = nullptr;
    }
  }
  bool isNew = false;
  // Nothing of this cluster is in wb: it goes back as it was, keeping the
  // bytes earlier writes put in it.
  auto putBack = [&]() {
    port::MutexLock l(&s->mu);
    if (wb->IsEmpty()) {
      wb->Reset();
      wb->Free();
    } else {
      if (isNew) ++inode->nwbufs_;
      if (!inode->wbuf_)
        inode->wbuf_ = wb;
      else
        QueueLocked(inode, client, wb, &longQueue);
    }
  };
  ClusterFill fill = ClusterFill::kNoRoom;
  try {
    for (int round = 0; round < 2; ++round) {
      if (!wb) {
        wb = AllocWriteBuffer();
        if (!wb) return -ErrNoMemory;
        wb->inode_ = inode;
        isNew = true;
        AddCredentials(&wb->creds_, nullptr, nullptr);
      }
      fill = AddCluster(wb, inode, client, fileOff, fid, iov, niov, offInChunk, len, bytesAfter,
                        attrs, ov);
      VORN_TRACE(TraceLevel::Debug,
                 "*>WBUF File %s, offsetInPrimary %lld fid %llu.%llu.%llu, mustFlush%lld",
                 inode->path(), static_cast<ll>(fileOff), static_cast<ull>(fid.cid()),
                 static_cast<ull>(fid.cinum()), static_cast<ull>(fid.uniq()),
                 static_cast<ll>(fill == ClusterFill::kFlushNow));
      if (fill != ClusterFill::kNoRoom || wb->IsEmpty()) break;
      // A full buffer goes as it is; the cluster starts the next one.
      port::MutexLock l(&s->mu);
      if (isNew) ++inode->nwbufs_;
      QueueLocked(inode, client, wb, &longQueue);
      wb = nullptr;
    }
  } catch (...) {
    if (wb != nullptr) putBack();
    throw;
  }
  if (fill == ClusterFill::kBadIovecs || fill == ClusterFill::kNoRoom) {
    putBack();
    return fill == ClusterFill::kNoRoom ? -ErrNoMemory : -ErrInvalid;
  }
  *taken = true;
  {
    port::MutexLock l(&s->mu);
    if (isNew) ++inode->nwbufs_;
    if (fill == ClusterFill::kKeep && !inode->wbuf_)
      inode->wbuf_ = wb;
    else
      QueueLocked(inode, client, wb, &longQueue);
    const int32_t limit = g_MaxWriteBufsPerInode.load(std::memory_order_relaxed);
    if (inode->nwbufs_ > limit && inode->writeError() == 0) {
      VORN_TRACE(TraceLevel::Debug, "Enter throttle for bufs");
      ++inode->nwbufWaiters_;
      const FlusherWait others;
      while (inode->nwbufs_ > limit && inode->writeError() == 0) s->cv.Wait(&s->mu);
      --inode->nwbufWaiters_;
      VORN_TRACE(TraceLevel::Debug, "Exit throttle for bufs");
    }
  }
  if (inode->writeError() == 0 && longQueue) {
    VORN_TRACE(TraceLevel::Debug, "Enter throttle for bgQueue");
    g_WriteQueue.Throttle();
    VORN_TRACE(TraceLevel::Debug, "Exit throttle for bgQueue");
  }
  return inode->writeError();
}

namespace {

// The first buffer in flight that wb overlaps, or null (the list runs from
// the highest offsets down). REQUIRES: the stripe mutex.
VrnClntWriteBuffer* FirstOverlapLocked(const Inode* inode, const VrnClntWriteBuffer* wb) {
  for (VrnClntWriteBuffer* b = inode->wbufHead_; b; b = b->nextBuf_) {
    if (b->endPos() < wb->startPos()) return nullptr;
    if (b->startPos() <= wb->endPos()) return b;
  }
  return nullptr;
}

}  // namespace

void Inode::WaitForOverlaps(VrnClient* /*client*/, VrnClntWriteBuffer* wb) {
  InodeStripe* s = InodeLock(this);
  for (;;) {
    if (wbufTail_ && wb->endPos() < wbufTail_->startPos()) return;
    VrnClntWriteBuffer* hit = FirstOverlapLocked(this, wb);
    if (!hit) return;
    VORN_TRACE(TraceLevel::Debug, "wb[%lu, %lu] waiting for wb[%lu, %lu] \n",
               static_cast<unsigned long>(wb->startPos()), static_cast<unsigned long>(wb->endPos()),
               static_cast<unsigned long>(hit->startPos()),
               static_cast<unsigned long>(hit->endPos()));
    WaitOn(s, hit);
  }
}

void Inode::AddToFlushList(VrnClntWriteBuffer* wb) {
  VrnClntWriteBuffer* higher = nullptr;
  VrnClntWriteBuffer* lower = wbufHead_;
  while (lower && lower->startPos() > wb->startPos()) {
    higher = lower;
    lower = lower->nextBuf_;
  }
  wb->prevBuf_ = higher;
  wb->nextBuf_ = lower;
  if (higher)
    higher->nextBuf_ = wb;
  else
    wbufHead_ = wb;
  if (lower)
    lower->prevBuf_ = wb;
  else
    wbufTail_ = wb;
}

void Inode::OpenWriteWindow(WriteWindow* w) {
  InodeStripe* s = InodeLock(this);
  port::MutexLock l(&s->mu);
  w->firstFailed = WriteWindow::kNoFailure;
  w->next = writeWindows_;
  writeWindows_ = w;
}

bool Inode::WriteWindowFailed(const WriteWindow* w) {
  InodeStripe* s = InodeLock(this);
  port::MutexLock l(&s->mu);
  return w->firstFailed != WriteWindow::kNoFailure;
}

uint64_t Inode::CloseWriteWindow(WriteWindow* w) {
  InodeStripe* s = InodeLock(this);
  port::MutexLock l(&s->mu);
  for (WriteWindow** p = &writeWindows_; *p; p = &(*p)->next) {
    if (*p == w) {
      *p = w->next;
      break;
    }
  }
  w->next = nullptr;
  return w->firstFailed;
}

void Inode::WriteDone(VrnClntWriteBuffer* wb, bool failed) {
  InodeStripe* s = InodeLock(this);
  port::MutexLock l(&s->mu);
  if (failed) {
    // The writers whose bytes these were must not count them.
    const uint64_t from = wb->startPos();
    const uint64_t to = from + wb->req_.count();
    for (WriteWindow* w = writeWindows_; w; w = w->next) {
      if (to <= w->start || from >= w->end) continue;
      const uint64_t first = from > w->start ? from : w->start;
      if (first < w->firstFailed) w->firstFailed = first;
    }
  }
  --nwbufs_;
  if (nwbufWaiters_ != 0) s->cv.Broadcast();
  VrnClntWriteBuffer* higher = wb->prevBuf_;
  VrnClntWriteBuffer* lower = wb->nextBuf_;
  if (higher)
    higher->nextBuf_ = lower;
  else if (wbufHead_ == wb)
    wbufHead_ = lower;
  if (lower)
    lower->prevBuf_ = higher;
  else if (wbufTail_ == wb)
    wbufTail_ = higher;
  wb->prevBuf_ = nullptr;
  wb->nextBuf_ = nullptr;
  WriteWaiter* w = wb->waiters_;
  wb->waiters_ = nullptr;
  if (!w) return;
  if (lower) {
    // They wait for everything below as well: hand them down.
    WriteWaiter** tail = &lower->waiters_;
    while (*tail) tail = &(*tail)->next;
    *tail = w;
    return;
  }
  while (w) {
    WriteWaiter* next = w->next;
    w->done = true;
    w->cv.Signal();
    w = next;
  }
}

int Inode::Flush(VrnClient* client, uint64_t upper, int mode) {
  InodeStripe* s = InodeLock(this);
  int result = 0;
  port::MutexLock l(&s->mu);
  if (nwbufs_ == 0) return 0;
  VrnClntWriteBuffer* wb = wbuf_;
  // A buffer that reaches past the limit still holds bytes below it: a
  // read of those must find them on the server.
  if (wb && (upper == 0 || wb->startPos() < upper)) {
    wbuf_ = nullptr;
    WaitForOverlaps(client, wb);
    AddToFlushList(wb);
    const port::MutexUnlock unlocked(&s->mu);
    bool longQueue = false;
    if (mode == 0) {
      EnqueueFlush(wb, client, &longQueue, false);
    } else {
      // Back to the pool however the flush ends, a throw included.
      struct FreeAfter {
        VrnClntWriteBuffer* wb;
        ~FreeAfter() { wb->Free(); }
      } freeAfter{wb};
      result = EnqueueFlush(wb, client, &longQueue, true);
    }
  }
  if (mode == 0 || nwbufs_ == 0) return result;
  if (upper == 0 && wbufHead_) upper = wbufHead_->endPos() + 1;
  VrnClntWriteBuffer* target = wbufHead_;
  while (target && target->startPos() >= upper) target = target->nextBuf_;
  while (target) {
    WaitOn(s, target);
    if (!wbufTail_ || wbufTail_->startPos() >= upper) break;
    // The highest buffer wholly below the limit, or the lowest one.
    target = wbufTail_;
    for (VrnClntWriteBuffer* b = wbufTail_; b; b = b->prevBuf_) {
      if (b->startPos() < upper && b->endPos() < upper)
        target = b;
      else
        break;
    }
  }
  return result;
}

namespace {

// A buffer of the inode's in-flight list that waits for a flusher, or
// null; but for `except`. REQUIRES: the stripe mutex.
VrnClntWriteBuffer* QueuedBufferLocked(Inode* inode, const VrnClntWriteBuffer* except) {
  for (VrnClntWriteBuffer* b = inode->wbufHead_; b; b = b->nextBuf_) {
    if (b != except && g_WriteQueue.IsQueued(b)) return b;
  }
  return nullptr;
}

}  // namespace

void HandOpenBufferOn(Inode* inode, VrnClient* client) {
  InodeStripe* s = InodeLock(inode);
  VrnClntWriteBuffer* wb = nullptr;
  {
    port::MutexLock l(&s->mu);
    wb = inode->wbuf_;
    // Handing on a buffer that overlaps one in flight would wait for it.
    if (wb == nullptr || FirstOverlapLocked(inode, wb) != nullptr) return;
    inode->wbuf_ = nullptr;
    inode->AddToFlushList(wb);
  }
  bool longQueue = false;
  EnqueueFlush(wb, client, &longQueue, false);
}

int FlushFileWithin(Inode* inode, VrnClient* client, FlushProgress* progress) {
  InodeStripe* s = InodeLock(inode);
  const int64_t deadline = progress->deadlineMs();
  const bool onCaller = progress->onCaller();
  int result = 0;
  port::MutexLock l(&s->mu);
  ++inode->nwbufWaiters_;
  for (int64_t now = port::NowMs(); now < deadline; now = port::NowMs()) {
    VrnClntWriteBuffer* wb = nullptr;
    bool open = false;
    // The open buffer waits, within the bound, for a buffer in flight that
    // it overlaps; meanwhile the others go.
    if (inode->wbuf_ && FirstOverlapLocked(inode, inode->wbuf_) == nullptr) {
      wb = inode->wbuf_;
      inode->wbuf_ = nullptr;
      inode->AddToFlushList(wb);
      open = true;
    } else if (!onCaller) {
      for (VrnClntWriteBuffer* b = inode->wbufHead_; b && !wb; b = b->nextBuf_) {
        if (g_WriteQueue.Remove(b)) wb = b;
      }
    }
    if (wb == nullptr) {
      if (!inode->wbuf_ && !inode->wbufHead_) break;
      // What is left is with the flushers' sends, unless a buffer still
      // waits for one.
      if (!inode->wbuf_ && !QueuedBufferLocked(inode, nullptr)) progress->Sent();
      // Woken by each buffer that completes (WriteDone).
      const FlusherWait others;
      s->cv.TimedWaitMs(&s->mu, deadline - now);
      continue;
    }
    if (!onCaller && !inode->wbuf_ && !QueuedBufferLocked(inode, wb)) progress->Sent();
    int rc = 0;
    {
      const port::MutexUnlock unlocked(&s->mu);
      if (open) {
        // Sent here, unless the job runs on the caller and the flushers can
        // take it (EnqueueFlush decides; what it hands over it frees).
        bool longQueue = false;
        rc = EnqueueFlush(wb, client, &longQueue, !onCaller);
        if (!onCaller) wb->Free();
      } else {
        rc = wb->Run();
        wb->Free();
      }
    }
    if (result == 0) result = rc;
  }
  --inode->nwbufWaiters_;
  if (inode->wbufHead_ || inode->wbuf_) {
    if (!inode->wbuf_ && !QueuedBufferLocked(inode, nullptr)) progress->Sent();
    return kFlushCutOff;
  }
  if (result != 0) return result;
  return inode->writeError();
}

}  // namespace fs
}  // namespace vorn
