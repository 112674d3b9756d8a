#include "fs/client/fileclient/cc/core/pagepool.h"

#include <atomic>
#include <cstring>
#include <new>

#include "fs/common/compressor.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"

VORN_TRACE_FILE(vorn::fs::FileId::Client, vorn::fs::TraceModule::Client);

namespace vorn {
namespace fs {

namespace {

constexpr uint32_t kMaxCompressionType = 3;
constexpr int kMaxCompressVectors = 3;

// A free page's first 8 bytes hold the next free page; memcpy keeps the
// access well-defined whatever the buffer held before.
void* NextOf(void* page) {
  void* next;
  memcpy(&next, page, sizeof(next));
  return next;
}
void SetNext(void* page, void* next) { memcpy(page, &next, sizeof(next)); }

// The heap page list. The head is atomic only so that the unlocked
// emptiness test is a clean read; every change happens under the mutex.
port::Mutex g_PageListMutex;
std::atomic<void*> g_PageList{nullptr};

// Pops one list buffer, or null when another thread emptied the list first.
// REQUIRES: g_PageListMutex.
void* PopListLocked() {
  void* p = g_PageList.load(std::memory_order_relaxed);
  if (p) g_PageList.store(NextOf(p), std::memory_order_relaxed);
  return p;
}
void PushListLocked(void* p) {
  SetNext(p, g_PageList.load(std::memory_order_relaxed));
  g_PageList.store(p, std::memory_order_relaxed);
}

}  // namespace

PagePool g_PagePool;

int CompressIntoIovs(uint32_t type, const void* src, uint32_t srcLen, const struct iovec* iov,
                     int count, uint32_t skip, uint16_t* outLen, uint32_t* check) {
  if (type > kMaxCompressionType) return -ErrInvalid;
  if (count < 1 || count > kMaxCompressVectors || skip > iov[0].iov_len) return -ErrInvalid;
  struct iovec v[kMaxCompressVectors];
  for (int i = 0; i < count; ++i) v[i] = iov[i];
  v[0].iov_base = static_cast<char*>(v[0].iov_base) + skip;
  v[0].iov_len -= skip;
  return Compress(type, src, srcLen, v, count, outLen, check);
}

int PagePool::Init(int32_t /*pages*/) {
  poolLock_.Init();
  return 0;
}

int PagePool::AllocatePages(struct iovec* iov, int n) {
  if (n <= 0) return 0;
  port::MutexLock l(&poolLock_);
  for (int i = 0; i < n; ++i) {
    iov[i].iov_len = kPageSize;
    iov[i].iov_base = GetPage();
    if (iov[i].iov_base) continue;
    // All or nothing: a piece lies wholly in pool pages or wholly in heap
    // pages, never in both. Giving back in reverse restores the list order.
    for (int j = i - 1; j >= 0; --j) PutPage(iov[j].iov_base);
    for (int j = 0; j < n; ++j) iov[j].iov_base = nullptr;
    return 0;
  }
  return n;
}

void PagePool::FreePages(struct iovec* iov, int n) {
  port::MutexLock l(&poolLock_);
  for (int i = 0; i < n && iov[i].iov_base; ++i) {
    PutPage(iov[i].iov_base);
    iov[i].iov_base = nullptr;
  }
}

void* PagePool::GetPage() {
  void* p = freeList_;
  if (p) freeList_ = NextOf(p);
  return p;
}

void PagePool::PutPage(void* page) {
  SetNext(page, freeList_);
  freeList_ = page;
}

namespace {
std::atomic<IovAllocFaultFn> g_IovAllocFault{nullptr};
}  // namespace

void SetIovAllocFaultForTest(IovAllocFaultFn fn) {
  g_IovAllocFault.store(fn, std::memory_order_release);
}

int AllocateIovs(struct iovec* iov, int n, size_t size) {
  if (IovAllocFaultFn fault = g_IovAllocFault.load(std::memory_order_acquire)) {
    if (fault()) {
      for (int k = 0; k < n; ++k) iov[k].iov_base = nullptr;
      return ErrNoMemory;
    }
  }
  int i = 0;
  if (size <= kPageSize && g_PageList.load(std::memory_order_relaxed)) {
    port::MutexLock l(&g_PageListMutex);
    for (; i < n; ++i) {
      void* p = PopListLocked();
      if (!p) break;
      iov[i].iov_base = p;
      iov[i].iov_len = size;
    }
  }
  VORN_TRACE(TraceLevel::Debug, "Allocated iov");
  // Never smaller than a page: whatever comes back through FreeIovs can
  // serve any later page request.
  const size_t alloc = size < kPageSize ? kPageSize : size;
  for (int j = i; j < n; ++j) {
    char* p = new (std::nothrow) char[alloc];
    if (!p) {
      for (int k = j; k < n; ++k) iov[k].iov_base = nullptr;
      FreeIovs(iov, j);
      return ErrNoMemory;
    }
    iov[j].iov_base = p;
    iov[j].iov_len = size;
  }
  return 0;
}

void FreeIovs(struct iovec* iov, int n) {
  port::MutexLock l(&g_PageListMutex);
  for (int i = 0; i < n; ++i) {
    if (!iov[i].iov_base) continue;
    PushListLocked(iov[i].iov_base);
    iov[i].iov_base = nullptr;
  }
  VORN_TRACE(TraceLevel::Debug, "Freed iov");
}

void* AllocatePage() {
  void* p = nullptr;
  if (g_PageList.load(std::memory_order_relaxed)) {
    port::MutexLock l(&g_PageListMutex);
    p = PopListLocked();
  }
  if (!p) p = new (std::nothrow) char[kPageSize];
  VORN_TRACE(TraceLevel::Debug, "Allocated page");
  return p;
}

void FreePage(void* page) {
  if (!page) return;
  port::MutexLock l(&g_PageListMutex);
  PushListLocked(page);
  VORN_TRACE(TraceLevel::Debug, "Freed page");
}

size_t HeapPageListLength() {
  port::MutexLock l(&g_PageListMutex);
  size_t n = 0;
  for (void* p = g_PageList.load(std::memory_order_relaxed); p; p = NextOf(p)) ++n;
  return n;
}

}  // namespace fs
}  // namespace vorn
