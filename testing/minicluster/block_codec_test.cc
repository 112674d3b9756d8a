/*
 * Checks the block codec by encoding generated data, decoding it again and then damaging one thing
 * at a time to see which error comes back. Expected checksums are written out as numbers, so the
 * lane rule is tested apart from the encoders. The data comes from seeded generators, which makes
 * the block counts and compressed sizes the same on each run.
 */
#include "testing/minicluster/block_codec.h"

#include <gtest/gtest.h>

#include <random>

#include "testing/minicluster/types.h"

namespace vorn {
namespace minicluster {
namespace {

// Half random, half runs: compressible but not trivial.
std::string MakeData(size_t n, uint32_t seed) {
  // Each 512-byte stretch at an odd index holds only the values 0 to 3, the others hold full-range
  // noise. A page is thus half noise, and the compressors have to find their gain in the other
  // half.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = (i / 512) % 2 ? static_cast<char>(rng() % 4) : static_cast<char>(rng());
  return s;
}

TEST(BlockCodecTest, ChecksumLanesFollowThePagePosition) {
  EXPECT_EQ(0x00636261u, ChecksumAt("abc", 3, 0));
  EXPECT_EQ(0x63626100u, ChecksumAt("abc", 3, 1));
  EXPECT_EQ(0x63626100u, ChecksumAt("abc", 3, 8193));
  // The fifth byte wraps to lane 0 and is XORed into the first: 0x61 ^ 0x65 = 0x04, the low byte
  // of the sum.
  EXPECT_EQ(0x64636204u, ChecksumAt("abcde", 5, 0));
}

TEST(BlockCodecTest, EveryTypeRoundTripsAPageAndRefusesForeignBytes) {
  std::string page = MakeData(kBlockSize, 1);
  for (uint32_t type : {0u, 1u, 2u, 3u}) {
    std::string packed, back;
    ASSERT_TRUE(CompressBlock(type, page.data(), &packed)) << type;
    EXPECT_LT(packed.size(), kBlockSize);
    ASSERT_TRUE(ExpandBlock(type, packed.data(), packed.size(), &back)) << type;
    EXPECT_TRUE(back == page) << type;
    // Truncated input never expands to a whole page.
    EXPECT_FALSE(ExpandBlock(type, packed.data(), packed.size() / 2, &back)) << type;
  }
  std::string lz4;
  ASSERT_TRUE(CompressBlock(2, page.data(), &lz4));
  std::string back;
  // Bytes of another codec and an unknown type must both give false, not a page of wrong data.
  EXPECT_FALSE(ExpandBlock(3, lz4.data(), lz4.size(), &back));
  EXPECT_FALSE(ExpandBlock(9, lz4.data(), lz4.size(), &back));
  std::string noise;
  std::mt19937 rng(5);
  for (size_t i = 0; i < kBlockSize; ++i) noise.push_back(static_cast<char>(rng()));
  std::string packed;
  EXPECT_FALSE(CompressBlock(2, noise.data(), &packed));  // no gain: sent plain
}

TEST(BlockCodecTest, WritePayloadsDecodeAndBadBlocksAreRefused) {
  // 3 pages and a bit from an unaligned offset: blocks cut at page ends, the
  // whole aligned pages compressed.
  std::string data = MakeData(3 * kBlockSize + 500, 2);
  for (uint32_t type : {1u, 2u, 3u}) {
    fs::WriteFileRequest req;
    std::string payload, plain;
    // 25076 bytes starting 100 into a page give blocks of 8092, 8192, 8192 and 600 bytes; only the
    // two in the middle are whole pages.
    EncodeWritePayload(data, 65536 + 100, true, type, &req, &payload);
    ASSERT_EQ(4, req.block_info_size());
    EXPECT_FALSE(req.block_info(0).compressed());
    EXPECT_TRUE(req.block_info(1).compressed());
    EXPECT_FALSE(req.block_info(3).compressed());
    ASSERT_EQ(kOk, DecodeWritePayload(req, payload, &plain)) << type;
    EXPECT_TRUE(plain == data);

    fs::WriteFileRequest bad = req;
    // Flips one bit of the sum and leaves the layout valid, so the decoder gets as far as block 2
    // and fails on the checksum alone.
    bad.mutable_block_info(2)->set_crc(bad.block_info(2).crc() ^ 1);
    EXPECT_EQ(kCrcMismatch, DecodeWritePayload(bad, payload, &plain));
    bad = req;
    // All blocks still decode here; only the final comparison of the plain size with count can
    // refuse the request.
    bad.set_count(req.count() - 1);
    EXPECT_EQ(kInval, DecodeWritePayload(bad, payload, &plain));
    // One byte too many or too few breaks the sum of the block lengths, which is tested before any
    // checksum. That is why the shifted payload gives kInval and not kCrcMismatch.
    EXPECT_EQ(kInval, DecodeWritePayload(req, payload + "x", &plain));
    EXPECT_EQ(kInval, DecodeWritePayload(req, payload.substr(1), &plain));
    bad = req;
    // The checksums cover the compressed bytes and still match, so the wrong codec shows up as
    // kIo.
    bad.set_compression_type(type == 3 ? 2 : 3);
    EXPECT_EQ(kIo, DecodeWritePayload(bad, payload, &plain));
  }
  // An uncompressed block that runs past its page end.
  fs::WriteFileRequest req;
  // The page has 192 bytes left at 8000, so 300 bytes run 108 past its end.
  req.set_offset(8000);
  req.set_count(300);
  std::string bytes = MakeData(300, 3);
  auto* b = req.add_block_info();
  b->set_len(300);
  b->set_compressed(false);
  b->set_crc(ChecksumAt(bytes.data(), 300, 8000));
  std::string plain;
  EXPECT_EQ(kInval, DecodeWritePayload(req, bytes, &plain));
  // 7892 + 300 = 8192, so the block now ends exactly at the page end. Both offsets are multiples
  // of 4 and share lane 0, which leaves the page boundary as the only difference.
  req.set_offset(7892);
  b->set_crc(ChecksumAt(bytes.data(), 300, 7892));
  EXPECT_EQ(kOk, DecodeWritePayload(req, bytes, &plain));
}

TEST(BlockCodecTest, ReadRepliesOneBlockPerPageCompressedOnlyWithinTheReadersTypes) {
  std::string data = MakeData(2 * kBlockSize + 10, 4);
  struct Case {
    uint64_t offset;
    bool compress;
    uint32_t type;
    uint32_t max_type;
    int blocks;
    int compressed;
  } cases[] = {
      {0, true, 2, 3, 3, 2},    // two whole pages compressed, a tail
      {100, true, 2, 3, 3, 1},  // head, one whole page, tail
      {0, true, 3, 1, 3, 0},    // zlib but the reader knows LZF only
      {0, false, 2, 3, 3, 0},
  };
  for (const auto& c : cases) {
    // At offset 0 the 16394 bytes split into 8192, 8192 and 10. At offset 100 the last 10 are
    // dropped, and 16384 bytes split into 8092, 8192 and 100.
    std::string d = data.substr(0, c.offset == 0 ? data.size() : data.size() - 10);
    ReadEncoding enc;
    enc.compress = c.compress;
    enc.compression_type = c.type;
    enc.max_type = c.max_type;
    fs::ReadFileResponse resp;
    std::string payload, back;
    EncodeReadPayload(d, c.offset, enc, &resp, &payload);
    EXPECT_EQ(c.blocks, resp.block_info_size()) << c.offset;
    int n = 0;
    for (const auto& b : resp.block_info()) n += b.compressed();
    EXPECT_EQ(c.compressed, n) << c.offset;
    ASSERT_EQ(kOk, DecodeReadPayload(resp, c.offset, payload, &back));
    EXPECT_TRUE(back == d);
    // Taking the bytes gives the same reply.
    std::string taken = d, takenPayload = "stale";
    fs::ReadFileResponse takenResp;
    // The payload starts out as "stale" to show that old content is replaced and does not end up
    // in the reply.
    EncodeReadPayloadFrom(&taken, c.offset, enc, &takenResp, &takenPayload);
    EXPECT_EQ(resp.SerializePartialAsString(), takenResp.SerializePartialAsString()) << c.offset;
    EXPECT_TRUE(takenPayload == payload) << c.offset;
  }
  // The first block of an unaligned read starts at the read offset's lane.
  ReadEncoding plain;
  fs::ReadFileResponse resp;
  std::string payload;
  // 8193 is one byte into the second page, so the sum is that of "abc" in lane 1.
  EncodeReadPayload("abc", 8193, plain, &resp, &payload);
  ASSERT_EQ(1, resp.block_info_size());
  EXPECT_EQ(0x63626100u, resp.block_info(0).crc());
}

}  // namespace
}  // namespace minicluster
}  // namespace vorn
