// The calling side of the put path: finding or creating the open buffer of
// a row's range, deciding when a buffer must go, and the table's memory
// limit.
#include "fs/client/fileclient/cc/table/putbuffer.h"

#include <algorithm>
#include <cassert>

#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/table/periodic_flusher.h"
#include "fs/client/fileclient/cc/core/slowop.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/core/writequeue.h"
#include "fs/client/fileclient/cc/table/table_state.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/thread_owned.h"

VORN_TRACE_FILE(vorn::fs::FileId::PutBuffer, vorn::fs::TraceModule::Client);

namespace vorn {
namespace fs {

namespace {

using ll = long long;
using ull = unsigned long long;

// A lock the code takes and lets go of by hand over a long scope (a
// buffer's, a stripe's): let go on unwind too, unless it was handed on.
template <typename Lockable>
class HandLock {
 public:
  // Takes the lock.
  explicit HandLock(Lockable* l) : l_(l), held_(true) { l_->Lock(); }
  // Nothing held yet: Adopt or Lock later.
  HandLock() = default;
  ~HandLock() {
    if (held_) l_->Unlock();
  }
  HandLock(const HandLock&) = delete;
  HandLock& operator=(const HandLock&) = delete;
  void Lock() {
    l_->Lock();
    held_ = true;
  }
  void Unlock() {
    held_ = false;
    l_->Unlock();
  }
  // Takes over a lock the caller already holds.
  void Adopt(Lockable* l) {
    l_ = l;
    held_ = true;
  }
  // Hands the held lock on: the scope's end leaves it held.
  void Release() { held_ = false; }

 private:
  Lockable* l_ = nullptr;
  bool held_ = false;
};

struct Printable {
  char buf[64];
  explicit Printable(const KeyBuf& k) { ToPrintable(k.data(), k.size(), buf, sizeof(buf)); }
};

// The user the calling thread acts as, found before the table's InodeLock
// is taken: the look-up takes the process's credentials lock, which has no
// place inside a lock that every writer of the table queues for. Null when
// the credentials cannot be had. The message is the thread's own and is
// reused, so a put allocates nothing for it.
void DeleteCredentials(void* p) { delete static_cast<CredentialsMsg*>(p); }
port::ThreadOwned g_CallerCredentials(&DeleteCredentials);

const CredentialsMsg* CallerCredentials() {
  auto* mine = static_cast<CredentialsMsg*>(g_CallerCredentials.Get());
  if (mine == nullptr) {
    mine = new CredentialsMsg();
    if (!g_CallerCredentials.Set(mine)) {
      delete mine;
      return nullptr;
    }
  }
  return AddCredentials(mine, nullptr, nullptr) == 0 ? mine : nullptr;
}

// Whether `caller` (from CallerCredentials) is the user whose credentials
// `creds` holds: the same uid and the same group list.
bool SameUser(const CredentialsMsg* caller, const CredentialsMsg& creds) {
  if (caller == nullptr) return false;
  if (caller->uid() != creds.uid() || caller->gids_size() != creds.gids_size()) return false;
  for (int i = 0; i < caller->gids_size(); ++i)
    if (caller->gids(i) != creds.gids(i)) return false;
  return true;
}

void AddRow(DbClntPutBuffer* b, BufferedRow* row, uint64_t size) {
  if (row == nullptr || size == 0) {
    delete row;  // the buffer would never hand it back
    return;
  }
  b->rows_.push_back(row);
  b->totalRows_++;
  b->rowBytes_ += size;
  if (size > static_cast<uint64_t>(g_PutBufferSize.load(std::memory_order_relaxed)))
    b->hasLargeRow_ = 1;
  if (row->putType() == kPutTypeAsync) b->hasAsyncRows_ = 1;
}

// REQUIRES: the table's InodeLock and the buffer's pbLock_.
void AddToFlushList(PutFlushList* list, DbClntPutBuffer* b, PutWaiter* waiter) {
  for (auto it = list->rbegin(); it != list->rend(); ++it)
    if (it->first == b) return;
  list->emplace_back(b, waiter);
  b->pbRef_++;
  if (waiter != nullptr) {
    waiter->count++;
    b->PushWaiter(waiter);
  }
}

// REQUIRES: the table's InodeLock. The open buffer of the key's range,
// locked; null (and nothing locked) when there is none or it had to go.
DbClntPutBuffer* SearchPutBuffer(Inode* table, VrnClient* client, const KeyBuf& key, uint64_t size,
                                 const CredentialsMsg* caller, bool* mustWait) {
  DbClntPutBuffer** slot = TableState(table)->putbufMap_.Find(key);
  if (slot == nullptr) return nullptr;
  DbClntPutBuffer* b = *slot;
  HandLock<DbClntPutBuffer> held(b);
  if (b->isFlushed()) return nullptr;
  // A buffer's rows all go out with its creator's credentials: another
  // user's row must not join them.
  if (ShouldFlush(b, size) || !SameUser(caller, b->creds_)) {
    FlushPutBuffer(table, client, b, mustWait, false);
    return nullptr;
  }
  held.Release();
  return b;
}

// REQUIRES: the table's InodeLock. Flushes at most one buffer, the
// largest, when the table's open bytes are above the threshold.
void CheckMemoryLimit(Inode* table, VrnClient* client, bool* mustWait) {
  SlowOpTimer slow;
  const uint64_t threshold = g_PutBufferMemoryThreshold.load(std::memory_order_relaxed);
  if (TableState(table)->putBytes_ <= threshold || TableState(table)->maxPutBuf_ == nullptr) return;
  DbClntPutBuffer* largest = TableState(table)->maxPutBuf_;
  {
    const port::MutexLock l(&largest->pbLock_);
    // Only a buffer of this table that is still open: maxPutBuf_ is a hint.
    if (largest->table_ == table && largest->isOpen()) {
      VORN_TRACE(TraceLevel::Debug,
                 "CheckMemoryLimits for table %s, Flushing PutBuffer %p size = %lld", table->path(),
                 static_cast<void*>(largest), static_cast<ll>(largest->rowBytes_));
      FlushPutBuffer(table, client, largest, mustWait, false);
    }
  }
  TableState(table)->maxPutBuf_ = nullptr;
  RangeMap<DbClntPutBuffer>::Iterator it(&TableState(table)->putbufMap_);
  for (it.SeekToFirst(); it.IsValid(); it.Next()) {
    DbClntPutBuffer* b = *it.Value();
    if (TableState(table)->maxPutBuf_ == nullptr || b->rowBytes_ > TableState(table)->maxPutBuf_->rowBytes_)
      TableState(table)->maxPutBuf_ = b;
  }
  VORN_TRACE(TraceLevel::Debug, "CheckMemoryLimits: table %s, putbufMap_.count %lld", table->path(),
             static_cast<ll>(TableState(table)->putbufMap_.Count()));
  const int64_t ms = slow.Reached();
  if (ms >= 0)
    VORN_TRACE(TraceLevel::Error, "CheckMemoryLimits for table %s took %lld ms", table->path(),
               static_cast<ll>(ms));
}

// A buffer nobody else has seen goes back to the pool: emptied under its
// lock, then its reference dropped (Free takes the lock itself).
void ReturnToPool(DbClntPutBuffer* b) {
  {
    port::MutexLock l(&b->pbLock_);
    ResetPutBuffer(b);
  }
  b->Free();
}

// Takes a buffer from the pool for the key's tablet; no lock held (it may
// look the tablet up).
DbClntPutBuffer* CreatePutBuffer(Inode* table, VrnClient* client, const KeyBuf& key) {
  SlowOpTimer slow;
  DbClntPutBuffer* b = AllocPutBuffer();
  // Back to the pool on every way out but the caller's, a throw included.
  struct Unused {
    DbClntPutBuffer* b;
    ~Unused() {
      if (b != nullptr) ReturnToPool(b);
    }
  } unused{b};
  int rc;
  {
    port::MutexLock l(&b->pbLock_);
    b->table_ = table;
    b->client_ = client;
    assert(b->pbRef_ == 0);
    b->pbRef_ = 1;
    rc = AddCredentials(&b->creds_, nullptr, nullptr);
  }
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error, " CreatePutBuffer: table: %s, failed to add credentials, rc %lld",
               table->path(), static_cast<ll>(rc));
  } else {
    TabletEntry te;
    rc = GetTableEntry(table, client, key, &te, false);
    if (rc != 0) {
      VORN_TRACE(TraceLevel::Error,
                 " CreatePutBuffer: table: %s, %llu.%llu.%llufailed to get tablet entry rc %lld",
                 table->path(), static_cast<ull>(te.fid().cid()),
                 static_cast<ull>(te.fid().cinum()), static_cast<ull>(te.fid().uniq()),
                 static_cast<ll>(rc));
    } else {
      port::MutexLock l(&b->pbLock_);
      b->tablet_.CopyFrom(te);
      b->ctime_ = static_cast<int32_t>(PutClock()->NowSecs());
    }
  }
  if (rc != 0) return nullptr;
  const int64_t ms = slow.Reached();
  if (ms >= 0)
    VORN_TRACE(TraceLevel::Error, "CreatePutBuffer for table %s took %lld ms", table->path(),
               static_cast<ll>(ms));
  unused.b = nullptr;
  return b;
}

// REQUIRES: the buffer's pbLock_. Names owner among the buffer's row
// owners (may throw std::bad_alloc, leaving the buffer as it was). An
// owner new to the buffer gets its place for failures first, once per
// buffer rather than per row: the buffer cannot be flushed before its
// lock goes, so the place is there before its rows can fail.
void AddOwner(DbClntPutBuffer* b, uint64_t owner) {
  for (uint64_t o : b->owners_) {
    if (o == owner) return;
  }
  NotePutOwner(b->table_, owner);
  b->owners_.push_back(owner);
}

// Gives back a refused row's share of the table's open bytes.
void UncountRow(Inode* table, uint64_t size) {
  InodeStripe* s = InodeLock(table);
  port::MutexLock l(&s->mu);
  TableState(table)->putBytes_ = TableState(table)->putBytes_ >= size ? TableState(table)->putBytes_ - size : 0;
}

}  // namespace

bool ShouldFlush(const DbClntPutBuffer* b, uint64_t needed) {
  if (static_cast<uint64_t>(b->nsiov_) >= kMaxPutBufferPages) return true;
  const uint64_t page = static_cast<uint64_t>(b->pageSize_);
  if ((b->rowBytes_ + needed + page - 1) / page >= kMaxPutBufferPages) return true;
  const uint64_t limit = static_cast<uint64_t>(g_PutBufferSize.load(std::memory_order_relaxed));
  // A large row joins a buffer of small rows, however full; never a second.
  if (needed > limit) return b->hasLargeRow_ != 0;
  return b->rowBytes_ + needed > limit;
}

int EnqueueFlush(DbClntPutBuffer* b, VrnClient* client, bool* mustWait, bool periodicFlush) {
  VORN_TRACE(TraceLevel::Debug, " -- Enter EnqueueFlush -- table %s, periodicFlush = %lld",
             b->table_->path(), static_cast<ll>(periodicFlush));
  b->client_ = client;
  const char* path = b->table_->path();
  // Counted until its worker is done: the client must not go before.
  client->BackgroundUnitQueued();
  // Queued without a flusher, or by a flusher (a put's completion) that
  // then waits for it while every flusher does the same, the buffer would
  // never be sent: it is flushed here, as a file's buffer is. The caller's
  // locks are recursive, so the flush may take them again.
  const bool onFlusher = OnFlusherThread();
  if (onFlusher || !FlushersRunning()) {
    *mustWait = false;
    const int rc = b->Run();
    b->Free();
    if (!onFlusher) {
      VORN_TRACE(TraceLevel::Warn,
                 "EnqueueFlush: no flusher thread, table %s flushed inline: %lld", path,
                 static_cast<ll>(rc));
    }
    return 0;
  }
  // After Enqueue the buffer may already be flushed and reused. No yield:
  // the caller holds the table's InodeLock and the buffer's lock.
  *mustWait = g_WriteQueue.Enqueue(b, false);
  VORN_TRACE(TraceLevel::Debug,
             " -- Exit EnqueueFlush -- table %s, periodicFlush = %lld, wait=%lld", path,
             static_cast<ll>(periodicFlush), static_cast<ll>(*mustWait));
  return 0;
}

int FlushPutBuffer(Inode* table, VrnClient* client, DbClntPutBuffer* b, bool* mustWait,
                   bool periodicFlush) {
  if (!b->isOpen()) return 0;
  VORN_TRACE(TraceLevel::Debug, "Removing from putbufMap for table %s: startKey %s, endKey %s",
             table->path(), Printable(b->tablet_.startKey()).buf,
             Printable(b->tablet_.endKey()).buf);
  TableState(table)->putbufMap_.Remove(b->tablet_.startKey(), b->tablet_.endKey());
  // The buffer leaves the open ones: it must not stay the memory limit's
  // candidate, whose object may be reused by then.
  if (TableState(table)->maxPutBuf_ == b) TableState(table)->maxPutBuf_ = nullptr;
  RemovePutBuffer(b->client_, b);  // the list of the client that opened it
  PutBufferListAppend(&TableState(table)->flushHead_, &TableState(table)->flushTail_, b);
  TableState(table)->numPutBuffers_++;
  TableState(table)->putBytes_ = TableState(table)->putBytes_ >= b->rowBytes_ ? TableState(table)->putBytes_ - b->rowBytes_ : 0;
  TableState(table)->flushedPutBytes_ += b->rowBytes_;
  // Set before queueing: a worker may take the buffer at once.
  b->flushed_ = 1;
  EnqueueFlush(b, client, mustWait, periodicFlush);
  return 0;
}

DbClntPutBuffer* GetPutBuffer(Inode* table, VrnClient* client, const KeyBuf& key, uint64_t size,
                              PutWaiter* waiter, PutFlushList* flushList) {
  SlowOpTimer slow;
  InodeStripe* s = InodeLock(table);
  bool mustWait = false;
  const CredentialsMsg* caller = CallerCredentials();
  HandLock<port::Mutex> stripe(&s->mu);
  HandLock<DbClntPutBuffer> held;
  DbClntPutBuffer* b = SearchPutBuffer(table, client, key, size, caller, &mustWait);
  if (b != nullptr) held.Adopt(b);
  if (b == nullptr) {
    CheckMemoryLimit(table, client, &mustWait);
    const uint64_t threshold = g_PutBufferMemoryThreshold.load(std::memory_order_relaxed);
    // Inside a completion of this table its own buffer stays counted until
    // the completion returns: waiting for it would wait for this thread.
    int32_t own = 0;
    uint64_t ownBytes = 0;
    CompletingBuffers(table, &own, &ownBytes);
    auto tooMuch = [&] {
      const uint64_t flushed = TableState(table)->flushedPutBytes_;
      return flushed - std::min(flushed, ownBytes) > threshold &&
             TableState(table)->numPutBuffers_ > own;
    };
    if (tooMuch()) {
      SlowOpTimer waited;
      const FlusherWait others;
      VORN_TRACE(TraceLevel::Debug,
                 "START flushing table %s, bytes = %llu, limit = %llu, buffers = %lld",
                 table->path(), static_cast<ull>(TableState(table)->flushedPutBytes_),
                 static_cast<ull>(threshold), static_cast<ll>(TableState(table)->numPutBuffers_));
      TableState(table)->memWaiters_++;
      while (tooMuch()) TableState(table)->putCond_.Wait(&s->mu);
      TableState(table)->memWaiters_--;
      VORN_TRACE(TraceLevel::Debug,
                 "DONE flushing table %s, bytes = %llu, limit = %llu, buffers = %lld",
                 table->path(), static_cast<ull>(TableState(table)->flushedPutBytes_),
                 static_cast<ull>(threshold), static_cast<ll>(TableState(table)->numPutBuffers_));
      const int64_t ms = waited.Reached();
      if (ms >= 0)
        VORN_TRACE(TraceLevel::Error,
                   "Waiting for flushedPutBytes to go below PUT_BUFFER_MEMORY_THRESHOLD for table "
                   "%s took %lld ms",
                   table->path(), static_cast<ll>(ms));
    }
    stripe.Unlock();
    if (mustWait) {
      SlowOpTimer waited;
      VORN_TRACE(TraceLevel::Debug,
                 "Table %s, Waiting for background threads. Too many pending requests.",
                 table->path());
      g_WriteQueue.Throttle();
      VORN_TRACE(TraceLevel::Debug, "Table %s, Done waiting for background threads.",
                 table->path());
      const int64_t ms = waited.Reached();
      if (ms >= 0)
        VORN_TRACE(TraceLevel::Error, "Waiting for background threads for table %s took %lld ms",
                   table->path(), static_cast<ll>(ms));
    }
    DbClntPutBuffer* fresh = CreatePutBuffer(table, client, key);
    if (fresh == nullptr) {
      VORN_TRACE(TraceLevel::Error, "Failed to create put buffer -- table: %s, key %s",
                 table->path(), Printable(key).buf);
      return nullptr;
    }
    // Nobody else has seen the fresh buffer: if the second search throws
    // (its flush of a full buffer may), it goes back to the pool.
    struct Unadopted {
      DbClntPutBuffer* b;
      ~Unadopted() {
        if (b != nullptr) ReturnToPool(b);
      }
    } unadopted{fresh};
    stripe.Lock();
    bool again = false;
    b = SearchPutBuffer(table, client, key, size, caller, &again);
    unadopted.b = nullptr;
    if (b != nullptr) {
      held.Adopt(b);
      // Another thread opened a buffer for the range meanwhile.
      VORN_TRACE(TraceLevel::Debug, "Removing old putbuf for table %s: row %s", table->path(),
                 Printable(key).buf);
      ReturnToPool(fresh);
    } else {
      b = fresh;
      b->Lock();
      held.Adopt(b);
      b->inMap_ = 1;
      try {
        // The client's list is made first: once the buffer is in the map
        // nothing may fail before it is on the list too, or neither the
        // client's flusher nor its close would flush it.
        ClientTables(client);
        TableState(table)->putbufMap_.Insert(b->tablet_.startKey(), b->tablet_.endKey(), b);
      } catch (...) {
        // Nobody else saw the buffer: it goes back as an unused one would.
        b->inMap_ = 0;
        held.Unlock();
        ReturnToPool(fresh);
        throw;
      }
      AddPutBuffer(client, b);
    }
  }
  if (TableState(table)->maxPutBuf_ == nullptr || TableState(table)->maxPutBuf_->rowBytes_ < b->rowBytes_ + size)
    TableState(table)->maxPutBuf_ = b;
  TableState(table)->putBytes_ += size;
  if (flushList != nullptr) AddToFlushList(flushList, b, waiter);
  held.Release();
  stripe.Unlock();
  const int64_t ms = slow.Reached();
  if (ms >= 0)
    VORN_TRACE(TraceLevel::Error, "GetPutBuffer for table %s took %lld ms", table->path(),
               static_cast<ll>(ms));
  return b;
}

bool HoldsRowsOf(const DbClntPutBuffer* b, uint64_t owner) {
  if (owner == kAnyPutOwner || b->owners_.empty()) return true;
  for (uint64_t o : b->owners_) {
    if (o == owner) return true;
  }
  return false;
}

int PutRow(Inode* table, VrnClient* client, BufferedRow* row, uint64_t size, PutWaiter* waiter,
           PutFlushList* flushList, uint64_t owner) {
  SlowOpTimer slow;
  if (size >= kMaxPutRowBytes) {
    VORN_TRACE(TraceLevel::Error,
               "Skipping a large row for table %s, key = %s, size = %lu, limit = %lld",
               table->path(), Printable(row->key()).buf, static_cast<unsigned long>(size),
               static_cast<ll>(kMaxPutRowBytes));
    delete row;
    return ErrTooBig;
  }
  DbClntPutBuffer* b = nullptr;
  try {
    b = GetPutBuffer(table, client, row->key(), size, waiter, flushList);
  } catch (...) {
    delete row;  // the row is the put's, whatever its end
    throw;
  }
  if (b == nullptr) {
    delete row;
    return ErrIo;
  }
  if (TakeFlushError(table, owner) != 0) {
    b->Unlock();
    delete row;
    UncountRow(table, size);
    return ErrIo;
  }
  try {
    AddOwner(b, owner);
    AddRow(b, row, size);
  } catch (...) {
    b->Unlock();
    delete row;
    UncountRow(table, size);
    throw;
  }
  b->Unlock();
  const int64_t ms = slow.Reached();
  if (ms >= 0)
    VORN_TRACE(TraceLevel::Error, "PutRow for table %s took %lld ms", table->path(),
               static_cast<ll>(ms));
  return 0;
}

int PutRowMut(Inode* table, VrnClient* client, const KeyBuf& key, std::vector<BufferedRow*>* rows,
              std::vector<uint64_t>* sizes, PutWaiter* waiter, PutFlushList* flushList,
              uint64_t totalSize, uint64_t owner) {
  auto dropAll = [&]() {
    for (BufferedRow* r : *rows) delete r;
    rows->clear();
    sizes->clear();
  };
  if (rows->size() != sizes->size()) {
    dropAll();
    return ErrInvalid;
  }
  DbClntPutBuffer* b = nullptr;
  try {
    b = GetPutBuffer(table, client, key, totalSize, waiter, flushList);
  } catch (...) {
    dropAll();
    throw;
  }
  if (b == nullptr) {
    VORN_TRACE(TraceLevel::Error, " -- Error PutRowMut -- table: %s, totalBytes=%lld err=%lld",
               table->path(), static_cast<ll>(totalSize), static_cast<ll>(ErrNoMemory));
    dropAll();
    return ErrNoMemory;
  }
  if (TakeFlushError(table, owner) != 0) {
    b->Unlock();
    dropAll();
    UncountRow(table, totalSize);
    return ErrIo;
  }
  assert(!b->isFlushed());
  // Room for all the rows first: a mutation joins the buffer whole or not
  // at all.
  const size_t need = b->rows_.size() + rows->size();
  try {
    AddOwner(b, owner);
    if (b->rows_.capacity() < need) b->rows_.reserve(std::max(need, 2 * b->rows_.capacity()));
  } catch (...) {
    b->Unlock();
    dropAll();
    UncountRow(table, totalSize);
    throw;
  }
  for (size_t i = 0; i < rows->size(); ++i) AddRow(b, (*rows)[i], (*sizes)[i]);
  rows->clear();
  sizes->clear();
  b->Unlock();
  return 0;
}

}  // namespace fs
}  // namespace vorn
