// Pages of file data: the process's page pool, the free list of heap pages,
// and the page and cluster arithmetic the read and write paths share.
//
// File data move through the client in 8 KiB pages described by I/O
// vectors. Two sources hand pages out:
//  - the page pool (g_PagePool), meant for pages of a shared-memory segment
//    that a file server on the same host reads and writes directly. No
//    segment is ever created here, so the pool is empty unless PutPage gives
//    it pages, AllocatePages answers 0 and every read and write falls back
//    to heap pages and the remote form of its call;
//  - the heap page list, a last-in first-out list of free 8 KiB heap
//    buffers that only grows: hot paths cycle buffers through it instead of
//    the allocator.
// The block checksum that protects each data block is BlockChecksum
// (fs/proto/block_checksum.h), included here for the paths that use both.
//
// Ownership: arrays of iovecs belong to the caller; a vector whose base is
// null holds no buffer. Threads: every function may be called from any
// thread; the locking of each is stated with it.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_PAGEPOOL_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_PAGEPOOL_H_

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "fs/common/port/mutex.h"
#include "fs/proto/block_checksum.h"
#include "fs/proto/file_pieces.h"

namespace vorn {
namespace fs {

constexpr uint32_t kPageSize = 8192;
constexpr uint32_t kPageShift = 13;
constexpr uint64_t kPageMask = kPageSize - 1;
// The unit in which the write path fills buffers and the first piece of a
// file is read.
constexpr uint64_t kClusterSize = 65536;
constexpr uint64_t kClusterMask = kClusterSize - 1;

// --- Arithmetic (pure).

// Pages touched by `length` bytes from `offset`; 0 for length 0.
inline uint64_t NumPagesSpanned(uint64_t offset, uint32_t length) {
  if (length == 0) return 0;
  return ((offset + length - 1) >> kPageShift) - (offset >> kPageShift) + 1;
}
// PageOffset (the position inside a page) comes from file_pieces.h.
inline bool IsClusterAligned(uint64_t offset) { return (offset & kClusterMask) == 0; }
// Wraps to 0 within the last cluster below 2^64.
inline uint64_t RoundUpToCluster(uint64_t offset) {
  return (offset + kClusterMask) & ~kClusterMask;
}

// Compresses `srcLen` bytes into `count` (1 to 3) destination vectors, the
// first one entered `skip` bytes in: the write path packs a block into at
// most two pages from a position inside the first. The caller's vectors
// are not changed. Returns the compressor's result (0, with the compressed
// length and check value through the non-null outs), or -22 for a
// compression type above 3, a count outside 1..3 or a skip past the first
// vector.
int CompressIntoIovs(uint32_t type, const void* src, uint32_t srcLen, const struct iovec* iov,
                     int count, uint32_t skip, uint16_t* outLen, uint32_t* check);

// --- The page pool.

class PagePool {
 public:
  // Empty: no pages, segment id 0, base 0. Constant-initialised, so the
  // process's pool is usable before any constructor runs.
  constexpr PagePool() noexcept {}
  PagePool(const PagePool&) = delete;
  PagePool& operator=(const PagePool&) = delete;

  // Prepares the lock. Creates no segment and no pages; the count is not
  // used. Returns 0.
  int Init(int32_t pages);

  // Gives each of the n vectors one pool page (iov_len 8192) and returns n;
  // when the pool runs dry first, gives back every page this call took,
  // sets all n bases to null and returns 0. Takes the lock once.
  int AllocatePages(struct iovec* iov, int n);
  // Returns the pages of the first n vectors to the pool, stopping at the
  // first null base, and nulls each base returned. Takes the lock once.
  void FreePages(struct iovec* iov, int n);

  // One page off the free list, or null when it is empty. REQUIRES: Lock().
  void* GetPage();
  // Pushes `page` (8192 bytes, from AllocatePage or the segment) onto the
  // free list. REQUIRES: Lock().
  void PutPage(void* page);
  void Lock() { poolLock_.Lock(); }
  void Unlock() { poolLock_.Unlock(); }

  // The page's index in the segment, as a same-host server is told it.
  int64_t PageIndex(const void* page) const {
    return static_cast<int64_t>(reinterpret_cast<uintptr_t>(page) -
                                reinterpret_cast<uintptr_t>(segmentBase_)) /
           static_cast<int64_t>(kPageSize);
  }
  // Whether `page` lies in the segment: pages handed out elsewhere (the
  // heap page list) must never reach the pool's free list.
  bool Holds(const void* page) const {
    const char* p = static_cast<const char*>(page);
    return segmentBase_ != nullptr && p >= segmentBase_ &&
           p < segmentBase_ + static_cast<size_t>(numPages_) * kPageSize;
  }
  int32_t ShmId() const { return shmId_; }
  // The write path derives its limit of buffers in flight from it: always 0
  // here.
  int32_t NumPages() const { return numPages_; }

 private:
  int32_t numPages_ = 0;
  int32_t shmId_ = 0;
  void* freeList_ = nullptr;  // each free page's first 8 bytes: the next one
  char* segmentBase_ = nullptr;
  port::Mutex poolLock_;
};

extern PagePool g_PagePool;

// --- The heap page list (guarded by its own statically allocated mutex).

// Gives the n vectors buffers of `size` bytes each: list buffers first (only
// for sizes up to 8192, since every list buffer is 8192 bytes), new heap
// arrays for the rest. Every buffer handed out is at least 8192 bytes, so
// FreeIovs may keep any of them on the list. Returns 0, or 12 (ENOMEM) when
// the heap gives nothing: then the buffers this call took are back on the
// list and all n bases are null.
int AllocateIovs(struct iovec* iov, int n, size_t size);
inline int AllocatePageIovs(struct iovec* iov, int n) { return AllocateIovs(iov, n, kPageSize); }
// Tests: when set, AllocateIovs asks it first and, when it answers true,
// fails with 12 as if the heap gave nothing (null: never).
using IovAllocFaultFn = bool (*)();
void SetIovAllocFaultForTest(IovAllocFaultFn fn);
// Pushes every non-null base of the n vectors onto the list and nulls it.
void FreeIovs(struct iovec* iov, int n);
// One 8192-byte buffer: from the list, else new; null only when the heap
// gives nothing.
void* AllocatePage();
// Pushes `page` (from AllocatePage or AllocateIovs) onto the list; null does
// nothing.
void FreePage(void* page);

// Buffers waiting on the heap page list now (a walk under the mutex; for
// tests and diagnostics).
size_t HeapPageListLength();

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_PAGEPOOL_H_
