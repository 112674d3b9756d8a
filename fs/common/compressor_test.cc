#include "fs/common/compressor.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <zlib.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fs/common/compressor_testutil.h"
#include "fs/common/zlibscratch.h"

namespace vorn {
namespace fs {
namespace {

using compressor_test::Bytes;
using compressor_test::Random;
using compressor_test::Text;

uint32_t NaiveCheck(const uint8_t* p, size_t n) {
  uint32_t c = 0;
  for (size_t k = 0; k < n; k++) c ^= static_cast<uint32_t>(p[k]) << (8 * (k % 4));
  return c;
}

// Half random, half zeros: compresses to a bit over 4 KiB.
Bytes HalfRandom(uint32_t seed) {
  Bytes b = Random(4096, seed);
  b.resize(8192, 0);
  return b;
}

// Compresses a full chunk into one page; the compressed bytes, or empty
// with *rc set.
Bytes Chunk(uint32_t type, const Bytes& in, int* rc = nullptr, uint32_t* check = nullptr) {
  Bytes page(8192);
  struct iovec v = {page.data(), page.size()};
  uint16_t len = 0;
  uint32_t ck = 0;
  int r = Compress(type, in.data(), static_cast<uint32_t>(in.size()), &v, 1, &len, &ck);
  if (rc != nullptr) *rc = r;
  if (check != nullptr) *check = ck;
  if (r != 0) return {};
  page.resize(len);
  return page;
}

int Decode(uint32_t type, const Bytes& chunk, Bytes* out, uint32_t wanted = 8192) {
  out->assign(8192, 0);
  struct iovec v = {const_cast<uint8_t*>(chunk.data()), chunk.size()};
  return Uncompress(type, &v, 1, out->data(), wanted);
}

TEST(CompressionTypeTest, NamesAndComparisons) {
  EXPECT_STREQ(CompressionTypeName(0), "default");
  EXPECT_STREQ(CompressionTypeName(1), "lzf");
  EXPECT_STREQ(CompressionTypeName(2), "lz4");
  EXPECT_STREQ(CompressionTypeName(3), "zlib");
  EXPECT_STREQ(CompressionTypeName(4), "unknown");
  EXPECT_STREQ(CompressionTypeName(259), "unknown");
  EXPECT_TRUE(SameCompressionType(0, 1));
  EXPECT_TRUE(SameCompressionType(CompressionType::Lzf, CompressionType::Default));
  EXPECT_FALSE(SameCompressionType(1, 2));
  EXPECT_TRUE(SameCompressionType(258, 2));  // the low 8 bits count
  EXPECT_TRUE(CompressionType(0) <= CompressionType(1));
  EXPECT_TRUE(CompressionType(0) >= CompressionType(1));
  EXPECT_FALSE(CompressionType(0) > CompressionType(1));
  EXPECT_TRUE(CompressionType(3) > CompressionType(0));
  EXPECT_TRUE(CompressionType(CompressionType::MaxVal) >= CompressionType(2));

  Bytes in = Text(8192, 1), page(8192), out(8192);
  struct iovec v = {page.data(), page.size()};
  EXPECT_EQ(Compress(4, in.data(), 8192, &v, 1, nullptr, nullptr), -22);
  EXPECT_EQ(Compress(256, in.data(), 8192, &v, 1, nullptr, nullptr), -22);
  EXPECT_EQ(Uncompress(4, &v, 1, out.data(), 8192), -22);
}

TEST(CompressorTest, EveryTypeRoundTripsWithItsCheckValue) {
  std::vector<Bytes> inputs = {Bytes(8192, 0), Text(8192, 2), HalfRandom(3), Text(1500, 4)};
  for (uint32_t type : {0u, 1u, 2u, 3u}) {
    for (const Bytes& in : inputs) {
      SCOPED_TRACE("type " + std::to_string(type) + " input " + std::to_string(in.size()));
      int rc = 0;
      uint32_t check = 0;
      Bytes chunk = Chunk(type, in, &rc, &check);
      ASSERT_EQ(rc, 0);
      EXPECT_LE(chunk.size(), CompressionLimit(static_cast<uint32_t>(in.size())));
      EXPECT_EQ(check, NaiveCheck(chunk.data(), chunk.size()));
      if (in.size() != 8192 && type == 2) continue;  // an LZ4 chunk is always a full one
      Bytes out;
      ASSERT_EQ(Decode(type, chunk, &out, static_cast<uint32_t>(in.size())),
                static_cast<int>(in.size()));
      EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
    }
  }
  // Types 0 and 1 produce the same bytes.
  EXPECT_EQ(Chunk(0, Text(8192, 5)), Chunk(1, Text(8192, 5)));
}

TEST(CompressorTest, ChunksDecodeWithTheStockLibrariesAndTheirsWithUs) {
  Bytes in = Text(8192, 6), out(8192);
  // LZ4 block format, no frame.
  Bytes lz4 = Chunk(2, in);
  ASSERT_FALSE(lz4.empty());
  EXPECT_EQ(
      LZ4_decompress_safe(reinterpret_cast<const char*>(lz4.data()),
                          reinterpret_cast<char*>(out.data()), static_cast<int>(lz4.size()), 8192),
      8192);
  EXPECT_EQ(out, in);
  Bytes theirs(LZ4_compressBound(8192));
  int tn = LZ4_compress_default(reinterpret_cast<const char*>(in.data()),
                                reinterpret_cast<char*>(theirs.data()), 8192,
                                static_cast<int>(theirs.size()));
  ASSERT_GT(tn, 0);
  theirs.resize(static_cast<size_t>(tn));
  EXPECT_EQ(Decode(2, theirs, &out), 8192);
  EXPECT_EQ(out, in);

  // zlib stream with a 2^13 window and the default level.
  Bytes z = Chunk(3, in);
  ASSERT_GE(z.size(), 2u);
  EXPECT_EQ(z[0], 0x58);
  EXPECT_EQ(z[1], 0x85);
  uLongf outLen = 8192;
  ASSERT_EQ(uncompress(out.data(), &outLen, z.data(), z.size()), Z_OK);
  EXPECT_EQ(outLen, 8192u);
  EXPECT_EQ(out, in);
  // A stream written elsewhere with a 32 KiB window still decodes.
  Bytes wide(compressBound(8192));
  uLongf wn = wide.size();
  ASSERT_EQ(compress2(wide.data(), &wn, in.data(), 8192, 9), Z_OK);
  wide.resize(wn);
  EXPECT_EQ(wide[0] >> 4, 7);  // window 2^15
  EXPECT_EQ(Decode(3, wide, &out), 8192);
  EXPECT_EQ(out, in);
}

TEST(CompressorTest, IncompressibleDataIsTooBig) {
  Bytes in = Random(8192, 7);
  for (uint32_t type : {1u, 2u, 3u}) {
    int rc = 0;
    Chunk(type, in, &rc);
    EXPECT_EQ(rc, -7) << type;
  }
  // Pieces too small together, although the result is within the limit.
  Bytes text = Text(8192, 8), a(100), b(100);
  struct iovec small[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
  for (uint32_t type : {1u, 2u, 3u}) {
    EXPECT_EQ(Compress(type, text.data(), 8192, small, 2, nullptr, nullptr), -7) << type;
  }
}

TEST(CompressorTest, StagedResultsSpreadOverPiecesAndAreGatheredBack) {
  Bytes in = HalfRandom(9), out(8192);
  for (uint32_t type : {2u, 3u}) {
    SCOPED_TRACE(type);
    Bytes whole = Chunk(type, in);
    ASSERT_GT(whole.size(), 4000u);
    // Spread: each piece takes what fits, in order.
    Bytes p1(3000), p2(1000), p3(8192);
    struct iovec outv[3] = {{p1.data(), p1.size()}, {p2.data(), p2.size()}, {p3.data(), p3.size()}};
    uint16_t len = 0;
    uint32_t check = 0;
    ASSERT_EQ(Compress(type, in.data(), 8192, outv, 3, &len, &check), 0);
    ASSERT_EQ(len, whole.size());
    Bytes joined = p1;
    joined.insert(joined.end(), p2.begin(), p2.end());
    joined.insert(joined.end(), p3.begin(), p3.begin() + (len - 4000));
    EXPECT_EQ(joined, whole);
    EXPECT_EQ(check, NaiveCheck(whole.data(), whole.size()));
    // Gathered from 3000 + 1000 + the rest.
    struct iovec inv[3] = {
        {p1.data(), 3000}, {p2.data(), 1000}, {p3.data(), static_cast<size_t>(len - 4000)}};
    EXPECT_EQ(Uncompress(type, inv, 3, out.data(), 8192), 8192);
    EXPECT_EQ(out, in);
  }
  // A first piece longer than any kept chunk is used alone.
  Bytes z = Chunk(3, in);
  Bytes first = z;
  first.resize(7200, 0xEE);
  Bytes junk(500, 0x11);
  struct iovec inv[2] = {{first.data(), first.size()}, {junk.data(), junk.size()}};
  EXPECT_EQ(Uncompress(3, inv, 2, out.data(), 8192), 8192);
  EXPECT_EQ(out, in);
}

// Pieces of length zero may come without a base (an empty buffer); the
// gathering skips them instead of copying from a null pointer.
TEST(CompressorTest, EmptyPiecesWithoutABaseAreSkippedWhenGathered) {
  Bytes in = HalfRandom(12), out(8192);
  struct Case {
    uint32_t type;
    bool whole;  // the chunk's bytes are among the pieces
    int want;
  };
  const Case cases[] = {{2, true, 8192}, {3, true, 8192}, {2, false, -52}, {3, false, -3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Bytes z = Chunk(c.type, in);
    ASSERT_GT(z.size(), 100u);
    Bytes head(z.begin(), z.begin() + 100), rest(z.begin() + 100, z.end());
    struct iovec withData[3] = {
        {head.data(), head.size()}, {nullptr, 0}, {rest.data(), rest.size()}};
    struct iovec empty[3] = {{nullptr, 0}, {nullptr, 0}, {nullptr, 0}};
    EXPECT_EQ(Uncompress(c.type, c.whole ? withData : empty, 3, out.data(), 8192), c.want);
    if (c.whole) {
      EXPECT_EQ(out, in);
    }
  }
}

TEST(CompressorTest, DamagedChunksReportTheirTypesCode) {
  Bytes in = Text(8192, 10), out;
  Bytes z = Chunk(3, in);
  Bytes badHeader = z;
  badHeader[0] ^= 0x01;
  EXPECT_EQ(Decode(3, badHeader, &out), -3);
  EXPECT_EQ(Decode(3, Bytes(z.begin(), z.end() - 10), &out), -3);  // input ended too early
  Bytes badSum = z;
  badSum.back() ^= 0xff;
  EXPECT_EQ(Decode(3, badSum, &out), -3);

  Bytes l = Chunk(2, in);
  EXPECT_EQ(Decode(2, Bytes(l.begin(), l.end() - 1), &out), -52);
  Bytes extra = l;
  extra.insert(extra.end(), {0x10, 0x20, 0x30});
  EXPECT_EQ(Decode(2, extra, &out), -52);
  // A block of another size is no chunk.
  Bytes shortIn = Text(4000, 11), page(8192);
  struct iovec v = {page.data(), page.size()};
  uint16_t len = 0;
  ASSERT_EQ(Compress(2, shortIn.data(), 4000, &v, 1, &len, nullptr), 0);
  EXPECT_EQ(Decode(2, Bytes(page.begin(), page.begin() + len), &out, 4000), -52);

  // More than a chunk is never produced.
  EXPECT_EQ(Decode(2, l, &out, 8193), -52);
  EXPECT_EQ(Decode(3, z, &out, 8193), -52);
  testing::internal::CaptureStdout();
  EXPECT_EQ(Decode(1, Chunk(1, in), &out, 8193), -52);
  testing::internal::GetCapturedStdout();

  // An empty first piece (a zero length from a peer) is damage, not a crash.
  Bytes none;
  EXPECT_EQ(Decode(1, none, &out), -7);
  EXPECT_EQ(Decode(2, none, &out), -52);
  EXPECT_EQ(Decode(3, none, &out), -3);
}

// Damaged, truncated and random inputs for every type, into an output of
// exactly one chunk so that any overrun shows under the address sanitiser.
TEST(CompressorTest, RandomisedDamageNeverCrashesAndIsReported) {
  std::mt19937 rng(12345);
  std::vector<Bytes> inputs = {Text(8192, 13), HalfRandom(14), Bytes(8192, 0)};
  std::unique_ptr<uint8_t[]> out(new uint8_t[8192]);
  constexpr int kRounds = 1500;
  for (uint32_t type : {1u, 2u, 3u}) {
    std::vector<Bytes> chunks;
    for (const Bytes& in : inputs) chunks.push_back(Chunk(type, in));
    int errors = 0, truncations = 0;
    testing::internal::CaptureStdout();  // the LZF decoder's short-chunk lines
    for (int round = 0; round < kRounds; round++) {
      const Bytes& base = chunks[rng() % chunks.size()];
      Bytes d;
      int kind = round % 4;
      if (kind == 0) {  // flipped bytes
        d = base;
        int flips = 1 + static_cast<int>(rng() % 8);
        for (int k = 0; k < flips; k++)
          d[rng() % d.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
      } else if (kind == 1) {  // truncated
        d.assign(base.begin(), base.begin() + static_cast<long>(1 + rng() % (base.size() - 1)));
      } else if (kind == 2) {  // random bytes
        d = Random(1 + rng() % 8191, static_cast<uint32_t>(rng()));
      } else {  // a valid prefix followed by noise
        d.assign(base.begin(), base.begin() + static_cast<long>(rng() % base.size()));
        Bytes noise = Random(1 + rng() % 64, static_cast<uint32_t>(rng()));
        d.insert(d.end(), noise.begin(), noise.end());
        if (d.size() >= 8192) d.resize(8191);
      }
      uint32_t wanted = type == 2 ? 8192 : 1 + rng() % 8192;
      // One piece or two, split anywhere; each in a block of exactly its
      // size, so that reading past a piece shows as well.
      size_t split = d.size();
      if (round % 3 == 0 && d.size() > 1) split = 1 + rng() % (d.size() - 1);
      std::unique_ptr<uint8_t[]> p1(new uint8_t[split]);
      std::unique_ptr<uint8_t[]> p2(new uint8_t[d.size() - split + 1]);
      memcpy(p1.get(), d.data(), split);
      memcpy(p2.get(), d.data() + split, d.size() - split);
      struct iovec v[2] = {{p1.get(), split}, {p2.get(), d.size() - split}};
      int nvec = split < d.size() ? 2 : 1;
      memset(out.get(), 0, 8192);
      int rc = Uncompress(type, v, nvec, out.get(), wanted);
      ASSERT_TRUE(rc < 0 || rc == static_cast<int>(wanted))
          << "type " << type << " round " << round << " rc " << rc;
      if (rc < 0) errors++;
      if (kind == 1) {
        truncations++;
        if (wanted == 8192) {
          EXPECT_LT(rc, 0) << "a truncated chunk decoded, type " << type << " round " << round;
        }
      }
    }
    testing::internal::GetCapturedStdout();
    EXPECT_GT(errors, kRounds / 2) << type;
    EXPECT_GT(truncations, 0);
  }
}

TEST(CompressorTest, ScratchRegionsFitTheInstalledLibraries) {
  EXPECT_GE(kLz4StateBytes, static_cast<size_t>(LZ4_sizeofState()));
  auto scratch = std::make_unique<CompressionScratch>();
  auto* zs = reinterpret_cast<ZlibScratch*>(scratch->bytes);
  // Worst case for deflate: incompressible input.
  Bytes in = Random(8192, 15), page(8192), out(8192);
  struct iovec v = {page.data(), page.size()};
  EXPECT_EQ(g_ZlibCompressor.Compress(in.data(), 8192, &v, 1, nullptr, nullptr, scratch.get()), -7);
  EXPECT_EQ(zs->heapAllocs(), 0u);
  EXPECT_TRUE(zs->Balanced());
  EXPECT_GT(zs->numAllocs(), 0u);
  EXPECT_GE(zs->bytesFree(), 16u * 1024) << "arena margin";
  // Inflate of a stream that ends early also takes its window.
  Bytes z = Chunk(3, Text(8192, 16));
  struct iovec cut = {z.data(), z.size() / 2};
  EXPECT_EQ(g_ZlibCompressor.Uncompress(&cut, 1, out.data(), 8192, scratch.get()), -3);
  EXPECT_EQ(zs->heapAllocs(), 0u);
  EXPECT_TRUE(zs->Balanced());
}

TEST(ZlibScratchTest, AlignsAndFallsBackToTheHeapWhenFull) {
  alignas(16) static char arena[1000];
  ZlibScratch zs(arena, sizeof arena);
  void* a = zs.Alloc(1, 3);
  void* b = zs.Alloc(5, 7);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 0u);
  EXPECT_EQ(static_cast<char*>(b) - static_cast<char*>(a), 16);
  void* big = zs.Alloc(1, 2000);  // more than the arena holds
  ASSERT_NE(big, nullptr);
  memset(big, 0, 2000);
  EXPECT_EQ(zs.heapAllocs(), 1u);
  EXPECT_FALSE(zs.Balanced());
  zs.Free(big);
  zs.Free(a);
  zs.Free(b);
  EXPECT_TRUE(zs.Balanced());
  EXPECT_EQ(zs.Alloc(SIZE_MAX / 2, 4), nullptr);  // the product overflows
  zs.Reset();
  EXPECT_EQ(zs.bytesFree(), sizeof arena);
  EXPECT_EQ(zs.numAllocs(), 0u);
}

TEST(CompressorTest, ThreadsWorkInTheirOwnScratch) {
  constexpr int kThreads = 3, kChunks = 60;
  std::vector<CompressionScratch*> seen(kThreads);
  std::vector<int> failures(kThreads, 0);
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, &seen, &failures, &done] {
      seen[t] = GetCompressionScratch();
      if (GetCompressionScratch() != seen[t]) failures[t]++;
      for (int i = 0; i < kChunks; i++) {
        uint32_t type = static_cast<uint32_t>(1 + (i + t) % 3);
        Bytes in = (i % 2 != 0) ? Text(8192, static_cast<uint32_t>(100 * t + i))
                                : HalfRandom(static_cast<uint32_t>(100 * t + i));
        Bytes chunk = Chunk(type, in), out;
        if (chunk.empty() || Decode(type, chunk, &out) != 8192 || out != in) failures[t]++;
      }
      // Stay alive until all have looked at their scratch, so that no
      // address is reused.
      done++;
      while (done.load() < kThreads) std::this_thread::yield();
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; t++) {
    EXPECT_EQ(failures[t], 0) << t;
    for (int u = 0; u < t; u++) EXPECT_NE(seen[t], seen[u]);
  }
}

}  // namespace
}  // namespace fs
}  // namespace vorn
