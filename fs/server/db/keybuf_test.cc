#include "fs/server/db/keybuf.h"

#include <gtest/gtest.h>

#include <string>

#include "fs/server/db/ldb/arena.h"

namespace vorn {
namespace fs {
namespace {

KeyBuf K(const std::string& s) { return KeyBuf(s.data(), s.size()); }

int Sign(int v) { return (v > 0) - (v < 0); }

TEST(KeyBufTest, OrderIsUnsignedBytesThenShorterFirst) {
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"", "", 0},
      {"", std::string(1, '\0'), -1},  // the empty key sorts first
      {"ab", "abc", -1},
      {"abc", "b", -1},
      {"ab", "ab", 0},
      {"\x7f", "\x80", -1},  // unsigned: 0x80 is above 0x7f
      {"\xff", "a", 1},
      {std::string("a\0", 2), "a", 1},  // a zero byte is an ordinary byte
      {std::string("a\0b", 3), "a\x01", -1},
      {std::string("\0\0", 2), std::string("\0", 1), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.a) + " vs " + testing::PrintToString(c.b));
    EXPECT_EQ(c.want, Sign(K(c.a).cmp(K(c.b))));
    EXPECT_EQ(-c.want, Sign(K(c.b).cmp(K(c.a))));
    EXPECT_EQ(c.want == 0, K(c.a).equals(K(c.b)));
  }
  // Emptiness does not depend on the pointer.
  EXPECT_TRUE(KeyBuf().equals(KeyBuf("x", 0)));
  EXPECT_EQ(0, KeyBuf().cmp(KeyBuf("x", 0)));
}

// Keys of eight bytes or more are first compared eight bytes at a time:
// the order must still be that of unsigned bytes from the first on, and the
// bytes past the eighth and the lengths must still count.
TEST(KeyBufTest, LongKeysOrderLikeShortOnes) {
  const std::string base = "abcdefgh";  // eight bytes
  auto with = [&](size_t at, char c) {
    std::string s = base + "ijkl";
    s[at] = c;
    return s;
  };
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {base, base, 0},
      {base, base + "i", -1},
      {with(0, 'a'), with(0, 'b'), -1},  // the first byte weighs most
      {with(0, 'b'), with(7, 'z'), 1},
      {with(7, '\x7f'), with(7, '\x80'), -1},  // unsigned, in the eighth byte
      {with(6, '\x01'), with(7, '\xff'), -1},
      {with(8, '\x80'), with(8, '\x7f'), 1},  // past the first eight
      {with(11, '\0'), with(11, '\x01'), -1},
      {base + std::string(1, '\0'), base, 1},
      {std::string(16, '\xff'), std::string(17, '\0'), 1},
      {"abcdefg", base, -1},  // seven bytes: no wide compare
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.a) + " vs " + testing::PrintToString(c.b));
    EXPECT_EQ(c.want, Sign(K(c.a).cmp(K(c.b))));
    EXPECT_EQ(-c.want, Sign(K(c.b).cmp(K(c.a))));
    EXPECT_EQ(c.want == 0, K(c.a).equals(K(c.b)));
    // The same pair at an odd address: the wide loads need no alignment.
    std::string a = "x" + c.a, b = "y" + c.b;
    EXPECT_EQ(c.want, Sign(KeyBuf(a.data() + 1, c.a.size()).cmp(KeyBuf(b.data() + 1, c.b.size()))));
  }
}

TEST(KeyBufTest, FromStringIsAViewWithoutTheTerminator) {
  const char* s = "abc";
  KeyBuf k = KeyBuf::FromString(s);
  EXPECT_EQ(s, k.data());
  EXPECT_EQ(3u, k.size());
  EXPECT_TRUE(KeyBuf::FromString("").empty());
  EXPECT_TRUE(KeyBuf::FromString(nullptr).empty());
  KeyBuf e;
  EXPECT_EQ(nullptr, e.data());
  EXPECT_EQ(0u, e.size());
}

TEST(KeyBufTest, CopiesAreDeepOnTheHeapOrInTheArena) {
  std::string src("k\0ey", 4);
  KeyBuf heap;
  heap.CopyFrom(K(src));
  EXPECT_NE(src.data(), heap.data());
  EXPECT_TRUE(heap.equals(K(src)));
  src[0] = 'X';  // the copy does not follow its source
  EXPECT_EQ('k', heap.data()[0]);
  heap.Free();
  EXPECT_TRUE(heap.empty());
  EXPECT_EQ(nullptr, heap.data());

  Arena arena;
  KeyBuf inArena;
  inArena.Copy(K(src), &arena);
  EXPECT_TRUE(inArena.equals(K(src)));
  EXPECT_EQ(4096u, arena.BlocksMemSz());
  EXPECT_EQ(4096u - 4, arena.BytesLeft());  // unaligned, exactly its size

  // An empty source gives the empty key and allocates nothing.
  KeyBuf empty(src.data(), 3);
  empty.Copy(KeyBuf(), &arena);
  EXPECT_EQ(nullptr, empty.data());
  EXPECT_EQ(0u, empty.size());
  EXPECT_EQ(4096u - 4, arena.BytesLeft());
  empty.CopyFrom(KeyBuf());
  EXPECT_TRUE(empty.empty());
  empty.Free();  // freeing the empty key is harmless
}

}  // namespace
}  // namespace fs
}  // namespace vorn
