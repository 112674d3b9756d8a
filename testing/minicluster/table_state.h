// The in-memory tables of one mini-cluster file server: per table its
// tablets (fid, key range [start, end) with an empty end unbounded,
// partition start keys), attributes, column families and schema version,
// and one sorted row store of key -> family id -> qualifier -> versions.
//
// Free of any transport and of the byte formats: the service decodes
// requests into the plain records below and encodes what it reads back.
// Table and tablet fids come from the caller (the file server's namespace
// makes the table's object).
//
// Cell semantics, kept small: a value or numbers element stores a version
// at its timestamp (replacing one at the same timestamp); a delete cell
// removes the version at exactly its timestamp; a delete column removes the
// column's versions at or before its timestamp; a family delete removes the
// family's versions at or before its timestamp; a timestamp-only row
// removes every version of the row at or before the row's timestamp.
// Deletes leave no tombstones.
//
// Every method returns a Status (0 on success) unless it says otherwise.
// Thread-safe: one mutex guards the whole state.
#ifndef VORN_TESTING_MINICLUSTER_TABLE_STATE_H_
#define VORN_TESTING_MINICLUSTER_TABLE_STATE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fs/common/port/mutex.h"
#include "fs/proto/dbserver.pb.h"
#include "testing/minicluster/mutation_stream.h"
#include "testing/minicluster/types.h"

namespace vorn {
namespace minicluster {

// Most column families one table may have; one more is refused with this.
constexpr size_t kMaxFamilies = 64;
constexpr int32_t kTooManyFamilies = 7;
// A key outside the tablet asked (34), and a table in bulk-load mode (130).
constexpr int32_t kOutOfRange = 34;
constexpr int32_t kBulkLoadMode = 130;
// A cell's or a delete's time stamp that the writer left unset: the put
// stores it at the service's own time.
constexpr int64_t kStampNotSet = INT64_MAX;

struct TabletInfo {
  Fid fid;
  Fid table;
  std::string start;  // empty: start of the table
  std::string end;    // empty: end of the table (exclusive otherwise)
  std::vector<std::string> partition_keys;
  uint64_t refreshed_version = 0;    // last schema refresh it was told of
  uint32_t prev_cid = 0;             // crafted tablets: the container of the one before
  std::vector<int32_t> compactions;  // the types asked for, in order
  bool Holds(const std::string& key) const { return key >= start && (end.empty() || key < end); }
};

struct CellRef {
  int32_t family = 0;
  std::string qualifier;
};

struct TableSchema {
  uint64_t version = 0;
  fs::TableAttr attr;
  fs::TableAces aces;
  std::vector<fs::ColumnFamilyAttr> families;  // in creation order
};

// One row of a put, decoded.
struct PutRow {
  std::string key;
  bool timestamp_only = false;
  int64_t row_ts = 0;
  std::vector<std::pair<int32_t, MutFamily>> families;  // family id, cells
};

// What a read asks for: versions with min_ts <= ts < max_ts, the newest
// max_versions of each column, of the families (and columns) named, or of
// all when none are.
struct ReadQuery {
  int64_t min_ts = INT64_MIN;
  int64_t max_ts = INT64_MAX;
  uint32_t max_versions = 1;
  std::map<int32_t, std::vector<std::string>> families;  // empty list: all columns
  static ReadQuery FromConstraint(bool has, const fs::RowConstraint& c);
};

// One family of a row as read: its columns with their versions, newest
// first, ready for the stream encoder.
struct FamilyRead {
  int32_t id = 0;
  std::vector<MutColumn> columns;
};

struct RowRead {
  std::string key;
  std::vector<FamilyRead> families;  // in family-id order, non-empty ones
};

struct ScanQuery {
  std::string start;  // inclusive; empty: the tablet's start
  std::string stop;   // exclusive; empty: no bound
  ReadQuery read;
  // Rows are added while their encoded size (key plus values, reported by
  // size_of) keeps the total within budget; at most max_rows (0: any).
  uint64_t budget = 65536;
  uint32_t max_rows = 0;
};

struct ScanResult {
  std::vector<RowRead> rows;
  bool has_next = false;
  std::string next;  // where the scan goes on: in this tablet or the next
};

class TableState {
 public:
  TableState();
  TableState(const TableState&) = delete;
  TableState& operator=(const TableState&) = delete;
  ~TableState();

  // A new table with one tablet [start, end). kExist when either fid is
  // known already.
  int AddTable(const Fid& table, const Fid& tablet, const std::string& start,
               const std::string& end, const fs::TableAttr& attr, const fs::TableAces& aces);
  bool HasTable(const Fid& table) const;
  std::vector<Fid> Tables() const;
  // Splits the tablet of table that holds key at key: the tablet keeps
  // [start, key), new_tablet takes [key, end). kInval when key is the
  // tablet's start (nothing to split off).
  int SplitTablet(const Fid& table, const std::string& key, const Fid& new_tablet);
  int SetPartitionKeys(const Fid& tablet, const std::vector<std::string>& keys);
  // Adds the tablet [start, end) to table (a pre-split table's later
  // tablets). kExist when it overlaps a tablet of the table, or the fid is
  // known; kInval for an empty range.
  int CraftTablet(const Fid& table, const Fid& tablet, const std::string& start,
                  const std::string& end, uint32_t prev_cid);
  // What CraftTablet would answer for the range, before a fid is made.
  int CheckCraft(const Fid& table, const std::string& start, const std::string& end) const;

  // Tablet administration. The key a tablet splits at: its middle row's;
  // kInval with *too_small set when it holds fewer than two rows.
  int SplitPoint(const Fid& tablet, std::string* key, bool* too_small) const;
  // The tablet takes over the range of the one after it (which goes);
  // kInval for the table's last tablet.
  int MergeWithNext(const Fid& tablet);
  // Counts a compaction of the tablet (the service only records it).
  int RecordCompaction(const Fid& tablet, int32_t type);

  // Tablets of table in key order from the one that holds key, at most max
  // (0: one). kStale for an unknown table.
  int LookupTablets(const Fid& table, const std::string& key, uint32_t max,
                    std::vector<TabletInfo>* out) const;
  // kStale for an unknown tablet.
  int Tablet(const Fid& tablet, TabletInfo* out) const;
  int RecordRefresh(const Fid& tablet, uint64_t version);

  // Schema. A family gets the next id when it asks for none (or 0); names
  // and ids are unique (kExist); the 65th family is kTooManyFamilies. Every
  // change raises the version by one.
  int Schema(const Fid& table, TableSchema* out) const;
  int AddFamily(const Fid& table, const fs::ColumnFamilyAttr& family, int32_t* id);
  int ModifyFamily(const Fid& table, const std::string& name, const fs::ColumnFamilyAttr& family);
  int DeleteFamily(const Fid& table, const std::string& name);
  int SetAttr(const Fid& table, const fs::TableAttr* attr, const fs::TableAces* aces,
              uint64_t* version);
  // Raises the version (a schema change nobody asked for); returns it in
  // *version.
  int BumpVersion(const Fid& table, uint64_t* version);

  // Applies rows to the tablet; one status per row into *acks: 0, 34 (key
  // outside the tablet) or 22 (a family the table does not have). A row
  // whose ack is not 0 changes nothing. Stamps left at kStampNotSet take
  // one time of the row's put, later than any stamp given before.
  int Put(const Fid& tablet, const std::vector<PutRow>& rows, std::vector<int32_t>* acks);
  // One row: 0 (found, with at least one cell as asked), kNoEnt, or 34.
  int Get(const Fid& tablet, const std::string& key, const ReadQuery& query, RowRead* out) const;
  // Rows of the tablet from query.start; 34 when start lies outside the
  // tablet. size_of gives a row's encoded size for the budget; a first row
  // above the budget comes alone.
  int Scan(const Fid& tablet, const ScanQuery& query,
           const std::function<uint64_t(const RowRead&)>& size_of, ScanResult* out) const;
  // Single-row changes (table_state_rowops.cc). A cell is (family id,
  // qualifier); its value is its newest version. Each returns 34 for a key
  // outside the tablet and 22 for a family the table does not have; new
  // versions are stored at a time stamp later than any before, into *ts.
  //
  // Counters are 8-byte big-endian values (an absent cell counts 0); a
  // cell holding anything else gets 22 in *statuses and is left alone.
  int Increment(const Fid& tablet, const std::string& key, const std::vector<CellRef>& cells,
                const std::vector<int64_t>& deltas, std::vector<int64_t>* values,
                std::vector<int32_t>* statuses, int64_t* ts);
  // Applies row when the cell's value equals *expected (null: when the
  // cell is absent); *executed says whether it did.
  int CheckAndPut(const Fid& tablet, const CellRef& cell, const std::string* expected,
                  const PutRow& row, bool* executed);
  // Appends values[i] to cell i; the results into *values.
  int Append(const Fid& tablet, const std::string& key, const std::vector<CellRef>& cells,
             std::vector<std::string>* values, int64_t* ts);

  // Rows and stored value bytes of the tablet's range.
  int Stat(const Fid& tablet, uint64_t* rows, uint64_t* bytes) const;

  // Every row of table in key order, all versions (for checks).
  int Dump(const Fid& table, std::vector<RowRead>* out) const;

 private:
  struct Version {
    int64_t ts = 0;
    MutElement cell;  // a value (type 16/17/18) or numbers (8)
  };
  using Column = std::vector<Version>;           // newest first
  using Family = std::map<std::string, Column>;  // by qualifier
  using Row = std::map<int32_t, Family>;         // by family id
  struct Table {
    Fid fid;
    TableSchema schema;
    int32_t next_family_id = 1;
    std::map<std::string, Fid> tablets;  // start key -> tablet fid
    std::map<std::string, Row> rows;
  };

  Table* FindTable(const Fid& table);
  const Table* FindTable(const Fid& table) const;
  const TabletInfo* FindTablet(const Fid& tablet) const;
  int CheckCraftLocked(const Fid& table, const std::string& start, const std::string& end) const;
  static void ApplyFamily(const MutFamily& f, Family* fam);
  // The row with its unset stamps given the put's time (REQUIRES mu_).
  PutRow StampRow(const PutRow& row);
  static void DeleteUpTo(int64_t ts, Family* fam);
  static bool ReadRow(const std::string& key, const Row& row, const ReadQuery& query, bool all,
                      RowRead* out);
  // Row operations: the tablet's table when key is inside the tablet and
  // every cell's family exists, else the status (REQUIRES mu_).
  int RowOpTable(const Fid& tablet, const std::string& key, const std::vector<CellRef>& cells,
                 Table** out);
  int64_t NextStamp();
  int64_t last_stamp_ = 0;

  mutable port::Mutex mu_;
  std::map<Fid, Table> tables_;
  std::map<Fid, TabletInfo> tablets_;
};

}  // namespace minicluster
}  // namespace vorn

#endif  // VORN_TESTING_MINICLUSTER_TABLE_STATE_H_
