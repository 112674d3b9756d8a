// The fixture's key-index reader against blocks and indexes written out by
// hand from the format.
#include "testing/minicluster/key_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn {
namespace minicluster {
namespace {

// Writes the low byte first, so F32(1000) is the bytes e8 03 00 00.
std::string F32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}

// Takes ints so that a byte such as 0xc8 can be listed as it stands; the cast keeps the low eight
// bits.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// One entry with one-byte varints.
std::string Entry(int shared, const std::string& delta, const std::string& value) {
  // Delta and value must stay under 128 bytes: a length byte with its high bit set would tell the
  // reader that another varint byte follows.
  return B({shared, static_cast<int>(delta.size()), static_cast<int>(value.size())}) + delta +
         value;
}

bool Block(const std::string& s, std::vector<BlockEntry>* out) {
  return ReadIndexBlock(reinterpret_cast<const uint8_t*>(s.data()), s.size(), out);
}

std::string Keys(const std::vector<BlockEntry>& v) {
  std::string s;
  for (const auto& e : v) s += e.key + "=" + e.value + ";";
  return s;
}

// Well-formed blocks come first and the broken ones after them, built from the same pieces, so a
// refusal can be put down to the one rule that was broken.
TEST(KeyIndexTest, HandWrittenBlocksRead) {
  // apple, apply, banana: (0,5,apple) (4,1,y) (0,6,banana), restarts [0].
  std::vector<BlockEntry> got;
  // "apply" keeps the first 4 bytes of "apple" and adds "y". The entries take 9, 5 and 10 bytes,
  // so the restart array starts at byte 24.
  std::string three = Entry(0, "apple", "1") + Entry(4, "y", "2") + Entry(0, "banana", "3");
  ASSERT_TRUE(Block(three + F32(0) + F32(1), &got));
  EXPECT_EQ("apple=1;apply=2;banana=3;", Keys(got));

  // Six keys: the sixth is the second restart point.
  std::string six;
  std::vector<uint32_t> offs;
  const char* keys[] = {"k1", "k2", "k3", "k4", "k5", "k6"};
  for (int i = 0; i < 6; ++i) {
    // Noted before the entry is added, so it is the entry's first byte: k1 takes 5 bytes and k2 to
    // k5 take 4 each, which puts k6 at 21.
    if (i % 5 == 0) offs.push_back(static_cast<uint32_t>(six.size()));
    six += i % 5 == 0 ? Entry(0, keys[i], "") : Entry(1, keys[i] + 1, "");
  }
  // got still holds the three entries from above, so the exact match below also shows that the
  // reader replaces what the vector held.
  ASSERT_TRUE(Block(six + F32(offs[0]) + F32(offs[1]) + F32(2), &got));
  EXPECT_EQ("k1=;k2=;k3=;k4=;k5=;k6=;", Keys(got));

  // A value of 200 bytes takes a two-byte varint length.
  std::string big = B({0, 1, 0xc8, 0x01}) + "k" + std::string(200, 'v');
  // The length bytes c8 01 give 0x48 + (1 << 7) = 72 + 128 = 200.
  ASSERT_TRUE(Block(big + F32(0) + F32(1), &got));
  EXPECT_EQ(200u, got[0].value.size());

  // A restart at 3 falls on the key bytes of "apple". Sharing 3 bytes fails because "ab" has 2,
  // and sharing 1 while adding none gives "a" twice. A varint32 ends within five bytes.
  struct Bad {
    const char* what;
    std::string bytes;
  } bad[] = {
      {"too short", F32(1)},
      {"no restart point", three + F32(0)},
      {"restart count beyond the block", three + F32(0) + F32(1000)},
      {"first restart not at 0", three + F32(1) + F32(1)},
      {"a restart inside an entry", three + F32(0) + F32(3) + F32(2)},
      {"restart points every other entry", six + F32(0) + F32(2)},
      {"a restart that names no entry", three + F32(0) + F32(500) + F32(2)},
      {"shared beyond the last key", Entry(0, "ab", "") + Entry(3, "c", "") + F32(0) + F32(1)},
      {"a restart point sharing", Entry(1, "ab", "") + F32(0) + F32(1)},
      {"keys out of order", Entry(0, "b", "") + Entry(0, "a", "") + F32(0) + F32(1)},
      {"a repeated key", Entry(0, "a", "") + Entry(1, "", "") + F32(0) + F32(1)},
      {"a value past the entries", B({0, 1, 9}) + "k" + F32(0) + F32(1)},
      {"a varint of six bytes", B({0x80, 0x80, 0x80, 0x80, 0x80, 0x00}) + F32(0) + F32(1)},
  };
  for (const Bad& b : bad) EXPECT_FALSE(Block(b.bytes, &got)) << b.what;
}

TEST(KeyIndexTest, WholeIndexesReadThroughTheirHandles) {
  // Two data blocks: [apple, apply] under separator "b", [banana] under
  // its successor "c"; then the empty-block trailer.
  std::string d0 = Entry(0, "apple", "E1") + Entry(4, "y", "E2") + F32(0) + F32(1);
  // d0 is 10 + 6 + 8 = 24 bytes and d1 is 11 + 8 = 19, so the right handles are (0, 24) and (24,
  // 19).
  std::string d1 = Entry(0, "banana", "E3") + F32(0) + F32(1);
  // Offsets count from the end of the index block, which is why the first data block has offset 0.
  auto handle = [](size_t off, size_t size) {
    return F32(static_cast<uint32_t>(off)) + F32(static_cast<uint32_t>(size));
  };
  auto index_of = [&](const std::string& sep0, const std::string& h0, const std::string& sep1,
                      const std::string& h1) {
    return Entry(0, sep0, h0) + Entry(0, sep1, h1) + F32(0) + F32(1);
  };
  // The same eight bytes as the tail of a block with one restart at 0, here with no entries before
  // them.
  const std::string trailer = F32(0) + F32(1);
  auto read = [](const std::string& ix, const std::string& rest, std::vector<BlockEntry>* out) {
    std::string all = ix + rest;
    return ReadKeyIndex(reinterpret_cast<const uint8_t*>(all.data()), all.size(), ix.size(), out);
  };
  std::vector<BlockEntry> rows;
  // A second block whose only key equals the first block's separator.
  const std::string d1b = Entry(0, "b", "E3") + F32(0) + F32(1);
  // d1b lends just its size here: a block holding "c" is as long as one holding "b". This passes,
  // so the table's d1b row can fail on its key alone.
  ASSERT_TRUE(read(index_of("b", handle(0, d0.size()), "c", handle(d0.size(), d1b.size())),
                   Entry(0, "apple", "E1") + Entry(4, "y", "E2") + F32(0) + F32(1) +
                       Entry(0, "c", "E3") + F32(0) + F32(1) + trailer,
                   &rows))
      << "the same layout with the key above the separator";
  const std::string good = index_of("b", handle(0, d0.size()), "c", handle(d0.size(), d1.size()));
  ASSERT_TRUE(read(good, d0 + d1 + trailer, &rows));
  EXPECT_EQ("apple=E1;apply=E2;banana=E3;", Keys(rows));

  // A single row: K = I + block + 8.
  std::string ix1 = Entry(0, "c", handle(0, d1.size())) + F32(0) + F32(1);
  ASSERT_TRUE(read(ix1, d1 + trailer, &rows));
  EXPECT_EQ("banana=E3;", Keys(rows));

  // The handle past the data ends at 24 + 20 = 44, one byte into the trailer. The one not back to
  // back is (25, 18), which still ends at 43, so its start alone is wrong. "apply" sorts above
  // "applf" because y is above f.
  struct Bad {
    const char* what;
    std::string index, rest;
  } bad[] = {
      {"no trailer", good, d0 + d1},
      {"a wrong trailer", good, d0 + d1 + F32(0) + F32(2)},
      {"a gap after the blocks", good, d0 + d1 + "x" + trailer},
      {"a handle past the data",
       index_of("b", handle(0, d0.size()), "c", handle(d0.size(), d1.size() + 1)),
       d0 + d1 + trailer},
      {"blocks not back to back",
       index_of("b", handle(0, d0.size()), "c", handle(d0.size() + 1, d1.size() - 1)),
       d0 + d1 + trailer},
      {"an empty handle", index_of("b", handle(0, d0.size()), "c", handle(d0.size(), 0)),
       d0 + d1 + trailer},
      {"a key above its separator",
       index_of("applf", handle(0, d0.size()), "c", handle(d0.size(), d1.size())),
       d0 + d1 + trailer},
      {"a key not above the previous separator",
       index_of("b", handle(0, d0.size()), "c", handle(d0.size(), d1b.size())), d0 + d1b + trailer},
      {"a handle of 7 bytes", Entry(0, "c", handle(0, d1.size()).substr(0, 7)) + F32(0) + F32(1),
       d1 + trailer},
  };
  for (const Bad& b : bad) EXPECT_FALSE(read(b.index, b.rest, &rows)) << b.what;
}

}  // namespace
}  // namespace minicluster
}  // namespace vorn
