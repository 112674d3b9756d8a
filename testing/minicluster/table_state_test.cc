// The table state alone: tablets and their look-up, families and the
// schema version, and what puts, deletes, gets and scans do to the rows.
#include "testing/minicluster/table_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn {
namespace minicluster {
namespace {

const Fid kTable(7, 300, 1);
const Fid kTablet1(7, 301, 1);
const Fid kTablet2(7, 302, 1);

MutElement Value(int64_t ts, const std::string& v) {
  MutElement e;
  e.type = kMutValue8;
  e.ts = ts;
  e.value = v;
  return e;
}

// An element with a type and a stamp but no value, as the delete markers need.
MutElement Marker(uint8_t type, int64_t ts) {
  MutElement e;
  e.type = type;
  e.ts = ts;
  return e;
}

// One row with a single family and column; several elements become several versions of that
// column.
PutRow Row(const std::string& key, int32_t fam, const std::string& qual,
           std::vector<MutElement> elements) {
  PutRow r;
  r.key = key;
  MutFamily f;
  f.columns.push_back(MutColumn{qual, std::move(elements)});
  r.families.emplace_back(fam, std::move(f));
  return r;
}

// Each test starts with one table, one tablet and one family named "cf".
class TableStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Empty bounds on both sides let the tablet hold every key, until a test splits it.
    ASSERT_EQ(kOk, st_.AddTable(kTable, kTablet1, "", "", fs::TableAttr(), fs::TableAces()));
    fs::ColumnFamilyAttr f;
    f.mutable_schema_family()->set_name("cf");
    // The request names no id, so the table picks one; the tests use fam_ rather than a fixed
    // number.
    ASSERT_EQ(kOk, st_.AddFamily(kTable, f, &fam_));
  }

  // The values of key's column as a get with query sees them, newest first.
  std::vector<std::string> Values(const std::string& key, const std::string& qual,
                                  const ReadQuery& query = ReadQuery()) {
    TabletInfo ti;
    std::vector<TabletInfo> found;
    // Finding the tablet by key keeps this helper right after a split. EXPECT is used because
    // ASSERT would need a function returning void.
    EXPECT_EQ(kOk, st_.LookupTablets(kTable, key, 1, &found));
    RowRead r;
    std::vector<std::string> out;
    // Any failed get yields an empty list, so a missing row and a column without versions look the
    // same to the caller.
    if (st_.Get(found[0].fid, key, query, &r) != kOk) return out;
    for (const auto& f : r.families)
      for (const auto& c : f.columns)
        if (c.qualifier == qual)
          for (const auto& e : c.elements) out.push_back(e.value);
    return out;
  }

  // Without acks the row statuses are dropped, and kOk alone does not show that a row was stored:
  // a put with refused rows returns kOk too.
  int Put(const Fid& tablet, std::vector<PutRow> rows, std::vector<int32_t>* acks = nullptr) {
    std::vector<int32_t> a;
    int rc = st_.Put(tablet, rows, &a);
    if (acks != nullptr) *acks = a;
    return rc;
  }

  TableState st_;
  int32_t fam_ = 0;
};

TEST_F(TableStateTest, VersionsAndDeletesOfOneColumn) {
  // The stamps arrive as 10, 30, 20, in two rows of the same key, so the order read back must come
  // from the stamps and not from arrival.
  ASSERT_EQ(kOk, Put(kTablet1, {Row("r", fam_, "q", {Value(10, "a"), Value(30, "c")}),
                                Row("r", fam_, "q", {Value(20, "b")})}));
  ReadQuery all;
  all.max_versions = 10;
  EXPECT_EQ((std::vector<std::string>{"c", "b", "a"}), Values("r", "q", all));
  EXPECT_EQ((std::vector<std::string>{"c"}), Values("r", "q"));  // one version by default
  ReadQuery range = all;
  range.min_ts = 10;
  range.max_ts = 30;  // exclusive
  // 10 is inside the range and 30 outside, which leaves the versions at 20 and 10.
  EXPECT_EQ((std::vector<std::string>{"b", "a"}), Values("r", "q", range));
  // The same timestamp replaces its version.
  ASSERT_EQ(kOk, Put(kTablet1, {Row("r", fam_, "q", {Value(20, "B")})}));
  EXPECT_EQ((std::vector<std::string>{"c", "B", "a"}), Values("r", "q", all));

  // A delete cell takes exactly its version; a column delete every version
  // at or before its timestamp.
  ASSERT_EQ(kOk, Put(kTablet1, {Row("r", fam_, "q", {Marker(kMutDeleteCell, 30)})}));
  EXPECT_EQ((std::vector<std::string>{"B", "a"}), Values("r", "q", all));
  // At 15 the delete takes "a" (10) and leaves "B" (20).
  ASSERT_EQ(kOk, Put(kTablet1, {Row("r", fam_, "q", {Marker(kMutDeleteColumn, 15)})}));
  EXPECT_EQ((std::vector<std::string>{"B"}), Values("r", "q", all));

  // A family delete, then a timestamp-only row, empty the row: it is gone.
  ASSERT_EQ(kOk, Put(kTablet1, {Row("r", fam_, "p", {Value(50, "p")})}));
  PutRow fd;
  fd.key = "r";
  MutFamily f;
  f.delete_family = true;
  // 40 lies between the two columns: q's version at 20 goes, p's at 50 stays.
  f.delete_ts = 40;
  fd.families.emplace_back(fam_, f);
  ASSERT_EQ(kOk, Put(kTablet1, {fd}));
  EXPECT_TRUE(Values("r", "q", all).empty());
  EXPECT_EQ((std::vector<std::string>{"p"}), Values("r", "p", all));
  PutRow row_delete;
  row_delete.key = "r";
  row_delete.timestamp_only = true;
  // Equal to the stamp of "p", so this also checks that the bound is inclusive.
  row_delete.row_ts = 50;
  ASSERT_EQ(kOk, Put(kTablet1, {row_delete}));
  RowRead r;
  EXPECT_EQ(kNoEnt, st_.Get(kTablet1, "r", all, &r));
  std::vector<RowRead> dump;
  // Dump shows that the emptied row itself is gone, not merely hidden from a get.
  ASSERT_EQ(kOk, st_.Dump(kTable, &dump));
  EXPECT_TRUE(dump.empty());
}

TEST_F(TableStateTest, TabletsSplitAndAnswerOnlyForTheirRange) {
  // From here kTablet1 holds ["", "m") and kTablet2 ["m", "").
  ASSERT_EQ(kOk, st_.SplitTablet(kTable, "m", kTablet2));
  EXPECT_EQ(kInval, st_.SplitTablet(kTable, "m", Fid(7, 303, 1))) << "m starts a tablet already";
  // "l\xff" sorts just below "m" and so tests the last stretch of the first tablet. A max of 0
  // still yields one tablet, and a max of 5 at "zzz" yields one because none follows.
  struct Lookup {
    std::string key;
    uint32_t max;
    std::vector<Fid> want;
  } lookups[] = {
      {"", 0, {kTablet1}},    {"l\xff", 1, {kTablet1}},       {"m", 1, {kTablet2}},
      {"zzz", 5, {kTablet2}}, {"a", 2, {kTablet1, kTablet2}},
  };
  for (const Lookup& l : lookups) {
    std::vector<TabletInfo> found;
    ASSERT_EQ(kOk, st_.LookupTablets(kTable, l.key, l.max, &found)) << l.key;
    std::vector<Fid> got;
    for (const auto& t : found) got.push_back(t.fid);
    EXPECT_EQ(l.want, got) << l.key;
  }
  std::vector<TabletInfo> found;
  EXPECT_EQ(kStale, st_.LookupTablets(Fid(7, 999, 1), "a", 1, &found));

  std::vector<int32_t> acks;
  // One row of each outcome in a single put: "a" is stored, "m" belongs to the other tablet, and
  // "b" is in range but names a family that was never added.
  ASSERT_EQ(kOk, Put(kTablet1,
                     {Row("a", fam_, "q", {Value(1, "1")}), Row("m", fam_, "q", {Value(1, "2")}),
                      Row("b", fam_ + 1, "q", {Value(1, "3")})},
                     &acks));
  EXPECT_EQ((std::vector<int32_t>{kOk, kOutOfRange, kInval}), acks);
  RowRead r;
  EXPECT_EQ(kOutOfRange, st_.Get(kTablet2, "a", ReadQuery(), &r));
  // An unknown tablet fails the call as a whole, even with no rows to answer for.
  EXPECT_EQ(kStale, Put(Fid(7, 999, 1), {}));
}

// Does without the fixture, whose tablet covers every key and would leave no gap to fill.
TEST(TableStateCraftTest, CraftedTabletsFillGapsOnly) {
  TableState st;
  // A pre-split table's first tablet ends at the first split key.
  ASSERT_EQ(kOk, st.AddTable(kTable, kTablet1, "", "g", fs::TableAttr(), fs::TableAces()));
  std::vector<TabletInfo> found;
  EXPECT_EQ(kNoEnt, st.LookupTablets(kTable, "h", 1, &found)) << "no tablet holds h yet";
  // The order counts: the first two cases fill [g,p) and [p,), and the later ones are judged
  // against them. "o" to "q" overlaps both, while "q" to "b" and "g" to "g" are empty ranges and
  // give kInval although those keys are taken.
  struct Craft {
    std::string start, end;
    int rc;
  } crafts[] = {
      {"g", "p", kOk},   {"p", "", kOk},     {"a", "h", kExist}, {"o", "q", kExist},
      {"x", "", kExist}, {"q", "b", kInval}, {"g", "g", kInval},
  };
  // A fresh fid for each case, so that kExist in the loop can only come from the range.
  uint32_t n = 400;
  for (const Craft& c : crafts) {
    // Must run before CraftTablet: once the range is added, the same question would be answered
    // kExist.
    EXPECT_EQ(c.rc, st.CheckCraft(kTable, c.start, c.end)) << c.start << "," << c.end;
    EXPECT_EQ(c.rc, st.CraftTablet(kTable, Fid(7, n++, 1), c.start, c.end, 7))
        << c.start << "," << c.end;
  }
  EXPECT_EQ(kExist, st.CraftTablet(kTable, kTablet1, "zz", "", 7)) << "a fid in use";
  EXPECT_EQ(kStale, st.CheckCraft(Fid(7, 999, 1), "a", ""));
  ASSERT_EQ(kOk, st.LookupTablets(kTable, "", 10, &found));
  std::string ranges;
  for (const auto& t : found) ranges += "[" + t.start + "," + t.end + ")";
  // Each end equals the next start, so the three tablets cover the table in key order without a
  // gap.
  EXPECT_EQ("[,g)[g,p)[p,)", ranges);
  EXPECT_EQ(7u, found[1].prev_cid);
}

// Stamps the writer left unset take the put's time: one per row, later
// than every stamp before, for cells and for deletes alike.
TEST_F(TableStateTest, UnsetStampsTakeThePutsTime) {
  ReadQuery every;
  every.max_versions = 10;
  ASSERT_EQ(kOk, Put(kTablet1, {Row("r", fam_, "q", {Value(kStampNotSet, "now")}),
                                Row("s", fam_, "q", {Value(5, "old")})}));
  EXPECT_EQ(std::vector<std::string>{"now"}, Values("r", "q"));
  ASSERT_EQ(kOk, Put(kTablet1, {Row("r", fam_, "q", {Value(kStampNotSet, "later")})}));
  EXPECT_EQ((std::vector<std::string>{"later", "now"}), Values("r", "q", every));
  // Values returns no stamps, so the dump is used to look at them.
  std::vector<RowRead> dump;
  ASSERT_EQ(kOk, st_.Dump(kTable, &dump));
  ASSERT_EQ(2u, dump.size());
  // Rows come in key order, so dump[0] is "r"; its newest version is first.
  const auto& cells = dump[0].families[0].columns[0].elements;
  ASSERT_EQ(2u, cells.size());
  // Strictly later, even if both puts fall in the same millisecond.
  EXPECT_GT(cells[0].ts, cells[1].ts);
  EXPECT_GT(cells[1].ts, 5);
  // The marker itself must not be stored: as INT64_MAX it would lie outside every read, whose
  // max_ts is exclusive.
  EXPECT_LT(cells[0].ts, kStampNotSet);
  // A delete without a stamp removes every version up to now.
  ASSERT_EQ(kOk, Put(kTablet1, {Row("r", fam_, "q", {Marker(kMutDeleteColumn, kStampNotSet)})}));
  EXPECT_TRUE(Values("r", "q", every).empty());
  // The delete was for "r" alone, so "s" keeps its version although its stamp is older.
  EXPECT_EQ(std::vector<std::string>{"old"}, Values("s", "q"));
}

TEST_F(TableStateTest, ScansFillTheirBudgetAndNameWhereToGoOn) {
  ASSERT_EQ(kOk, st_.SplitTablet(kTable, "m", kTablet2));
  std::vector<PutRow> rows1, rows2;
  for (const char* k : {"a", "b", "c"}) rows1.push_back(Row(k, fam_, "q", {Value(1, k)}));
  for (const char* k : {"m", "n"}) rows2.push_back(Row(k, fam_, "q", {Value(1, k)}));
  ASSERT_EQ(kOk, Put(kTablet1, rows1));
  ASSERT_EQ(kOk, Put(kTablet2, rows2));
  // A flat 10 per row makes the budgets easy to follow: 20 fits two rows exactly, 25 fits two with
  // 5 left over.
  auto size_of = [](const RowRead&) -> uint64_t { return 10; };
  // next is the first unread key when the budget stops the scan, and the tablet's end key when the
  // tablet is done but the range goes on. It stays empty when the stop key or the table's end
  // closes the range, as with stop "m", which is also the tablet's end.
  struct Case {
    Fid tablet;
    std::string start, stop;
    uint64_t budget;
    int rc;
    std::string keys;
    bool has_next;
    std::string next;
  } cases[] = {
      {kTablet1, "", "", 100, kOk, "abc", true, "m"},   // tablet done: its end key
      {kTablet1, "b", "", 20, kOk, "bc", true, "m"},    // exactly fills the budget
      {kTablet1, "", "", 25, kOk, "ab", true, "c"},     // full: the next key
      {kTablet1, "", "c", 100, kOk, "ab", false, ""},   // the range ends first
      {kTablet1, "", "m", 100, kOk, "abc", false, ""},  // ends with the tablet
      {kTablet2, "m", "", 100, kOk, "mn", false, ""},   // the table's end
      {kTablet2, "a", "", 100, kOutOfRange, "", false, ""},
      {kTablet1, "", "", 5, kOk, "a", true, "b"},   // a row above the budget: alone
      {kTablet1, "b", "", 15, kOk, "b", true, "c"},  // a row and part of the next
  };
  for (const Case& c : cases) {
    ScanQuery query;
    query.start = c.start;
    query.stop = c.stop;
    query.budget = c.budget;
    ScanResult res;
    // The checks below run for the refused start too, so a failed scan must leave the result
    // empty.
    ASSERT_EQ(c.rc, st_.Scan(c.tablet, query, size_of, &res)) << c.start << " " << c.budget;
    std::string keys;
    for (const auto& r : res.rows) keys += r.key;
    EXPECT_EQ(c.keys, keys) << c.start << " " << c.budget;
    EXPECT_EQ(c.has_next, res.has_next) << c.start << " " << c.budget;
    EXPECT_EQ(c.next, res.next) << c.start << " " << c.budget;
  }
}

TEST_F(TableStateTest, FamiliesRaiseTheVersionAndStopAtTheLimit) {
  TableSchema s;
  ASSERT_EQ(kOk, st_.Schema(kTable, &s));
  // Read after SetUp, so it already counts the adding of "cf".
  const uint64_t v0 = s.version;
  fs::ColumnFamilyAttr f;
  f.mutable_schema_family()->set_name("cf");
  EXPECT_EQ(kExist, st_.AddFamily(kTable, f, nullptr));
  // Starts at 1 because "cf" takes the first place; 63 more reach the limit of 64.
  for (size_t i = 1; i < kMaxFamilies; ++i) {
    f.mutable_schema_family()->set_name("f" + std::to_string(i));
    int32_t id = 0;
    ASSERT_EQ(kOk, st_.AddFamily(kTable, f, &id));
    // Ids run on without a gap, so the refused duplicate above used none up.
    EXPECT_EQ(static_cast<int32_t>(i) + fam_, id);
  }
  f.mutable_schema_family()->set_name("one too many");
  EXPECT_EQ(kTooManyFamilies, st_.AddFamily(kTable, f, nullptr));
  ASSERT_EQ(kOk, st_.Schema(kTable, &s));
  // Only the 63 successful adds count; neither the duplicate nor the family over the limit raised
  // the version.
  EXPECT_EQ(v0 + kMaxFamilies - 1, s.version);
  EXPECT_EQ(kMaxFamilies, s.families.size());

  // Deleting a family takes its cells with it.
  ASSERT_EQ(kOk, Put(kTablet1, {Row("r", fam_, "q", {Value(1, "x")})}));
  ASSERT_EQ(kOk, st_.DeleteFamily(kTable, "cf"));
  RowRead r;
  // The row's only cell was in "cf", so the row now reads as absent.
  EXPECT_EQ(kNoEnt, st_.Get(kTablet1, "r", ReadQuery(), &r));
  EXPECT_EQ(kNoEnt, st_.DeleteFamily(kTable, "cf"));
  ASSERT_EQ(kOk, st_.Schema(kTable, &s));
  // 63 adds and one delete make 64; the second delete found nothing and raised nothing.
  EXPECT_EQ(v0 + kMaxFamilies, s.version);
}

}  // namespace
}  // namespace minicluster
}  // namespace vorn
