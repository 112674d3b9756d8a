// The in-memory spill of a bulk load: one run of rows of one tablet (or one
// partition of it), sorted by row key, with one key entry per row and one
// data stream per column family, ready for the spill writer.
//
// Key entry, binary form (format versions 1 and 2; little-endian):
//   0        4   header: bits 0-9 nFam (1..64), bits 10-19 inline length
//                (0..160), bits 20-31 zero
//   4+12i    4   record i: bits 0-30 family id, bit 31 inlined
//   8+12i    4   record i offset: in the inline bytes when inlined, else in
//                the family's data (from the family's first byte)
//   12+12i   4   record i length
//   4+12nFam     the inline bytes
// Records appear in the order in which the row's values were added.
// Version 0 stores the serialised SpillKeyEntry message instead.
//
// Where a value goes: values of in-memory families are kept in the key
// entry while the row's 160 inline bytes last; values of other families of
// at most 32 bytes are staged and placed at the end of the row into what is
// left of those 160 bytes; everything else goes to its family's stream. The
// table side can then answer small values from the key index alone.
//
// Threads: a Spill, its iterators and a FamilyInfoBuilder belong to one
// thread at a time (the bulk loader fills them under its mutex; one worker
// writes them afterwards). Broken caller contracts (keys out of order, a
// 65th value in a row, a family the spill does not have) are assertions:
// the bulk loader refuses such rows before they get here.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_SPILL_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_SPILL_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "fs/client/fileclient/cc/table/table_admin.h"  // kMaxColumnFamilies
#include "fs/client/fileclient/cc/bulk/vec_writer.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/server/db/keybuf.h"
#include "fs/server/db/ldb/arena.h"

namespace vorn {
namespace fs {

constexpr uint32_t kSpillInlineBytes = 160;
constexpr uint32_t kSpillStagedValueMax = 32;
constexpr int kSpillArenaTag = 5;
constexpr uint32_t kSpillFmtV0 = 0;
constexpr uint32_t kSpillFmtBinary = 2;
constexpr uint32_t kFamilyIdMask = 0x7FFFFFFF;
constexpr uint32_t kCompressNoneType = 31;

inline bool SpillFmtSupportsV2KeyEntries(uint32_t v) { return v > 0; }
inline constexpr uint32_t KeyEntrySize(uint32_t nFam) { return 4 + 12 * nFam; }

// Answers the schema of the table's families for the spill (compression,
// in-memory).
class TableSchemaBase {
 public:
  virtual ~TableSchemaBase() = default;
  // The family's schema, or null when the table has no such family. The
  // result stays valid until the next call.
  virtual const SchemaFamily* GetSchemaFamily(uint32_t familyId) = 0;
};

struct KeyEntryRecord {
  uint32_t familyId = 0;  // 31 bits
  bool inlined = false;
  uint32_t offset = 0;
  uint32_t length = 0;
};

// The decoded head of a key entry.
struct KeyEntryDesc {
  uint32_t nFam = 0;
  uint32_t inlineLength = 0;
  KeyEntryRecord rec[kMaxColumnFamilies];
};

// Writes the binary form of `desc` and its inline bytes to `out`, which
// has KeyEntrySize(desc.nFam) + desc.inlineLength bytes.
void EncodeKeyEntryV2(const KeyEntryDesc& desc, const void* inlineBytes, char* out);
// Fills `msg` (cleared first) with the version-0 form.
void ToSpillKeyEntry(const KeyEntryDesc& desc, const void* inlineBytes, SpillKeyEntry* msg);

// Parse a key entry of format `version`; copy its inline bytes into
// `inlineOut` (kSpillInlineBytes at least; may be null). False with an
// error trace for a malformed entry or an unknown version.
bool ParseKeyEntry(uint32_t version, const KeyBuf& entry, KeyEntryDesc* desc, char* inlineOut);
bool ParseKeyEntryV2(const KeyBuf& entry, KeyEntryDesc* desc, char* inlineOut);
bool ParseKeyEntryV0(const KeyBuf& entry, KeyEntryDesc* desc, char* inlineOut);

// The family's entry in a spill map entry, or null. The search starts at
// *hint mod the family count and goes round once; a hit sets *hint to the
// index after it.
const SpillMapEntry::FamilyEntry* FindFamilyEntry(const SpillMapEntry& entry, int32_t familyId,
                                                  int32_t* hint);

// The spill map of the table side keeps spill n's entry under key n and,
// when the entry was split, an extension (fid and bloom) under
// n | 0x80000000. Checks one record of that map: the main entry is parsed
// into *entry; an extension must name the same file and carries the bloom,
// and is merged into *entry. False with an error trace for a bad record;
// false without one for a record of another spill.
constexpr uint32_t kSpillExtnBit = 0x80000000u;
bool ValidateSpillMapEntry(const KvMsg& kv, uint32_t spillId, SpillMapEntry* entry);

// Per-family cell time ranges of one spill. Every range starts empty
// (INT64_MAX, INT64_MIN) and widens as rows arrive.
class FamilyInfoBuilder {
 public:
  struct Item {
    int32_t familyId;
    int64_t mints;
    int64_t maxts;
  };

  // REQUIRES: not initialised before.
  void Init(const uint32_t* familyIds, int n);
  // The family's item or null; searched round from the last hit.
  Item* Find(int32_t familyId);
  const Item* Find(int32_t familyId) const;
  // Widens the family's range to include [mints, maxts]; an unknown family
  // is ignored.
  void Widen(int32_t familyId, int64_t mints, int64_t maxts);
  // Widens each of this builder's ranges by the other's range of the same
  // family.
  void WidenBy(const FamilyInfoBuilder& other);
  int Count() const { return static_cast<int>(items_.size()); }
  const Item& At(int i) const { return items_[i]; }

 private:
  std::vector<Item> items_;
  mutable int32_t hint_ = 0;
};

// One row of a spill: key and key entry over arena bytes.
struct SpillEntry {
  KeyBuf key;
  KeyBuf keyEntry;
  SpillEntry* next;
};

// One column family of a spill.
struct SpillFamily {
  uint32_t id = 0;
  int32_t stagedOffset = -1;  // this row's staged value, -1 when none
  uint64_t valueBytes = 0;    // all of the family's values, inline or not
  VecWriter stream;           // the family's non-inline values back to back
};

class Spill {
 public:
  // `familyIds` are the table's families in schema order (at most 64);
  // `schema` (kept, not owned) tells which are in-memory.
  Spill(const uint32_t* familyIds, int n, TableSchemaBase* schema, bool binaryKeyEntries);
  Spill(const Spill&) = delete;
  Spill& operator=(const Spill&) = delete;

  // REQUIRES: key above the last row's key.
  void BeginRow(const KeyBuf& key);
  // A value of length 0 is ignored. REQUIRES: fewer than 64 values in the
  // row, a family of the spill.
  void AddFamilyValue(uint32_t familyId, const KeyBuf& value);
  // Ends the row; a row without values is dropped. Returns the new
  // flagged-row count when `flag` is non-zero and the row was kept, else 0.
  uint32_t EndRow(uint32_t flag);

  const SpillEntry* FirstRow() const { return first_; }
  const SpillEntry* LastRow() const { return lastEntry_; }
  int32_t RowCount() const { return rows_; }
  uint32_t FlaggedRowCount() const { return flagged_; }
  uint64_t ValueBytes() const { return valueBytes_; }
  uint64_t KeyBytes() const { return keyBytes_; }
  uint64_t DataSize() const { return keyBytes_ + valueBytes_; }
  int NumFamilies() const { return nFamilies_; }
  const SpillFamily& Family(int i) const { return families_[i]; }
  // The index of the family with that id, or -1.
  int FamilyIndex(uint32_t familyId) const;
  TableSchemaBase* Schema() const { return schema_; }
  uint32_t FmtVersion() const { return fmtVersion_; }

 private:
  void AppendInline(KeyEntryRecord* r, const void* bytes);
  void AppendToStream(SpillFamily* f, KeyEntryRecord* r, const void* bytes);

  Arena arena_;
  SpillEntry* first_ = nullptr;
  SpillEntry* lastEntry_ = nullptr;
  int32_t rows_ = 0;
  uint32_t flagged_ = 0;
  uint64_t valueBytes_ = 0;
  uint64_t keyBytes_ = 0;
  std::unique_ptr<SpillFamily[]> families_;
  int nFamilies_;
  SpillEntry* cur_ = nullptr;
  KeyEntryDesc curEntryData_;
  SpillKeyEntry v0Entry_;
  char inline_[kSpillInlineBytes];
  char staging_[kSpillInlineBytes];
  uint32_t stagingLength_ = 0;
  TableSchemaBase* schema_;
  uint64_t inMemMask_ = 0;
  uint32_t fmtVersion_;
};

// The values of one row, in record order. Reads binary key entries only.
class SpillDataIterator {
 public:
  SpillDataIterator() = default;
  // False after the last value; else the family id and the value, which
  // points into the shared scratch buffer until the next call.
  bool Next(uint32_t* familyId, KeyBuf* value);

 private:
  friend class SpillRowIterator;
  const Spill* spill_ = nullptr;
  const SpillEntry* row_ = nullptr;
  uint32_t familyIndex_ = 0;
  KeyEntryDesc desc_;
  std::vector<char>* scratch_ = nullptr;
};

// The rows of a spill in key order.
class SpillRowIterator {
 public:
  explicit SpillRowIterator(const Spill* spill);
  // False at the end; else the row's key and an iterator over its values
  // (valid while this iterator lives), and moves on.
  bool Next(KeyBuf* key, SpillDataIterator* data);

 private:
  const Spill* spill_;
  const SpillEntry* next_;
  std::vector<char> scratch_;
};

// Copies one row, as the iterator yields it, into `dst` (unflagged).
void CopyRowToSpill(Spill* dst, const KeyBuf& key, SpillDataIterator* data);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_SPILL_H_
