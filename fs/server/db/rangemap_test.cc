#include "fs/server/db/rangemap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn {
namespace fs {
namespace {

KeyBuf K(const char* s) { return KeyBuf::FromString(s); }
std::string S(const KeyBuf& k) { return std::string(k.data(), k.size()); }

// A value that remembers its name and whether it is still alive.
struct Val {
  explicit Val(std::string n) : name(std::move(n)) {}
  std::string name;
  int magic = 0x5eed;
};

// The map keeps views of end keys, so the test keeps their bytes alive.
class RangeMapTest : public testing::Test {
 protected:
  Val* Add(const char* start, const char* end) {
    vals_.push_back(new Val(std::string(start) + "-" + end));
    EXPECT_EQ(nullptr, map_.Insert(K(start), K(end), vals_.back()));
    return vals_.back();
  }
  // The name of the range covering `key`, or "none".
  std::string Covering(const KeyBuf& key) {
    Val** slot = map_.Find(key);
    RangeMap<Val>::Entry* e = map_.FindRange(key);
    EXPECT_EQ(slot == nullptr, e == nullptr);
    return slot == nullptr ? "none" : (*slot)->name;
  }
  void TearDown() override {
    for (Val* v : vals_) delete v;
  }

  std::vector<Val*> vals_;
  RangeMap<Val> map_;
};

TEST_F(RangeMapTest, EmptyEndIsUnboundedAndEndsAreExclusive) {
  Add("", "m");
  Add("m", "");
  struct {
    KeyBuf key;
    const char* want;
  } cases[] = {
      {KeyBuf(), "-m"}, {K("a"), "-m"},   {K("lzzz"), "-m"},
      {K("m"), "m-"},   {K("zzz"), "m-"}, {KeyBuf("m\0", 2), "m-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(S(c.key));
    EXPECT_EQ(c.want, Covering(c.key));
  }
  EXPECT_EQ(2, map_.Count());
}

TEST_F(RangeMapTest, LookupsAtAndBetweenRangeEdges) {
  Add("b", "d");
  Add("f", "h");
  struct {
    const char* key;
    const char* want;
  } cases[] = {
      {"", "none"},  {"a", "none"}, {"b", "b-d"},   {"c", "b-d"},  {"cz", "b-d"}, {"d", "none"},
      {"e", "none"}, {"f", "f-h"},  {"gzz", "f-h"}, {"h", "none"}, {"z", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.want, Covering(K(c.key)));
  }
}

TEST_F(RangeMapTest, FindRangeEntryReportsTheRangeStartNotTheKey) {
  Val* v = Add("b", "d");
  KeyBuf start = K("unchanged");
  EXPECT_EQ(nullptr, map_.FindRangeEntry(K("e"), &start));
  EXPECT_EQ("unchanged", S(start));
  RangeMap<Val>::Entry* e = map_.FindRangeEntry(K("c"), &start);
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(v, e->value);
  EXPECT_EQ("b", S(start));
  EXPECT_EQ("d", S(e->end));
  // Storing through the slot changes the range's value.
  Val other("other");
  *map_.Find(K("c")) = &other;
  EXPECT_EQ("other", Covering(K("b")));
}

TEST_F(RangeMapTest, RemoveNeedsTheRangesEnd) {
  Add("b", "d");
  Add("d", "f");
  EXPECT_FALSE(map_.Remove(K("b"), K("e")));  // right start, wrong end
  EXPECT_FALSE(map_.Remove(K("a"), K("d")));  // no range at or before
  EXPECT_FALSE(map_.Remove(K("b"), KeyBuf()));
  EXPECT_EQ(2, map_.Count());
  EXPECT_EQ("b-d", Covering(K("c")));

  EXPECT_TRUE(map_.Remove(K("b"), K("d")));
  EXPECT_EQ(1, map_.Count());
  EXPECT_EQ("none", Covering(K("c")));
  EXPECT_FALSE(map_.Remove(K("b"), K("d")));  // already gone

  // A start inside a range, with that range's end, removes that range.
  EXPECT_TRUE(map_.Remove(K("e"), K("f")));
  EXPECT_EQ(0, map_.Count());
  EXPECT_EQ("none", Covering(K("d")));
}

TEST_F(RangeMapTest, InsertOfAPresentStartChangesNothing) {
  Val* first = Add("b", "d");
  Val second("second");
  GTree::Node* n = map_.Insert(K("b"), K("z"), &second);
  ASSERT_NE(nullptr, n);
  EXPECT_EQ(1, map_.Count());
  EXPECT_EQ(first->name, Covering(K("c")));
  EXPECT_EQ("none", Covering(K("e")));
}

TEST_F(RangeMapTest, IteratesInStartOrderAndCanRemoveAsItGoes) {
  RangeMap<Val>::Iterator empty(&map_);
  empty.SeekToFirst();
  EXPECT_FALSE(empty.IsValid());

  Add("m", "p");
  Add("", "c");
  Add("p", "");
  Add("c", "m");
  std::vector<std::string> names;
  RangeMap<Val>::Iterator it(&map_);
  for (it.SeekToFirst(); it.IsValid(); it.Next()) {
    names.push_back((*it.Value())->name);
  }
  EXPECT_EQ((std::vector<std::string>{"-c", "c-m", "m-p", "p-"}), names);

  // As the tablet cache empties itself: read, step, remove the range left.
  int steps = 0;
  const int count = map_.Count();
  it.SeekToFirst();
  while (steps < count && it.IsValid()) {
    Val* v = *it.Value();
    it.Next();
    std::string start = v->name.substr(0, v->name.find('-'));
    std::string end = v->name.substr(v->name.find('-') + 1);
    EXPECT_TRUE(map_.Remove(KeyBuf(start.data(), start.size()), KeyBuf(end.data(), end.size())));
    steps++;
  }
  EXPECT_EQ(4, steps);
  EXPECT_EQ(0, map_.Count());
}

// The destructor frees the map's own entries (the leak checker would catch
// one left) and never the values (a freed value would fail the reads below).
TEST(RangeMapLifetimeTest, DestructorFreesEntriesNotValues) {
  std::vector<Val*> vals = {new Val("a"), new Val("b"), new Val("c")};
  {
    RangeMap<Val> map;
    map.Insert(K("a"), K("b"), vals[0]);
    map.Insert(K("b"), K("c"), vals[1]);
    map.Insert(K("c"), KeyBuf(), vals[2]);
    EXPECT_EQ(3, map.Count());
  }
  for (Val* v : vals) {
    EXPECT_EQ(0x5eed, v->magic);
    delete v;
  }
}

TEST(RangeMapDeathTest, ValueOfAnInvalidIteratorIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RangeMap<Val> map;
  RangeMap<Val>::Iterator it(&map);
  it.SeekToFirst();
  EXPECT_DEATH(it.Value(), "IsValid\\(\\)");
}

}  // namespace
}  // namespace fs
}  // namespace vorn
