// Per-queue pools of fixed-type objects.
//
// A Slab<T> belongs to the dispatch queue of the thread that created it and
// may be used only from that queue's thread (asserted). It recycles objects
// through an intrusive free list, without constructing them again, and
// keeps at most about 1 MiB of free objects; the rest are freed. Every slab
// registers itself in the table of slabs of its queue. Slabs are never
// destroyed in the library (objects handed out point back into them).
//
// T provides the free-list link as a member `T* slabNext_`.
#ifndef VORN_FS_SERVER_COMMON_SLAB_H_
#define VORN_FS_SERVER_COMMON_SLAB_H_

#include <cassert>
#include <cstddef>

#include "fs/common/qid.h"

namespace vorn {
namespace fs {

class BaseSlab {
 public:
  // Number of dispatch queues (ids 0 .. kQueues - 1).
  static constexpr int kQueues = 18;
  // Bytes of free objects a slab keeps at most.
  static constexpr int kMaxFreeBytes = 1 << 20;
  static constexpr int kNameLen = 80;

  BaseSlab(const BaseSlab&) = delete;
  BaseSlab& operator=(const BaseSlab&) = delete;
  virtual ~BaseSlab();

  // Frees every cached object. Owning queue's thread only.
  virtual void Drain() = 0;
  // A diagnostic hook that every slab implements as doing nothing.
  virtual void Report(void* /*out*/) {}

  const char* name() const { return name_; }
  int qid() const { return qid_; }
  int maxFree() const { return maxFree_; }
  int activeCount() const { return activeCount_; }
  int freeCount() const { return freeCount_; }
  int objectSize() const { return objectSize_; }
  BaseSlab* nextOnQueue() const { return next_; }

  // The newest slab created on queue qid (the table's list head), or null.
  static BaseSlab* FirstOnQueue(int qid);

 protected:
  // Records the creating thread's queue and registers the slab there.
  BaseSlab();
  void SetObjectSize(int size);
  void SetName(const char* name);

  void AssertOwner() const { assert(qid_ == CurrentQid() && "qid_ == GlobalDispatch::GetMyQid()"); }

  BaseSlab* next_ = nullptr;
  int maxFree_ = 0;
  int activeCount_ = 0;
  int freeCount_ = 0;
  int qid_ = 0;
  int objectSize_ = 0;
  char name_[kNameLen + 1] = {};
};

template <class T>
class Slab : public BaseSlab {
 public:
  explicit Slab(const char* name) {
    SetObjectSize(static_cast<int>(sizeof(T)));
    SetName(name);
  }
  ~Slab() override { Drain(); }

  // A free object (recycled as it was put back, or newly constructed).
  T* Get() {
    AssertOwner();
    T* t = free_;
    if (t != nullptr) {
      free_ = t->slabNext_;
      freeCount_--;
    } else {
      t = new T();
    }
    t->slabNext_ = nullptr;
    activeCount_++;
    return t;
  }

  // Returns an object taken with Get.
  void Put(T* t) {
    AssertOwner();
    assert(activeCount_ > 0 && "activeCount_ > 0");
    activeCount_--;
    if (freeCount_ < maxFree_) {
      t->slabNext_ = free_;
      free_ = t;
      freeCount_++;
    } else {
      delete t;
    }
  }

  void Drain() override {
    AssertOwner();
    while (free_ != nullptr) {
      T* t = free_;
      free_ = t->slabNext_;
      delete t;
    }
    freeCount_ = 0;
  }

 private:
  T* free_ = nullptr;
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_SERVER_COMMON_SLAB_H_
