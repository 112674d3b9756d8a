/*
 * Keeps a server's tables, tablets, schemas and rows in memory behind one mutex. A table's rows
 * sit in one map ordered by key, and a tablet is only a range over that map, from its start key up
 * to but not including its end, so splits and merges move no rows. tablets_ finds a tablet by fid,
 * while each table's own map finds it by start key, and both must change together. Writes pass
 * through StampRow and ApplyFamily, reads through ReadRow. A schema change raises the table's
 * version, starting from 1.
 */
#include "testing/minicluster/table_state.h"

#include <algorithm>

namespace vorn {
namespace minicluster {

// Without a constraint the defaults of ReadQuery stand. A version count of zero or less reads as
// one version.
ReadQuery ReadQuery::FromConstraint(bool has, const fs::RowConstraint& c) {
  ReadQuery s;
  if (!has) return s;
  if (c.has_min_timestamp()) s.min_ts = c.min_timestamp();
  if (c.has_max_timestamp()) s.max_ts = c.max_timestamp();
  s.max_versions = c.max_versions() <= 0 ? 1 : static_cast<uint32_t>(c.max_versions());
  for (const auto& q : c.qualifiers()) {
    // The lookup creates the entry even when the qualifier lists no columns, and ReadRow takes an
    // empty list as the whole family.
    std::vector<std::string>& cols = s.families[q.family_id()];
    cols.insert(cols.end(), q.columns().begin(), q.columns().end());
  }
  return s;
}

TableState::TableState() { mu_.Init(); }
TableState::~TableState() { mu_.Destroy(); }

// Takes no lock: the caller holds mu_, and the pointer is good only as long as it does.
TableState::Table* TableState::FindTable(const Fid& table) {
  auto it = tables_.find(table);
  return it == tables_.end() ? nullptr : &it->second;
}

const TableState::Table* TableState::FindTable(const Fid& table) const {
  auto it = tables_.find(table);
  return it == tables_.end() ? nullptr : &it->second;
}

const TabletInfo* TableState::FindTablet(const Fid& tablet) const {
  auto it = tablets_.find(tablet);
  return it == tablets_.end() ? nullptr : &it->second;
}

int TableState::AddTable(const Fid& table, const Fid& tablet, const std::string& start,
                         const std::string& end, const fs::TableAttr& attr,
                         const fs::TableAces& aces) {
  port::MutexLock l(&mu_);
  // Every check comes before the first write, so a refused call leaves neither map changed.
  if (tables_.count(table) || tablets_.count(tablet)) return kExist;
  // An empty end means no upper bound. Otherwise the range must hold something: start "m" with end
  // "m" is refused.
  if (!end.empty() && end <= start) return kInval;
  Table& t = tables_[table];
  t.fid = table;
  t.schema.version = 1;
  t.schema.attr = attr;
  t.schema.aces = aces;
  t.tablets[start] = tablet;
  TabletInfo& ti = tablets_[tablet];
  ti.fid = tablet;
  ti.table = table;
  ti.start = start;
  ti.end = end;
  return kOk;
}

bool TableState::HasTable(const Fid& table) const {
  port::MutexLock l(&mu_);
  return FindTable(table) != nullptr;
}

std::vector<Fid> TableState::Tables() const {
  port::MutexLock l(&mu_);
  std::vector<Fid> out;
  for (const auto& t : tables_) out.push_back(t.first);
  return out;
}

int TableState::SplitTablet(const Fid& table, const std::string& key, const Fid& new_tablet) {
  port::MutexLock l(&mu_);
  Table* t = FindTable(table);
  if (t == nullptr) return kStale;
  if (tablets_.count(new_tablet)) return kExist;
  // upper_bound finds the first tablet that starts after key, so the one before it is the only one
  // that can hold key. With tablets starting at "" and "m", key "p" steps back to "m".
  auto it = t->tablets.upper_bound(key);
  if (it == t->tablets.begin()) return kInval;  // a pre-split table's gap
  --it;
  TabletInfo& old = tablets_[it->second];
  // Splitting at the tablet's own start would leave the old half empty and give two tablets the
  // same start key, which is the index of t->tablets.
  if (!old.Holds(key) || key == old.start) return kInval;
  // old is still used after this insertion, so tablets_ has to be a container whose references
  // survive adding an element.
  TabletInfo& n = tablets_[new_tablet];
  n.fid = new_tablet;
  n.table = table;
  n.start = key;
  // The new tablet must take the old end before the next line overwrites it: splitting [c,t) at
  // "m" gives [c,m) and [m,t).
  n.end = old.end;
  old.end = key;
  // Partition keys follow their ranges.
  for (auto p = old.partition_keys.begin(); p != old.partition_keys.end();) {
    // A partition key equal to the split key goes to the new tablet, whose range includes its
    // start.
    if (*p >= key) {
      n.partition_keys.push_back(*p);
      p = old.partition_keys.erase(p);
    } else {
      ++p;
    }
  }
  t->tablets[key] = new_tablet;
  return kOk;
}

// Refuses a range that overlaps any tablet of the table; gaps are allowed. Beside an existing
// [c,m), both [a,c) and [m,t) pass, while [a,d) is neither below nor above and gives kExist. The
// caller holds mu_.
int TableState::CheckCraftLocked(const Fid& table, const std::string& start,
                                 const std::string& end) const {
  const Table* t = FindTable(table);
  if (t == nullptr) return kStale;
  if (!end.empty() && end <= start) return kInval;
  for (const auto& e : t->tablets) {
    const TabletInfo& o = tablets_.at(e.second);
    // An open end is never below another tablet, and nothing is above a tablet with an open end,
    // hence the tests for empty keys.
    bool below = !end.empty() && end <= o.start;  // the new range ends before o
    bool above = !o.end.empty() && o.end <= start;
    if (!below && !above) return kExist;
  }
  return kOk;
}

int TableState::CheckCraft(const Fid& table, const std::string& start,
                           const std::string& end) const {
  port::MutexLock l(&mu_);
  return CheckCraftLocked(table, start, end);
}

int TableState::CraftTablet(const Fid& table, const Fid& tablet, const std::string& start,
                            const std::string& end, uint32_t prev_cid) {
  port::MutexLock l(&mu_);
  // The range is checked again even if CheckCraft has passed, because the lock was free in between
  // and another call may have taken the range.
  int rc = CheckCraftLocked(table, start, end);
  if (rc != kOk) return rc;
  if (tablets_.count(tablet)) return kExist;
  Table* t = FindTable(table);
  TabletInfo& ti = tablets_[tablet];
  ti.fid = tablet;
  ti.table = table;
  ti.start = start;
  ti.end = end;
  ti.prev_cid = prev_cid;
  // This cannot replace another tablet's entry: a tablet with the same start would have
  // overlapped.
  t->tablets[start] = tablet;
  return kOk;
}

// Names the middle row as split key, counting the rows present in the tablet now. Changes nothing;
// the split itself is SplitTablet's work.
int TableState::SplitPoint(const Fid& tablet, std::string* key, bool* too_small) const {
  port::MutexLock l(&mu_);
  *too_small = false;
  const TabletInfo* ti = FindTablet(tablet);
  if (ti == nullptr) return kStale;
  const Table* t = FindTable(ti->table);
  if (t == nullptr) return kStale;
  std::vector<const std::string*> keys;
  for (auto it = t->rows.lower_bound(ti->start); it != t->rows.end() && ti->Holds(it->first); ++it)
    keys.push_back(&it->first);
  // With two rows or more the middle one is never the first: two rows give index 1, five give
  // index 2. The key is therefore above the tablet's start, as SplitTablet demands. too_small
  // tells this kInval from others.
  if (keys.size() < 2) {
    *too_small = true;
    return kInval;
  }
  *key = *keys[keys.size() / 2];
  return kOk;
}

// Extends the tablet over its right neighbour and drops the neighbour, whose fid then answers
// kStale. Rows stay where they are, since they belong to the table.
int TableState::MergeWithNext(const Fid& tablet) {
  port::MutexLock l(&mu_);
  auto self = tablets_.find(tablet);
  if (self == tablets_.end()) return kStale;
  TabletInfo& ti = self->second;
  Table* t = FindTable(ti.table);
  // A tablet without an end is the last one, so it has no neighbour to take in.
  if (t == nullptr || ti.end.empty()) return kInval;
  auto next = t->tablets.find(ti.end);
  if (next == t->tablets.end()) return kInval;  // a gap: nothing adjoins
  auto gone = tablets_.find(next->second);
  // The end and the partition keys are copied before the erase destroys them. The neighbour's keys
  // go at the back, which keeps ascending order if both lists had it.
  ti.end = gone->second.end;
  for (const std::string& k : gone->second.partition_keys) ti.partition_keys.push_back(k);
  tablets_.erase(gone);
  t->tablets.erase(next);
  return kOk;
}

// Only notes the type in the tablet's list; no row is touched.
int TableState::RecordCompaction(const Fid& tablet, int32_t type) {
  port::MutexLock l(&mu_);
  auto it = tablets_.find(tablet);
  if (it == tablets_.end()) return kStale;
  it->second.compactions.push_back(type);
  return kOk;
}

int TableState::SetPartitionKeys(const Fid& tablet, const std::vector<std::string>& keys) {
  port::MutexLock l(&mu_);
  auto it = tablets_.find(tablet);
  if (it == tablets_.end()) return kStale;
  it->second.partition_keys = keys;
  return kOk;
}

// Returns the tablet holding key and up to max - 1 that follow it in key order. Only the first is
// checked against key, so a gap may lie between later ones.
int TableState::LookupTablets(const Fid& table, const std::string& key, uint32_t max,
                              std::vector<TabletInfo>* out) const {
  port::MutexLock l(&mu_);
  out->clear();
  const Table* t = FindTable(table);
  if (t == nullptr) return kStale;
  auto it = t->tablets.upper_bound(key);
  // Here key lies below the first tablet's start, which can happen when the table does not begin
  // at the empty key.
  if (it == t->tablets.begin()) return kNoEnt;
  --it;
  if (!tablets_.at(it->second).Holds(key)) return kNoEnt;  // a gap between tablets
  // A max of zero asks for one tablet.
  if (max == 0) max = 1;
  for (; it != t->tablets.end() && out->size() < max; ++it) out->push_back(tablets_.at(it->second));
  return kOk;
}

// Hands out a copy, so the caller can use it without the lock, though a split or merge may have
// outdated it by then.
int TableState::Tablet(const Fid& tablet, TabletInfo* out) const {
  port::MutexLock l(&mu_);
  const TabletInfo* ti = FindTablet(tablet);
  if (ti == nullptr) return kStale;
  *out = *ti;
  return kOk;
}

// Stores the version as given, without comparing it with the table's schema.
int TableState::RecordRefresh(const Fid& tablet, uint64_t version) {
  port::MutexLock l(&mu_);
  auto it = tablets_.find(tablet);
  if (it == tablets_.end()) return kStale;
  it->second.refreshed_version = version;
  return kOk;
}

int TableState::Schema(const Fid& table, TableSchema* out) const {
  port::MutexLock l(&mu_);
  const Table* t = FindTable(table);
  if (t == nullptr) return kStale;
  *out = t->schema;
  return kOk;
}

int TableState::AddFamily(const Fid& table, const fs::ColumnFamilyAttr& family, int32_t* id) {
  port::MutexLock l(&mu_);
  Table* t = FindTable(table);
  if (t == nullptr) return kStale;
  const fs::SchemaFamily& sf = family.schema_family();
  if (sf.name().empty()) return kInval;
  if (t->schema.families.size() >= kMaxFamilies) return kTooManyFamilies;
  for (const auto& f : t->schema.families) {
    // Names must be unique, and so must an id the caller chose. An id of zero or less means none
    // was chosen and is not compared.
    if (f.schema_family().name() == sf.name() || (sf.id() > 0 && f.schema_family().id() == sf.id()))
      return kExist;
  }
  fs::ColumnFamilyAttr f = family;
  if (sf.id() <= 0) f.mutable_schema_family()->set_id(t->next_family_id);
  // The counter stays above every id handed out and never falls: after a chosen id 7 the next
  // automatic one is 8, and a deleted family's id does not come back by itself.
  t->next_family_id = std::max(t->next_family_id, f.schema_family().id() + 1);
  t->schema.families.push_back(f);
  ++t->schema.version;
  if (id != nullptr) *id = f.schema_family().id();
  return kOk;
}

// Replaces the family's attributes as a whole instead of merging them; a new name in family
// renames it.
int TableState::ModifyFamily(const Fid& table, const std::string& name,
                             const fs::ColumnFamilyAttr& family) {
  port::MutexLock l(&mu_);
  Table* t = FindTable(table);
  if (t == nullptr) return kStale;
  for (auto& f : t->schema.families) {
    if (f.schema_family().name() != name) continue;
    // The id has to be read before the assignment overwrites it.
    int32_t id = f.schema_family().id();
    f = family;
    // The id stays: the rows keep it.
    f.mutable_schema_family()->set_id(id);
    // Without this, a request that leaves out the name would make the family impossible to find by
    // name.
    if (!f.schema_family().has_name()) f.mutable_schema_family()->set_name(name);
    ++t->schema.version;
    return kOk;
  }
  return kNoEnt;
}

int TableState::DeleteFamily(const Fid& table, const std::string& name) {
  port::MutexLock l(&mu_);
  Table* t = FindTable(table);
  if (t == nullptr) return kStale;
  auto& fams = t->schema.families;
  for (auto it = fams.begin(); it != fams.end(); ++it) {
    if (it->schema_family().name() != name) continue;
    int32_t id = it->schema_family().id();
    fams.erase(it);
    // The family's cells go too, so a later family given the same id does not inherit them. Rows
    // left with no family are erased, because Stat counts every row in the map.
    for (auto r = t->rows.begin(); r != t->rows.end();) {
      r->second.erase(id);
      r = r->second.empty() ? t->rows.erase(r) : std::next(r);
    }
    ++t->schema.version;
    return kOk;
  }
  return kNoEnt;
}

int TableState::SetAttr(const Fid& table, const fs::TableAttr* attr, const fs::TableAces* aces,
                        uint64_t* version) {
  port::MutexLock l(&mu_);
  Table* t = FindTable(table);
  if (t == nullptr) return kStale;
  // Attributes are merged, so fields the request leaves unset keep their values, while aces are
  // replaced whole. The version rises in either case.
  if (attr != nullptr) t->schema.attr.MergeFrom(*attr);
  if (aces != nullptr) t->schema.aces = *aces;
  *version = ++t->schema.version;
  return kOk;
}

int TableState::BumpVersion(const Fid& table, uint64_t* version) {
  port::MutexLock l(&mu_);
  Table* t = FindTable(table);
  if (t == nullptr) return kStale;
  *version = ++t->schema.version;
  return kOk;
}

// Removes versions at or before ts: with versions at 7, 5 and 3, a ts of 5 leaves only 7. Columns
// left empty go as well.
void TableState::DeleteUpTo(int64_t ts, Family* fam) {
  for (auto c = fam->begin(); c != fam->end();) {
    Column& col = c->second;
    col.erase(std::remove_if(col.begin(), col.end(), [ts](const Version& v) { return v.ts <= ts; }),
              col.end());
    c = col.empty() ? fam->erase(c) : std::next(c);
  }
}

// Keeps each column sorted newest first with one version per timestamp, which ReadRow relies on.
// Deletes act at once and leave no marker, so a later put with an older timestamp is visible
// again.
void TableState::ApplyFamily(const MutFamily& f, Family* fam) {
  // The family delete comes first, so values in the same mutation survive it even when they carry
  // the same timestamp.
  if (f.delete_family) DeleteUpTo(f.delete_ts, fam);
  for (const MutColumn& mc : f.columns) {
    Column& col = (*fam)[mc.qualifier];
    for (const MutElement& e : mc.elements) {
      // Finds the first version not newer than e. With versions at 9, 5 and 2, a value at 7 goes
      // in before 5 and a value at 5 replaces that cell; a column delete at 5 leaves only 9, and a
      // cell delete at 7 removes nothing.
      auto at =
          std::find_if(col.begin(), col.end(), [&](const Version& v) { return v.ts <= e.ts; });
      switch (e.type) {
        case kMutDeleteCell:
          if (at != col.end() && at->ts == e.ts) col.erase(at);
          break;
        case kMutDeleteColumn:
          col.erase(at, col.end());
          break;
        default:  // a value or numbers
          if (at != col.end() && at->ts == e.ts) {
            at->cell = e;
          } else {
            Version v;
            v.ts = e.ts;
            v.cell = e;
            col.insert(at, v);
          }
          break;
      }
    }
    // The lookup above creates the column even for a delete, so an empty one is taken out again.
    if (col.empty()) fam->erase(mc.qualifier);
  }
}

// Fills in missing timestamps on a copy of the row. All of them share one stamp, drawn at the
// first need; zero marks it as not yet drawn.
PutRow TableState::StampRow(const PutRow& row) {
  PutRow out = row;
  int64_t now = 0;
  auto stamp = [&](int64_t* ts) {
    if (*ts != kStampNotSet) return;
    if (now == 0) now = NextStamp();
    *ts = now;
  };
  if (out.timestamp_only) stamp(&out.row_ts);
  for (auto& f : out.families) {
    if (f.second.delete_family) stamp(&f.second.delete_ts);
    for (MutColumn& c : f.second.columns) {
      for (MutElement& e : c.elements) stamp(&e.ts);
    }
  }
  return out;
}

// The return value speaks for the tablet, the acks for single rows: a refused row does not stop
// those after it.
int TableState::Put(const Fid& tablet, const std::vector<PutRow>& rows,
                    std::vector<int32_t>* acks) {
  port::MutexLock l(&mu_);
  acks->assign(rows.size(), kOk);
  const TabletInfo* ti = FindTablet(tablet);
  if (ti == nullptr) return kStale;
  // The table needs no check, as a tablet is entered only under an existing table and no method
  // here removes one.
  Table* t = FindTable(ti->table);
  std::vector<int32_t> ids;
  for (const auto& f : t->schema.families) ids.push_back(f.schema_family().id());
  for (size_t i = 0; i < rows.size(); ++i) {
    const PutRow& r = rows[i];
    if (!ti->Holds(r.key)) {
      (*acks)[i] = kOutOfRange;
      continue;
    }
    // Families are checked before anything is applied, so one unknown id refuses the whole row and
    // leaves the stored one as it was.
    bool known = true;
    for (const auto& f : r.families)
      known = known && std::find(ids.begin(), ids.end(), f.first) != ids.end();
    if (!known) {
      (*acks)[i] = kInval;
      continue;
    }
    const PutRow stamped = StampRow(r);
    Row& row = t->rows[r.key];
    if (stamped.timestamp_only) {
      // The row delete runs before the families are applied. Both may carry the same stamp, and in
      // the other order the delete would wipe out the row's new values.
      for (auto& fam : row) DeleteUpTo(stamped.row_ts, &fam.second);
    }
    for (const auto& f : stamped.families) ApplyFamily(f.second, &row[f.first]);
    // A put of deletes can leave empty families, or create a row with nothing in it; both are
    // removed so that stored rows always hold a cell.
    for (auto fam = row.begin(); fam != row.end();)
      fam = fam->second.empty() ? row.erase(fam) : std::next(fam);
    if (row.empty()) t->rows.erase(r.key);
  }
  return kOk;
}

// Collects what query selects from a row and returns false when nothing is left. all lifts the
// time range and the version limit, but not the choice of families.
bool TableState::ReadRow(const std::string& key, const Row& row, const ReadQuery& query, bool all,
                         RowRead* out) {
  out->key = key;
  out->families.clear();
  for (const auto& fam : row) {
    const std::vector<std::string>* cols = nullptr;
    if (!query.families.empty()) {
      auto it = query.families.find(fam.first);
      if (it == query.families.end()) continue;
      if (!it->second.empty()) cols = &it->second;
    }
    FamilyRead fr;
    fr.id = fam.first;
    for (const auto& col : fam.second) {
      if (cols != nullptr && std::find(cols->begin(), cols->end(), col.first) == cols->end())
        continue;
      MutColumn mc;
      mc.qualifier = col.first;
      for (const Version& v : col.second) {
        // The range includes min_ts and excludes max_ts. Versions at 9, 7, 5 and 3 with a range of
        // 3 to 7 give 5 and 3, or just 5 with a limit of one, since versions out of range do not
        // count towards it.
        if (!all && (v.ts < query.min_ts || v.ts >= query.max_ts)) continue;
        if (!all && mc.elements.size() >= query.max_versions) break;
        mc.elements.push_back(v.cell);
      }
      if (!mc.elements.empty()) fr.columns.push_back(std::move(mc));
    }
    if (!fr.columns.empty()) out->families.push_back(std::move(fr));
  }
  return !out->families.empty();
}

int TableState::Get(const Fid& tablet, const std::string& key, const ReadQuery& query,
                    RowRead* out) const {
  port::MutexLock l(&mu_);
  const TabletInfo* ti = FindTablet(tablet);
  if (ti == nullptr) return kStale;
  if (!ti->Holds(key)) return kOutOfRange;
  const Table* t = FindTable(ti->table);
  auto it = t->rows.find(key);
  // A missing row and a row with nothing that matches the query get the same answer.
  if (it == t->rows.end() || !ReadRow(key, it->second, query, false, out)) return kNoEnt;
  return kOk;
}

// Returns rows from the start key on until the budget, the row limit, the stop key or the tablet's
// end. has_next with next says where to go on; without it the range is finished. size_of runs with
// mu_ held.
int TableState::Scan(const Fid& tablet, const ScanQuery& query,
                     const std::function<uint64_t(const RowRead&)>& size_of,
                     ScanResult* out) const {
  port::MutexLock l(&mu_);
  *out = ScanResult();
  const TabletInfo* ti = FindTablet(tablet);
  if (ti == nullptr) return kStale;
  // An empty start row means the start of the table.
  const std::string& from = query.start;
  if (!ti->Holds(from)) return kOutOfRange;
  const Table* t = FindTable(ti->table);
  uint64_t used = 0;
  for (auto it = t->rows.lower_bound(std::max(from, ti->start)); it != t->rows.end(); ++it) {
    const std::string& key = it->first;
    if (!ti->end.empty() && key >= ti->end) break;
    if (!query.stop.empty() && key >= query.stop) return kOk;
    RowRead r;
    // Rows that show nothing use up neither budget nor row limit, and next never names one of
    // them.
    if (!ReadRow(key, it->second, query.read, false, &r)) continue;
    uint64_t size = size_of(r);
    bool full = query.max_rows != 0 && out->rows.size() >= query.max_rows;
    // A row above the budget still goes out whole when it comes first, as a
    // table service's does: the client grows its buffer for it, and a scan
    // never stops at a row it cannot be given.
    if (!out->rows.empty() && (full || used + size > query.budget)) {
      // next is the row that did not fit, and the following scan starts with it. With a budget of
      // 20 and two rows of size 18, the first goes out and the second becomes next.
      out->has_next = true;
      out->next = key;
      return kOk;
    }
    used += size;
    out->rows.push_back(std::move(r));
  }
  // The tablet is done: the next one goes on unless the range ends first.
  if (!ti->end.empty() && (query.stop.empty() || ti->end < query.stop)) {
    // For a tablet ending at "m", a stop of "z" or none continues at "m"; a stop of "m" ends the
    // scan, as the stop key itself is excluded. A tablet without matching rows still points
    // onward.
    out->has_next = true;
    out->next = ti->end;
  }
  return kOk;
}

int TableState::Stat(const Fid& tablet, uint64_t* rows, uint64_t* bytes) const {
  port::MutexLock l(&mu_);
  const TabletInfo* ti = FindTablet(tablet);
  if (ti == nullptr) return kStale;
  const Table* t = FindTable(ti->table);
  *rows = 0;
  *bytes = 0;
  for (auto it = t->rows.lower_bound(ti->start); it != t->rows.end(); ++it) {
    if (!ti->end.empty() && it->first >= ti->end) break;
    ++*rows;
    *bytes += it->first.size();
    for (const auto& fam : it->second) {
      for (const auto& col : fam.second) {
        // Each version counts its qualifier, its value and 8 more, the row key just once: row "a"
        // with one version "v-a" in column "q" gives 1 + 1 + 3 + 8 = 13.
        for (const Version& v : col.second) *bytes += col.first.size() + v.cell.value.size() + 8;
      }
    }
  }
  return kOk;
}

int TableState::Dump(const Fid& table, std::vector<RowRead>* out) const {
  port::MutexLock l(&mu_);
  out->clear();
  const Table* t = FindTable(table);
  if (t == nullptr) return kStale;
  for (const auto& r : t->rows) {
    RowRead rr;
    // An empty query with all set returns every stored version of every family, across all tablets
    // of the table.
    if (ReadRow(r.first, r.second, ReadQuery(), true, &rr)) out->push_back(std::move(rr));
  }
  return kOk;
}

}  // namespace minicluster
}  // namespace vorn
