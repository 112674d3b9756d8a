// GTree: the ordered map from byte-string keys (KeyBuf order) to untyped
// pointers, and its iterator interface. RBTree (rbtree.h) is the
// implementation.
//
// Keys handed in are copied by the tree; keys handed out are views of the
// tree's copy, valid until that entry is removed. Values are pointers owned
// by the caller. No locking: a tree and its iterators belong to one thread
// at a time.
//
// Neither interface can be destroyed through a base pointer (the destructors
// are protected and not virtual): owners hold the concrete type.
#ifndef VORN_FS_SERVER_DB_GTREE_H_
#define VORN_FS_SERVER_DB_GTREE_H_

#include "fs/server/db/keybuf.h"

namespace vorn {
namespace fs {

class GTree {
 public:
  // One entry; its layout belongs to the implementation.
  struct Node;

  class GTreeIterator {
   public:
    // Positions on the entry whose key equals `key`; returns its node, or
    // null (and not valid) when there is none.
    virtual Node* Find(const KeyBuf& key) = 0;
    // The same search as Find.
    virtual Node* Seek(const KeyBuf& key) = 0;
    // Positions on the smallest key not below `key` (not valid when every
    // key is smaller).
    virtual void SeekGE(const KeyBuf& key) = 0;
    // Positions on the smallest / greatest key (not valid when empty).
    virtual void SeekToFirst() = 0;
    virtual void SeekToLast() = 0;
    // Moves to the in-order successor / predecessor and returns its value;
    // returns null and becomes not valid past the last / before the first
    // entry. REQUIRES: Valid().
    virtual void* Next() = 0;
    virtual void* Prev() = 0;
    // The current entry's key (a view of the tree's copy) and value.
    // REQUIRES: Valid().
    virtual KeyBuf Key() const = 0;
    virtual void* Value() const = 0;
    virtual bool Valid() const = 0;

   protected:
    GTreeIterator() = default;
    GTreeIterator(const GTreeIterator&) = default;
    ~GTreeIterator() = default;
  };

  // The root slot, through which iterators start every search.
  virtual Node*& Root() = 0;
  // The value of the entry whose key equals `key`, or null.
  virtual void* Find(const KeyBuf& key) = 0;
  // The value of the entry with the smallest key not below *key, or null.
  // When found, *key becomes a view of that entry's key; otherwise it is
  // left unchanged.
  virtual void* FindGE(KeyBuf* key) = 0;
  // The value of the entry with the greatest key not above *key, or null;
  // rewrites *key like FindGE.
  virtual void* FindLE(KeyBuf* key) = 0;
  // The address of the value slot of the entry with `key`; a missing key is
  // inserted first with a null value. The slot lives as long as the entry.
  virtual void** FindOrInsert(const KeyBuf& key) = 0;
  // Writes the smallest key (a view) to *out, or the empty key when the tree
  // is empty.
  virtual void FirstKey(KeyBuf* out) = 0;
  // Inserts key -> value and returns null; when the key is present, returns
  // the existing entry's node and leaves the tree unchanged.
  virtual Node* Insert(const KeyBuf& key, void* value) = 0;
  // Removes the entry with `key`. REQUIRES: the key is present.
  virtual void Remove(const KeyBuf& key) = 0;

 protected:
  GTree() = default;
  ~GTree() = default;
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_SERVER_DB_GTREE_H_
