#include "fs/client/fileclient/cc/bulk/spill_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <random>
#include "fs/client/fileclient/cc/bulk/spill_testutil.h"
#include "fs/common/errors.h"
#include "fs/proto/murmur_hash.h"
#include "fs/proto/spill_bloom.h"
#include "fs/proto/spill_map_entry.h"

#include "testing/minicluster/key_index.h"
#include "testing/minicluster/spill_reader.h"

namespace vorn {
namespace fs {
namespace {

using spilltest::RunWriter;
using spilltest::TestSchema;
using spilltest::WrittenRegion;

KeyBuf K(const std::string& s) { return KeyBuf(s.data(), s.size()); }

FidMsg Fid(uint32_t cid, uint32_t cinum, uint32_t uniq) {
  FidMsg f;
  f.set_cid(cid);
  f.set_cinum(cinum);
  f.set_uniq(uniq);
  return f;
}

std::string Hex(const std::string& s, size_t from, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (size_t i = from; i < from + n; i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// A spill and its time ranges, built the way the bulk loader fills them.
struct Built {
  TestSchema schema;
  std::unique_ptr<Spill> spill;
  FamilyInfoBuilder info;

  void Make() {
    spill.reset(
        new Spill(schema.Ids().data(), static_cast<int>(schema.Ids().size()), &schema, true));
    info.Init(schema.Ids().data(), static_cast<int>(schema.Ids().size()));
  }
  void Row(const std::string& key, const std::vector<std::pair<uint32_t, std::string>>& vals,
           int64_t ts = 100) {
    spill->BeginRow(K(key));
    for (const auto& v : vals) {
      spill->AddFamilyValue(v.first, K(v.second));
      info.Widen(static_cast<int32_t>(v.first), ts, ts + 1);
    }
    spill->EndRow(0);
  }
};

struct Written {
  std::string file;
  std::vector<WrittenRegion> regions;
  SpillMapEntry entry;
  uint32_t stored = 0;
};

int Write(Built* b, bool incremental, SpillWriter* w, Written* out) {
  bool create = false;
  w->Init(b->spill.get(), true, nullptr, 0, nullptr, 0, 0, &b->info, false, false, incremental,
          &create);
  EXPECT_TRUE(create);
  w->UpdateSpillFid(Fid(2049, 77, 5));
  int rc = RunWriter(w, &out->file, &out->regions);
  if (rc != 0) return rc;
  out->entry = w->GetSpillMapEntry();
  out->stored = w->StoredEntrySize();
  w->Cleanup();
  return 0;
}

// A one-row full-load spill whose value is inline: the whole file layout
// checked against the byte format.
TEST(SpillWriter, OneInlineRowOfAFullLoad) {
  Built b;
  b.schema.Add(1, false);
  b.Make();
  b.Row("k", {{1, "0123456789"}}, 5000);
  SpillWriter w;
  Written out;
  ASSERT_EQ(Write(&b, false, &w, &out), 0);

  // Key index of one row: data block 3 + 1 + 26 bytes of entry, restart
  // array and count (38); index block "l" -> (0, 38) and its restarts (20);
  // the empty trailer block (8).
  const uint32_t K = 66;
  ASSERT_EQ(w.KeyIndexLength(), K);
  // The header: magic, K, spill id 0, S, 0.
  const uint32_t S = out.stored;
  ASSERT_GT(S, 0u);
  char hdr[64];
  snprintf(hdr, sizeof(hdr), "53 50 49 4C 42 00 00 00 00 %02X %02X 00", S & 0xFF, S >> 8);
  EXPECT_EQ(Hex(out.file, 0, 12), hdr);

  // The stored entry, as the table side expects it.
  SpillMapEntry want;
  *want.mutable_spillfid() = Fid(2049, 77, 5);
  want.set_bloom_bits_per_key(8000);
  want.set_ldbidxlength(20);
  want.set_index_offset(12);
  want.set_index_length(K);
  SpillMapEntry::FamilyEntry* f = want.add_families();
  f->set_family_id(1);
  f->mutable_time_range()->set_mints(5000);
  f->mutable_time_range()->set_maxts(5001);
  want.set_fmtversion(2);
  EXPECT_EQ(out.file.substr(12 + K, S), want.SerializeAsString());
  // Nothing is written behind the stored entry: no family data, no bloom.
  EXPECT_EQ(out.file.size(), 12 + K + S);

  // The finished entry adds usage and the 1000-byte bloom array.
  EXPECT_EQ(out.entry.space_usage().num_rows(), 1);
  EXPECT_EQ(out.entry.space_usage().num_logical_blocks(), 1);
  EXPECT_EQ(out.entry.space_usage().int64_1(), 0);
  EXPECT_TRUE(out.entry.space_usage().has_int64_4());
  ASSERT_EQ(out.entry.bloom().size(), 1000u);
  EXPECT_EQ(w.ProbeCount(), 30);
  // Exactly the key's probes are set.
  std::vector<bool> bits(8000, false);
  uint64_t h = MurmurHash64A("k", 1, kSpillBloomSeed);
  unsigned char le[8];
  for (int i = 0; i < 8; i++) le[i] = static_cast<unsigned char>(h >> (8 * i));
  uint64_t delta = MurmurHash64A(le, 8, kSpillBloomSeed);
  for (int p = 0; p < 30; p++, h += delta) bits[h % 8000] = true;
  for (int j = 0; j < 8000; j++) {
    bool set = (static_cast<unsigned char>(out.entry.bloom()[j / 8]) >> (j % 8)) & 1;
    ASSERT_EQ(set, bits[j]) << "bit " << j;
  }

  // The key index reads back through the table side's own reader.
  std::vector<minicluster::BlockEntry> rows;
  ASSERT_TRUE(minicluster::ReadKeyIndex(reinterpret_cast<const uint8_t*>(out.file.data()) + 12, K,
                                        20, &rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].key, "k");
  EXPECT_EQ(Hex(rows[0].value, 0, 4), "01 28 00 00");

  // Regions: a flush with no family data, header, index block, data
  // blocks, the key index's end, the entry, a flush, done.
  std::vector<std::pair<uint64_t, uint32_t>> where;
  std::vector<uint8_t> flags;
  for (const WrittenRegion& r : out.regions) {
    where.push_back({r.offset, r.length});
    flags.push_back(r.flags);
  }
  std::vector<std::pair<uint64_t, uint32_t>> wantWhere = {{0, 0}, {0, 12},     {12, 20}, {32, 46},
                                                          {0, 0}, {12 + K, S}, {0, 0},   {0, 0}};
  EXPECT_EQ(where, wantWhere);
  std::vector<uint8_t> wantFlags = {4, 2, 2, 2, 2, 2, 4, 8};
  EXPECT_EQ(flags, wantFlags);
}

// Family areas: uncompressed ones follow each other, a compressed one
// starts and ends on 64 KiB, an inline-only family has an entry without an
// area.
TEST(SpillWriter, FamilyAreasAndAlignment) {
  Built b;
  b.schema.Add(1, false);      // 100 bytes in its stream
  b.schema.Add(2, false, 31);  // "none" is not compressed: 50 bytes
  b.schema.Add(3, false, 2);   // compressed: 10 bytes (forced out by staging)
  b.schema.Add(4, true);       // in memory, inline only
  b.Make();
  b.Row("a",
        {{4, std::string(151, 'i')},
         {1, std::string(100, 'x')},
         {2, std::string(50, 'y')},
         {3, std::string(10, 'z')}},
        7);
  SpillWriter w;
  Written out;
  ASSERT_EQ(Write(&b, false, &w, &out), 0);
  EXPECT_EQ(w.FamilyDataStart(), 524288u);
  ASSERT_GE(out.regions.size(), 4u);
  struct Want {
    uint64_t off;
    uint32_t len, pad;
    uint8_t flags, ctype;
  } want[] = {{524288, 100, 0, 2, 0}, {524388, 50, 0, 2, 0}, {589824, 10, 65526, 1, 2}};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out.regions[i].offset, want[i].off);
    EXPECT_EQ(out.regions[i].length, want[i].len);
    EXPECT_EQ(out.regions[i].pad, want[i].pad);
    EXPECT_EQ(out.regions[i].flags, want[i].flags);
    EXPECT_EQ(out.regions[i].compressionType, want[i].ctype);
  }
  EXPECT_EQ(out.regions[3].flags, SpillRegion::kFlush);
  EXPECT_EQ(out.file.substr(589824, 10), std::string(10, 'z'));
  ASSERT_EQ(out.entry.families_size(), 4);
  EXPECT_EQ(out.entry.families(0).offset(), 524288u);
  EXPECT_EQ(out.entry.families(1).offset(), 524388u);
  EXPECT_EQ(out.entry.families(2).offset(), 589824u);
  EXPECT_EQ(out.entry.families(2).length(), 10u);
  const SpillMapEntry::FamilyEntry& inl = out.entry.families(3);
  EXPECT_EQ(inl.family_id(), 4);
  EXPECT_FALSE(inl.has_offset());
  EXPECT_FALSE(inl.has_length());
  EXPECT_EQ(inl.time_range().mints(), 7);
  EXPECT_EQ(inl.time_range().maxts(), 8);
  // Blocks: 100 + 50 bytes at 512 KiB (1), 10 at 576 KiB (1), header,
  // index and entry (1).
  EXPECT_EQ(out.entry.space_usage().num_logical_blocks(), 3);
}

// An incremental spill keeps its bloom filter behind the stored entry,
// whose fid names the tablet's own container.
TEST(SpillWriter, IncrementalSpillKeepsTheBloomInTheFile) {
  Built b;
  b.schema.Add(1, false);
  b.Make();
  for (int i = 0; i < 100; i++) b.Row("row" + std::to_string(1000 + i), {{1, "v"}});
  SpillWriter w;
  Written out;
  ASSERT_EQ(Write(&b, true, &w, &out), 0);
  EXPECT_EQ(w.BitsPerKey(), 7u);
  EXPECT_EQ(w.ProbeCount(), 4);
  EXPECT_EQ(w.BloomBytes(), 1000u);
  const uint32_t K = w.KeyIndexLength(), S = out.stored;
  SpillMapEntry stored;
  ASSERT_TRUE(stored.ParseFromString(out.file.substr(12 + K, S)));
  EXPECT_EQ(stored.spillfid().cid(), kOwnContainerCid);
  EXPECT_EQ(stored.spillfid().cinum(), 77u);
  EXPECT_EQ(stored.end_offset(), static_cast<int32_t>(12 + K + S));
  EXPECT_EQ(stored.bloom_size(), 1000u);
  EXPECT_FALSE(stored.has_bloom());
  EXPECT_FALSE(stored.has_space_usage());
  ASSERT_EQ(out.file.size(), 12 + K + S + 1000);
  std::string bloom = out.file.substr(12 + K + S);
  BloomFilterBuilder check(reinterpret_cast<unsigned char*>(&bloom[0]), 1000, 4);
  for (int i = 0; i < 100; i++) {
    std::string k = "row" + std::to_string(1000 + i);
    EXPECT_TRUE(check.KeyMayMatch(k.data(), k.size()));
  }
  // The bloom region carries the flush; the entry's copy is its first
  // 1000 bytes.
  EXPECT_EQ(out.regions[out.regions.size() - 2].flags, SpillRegion::kPlain | SpillRegion::kFlush);
  EXPECT_EQ(out.entry.bloom(), bloom);
}

TEST(SpillWriter, BloomSizesAndProbes) {
  struct Case {
    bool incremental;
    int rows;
    uint32_t bitsPerKey, bytes;
    int probes;
  } cases[] = {
      {true, 100, 7, 1000, 4},
      {false, 1, 8000, 1000, 30},
      {false, 10000, 0, 1000, 1},
      {true, 10000, 7, 8750, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    Built b;
    b.schema.Add(1, false);
    b.Make();
    char key[16];
    for (int i = 0; i < c.rows; i++) {
      snprintf(key, sizeof(key), "%08d", i);
      b.Row(key, {{1, "v"}});
    }
    SpillWriter w;
    bool create;
    w.Init(b.spill.get(), true, nullptr, 0, nullptr, 0, 0, &b.info, false, false, c.incremental,
           &create);
    EXPECT_EQ(w.BitsPerKey(), c.bitsPerKey);
    EXPECT_EQ(w.BloomBytes(), c.bytes);
    EXPECT_EQ(w.ProbeCount(), c.probes);
    w.Cleanup();
  }
}

// A key index that fills the reserved area moves the family data to the
// next 64 KiB boundary above header, index and entry room.
TEST(SpillWriter, LargeKeyIndexMovesTheFamilyData) {
  Built b;
  b.schema.Add(1, false);
  b.Make();
  for (int i = 0; i < 2600; i++) {
    char key[16];
    snprintf(key, sizeof(key), "%08d", i);
    b.Row(std::string(key) + std::string(192, 'k'), {{1, std::string(40, 'd')}});
  }
  SpillWriter w;
  Written out;
  ASSERT_EQ(Write(&b, false, &w, &out), 0);
  const uint64_t used = 12 + uint64_t{w.KeyIndexLength()} + 2016;
  ASSERT_GT(used, 524288u);
  EXPECT_EQ(w.FamilyDataStart(), (used + 65535) / 65536 * 65536);
  EXPECT_EQ(out.regions[0].offset, w.FamilyDataStart());
  EXPECT_EQ(out.entry.families(0).offset(), w.FamilyDataStart());
  EXPECT_EQ(out.entry.families(0).length(), 2600u * 40);
}

// A table of 64 families with stream data in one spill describes more than
// the stored entry's 2016 bytes: the writer refuses the spill, it does not
// end the process.
TEST(SpillWriter, OversizedStoredEntryIsAnError) {
  Built b;
  for (uint32_t id = 1000000; id < 1000064; id++) b.schema.Add(id, false);
  b.Make();
  std::vector<std::pair<uint32_t, std::string>> vals;
  for (uint32_t id : b.schema.Ids()) vals.push_back({id, std::string(40, 'v')});
  b.spill->BeginRow(K("r"));
  for (const auto& v : vals) {
    b.spill->AddFamilyValue(v.first, K(v.second));
    b.info.Widen(static_cast<int32_t>(v.first), INT64_MIN + 1, INT64_MAX - 1);
  }
  b.spill->EndRow(0);
  SpillWriter w;
  Written out;
  EXPECT_EQ(Write(&b, false, &w, &out), ErrTooBig);
}

// Random spills, written as the bulk loader asks, read back through the
// table side's own reader: every row, every value, the areas, the stored
// and the sent entry, the bloom bits.
struct RandomCase {
  int rows;
  int families;
  bool incremental;
  int maxValue;  // value lengths 1..maxValue
};

void MakeRandom(
    const RandomCase& c, uint32_t seed, Built* b,
    std::vector<std::pair<std::string, std::vector<std::pair<uint32_t, std::string>>>>* rows) {
  std::mt19937 rng(seed);
  for (int f = 0; f < c.families; f++) {
    int kind = static_cast<int>(rng() % 4);  // plain, in memory, compressed, "none"
    b->schema.Add(static_cast<uint32_t>(f * 7 + 1), kind == 1, kind == 2 ? 2 : kind == 3 ? 31 : -1);
  }
  b->Make();
  for (int r = 0; r < c.rows; r++) {
    char key[32];
    snprintf(key, sizeof(key), "k%07d%.*s", r * 2 + 1, static_cast<int>(rng() % 12),
             "abcdefghijkl");
    std::vector<std::pair<uint32_t, std::string>> vals;
    for (int f = 0; f < c.families; f++) {
      if (c.families > 4 && rng() % 3 != 0) continue;
      size_t len = 1 + rng() % static_cast<uint32_t>(rng() % 5 == 0 ? c.maxValue : 40);
      std::string v(len, '\0');
      for (char& ch : v) ch = static_cast<char>(rng());
      vals.push_back({b->schema.Ids()[f], v});
    }
    if (vals.empty()) vals.push_back({b->schema.Ids()[0], "x"});
    int64_t ts = static_cast<int64_t>(rng() % 100000);
    b->Row(key, vals, ts);
    rows->push_back({key, vals});
  }
}

TEST(SpillWriter, RandomSpillsReadBackThroughTheTableSidesReader) {
  const RandomCase cases[] = {
      {1, 1, false, 10},    {1, 64, true, 300},   {37, 3, false, 200},   {500, 8, true, 2000},
      {2000, 2, false, 90}, {10000, 5, true, 64}, {10000, 1, false, 33}, {300, 64, false, 50},
  };
  uint32_t seed = 7;
  for (const RandomCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, " << c.families << " families, "
                                    << (c.incremental ? "incremental" : "full"));
    Built b;
    std::vector<std::pair<std::string, std::vector<std::pair<uint32_t, std::string>>>> rows;
    MakeRandom(c, seed++, &b, &rows);
    SpillWriter w;
    Written out;
    ASSERT_EQ(Write(&b, c.incremental, &w, &out), 0);
    ImportSegment seg;
    FillImportSegment(out.entry, out.stored, b.spill->FirstRow()->key, b.spill->LastRow()->key,
                      out.entry.space_usage().num_logical_blocks(), true, &seg);
    minicluster::SpillImport how;
    how.bucket = c.incremental;
    how.sent = c.incremental ? nullptr : &seg.spill_map_entry();
    how.compressed = [&b](int32_t id) {
      const SchemaFamily* f = b.schema.GetSchemaFamily(static_cast<uint32_t>(id));
      return f->has_compression() && f->compression() != CompressNone;
    };
    minicluster::SpillContents got;
    ASSERT_EQ(minicluster::ReadSpill(reinterpret_cast<const uint8_t*>(out.file.data()),
                                     out.file.size(), how, &got),
              "");
    ASSERT_EQ(got.rows.size(), rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
      ASSERT_EQ(got.rows[i].key, rows[i].first);
      ASSERT_EQ(got.rows[i].values.size(), rows[i].second.size()) << rows[i].first;
      for (size_t j = 0; j < rows[i].second.size(); j++) {
        EXPECT_EQ(static_cast<uint32_t>(got.rows[i].values[j].family), rows[i].second[j].first);
        EXPECT_EQ(got.rows[i].values[j].bytes, rows[i].second[j].second);
      }
    }
    // The entry's time ranges are those of the rows.
    for (const SpillMapEntry::FamilyEntry& f : got.stored.families()) {
      const FamilyInfoBuilder::Item* it = b.info.Find(f.family_id());
      EXPECT_EQ(f.time_range().mints(), it->mints);
      EXPECT_EQ(f.time_range().maxts(), it->maxts);
    }
  }
}

// The reader is a real check: damage in any part of a spill is found.
TEST(SpillWriter, TheTableSidesReaderFindsDamage) {
  Built b;
  std::vector<std::pair<std::string, std::vector<std::pair<uint32_t, std::string>>>> rows;
  MakeRandom({200, 3, true, 500}, 99, &b, &rows);
  SpillWriter w;
  Written out;
  ASSERT_EQ(Write(&b, true, &w, &out), 0);
  const uint32_t K = w.KeyIndexLength(), S = out.stored;
  minicluster::SpillImport how;
  how.bucket = true;
  minicluster::SpillContents got;
  auto read = [&](const std::string& f) {
    return minicluster::ReadSpill(reinterpret_cast<const uint8_t*>(f.data()), f.size(), how, &got);
  };
  ASSERT_EQ(read(out.file), "");
  struct Damage {
    const char* what;
    size_t at;
  } cases[] = {
      {"magic", 0},
      {"index length", 5},
      {"key index", 12 + K / 2},
      {"stored entry", 12 + K + 1},
  };
  for (const Damage& d : cases) {
    std::string f = out.file;
    f[d.at] = static_cast<char>(f[d.at] ^ 0x40);
    EXPECT_NE(read(f), "") << d.what;
  }
  // Every key's bits cleared from the bloom array.
  std::string noBloom = out.file;
  std::memset(&noBloom[12 + K + S], 0, w.BloomBytes());
  EXPECT_EQ(read(noBloom), "row key missing from the bloom filter");
  // Sent as a segment, without the entry a full load sends.
  how.bucket = false;
  EXPECT_NE(read(out.file), "");
}

}  // namespace
}  // namespace fs
}  // namespace vorn
