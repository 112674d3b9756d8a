/*
 * Grows the arena by pushing heap blocks onto a list that the destructor walks to free; the inline
 * allocators come here when the current block cannot fit a request.
 */
#include "fs/server/db/ldb/arena.h"

#include <new>

namespace vorn {
namespace fs {

Arena::Arena(int tag)
    : blocks_(nullptr), tag_(tag), blocksMemSz_(0), allocPtr_(nullptr), allocRemaining_(0) {
  assert(tag >= 0);
  assert(tag < ArenaDbg::TagMax);
}

Arena::~Arena() {
  assert(tag_ < ArenaDbg::TagMax);
  uint64_t freedBytes = SumBlockSizes();
  assert(freedBytes == blocksMemSz_);
  freedBytes = 0;
  Block* b = blocks_;
  while (b != nullptr) {
    // Read the link first, since the delete takes the header with it.
    Block* next = b->next;
    freedBytes += b->size;
    ::operator delete(b);
    b = next;
  }
  assert(freedBytes == blocksMemSz_);
  (void)freedBytes;
  blocks_ = nullptr;
  tag_ = ArenaDbg::TagMax;
}

char* Arena::AllocateSlow(size_t bytes) {
  if (bytes > kLargeRequest) {
    // A block of its own; the current block keeps serving small requests.
    return NewBlock(bytes);
  }
  // Whatever is left of the current block is abandoned.
  char* block = NewBlock(kBlockSize);
  // A 1024-byte request leaves 3072 of the 4096 bytes for later calls.
  allocPtr_ = block + bytes;
  allocRemaining_ = kBlockSize - bytes;
  return block;
}

char* Arena::NewBlock(size_t size) {
  // Header and payload share one allocation, so deleting the Block pointer frees both.
  Block* b = new (::operator new(sizeof(Block) + size)) Block;
  b->next = blocks_;
  b->size = size;
  blocks_ = b;
  // Payload only; headers are not counted.
  blocksMemSz_ += size;
  return b->mem();
}

size_t Arena::NumBlocks() const {
  size_t n = 0;
  for (const Block* b = blocks_; b != nullptr; b = b->next) {
    n++;
  }
  return n;
}

uint64_t Arena::SumBlockSizes() const {
  uint64_t sum = 0;
  for (const Block* b = blocks_; b != nullptr; b = b->next) {
    sum += b->size;
  }
  return sum;
}

}  // namespace fs
}  // namespace vorn
