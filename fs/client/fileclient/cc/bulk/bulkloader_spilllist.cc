// The bulk loader's list of spills waiting for a worker or an import.
#include "fs/client/fileclient/cc/bulk/bulkloader.h"

#include <cassert>

namespace vorn {
namespace fs {

// --- SpillList

void SpillList::PushBack(BulkLoadSpill* s) {
  // Cleared because the new tail must end the chain.
  s->next_ = nullptr;
  if (tail_ == nullptr) {
    assert(count_ == 0);
    head_ = tail_ = s;
  } else {
    tail_->next_ = s;
    tail_ = s;
  }
  count_++;
}

void SpillList::PushFront(BulkLoadSpill* s) {
  s->next_ = head_;
  head_ = s;
  if (tail_ == nullptr) tail_ = s;
  count_++;
}

BulkLoadSpill* SpillList::PopFront() {
  if (head_ == nullptr) {
    assert(tail_ == 0);
    assert(count_ == 0);
    return nullptr;
  }
  assert(count_ > 0);
  BulkLoadSpill* s = head_;
  head_ = s->next_;
  // Without this, the next PushBack would link onto a spill that has left the list.
  if (head_ == nullptr) tail_ = nullptr;
  s->next_ = nullptr;
  count_--;
  return s;
}

// Moves all of src to the front in its own order by relinking: [A, B] before [C] gives [A, B, C].
// src ends up empty, so no spill sits on both lists.
void SpillList::Prepend(SpillList* src) {
  if (src->count_ == 0) {
    assert(src->Head() == 0);
    assert(src->Tail() == 0);
    return;
  }
  assert(src->Tail()->next_ == 0);
  src->tail_->next_ = head_;
  if (tail_ == nullptr) tail_ = src->tail_;
  head_ = src->head_;
  count_ += src->count_;
  src->head_ = src->tail_ = nullptr;
  src->count_ = 0;
}

// Deletes the spills still listed; popped ones belong to whoever took them.
void SpillList::FreeAll() {
  while (BulkLoadSpill* s = PopFront()) {
    s->ReleaseResources();
    delete s;
  }
}

}  // namespace fs
}  // namespace vorn
