/*
 * Checks the LZF encoder, the decoder and the compressor entry points against the public LZF
 * library, hand-written byte streams and a plain recomputation of the check value. Helpers wrap
 * the piece lists for the one-buffer case and show failure as an empty result. Seeded generators
 * supply the same inputs on each run, so a failure repeats. Later tests build piece lists
 * themselves, to split streams over two buffers, damage them or give them impossible lengths.
 */
#include "fs/common/lzf.h"

#include <gtest/gtest.h>
#include <lzf.h>  // the public library: a test-only oracle

#include <random>
#include <string>
#include <vector>

#include "fs/common/compressor.h"

namespace vorn {
namespace fs {
namespace {

using Bytes = std::vector<uint8_t>;

// Recomputes the check value byte by byte as an independent reference for FoldCheckValue. The
// bytes 1, 2, 3, 4, 5 give 0x04030201, then the 5 is folded into the low byte, which makes
// 0x04030204.
uint32_t NaiveCheck(const uint8_t* p, size_t n) {
  uint32_t c = 0;
  // The cast comes before the shift because a byte promotes to int, and a byte of 0x80 or more
  // shifted by 24 would not fit a signed int.
  for (size_t k = 0; k < n; k++) c ^= static_cast<uint32_t>(p[k]) << (8 * (k % 4));
  return c;
}

Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

Bytes Text(size_t n, uint32_t seed) {
  // The modulus 14 in the loop below must equal the number of words here: a larger one would read
  // past the array, a smaller one would leave words unused.
  static const char* const kWords[] = {"the ",    "file ",      "server ",  "chunk ",  "of ",
                                       "volume ", "container ", "replica ", "writes ", "a ",
                                       "page ",   "and ",       "reads ",   "table\n"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += kWords[rng() % 14];
  s.resize(n);
  return Bytes(s.begin(), s.end());
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Compresses into one piece of `cap` bytes; empty on failure.
Bytes Encode(const Bytes& in, size_t cap, uint32_t* check = nullptr) {
  Bytes out(cap);
  std::vector<uint16_t> table(kLzfHashEntries);
  struct iovec v = {out.data(), out.size()};
  uint32_t ck = 0;
  uint32_t n = LzfCompress(in.data(), static_cast<uint32_t>(in.size()), &v, 1, &ck, table.data());
  out.resize(n);
  if (check != nullptr) *check = ck;
  return out;
}

Bytes Decode(const Bytes& in, size_t cap) {
  Bytes out(cap);
  struct iovec v = {const_cast<uint8_t*>(in.data()), in.size()};
  // The decoder runs before the resize, while the buffer still has cap bytes; the vector then
  // shrinks to the count produced, or to nothing for damaged input.
  out.resize(LzfDecompress(&v, 1, out.data(), static_cast<uint32_t>(cap)));
  return out;
}

struct Input {
  const char* name;
  Bytes data;
};

std::vector<Input> Inputs() {
  Bytes period(8192);
  for (size_t i = 0; i < period.size(); i++) period[i] = static_cast<uint8_t>("abcdefg"[i % 7]);
  return {
      {"one byte", {'x'}},
      {"three bytes", {'a', 'b', 'c'}},
      {"8192 zeros", Bytes(8192, 0)},
      {"8192 random", Random(8192, 1)},
      {"8192 text", Text(8192, 2)},
      {"period 7", period},
      {"100 text", Text(100, 3)},
      {"text then random", Concat(Text(4096, 4), Random(4096, 5))},
      {"zeros then text", Concat(Bytes(3000, 0), Text(5192, 6))},
      {"runs longer than a reference",
       Concat(Concat(Bytes(600, 'z'), Text(300, 7)), Bytes(2000, 'q'))},
  };
}

TEST(LzfTest, StreamsDecodeBothWaysWithThePublicLibrary) {
  for (const Input& in : Inputs()) {
    SCOPED_TRACE(in.name);
    size_t n = in.data.size();
    // Leaves room for data that does not compress: literal runs cost one control byte per 32
    // bytes, 256 for 8192, and this allows 512 + 64.
    size_t cap = n + n / 16 + 64;
    uint32_t check = 0;
    Bytes ours = Encode(in.data, cap, &check);
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(check, NaiveCheck(ours.data(), ours.size()));
    EXPECT_EQ(Decode(ours, n), in.data);

    Bytes viaPublic(n);
    ASSERT_EQ(lzf_decompress(ours.data(), static_cast<unsigned>(ours.size()), viaPublic.data(),
                             static_cast<unsigned>(n)),
              n);
    EXPECT_EQ(viaPublic, in.data);

    Bytes theirs(cap);
    unsigned tn = lzf_compress(in.data.data(), static_cast<unsigned>(n), theirs.data(),
                               static_cast<unsigned>(cap));
    ASSERT_GT(tn, 0u);
    theirs.resize(tn);
    EXPECT_EQ(Decode(theirs, n), in.data);
  }
  // Empty input: nothing to compress for either.
  Bytes none;
  EXPECT_TRUE(Encode(none, 16).empty());
  EXPECT_EQ(lzf_compress("", 0, nullptr, 0), 0u);
}

TEST(LzfTest, ByteExactExamples) {
  Bytes abc = {'a', 'b', 'c'};
  uint32_t check = 0;
  EXPECT_EQ(Encode(abc, 4, &check), (Bytes{2, 'a', 'b', 'c'}));
  EXPECT_EQ(check, 0x63626102u);  // the four bytes as one little-endian word
  EXPECT_TRUE(Encode(abc, 3).empty());

  // 8192 zeros: one literal, then distance-1 references of at most 264
  // bytes, the last one shortened by the end of the input, then two literals.
  Bytes want = {0x00, 0x00};
  // Each item has 7 in its top three bits, so its length is 7 + 255 + 2 = 264, at distance 0 + 1.
  // After the first literal, 31 of them reach 1 + 31 * 264 = 8185 bytes.
  for (int i = 0; i < 31; i++) want.insert(want.end(), {0xe0, 0xff, 0x00});
  // Seven bytes remain: 0x60 copies 3 + 2 = 5 and the literal run 0x01 holds the last 2. The
  // stream is 2 + 93 + 5 = 100 bytes long.
  want.insert(want.end(), {0x60, 0x00, 0x01, 0x00, 0x00});
  Bytes zeros = Encode(Bytes(8192, 0), 8192, &check);
  EXPECT_EQ(zeros, want);
  EXPECT_EQ(zeros.size(), 100u);
  EXPECT_EQ(check, NaiveCheck(want.data(), want.size()));
  EXPECT_EQ(Decode(zeros, 8192), Bytes(8192, 0));

  // 8192 random bytes do not fit the size limit.
  Bytes rnd = Random(8192, 9);
  Bytes page(8192);
  struct iovec v = {page.data(), page.size()};
  CompressionScratch* s = GetCompressionScratch();
  EXPECT_EQ(g_LzfCompressor.Compress(rnd.data(), 8192, &v, 1, nullptr, nullptr, s), -7);
}

TEST(LzfTest, OutputAndInputRunAcrossTwoPieces) {
  Bytes in = Text(8192, 11);
  uint32_t oneCheck = 0;
  Bytes one = Encode(in, 8192, &oneCheck);
  ASSERT_GT(one.size(), 1000u);
  std::vector<uint16_t> table(kLzfHashEntries);
  Bytes a(one.size()), b(8192);
  // Split 0 is left out because the encoder returns 0 for an empty first piece. Stopping before
  // one.size() makes at least one byte reach the second piece.
  for (size_t split = 1; split < one.size(); split++) {
    struct iovec v[2] = {{a.data(), split}, {b.data(), b.size()}};
    uint32_t check = 0;
    uint32_t n = LzfCompress(in.data(), 8192, v, 2, &check, table.data());
    ASSERT_EQ(n, one.size()) << split;
    Bytes joined(a.begin(), a.begin() + static_cast<long>(split));
    joined.insert(joined.end(), b.begin(), b.begin() + static_cast<long>(n - split));
    ASSERT_EQ(joined, one) << split;
    ASSERT_EQ(check, oneCheck) << split;
  }
  // Any split of the compressed bytes decodes the same.
  Bytes out(8192);
  for (size_t split = 0; split <= one.size(); split++) {
    struct iovec v[2] = {{one.data(), split}, {one.data() + split, one.size() - split}};
    ASSERT_EQ(LzfDecompress(v, 2, out.data(), 8192), 8192u) << split;
    ASSERT_EQ(out, in) << split;
  }
}

TEST(LzfTest, CompressorWritesIntoPagesAndReadsThemBack) {
  // A chunk compressed at the end of one page runs into the next page.
  Bytes in = Concat(Text(6000, 12), Bytes(2192, 0));
  Bytes page1(8192), page2(8192);
  // Leaves 300 bytes in the first page, fewer than this chunk compresses to, so the stream has to
  // cross into page2.
  const size_t fill = 8192 - 300;
  struct iovec outv[3] = {{page1.data() + fill, 300}, {page2.data(), 8192}, {page1.data(), 8192}};
  uint16_t len = 0;
  uint32_t check = 0;
  ASSERT_EQ(Compress(CompressionType::Lzf, in.data(), 8192, outv, 3, &len, &check), 0);
  ASSERT_GT(len, 300u);
  ASSERT_LE(len, CompressionLimit(8192));
  Bytes stored(page1.begin() + fill, page1.end());
  stored.insert(stored.end(), page2.begin(), page2.begin() + (len - 300));
  EXPECT_EQ(check, NaiveCheck(stored.data(), stored.size()));
  struct iovec inv[2] = {{page1.data() + fill, 300},
                         {page2.data(), static_cast<size_t>(len - 300)}};
  Bytes out(8192);
  EXPECT_EQ(Uncompress(CompressionType::Lzf, inv, 2, out.data(), 8192), 8192);
  EXPECT_EQ(out, in);
  // Types 0 and 1 are the same compressor.
  uint16_t len0 = 0;
  Bytes p(8192);
  struct iovec one = {p.data(), p.size()};
  ASSERT_EQ(Compress(CompressionType::Default, in.data(), 8192, &one, 1, &len0, nullptr), 0);
  EXPECT_EQ(len0, len);
  EXPECT_EQ(Bytes(p.begin(), p.begin() + len0), stored);
}

TEST(LzfTest, DecoderStopsEarlyAndRejectsDamage) {
  Bytes zeros = Encode(Bytes(8192, 0), 8192);
  // A wanted length of 100 decodes only what fits in 100 + 264 bytes.
  Bytes out(8192, 0xAA);
  struct iovec v = {zeros.data(), zeros.size()};
  // The literal and the first 264-byte reference end at 265, within the 364 allowed; a second
  // reference would end at 529. Bytes 0 to 264 are therefore written and the rest keep the 0xAA
  // fill, though the call reports 100.
  EXPECT_EQ(g_LzfCompressor.Uncompress(&v, 1, out.data(), 100, GetCompressionScratch()), 100);
  EXPECT_EQ(out[264], 0x00);
  for (size_t i = 265; i < out.size(); i++) ASSERT_EQ(out[i], 0xAA) << i;
  EXPECT_EQ(LzfDecompress(&v, 1, out.data(), 40), 1u);  // the next item would not fit

  struct Case {
    const char* name;
    Bytes stream;
    // The expected return of LzfDecompress, 0 for damage. A stream that merely ends between items
    // is valid: one literal and a 3-byte reference give 4.
    uint32_t produced;
  } cases[] = {
      {"reference first", {0x20, 0x00}, 0},
      {"reference before the start", {0x00, 'a', 0x20, 0x05}, 0},
      {"cut inside a literal run", {0x05, 'a', 'b'}, 0},
      {"cut after a control byte", {0x00, 'a', 0x20}, 0},
      {"cut after a long control byte", {0x00, 'a', 0xe0}, 0},
      {"cut after the extension byte", {0x00, 'a', 0xe0, 0x01}, 0},
      {"cut between items", {0x00, 'a', 0x20, 0x00}, 4},
  };
  for (const Case& c : cases) {
    Bytes o(8192);
    struct iovec in = {const_cast<uint8_t*>(c.stream.data()), c.stream.size()};
    EXPECT_EQ(LzfDecompress(&in, 1, o.data(), 8192), c.produced) << c.name;
    // A short but undamaged stream makes the compressor print a message, so stdout is captured
    // around the call and compared below.
    testing::internal::CaptureStdout();
    int rc = Uncompress(CompressionType::Lzf, &in, 1, o.data(), 8192);
    std::string said = testing::internal::GetCapturedStdout();
    if (c.produced == 0) {
      EXPECT_EQ(rc, -7) << c.name;
    } else {
      EXPECT_EQ(rc, -52) << c.name;
      EXPECT_EQ(said, "inflate EBADE: ret:4 outLen:8192");
    }
  }
}

TEST(LzfTest, CompressedLengthsOutOfRangeAreDamageNotAssertions) {
  Bytes big(9000, 0), out(8192);
  struct iovec empty = {big.data(), 0};
  struct iovec full = {big.data(), 8192};
  struct iovec two[2] = {{big.data(), 4096}, {big.data() + 4096, 4096}};
  // The lengths add up to SIZE_MAX + 5, which wraps to 4 in size_t, so a plain sum would look like
  // a small valid length.
  struct iovec huge[2] = {{big.data(), 10}, {big.data(), SIZE_MAX - 5}};
  EXPECT_EQ(Uncompress(CompressionType::Lzf, &empty, 1, out.data(), 8192), -7);
  // The zeros would decode as 4096 one-byte literal runs, a short result reported as -52; getting
  // -7 shows that the length itself was refused.
  EXPECT_EQ(Uncompress(CompressionType::Lzf, &full, 1, out.data(), 8192), -7);
  EXPECT_EQ(Uncompress(CompressionType::Lzf, two, 2, out.data(), 8192), -7);
  EXPECT_EQ(Uncompress(CompressionType::Lzf, huge, 2, out.data(), 8192), -7);
}

TEST(LzfTest, CheckValueFoldsStretchesAtTheirPositions) {
  Bytes data = Random(67, 13);
  uint32_t whole = NaiveCheck(data.data(), data.size());
  EXPECT_EQ(FoldCheckValue(0, data.data(), data.size(), 0), whole);
  for (size_t k = 0; k <= data.size(); k++) {
    uint32_t c = FoldCheckValue(0, data.data(), k, 0);
    // The second stretch starts at position k: with k = 5 its first byte is shifted by 8 * (5 mod
    // 4) = 8 bits.
    EXPECT_EQ(FoldCheckValue(c, data.data() + k, data.size() - k, k), whole) << k;
  }
}

}  // namespace
}  // namespace fs
}  // namespace vorn
