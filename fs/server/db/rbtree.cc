/*
 * Keeps entries in key order in a red-black tree whose nodes carry parent links and whose leaves
 * are null. Inserts and removals first relink nodes as in a plain search tree, then a fixup
 * restores the colour rules by recolouring and rotating on the way up. The iterator uses the same
 * static searches and steps through parent links, so it needs no stack. Nodes are relinked rather
 * than copied, so a node pointer or value slot holds until its entry is removed.
 */
#include "fs/server/db/rbtree.h"

#include <cassert>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "fs/server/db/ldb/arena.h"

namespace vorn {
namespace fs {

namespace {

// Null counts as black, so the fixups can test a missing uncle, nephew or root's parent without a
// separate check.
inline bool IsRed(const GTree::Node* n) { return n != nullptr && n->colour == RBTree::kRed; }

}  // namespace

RBTree::~RBTree() {
  if (arena_ != nullptr) return;  // the arena owns the memory
  // Owners normally empty the tree first; free whatever is left rather than
  // leak it. Post-order walk without recursion.
  Node* n = root_;
  while (n != nullptr) {
    if (n->left != nullptr) {
      n = n->left;
    } else if (n->right != nullptr) {
      n = n->right;
    } else {
      Node* parent = n->parent;
      // Clearing the parent's link lets the walk end: back at the parent, it takes the other side
      // or finds a leaf to free.
      if (parent != nullptr) {
        if (parent->left == n) {
          parent->left = nullptr;
        } else {
          parent->right = nullptr;
        }
      }
      FreeNode(n);
      n = parent;
    }
  }
  root_ = nullptr;
}

// ---- searches ----

GTree::Node* RBTree::FindExact(Node* n, const KeyBuf& key) {
  while (n != nullptr) {
    int c = key.cmp(n->key);
    if (c == 0) return n;
    n = c < 0 ? n->left : n->right;
  }
  return nullptr;
}

// The answer is the last node where the search turned left, as each such node is smaller than the
// one before. With "abd" over "ab" and "b", "abc" turns left at "abd", right at "ab", and yields
// "abd".
GTree::Node* RBTree::FindNotBelow(Node* n, const KeyBuf& key) {
  Node* best = nullptr;
  while (n != nullptr) {
    int c = key.cmp(n->key);
    if (c == 0) return n;
    if (c < 0) {
      best = n;
      n = n->left;
    } else {
      n = n->right;
    }
  }
  return best;
}

// Mirror of FindNotBelow: the last right turn wins. In the same tree "abc" yields "ab".
GTree::Node* RBTree::FindNotAbove(Node* n, const KeyBuf& key) {
  Node* best = nullptr;
  while (n != nullptr) {
    int c = key.cmp(n->key);
    if (c == 0) return n;
    if (c > 0) {
      best = n;
      n = n->right;
    } else {
      n = n->left;
    }
  }
  return best;
}

GTree::Node* RBTree::Leftmost(Node* n) {
  if (n == nullptr) return nullptr;
  while (n->left != nullptr) n = n->left;
  return n;
}

GTree::Node* RBTree::Rightmost(Node* n) {
  if (n == nullptr) return nullptr;
  while (n->right != nullptr) n = n->right;
  return n;
}

GTree::Node* RBTree::Successor(Node* n) {
  if (n->right != nullptr) return Leftmost(n->right);
  Node* p = n->parent;
  // With no right subtree, the next entry is the first ancestor reached from its left side.
  // Climbing from the greatest entry passes the root and gives null.
  while (p != nullptr && n == p->right) {
    n = p;
    p = p->parent;
  }
  return p;
}

GTree::Node* RBTree::Predecessor(Node* n) {
  if (n->left != nullptr) return Rightmost(n->left);
  Node* p = n->parent;
  while (p != nullptr && n == p->left) {
    n = p;
    p = p->parent;
  }
  return p;
}

// Null can also mean a present entry whose value is null, such as a FindOrInsert slot not yet
// filled.
void* RBTree::Find(const KeyBuf& key) {
  Node* n = FindExact(root_, key);
  return n != nullptr ? n->value : nullptr;
}

void* RBTree::FindGE(KeyBuf* key) {
  Node* n = FindNotBelow(root_, *key);
  // A miss leaves *key untouched; a hit makes it a view of the tree's copy, good only while that
  // entry stays.
  if (n == nullptr) return nullptr;
  *key = n->key;
  return n->value;
}

void* RBTree::FindLE(KeyBuf* key) {
  Node* n = FindNotAbove(root_, *key);
  if (n == nullptr) return nullptr;
  *key = n->key;
  return n->value;
}

// An empty tree and a stored empty key both give a key of size zero, so the result alone can't
// tell them apart.
void RBTree::FirstKey(KeyBuf* out) {
  Node* n = Leftmost(root_);
  *out = n != nullptr ? n->key : KeyBuf();
}

// ---- nodes ----

GTree::Node* RBTree::NewNode(const KeyBuf& key, void* value, Node* parent) {
  Node* n;
  if (arena_ != nullptr) {
    n = new (arena_->AllocateAligned(sizeof(Node))) Node;
    n->key.Copy(key, arena_);
  } else {
    // One block: the node, then its key bytes. A look-up then touches the
    // key in the node's own cache lines instead of a second allocation.
    uint64_t size = key.size();
    // Keeps the sum below from wrapping to a block too small for the key. Throwing here leaves the
    // tree unchanged, as nothing is linked yet.
    if (size > SIZE_MAX - sizeof(Node)) throw std::bad_alloc();
    n = new (::operator new(sizeof(Node) + static_cast<size_t>(size))) Node;
    char* bytes = nullptr;  // an empty key stays {null, 0}
    if (size != 0) {
      bytes = reinterpret_cast<char*>(n + 1);
      std::memcpy(bytes, key.data(), static_cast<size_t>(size));
    }
    n->key = KeyBuf(bytes, size);
  }
  n->left = nullptr;
  n->right = nullptr;
  n->parent = parent;
  // A red node adds no black to any path, so the only rules it can break are a red parent or a red
  // root, which InsertFixup handles.
  n->colour = kRed;
  n->value = value;
  bytesUsed_ += key.size() + kNodeSize;
  return n;
}

void RBTree::FreeNode(Node* n) {
  if (arena_ != nullptr) return;  // arena memory goes with the arena
  bytesUsed_ -= n->key.size() + kNodeSize;
  // The key bytes live in the node's block.
  ::operator delete(n);
}

// ---- insertion ----

GTree::Node* RBTree::Insert(const KeyBuf& key, void* value) {
  // The node is made only once the key is known to be new, so a duplicate
  // costs nothing, not even arena memory.
  Node* parent = nullptr;
  // link is the pointer slot the new node will fill, the root's or a child's, so an empty tree
  // needs no special case.
  Node** link = &root_;
  while (*link != nullptr) {
    parent = *link;
    int c = key.cmp(parent->key);
    if (c == 0) return parent;
    link = c < 0 ? &parent->left : &parent->right;
  }
  Node* n = NewNode(key, value, parent);
  *link = n;
  InsertFixup(n);
  return nullptr;
}

void** RBTree::FindOrInsert(const KeyBuf& key) {
  Node* parent = nullptr;
  Node** link = &root_;
  while (*link != nullptr) {
    parent = *link;
    int c = key.cmp(parent->key);
    if (c == 0) return &parent->value;
    link = c < 0 ? &parent->left : &parent->right;
  }
  Node* n = NewNode(key, nullptr, parent);
  *link = n;
  InsertFixup(n);
  // Rotations move nodes, never their contents, so the slot stays put.
  return &n->value;
}

// Needs a right child. y's left subtree holds the keys between x and y, so it can pass to x
// without changing the order. Colours are left to the caller.
void RBTree::RotateLeft(Node* x) {
  Node* y = x->right;
  x->right = y->left;
  if (y->left != nullptr) y->left->parent = x;
  y->parent = x->parent;
  if (x->parent == nullptr) {
    root_ = y;
  } else if (x == x->parent->left) {
    x->parent->left = y;
  } else {
    x->parent->right = y;
  }
  y->left = x;
  x->parent = y;
}

void RBTree::RotateRight(Node* x) {
  Node* y = x->left;
  x->left = y->right;
  if (y->right != nullptr) y->right->parent = x;
  y->parent = x->parent;
  if (x->parent == nullptr) {
    root_ = y;
  } else if (x == x->parent->right) {
    x->parent->right = y;
  } else {
    x->parent->left = y;
  }
  y->right = x;
  x->parent = y;
}

// On each pass the one possible fault is red z under a red parent; black counts are already equal.
void RBTree::InsertFixup(Node* z) {
  while (IsRed(z->parent)) {
    Node* p = z->parent;
    Node* g = p->parent;  // a red node is never the root
    if (p == g->left) {
      Node* u = g->right;
      // Red uncle: g hands its black down to p and u, which keeps every count, but red g may now
      // clash with its own parent, so the loop resumes there.
      if (IsRed(u)) {
        p->colour = kBlack;
        u->colour = kBlack;
        g->colour = kRed;
        z = g;
      } else {
        // An inner grandchild is first turned into an outer one. With g = c, p = a, z = b, the
        // first rotation puts b over a, and the one at g leaves b over a and c.
        if (z == p->right) {
          z = p;
          RotateLeft(z);
          p = z->parent;
        }
        p->colour = kBlack;
        g->colour = kRed;
        RotateRight(g);
      }
    } else {
      Node* u = g->left;
      if (IsRed(u)) {
        p->colour = kBlack;
        u->colour = kBlack;
        g->colour = kRed;
        z = g;
      } else {
        if (z == p->left) {
          z = p;
          RotateRight(z);
          p = z->parent;
        }
        p->colour = kBlack;
        g->colour = kRed;
        RotateLeft(g);
      }
    }
  }
  // Blackening the root adds one to every path alike, so the counts stay equal.
  root_->colour = kBlack;
}

// ---- removal ----

void RBTree::Transplant(Node* u, Node* v) {
  // u keeps its own links, which Remove still reads afterwards; handing over u's children is the
  // caller's job.
  if (u->parent == nullptr) {
    root_ = v;
  } else if (u == u->parent->left) {
    u->parent->left = v;
  } else {
    u->parent->right = v;
  }
  if (v != nullptr) v->parent = u->parent;
}

void RBTree::Remove(const KeyBuf& key) {
  Node* z = FindExact(root_, key);
  assert(z != nullptr);
  // `key` may be a view of z's own copy: it is not used after this point.
  Node* x;
  // Kept apart from x because x may be null and then has no parent link to climb by.
  Node* xParent;
  int removedColour = z->colour;
  if (z->left == nullptr) {
    x = z->right;
    xParent = z->parent;
    Transplant(z, z->right);
  } else if (z->right == nullptr) {
    x = z->left;
    xParent = z->parent;
    Transplant(z, z->left);
  } else {
    // The successor node itself moves into z's place (its contents are not
    // copied), so an iterator standing on it stays valid.
    Node* y = Leftmost(z->right);
    // y takes over z's colour, so the colour lost is the one at y's old place.
    removedColour = y->colour;
    x = y->right;
    // x stays below y here, and z is about to be freed, so the fixup must start from y.
    if (y->parent == z) {
      xParent = y;
    } else {
      xParent = y->parent;
      Transplant(y, y->right);
      y->right = z->right;
      y->right->parent = y;
    }
    Transplant(z, y);
    y->left = z->left;
    y->left->parent = y;
    y->colour = z->colour;
  }
  if (removedColour == kBlack) RemoveFixup(x, xParent);
  FreeNode(z);
}

// Paths through x are one black short. Each pass either moves the shortage up or ends it with a
// rotation; a red x ends it by turning black.
void RBTree::RemoveFixup(Node* x, Node* xParent) {
  while (x != root_ && !IsRed(x)) {
    if (x == xParent->left) {
      Node* w = xParent->right;  // non-null: x's side is a black short
      // A red sibling is rotated above xParent, giving x a black sibling for the cases below
      // without changing any count.
      if (IsRed(w)) {
        w->colour = kBlack;
        xParent->colour = kRed;
        RotateLeft(xParent);
        w = xParent->right;
      }
      // Reddening w makes its side equally short, so the shortage moves to xParent.
      if (!IsRed(w->left) && !IsRed(w->right)) {
        w->colour = kRed;
        x = xParent;
        xParent = x->parent;
      } else {
        // Only the near nephew is red: rotating it up puts a red node on the far side, which the
        // last step needs.
        if (!IsRed(w->right)) {
          w->left->colour = kBlack;
          w->colour = kRed;
          RotateRight(w);
          w = xParent->right;
        }
        // xParent drops to x's side as the missing black, and the far nephew turns black to
        // replace w, so the total is unchanged and the work is done.
        w->colour = xParent->colour;
        xParent->colour = kBlack;
        w->right->colour = kBlack;
        RotateLeft(xParent);
        x = root_;
        break;
      }
    } else {
      Node* w = xParent->left;
      if (IsRed(w)) {
        w->colour = kBlack;
        xParent->colour = kRed;
        RotateRight(xParent);
        w = xParent->left;
      }
      if (!IsRed(w->left) && !IsRed(w->right)) {
        w->colour = kRed;
        x = xParent;
        xParent = x->parent;
      } else {
        if (!IsRed(w->left)) {
          w->right->colour = kBlack;
          w->colour = kRed;
          RotateLeft(w);
          w = xParent->left;
        }
        w->colour = xParent->colour;
        xParent->colour = kBlack;
        w->left->colour = kBlack;
        RotateRight(xParent);
        x = root_;
        break;
      }
    }
  }
  // x is null only when the last entry has gone and the tree is empty.
  if (x != nullptr) x->colour = kBlack;
}

// ---- checking ----

int64_t RBTree::Verify() const {
  if (root_ == nullptr) return 0;
  if (root_->parent != nullptr || root_->colour != kBlack) return -1;
  // Iterative walk carrying the black count from the root.
  struct Item {
    const Node* n;
    int black;
  };
  std::vector<Item> stack;
  stack.push_back({root_, 0});
  int leafBlack = -1;
  int64_t count = 0;
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    const Node* n = it.n;
    count++;
    if (n->colour != kRed && n->colour != kBlack) return -1;
    int black = it.black + (n->colour == kBlack ? 1 : 0);
    for (const Node* c : {n->left, n->right}) {
      if (c == nullptr) {
        // The first null link reached sets the black count that the others must match. A black
        // root with two red children gives 1 at all four.
        if (leafBlack < 0) leafBlack = black;
        if (leafBlack != black) return -1;
        continue;
      }
      if (c->parent != n) return -1;
      if (n->colour == kRed && c->colour == kRed) return -1;
      stack.push_back({c, black});
    }
    // Sees direct children only: 5 as right child of 2, itself left of root 4, passes here and is
    // caught by the in-order walk.
    if (n->left != nullptr && n->left->key.cmp(n->key) >= 0) return -1;
    if (n->right != nullptr && n->right->key.cmp(n->key) <= 0) return -1;
  }
  // Global order: the in-order walk is strictly increasing.
  const Node* prev = nullptr;
  int64_t walked = 0;
  for (Node* n = Leftmost(root_); n != nullptr; n = Successor(n)) {
    if (prev != nullptr && prev->key.cmp(n->key) >= 0) return -1;
    prev = n;
    walked++;
  }
  return walked == count ? count : -1;
}

// ---- iterator ----

GTree::Node* RBTree::RBTreeIterator::Find(const KeyBuf& key) {
  // A miss makes the iterator invalid, wherever it stood before.
  cur_ = FindExact(root_, key);
  return cur_;
}

void RBTree::RBTreeIterator::SeekGE(const KeyBuf& key) { cur_ = FindNotBelow(root_, key); }

void RBTree::RBTreeIterator::SeekToFirst() { cur_ = Leftmost(root_); }

void RBTree::RBTreeIterator::SeekToLast() { cur_ = Rightmost(root_); }

// Null may be a stored value, so test Valid() for the end. Once off the end, the iterator must be
// positioned again before it can step.
void* RBTree::RBTreeIterator::Next() {
  assert(Valid());
  cur_ = Successor(cur_);
  return cur_ != nullptr ? cur_->value : nullptr;
}

void* RBTree::RBTreeIterator::Prev() {
  assert(Valid());
  cur_ = Predecessor(cur_);
  return cur_ != nullptr ? cur_->value : nullptr;
}

// The key views the tree's bytes. To remove the current entry, copy the key, step off, then
// remove.
KeyBuf RBTree::RBTreeIterator::Key() const {
  assert(Valid());
  return cur_->key;
}

void* RBTree::RBTreeIterator::Value() const {
  assert(Valid());
  return cur_->value;
}

}  // namespace fs
}  // namespace vorn
