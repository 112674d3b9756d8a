// The memory zlib works in: a bump arena inside the calling thread's
// compressor scratch, reset before every compression or decompression, so
// that zlib allocates nothing from the heap on the hot path.
//
// Allocations are aligned to 16 bytes and never reused; freeing only counts.
// A request larger than what is left of the arena (a zlib that needs more
// than this one) is served from the heap and freed there, so an unexpected
// library never overruns the arena. One object per scratch; not shared
// between threads.
#ifndef VORN_FS_COMMON_ZLIBSCRATCH_H_
#define VORN_FS_COMMON_ZLIBSCRATCH_H_

#include <cstddef>
#include <cstdint>

namespace vorn {
namespace fs {

class ZlibScratch {
 public:
  // Uses the `size` bytes at `arena` (the caller keeps them alive).
  ZlibScratch(void* arena, uint32_t size) : scratch_(static_cast<char*>(arena)), size_(size) {
    Reset();
  }
  ZlibScratch(const ZlibScratch&) = delete;
  ZlibScratch& operator=(const ZlibScratch&) = delete;

  // Everything free again, counts 0.
  void Reset();
  // items * size bytes, 16-aligned; from the heap when the arena has too
  // little left (null only when the heap has none either).
  void* Alloc(size_t items, size_t size);
  // Counts one free; heap blocks go back to the heap.
  void Free(void* ptr);
  // Whether every allocation was freed.
  bool Balanced() const { return numAllocs_ == numFrees_; }

  uint32_t numAllocs() const { return numAllocs_; }
  uint32_t numFrees() const { return numFrees_; }
  uint32_t heapAllocs() const { return heapAllocs_; }
  uint32_t bytesFree() const { return free_; }
  uint32_t size() const { return size_; }

  // zlib's allocation callbacks; the opaque pointer is the ZlibScratch.
  static void* ZAlloc(void* opaque, unsigned items, unsigned size);
  static void ZFree(void* opaque, void* ptr);

 private:
  bool InArena(const void* p) const {
    auto a = reinterpret_cast<uintptr_t>(p);
    return a >= reinterpret_cast<uintptr_t>(scratch_) && a < reinterpret_cast<uintptr_t>(curr_);
  }

  char* scratch_;
  char* curr_ = nullptr;
  uint32_t numAllocs_ = 0;
  uint32_t numFrees_ = 0;
  uint32_t size_;
  uint32_t free_ = 0;
  uint32_t heapAllocs_ = 0;
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_COMMON_ZLIBSCRATCH_H_
