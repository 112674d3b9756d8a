// RangeMap<T>: maps half-open key ranges [start, end) to T* and answers which
// range covers a key. Kept in an RBTree (no arena) ordered by range start.
//
// An empty end means the range is unbounded above; a key equal to a range's
// end is not in it. Ranges are expected not to overlap (not checked): a key
// is looked up in the range with the greatest start not above it.
//
// Ownership: start keys are copied into the tree. End keys are views: their
// bytes, like the values, belong to the caller and must outlive their range.
// The map owns only its range entries; destroying it frees them and leaves
// values and end-key bytes alone.
// Threads: no locking; the owner's lock guards every call.
#ifndef VORN_FS_SERVER_DB_RANGEMAP_H_
#define VORN_FS_SERVER_DB_RANGEMAP_H_

#include <cassert>
#include <cstdint>
#include <memory>

#include "fs/server/db/keybuf.h"
#include "fs/server/db/rbtree.h"

namespace vorn {
namespace fs {

template <typename T>
class RangeMap {
 public:
  struct Entry {
    KeyBuf end;  // a view; empty = unbounded
    T* value;
  };

  // Walks the ranges in order of their starts. Removing the range the
  // iterator stands on is allowed once the iterator has moved off it.
  class Iterator {
   public:
    explicit Iterator(RangeMap* map) : map_(map), iter_(&map->tree_) {}
    ~Iterator() = default;

    void SeekToFirst() { iter_.SeekToFirst(); }
    // REQUIRES: IsValid().
    void Next() { iter_.Next(); }
    bool IsValid() const { return iter_.Valid(); }
    // The address of the current range's value slot.
    T** Value() const {
      assert(IsValid());
      return &static_cast<Entry*>(iter_.Value())->value;
    }

   private:
    RangeMap* map_;
    RBTree::RBTreeIterator iter_;
  };

  RangeMap() : count_(0), iter_(&tree_) {}
  ~RangeMap();

  RangeMap(const RangeMap&) = delete;
  RangeMap& operator=(const RangeMap&) = delete;

  // Adds [start, end) -> value and returns null. `end` is kept as a view.
  // When a range with this start is already present, returns its tree node
  // and changes nothing (callers remove the old range first).
  GTree::Node* Insert(const KeyBuf& start, const KeyBuf& end, T* value);

  // Removes the range with the greatest start not above `start` when its end
  // equals `end`; returns whether a range was removed.
  bool Remove(const KeyBuf& start, const KeyBuf& end);

  // The entry of the range that covers `key`, or null. When found and
  // `outStart` is given, *outStart becomes a view of that range's start.
  Entry* FindRangeEntry(const KeyBuf& key, KeyBuf* outStart = nullptr);
  Entry* FindRange(const KeyBuf& key) { return FindRangeEntry(key, nullptr); }
  // The address of the covering range's value slot, or null.
  T** Find(const KeyBuf& key) {
    Entry* e = FindRangeEntry(key, nullptr);
    return e != nullptr ? &e->value : nullptr;
  }

  int32_t Count() const { return count_; }

 private:
  int32_t count_;
  RBTree tree_;
  RBTree::RBTreeIterator iter_;  // used by the destructor
};

template <typename T>
RangeMap<T>::~RangeMap() {
  iter_.SeekToFirst();
  while (iter_.Valid()) {
    KeyBuf start = iter_.Key();
    Entry* e = static_cast<Entry*>(iter_.Value());
    // Step off the node before it goes.
    iter_.Next();
    tree_.Remove(start);
    delete e;
  }
}

template <typename T>
GTree::Node* RangeMap<T>::Insert(const KeyBuf& start, const KeyBuf& end, T* value) {
  // Owned here until the tree holds it: a tree insert that throws frees it.
  std::unique_ptr<Entry> e(new Entry{end, value});
  GTree::Node* existing = tree_.Insert(start, e.get());
  // Present already: the map stays as it was rather than count a range it
  // does not hold.
  if (existing != nullptr) return existing;
  e.release();
  count_++;
  return nullptr;
}

template <typename T>
bool RangeMap<T>::Remove(const KeyBuf& start, const KeyBuf& end) {
  KeyBuf found = start;
  Entry* e = static_cast<Entry*>(tree_.FindLE(&found));
  if (e == nullptr || e->end.cmp(end) != 0) return false;
  tree_.Remove(found);
  delete e;
  count_--;
  return true;
}

template <typename T>
typename RangeMap<T>::Entry* RangeMap<T>::FindRangeEntry(const KeyBuf& key, KeyBuf* outStart) {
  KeyBuf start = key;
  Entry* e = static_cast<Entry*>(tree_.FindLE(&start));
  if (e == nullptr) return nullptr;
  if (!e->end.empty() && key.cmp(e->end) >= 0) return nullptr;
  if (outStart != nullptr) *outStart = start;
  return e;
}

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_SERVER_DB_RANGEMAP_H_
