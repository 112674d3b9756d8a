// The fixture's own mutation-stream reader and writer against byte strings
// written out by hand from the format.
#include "testing/minicluster/mutation_stream.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn {
namespace minicluster {
namespace {

// Builds integers without the codec's PutUint, so a byte-order mistake there shows up as a
// difference instead of cancelling out.
std::string Le(uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}

// The eight bytes of each timestamp all differ, and the two share none, so a swapped, shifted or
// mixed-up byte changes the result.
const int64_t kT = 0x0102030405060708;
const int64_t kT2 = 0x1112131415161718;

std::string T(int64_t ts) { return Le(static_cast<uint64_t>(ts), 8); }
// Takes ints because tags such as 0x84 do not fit a signed char and would be a narrowing error in
// a braced list.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

bool Decode(const std::string& s, MutFamily* f) {
  return DecodeFamilyStream(reinterpret_cast<const uint8_t*>(s.data()), s.size(), f);
}

TEST(MutationStreamTest, HandWrittenStreamsDecode) {
  MutFamily f;
  // One value 0x76 of column 0x71 at T: 84, 01 00, 71, 90, T, 01, 76.
  std::string one = B({0x84, 0x01, 0x00, 0x71, 0x90}) + T(kT) + B({0x01, 0x76});
  // Marker tag 1, qualifier length 2, qualifier 1, element tag 1, timestamp 8, value length 1 and
  // value 1 add up to 15.
  ASSERT_EQ(15u, one.size());
  ASSERT_TRUE(Decode(one, &f));
  EXPECT_FALSE(f.delete_family);
  ASSERT_EQ(1u, f.columns.size());
  EXPECT_EQ("q", f.columns[0].qualifier);
  ASSERT_EQ(1u, f.columns[0].elements.size());
  EXPECT_EQ(kMutValue8, f.columns[0].elements[0].type);
  EXPECT_EQ(kT, f.columns[0].elements[0].ts);
  EXPECT_TRUE(f.columns[0].elements[0].last);
  EXPECT_EQ("v", f.columns[0].elements[0].value);

  // Two versions (tags 10, 90), a numbers element and a column delete in a
  // second column.
  std::string two = B({0x84, 0x01, 0x00, 'a', 0x10}) + T(kT2) + B({0x01, 'x', 0x90}) + T(kT) +
                    B({0x02, 'y', 'z', 0x02, 0x00, 'b', 'c', 0x08}) + T(kT) + Le(1, 4) + Le(2, 4) +
                    Le(0xffffffff, 4) + B({0x94}) + T(kT2);
  ASSERT_TRUE(Decode(two, &f));
  // The same f is decoded into again, so exactly two columns also shows that the column of the
  // first stream was cleared out.
  ASSERT_EQ(2u, f.columns.size());
  ASSERT_EQ(2u, f.columns[0].elements.size());
  EXPECT_FALSE(f.columns[0].elements[0].last);
  EXPECT_EQ(kT2, f.columns[0].elements[0].ts);
  EXPECT_EQ("yz", f.columns[0].elements[1].value);
  EXPECT_EQ("bc", f.columns[1].qualifier);
  ASSERT_EQ(2u, f.columns[1].elements.size());
  EXPECT_EQ(kMutNumbers, f.columns[1].elements[0].type);
  // All bits set would come back changed if a word were cut short or read at the wrong offset.
  EXPECT_EQ(0xffffffffu, f.columns[1].elements[0].numbers[2]);
  EXPECT_EQ(kMutDeleteColumn, f.columns[1].elements[1].type);
  EXPECT_EQ(kT2, f.columns[1].elements[1].ts);

  // A family delete: 81, T.
  ASSERT_TRUE(Decode(B({0x81}) + T(kT), &f));
  EXPECT_TRUE(f.delete_family);
  EXPECT_EQ(kT, f.delete_ts);
  EXPECT_TRUE(f.columns.empty());

  // Values of the three length classes.
  for (size_t n : {size_t{0}, size_t{255}, size_t{256}, size_t{65535}, size_t{65536}}) {
    // These tags are types 16, 17 and 18 with the last flag 0x80 added. The sizes lie on both
    // sides of each class limit, and size 0 shows that an empty value is a value; the qualifier is
    // empty as well.
    int type = n < 256 ? 0x90 : n < 65536 ? 0x91 : 0x92;
    int k = n < 256 ? 1 : n < 65536 ? 2 : 4;
    std::string s = B({0x84, 0x00, 0x00, type}) + T(kT) + Le(n, k) + std::string(n, 'v');
    ASSERT_TRUE(Decode(s, &f)) << n;
    EXPECT_EQ(n, f.columns[0].elements[0].value.size());
    EXPECT_EQ("", f.columns[0].qualifier);
  }
}

TEST(MutationStreamTest, MalformedStreamsAreRefused) {
  const std::string good = B({0x84, 0x01, 0x00, 'q', 0x90}) + T(kT) + B({0x01, 'v'});
  // The type-18 row claims 2^31 bytes with none behind it, so it passes only if the length is
  // checked before copying. Tag 0x83 is the last flag with type 3, which no element has. The extra
  // zero byte in the last row is refused as half of a two-byte column length.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"ends after an element without the last flag",
       B({0x84, 0x01, 0x00, 'q', 0x10}) + T(kT) + B({0x01, 'v'})},
      {"type-17 length past the end", B({0x84, 0x01, 0x00, 'q', 0x91}) + T(kT) + Le(10, 2) + "abc"},
      {"type-18 length past the end", B({0x84, 0x01, 0x00, 'q', 0x92}) + T(kT) + Le(1u << 31, 4)},
      {"unknown type", B({0x84, 0x01, 0x00, 'q', 0x83}) + T(kT)},
      {"truncated timestamp", B({0x84, 0x01, 0x00, 'q', 0x90, 1, 2, 3})},
      {"truncated numbers", B({0x84, 0x01, 0x00, 'q', 0x88}) + T(kT) + Le(1, 4)},
      {"qualifier past the end", B({0x84, 0x05, 0x00, 'q'})},
      {"column length cut", B({0x84, 0x05})},
      {"a value before any column", B({0x90}) + T(kT) + B({0x01, 'v'})},
      {"a column marker inside a column", B({0x84, 0x01, 0x00, 'q', 0x84})},
      {"a byte after the end", good + B({0x00})},
  };
  for (const Case& c : cases) {
    // A fresh target for each row, since a refused decode may leave it half filled.
    MutFamily f;
    EXPECT_FALSE(Decode(c.bytes, &f)) << c.what;
  }
  MutFamily f;
  // The unbroken stream must decode, or the refusals above could come from something the rows
  // share.
  EXPECT_TRUE(Decode(good, &f));
}

TEST(MutationStreamTest, WriterProducesTheFormatAndMarksEachColumnsLastVersion) {
  MutColumn q;
  q.qualifier = "q";
  MutElement v;
  v.type = kMutValue32;  // the writer picks the class by length
  v.ts = kT;
  v.value = "v";
  q.elements.push_back(v);
  std::string out;
  ASSERT_TRUE(EncodeFamilyStream({q}, &out));
  EXPECT_EQ(B({0x84, 0x01, 0x00, 0x71, 0x90}) + T(kT) + B({0x01, 0x76}), out);

  // Two versions: only the second carries the last flag; a 256-byte value
  // takes the two-byte length.
  q.elements[0].last = true;
  MutElement big = v;
  big.ts = kT2;
  big.value.assign(256, 'b');
  q.elements.push_back(big);
  MutColumn empty;
  empty.qualifier = "none";
  out.clear();
  // The first element claims to be last and the second does not, yet the tags come out as 0x10 and
  // 0x91: position decides, not the field. The column "none" has no elements and leaves no bytes.
  ASSERT_TRUE(EncodeFamilyStream({empty, q}, &out));
  EXPECT_EQ(B({0x84, 0x01, 0x00, 'q', 0x10}) + T(kT) + B({0x01, 'v', 0x91}) + T(kT2) + Le(256, 2) +
                std::string(256, 'b'),
            out);
  MutFamily back;
  ASSERT_TRUE(Decode(out, &back));
  ASSERT_EQ(1u, back.columns.size());
  EXPECT_EQ(2u, back.columns[0].elements.size());

  // The byte already in the string shows both halves of the contract: a failed encode leaves it
  // alone, and the family delete is added after it.
  out = "x";
  EXPECT_FALSE(EncodeFamilyStream({empty}, &out));
  EXPECT_EQ("x", out);
  EncodeFamilyDelete(kT, &out);
  EXPECT_EQ("x" + B({0x81}) + T(kT), out);
}

TEST(MutationStreamTest, XorChecksumOfPiecesIsTheChecksumOfTheWhole) {
  const std::string s = "abcdefghij";
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
  // Little-endian words "abcd" "efgh" "ij\0\0".
  uint32_t want = 0x64636261u ^ 0x68676665u ^ 0x00006a69u;
  EXPECT_EQ(want, XorChecksum(p, s.size()));
  // Cuts 0 and 10 make one piece empty, and the others fall inside words as well as between them.
  // At cut 3 the second piece starts with 'd', which must still land in the top byte of the first
  // word.
  for (size_t cut = 0; cut <= s.size(); ++cut)
    EXPECT_EQ(want, XorChecksum(p, cut) ^ XorChecksum(p + cut, s.size() - cut, cut)) << cut;
}

}  // namespace
}  // namespace minicluster
}  // namespace vorn
