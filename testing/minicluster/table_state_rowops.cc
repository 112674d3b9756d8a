// Increment, check-and-put and append of one row.
#include <algorithm>
#include <chrono>

#include "testing/minicluster/table_state.h"

namespace vorn {
namespace minicluster {

namespace {

// Folds the bytes from most significant down, so seven zero bytes and a 5 give 5. Any length other
// than 8 returns false and leaves *out as it was.
bool DecodeCounter(const std::string& v, int64_t* out) {
  if (v.size() != 8) return false;
  uint64_t n = 0;
  // The cast to uint8_t matters where char is signed: a byte of 0xff would otherwise widen to all
  // ones and overwrite the higher bytes.
  for (char c : v) n = n << 8 | static_cast<uint8_t>(c);
  *out = static_cast<int64_t>(n);
  return true;
}

std::string EncodeCounter(int64_t v) {
  std::string s(8, '\0');
  uint64_t n = static_cast<uint64_t>(v);
  // Fills from the last byte back, taking the low byte each time; -1 becomes eight 0xff bytes,
  // which DecodeCounter turns back into -1.
  for (int i = 7; i >= 0; --i, n >>= 8) s[static_cast<size_t>(i)] = static_cast<char>(n & 0xff);
  return s;
}

}  // namespace

int64_t TableState::NextStamp() {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Stamps strictly rise even when the clock stands still or steps back: two calls at 1000 give
  // 1000 and 1001. The caller holds mu_, which guards last_stamp_.
  last_stamp_ = std::max(now, last_stamp_ + 1);
  return last_stamp_;
}

int TableState::RowOpTable(const Fid& tablet, const std::string& key,
                           const std::vector<CellRef>& cells, Table** out) {
  const TabletInfo* ti = FindTablet(tablet);
  if (ti == nullptr) return kStale;
  if (!ti->Holds(key)) return kOutOfRange;
  Table* t = FindTable(ti->table);
  if (t == nullptr) return kStale;
  for (const CellRef& c : cells) {
    const bool known = std::any_of(
        t->schema.families.begin(), t->schema.families.end(),
        [&](const fs::ColumnFamilyAttr& f) { return f.schema_family().id() == c.family; });
    // One unknown family refuses the whole request, before the caller has taken a stamp or touched
    // a row.
    if (!known) return kInval;
  }
  *out = t;
  return kOk;
}

int TableState::Increment(const Fid& tablet, const std::string& key,
                          const std::vector<CellRef>& cells, const std::vector<int64_t>& deltas,
                          std::vector<int64_t>* values, std::vector<int32_t>* statuses,
                          int64_t* ts) {
  port::MutexLock l(&mu_);
  if (cells.size() != deltas.size()) return kInval;
  Table* t = nullptr;
  int rc = RowOpTable(tablet, key, cells, &t);
  if (rc != kOk) return rc;
  *ts = NextStamp();
  values->assign(cells.size(), 0);
  statuses->assign(cells.size(), kOk);
  for (size_t i = 0; i < cells.size(); ++i) {
    // operator[] creates what is absent. No empty column stays behind, because the refusal below
    // needs a non-empty one and every other path inserts a version.
    Column& col = t->rows[key][cells[i].family][cells[i].qualifier];
    int64_t cur = 0;
    // Only this cell is refused: its entry in *values stays 0, the loop goes on and the call still
    // returns kOk.
    if (!col.empty() && !DecodeCounter(col.front().cell.value, &cur)) {
      (*statuses)[i] = kInval;
      continue;
    }
    Version v;
    v.ts = *ts;
    v.cell.type = kMutValue8;
    v.cell.ts = *ts;
    (*values)[i] =
        static_cast<int64_t>(static_cast<uint64_t>(cur) + static_cast<uint64_t>(deltas[i]));
    // The sum above is taken unsigned so that overflow wraps: INT64_MAX plus 1 is stored as
    // INT64_MIN.
    v.cell.value = EncodeCounter((*values)[i]);
    col.insert(col.begin(), v);
  }
  return kOk;
}

int TableState::CheckAndPut(const Fid& tablet, const CellRef& cell, const std::string* expected,
                            const PutRow& row, bool* executed) {
  port::MutexLock l(&mu_);  // recursive: Put below takes it again
  *executed = false;
  Table* t = nullptr;
  int rc = RowOpTable(tablet, row.key, {cell}, &t);
  if (rc != kOk) return rc;
  // Stays null when the row, family, column or version is absent. The look-ups use find, so a
  // failed check creates nothing.
  const std::string* have = nullptr;
  auto r = t->rows.find(row.key);
  if (r != t->rows.end()) {
    auto f = r->second.find(cell.family);
    if (f != r->second.end()) {
      auto c = f->second.find(cell.qualifier);
      if (c != f->second.end() && !c->second.empty()) have = &c->second.front().cell.value;
    }
  }
  // A null expected matches only an absent cell; an expected empty string needs a cell that is
  // present and holds an empty value.
  const bool match = expected == nullptr ? have == nullptr : have != nullptr && *have == *expected;
  if (!match) return kOk;
  std::vector<int32_t> acks;
  // mu_ is still held, so nothing can change the cell between the check and this put. The families
  // inside row are judged here, through its ack.
  rc = Put(tablet, {row}, &acks);
  if (rc == kOk) rc = acks[0];
  *executed = rc == kOk;
  return rc;
}

int TableState::Append(const Fid& tablet, const std::string& key, const std::vector<CellRef>& cells,
                       std::vector<std::string>* values, int64_t* ts) {
  port::MutexLock l(&mu_);
  if (cells.size() != values->size()) return kInval;
  Table* t = nullptr;
  int rc = RowOpTable(tablet, key, cells, &t);
  if (rc != kOk) return rc;
  *ts = NextStamp();
  for (size_t i = 0; i < cells.size(); ++i) {
    Column& col = t->rows[key][cells[i].family][cells[i].qualifier];
    Version v;
    v.ts = *ts;
    v.cell.type = kMutValue32;
    v.cell.ts = *ts;
    // An absent cell counts as empty. With "ab" stored and "cd" given, "abcd" becomes a new
    // version and replaces "cd" in *values; the "ab" version stays beneath it.
    v.cell.value = (col.empty() ? std::string() : col.front().cell.value) + (*values)[i];
    (*values)[i] = v.cell.value;
    col.insert(col.begin(), v);
  }
  return kOk;
}

}  // namespace minicluster
}  // namespace vorn
