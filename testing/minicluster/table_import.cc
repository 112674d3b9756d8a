// Bulk-load imports of the table service: ImportSegment (106) and
// ImportBucket (108). Each spill is read out of this server's file store
// and checked with the mini cluster's own spill reader, its values decoded
// with the own mutation-stream decoder, and its rows put into the tablet.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fs/proto/dbserver.pb.h"
#include "testing/minicluster/mutation_stream.h"
#include "testing/minicluster/spill_reader.h"
#include "testing/minicluster/table_service.h"

namespace vorn {
namespace minicluster {

namespace {

constexpr int32_t kTabletMoved = 34;
constexpr int32_t kTabletSplit = 77;
constexpr uint32_t kReadPiece = 1u << 20;
// A spill file is read whole; the client's spills stay far below.
constexpr uint64_t kMaxSpillFile = 256u << 20;

// Status forced on spill i by a kRowStatus fault. 0 means no injection, also when the list is
// shorter than the request, and the spill is then imported normally.
int32_t Injected(const CallInput& in, size_t i) {
  if (in.fault == nullptr || in.fault->action != FaultAction::kRowStatus ||
      i >= in.fault->row_statuses.size()) {
    return 0;
  }
  return in.fault->row_statuses[i];
}

// The split key an injected 77 names: the spill's middle row (limit 1) or
// its first row (limit 2, which cannot divide it); none otherwise.
bool InjectedSplitKey(const CallInput& in, const std::vector<SpillRow>& rows, std::string* key) {
  if (rows.empty() || in.fault == nullptr) return false;
  // With 5 rows the middle is index 2; with a single row it is index 0, the same key as limit 2
  // gives.
  if (in.fault->limit == 1) {
    *key = rows[rows.size() / 2].key;
    return true;
  }
  if (in.fault->limit == 2) {
    *key = rows.front().key;
    return true;
  }
  return false;
}

// How the spill writer laid out a spill of `table`: the areas of its
// compressed families are aligned.
SpillImport HowFor(TableState* tables, const Fid& table) {
  // The schema is shared with the lambda below, which outlives this call inside the returned
  // SpillImport; a reference to a local would dangle.
  auto schema = std::make_shared<TableSchema>();
  tables->Schema(table, schema.get());
  // The caller must still set bucket or sent, as ReadSpill refuses a segment import without an
  // entry.
  SpillImport how;
  how.compressed = [schema](int32_t id) {
    for (const fs::ColumnFamilyAttr& f : schema->families) {
      if (f.schema_family().id() == id) {
        return f.schema_family().has_compression() &&
               f.schema_family().compression() != fs::CompressNone;
      }
    }
    // A family the schema does not list counts as uncompressed, so its area is expected without
    // alignment.
    return false;
  };
  return how;
}

// The whole file, in pieces.
int ReadWhole(FileServerState* fs, const Caller& who, const Fid& fid, std::string* file) {
  fs::AttrMsg attr;
  int rc = fs->Getattr(fid, &attr);
  if (rc != kOk) return rc;
  // Checked before the first read, so an oversized file costs no memory.
  if (attr.filesize() > kMaxSpillFile) return kInval;
  file->clear();
  while (file->size() < attr.filesize()) {
    std::string piece;
    bool eof = false;
    uint32_t n =
        static_cast<uint32_t>(std::min<uint64_t>(kReadPiece, attr.filesize() - file->size()));
    rc = fs->Read(who, fid, file->size(), n, &piece, &eof, nullptr);
    if (rc != kOk) return rc;
    // An empty piece before the expected size would make the loop spin forever, so it counts as an
    // I/O error.
    if (piece.empty()) return kIo;
    *file += piece;
  }
  return kOk;
}

// The split key of an injected 77, from the spill's own rows.
bool SplitKeyOf(const CallInput& in, FileServerState* fs, const Caller& who,
                const fs::FidMsg& spill, const SpillImport& how, std::string* key) {
  std::string file;
  SpillContents c;
  // The order matters: the file must be loaded before it is parsed, and the rows are complete only
  // if ReadSpill returned no fault. On failure of any step the result is false and no split key is
  // sent.
  return ReadWhole(fs, who, Fid::FromMsg(spill), &file) == kOk &&
         ReadSpill(reinterpret_cast<const uint8_t*>(file.data()), file.size(), how, &c).empty() &&
         InjectedSplitKey(in, c.rows, key);
}

}  // namespace

// Imports one spill, from reading the file to storing its rows. A null sent means a bucket spill,
// otherwise it is the segment's entry. *splitKey is written only together with kTabletSplit.
int32_t TableService::ImportSpill(const Caller& who, const TabletInfo& ti, const fs::FidMsg& spill,
                                  const fs::SpillMapEntry* sent, const std::string& firstKey,
                                  const std::string& lastKey, std::string* splitKey) {
  std::string file;
  int rc = ReadWhole(fs_, who, Fid::FromMsg(spill), &file);
  if (rc != kOk) return rc;
  SpillImport how = HowFor(tables_, ti.table);
  how.bucket = sent == nullptr;
  how.sent = sent;
  SpillContents spillRows;
  if (!ReadSpill(reinterpret_cast<const uint8_t*>(file.data()), file.size(), how, &spillRows)
           .empty()) {
    return kInval;
  }
  // ReadSpill refuses a spill without rows, so front and back exist here. The announced keys must
  // match the file exactly, because the range checks below use them in place of the rows.
  if (spillRows.rows.front().key != firstKey || spillRows.rows.back().key != lastKey) {
    return kInval;
  }
  // If the tablet does not hold the first key, the answer is moved; if it holds the first but not
  // the last, it is split. A spill from b to p on a tablet that holds b but ends at m gets 77 with
  // split key m.
  if (!ti.Holds(firstKey)) return kTabletMoved;
  if (!ti.Holds(lastKey)) {
    *splitKey = ti.end;
    return kTabletSplit;
  }
  std::vector<PutRow> rows;
  rows.reserve(spillRows.rows.size());
  for (const SpillRow& r : spillRows.rows) {
    PutRow pr;
    pr.key = r.key;
    for (const SpillValue& v : r.values) {
      MutFamily mf;
      // Each value is decoded before the single Put, so a malformed stream in a late row leaves
      // the tablet unchanged.
      if (!DecodeFamilyStream(reinterpret_cast<const uint8_t*>(v.bytes.data()), v.bytes.size(),
                              &mf)) {
        return kInval;
      }
      pr.families.emplace_back(v.family, std::move(mf));
    }
    rows.push_back(std::move(pr));
  }
  std::vector<int32_t> acks;
  rc = tables_->Put(ti.fid, rows, &acks);
  if (rc != kOk) return rc;
  // The first refused row decides the status of the whole spill.
  for (int32_t a : acks) {
    if (a != kOk) return a;
  }
  return kOk;
}

// Answers per segment: after the checks on the tablet and its table, each spill gets its own
// status, and a failed one does not stop those after it. The overall status is then kOk even if
// segments failed.
void TableService::ImportSegment(const CallInput& in, CallOutput* out) {
  ServeMessage<fs::ImportSegmentRequest, fs::ImportSegmentResponse>(
      in, out, [&](const auto& req, auto* resp) {
        const Fid tablet = Fid::FromMsg(req.tablet_fid());
        TabletInfo ti;
        // These early returns set just the overall status and leave the list of segment statuses
        // empty.
        if (!fs_->HasContainer(tablet.cid)) return resp->set_status(kNotOnNode);
        if (tables_->Tablet(tablet, &ti) != kOk) return resp->set_status(kStale);
        TableSchema schema;
        tables_->Schema(ti.table, &schema);
        if (!schema.attr.bulkload()) return resp->set_status(kBulkLoadMode);
        const Caller who = Caller::FromCreds(req.has_creds(), req.creds());
        for (int i = 0; i < req.segments_size(); i++) {
          const fs::ImportSegment& seg = req.segments(i);
          fs::ImportSegmentStatus* st = resp->add_segment_statuses();
          std::string split;
          int32_t injected = Injected(in, static_cast<size_t>(i));
          // An injected spill is never stored. Its file is read only for 77, to take a split key
          // from its rows.
          if (injected != 0) {
            st->set_status(injected);
            SpillImport how = HowFor(tables_, ti.table);
            // Points into the request, which must stay alive while SplitKeyOf uses it.
            how.sent = &seg.spill_map_entry();
            if (injected == kTabletSplit &&
                SplitKeyOf(in, fs_, who, seg.spill_map_entry().spillfid(), how, &split)) {
              st->set_split_key(split);
            }
            continue;
          }
          int32_t rc = ImportSpill(who, ti, seg.spill_map_entry().spillfid(),
                                   &seg.spill_map_entry(), seg.first_key(), seg.last_key(), &split);
          st->set_status(rc);
          if (rc == kTabletSplit) st->set_split_key(split);
        }
        // A reply that answers `limit` spills, whatever the request held.
        if (in.fault != nullptr && in.fault->action == FaultAction::kWrongCount) {
          // Runs after the imports, so rows already stored stay stored. With three segments, limit
          // 1 drops the last two statuses and limit 5 appends two with kOk.
          while (resp->segment_statuses_size() > static_cast<int>(in.fault->limit))
            resp->mutable_segment_statuses()->RemoveLast();
          while (resp->segment_statuses_size() < static_cast<int>(in.fault->limit))
            resp->add_segment_statuses()->set_status(kOk);
        }
        resp->set_status(kOk);
      });
}

// Handles a single spill, so its status is the status of the response itself and there is no
// per-spill list.
void TableService::ImportBucket(const CallInput& in, CallOutput* out) {
  ServeMessage<fs::ImportBucketRequest, fs::ImportBucketResponse>(
      in, out, [&](const auto& req, auto* resp) {
        const Fid tablet = Fid::FromMsg(req.tablet_fid());
        TabletInfo ti;
        if (!fs_->HasContainer(tablet.cid)) return resp->set_status(kNotOnNode);
        if (tables_->Tablet(tablet, &ti) != kOk) return resp->set_status(kStale);
        const Caller who = Caller::FromCreds(req.has_creds(), req.creds());
        std::string split;
        // Index 0 because the call carries one spill; further injected statuses have no effect
        // here.
        int32_t injected = Injected(in, 0);
        if (injected != 0) {
          resp->set_status(injected);
          SpillImport how = HowFor(tables_, ti.table);
          // Without this flag ReadSpill would treat the file as a segment, find no sent entry and
          // refuse it, and no split key would be returned.
          how.bucket = true;
          if (injected == kTabletSplit && SplitKeyOf(in, fs_, who, req.spillfid(), how, &split)) {
            resp->set_split_key(split);
          }
          return;
        }
        // The null entry makes ImportSpill read the file as a bucket spill, with the bloom taken
        // from the file.
        int32_t rc =
            ImportSpill(who, ti, req.spillfid(), nullptr, req.first_key(), req.last_key(), &split);
        resp->set_status(rc);
        if (rc == kTabletSplit) resp->set_split_key(split);
      });
}

}  // namespace minicluster
}  // namespace vorn
