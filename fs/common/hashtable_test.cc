#include "fs/common/hashtable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace vorn {
namespace fs {
namespace {

uint64_t StrHash(const char* s) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (; *s != '\0'; s++) h = (h ^ static_cast<unsigned char>(*s)) * 1099511628211ull;
  return h;
}
bool StrEq(const char* a, const char* b) { return std::strcmp(a, b) == 0; }
uint64_t SameBucket(const char*) { return 12345; }

// The id tables' hash: the id as a signed number, remainder by 513, then
// widened; a negative id gives a negative remainder, i.e. a huge hash.
uint64_t IdHash(int32_t id) { return static_cast<uint64_t>(static_cast<int64_t>(id) % 513); }
bool IdEq(int32_t a, int32_t b) { return a == b; }

int v1 = 1, v2 = 2, v3 = 3;

TEST(HashTableTest, NewestEntryOfAKeyWinsAndRemoveTakesItFirst) {
  HashTable<const char*, int> t(513, StrHash, StrEq);
  EXPECT_EQ(nullptr, t.Lookup("a"));
  t.Remove("a");  // nothing to remove

  // Keys are compared by the equality function, not by pointer.
  std::string a1 = "a", a2 = "a";
  uint32_t b = t.Insert(a1.c_str(), &v1);
  EXPECT_EQ(b, t.Insert(a2.c_str(), &v2));
  EXPECT_LT(b, 513u);
  EXPECT_EQ(b, t.BucketOf("a"));
  EXPECT_EQ(&v2, t.Lookup("a"));
  t.Remove("a");
  EXPECT_EQ(&v1, t.Lookup("a"));
  t.Remove("a");
  EXPECT_EQ(nullptr, t.Lookup("a"));
  t.Remove("a");
  EXPECT_EQ(nullptr, t.Lookup("a"));
}

TEST(HashTableTest, KeysSharingABucketAreAllReachable) {
  HashTable<const char*, int> t(7, SameBucket, StrEq);
  EXPECT_EQ(12345u % 7, t.Insert("old", &v1));
  t.Insert("mid", &v2);
  t.Insert("new", &v3);
  EXPECT_EQ(&v1, t.Lookup("old"));
  EXPECT_EQ(&v2, t.Lookup("mid"));
  EXPECT_EQ(&v3, t.Lookup("new"));
  EXPECT_EQ(nullptr, t.Lookup("other"));
  t.Remove("old");  // the oldest, at the end of the chain
  EXPECT_EQ(nullptr, t.Lookup("old"));
  EXPECT_EQ(&v3, t.Lookup("new"));
  t.Remove("new");  // the head
  EXPECT_EQ(&v2, t.Lookup("mid"));
  t.Remove("mid");
  EXPECT_EQ(nullptr, t.Lookup("mid"));
}

// Chosen hashes for one 7-bucket chain: "a" and "c" share their full hash,
// "b" and "d" only the bucket (5 + 7k). Equality is counted to show that it
// is asked only about nodes whose stored hash matches.
uint64_t ChosenHash(const char* s) {
  switch (s[0]) {
    case 'b':
      return 12;
    case 'd':
      return 19;
    case 'e':
      return 26;  // same bucket, a hash no entry has
    default:
      return 5;  // "a", "c", "x"
  }
}
int g_Compared = 0;
bool CountedEq(const char* a, const char* b) {
  g_Compared++;
  return std::strcmp(a, b) == 0;
}

TEST(HashTableTest, StoredHashesSkipNodesAndEqualityStillDecides) {
  HashTable<const char*, int> t(7, ChosenHash, CountedEq);
  int va = 1, vb = 2, vc = 3, vd = 4;
  for (auto [k, v] : {std::pair<const char*, int*>{"a", &va}, {"b", &vb}, {"c", &vc}, {"d", &vd}}) {
    EXPECT_EQ(5u, t.Insert(k, v));
  }
  struct Case {
    const char* key;
    int* want;
    int compared;  // equality calls: nodes in the chain with the key's hash
  };
  const Case cases[] = {
      {"a", &va, 2},     {"b", &vb, 1},     {"c", &vc, 1},
      {"d", &vd, 1},     {"x", nullptr, 2},  // shares a's and c's hash, equal to neither
      {"e", nullptr, 0},                     // shares only the bucket
  };
  for (const Case& c : cases) {
    g_Compared = 0;
    EXPECT_EQ(c.want, t.Lookup(c.key)) << c.key;
    EXPECT_EQ(c.compared, g_Compared) << c.key;
  }
  // Removing a key whose hash another key shares takes only the equal one.
  t.Remove("c");
  EXPECT_EQ(nullptr, t.Lookup("c"));
  EXPECT_EQ(&va, t.Lookup("a"));
  t.Remove("x");
  t.Remove("e");
  EXPECT_EQ(&va, t.Lookup("a"));
  EXPECT_EQ(&vb, t.Lookup("b"));
  EXPECT_EQ(&vd, t.Lookup("d"));
  t.Remove("a");
  EXPECT_EQ(nullptr, t.Lookup("a"));
  EXPECT_EQ(&vb, t.Lookup("b"));
}

TEST(HashTableTest, IdKeysIncludingNegativeOnesLandInValidBuckets) {
  HashTable<int32_t, int> t(513, IdHash, IdEq);
  const int32_t ids[] = {0, 1, 512, 513, -1, -513, -514, INT32_MIN, INT32_MAX};
  std::vector<int> vals(sizeof(ids) / sizeof(ids[0]));
  for (size_t i = 0; i < vals.size(); i++) {
    uint32_t b = t.Insert(ids[i], &vals[i]);
    EXPECT_LT(b, 513u) << ids[i];
    EXPECT_EQ(static_cast<uint32_t>(IdHash(ids[i]) % 513), b);
  }
  for (size_t i = 0; i < vals.size(); i++) EXPECT_EQ(&vals[i], t.Lookup(ids[i]));
  EXPECT_EQ(nullptr, t.Lookup(2));
  // -1 hashes to 2^64 - 1, which lands in bucket 510.
  EXPECT_EQ(510u, t.BucketOf(-1));
  t.Remove(-1);
  EXPECT_EQ(nullptr, t.Lookup(-1));
  EXPECT_EQ(&vals[1], t.Lookup(1));
}

TEST(HashTableTest, ZeroBucketsStillGiveAUsableTable) {
  HashTable<int32_t, int> t(0, IdHash, IdEq);
  EXPECT_EQ(1u, t.BucketCount());
  EXPECT_EQ(0u, t.Insert(5, &v1));
  EXPECT_EQ(&v1, t.Lookup(5));
}

// Destruction frees the nodes (the leak checker watches) but not the values
// (a freed value would fail the reads below).
TEST(HashTableTest, DestructionFreesNodesNotValues) {
  std::vector<std::string*> vals;
  {
    HashTable<int32_t, std::string> t(3, IdHash, IdEq);
    for (int32_t i = 0; i < 20; i++) {
      vals.push_back(new std::string(std::to_string(i)));
      t.Insert(i, vals.back());
    }
    t.Insert(4, vals[4]);  // a duplicate node for the same value
  }
  for (size_t i = 0; i < vals.size(); i++) {
    EXPECT_EQ(std::to_string(i), *vals[i]);
    delete vals[i];
  }
}

}  // namespace
}  // namespace fs
}  // namespace vorn
