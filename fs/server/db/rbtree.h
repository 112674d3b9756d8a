// RBTree: the red-black tree behind GTree (see gtree.h for the contract of
// each operation).
//
// Keys are copied into the tree: into its Arena when it has one, else onto
// the heap, right behind the node in the node's own block (one allocation
// per entry). With an arena, removal frees nothing and all node and key
// memory goes with the arena, which must outlive the tree's use; without
// one, removal frees the node and its key copy at once.
//
// BytesUsed() grows by key size + kNodeSize for every node created and,
// without an arena, falls by the same when a node is freed.
//
// Destruction: the owner removes every entry first or lets the arena go.
// A tree without an arena frees any nodes still left; values are never
// touched. No locking: one thread at a time, owners lock.
#ifndef VORN_FS_SERVER_DB_RBTREE_H_
#define VORN_FS_SERVER_DB_RBTREE_H_

#include <cstdint>

#include "fs/server/db/gtree.h"
#include "fs/server/db/keybuf.h"

namespace vorn {
namespace fs {

class Arena;

struct GTree::Node {
  Node* left;
  Node* right;
  Node* parent;
  int colour;  // RBTree::kRed or RBTree::kBlack
  KeyBuf key;  // the tree's own copy
  void* value;
};

class RBTree final : public GTree {
 public:
  static constexpr int kRed = 1;
  static constexpr int kBlack = 0;
  // What one node adds to BytesUsed() besides its key.
  static constexpr uint64_t kNodeSize = sizeof(Node);

  class RBTreeIterator final : public GTreeIterator {
   public:
    // Not valid until positioned. `tree` must outlive the iterator.
    explicit RBTreeIterator(RBTree* tree) : cur_(nullptr), root_(tree->Root()) {}
    RBTreeIterator(const RBTreeIterator&) = default;
    ~RBTreeIterator() = default;

    Node* Find(const KeyBuf& key) override;
    Node* Seek(const KeyBuf& key) override { return Find(key); }
    void SeekGE(const KeyBuf& key) override;
    void SeekToFirst() override;
    void SeekToLast() override;
    void* Next() override;
    void* Prev() override;
    KeyBuf Key() const override;
    void* Value() const override;
    bool Valid() const override { return cur_ != nullptr; }

   private:
    Node* cur_;    // null: not valid
    Node*& root_;  // the tree's root slot; every search starts from it
  };

  // An empty tree without an arena.
  RBTree() : RBTree(nullptr) {}
  // An empty tree whose nodes and key copies come from `arena` (not owned;
  // null means the heap).
  explicit RBTree(Arena* arena) : bytesUsed_(0), arena_(arena), root_(nullptr) {}
  ~RBTree();

  RBTree(const RBTree&) = delete;
  RBTree& operator=(const RBTree&) = delete;

  Node*& Root() override { return root_; }
  void* Find(const KeyBuf& key) override;
  void* FindGE(KeyBuf* key) override;
  void* FindLE(KeyBuf* key) override;
  void** FindOrInsert(const KeyBuf& key) override;
  void FirstKey(KeyBuf* out) override;
  Node* Insert(const KeyBuf& key, void* value) override;
  void Remove(const KeyBuf& key) override;

  uint64_t BytesUsed() const { return bytesUsed_; }
  Arena* GetArena() const { return arena_; }
  bool Empty() const { return root_ == nullptr; }

  // Checks the search order, parent links and red-black rules of the whole
  // tree; returns the number of entries, or -1 when a rule is broken.
  // For tests.
  int64_t Verify() const;

 private:
  static Node* FindExact(Node* root, const KeyBuf& key);
  static Node* FindNotBelow(Node* root, const KeyBuf& key);
  static Node* FindNotAbove(Node* root, const KeyBuf& key);
  static Node* Leftmost(Node* n);
  static Node* Rightmost(Node* n);
  static Node* Successor(Node* n);
  static Node* Predecessor(Node* n);

  Node* NewNode(const KeyBuf& key, void* value, Node* parent);
  void FreeNode(Node* n);
  void RotateLeft(Node* x);
  void RotateRight(Node* x);
  void Transplant(Node* u, Node* v);
  void InsertFixup(Node* z);
  void RemoveFixup(Node* x, Node* xParent);

  uint64_t bytesUsed_;
  Arena* arena_;
  Node* root_;
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_SERVER_DB_RBTREE_H_
