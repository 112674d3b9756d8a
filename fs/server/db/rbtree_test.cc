#include "fs/server/db/rbtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fs/server/db/ldb/arena.h"

namespace vorn {
namespace fs {
namespace {

KeyBuf K(const std::string& s) { return KeyBuf(s.data(), s.size()); }
KeyBuf K(const char* s) { return KeyBuf::FromString(s); }
std::string S(const KeyBuf& k) { return std::string(k.data(), k.size()); }
void* V(intptr_t v) { return reinterpret_cast<void*>(v); }

// A tree over string keys with values 1, 2, 3, ... in insertion order.
void Fill(RBTree* t, const std::vector<std::string>& keys) {
  intptr_t v = 1;
  for (const std::string& k : keys) ASSERT_EQ(nullptr, t->Insert(K(k), V(v++)));
}

TEST(RBTreeTest, EmptyTreeFindsNothingAndLeavesArgumentsAlone) {
  RBTree t;
  std::string probe = "abc";
  KeyBuf k = K(probe);
  EXPECT_EQ(nullptr, t.Find(k));
  EXPECT_EQ(nullptr, t.FindGE(&k));
  EXPECT_EQ(probe.data(), k.data());
  EXPECT_EQ(nullptr, t.FindLE(&k));
  EXPECT_EQ(probe.data(), k.data());
  EXPECT_EQ(3u, k.size());
  KeyBuf first = K(probe);
  t.FirstKey(&first);
  EXPECT_TRUE(first.empty());

  RBTree::RBTreeIterator it(&t);
  EXPECT_FALSE(it.Valid());
  it.SeekToFirst();
  EXPECT_FALSE(it.Valid());
  it.SeekToLast();
  EXPECT_FALSE(it.Valid());
  it.SeekGE(KeyBuf());
  EXPECT_FALSE(it.Valid());
  EXPECT_EQ(nullptr, it.Find(k));
  EXPECT_EQ(0, t.Verify());
}

TEST(RBTreeTest, InsertOfAPresentKeyReturnsItsNodeAndChangesNothing) {
  RBTree t;
  Fill(&t, {"b", "a", "c"});
  uint64_t bytes = t.BytesUsed();
  GTree::Node* n = t.Insert(K("a"), V(99));
  ASSERT_NE(nullptr, n);
  EXPECT_EQ("a", S(n->key));
  EXPECT_EQ(V(2), n->value);
  EXPECT_EQ(V(2), t.Find(K("a")));
  EXPECT_EQ(bytes, t.BytesUsed());
  EXPECT_EQ(3, t.Verify());
}

TEST(RBTreeTest, FindOrInsertGivesOneStableSlotPerKey) {
  RBTree t;
  Fill(&t, {"m", "d", "x"});
  void** slot = t.FindOrInsert(K("new"));
  ASSERT_NE(nullptr, slot);
  EXPECT_EQ(nullptr, *slot);
  *slot = V(7);
  EXPECT_EQ(V(7), t.Find(K("new")));
  // Later inserts rebalance the tree; the slot stays the entry's.
  Fill(&t, {"a", "b", "c", "e", "f", "g"});
  EXPECT_EQ(slot, t.FindOrInsert(K("new")));
  EXPECT_EQ(slot, t.FindOrInsert(K("new")));
  EXPECT_EQ(V(1), *t.FindOrInsert(K("m")));
  EXPECT_EQ(10, t.Verify());
}

TEST(RBTreeTest, NotBelowAndNotAboveSearches) {
  RBTree t;
  Fill(&t, {"ab", "abd", "b"});  // values 1, 2, 3

  // FindLE: the greatest key not above, and the key rewritten to it.
  KeyBuf k = K("abc");
  EXPECT_EQ(V(1), t.FindLE(&k));
  EXPECT_EQ("ab", S(k));
  k = K("a");
  EXPECT_EQ(nullptr, t.FindLE(&k));  // below every key
  EXPECT_EQ("a", S(k));
  k = K("abd");
  EXPECT_EQ(V(2), t.FindLE(&k));  // a match is its own answer
  k = K("zz");
  EXPECT_EQ(V(3), t.FindLE(&k));
  EXPECT_EQ("b", S(k));

  // FindGE mirrors it.
  k = K("abc");
  EXPECT_EQ(V(2), t.FindGE(&k));
  EXPECT_EQ("abd", S(k));
  k = KeyBuf();
  EXPECT_EQ(V(1), t.FindGE(&k));
  EXPECT_EQ("ab", S(k));
  k = K("b\x01");
  EXPECT_EQ(nullptr, t.FindGE(&k));

  // The rewritten key is a view of the tree's own copy.
  std::string probe = "abc";
  k = K(probe);
  t.FindLE(&k);
  probe[0] = 'X';
  EXPECT_EQ("ab", S(k));

  RBTree::RBTreeIterator it(&t);
  it.SeekGE(K("b\x01"));
  EXPECT_FALSE(it.Valid());  // above every key
  it.SeekGE(K("abc"));       // between two keys: the greater
  ASSERT_TRUE(it.Valid());
  EXPECT_EQ("abd", S(it.Key()));
  it.SeekGE(K("ab"));
  EXPECT_EQ("ab", S(it.Key()));
  EXPECT_NE(nullptr, it.Seek(K("b")));
  EXPECT_EQ(V(3), it.Value());
  EXPECT_EQ(nullptr, it.Find(K("abe")));
  EXPECT_FALSE(it.Valid());
}

TEST(RBTreeTest, WalksInKeyOrderBothWaysAndFallsOffTheEnds) {
  RBTree t;
  std::vector<std::string> keys = {
      "b",    "abc", "", "ab", std::string("a\0", 2), "a", "\xff", "\x80", std::string("\0", 1),
      "abcd", "\x7f"};
  Fill(&t, keys);
  std::vector<std::string> want = {"",     std::string("\0", 1),
                                   "a",    std::string("a\0", 2),
                                   "ab",   "abc",
                                   "abcd", "b",
                                   "\x7f", "\x80",
                                   "\xff"};
  KeyBuf first = K("zzz");
  t.FirstKey(&first);
  EXPECT_EQ(0u, first.size());  // the empty key is a real entry here

  RBTree::RBTreeIterator it(&t);
  std::vector<std::string> got;
  for (it.SeekToFirst(); it.Valid(); it.Next()) got.push_back(S(it.Key()));
  EXPECT_EQ(want, got);

  got.clear();
  for (it.SeekToLast(); it.Valid(); it.Prev()) got.push_back(S(it.Key()));
  EXPECT_EQ(std::vector<std::string>(want.rbegin(), want.rend()), got);

  it.SeekToLast();
  EXPECT_EQ(nullptr, it.Next());
  EXPECT_FALSE(it.Valid());
  it.SeekToFirst();
  EXPECT_EQ(nullptr, it.Prev());
  EXPECT_FALSE(it.Valid());
  it.SeekToFirst();
  EXPECT_EQ(V(9), it.Next());  // Next returns the new entry's value ("\0")
}

TEST(RBTreeTest, EntriesCanBeRemovedBehindAWalkingIterator) {
  RBTree t;
  std::vector<std::string> keys;
  for (int i = 0; i < 200; i++) keys.push_back(std::to_string(i * 7919 % 200));
  Fill(&t, keys);
  RBTree::RBTreeIterator it(&t);
  int removed = 0;
  it.SeekToFirst();
  while (it.Valid()) {
    // Take the key, step off, then remove by key.
    std::string key = S(it.Key());
    it.Next();
    t.Remove(K(key));
    removed++;
    ASSERT_EQ(200 - removed, t.Verify());
  }
  EXPECT_EQ(200, removed);
  EXPECT_TRUE(t.Empty());
  EXPECT_EQ(0u, t.BytesUsed());
}

TEST(RBTreeTest, BytesUsedWithoutAnArenaFollowsTheEntries) {
  RBTree t;
  EXPECT_EQ(nullptr, t.GetArena());
  t.Insert(K("hello"), V(1));
  EXPECT_EQ(5 + RBTree::kNodeSize, t.BytesUsed());
  t.Insert(KeyBuf(), V(2));
  EXPECT_EQ(5 + 2 * RBTree::kNodeSize, t.BytesUsed());
  t.Remove(K("hello"));
  EXPECT_EQ(RBTree::kNodeSize, t.BytesUsed());
  t.Insert(K("hello"), V(1));
  t.Remove(K("hello"));
  EXPECT_EQ(RBTree::kNodeSize, t.BytesUsed());
  t.Remove(KeyBuf());
  EXPECT_EQ(0u, t.BytesUsed());
}

TEST(RBTreeTest, BytesUsedWithAnArenaOnlyGrowsAndMemoryStaysInTheArena) {
  Arena arena;
  RBTree t(&arena);
  EXPECT_EQ(&arena, t.GetArena());
  t.Insert(K("hello"), V(1));
  EXPECT_EQ(5 + RBTree::kNodeSize, t.BytesUsed());
  EXPECT_EQ(4096u, arena.BlocksMemSz());
  EXPECT_EQ(4096u - 5 - RBTree::kNodeSize, arena.BytesLeft());
  t.Remove(K("hello"));
  EXPECT_EQ(5 + RBTree::kNodeSize, t.BytesUsed());
  EXPECT_EQ(nullptr, t.Find(K("hello")));
  t.Insert(K("hello"), V(1));
  EXPECT_EQ(2 * (5 + RBTree::kNodeSize), t.BytesUsed());
  // A key that is already present costs nothing.
  t.Insert(K("hello"), V(2));
  EXPECT_EQ(2 * (5 + RBTree::kNodeSize), t.BytesUsed());
}

// A heap tree keeps each key's bytes in its node's block: every size, from
// the empty key to one far larger than a node, must come back intact, stay
// put while other entries come and go, and be the tree's own copy.
TEST(RBTreeTest, HeapKeysOfAnySizeAreTheTreesOwnStableCopies) {
  const size_t sizes[] = {0, 1, 7, 8, 55, 56, 57, 4096, 1 << 20};
  RBTree t;
  std::map<std::string, KeyBuf> views;  // key -> the tree's view of it
  uint64_t bytes = 0;
  intptr_t v = 1;
  for (size_t size : sizes) {
    std::string key(size, '\0');
    for (size_t i = 0; i < size; i++) key[i] = static_cast<char>(i * 131 + size);
    std::string probe = key;
    ASSERT_EQ(nullptr, t.Insert(K(probe), V(v++)));
    probe.assign(size, 'x');  // the caller's bytes change; the tree's must not
    bytes += size + RBTree::kNodeSize;
    EXPECT_EQ(bytes, t.BytesUsed()) << size;
    KeyBuf found = K(key);
    ASSERT_NE(nullptr, t.FindGE(&found)) << size;
    EXPECT_NE(key.data(), found.data());
    if (size == 0) {
      EXPECT_EQ(nullptr, found.data());  // the empty key is {null, 0}
    }
    views[key] = found;
  }
  // Neighbours with keys sharing prefixes, inserted and removed around the
  // stored ones, rebalance the tree and free blocks next to theirs.
  for (int round = 0; round < 2; round++) {
    for (const auto& e : views) {
      for (int i = 0; i < 8; i++) {
        ASSERT_EQ(nullptr, t.Insert(K(e.first + "\xff\xfe" + static_cast<char>(i)), V(v++)));
      }
    }
    ASSERT_EQ(static_cast<int64_t>(views.size() * 9), t.Verify());
    for (const auto& e : views) {
      for (int i = 0; i < 8; i++) t.Remove(K(e.first + "\xff\xfe" + static_cast<char>(i)));
    }
  }
  EXPECT_EQ(bytes, t.BytesUsed());
  RBTree::RBTreeIterator it(&t);
  it.SeekToFirst();
  for (const auto& e : views) {
    ASSERT_TRUE(it.Valid());
    EXPECT_EQ(e.second.data(), it.Key().data()) << e.first.size();
    EXPECT_EQ(e.first, S(it.Key()));
    it.Next();
  }
  EXPECT_FALSE(it.Valid());
  for (const auto& e : views) t.Remove(K(e.first));
  EXPECT_EQ(0u, t.BytesUsed());
  EXPECT_TRUE(t.Empty());
}

// Differential test against std::map: random operations over a small key
// space (lengths 0 to 4 over bytes 00, 01, 'a', 'b', ff, so prefixes, zero
// bytes and duplicates are common), with long-lived iterators that keep
// moving while entries are inserted and removed around them.
class RBTreeModelTest : public testing::TestWithParam<bool> {};

TEST_P(RBTreeModelTest, MatchesStdMap) {
  const bool withArena = GetParam();
  std::mt19937 rng(withArena ? 7 : 11);
  const char alphabet[] = {'\0', '\x01', 'a', 'b', '\xff'};
  auto randomKey = [&]() {
    std::string k(rng() % 5, '\0');
    for (char& c : k) c = alphabet[rng() % 5];
    return k;
  };

  Arena arena;  // outlives the tree
  RBTree t(withArena ? &arena : nullptr);
  std::map<std::string, intptr_t> ref;
  uint64_t created = 0;  // bytes of every node ever made
  intptr_t nextValue = 1;

  struct Walker {
    explicit Walker(RBTree* t) : it(t) {}
    RBTree::RBTreeIterator it;
    std::string key;  // the model's idea of the current key
  };
  std::vector<Walker> walkers;
  walkers.reserve(3);
  for (int i = 0; i < 3; i++) walkers.emplace_back(&t);

  auto checkWalker = [&](Walker& w) {
    if (!w.it.Valid()) return;
    ASSERT_EQ(w.key, S(w.it.Key()));
    ASSERT_EQ(V(ref.at(w.key)), w.it.Value());
  };

  const int kSteps = 40000;
  for (int step = 0; step < kSteps; step++) {
    // Alternate growing and shrinking phases.
    bool growing = (step / 4000) % 2 == 0;
    int op = rng() % 12;
    std::string key = randomKey();
    SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op));
    switch (op) {
      case 0:
      case 1: {  // Insert
        if (!growing && op == 1) break;
        intptr_t v = nextValue++;
        GTree::Node* n = t.Insert(K(key), V(v));
        auto r = ref.find(key);
        if (r == ref.end()) {
          ASSERT_EQ(nullptr, n);
          ref[key] = v;
          created += key.size() + RBTree::kNodeSize;
        } else {
          ASSERT_NE(nullptr, n);
          ASSERT_EQ(key, S(n->key));
          ASSERT_EQ(V(r->second), n->value);
        }
        break;
      }
      case 2:
      case 3: {  // Remove a present key, stepping walkers off it first
        if (growing && op == 3) break;
        auto r = ref.lower_bound(key);
        if (r == ref.end()) break;
        std::string victim = r->first;
        for (Walker& w : walkers) {
          if (w.it.Valid() && w.key == victim) {
            if (rng() % 2) {
              w.it.Next();
              auto nx = std::next(ref.find(victim));
              if (nx != ref.end()) w.key = nx->first;
            } else {
              w.it.Prev();
              auto f = ref.find(victim);
              if (f != ref.begin()) w.key = std::prev(f)->first;
            }
          }
        }
        t.Remove(K(victim));
        ref.erase(victim);
        break;
      }
      case 4: {  // Find
        auto r = ref.find(key);
        ASSERT_EQ(r == ref.end() ? nullptr : V(r->second), t.Find(K(key)));
        break;
      }
      case 5: {  // FindGE
        KeyBuf k = K(key);
        void* v = t.FindGE(&k);
        auto r = ref.lower_bound(key);
        if (r == ref.end()) {
          ASSERT_EQ(nullptr, v);
          ASSERT_EQ(key, S(k));
        } else {
          ASSERT_EQ(V(r->second), v);
          ASSERT_EQ(r->first, S(k));
        }
        break;
      }
      case 6: {  // FindLE
        KeyBuf k = K(key);
        void* v = t.FindLE(&k);
        auto r = ref.upper_bound(key);
        if (r == ref.begin()) {
          ASSERT_EQ(nullptr, v);
          ASSERT_EQ(key, S(k));
        } else {
          --r;
          ASSERT_EQ(V(r->second), v);
          ASSERT_EQ(r->first, S(k));
        }
        break;
      }
      case 7: {  // FindOrInsert, then store through the slot
        if (!growing) break;
        void** slot = t.FindOrInsert(K(key));
        auto r = ref.find(key);
        if (r == ref.end()) {
          ASSERT_EQ(nullptr, *slot);
          created += key.size() + RBTree::kNodeSize;
        } else {
          ASSERT_EQ(V(r->second), *slot);
        }
        intptr_t v = nextValue++;
        *slot = V(v);
        ref[key] = v;
        ASSERT_EQ(slot, t.FindOrInsert(K(key)));
        break;
      }
      case 8: {  // FirstKey
        KeyBuf k = K("junk");
        t.FirstKey(&k);
        ASSERT_EQ(ref.empty() ? std::string() : ref.begin()->first, S(k));
        break;
      }
      default: {  // move or re-seek a walker
        Walker& w = walkers[rng() % walkers.size()];
        checkWalker(w);
        if (w.it.Valid() && rng() % 4 != 0) {
          auto cur = ref.find(w.key);
          if (rng() % 2) {
            void* v = w.it.Next();
            auto nx = std::next(cur);
            if (nx == ref.end()) {
              ASSERT_EQ(nullptr, v);
              ASSERT_FALSE(w.it.Valid());
            } else {
              ASSERT_EQ(V(nx->second), v);
              w.key = nx->first;
            }
          } else {
            void* v = w.it.Prev();
            if (cur == ref.begin()) {
              ASSERT_EQ(nullptr, v);
              ASSERT_FALSE(w.it.Valid());
            } else {
              ASSERT_EQ(V(std::prev(cur)->second), v);
              w.key = std::prev(cur)->first;
            }
          }
        } else {
          int how = rng() % 4;
          std::map<std::string, intptr_t>::iterator r;
          if (how == 0) {
            w.it.SeekGE(K(key));
            r = ref.lower_bound(key);
          } else if (how == 1) {
            GTree::Node* n = w.it.Find(K(key));
            r = ref.find(key);
            ASSERT_EQ(r == ref.end(), n == nullptr);
          } else if (how == 2) {
            w.it.SeekToFirst();
            r = ref.begin();
          } else {
            w.it.SeekToLast();
            r = ref.empty() ? ref.end() : std::prev(ref.end());
          }
          ASSERT_EQ(r != ref.end(), w.it.Valid());
          if (r != ref.end()) w.key = r->first;
        }
        checkWalker(w);
        break;
      }
    }
    for (Walker& w : walkers) checkWalker(w);

    if (step % 500 == 0 || step == kSteps - 1) {
      ASSERT_EQ(static_cast<int64_t>(ref.size()), t.Verify());
      uint64_t live = 0;
      for (const auto& e : ref) live += e.first.size() + RBTree::kNodeSize;
      ASSERT_EQ(withArena ? created : live, t.BytesUsed());
      RBTree::RBTreeIterator it(&t);
      auto r = ref.begin();
      for (it.SeekToFirst(); it.Valid(); it.Next(), ++r) {
        ASSERT_NE(ref.end(), r);
        ASSERT_EQ(r->first, S(it.Key()));
        ASSERT_EQ(V(r->second), it.Value());
      }
      ASSERT_EQ(ref.end(), r);
      auto rr = ref.rbegin();
      for (it.SeekToLast(); it.Valid(); it.Prev(), ++rr) {
        ASSERT_NE(ref.rend(), rr);
        ASSERT_EQ(rr->first, S(it.Key()));
      }
      ASSERT_EQ(ref.rend(), rr);
    }
  }
  // The tree goes out of scope with entries left: a heap tree frees them
  // (the leak checker watches), an arena tree leaves them to the arena.
}

INSTANTIATE_TEST_SUITE_P(HeapAndArena, RBTreeModelTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Arena" : "Heap");
                         });

// Ascending and descending inserts are the classic worst cases for the
// rebalancing code; the tree must stay balanced (depth within 2 log n).
TEST(RBTreeTest, SortedInsertsAndRemovesStayBalanced) {
  RBTree t;
  const int n = 4096;
  char buf[4];
  auto key = [&](int i) {
    buf[0] = static_cast<char>(i >> 24);
    buf[1] = static_cast<char>(i >> 16);
    buf[2] = static_cast<char>(i >> 8);
    buf[3] = static_cast<char>(i);
    return KeyBuf(buf, 4);
  };
  for (int i = 0; i < n; i++) t.Insert(key(i), V(i + 1));
  ASSERT_EQ(n, t.Verify());
  auto depth = [&]() {
    int best = 0;
    RBTree::RBTreeIterator it(&t);
    for (it.SeekToFirst(); it.Valid(); it.Next()) {
      KeyBuf k = it.Key();
      int d = 0;
      for (GTree::Node* p = t.Root(); p != nullptr; d++) {
        int c = k.cmp(p->key);
        if (c == 0) break;
        p = c < 0 ? p->left : p->right;
      }
      best = std::max(best, d + 1);
    }
    return best;
  };
  EXPECT_LE(depth(), 2 * 12 + 1);
  for (int i = n - 1; i >= n / 2; i--) t.Remove(key(i));
  ASSERT_EQ(n / 2, t.Verify());
  EXPECT_LE(depth(), 2 * 11 + 1);
  for (int i = 0; i < n / 2; i++) t.Remove(key(i));
  EXPECT_EQ(0, t.Verify());
  EXPECT_EQ(0u, t.BytesUsed());
}

}  // namespace
}  // namespace fs
}  // namespace vorn
