/*
 * Answers which fid holds the chunk at a file offset, and remembers the answers in nodes covering
 * four consecutive chunks each. GetFidForOffset tries the caller's hint, then the hash table, and
 * last asks the client with the lock dropped. While that call is out the node is marked fetching
 * and is off the LRU, and other threads wanting the same group wait on it. When the call ends, the
 * node goes back on the LRU and its waiters look again. InvalidateFile and ClearEntryForOffset
 * only clear valid bits, so the next look-up of such a chunk asks again.
 */
#include "fs/client/fileclient/cc/core/fidmap.h"

#include <new>

#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/gtrace.h"

VORN_TRACE_FILE(vorn::fs::FileId::Fidmap, vorn::fs::TraceModule::Fidmap);

namespace vorn {
namespace fs {

namespace {

// One bit per slot of the group, bit 0 for its first chunk. The state flags start above these four
// bits.
constexpr uint32_t kValidMask = 0xF;
constexpr uint32_t kFetching = 1u << 4;
constexpr uint32_t kOnLru = 1u << 5;
constexpr uint32_t kInTable = 1u << 6;
// The file was truncated while the node's fetch was out: what it brings
// may name chunks the truncation freed.
constexpr uint32_t kFetchOutdated = 1u << 7;

unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }
long long L(int64_t v) { return static_cast<long long>(v); }

bool SameFid(const FidMsg& a, const FidMsg& b) {
  return a.cinum() == b.cinum() && a.uniq() == b.uniq() && a.cid() == b.cid();
}

// A cid of 0 stands for no chunk. A slot can be valid and still hold this: a remembered hole.
void SetEmpty(FidMsg* f) {
  f->set_cid(0);
  f->set_cinum(0);
  f->set_uniq(0);
}

void SetHint(sfid* hint, uint64_t chunkIndex, const FidMsg& fid) {
  if (!hint) return;
  hint->chunkIndex = chunkIndex;
  hint->cid = fid.cid();
  hint->cinum = fid.cinum();
  hint->uniq = fid.uniq();
}

}  // namespace

// A thread waiting for a node's fetch; lives on the waiting thread's stack.
struct FidMap::Waiter {
  port::CondVar cv;
  Waiter* next = nullptr;
  bool woken = false;
};

struct FidMap::Node {
  // group_ and primary_ pick the bucket, so they must not change while kInTable is set, or
  // BucketUnlink would search the wrong chain.
  uint64_t group_ = 0;
  FidMsg primary_;
  uint32_t flags_ = 0;  // valid bits per slot, fetching, on the LRU, in a bucket
  FidMsg fids_[kChunksPerGroup];
  Node* lruNext_ = nullptr;  // towards the tail
  Node* lruPrev_ = nullptr;  // towards the head
  Node* hashNext_ = nullptr;
  Waiter* waiters_ = nullptr;
};

FidMap::FidMap() { lock_.Init(); }

FidMap::~FidMap() {
  {
    port::MutexLock l(&lock_);
    // The nodes are freed through the LRU alone, which holds each one that is not being fetched.
    // No GetFidForOffset call may still be running here.
    for (uint32_t b = 0; b < kBuckets; ++b) buckets_[b] = nullptr;
    while (lruHead_) {
      Node* n = lruHead_;
      lruHead_ = n->lruNext_;
      delete n;
    }
    lruTail_ = nullptr;
  }
  lock_.Destroy();
}

uint32_t FidMap::Bucket(const FidMsg& primary, uint64_t group) {
  // The cid is left out of the hash, so files differing only in it share a chain and Find tells
  // them apart. The sum wraps at 32 bits before the group is added in 64.
  const uint32_t h = primary.cinum() + primary.uniq();
  return static_cast<uint32_t>((static_cast<uint64_t>(h) + group) % kBuckets);
}

FidMap::Node* FidMap::Find(const FidMsg& primary, uint64_t group, uint32_t bucket) {
  for (Node* n = buckets_[bucket]; n; n = n->hashNext_) {
    if (n->group_ == group && SameFid(n->primary_, primary)) return n;
  }
  return nullptr;
}

void FidMap::BucketUnlink(Node* n) {
  if (!(n->flags_ & kInTable)) return;
  Node** link = &buckets_[Bucket(n->primary_, n->group_)];
  while (*link && *link != n) link = &(*link)->hashNext_;
  if (*link) *link = n->hashNext_;
  n->hashNext_ = nullptr;
  n->flags_ &= ~kInTable;
}

void FidMap::LruRemove(Node* n) {
  if (!(n->flags_ & kOnLru)) return;
  if (n->lruPrev_)
    n->lruPrev_->lruNext_ = n->lruNext_;
  else
    lruHead_ = n->lruNext_;
  if (n->lruNext_)
    n->lruNext_->lruPrev_ = n->lruPrev_;
  else
    lruTail_ = n->lruPrev_;
  n->lruPrev_ = n->lruNext_ = nullptr;
  n->flags_ &= ~kOnLru;
}

void FidMap::LruPushHead(Node* n) {
  n->lruPrev_ = nullptr;
  n->lruNext_ = lruHead_;
  if (lruHead_)
    lruHead_->lruPrev_ = n;
  else
    lruTail_ = n;
  lruHead_ = n;
  n->flags_ |= kOnLru;
}

void FidMap::LruPushTail(Node* n) {
  n->lruNext_ = nullptr;
  n->lruPrev_ = lruTail_;
  if (lruTail_)
    lruTail_->lruNext_ = n;
  else
    lruHead_ = n;
  lruTail_ = n;
  n->flags_ |= kOnLru;
}

// Hands out a new node or the one at the LRU's head, the first due for reuse. A recycled node is
// still in its old bucket with its old key, and the caller must unlink it.
FidMap::Node* FidMap::TakeNode() {
  if (numNodes_ <= kMaxNodes || !lruHead_) {
    // Past the limit only when every node is being fetched: growing beats
    // failing a read. Null when memory runs out (the caller holds lock_).
    Node* n = new (std::nothrow) Node;
    if (n != nullptr) ++numNodes_;
    return n;
  }
  Node* n = lruHead_;
  LruRemove(n);
  return n;
}

void FidMap::InvalidateFile(const FidMsg& primary) {
  port::MutexLock l(&lock_);
  // The group is part of the hash, so one file's nodes are spread over the buckets and the whole
  // table is walked.
  for (uint32_t b = 0; b < kBuckets; ++b) {
    for (Node* n = buckets_[b]; n; n = n->hashNext_) {
      if (!SameFid(n->primary_, primary)) continue;
      n->flags_ &= ~kValidMask;
      if (n->flags_ & kFetching) n->flags_ |= kFetchOutdated;
    }
  }
}

int32_t FidMap::numNodes() {
  port::MutexLock l(&lock_);
  return numNodes_;
}

int FidMap::NumWaiters(const FidMsg& primary, uint64_t chunkIndex) {
  port::MutexLock l(&lock_);
  const uint64_t group = chunkIndex >> 2;
  Node* n = Find(primary, group, Bucket(primary, group));
  int count = 0;
  for (Waiter* w = n ? n->waiters_ : nullptr; w; w = w->next) ++count;
  return count;
}

bool FidMap::IsFetching(const FidMsg& primary, uint64_t chunkIndex) {
  port::MutexLock l(&lock_);
  const uint64_t group = chunkIndex >> 2;
  Node* n = Find(primary, group, Bucket(primary, group));
  return n && (n->flags_ & kFetching);
}

int GetFidForOffset(FidMap* map, VrnClient* client, Inode* inode, uint64_t offset, bool forWrite,
                    FidMsg* out, sfid* hint) {
  const char* path = inode->path();
  VORN_TRACE(TraceLevel::Debug, "GetFidForOffset: File %s, Looking for fid at offset ", path);
  const uint64_t cs = inode->chunkSize();
  const FidMsg& primary = inode->primaryFid();
  if (cs == 0 || offset < kPrimaryRegionBytes) {
    *out = primary;
    VORN_TRACE(TraceLevel::Debug, "GetFidForOffset: File %s, Copying from primaryFid for offset ",
               path);
    return 0;
  }
  // Chunk 13, for example, is slot 1 of group 3, which covers chunks 12 to 15.
  const uint64_t idx = offset / cs;
  // A hole remembered by a read is no place to write: a write allocates.
  if (hint && hint->chunkIndex == idx && (!forWrite || hint->cid != 0)) {
    out->set_cid(hint->cid);
    out->set_cinum(hint->cinum);
    out->set_uniq(hint->uniq);
    VORN_TRACE(TraceLevel::Debug, "GetFidForOffset: File %s, Copying from sfid for offset ", path);
    return 0;
  }
  const uint64_t group = idx >> 2;
  const uint32_t slot = static_cast<uint32_t>(idx & 3);
  const uint32_t bucket = FidMap::Bucket(primary, group);

  map->lock_.Lock();
  FidMap::Node* n;
  for (;;) {
    n = map->Find(primary, group, bucket);
    if (!n) {
      n = map->TakeNode();
      if (n == nullptr) {
        map->lock_.Unlock();
        return ErrNoMemory;
      }
      // Must come before the key is overwritten: the old bucket is worked out from the old
      // primary_ and group_. Does nothing for a new node, which has no kInTable flag.
      map->BucketUnlink(n);
      n->hashNext_ = map->buckets_[bucket];
      map->buckets_[bucket] = n;
      n->group_ = group;
      n->primary_ = primary;
      for (FidMsg& f : n->fids_) SetEmpty(&f);
      // Published as fetching before the lock is dropped, so a second thread after this group
      // finds the node and waits instead of sending its own request.
      n->flags_ = kInTable | kFetching;
      n->waiters_ = nullptr;
      break;
    }
    if (n->flags_ & kFetching) {
      // The node may be dropped or recycled meanwhile: look again after.
      FidMap::Waiter w;
      w.next = n->waiters_;
      n->waiters_ = &w;
      while (!w.woken) w.cv.Wait(&map->lock_);
      continue;
    }
    const bool valid = (n->flags_ & (1u << slot)) != 0;
    // A valid slot with cid 0 answers a read as a hole, but a write goes on to allocate.
    if (valid && (!forWrite || n->fids_[slot].cid() != 0)) {
      *out = n->fids_[slot];
      map->LruRemove(n);
      map->LruPushTail(n);
      map->lock_.Unlock();
      VORN_TRACE(TraceLevel::Debug,
                 "GetFidForOffset: File %s, Found valid fid in cache for off %llu, idx %lld", path,
                 U(offset), L(static_cast<int64_t>(idx)));
      SetHint(hint, idx, *out);
      return 0;
    }
    // Off the LRU, the node cannot be recycled by TakeNode while the lock is dropped.
    map->LruRemove(n);
    n->flags_ |= kFetching;
    break;
  }
  map->lock_.Unlock();

  // The node is ours until the fetch ends: nobody else reads or writes its
  // slots while it is marked fetching. So the fetch always ends here, on
  // any exception too, or its waiters would wait for ever.
  uint32_t mask = 0;
  // Ends the fetch, whatever its result: files or discards the node, then wakes the waiters. On
  // failure out and hint are left as they were.
  auto settle = [&](int rc) {
    map->lock_.Lock();
    FidMap::Waiter* waiters = n->waiters_;
    n->waiters_ = nullptr;
    if (rc != 0 || (n->flags_ & kFetchOutdated)) {
      // The caller has its answer; the map keeps nothing of it.
      if (rc == 0) *out = n->fids_[slot];
      // Needs kInTable still set, so it comes before the flags are cleared. At the LRU's head the
      // emptied node is the next to be reused.
      map->BucketUnlink(n);
      n->flags_ = 0;
      map->LruPushHead(n);
    } else {
      // A write learnt one slot and keeps the others: valid bits 0001 with slot 2 allocated become
      // 0101. A read refetched the whole group, so its mask replaces all four bits.
      const uint32_t valid = forWrite ? (n->flags_ & kValidMask) | (1u << slot) : mask & kValidMask;
      n->flags_ = (n->flags_ & ~(kValidMask | kFetching)) | valid;
      *out = n->fids_[slot];
      map->LruPushTail(n);
      SetHint(hint, idx, *out);
    }
    while (waiters) {
      FidMap::Waiter* next = waiters->next;
      waiters->woken = true;
      // Signalled with the lock held: a waiter cannot return from Wait, and so end the life of its
      // Waiter, before the unlock below.
      waiters->cv.Signal();
      waiters = next;
    }
    map->lock_.Unlock();
  };
  int rc;
  try {
    if (forWrite) {
      VORN_TRACE(TraceLevel::Debug,
                 "GetFidForOffset: File %s, AllocateFid for %llu.%llu.%llu, off %llu, idx %lld",
                 path, U(primary.cid()), U(primary.cinum()), U(primary.uniq()), U(offset),
                 L(static_cast<int64_t>(idx)));
      rc = client->AllocateFid(inode, idx, &n->fids_[slot]);
    } else {
      VORN_TRACE(TraceLevel::Debug, "GetFidForOffset: File %s, FetchFids for off %llu, idx %lld",
                 path, U(offset), L(static_cast<int64_t>(idx)));
      // Fetches the whole group from its first chunk, so later reads of its neighbours can be
      // answered from the node.
      rc = client->FetchFids(inode, group << 2, kChunksPerGroup, n->fids_, &mask);
    }
  } catch (const std::bad_alloc&) {
    rc = ErrNoMemory;
  } catch (...) {
    // The waiters are released before the exception goes on. They then look again and fetch for
    // themselves.
    settle(ErrIo);
    throw;
  }
  settle(rc);
  return rc;
}

void ClearEntryForOffset(FidMap* map, Inode* inode, uint64_t offset) {
  const uint64_t cs = inode->chunkSize();
  if (cs == 0 || offset < kPrimaryRegionBytes) return;
  const uint64_t idx = offset / cs;
  const uint64_t group = idx >> 2;
  const FidMsg& primary = inode->primaryFid();
  port::MutexLock l(&map->lock_);
  FidMap::Node* n = map->Find(primary, group, FidMap::Bucket(primary, group));
  if (!n) return;
  // Clears this chunk's bit alone. The other three slots stay usable and the node keeps its place
  // on the LRU.
  n->flags_ &= ~(1u << (idx & 3));
  VORN_TRACE(TraceLevel::Debug, "ClearEntryForOffset: File %s, invalidating fid for offset %llu",
             inode->path(), U(offset));
}

}  // namespace fs
}  // namespace vorn
