#include "fs/proto/get_batcher.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace vorn {
namespace fs {
namespace {

KeyBuf K(const std::string& s) { return KeyBuf(s.data(), s.size()); }

// A table split at the given keys; tablet i is [split[i-1], split[i]).
struct Table {
  std::vector<std::string> splits;
  int lookups = 0;
  int Lookup(const KeyBuf& key, GetTablet* out) {
    ++lookups;
    size_t i = 0;
    while (i < splits.size() && K(splits[i]).cmp(key) <= 0) ++i;
    out->start_key = i == 0 ? "" : splits[i - 1];
    out->end_key = i == splits.size() ? "" : splits[i];
    out->handle = i;
    return 0;
  }
  GetBatcher::LookupFn Fn() {
    return [this](const KeyBuf& k, GetTablet* t) { return Lookup(k, t); };
  }
};

std::vector<size_t> Sizes(GetBatcher* b, std::vector<uint64_t>* tablets = nullptr) {
  std::vector<size_t> out;
  GetBatch batch;
  while (b->Next(&batch)) {
    out.push_back(batch.rows.size());
    if (tablets) tablets->push_back(batch.tablet.handle);
  }
  return out;
}

std::string Key(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%04d", i);
  return buf;
}

TEST(GetBatcher, HundredRowsPerRequest) {
  Table t;
  GetBatcher b(t.Fn());
  for (int i = 0; i < 250; ++i) ASSERT_EQ(b.Add(i, K(Key(i))), 0);
  EXPECT_EQ(Sizes(&b), (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(t.lookups, 3);
}

TEST(GetBatcher, EveryChangeOfTabletStartsARequest) {
  Table t{{"m"}};
  GetBatcher b(t.Fn());
  const char* keys[] = {"a", "x", "b", "y", "c", "d"};
  for (size_t i = 0; i < 6; ++i) ASSERT_EQ(b.Add(i, K(keys[i])), 0);
  std::vector<uint64_t> tablets;
  EXPECT_EQ(Sizes(&b, &tablets), (std::vector<size_t>{1, 1, 1, 1, 2}));
  EXPECT_EQ(tablets, (std::vector<uint64_t>{0, 1, 0, 1, 0}));
}

// A looked-up tablet that does not hold its key fails the row with EIO.
TEST(GetBatcher, TabletBoundsAreHalfOpen) {
  struct {
    GetTablet tablet;
    const char* key;
    bool holds;
  } cases[] = {
      {{"b", "d", 0}, "a", false},
      {{"b", "d", 0}, "b", true},
      {{"b", "d", 0}, "c\xff", true},
      {{"b", "d", 0}, "d", false},  // the end key belongs to the next tablet
      {{"", "", 0}, "", true},
      {{"b", "", 0}, "zzz", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    GetBatcher b([&c](const KeyBuf&, GetTablet* out) {
      *out = c.tablet;
      return 0;
    });
    EXPECT_EQ(b.Add(0, K(c.key)), c.holds ? 0 : EIO);
  }
}

TEST(GetBatcher, RowsAskedForAgainGoToTheEnd) {
  Table t{{"m"}};
  GetBatcher b(t.Fn());
  ASSERT_EQ(b.Add(0, K("a")), 0);
  ASSERT_EQ(b.Add(1, K("b")), 0);
  ASSERT_EQ(b.Add(2, K("x")), 0);

  GetBatch first;
  ASSERT_TRUE(b.Next(&first));
  EXPECT_EQ(first.rows, (std::vector<size_t>{0, 1}));
  // Row 1 did not fit (27): same tablet, no look-up; it does not rejoin
  // the request already taken, and the pending request of another tablet
  // does not hold it.
  int before = t.lookups;
  b.AddForTablet(1, K("b"), first.tablet);
  EXPECT_EQ(t.lookups, before);
  // Row 0 was outside its tablet (34): a fresh look-up, and it joins the
  // last request, which is for the tablet found.
  ASSERT_EQ(b.AddRelookup(0, K("a")), 0);
  EXPECT_EQ(t.lookups, before + 1);

  GetBatch batch;
  ASSERT_TRUE(b.Next(&batch));
  EXPECT_EQ(batch.rows, (std::vector<size_t>{2}));
  ASSERT_TRUE(b.Next(&batch));
  EXPECT_EQ(batch.rows, (std::vector<size_t>{1, 0}));
  EXPECT_EQ(batch.tablet.handle, 0u);
  EXPECT_FALSE(b.Next(&batch));
  EXPECT_TRUE(b.empty());
}

TEST(GetBatcher, ARowOutsideItsTabletNeverRejoinsTheStaleRange) {
  Table t;  // one tablet, handle 0
  GetBatcher b(t.Fn());
  ASSERT_EQ(b.Add(0, K("a")), 0);
  ASSERT_EQ(b.Add(1, K("c")), 0);
  GetBatch first;
  ASSERT_TRUE(b.Next(&first));
  ASSERT_EQ(b.Add(2, K("d")), 0);  // still pending, on the cached whole-table range

  t.splits = {"b"};  // the tablet has split; row 1 came back with 34
  ASSERT_EQ(b.AddRelookup(1, K("c")), 0);
  std::vector<uint64_t> tablets;
  EXPECT_EQ(Sizes(&b, &tablets), (std::vector<size_t>{1, 1}));
  EXPECT_EQ(tablets, (std::vector<uint64_t>{0, 1}));
}

TEST(GetBatcher, LookupFailures) {
  GetBatcher failing([](const KeyBuf&, GetTablet*) { return 116; });
  EXPECT_EQ(failing.Add(0, K("a")), 116);
  EXPECT_EQ(failing.AddRelookup(0, K("a")), 116);
  EXPECT_TRUE(failing.empty());

  // A look-up answer whose tablet does not hold the key would bounce the
  // row between 34 replies for ever.
  GetBatcher wrong([](const KeyBuf&, GetTablet* t) {
    *t = GetTablet{"m", "", 7};
    return 0;
  });
  EXPECT_EQ(wrong.Add(0, K("a")), EIO);
  EXPECT_EQ(wrong.AddRelookup(0, K("a")), EIO);
  EXPECT_TRUE(wrong.empty());
}

}  // namespace
}  // namespace fs
}  // namespace vorn
