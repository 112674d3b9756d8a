// HashTable<K, V>: a small separate-chaining hash map from keys K to V*.
//
// The owner fixes the number of buckets and supplies the hash and equality
// functions at creation; the table never resizes and keeps no entry count,
// so a look-up is one hash, one remainder and the walk of one chain. Keys are
// stored as they are (for string keys the pointer, not a copy of the bytes),
// so they must stay valid while their entries exist. Values belong to the
// caller and are never freed by the table.
//
// Insert does not look for an existing entry: a key inserted twice has two
// nodes, the newer one first, and Lookup and Remove act on the newer.
//
// Each node keeps its key's full hash, and a chain walk calls the equality
// function only on nodes whose hash matches: with long chains (10,000 paths
// in 513 buckets) most nodes are passed over without touching the bytes a
// key points to. So equal keys must hash alike, as any hash table needs.
//
// Threads: no locking; owners guard their tables.
#ifndef VORN_FS_COMMON_HASHTABLE_H_
#define VORN_FS_COMMON_HASHTABLE_H_

#include <cassert>
#include <cstdint>

namespace vorn {
namespace fs {

template <typename K, typename V = void>
class HashTable {
 public:
  typedef uint64_t (*HashFn)(K key);
  // (stored key, searched key) -> true when they are equal.
  typedef bool (*EqualFn)(K stored, K searched);

  // `nbuckets` chains, all empty. A count of 0 (an empty schema, say) is
  // taken as 1 so that every key still has a bucket.
  HashTable(uint32_t nbuckets, HashFn hash, EqualFn equal)
      : nbuckets_(nbuckets == 0 ? 1 : nbuckets),
        buckets_(new Node*[nbuckets_]()),
        hash_(hash),
        equal_(equal) {
    assert(hash_ != nullptr && equal_ != nullptr);
  }

  // Frees every node; values are not touched.
  ~HashTable() {
    for (uint32_t i = 0; i < nbuckets_; i++) {
      Node* n = buckets_[i];
      while (n != nullptr) {
        Node* next = n->next;
        delete n;
        n = next;
      }
    }
    delete[] buckets_;
  }

  HashTable(const HashTable&) = delete;
  HashTable& operator=(const HashTable&) = delete;

  // The bucket a key falls in: hash mod bucket count on unsigned 64-bit
  // numbers, so any hash value (a negative id's, say) gives a valid bucket.
  uint32_t BucketOf(K key) const { return static_cast<uint32_t>(hash_(key) % nbuckets_); }

  // The value of the newest entry equal to `key`, or null.
  V* Lookup(K key) const {
    const uint64_t h = hash_(key);
    for (Node* n = buckets_[h % nbuckets_]; n != nullptr; n = n->next) {
      if (n->hash == h && equal_(n->key, key)) return n->value;
    }
    return nullptr;
  }

  // Adds key -> value at the head of its chain and returns the bucket index.
  uint32_t Insert(K key, V* value) {
    const uint64_t h = hash_(key);
    const uint32_t b = static_cast<uint32_t>(h % nbuckets_);
    buckets_[b] = new Node{buckets_[b], h, key, value};
    return b;
  }

  // Unlinks and frees the newest entry equal to `key`; does nothing when
  // there is none. The value is not touched.
  void Remove(K key) {
    const uint64_t h = hash_(key);
    Node** link = &buckets_[h % nbuckets_];
    while (*link != nullptr) {
      Node* n = *link;
      if (n->hash == h && equal_(n->key, key)) {
        *link = n->next;
        delete n;
        return;
      }
      link = &n->next;
    }
  }

  uint32_t BucketCount() const { return nbuckets_; }

 private:
  // The link and the hash first: they are all a walk past the node reads.
  struct Node {
    Node* next;
    uint64_t hash;
    K key;
    V* value;
  };

  const uint32_t nbuckets_;
  Node** const buckets_;
  const HashFn hash_;
  const EqualFn equal_;
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_COMMON_HASHTABLE_H_
