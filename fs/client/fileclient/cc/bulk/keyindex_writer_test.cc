/*
 * Checks the key index builder byte for byte and by round trip: rows go through BlockBuilder or
 * TableBuilder into VecWriter buffers, Flat joins the chunks into one string, and ReadBlock
 * decodes it without the production code's help. Decoding independently matters because a writer
 * and a reader that share a mistake would still agree. Small cases compare exact hex, while larger
 * ones compare decoded entries, offsets and block sizes. The later tests cover the order in which
 * TableWriter hands out regions, the varint helpers and VecWriter's own chunking.
 */
#include "fs/client/fileclient/cc/bulk/keyindex_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "testing/minicluster/key_index.h"
#include "testing/testutil/wire_test_util.h"

namespace vorn {
namespace fs {
namespace {

using wiretest::Hex;
using wiretest::Unhex;

std::string Flat(const VecWriter& w) {
  std::string s;
  for (int i = 0; i < w.Count(); i++) {
    s.append(static_cast<const char*>(w.Iovecs()[i].iov_base), w.Iovecs()[i].iov_len);
  }
  return s;
}

std::string Flat(const struct iovec* iov, uint32_t n) {
  std::string s;
  for (uint32_t i = 0; i < n; i++)
    s.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
  return s;
}

// --- An independent reader of blocks, written from the byte layout alone.

uint32_t Le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(s.at(at + i));
  return v;
}

uint32_t Varint(const std::string& s, size_t* at) {
  uint32_t v = 0;
  // The low seven bits come first and a set top bit means more follow: 80 01 gives 0 + (1 << 7) =
  // 128. A 32-bit value needs at most five bytes, hence the last allowed shift of 28.
  for (int shift = 0;; shift += 7) {
    EXPECT_LE(shift, 28);
    uint8_t b = static_cast<uint8_t>(s.at((*at)++));
    v |= static_cast<uint32_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
  }
}

// A decoded block. entryOffsets and sharedLengths run parallel to entries, so a test can check
// that a stored restart is the offset of the right entry and that this entry shares nothing.
struct Block {
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<uint32_t> restarts;       // as stored
  std::vector<uint32_t> entryOffsets;   // where each entry began
  std::vector<uint32_t> sharedLengths;  // each entry's shared count
};

Block ReadBlock(const std::string& b) {
  Block out;
  // The block is read from its tail: the last four bytes hold the restart count, and that many
  // four-byte offsets sit just before it. A 32-byte block with one restart therefore has its
  // entries in bytes 0 to 23.
  const uint32_t n = Le32(b, b.size() - 4);
  const size_t restartsAt = b.size() - 4 - 4 * static_cast<size_t>(n);
  for (uint32_t i = 0; i < n; i++) out.restarts.push_back(Le32(b, restartsAt + 4 * i));
  size_t at = 0;
  std::string key;
  while (at < restartsAt) {
    out.entryOffsets.push_back(static_cast<uint32_t>(at));
    uint32_t shared = Varint(b, &at);
    uint32_t nonShared = Varint(b, &at);
    uint32_t vlen = Varint(b, &at);
    EXPECT_LE(shared, key.size());
    // Keys are rebuilt from the previous one, so key has to carry over between rounds: after
    // "apple", shared 4 plus the suffix "y" gives "apply".
    key = key.substr(0, shared) + b.substr(at, nonShared);
    at += nonShared;
    out.entries.emplace_back(key, b.substr(at, vlen));
    at += vlen;
    out.sharedLengths.push_back(shared);
  }
  EXPECT_EQ(at, restartsAt);
  return out;
}

TEST(KeyIndexWriterTest, BlockBytesWithPrefixCompression) {
  VecWriter w;
  BlockBuilder b;
  b.Reset(&w);
  b.Add("apple", "1", 1);
  b.Add("apply", "22", 2);
  b.Add("banana", "", 0);
  BlockHandle h;
  b.Finish(&h);
  // Each entry is shared length, new key length, value length, then the new key bytes and the
  // value. "apply" shares "appl" with "apple", so it stores 04 01 02, "y" and "22"; "banana"
  // shares nothing. The tail is one restart offset, 0, and the count 1.
  EXPECT_EQ(Hex(Flat(w)), Hex(Unhex("00 05 01 61 70 70 6C 65 31"
                                    " 04 01 02 79 32 32"
                                    " 00 06 00 62 61 6E 61 6E 61"
                                    " 00 00 00 00 01 00 00 00")));
  EXPECT_EQ(h.offset, 0u);
  EXPECT_EQ(h.size, w.CurrentOffset());
}

TEST(KeyIndexWriterTest, EveryFifthEntryIsARestartPoint) {
  // The counts sit around the interval: with an interval of five, 5 keys need one restart, 6 need
  // a second at entry 5, and 11 a third at entry 10.
  for (int keys : {5, 6, 11}) {
    SCOPED_TRACE(keys);
    VecWriter w;
    BlockBuilder b;
    b.Reset(&w);
    for (int i = 0; i < keys; i++)
      b.Add("key" + std::string(1, static_cast<char>('a' + i)), "v", 1);
    b.Finish(nullptr);
    Block r = ReadBlock(Flat(w));
    ASSERT_EQ(r.entries.size(), static_cast<size_t>(keys));
    std::vector<uint32_t> expect;
    for (int i = 0; i < keys; i += kBlockRestartInterval) {
      expect.push_back(r.entryOffsets[i]);
      EXPECT_EQ(r.sharedLengths[i], 0u) << i;
    }
    EXPECT_EQ(r.restarts, expect);
    // Entries between restarts share "key".
    EXPECT_EQ(r.sharedLengths[1], 3u);
  }
}

TEST(KeyIndexWriterTest, RestartOffsetsMoveToTheHeapPastSixteen) {
  // Capacity starts at 16 and grows by 16 when the next restart doesn't fit, so 17 needs 32 and 33
  // needs 48.
  struct Row {
    int restarts;
    uint32_t capacity;
    bool heap;
  } rows[] = {{16, 16, false}, {17, 32, true}, {32, 32, true}, {33, 48, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.restarts);
    VecWriter w;
    BlockBuilder b;
    b.Reset(&w);
    // The fewest entries that produce this many restarts: full intervals for all but the last
    // restart, then one entry to open it.
    const int entries = (row.restarts - 1) * kBlockRestartInterval + 1;
    char key[16];
    for (int i = 0; i < entries; i++) {
      snprintf(key, sizeof(key), "k%06d", i);
      b.Add(key, "", 0);
    }
    EXPECT_EQ(b.RestartCount(), static_cast<uint32_t>(row.restarts));
    EXPECT_EQ(b.RestartCapacity(), row.capacity);
    EXPECT_EQ(b.RestartsOnHeap(), row.heap);
    b.Finish(nullptr);
    EXPECT_FALSE(b.RestartsOnHeap());
    Block r = ReadBlock(Flat(w));
    ASSERT_EQ(r.restarts.size(), static_cast<size_t>(row.restarts));
    for (int i = 0; i < row.restarts; i++) {
      EXPECT_EQ(r.restarts[i], r.entryOffsets[i * kBlockRestartInterval]);
    }
  }
}

TEST(KeyIndexWriterTest, KeyShortening) {
  // A separator must be at least start and below limit. The first differing byte is raised by one
  // and the rest cut, provided the raised byte stays below limit's; otherwise start is kept. For
  // "abcd" and "abzz", c becomes d, giving "abd".
  struct Row {
    std::string start, limit, separator;
  } seps[] = {
      {"abcd", "abzz", "abd"},         {"abcd", "abde", "abcd"},  // c + 1 is not below d
      {"abc", "abcd", "abc"},                                     // a prefix
      {"ab\xff", "ac", "ab\xff"},                                 // differs at b: b + 1 == c
      {"a\xff\x01", "b", "a\xff\x01"}, {"\x01", "\x05", "\x02"},
  };
  for (const Row& r : seps) {
    std::string s = r.start;
    FindShortestSeparator(&s, r.limit);
    EXPECT_EQ(Hex(s), Hex(r.separator)) << Hex(r.start) << " / " << Hex(r.limit);
  }
  // The successor raises the first byte that isn't 0xff and drops what follows, so "abc" becomes
  // "b". A key made of 0xff bytes alone, or an empty key, has no such byte and stays as it is.
  struct Succ {
    std::string key, successor;
  } succ[] = {
      {"\xff\xff\x41", "\xff\xff\x42"},
      {"abc", "b"},
      {"\xff\xff", "\xff\xff"},
      {"", ""},
  };
  for (const Succ& r : succ) {
    std::string s = r.key;
    FindShortSuccessor(&s);
    EXPECT_EQ(Hex(s), Hex(r.successor)) << Hex(r.key);
  }
}

TEST(KeyIndexWriterTest, SingleRowKeyIndex) {
  TableBuilder t;
  t.Add("row1", "entry", 5);
  const uint64_t k = t.Finish();
  const std::string index = Flat(t.IndexBuffer());
  const std::string data = Flat(t.DataBuffer());
  // Twelve bytes of entry (3 lengths, 4 key, 5 value) and eight of trailer make the 20 (0x14) that
  // the index handle records.
  const std::string block = Unhex("00 04 05 72 6F 77 31 65 6E 74 72 79 00 00 00 00 01 00 00 00");
  EXPECT_EQ(Hex(data), Hex(block + Unhex("00 00 00 00 01 00 00 00")));
  // One index entry: the successor of the row key, then the handle {0, 20}.
  EXPECT_EQ(Hex(index), Hex(Unhex("00 01 08 73 00 00 00 00 14 00 00 00"
                                  " 00 00 00 00 01 00 00 00")));
  EXPECT_EQ(k, t.IndexSize() + block.size() + kEmptyBlockTrailerBytes);
  EXPECT_EQ(t.NumEntries(), 1);
}

TEST(KeyIndexWriterTest, DataBlockOfLargeEntriesClosesAtTheTenth) {
  TableBuilder t;
  std::string value(1000, 'v');
  char key[16];
  for (int i = 0; i < 25; i++) {
    snprintf(key, sizeof(key), "k%03d", i);
    t.Add(key, value.data(), static_cast<uint32_t>(value.size()));
  }
  t.Finish();
  const Block index = ReadBlock(Flat(t.IndexBuffer()));
  ASSERT_EQ(index.entries.size(), 3u);
  const std::string data = Flat(t.DataBuffer());
  std::vector<size_t> sizes;
  for (const auto& e : index.entries) {
    BlockHandle h;
    ASSERT_TRUE(h.DecodeFrom(e.second.data(), e.second.size()));
    // Handle offsets count from the start of the data buffer, not of the whole key index, so they
    // apply to data directly.
    sizes.push_back(ReadBlock(data.substr(h.offset, h.size)).entries.size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{10, 10, 5}));
}

// Random sorted keys through the builder, read back by the reader above:
// every key and value in order, each block's keys bounded by its separator,
// and the empty block at the end; then by the table side's reader.
TEST(KeyIndexWriterTest, RandomKeysReadBack) {
  std::mt19937 rnd(11121);
  std::map<std::string, std::string> rows;
  while (rows.size() < 10000) {
    std::string k(1 + rnd() % 24, '\0');
    // Forcing 0xff about a quarter of the time exercises the bytes that key shortening can't
    // raise.
    for (char& c : k) c = static_cast<char>(rnd() % 4 == 0 ? 0xff : rnd());
    std::string v(rnd() % 60, '\0');
    for (char& c : v) c = static_cast<char>(rnd());
    rows[k] = v;
  }
  TableBuilder t;
  for (const auto& r : rows)
    t.Add(r.first, r.second.data(), static_cast<uint32_t>(r.second.size()));
  const uint64_t k = t.Finish();
  const std::string index = Flat(t.IndexBuffer());
  const std::string data = Flat(t.DataBuffer());
  ASSERT_EQ(k, index.size() + data.size());
  EXPECT_EQ(Hex(data.substr(data.size() - 8)), "00 00 00 00 01 00 00 00");

  const Block idx = ReadBlock(index);
  ASSERT_GT(idx.entries.size(), 1u);
  auto want = rows.begin();
  uint32_t nextOffset = 0;
  std::string prevSeparator;
  for (size_t j = 0; j < idx.entries.size(); j++) {
    BlockHandle h;
    ASSERT_TRUE(h.DecodeFrom(idx.entries[j].second.data(), idx.entries[j].second.size()));
    ASSERT_EQ(h.offset, nextOffset);  // back to back
    ASSERT_GT(h.size, 0u);
    nextOffset = h.offset + h.size;
    const Block b = ReadBlock(data.substr(h.offset, h.size));
    for (const auto& e : b.entries) {
      ASSERT_NE(want, rows.end());
      ASSERT_EQ(e.first, want->first);
      ASSERT_EQ(e.second, want->second);
      // The separator is an upper bound for its own block and a strict lower bound for the next,
      // so a lookup can pick one block from the index alone.
      ASSERT_LE(e.first, idx.entries[j].first);
      if (j > 0) {
        ASSERT_GT(e.first, prevSeparator);
      }
      ++want;
    }
    prevSeparator = idx.entries[j].first;
  }
  EXPECT_EQ(want, rows.end());
  EXPECT_EQ(nextOffset + kEmptyBlockTrailerBytes, data.size());

  // The table side reads key indexes with a reader of its own (the mini
  // cluster's, written from the block format alone): every row must come
  // back from it whole and in order too.
  const std::string whole = index + data;
  std::vector<minicluster::BlockEntry> back;
  ASSERT_TRUE(minicluster::ReadKeyIndex(reinterpret_cast<const uint8_t*>(whole.data()),
                                        whole.size(), t.IndexSize(), &back));
  ASSERT_EQ(back.size(), rows.size());
  want = rows.begin();
  for (const auto& e : back) {
    ASSERT_EQ(e.key, want->first);
    ASSERT_EQ(e.value, want->second);
    ++want;
  }
}

TEST(KeyIndexWriterTest, EmptyIndexIsTwoEmptyBlocks) {
  TableBuilder t;
  EXPECT_EQ(t.Finish(), 16u);
  EXPECT_EQ(Hex(Flat(t.IndexBuffer())), "00 00 00 00 01 00 00 00");
  EXPECT_EQ(Hex(Flat(t.DataBuffer())), "00 00 00 00 01 00 00 00");
}

TEST(KeyIndexWriterTest, WriterHandsOutIndexThenDataRegions) {
  TableBuilder t;
  std::string value(500, 'x');
  for (int i = 0; i < 100; i++) {
    char key[16];
    snprintf(key, sizeof(key), "r%05d", i);
    t.Add(key, value.data(), static_cast<uint32_t>(value.size()));
  }
  t.Finish();
  ASSERT_GT(t.DataBuffer().Count(), 1);  // data spread over several chunks
  FidMsg fid;
  fid.set_cid(2050);
  fid.set_cinum(33);
  fid.set_uniq(4);
  BlockHandle indexHandle;
  // The writer reads from t and fills indexHandle during Next, so both must outlive it; 12 is the
  // offset at which the index begins.
  TableWriter w(&t, fid, 12, &indexHandle);
  SpillRegion r;
  w.Next(&r);
  EXPECT_EQ(r.offset, 12u);
  EXPECT_EQ(r.length, t.IndexSize());
  EXPECT_EQ(r.flags, SpillRegion::kPlain);
  EXPECT_EQ(Flat(r.iov, r.iovCount), Flat(t.IndexBuffer()));
  EXPECT_EQ(indexHandle.offset, 12u);
  EXPECT_EQ(indexHandle.size, t.IndexSize());
  // Asking again after the done flag must return the same data region and not advance.
  for (int repeat = 0; repeat < 2; repeat++) {
    w.Next(&r);
    EXPECT_EQ(r.offset, 12 + t.IndexSize());
    EXPECT_EQ(r.length, t.DataSize());
    EXPECT_EQ(r.flags, SpillRegion::kPlain | SpillRegion::kDone);
    EXPECT_EQ(Flat(r.iov, r.iovCount), Flat(t.DataBuffer()));
  }
  EXPECT_STREQ(TableWriter::StateName(0), "StateGetIndexBlock");
  EXPECT_STREQ(TableWriter::StateName(1), "StateGetDataBlock");
  EXPECT_STREQ(TableWriter::StateName(2), "Invalid");
}

TEST(KeyIndexWriterTest, VarintsReadBackAndBadOnesAreRefused) {
  struct Row {
    std::string hex;
    bool ok;
    uint32_t value;
    size_t used;
  } rows[] = {
      {"00", true, 0, 1},
      {"7F", true, 127, 1},
      {"80 01", true, 128, 2},
      {"FF FF FF FF 0F", true, 0xFFFFFFFF, 5},
      {"FF FF FF FF FF 01", false, 0, 0},  // a sixth byte
      {"80", false, 0, 0},                 // cut short
      {"", false, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.hex);
    const std::string b = Unhex(r.hex);
    // A vector holds no terminating zero after its bytes, unlike a string, where reading one byte
    // too far after 80 would find a 0 and look like a valid end.
    std::vector<char> exact(b.begin(), b.end());
    uint32_t v = 7;
    const char* end = GetVarint32(exact.data(), exact.data() + exact.size(), &v);
    if (!r.ok) {
      EXPECT_EQ(end, nullptr);
      continue;
    }
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(v, r.value);
    EXPECT_EQ(static_cast<size_t>(end - exact.data()), r.used);
    std::string again;
    PutVarint32(&again, r.value);
    EXPECT_EQ(Hex(again), Hex(b));
  }
  BlockHandle h;
  EXPECT_FALSE(h.DecodeFrom("1234567", 7));
}

TEST(VecWriterTest, AppendsAcrossChunksAndGrowsItsVectorArray) {
  VecWriter w(16);
  EXPECT_EQ(w.CurrentOffset(), 0u);
  EXPECT_EQ(w.Count(), 0);
  std::string all;
  std::mt19937 rnd(8);
  // Pieces of 0 to 39 bytes cover empty appends and ones spanning several chunks. The loop ends
  // with 1120 to 1158 bytes, which is 70 to 73 chunks and so within a capacity of 128.
  while (all.size() < 16 * 70) {
    std::string piece(rnd() % 40, '\0');
    for (char& c : piece) c = static_cast<char>(rnd());
    w.Append(piece.data(), piece.size());
    all += piece;
    ASSERT_EQ(w.CurrentOffset(), all.size());
  }
  EXPECT_EQ(Flat(w), all);
  EXPECT_EQ(w.Count(), static_cast<int>((all.size() + 15) / 16));
  EXPECT_EQ(w.Capacity(), 128);
  for (int i = 0; i + 1 < w.Count(); i++) EXPECT_EQ(w.Iovecs()[i].iov_len, 16u);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
