#include "fs/server/common/slab.h"

#include <cstring>

#include "fs/common/port/mutex.h"

namespace vorn {
namespace fs {

namespace {

// Slabs are created by their queue's thread, but several threads share
// queue 0, so pushing on a list head takes this lock. Nothing walks the
// table on a hot path.
port::Mutex g_SlabTableMutex;
BaseSlab* g_SlabTable[BaseSlab::kQueues];

}  // namespace

BaseSlab::BaseSlab() : qid_(CurrentQid()) {
  assert(qid_ >= 0 && qid_ < kQueues);
  port::MutexLock l(&g_SlabTableMutex);
  next_ = g_SlabTable[qid_];
  g_SlabTable[qid_] = this;
}

BaseSlab::~BaseSlab() {
  // Only tests destroy slabs; unlink so the table never points at freed
  // memory.
  port::MutexLock l(&g_SlabTableMutex);
  for (BaseSlab** p = &g_SlabTable[qid_]; *p != nullptr; p = &(*p)->next_) {
    if (*p == this) {
      *p = next_;
      break;
    }
  }
}

BaseSlab* BaseSlab::FirstOnQueue(int qid) {
  port::MutexLock l(&g_SlabTableMutex);
  return g_SlabTable[qid];
}

void BaseSlab::SetObjectSize(int size) {
  objectSize_ = size;
  maxFree_ = kMaxFreeBytes / size;
}

void BaseSlab::SetName(const char* name) {
  strncpy(name_, name, kNameLen);
  name_[kNameLen] = '\0';
}

}  // namespace fs
}  // namespace vorn
