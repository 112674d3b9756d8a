/*
 * Alloc moves curr_ up through the arena and lowers free_ by the same amount, and turns to malloc
 * when a request does not fit.
 */
#include "fs/common/zlibscratch.h"

#include <cassert>
#include <cstdlib>

namespace vorn {
namespace fs {

namespace {
constexpr uintptr_t kAlign = 16;
}  // namespace

// Call it only when no block is in use any more: Alloc hands out the same bytes again.
void ZlibScratch::Reset() {
  curr_ = scratch_;
  free_ = size_;
  numAllocs_ = numFrees_ = heapAllocs_ = 0;
}

void* ZlibScratch::Alloc(size_t items, size_t size) {
  if (size != 0 && items > SIZE_MAX / size) return nullptr;
  size_t bytes = items * size;
  auto at = reinterpret_cast<uintptr_t>(curr_);
  // An address ending in 5 needs 16 - 5 = 11 bytes; the outer mask turns 16 into 0 for an address
  // already aligned.
  size_t pad = static_cast<size_t>((kAlign - (at & (kAlign - 1))) & (kAlign - 1));
  void* p;
  // Two comparisons instead of a sum, so that pad + bytes cannot wrap: with free_ 100 and bytes
  // 96, pad may be 4 at most.
  if (bytes <= free_ && pad <= free_ - bytes) {
    p = curr_ + pad;
    curr_ += pad + bytes;
    free_ -= static_cast<uint32_t>(pad + bytes);
  } else {
    p = malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) return nullptr;
    heapAllocs_++;
  }
  numAllocs_++;
  return p;
}

void ZlibScratch::Free(void* ptr) {
  assert(numFrees_ < numAllocs_);
  numFrees_++;
  if (ptr != nullptr && !InArena(ptr)) free(ptr);
}

void* ZlibScratch::ZAlloc(void* opaque, unsigned items, unsigned size) {
  return static_cast<ZlibScratch*>(opaque)->Alloc(items, size);
}

void ZlibScratch::ZFree(void* opaque, void* ptr) { static_cast<ZlibScratch*>(opaque)->Free(ptr); }

}  // namespace fs
}  // namespace vorn
