// Arena: a bump allocator for many small objects that die together.
//
// Memory is carved out of blocks taken from the heap and is never given back
// one object at a time; destroying the arena frees every block at once and
// invalidates every pointer it handed out. A standard block holds 4096 bytes;
// a request above 1024 bytes gets a block of its own so that it does not
// waste the rest of the current one.
//
// Ownership: the arena owns its blocks. It is usually embedded in the object
// whose data it holds (a scanner, a tree, a spill) and dies with it.
// Threads: none of its own; one thread at a time (the owner's lock guards it).
#ifndef VORN_FS_SERVER_DB_LDB_ARENA_H_
#define VORN_FS_SERVER_DB_LDB_ARENA_H_

#include <cassert>
#include <cstddef>
#include <cstdint>

namespace vorn {
namespace fs {

namespace ArenaDbg {
// Debug categories of arenas are 0 .. TagMax - 1; a destroyed arena carries
// TagMax so that destroying it twice is caught.
constexpr int TagMax = 8;
}  // namespace ArenaDbg

class Arena {
 public:
  static constexpr size_t kBlockSize = 4096;
  // Requests above this size get a block of exactly their size.
  static constexpr size_t kLargeRequest = 1024;
  static constexpr size_t kAlign = 8;

  Arena() : Arena(0) {}
  // REQUIRES: 0 <= tag < ArenaDbg::TagMax.
  explicit Arena(int tag);
  ~Arena();

  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Returns `bytes` unaligned bytes, valid until the arena is destroyed.
  // REQUIRES: bytes > 0.
  char* Allocate(size_t bytes) {
    assert(bytes > 0);
    if (bytes <= allocRemaining_) {
      char* result = allocPtr_;
      allocPtr_ += bytes;
      allocRemaining_ -= bytes;
      return result;
    }
    return AllocateSlow(bytes);
  }

  // Returns `bytes` bytes aligned to 8. REQUIRES: bytes > 0.
  char* AllocateAligned(size_t bytes) {
    assert(bytes > 0);
    size_t mod = reinterpret_cast<uintptr_t>(allocPtr_) & (kAlign - 1);
    size_t gap = mod == 0 ? 0 : kAlign - mod;
    char* result;
    if (gap <= allocRemaining_ && bytes <= allocRemaining_ - gap) {
      result = allocPtr_ + gap;
      allocPtr_ += bytes + gap;
      allocRemaining_ -= bytes + gap;
    } else {
      // Blocks come straight from the heap and are aligned.
      result = AllocateSlow(bytes);
    }
    assert((reinterpret_cast<uintptr_t>(result) & (kAlign - 1)) == 0);
    return result;
  }

  // The total size of all blocks obtained so far.
  uint64_t BlocksMemSz() const { return blocksMemSz_; }
  // The bytes still free in the current block.
  uint64_t BytesLeft() const { return allocRemaining_; }
  int Tag() const { return tag_; }
  // Walks the block list: the number of blocks and the sum of their sizes
  // (which always equals BlocksMemSz()).
  size_t NumBlocks() const;
  uint64_t SumBlockSizes() const;

 private:
  // One heap allocation per block: this header, then the block's memory.
  // The header is padded to 16 bytes so the memory keeps malloc's alignment.
  struct alignas(16) Block {
    Block* next;
    size_t size;
    char* mem() { return reinterpret_cast<char*>(this + 1); }
  };

  char* AllocateSlow(size_t bytes);
  char* NewBlock(size_t size);

  Block* blocks_;  // newest first
  int tag_;
  uint64_t blocksMemSz_;
  char* allocPtr_;
  uint64_t allocRemaining_;
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_SERVER_DB_LDB_ARENA_H_
