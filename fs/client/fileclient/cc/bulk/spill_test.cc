/*
 * Checks the spill with inputs whose results can be worked out by hand, then with one random round
 * trip. Rows go in through BeginRow, AddFamilyValue and EndRow and come back as raw key entry
 * bytes, as parsed records or through the iterators. Other tests cover the key entry parsers, the
 * round search for a family, the spill map records and the time ranges. Expected key entries are
 * written as hex text and compared as strings.
 */
#include "fs/client/fileclient/cc/bulk/spill.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/bulk/spill_testutil.h"

namespace vorn {
namespace fs {
namespace {

using spilltest::TestSchema;

// Upper-case byte pairs with one space between them and none at the ends; the expected strings
// have to match this spelling exactly.
std::string Hex(const KeyBuf& k) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (uint64_t i = 0; i < k.size(); i++) {
    unsigned char c = static_cast<unsigned char>(k.data()[i]);
    if (!s.empty()) s += ' ';
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

KeyBuf K(const std::string& s) { return KeyBuf(s.data(), s.size()); }

// Joins the pieces of a family's stream in order, so a comparison does not depend on how the
// stream was cut. The argument is the family's index, not its id.
std::string Stream(const Spill& sp, int i) {
  std::string out;
  const VecWriter& w = sp.Family(i).stream;
  for (int c = 0; c < w.Count(); c++) {
    out.append(static_cast<const char*>(w.Iovecs()[c].iov_base), w.Iovecs()[c].iov_len);
  }
  return out;
}

// Families 1 (plain), 2 (in memory), 3 (plain).
struct RowCase {
  const char* what;
  std::vector<std::pair<uint32_t, std::string>> values;
  std::string keyEntryHex;          // the whole binary key entry
  std::vector<size_t> streamBytes;  // per family
};

std::string Rep(const char* byteHex, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += std::string(" ") + byteHex;
  return s;
}

// Walks through the placement rules with whole expected entries. In the last two cases the header
// 03 78 02 00 is 0x00027803: the low ten bits give 3 records, the next ten 158 inline bytes, which
// are the in-memory 150 plus one staged 8. That leaves 2 of the 160 bytes, so the other 8-byte
// value ends up in its stream.
TEST(Spill, WhereEachValueGoes) {
  const std::string a10(10, 'a'), b33(33, 'b'), m100(100, 'm'), n100(100, 'n'), m150(150, 'm');
  const std::string s8(8, 's'), t8(8, 't');
  const std::vector<RowCase> cases = {
      {"one small plain value is inlined at the end of the row: 4 + 12 + 10 bytes",
       {{1, a10}},
       // nFam 1, inline 10 | id 1 inlined | off 0 | len 10 | the value
       "01 28 00 00 01 00 00 80 00 00 00 00 0A 00 00 00" + Rep("61", 10),
       {0, 0, 0}},
      {"a 33-byte plain value goes to its stream",
       {{1, b33}},
       "01 00 00 00 01 00 00 00 00 00 00 00 21 00 00 00",
       {33, 0, 0}},
      {"the second 100-byte in-memory value no longer fits inline",
       {{2, m100}, {2, n100}},
       "02 90 01 00 02 00 00 80 00 00 00 00 64 00 00 00 02 00 00 00 00 00 00 00 64 00 00 00" +
           Rep("6D", 100),
       {0, 100, 0}},
      {"staged values placed at the end of the row, in family order, while they fit",
       {{1, s8}, {3, t8}, {2, m150}},
       // 1 inline at 150, 3 to its stream at 0, 2 inline at 0
       "03 78 02 00 01 00 00 80 96 00 00 00 08 00 00 00 03 00 00 00 00 00 00 00 08 00 00 00 "
       "02 00 00 80 00 00 00 00 96 00 00 00" +
           Rep("6D", 150) + Rep("73", 8),
       {0, 0, 8}},
      {"a small plain value that cannot be staged any more goes straight to its stream",
       {{3, s8}, {2, m150}, {1, t8}},
       "03 78 02 00 03 00 00 80 96 00 00 00 08 00 00 00 02 00 00 80 00 00 00 00 96 00 00 00 "
       "01 00 00 00 00 00 00 00 08 00 00 00" +
           Rep("6D", 150) + Rep("73", 8),
       {8, 0, 0}},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.what);
    TestSchema schema;
    schema.Add(1, false);
    schema.Add(2, true);
    schema.Add(3, false);
    Spill sp(schema.Ids().data(), 3, &schema, true);
    sp.BeginRow(K("row"));
    for (const auto& v : c.values) sp.AddFamilyValue(v.first, K(v.second));
    // Staged values get their place at the end of the row, so the entry is compared after this
    // call.
    EXPECT_EQ(sp.EndRow(0), 0u);
    ASSERT_EQ(sp.RowCount(), 1);
    EXPECT_EQ(Hex(sp.FirstRow()->keyEntry), c.keyEntryHex);
    for (int i = 0; i < 3; i++) EXPECT_EQ(Stream(sp, i).size(), c.streamBytes[i]) << "family " << i;
  }
}

TEST(Spill, CountsAndDroppedRows) {
  TestSchema schema;
  schema.Add(7, false);
  Spill sp(schema.Ids().data(), 1, &schema, true);
  sp.BeginRow(K("a"));
  sp.AddFamilyValue(7, K(""));  // empty values are ignored
  EXPECT_EQ(sp.EndRow(1), 0u);  // a row without values is dropped
  EXPECT_EQ(sp.RowCount(), 0);
  EXPECT_EQ(sp.KeyBytes(), 0u);
  EXPECT_EQ(sp.FirstRow(), nullptr);
  sp.BeginRow(K("a"));  // the dropped key does not count as the last row
  sp.AddFamilyValue(7, K("xyz"));
  EXPECT_EQ(sp.EndRow(1), 1u);
  sp.BeginRow(K("ab"));
  sp.AddFamilyValue(7, K(std::string(40, 'q')));
  // This row is kept but not flagged, so the result is 0 although one flagged row exists.
  EXPECT_EQ(sp.EndRow(0), 0u);
  EXPECT_EQ(sp.RowCount(), 2);
  EXPECT_EQ(sp.FlaggedRowCount(), 1u);
  EXPECT_EQ(sp.KeyBytes(), 3u);
  EXPECT_EQ(sp.ValueBytes(), 43u);
  EXPECT_EQ(sp.DataSize(), 46u);
  EXPECT_EQ(sp.Family(0).valueBytes, 43u);
  EXPECT_EQ(sp.LastRow()->key.cmp(K("ab")), 0);
}

TEST(Spill, ParseKeyEntryRefusesMalformedEntries) {
  // Four bytes short of the smallest binary entry, a 4-byte header and one 12-byte record.
  std::string twelve(12, '\0');
  std::string twoFamiliesIn16(16, '\0');
  // Two records need 4 + 2 * 12 = 28 bytes, but 16 are given.
  twoFamiliesIn16[0] = 2;
  // The head says one record and no inline bytes, so 16 bytes are due and the 17th is too many.
  // The explicit length 4 keeps the literal's zero bytes, at which a plain C string would end.
  std::string badInline = std::string("\x01\x00\x00\x00", 4) + std::string(12, '\0') + "x";
  // The header reads 0x00100001: one record, with bit 20 set.
  std::string topBits = std::string("\x01\x00\x10\x00", 4) + std::string(12, '\0');
  struct Case {
    const char* what;
    uint32_t version;
    std::string bytes;
  } cases[] = {
      {"shorter than one record", 2, twelve},
      {"the head announces more records", 2, twoFamiliesIn16},
      {"more bytes than the head announces", 1, badInline},
      {"bits 20-31 are not zero", 2, topBits},
      {"an unknown version", 3, std::string(16, '\0')},
      {"not a SpillKeyEntry", 0, std::string("\xFF\xFF\xFF", 3)},
  };
  for (const Case& c : cases) {
    KeyEntryDesc d;
    EXPECT_FALSE(ParseKeyEntry(c.version, K(c.bytes), &d, nullptr)) << c.what;
  }
}

// Adds family 2 before family 1 to show that records keep the order of adding, not the schema's.
// The 40-byte plain value is over the 32-byte staging limit and goes to the stream; "hello"
// belongs to the in-memory family and stays in the entry.
TEST(Spill, BothKeyEntryFormsParseBack) {
  TestSchema schema;
  schema.Add(1, true);
  schema.Add(2, false);
  for (bool binary : {true, false}) {
    SCOPED_TRACE(binary ? "binary" : "version 0");
    Spill sp(schema.Ids().data(), 2, &schema, binary);
    sp.BeginRow(K("k"));
    sp.AddFamilyValue(2, K(std::string(40, 'y')));
    sp.AddFamilyValue(1, K("hello"));
    sp.EndRow(0);
    EXPECT_EQ(sp.FmtVersion(), binary ? 2u : 0u);
    KeyEntryDesc d;
    char inl[kSpillInlineBytes];
    ASSERT_TRUE(ParseKeyEntry(sp.FmtVersion(), sp.FirstRow()->keyEntry, &d, inl));
    ASSERT_EQ(d.nFam, 2u);
    EXPECT_EQ(d.rec[0].familyId, 2u);
    EXPECT_FALSE(d.rec[0].inlined);
    EXPECT_EQ(d.rec[0].length, 40u);
    EXPECT_EQ(d.rec[1].familyId, 1u);
    EXPECT_TRUE(d.rec[1].inlined);
    EXPECT_EQ(d.inlineLength, 5u);
    EXPECT_EQ(std::string(inl, 5), "hello");
  }
}

TEST(Spill, FindFamilyEntrySearchesRoundFromTheHint) {
  SpillMapEntry e;
  for (int id : {10, 20, 30}) e.add_families()->set_family_id(id);
  int32_t hint = 5;  // 5 mod 3: starts at index 2
  ASSERT_NE(FindFamilyEntry(e, 30, &hint), nullptr);
  EXPECT_EQ(hint, 3);
  hint = 5;
  // The search starts at index 2 (id 30), wraps to index 0 and finds 10 there, so the hint becomes
  // 1.
  EXPECT_EQ(FindFamilyEntry(e, 10, &hint)->family_id(), 10);
  EXPECT_EQ(hint, 1);
  // A miss after the full round leaves the hint as it was.
  EXPECT_EQ(FindFamilyEntry(e, 99, &hint), nullptr);
  EXPECT_EQ(hint, 1);
}

TEST(Spill, SpillMapRecords) {
  auto record = [](uint32_t key, const SpillMapEntry& e) {
    KvMsg kv;
    kv.mutable_key()->set_key_u32(key);
    kv.set_value(e.SerializeAsString());
    return kv;
  };
  SpillMapEntry main;
  main.mutable_spillfid()->set_cid(9);
  main.mutable_spillfid()->set_cinum(8);
  main.mutable_spillfid()->set_uniq(7);
  main.add_families()->set_family_id(3);
  SpillMapEntry extn;
  *extn.mutable_spillfid() = main.spillfid();
  extn.set_bloom("bits");
  SpillMapEntry noFid = main;
  noFid.clear_spillfid();
  SpillMapEntry noFamilyId = main;
  // The family added here has no id but follows a valid one, so a check that stopped at the first
  // family would not notice it.
  noFamilyId.add_families();
  SpillMapEntry otherUniq = extn;
  // Differs from the main entry in uniq alone, so comparing cid and cinum would not be enough to
  // refuse it.
  otherUniq.mutable_spillfid()->set_uniq(70);
  SpillMapEntry noBloom = extn;
  noBloom.clear_bloom();
  struct Case {
    const char* what;
    KvMsg kv;
    bool ok;
  } cases[] = {
      {"main entry", record(4, main), true},
      {"main entry without fid", record(4, noFid), false},
      {"family entry without id", record(4, noFamilyId), false},
      {"extension", record(4 | kSpillExtnBit, extn), true},
      {"extension of another file", record(4 | kSpillExtnBit, otherUniq), false},
      {"extension without bloom", record(4 | kSpillExtnBit, noBloom), false},
      {"record of another spill", record(5, main), false},
  };
  for (const Case& c : cases) {
    SpillMapEntry e;
    // The extension cases need the main entry's fid in e to compare with, so it is loaded anew for
    // every case.
    bool first = ValidateSpillMapEntry(record(4, main), 4, &e);
    ASSERT_TRUE(first);
    EXPECT_EQ(ValidateSpillMapEntry(c.kv, 4, &e), c.ok) << c.what;
  }
  SpillMapEntry e;
  ASSERT_TRUE(ValidateSpillMapEntry(record(4, main), 4, &e));
  ASSERT_TRUE(ValidateSpillMapEntry(record(4 | kSpillExtnBit, extn), 4, &e));
  EXPECT_EQ(e.bloom(), "bits");
  EXPECT_EQ(e.families_size(), 1);
  // An extension before its main entry has no fid to match.
  SpillMapEntry empty;
  EXPECT_FALSE(ValidateSpillMapEntry(record(4 | kSpillExtnBit, extn), 4, &empty));
}

TEST(Spill, FamilyRangesStartEmptyAndWiden) {
  const uint32_t ids[] = {4, 5, 6, 7, 8};  // more than fit inline
  FamilyInfoBuilder fi;
  fi.Init(ids, 5);
  for (uint32_t id : ids) {
    const FamilyInfoBuilder::Item* it = fi.Find(static_cast<int32_t>(id));
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(it->mints, INT64_MAX);
    EXPECT_EQ(it->maxts, INT64_MIN);
  }
  fi.Widen(8, 50, 60);
  fi.Widen(8, -3, 55);
  fi.Widen(99, 0, 0);  // not a family of the builder
  EXPECT_EQ(fi.Find(8)->mints, -3);
  EXPECT_EQ(fi.Find(8)->maxts, 60);
  FamilyInfoBuilder other;
  other.Init(ids, 5);
  other.Widen(4, 7, 7);
  // fi's ranges for families 4 to 7 are still empty, and an empty range changes nothing: for
  // family 4, min(7, INT64_MAX) and max(7, INT64_MIN) both stay 7.
  other.WidenBy(fi);
  EXPECT_EQ(other.Find(4)->mints, 7);
  EXPECT_EQ(other.Find(8)->maxts, 60);
  EXPECT_EQ(other.Find(5)->mints, INT64_MAX);
}

// Random rows come back through the iterators exactly, and a copy made
// with CopyRowToSpill has the same key entries and streams.
TEST(Spill, IteratorsGiveBackEveryValue) {
  TestSchema schema;
  for (uint32_t id = 1; id <= 6; id++) schema.Add(id * 3, id % 2 == 0);
  std::mt19937 rng(42);
  Spill sp(schema.Ids().data(), 6, &schema, true);
  std::vector<std::pair<std::string, std::vector<std::pair<uint32_t, std::string>>>> rows;
  for (int r = 0; r < 2000; r++) {
    char key[16];
    // Zero padding makes the byte order follow the number, because BeginRow needs rising keys.
    snprintf(key, sizeof(key), "row%06d", r * 3);
    std::vector<std::pair<uint32_t, std::string>> vals;
    for (int f = 0; f < 6; f++) {
      if (rng() % 3 == 0) continue;
      // Lengths reach 40 in most draws and 300 in about a quarter, so they fall on both sides of
      // the 32-byte staging limit and the 160 inline bytes.
      size_t len = 1 + rng() % (rng() % 4 == 0 ? 300 : 40);
      vals.push_back({schema.Ids()[f], std::string(len, static_cast<char>('a' + rng() % 26))});
    }
    // The spill would drop a row without values, and the comparison with rows would go out of
    // step.
    if (vals.empty()) continue;
    sp.BeginRow(K(key));
    for (const auto& v : vals) sp.AddFamilyValue(v.first, K(v.second));
    sp.EndRow(0);
    rows.push_back({key, vals});
  }
  ASSERT_EQ(sp.RowCount(), static_cast<int>(rows.size()));
  Spill copy(schema.Ids().data(), 6, &schema, true);
  SpillRowIterator it(&sp);
  KeyBuf key;
  SpillDataIterator data;
  size_t n = 0;
  while (it.Next(&key, &data)) {
    ASSERT_LT(n, rows.size());
    EXPECT_EQ(std::string(key.data(), key.size()), rows[n].first);
    // Taken before data moves, so that the copy starts at the row's first value. Both share the
    // row iterator's scratch buffer, so the copy is read after the first loop has finished.
    SpillDataIterator again = data;
    uint32_t id;
    KeyBuf v;
    size_t j = 0;
    while (data.Next(&id, &v)) {
      ASSERT_LT(j, rows[n].second.size());
      EXPECT_EQ(id, rows[n].second[j].first);
      EXPECT_EQ(std::string(v.data(), v.size()), rows[n].second[j].second);
      j++;
    }
    EXPECT_EQ(j, rows[n].second.size());
    CopyRowToSpill(&copy, key, &again);
    n++;
  }
  EXPECT_EQ(n, rows.size());
  ASSERT_EQ(copy.RowCount(), sp.RowCount());
  // Equal row counts were asserted above, so b does not run out before a.
  for (const SpillEntry *a = sp.FirstRow(), *b = copy.FirstRow(); a; a = a->next, b = b->next) {
    EXPECT_EQ(Hex(a->keyEntry), Hex(b->keyEntry));
  }
  for (int f = 0; f < 6; f++) EXPECT_EQ(Stream(sp, f), Stream(copy, f));
}

}  // namespace
}  // namespace fs
}  // namespace vorn
