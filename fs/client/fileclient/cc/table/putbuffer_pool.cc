// The put-buffer pool: buffer objects, their references and the free list.
// Buffers are never given back to the heap, so a pointer to one always
// names a DbClntPutBuffer; its generation tells one use from the next.
#include <cassert>
#include <cstring>

#include "fs/client/fileclient/cc/core/pagepool.h"
#include "fs/client/fileclient/cc/table/putbuffer.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/gtrace.h"

VORN_TRACE_FILE(vorn::fs::FileId::PutBuffer, vorn::fs::TraceModule::Client);

namespace vorn {
namespace fs {

port::Mutex g_PutBufferMutex;

namespace {
DbClntPutBuffer* g_PutBufferFreeList = nullptr;  // through next_
int32_t g_PutBufferFreeCount = 0;
using ll = long long;
}  // namespace

BufferedRow::BufferedRow(const void* key, uint64_t keyLength, int32_t putType) : putType_(putType) {
  key_.CopyFrom(KeyBuf(key, keyLength));
}
BufferedRow::~BufferedRow() { key_.Free(); }
void BufferedRow::Chain(void*, BufferedRow*) {}
void BufferedRow::Done(void*, int) {}
void BufferedRow::Release(void*) {}

DbClntPutBuffer::DbClntPutBuffer() = default;
// Pool objects are never destroyed; a buffer on the stack of a test is.
DbClntPutBuffer::~DbClntPutBuffer() {
  FreeIovs(0);
  for (BufferedRow* r : rows_) delete r;
}

void DbClntPutBuffer::PushWaiter(PutWaiter* w) {
  w->next = waiters_;
  waiters_ = w;
}

PutWaiter* DbClntPutBuffer::PopWaiter() {
  PutWaiter* w = waiters_;
  if (w != nullptr) {
    waiters_ = w->next;
    w->next = nullptr;
  }
  return w;
}

void DbClntPutBuffer::FreeIovs(int32_t index) {
  if (nsiov_ == 0 || index >= nsiov_ || index < 0) return;
  fs::FreeIovs(&iovs_[index], nsiov_ - index);
  nsiov_ = index;
  iovs_.resize(static_cast<size_t>(index));
}

void DbClntPutBuffer::Free() {
  VORN_TRACE(TraceLevel::Debug, "Free: Freeing putBuf %p", static_cast<void*>(this));
  assert(isFree_ == 0);
  port::MutexLock l(&pbLock_);
  assert(pbRef_ > 0);
  pbRef_--;
  InternalFree();
}

void DbClntPutBuffer::InternalFree() {
  assert(isFree_ == 0);
  if (pbRef_ > 0) {
    VORN_TRACE(TraceLevel::Debug, "InternalFree: putBuf %p refCount = %lld, returning without free",
               static_cast<void*>(this), static_cast<ll>(pbRef_));
    return;
  }
  pbRef_ = 0;
  VORN_TRACE(TraceLevel::Debug, "InternalFree: Freeing putBuf %p", static_cast<void*>(this));
  port::MutexLock l(&g_PutBufferMutex);
  isFree_ = 1;
  next_ = g_PutBufferFreeList;
  g_PutBufferFreeList = this;
  g_PutBufferFreeCount++;
}

DbClntPutBuffer* AllocPutBuffer() {
  VORN_TRACE(TraceLevel::Debug, "Alloc putBuf");
  DbClntPutBuffer* b = nullptr;
  {
    port::MutexLock l(&g_PutBufferMutex);
    b = g_PutBufferFreeList;
    if (b != nullptr) {
      g_PutBufferFreeList = b->next_;
      g_PutBufferFreeCount--;
      b->next_ = nullptr;
    }
  }
  if (b == nullptr) b = new DbClntPutBuffer();
  // Under the buffer's lock: the periodic flusher may still be looking at
  // the object it saw on a client's list before it went back to the pool.
  port::MutexLock l(&b->pbLock_);
  ResetPutBuffer(b);
  b->flushErr_ = 0;
  b->isFree_ = 0;
  b->pbRef_ = 0;
  b->gen_.fetch_add(1, std::memory_order_acq_rel);
  return b;
}

void ResetPutBuffer(DbClntPutBuffer* b) {
  b->inMap_ = 0;
  b->FreeIovs(0);
  b->iovs_.clear();
  b->nsiov_ = 0;
  b->flushed_ = 0;
  b->hasLargeRow_ = 0;
  b->hasAsyncRows_ = 0;
  for (BufferedRow* r : b->rows_) delete r;
  b->rows_.clear();
  b->owners_.clear();
  b->table_ = nullptr;
  b->currentIov_ = 0;
  b->currentOff_ = 0;
  b->rowBytes_ = 0;
  b->bytesCopied_ = 0;
  b->bytesAlloced_ = 0;
  b->totalRows_ = 0;
  b->pageSize_ = kPutPageSize;
  b->tablet_.Reset();
  b->next_ = nullptr;
  b->prev_ = nullptr;
  b->ctime_ = 0;
  b->waiters_ = nullptr;
  b->client_ = nullptr;
}

void PutBufferListAppend(DbClntPutBuffer** head, DbClntPutBuffer** tail, DbClntPutBuffer* b) {
  b->next_ = nullptr;
  b->prev_ = *tail;
  if (*tail != nullptr)
    (*tail)->next_ = b;
  else
    *head = b;
  *tail = b;
}

void PutBufferListRemove(DbClntPutBuffer** head, DbClntPutBuffer** tail, DbClntPutBuffer* b) {
  if (b->prev_ != nullptr)
    b->prev_->next_ = b->next_;
  else if (*head == b)
    *head = b->next_;
  if (b->next_ != nullptr)
    b->next_->prev_ = b->prev_;
  else if (*tail == b)
    *tail = b->prev_;
  b->next_ = nullptr;
  b->prev_ = nullptr;
}

int32_t PutBufferFreeCountForTest() {
  port::MutexLock l(&g_PutBufferMutex);
  return g_PutBufferFreeCount;
}

}  // namespace fs
}  // namespace vorn
