#include "fs/client/fileclient/cc/core/inode.h"

#include <cassert>
#include <limits>
#include <memory>

#include "fs/common/gtrace.h"
#include "fs/common/port/thread.h"
#include "fs/common/port/time.h"
#include "fs/proto/file_pieces.h"

VORN_TRACE_FILE(vorn::fs::FileId::Inode, vorn::fs::TraceModule::Inode);

namespace vorn {
namespace fs {

namespace {

using ull = unsigned long long;

std::atomic<ClearTableStateFn> g_ClearTableState{nullptr};

// The stamp of attributes a reply to the request of `sent` brought: the
// server may have answered any time after it went out, and a change by
// another process right after that answer must show within the life.
int64_t StampOf(const ChangeTicket* sent) {
  return sent != nullptr ? sent->sentMs : port::MonotonicMs();
}

ull Cid(const FidMsg& f) { return f.cid(); }
ull Cinum(const FidMsg& f) { return f.cinum(); }
ull Uniq(const FidMsg& f) { return f.uniq(); }

}  // namespace

void SetClearTableStateHook(ClearTableStateFn fn) { g_ClearTableState.store(fn); }

// ---------------------------------------------------------------------------
// Inode

Inode::Inode() = default;

Inode::~Inode() {
  assert(wbuf_ == nullptr && "wbuf_ == 0");
  assert(refs() == 0 && "ref_ == 0");
  delete tableState_.load(std::memory_order_acquire);
}

InodeTableState* Inode::InstallTableState(InodeTableState* s) {
  InodeTableState* expected = nullptr;
  if (tableState_.compare_exchange_strong(expected, s, std::memory_order_acq_rel)) return s;
  delete s;
  return expected;
}

void Inode::SetWriteError(int32_t negatedCode) {
  int32_t none = 0;
  writeError_.compare_exchange_strong(none, negatedCode, std::memory_order_acq_rel);
}

int64_t Inode::NumChunks(uint64_t start, uint64_t length, bool usePri) const {
  const uint64_t size = attr.filesize;
  const uint64_t chunk = attr.chunksize;
  uint64_t end;
  if (length == 0) {
    end = start;
  } else if (length - 1 > std::numeric_limits<uint64_t>::max() - start) {
    end = std::numeric_limits<uint64_t>::max();
  } else {
    end = start + length - 1;
  }
  if (end >= size) end = size == 0 ? 0 : size - 1;
  int64_t n;
  if (start > end) {
    // Nothing of the file lies in the range.
    n = 0;
  } else if (chunk == 0) {
    n = 1;
  } else {
    // The chunks the range touches, so a range that starts inside one chunk
    // and ends in the next is two pieces, whatever its length.
    n = static_cast<int64_t>(end / chunk - start / chunk + 1);
    if (usePri && chunk > kPrimaryRegionBytes && start < kPrimaryRegionBytes &&
        end >= kPrimaryRegionBytes) {
      ++n;
    }
  }
  VORN_TRACE(TraceLevel::Debug, "NumChunks: File %s, start off = %llu len = %llu, numChunks = %lld",
             path(), static_cast<ull>(start), static_cast<ull>(length), static_cast<long long>(n));
  return n;
}

bool Inode::AttrsFresh() const {
  if (mustFetch_) return false;
  return WrittenMarkHeld() || port::MonotonicMs() < attrTime_ + kAttrFreshMs;
}

void Inode::SetAttr(const FileAttr& a, bool stampTime, const ChangeTicket* sent) {
  attr = a;
  Copied(stampTime, sent);
}

void Inode::SetAttr(const AttrMsg& a, bool stampTime, const ChangeTicket* sent) {
  FillFileAttr(a, &attr);
  Copied(stampTime, sent);
}

void Inode::Copied(bool stampTime, const ChangeTicket* sent) {
  // The server may not have the bytes this client's holders wrote yet.
  if (WrittenMarkHeld()) ExtendFileSize(writtenEnd_);
  chunkSize_.store(attr.chunksize, std::memory_order_relaxed);
  if (stampTime) {
    attrTime_ = StampOf(sent);
    mustFetch_ = false;
  }
}

void Inode::ClearTableState() {
  ClearTableStateFn fn = g_ClearTableState.load();
  if (fn) fn(this);
}

void Inode::ResetFor(const FidMsg& fid) {
  // First, under the earlier fid: the table client's locks are chosen by it.
  if (InodeTableState* t = tableState_.load(std::memory_order_acquire)) t->Reset(this);
  fid_ = fid;
  attr = FileAttr();
  chunkSize_.store(0, std::memory_order_relaxed);
  wbuf_ = wbufTail_ = wbufHead_ = nullptr;
  writeError_.store(0, std::memory_order_relaxed);
  hashNext_ = lruPrev_ = lruNext_ = nullptr;
  state_.store(0, std::memory_order_release);
  nwbufs_ = nwbufWaiters_ = 0;
  writeWindows_ = nullptr;
  attrTime_ = 0;
  written_ = false;
  writtenEnd_ = 0;
  writers_ = 0;
  mustFetch_ = false;
}

// ---------------------------------------------------------------------------
// itab

itab::itab() { lock_.Init(); }

itab::~itab() {
  {
    port::MutexLock l(&lock_);
    for (uint32_t b = 0; b < kBuckets; ++b) {
      for (Inode* i = buckets_[b]; i != nullptr;) {
        Inode* next = i->hashNext_;
        i->hashNext_ = nullptr;
        i->state_.fetch_and(~Inode::kInTable, std::memory_order_acq_rel);
        i = next;
      }
      buckets_[b] = nullptr;
    }
    while (lruHead_ != nullptr) {
      Inode* i = lruHead_;
      LruRemove(i);
      // A table inode's state may have been filled again after it left the
      // table (its last put buffers flushed as the client went).
      i->ClearTableState();
      delete i;
    }
  }
  lock_.Destroy();
}

uint32_t itab::Bucket(const FidMsg& fid) {
  return (fid.cinum() + 2u * fid.cid() + fid.uniq()) % kBuckets;
}

bool itab::Match(const FidMsg& a, const FidMsg& b) {
  return a.cinum() == b.cinum() && a.uniq() == b.uniq() && a.cid() == b.cid();
}

Inode* itab::Find(const FidMsg& fid, uint32_t bucket) {
  for (Inode* i = buckets_[bucket]; i != nullptr; i = i->hashNext_) {
    if (Match(i->fid_, fid)) return i;
  }
  return nullptr;
}

void itab::Unlink(Inode* inode, uint32_t bucket) {
  for (Inode** p = &buckets_[bucket]; *p != nullptr; p = &(*p)->hashNext_) {
    if (*p == inode) {
      *p = inode->hashNext_;
      inode->hashNext_ = nullptr;
      return;
    }
  }
}

void itab::LruRemove(Inode* inode) {
  if (!(inode->state_.load(std::memory_order_relaxed) & Inode::kInLru)) return;
  if (inode->lruPrev_) {
    inode->lruPrev_->lruNext_ = inode->lruNext_;
  } else {
    lruHead_ = inode->lruNext_;
  }
  if (inode->lruNext_) {
    inode->lruNext_->lruPrev_ = inode->lruPrev_;
  } else {
    lruTail_ = inode->lruPrev_;
  }
  inode->lruPrev_ = inode->lruNext_ = nullptr;
  inode->state_.fetch_and(~Inode::kInLru, std::memory_order_acq_rel);
}

void itab::LruPushHead(Inode* inode) {
  inode->lruPrev_ = nullptr;
  inode->lruNext_ = lruHead_;
  if (lruHead_) {
    lruHead_->lruPrev_ = inode;
  } else {
    lruTail_ = inode;
  }
  lruHead_ = inode;
  inode->state_.fetch_or(Inode::kInLru, std::memory_order_acq_rel);
}

void itab::LruPushTail(Inode* inode) {
  inode->lruNext_ = nullptr;
  inode->lruPrev_ = lruTail_;
  if (lruTail_) {
    lruTail_->lruNext_ = inode;
  } else {
    lruHead_ = inode;
  }
  lruTail_ = inode;
  inode->state_.fetch_or(Inode::kInLru, std::memory_order_acq_rel);
}

void itab::Drop(Inode* inode) {
  Unlink(inode, Bucket(inode->fid_));
  if (inode->attr.IsTable()) inode->ClearTableState();
  inode->state_.fetch_and(~Inode::kInTable, std::memory_order_acq_rel);
}

Inode* itab::TakeForNewFid(const FidMsg& fid) {
  Inode* inode = nullptr;
  if (lruHead_ && !lruHead_->IsValid()) {
    inode = lruHead_;
    LruRemove(inode);
  } else if (numInodes_ < kWorkingInodes || lruHead_ == nullptr) {
    // Past the working size only when every inode is referenced: growing
    // beats failing an open.
    // Counted once it is kept: a failed allocation changes nothing.
    std::unique_ptr<Inode> made(new Inode);
    all_.push_back(made.get());
    inode = made.release();
    ++numInodes_;
  } else {
    inode = lruHead_;
    LruRemove(inode);
  }
  VORN_TRACE(TraceLevel::Debug, "itab::upd  %llu.%llu.%llu create %p, #ino %lld", Cid(fid),
             Cinum(fid), Uniq(fid), static_cast<void*>(inode), static_cast<long long>(numInodes_));
  if (inode->IsValid()) {
    VORN_TRACE(TraceLevel::Debug, "itab::upd  %llu.%llu.%llu recycle %p, prev %llu.%llu.%llu",
               Cid(fid), Cinum(fid), Uniq(fid), static_cast<void*>(inode), Cid(inode->fid_),
               Cinum(inode->fid_), Uniq(inode->fid_));
    assert(inode->refs() == 0 && "inode->ref_ == 0");
    Drop(inode);
  }
  inode->ResetFor(fid);
  return inode;
}

ChangeTicket itab::Ticket() {
  ChangeTicket t = changes_.Ticket();
  t.sentMs = port::MonotonicMs();
  return t;
}

void itab::NoteChange(const FidMsg& fid) {
  port::MutexLock l(&lock_);
  NoteChangeLocked(fid);
}

void itab::NoteWrite(const FidMsg& fid) {
  port::MutexLock l(&lock_);
  NoteChangeLocked(fid, true);
}

void itab::NoteChangeLocked(const FidMsg& fid, bool write) {
  changes_.Add(ChangeSlot(fid), KeyOf(fid), write);
}

bool itab::ChangedSince(const FidMsg& fid, const ChangeTicket& ticket, bool passWrites) const {
  return changes_.ChangedSince(ticket, ChangeSlot(fid), KeyOf(fid), passWrites);
}

Inode* itab::upd(const FidMsg& fid, const FileAttr* fattr, const AttrMsg* msg, bool getRef,
                 bool stampTime, bool onlyIfNew, const char* path, const ChangeTicket* ticket) {
  port::MutexLock l(&lock_);
  return UpdLocked(fid, fattr, msg, getRef, stampTime, onlyIfNew, path, ticket);
}

Inode* itab::GetRefFromReply(const FidMsg& fid, const FileAttr& fattr, const char* path,
                             const ChangeTicket& ticket, bool* changed) {
  port::MutexLock l(&lock_);
  *changed = Find(fid, Bucket(fid)) == nullptr && ChangedSince(fid, ticket);
  if (*changed) return nullptr;
  return UpdLocked(fid, &fattr, nullptr, true, false, false, path, &ticket);
}

Inode* itab::GetRefToFetch(const FidMsg& fid, const FileAttr& fattr, const char* path) {
  port::MutexLock l(&lock_);
  const bool existed = Find(fid, Bucket(fid)) != nullptr;
  Inode* inode = UpdLocked(fid, &fattr, nullptr, true, false, existed, path, nullptr);
  if (inode != nullptr && !existed) inode->mustFetch_ = true;
  return inode;
}

void itab::RefreshAfterChange(const FidMsg& fid, const AttrMsg& msg, const ChangeTicket& ticket) {
  port::MutexLock l(&lock_);
  bool taken = false;
  if (!ChangedSince(fid, ticket)) {
    // The server changed the object already: attributes that cannot be
    // taken leave no inode, rather than the old ones.
    try {
      UpdLocked(fid, nullptr, &msg, false, true, false, nullptr, &ticket);
      taken = true;
    } catch (...) {
    }
  }
  if (Inode* inode = taken ? nullptr : Find(fid, Bucket(fid))) {
    if (inode->refs() == 0) {
      Drop(inode);
      LruRemove(inode);
      LruPushHead(inode);
    } else {
      // A holder keeps its inode: the reply stands until a fetch confirms it.
      inode->SetAttr(msg, false);
      inode->mustFetch_ = true;
    }
  }
  NoteChangeLocked(fid);
}

void itab::NoteTruncation(const FidMsg& fid, uint64_t size) {
  port::MutexLock l(&lock_);
  if (Inode* inode = Find(fid, Bucket(fid))) {
    if (inode->writtenEnd_ > size) inode->writtenEnd_ = size;
  }
  NoteChangeLocked(fid);
}

void itab::KeepWrittenSize(const FidMsg& fid, FileAttr* attr) {
  port::MutexLock l(&lock_);
  const Inode* inode = Find(fid, Bucket(fid));
  if (inode != nullptr && inode->WrittenMarkHeld() && attr->filesize < inode->writtenEnd_) {
    attr->filesize = inode->writtenEnd_;
  }
}

Inode* itab::UpdLocked(const FidMsg& fid, const FileAttr* fattr, const AttrMsg* msg, bool getRef,
                       bool stampTime, bool onlyIfNew, const char* path,
                       const ChangeTicket* ticket) {
  VORN_TRACE(TraceLevel::Debug, "itab::upd >%llu.%llu.%llu getRef %lld", Cid(fid), Cinum(fid),
             Uniq(fid), static_cast<long long>(getRef));
  const uint32_t b = Bucket(fid);
  Inode* inode = Find(fid, b);
  const bool existed = inode != nullptr;
  // A reply older than a change of this client: it may not bring back what
  // the change replaced.
  const bool stale = ticket != nullptr && ChangedSince(fid, *ticket);
  if (stale && !existed && !getRef) {
    VORN_TRACE(TraceLevel::Debug, "itab::upd %llu.%llu.%llu changed since the reply, not cached",
               Cid(fid), Cinum(fid), Uniq(fid));
    return nullptr;
  }
  if (existed) {
    // A 32,768th reference would carry into the in-table bit.
    if (getRef && inode->refs() >= Inode::kMaxRefs) {
      VORN_TRACE(TraceLevel::Error, "itab::upd %llu.%llu.%llu too many references, %p", Cid(fid),
                 Cinum(fid), Uniq(fid), static_cast<void*>(inode));
      return nullptr;
    }
    VORN_TRACE(TraceLevel::Debug, "itab::upd %llu.%llu.%llu cache hit, %p", Cid(fid), Cinum(fid),
               Uniq(fid), static_cast<void*>(inode));
    LruRemove(inode);
  } else {
    inode = TakeForNewFid(fid);
    inode->hashNext_ = buckets_[b];
    buckets_[b] = inode;
    inode->state_.fetch_or(Inode::kInTable, std::memory_order_acq_rel);
  }
  if (!(onlyIfNew && existed) && !(stale && existed)) {
    if (msg) {
      inode->SetAttr(*msg, stampTime, ticket);
    } else if (fattr) {
      inode->SetAttr(*fattr, stampTime, ticket);
    }
    // A holder's new inode from a reply the change may have overtaken: it
    // is asked for again at the next look.
    if (stale) inode->mustFetch_ = true;
  }
  if (path) inode->attr.SetName(path);
  if (getRef) {
    inode->state_.fetch_add(1, std::memory_order_acq_rel);
  } else if (inode->refs() == 0) {
    LruPushTail(inode);
    VORN_TRACE(TraceLevel::Debug, "itab::upd  %llu.%llu.%llu return %p to lru", Cid(fid),
               Cinum(fid), Uniq(fid), static_cast<void*>(inode));
  }
  return inode;
}

bool itab::fill(const FidMsg& fid, FileAttr* out) {
  port::MutexLock l(&lock_);
  VORN_TRACE(TraceLevel::Debug, "itab:fill >%llu.%llu.%llu", Cid(fid), Cinum(fid), Uniq(fid));
  Inode* inode = Find(fid, Bucket(fid));
  if (!inode) return false;
  if (inode->AttrsFresh()) {
    if (out) *out = inode->attr;
    VORN_TRACE(TraceLevel::Debug, "itab:fill  %llu.%llu.%llu cache hit, copied fattrs from %p",
               Cid(fid), Cinum(fid), Uniq(fid), static_cast<void*>(inode));
    return true;
  }
  VORN_TRACE(TraceLevel::Debug, "itab:fill  %llu.%llu.%llu cache hit, but stale, recyc %p",
             Cid(fid), Cinum(fid), Uniq(fid), static_cast<void*>(inode));
  // A held inode stays with its holders; the caller's fetch refreshes it.
  if (inode->refs() > 0) return false;
  // Unreferenced, so it is on the LRU list: move it to the head.
  LruRemove(inode);
  Drop(inode);
  LruPushHead(inode);
  return false;
}

void itab::HoldForWriting(Inode* inode) {
  port::MutexLock l(&lock_);
  ++inode->writers_;
}

void itab::Release(Inode* inode, bool writer) {
  port::MutexLock l(&lock_);
  assert(inode->refs() > 0 && "inode->ref_");
  assert(!(inode->state_.load(std::memory_order_relaxed) & Inode::kInLru) && "!inode->inlru_");
  assert((!writer || inode->writers_ > 0) && "a writer's release without its hold");
  if (writer && inode->writers_ > 0) --inode->writers_;
  // The end of writing here: whatever a reply in flight says may be older
  // than the file its writes left. Holders left read the server's size
  // from now on, and a later writer's mark starts from nothing.
  bool ended = false;
  if (inode->written_ && !inode->WrittenMarkHeld()) {
    inode->written_ = false;
    inode->writtenEnd_ = 0;
    ended = true;
  }
  uint32_t now = inode->state_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (ended) NoteChangeLocked(inode->fid_);
  if ((now & Inode::kRefMask) != 0) return;
  // A table's puts went out with its last close.
  if (inode->written_ || inode->attr.IsTable()) NoteChangeLocked(inode->fid_);
  if (now & Inode::kInTable) {
    Drop(inode);
  } else {
    // Dropped while held: what the holders cached since goes now.
    inode->ClearTableState();
  }
  LruPushHead(inode);
}

void itab::inval(const FidMsg& fid, bool force) {
  port::MutexLock l(&lock_);
  // Callers drop what they changed or found gone.
  NoteChangeLocked(fid);
  Inode* inode = Find(fid, Bucket(fid));
  if (!inode) return;
  const bool held = inode->refs() > 0;
  if (held && !force) return;
  Drop(inode);
  LruRemove(inode);
  if (!held) {
    LruPushHead(inode);
    VORN_TRACE(TraceLevel::Debug, "itab:inval >%llu.%llu.%llu back to lru %p", Cid(fid), Cinum(fid),
               Uniq(fid), static_cast<void*>(inode));
  }
}

void itab::CopyAttr(const Inode* inode, FileAttr* out) {
  port::MutexLock l(&lock_);
  *out = inode->attr;
}

void itab::ExtendFileSize(Inode* inode, uint64_t size) {
  port::MutexLock l(&lock_);
  inode->ExtendFileSize(size);
  inode->written_ = true;
  if (inode->writtenEnd_ < size) inode->writtenEnd_ = size;
}

uint64_t itab::FileSize(const Inode* inode) {
  port::MutexLock l(&lock_);
  return inode->fileSize();
}

int32_t itab::numInodes() {
  port::MutexLock l(&lock_);
  return numInodes_;
}

}  // namespace fs
}  // namespace vorn
