#include "testing/minicluster/table_service.h"

#include <algorithm>
#include <memory>

#include "baseutils/src/cc/security.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/proto/message_io.h"
#include "testing/minicluster/mutation_stream.h"

namespace vorn {
namespace minicluster {

namespace {

// A put's payload is parsed whole; nothing the client sends comes near.
constexpr size_t kMaxPutPayload = 64u << 20;
// The count fault answers at most this many entries, whatever it asks for.
constexpr uint32_t kMaxFaultCount = 100000;

Caller Who(bool has, const fs::CredentialsMsg& c) { return Caller::FromCreds(has, c); }

bool Faulted(const CallInput& in, FaultAction a) {
  return in.fault != nullptr && in.fault->action == a;
}

// How many entries the kWrongCount fault asks for.
uint32_t FaultCount(const CallInput& in) { return std::min(in.fault->limit, kMaxFaultCount); }

// The status the kRowStatus fault gives row i, 0 when none.
int32_t InjectedRowStatus(const CallInput& in, size_t i) {
  if (!Faulted(in, FaultAction::kRowStatus) || i >= in.fault->row_statuses.size()) return 0;
  return in.fault->row_statuses[i];
}

// Replaces *payload by its encryption with a fresh key, which goes to *key.
int EncryptPayload(std::string* payload, fs::Key* key) {
  fs::Security::GenerateRandomKey(key);
  std::string blob(payload->size() + fs::kEncryptionOverHeadBytes, '\0');
  int n = 0;
  int rc = fs::Security::Encrypt(
      *key, reinterpret_cast<const uint8_t*>(payload->data()), static_cast<int>(payload->size()),
      reinterpret_cast<uint8_t*>(&blob[0]), static_cast<int>(blob.size()), &n);
  if (rc != 0) return rc;
  blob.resize(static_cast<size_t>(n));
  payload->swap(blob);
  return 0;
}

// Appends the families of r as streams to *payload and their index entries
// through add(id, length).
template <typename Add>
void EncodeRow(const RowRead& r, std::string* payload, Add add) {
  for (const FamilyRead& f : r.families) {
    size_t before = payload->size();
    if (!EncodeFamilyStream(f.columns, payload)) continue;
    add(f.id, static_cast<uint32_t>(payload->size() - before));
  }
}

uint64_t EncodedSize(const RowRead& r) {
  std::string s;
  EncodeRow(r, &s, [](int32_t, uint32_t) {});
  return r.key.size() + s.size();
}

template <typename Resp>
void Finish(std::unique_ptr<Resp> resp, CallOutput* out) {
  out->reply.clear();
  fs::SerializeMessage(*resp, &out->reply);
  out->message = std::move(resp);
}

}  // namespace

TableService::TableService(FileServerState* fs, TableState* tables) : fs_(fs), tables_(tables) {
  mu_.Init();
}

TableServiceOptions TableService::options() const {
  port::MutexLock l(&mu_);
  return options_;
}

void TableService::set_options(const TableServiceOptions& o) {
  port::MutexLock l(&mu_);
  options_ = o;
}

void TableService::Redact(uint32_t procedure, std::string* request) const {
  if (procedure != fs::PutProc) return;
  fs::PutRequest req;
  if (!fs::ParseMessage(*request, &req) || !req.has_encryption_key()) return;
  req.clear_encryption_key();
  request->clear();
  fs::SerializeMessage(req, request);
}

bool TableService::EncryptReplies(const CallInput& in, const Fid& table) const {
  if (Faulted(in, FaultAction::kEncryptReply)) return true;
  if (in.auth == nullptr || !in.auth->secure) return false;
  fs::AttrMsg attr;
  return fs_->Getattr(table, &attr) == kOk && attr.wire_encrypt();
}

uint64_t TableService::SchemaVersion(const CallInput& in, const Fid& table, bool* changed) {
  uint64_t v = 0;
  if (Faulted(in, FaultAction::kSchemaChanged) && tables_->BumpVersion(table, &v) == kOk) {
    *changed = true;
    return v;
  }
  TableSchema s;
  if (tables_->Schema(table, &s) == kOk) v = s.version;
  return v;
}

void TableService::Put(const CallInput& in, CallOutput* out) {
  auto resp = std::make_unique<fs::PutResponse>();
  fs::PutRequest req;
  if (!fs::ParseMessage(*in.request, &req)) {
    SetStatusOnly(kInval, out);
    return;
  }
  auto status = [&](int32_t st) {
    resp->set_status(st);
    Finish(std::move(resp), out);
  };
  const Fid tablet = Fid::FromMsg(req.tablet_fid());
  TabletInfo ti;
  if (!fs_->HasContainer(tablet.cid)) return status(kNotOnNode);
  if (tables_->Tablet(tablet, &ti) != kOk) return status(kStale);
  TableSchema schema;
  tables_->Schema(ti.table, &schema);
  if (schema.attr.bulkload()) return status(kBulkLoadMode);

  const std::string* payload = in.bulk;
  std::string plain;
  if (req.has_encryption_key()) {
    // The whole payload is one blob: IV, ciphertext, tag.
    if (req.encrypted_length() != payload->size() || payload->size() > kMaxPutPayload)
      return status(kInval);
    plain.resize(payload->size());
    int n = 0;
    if (fs::Security::Decrypt(
            req.encryption_key(), reinterpret_cast<const uint8_t*>(payload->data()),
            static_cast<int>(payload->size()), reinterpret_cast<uint8_t*>(&plain[0]),
            static_cast<int>(plain.size()), &n) != 0) {
      return status(kCrcMismatch);
    }
    plain.resize(static_cast<size_t>(n));
    payload = &plain;
  }
  // The rows must account for the payload exactly.
  uint64_t total = 0;
  for (const auto& r : req.rows()) total += r.length();
  if (total != payload->size()) return status(kInval);
  // Clients sort a request's rows; with the option set, rows out of
  // ascending key order refuse the whole request.
  if (options().put_sorted) {
    uint64_t at = 0;
    std::string prev;
    for (int i = 0; i < req.rows_size(); ++i) {
      const fs::CompressedRow& r = req.rows(i);
      if (r.key_length() > r.length()) break;  // refused as a row below
      std::string key(payload->data() + at, r.key_length());
      if (i > 0 && key < prev) return status(kInval);
      prev.swap(key);
      at += r.length();
    }
  }

  // Each row on its own: its own status when it does not hold together.
  const size_t n = static_cast<size_t>(req.rows_size());
  std::vector<int32_t> acks(n, kOk);
  std::vector<PutRow> rows;
  std::vector<size_t> row_index;  // rows[k] is request row row_index[k]
  const uint8_t* base = reinterpret_cast<const uint8_t*>(payload->data());
  uint64_t off = 0;
  for (size_t i = 0; i < n; ++i) {
    const fs::CompressedRow& cr = req.rows(static_cast<int>(i));
    const uint8_t* row = base + off;
    off += cr.length();
    int32_t injected = InjectedRowStatus(in, i);
    if (injected != kOk) {
      acks[i] = injected;
      if (injected == kAccess && !resp->has_access_response()) {
        fs::AccessResponse* a = resp->mutable_access_response();
        a->set_action(fs::AccessResponse::WRITE);
        if (cr.families_size() > 0) a->set_family_id(cr.families(0).family_id());
      }
      continue;
    }
    uint64_t fam_total = 0;
    for (const auto& f : cr.families()) fam_total += f.length();
    bool ok = cr.key_length() <= cr.length() && fam_total == cr.length() - cr.key_length() &&
              XorChecksum(row, cr.length()) == cr.checksum() &&
              (!cr.timestamp_only() || fam_total == 0);
    PutRow pr;
    if (ok) {
      pr.key.assign(reinterpret_cast<const char*>(row), cr.key_length());
      pr.timestamp_only = cr.timestamp_only();
      pr.row_ts = cr.row_timestamp();
      const uint8_t* p = row + cr.key_length();
      for (const auto& f : cr.families()) {
        MutFamily mf;
        ok = ok && DecodeFamilyStream(p, f.length(), &mf);
        p += f.length();
        pr.families.emplace_back(f.family_id(), std::move(mf));
      }
    }
    if (!ok) {
      acks[i] = kInval;
      continue;
    }
    rows.push_back(std::move(pr));
    row_index.push_back(i);
  }
  std::vector<int32_t> applied;
  int rc = tables_->Put(tablet, rows, &applied);
  if (rc != kOk) return status(rc);
  for (size_t k = 0; k < rows.size(); ++k) acks[row_index[k]] = applied[k];

  if (Faulted(in, FaultAction::kWrongCount)) acks.resize(FaultCount(in), kOk);
  for (int32_t a : acks) resp->add_acks(a);
  bool changed = false;
  uint64_t version = SchemaVersion(in, ti.table, &changed);
  if (changed || req.schema_version() < version) resp->set_schema_changed(true);
  status(kOk);
}

namespace {

uint64_t EncodedFamilyBytes(const fs::ScanRow& row) {
  uint64_t n = 0;
  for (const fs::FamilyValueIndex& f : row.families()) n += f.length();
  return n;
}

}  // namespace

void TableService::Scan(const CallInput& in, CallOutput* out) {
  ServeMessage<fs::ScanRequest, fs::ScanResponse>(in, out, [&](const auto& req, auto* resp) {
    const Fid tablet = Fid::FromMsg(req.tablet_fid());
    TabletInfo ti;
    if (!fs_->HasContainer(tablet.cid)) return resp->set_status(kNotOnNode);
    if (tables_->Tablet(tablet, &ti) != kOk) return resp->set_status(kStale);
    TableSchema schema;
    tables_->Schema(ti.table, &schema);
    if (schema.attr.bulkload()) return resp->set_status(kBulkLoadMode);
    ScanQuery query;
    query.start = req.start_row();
    query.stop = req.stop_row();
    query.read = ReadQuery::FromConstraint(req.has_constraint(), req.constraint());
    query.budget = req.buffer_size() != 0 ? req.buffer_size() : kDefaultScanBuffer;
    query.max_rows = options().scan_max_rows;
    ScanResult result;
    int rc = tables_->Scan(tablet, query, EncodedSize, &result);
    if (rc != kOk) return resp->set_status(rc);
    std::string payload;
    for (const RowRead& r : result.rows) {
      fs::ScanRow* sr = resp->add_rows();
      sr->set_key_length(static_cast<uint32_t>(r.key.size()));
      payload += r.key;
      EncodeRow(r, &payload, [&](int32_t id, uint32_t len) {
        fs::FamilyValueIndex* f = sr->add_families();
        f->set_family_id(id);
        f->set_length(len);
      });
    }
    if (result.has_next) resp->set_next_start_row(result.next);
    if (Faulted(in, FaultAction::kWrongCount)) {
      // A service that drips: at most `limit` rows, and the scan told to go
      // on just past the last of them (past the start row without any).
      const size_t keep = std::min<size_t>(result.rows.size(), FaultCount(in));
      while (static_cast<size_t>(resp->rows_size()) > keep) resp->mutable_rows()->RemoveLast();
      size_t bytes = 0;
      for (size_t i = 0; i < keep; i++) bytes += resp->rows(static_cast<int>(i)).key_length() +
                                                 EncodedFamilyBytes(resp->rows(static_cast<int>(i)));
      payload.resize(bytes);
      resp->set_next_start_row((keep > 0 ? result.rows[keep - 1].key : req.start_row()) +
                               std::string(1, '\0'));
    }
    if (Faulted(in, FaultAction::kBadLength) && resp->rows_size() > 0) {
      fs::ScanRow* last = resp->mutable_rows(resp->rows_size() - 1);
      uint32_t extra = std::max<uint32_t>(1, in.fault->limit);
      if (last->families_size() > 0) {
        fs::FamilyValueIndex* f = last->mutable_families(last->families_size() - 1);
        f->set_length(f->length() + extra);
      } else {
        last->set_key_length(last->key_length() + extra);
      }
    }
    bool changed = false;
    uint64_t version = SchemaVersion(in, ti.table, &changed);
    if (changed || req.schema_version() < version) resp->set_schema_changed(true);
    if (!payload.empty() && EncryptReplies(in, ti.table)) {
      if (EncryptPayload(&payload, resp->mutable_encryption_key()) != 0) {
        resp->Clear();
        return resp->set_status(kIo);
      }
      resp->set_encrypted_length(static_cast<uint32_t>(payload.size()));
    }
    out->bulk = std::move(payload);
    resp->set_status(kOk);
  });
}

void TableService::Get(const CallInput& in, CallOutput* out) {
  ServeMessage<fs::GetRequest, fs::GetResponse>(in, out, [&](const auto& req, auto* resp) {
    const Fid tablet = Fid::FromMsg(req.tablet_fid());
    TabletInfo ti;
    if (!fs_->HasContainer(tablet.cid)) return resp->set_status(kNotOnNode);
    if (tables_->Tablet(tablet, &ti) != kOk) return resp->set_status(kStale);
    if (req.rows_size() > kMaxGetRows) return resp->set_status(kInval);
    TableSchema schema;
    tables_->Schema(ti.table, &schema);
    if (schema.attr.bulkload()) return resp->set_status(kBulkLoadMode);
    std::string payload;
    for (int i = 0; i < req.rows_size(); ++i) {
      const auto& row = req.rows(i);
      fs::GetResponse::Row* gr = resp->add_rows();
      int32_t injected = InjectedRowStatus(in, static_cast<size_t>(i));
      if (injected != kOk) {
        gr->set_status(injected);
        continue;
      }
      RowRead r;
      int rc = tables_->Get(tablet, row.key(),
                            ReadQuery::FromConstraint(row.has_constraint(), row.constraint()), &r);
      gr->set_status(rc);
      if (rc != kOk) continue;
      gr->set_offset(static_cast<uint32_t>(payload.size()));
      EncodeRow(r, &payload, [&](int32_t id, uint32_t len) {
        fs::FamilyValueIndex* f = gr->add_families();
        f->set_family_id(id);
        f->set_length(len);
      });
    }
    if (Faulted(in, FaultAction::kWrongCount)) {
      const int count = static_cast<int>(FaultCount(in));
      while (resp->rows_size() > count) resp->mutable_rows()->RemoveLast();
      while (resp->rows_size() < count) resp->add_rows()->set_status(kNoEnt);
    }
    if (Faulted(in, FaultAction::kBadLength)) {
      for (auto& gr : *resp->mutable_rows()) {
        if (gr.status() != kOk || gr.families_size() == 0) continue;
        fs::FamilyValueIndex* f = gr.mutable_families(gr.families_size() - 1);
        f->set_length(f->length() + std::max<uint32_t>(1, in.fault->limit));
        break;
      }
    }
    bool changed = false;
    uint64_t version = SchemaVersion(in, ti.table, &changed);
    if (changed || req.schema_version() < version) resp->set_schema_changed(true);
    if (!payload.empty() && EncryptReplies(in, ti.table)) {
      if (EncryptPayload(&payload, resp->mutable_encryption_key()) != 0) {
        resp->Clear();
        return resp->set_status(kIo);
      }
      resp->set_encrypted_length(static_cast<uint32_t>(payload.size()));
    }
    out->bulk = std::move(payload);
    resp->set_status(kOk);
  });
}

void TableService::Create(const CallInput& in, CallOutput* out) {
  ServeMessage<fs::TableCreateRequest, fs::TableCreateResponse>(
      in, out, [&](const auto& req, auto* resp) {
        const Fid parent = Fid::FromMsg(req.parent_fid());
        if (!fs_->HasContainer(parent.cid)) return resp->set_status(kNotOnNode);
        // A pre-split table is entered into its directory later (directory
        // connect); its first tablet ends at the split key, the rest come
        // by tablet crafts.
        const bool presplit = req.presplit();
        Fid table, tablet;
        int rc = fs_->CreateTable(Who(req.has_creds(), req.creds()), parent, req.name(),
                                  req.attrs(), !presplit, &table, nullptr);
        if (rc == kOk) rc = fs_->AllocateTablet(table, &tablet);
        if (rc == kOk) {
          rc = tables_->AddTable(table, tablet, std::string(),
                                 presplit ? req.split_key() : std::string(), req.table_attr(),
                                 req.table_aces());
        }
        resp->set_status(rc);
        if (rc != kOk) return;
        table.ToMsg(resp->mutable_table_fid());
        tablet.ToMsg(resp->mutable_tablet_fid());
      });
}

bool TableService::Serve(const CallInput& in, CallOutput* out) {
  switch (in.procedure) {
    case fs::PutProc:
      Put(in, out);
      return true;
    case fs::ScanProc:
      Scan(in, out);
      return true;
    case fs::GetProc:
      Get(in, out);
      return true;
    case fs::ImportSegmentProc:
      ImportSegment(in, out);
      return true;
    case fs::ImportBucketProc:
      ImportBucket(in, out);
      return true;
    case fs::TableCreateProc:
      Create(in, out);
      return true;

    case fs::TabletLookupProc:
      return ServeMessage<fs::TabletLookupRequest, fs::TabletLookupResponse>(
          in, out, [&](const auto& req, auto* resp) {
            const Fid table = Fid::FromMsg(req.table_fid());
            if (!fs_->HasContainer(table.cid)) return resp->set_status(kNotOnNode);
            std::vector<TabletInfo> found;
            int rc = tables_->LookupTablets(table, req.key(), req.max_tablets(), &found);
            resp->set_status(rc);
            if (Faulted(in, FaultAction::kWrongCount)) found.resize(FaultCount(in), TabletInfo());
            for (const TabletInfo& t : found) {
              fs::TabletDesc* d = resp->add_tablets();
              t.fid.ToMsg(d->mutable_tablet_fid());
              d->set_start_key(t.start);
              d->set_end_key(t.end);
            }
          });

    case fs::TabletCraftProc:
      return ServeMessage<fs::TabletCraftRequest, fs::TabletCraftResponse>(
          in, out, [&](const auto& req, auto* resp) {
            const Fid table = Fid::FromMsg(req.table_fid());
            if (!fs_->HasContainer(table.cid)) return resp->set_status(kNotOnNode);
            Fid tablet;
            // A refused range makes no object.
            int rc = tables_->CheckCraft(table, req.start_key(), req.end_key());
            if (rc == kOk) rc = fs_->AllocateTablet(table, &tablet);
            if (rc == kOk) {
              rc = tables_->CraftTablet(table, tablet, req.start_key(), req.end_key(),
                                        req.prev_tablet_cid());
            }
            resp->set_status(rc);
            if (rc == kOk) tablet.ToMsg(resp->mutable_tablet_fid());
          });

    // Single-row changes.
    case fs::IncrementProc:
      return ServeMessage<fs::IncrementRequest, fs::IncrementResponse>(
          in, out, [&](const auto& req, auto* resp) {
            std::vector<CellRef> cells;
            for (const auto& q : req.constraint().qualifiers())
              for (const auto& c : q.columns()) cells.push_back({q.family_id(), c});
            const std::vector<int64_t> deltas(req.deltas().begin(), req.deltas().end());
            std::vector<int64_t> values;
            std::vector<int32_t> statuses;
            int64_t ts = 0;
            int rc = tables_->Increment(Fid::FromMsg(req.tablet_fid()), req.key(), cells, deltas,
                                        &values, &statuses, &ts);
            resp->set_status(rc);
            if (rc != kOk) return;
            resp->set_timestamp(ts);
            size_t n = values.size();
            if (Faulted(in, FaultAction::kWrongCount)) n = std::min<size_t>(n, FaultCount(in));
            for (size_t i = 0; i < n; ++i) {
              auto* c = resp->add_cells();
              c->set_status(statuses[i]);
              c->set_new_value(values[i]);
            }
          });

    case fs::CheckAndPutProc:
      return ServeMessage<fs::CheckAndPutRequest, fs::CheckAndPutResponse>(
          in, out, [&](const auto& req, auto* resp) {
            const std::string& key = req.key();
            const std::string& payload = req.payload();
            // The checksum covers the key and the payload as one row.
            const uint32_t sum =
                XorChecksum(reinterpret_cast<const uint8_t*>(key.data()), key.size()) ^
                XorChecksum(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
                            key.size());
            if (!req.has_checksum() || sum != req.checksum()) return resp->set_status(kCrcMismatch);
            PutRow row;
            row.key = key;
            row.timestamp_only = req.timestamp_only();
            row.row_ts = INT64_MAX;
            uint64_t off = 0;
            for (const auto& f : req.families()) {
              if (f.length() > payload.size() - off) return resp->set_status(kInval);
              MutFamily mf;
              if (!DecodeFamilyStream(reinterpret_cast<const uint8_t*>(payload.data()) + off,
                                      f.length(), &mf)) {
                return resp->set_status(kInval);
              }
              off += f.length();
              row.families.emplace_back(f.family_id(), std::move(mf));
            }
            if (off != payload.size() || (row.timestamp_only && off != 0))
              return resp->set_status(kInval);
            const std::string expected = req.value();
            bool executed = false;
            const int rc = tables_->CheckAndPut(
                Fid::FromMsg(req.tablet_fid()), {req.family_id(), req.qualifier()},
                req.has_value() ? &expected : nullptr, row, &executed);
            resp->set_status(rc);
            if (executed) resp->set_put_executed(true);
          });

    case fs::AppendProc:
      return ServeMessage<fs::AppendRequest, fs::AppendResponse>(
          in, out, [&](const auto& req, auto* resp) {
            std::vector<CellRef> cells;
            for (const auto& q : req.constraint().qualifiers())
              for (const auto& c : q.columns()) cells.push_back({q.family_id(), c});
            std::vector<std::string> values(req.values().begin(), req.values().end());
            int64_t ts = 0;
            const int rc =
                tables_->Append(Fid::FromMsg(req.tablet_fid()), req.key(), cells, &values, &ts);
            resp->set_status(rc);
            if (rc != kOk || !req.return_results()) return;
            resp->set_timestamp(ts);
            size_t n = values.size();
            if (Faulted(in, FaultAction::kWrongCount)) n = std::min<size_t>(n, FaultCount(in));
            for (size_t i = 0; i < n; ++i) resp->add_values(values[i]);
          });

    // Tablet administration: split at the middle row, compaction recorded,
    // merge with the next tablet.
    case fs::TabletSplitProc:
      return ServeMessage<fs::TabletSplitRequest, fs::TabletSplitResponse>(
          in, out, [&](const auto& req, auto* resp) {
            const Fid tablet = Fid::FromMsg(req.tablet_fid());
            TabletInfo ti;
            int rc = tables_->Tablet(tablet, &ti);
            std::string key;
            bool tooSmall = false;
            if (rc == kOk) rc = tables_->SplitPoint(tablet, &key, &tooSmall);
            if (tooSmall) resp->set_region_too_small(true);
            Fid fresh;
            if (rc == kOk) rc = fs_->AllocateTablet(ti.table, &fresh);
            if (rc == kOk) rc = tables_->SplitTablet(ti.table, key, fresh);
            resp->set_status(rc);
          });

    case fs::TabletCompactProc:
      return ServeMessage<fs::TabletCompactRequest, fs::TabletCompactResponse>(
          in, out, [&](const auto& req, auto* resp) {
            resp->set_status(
                tables_->RecordCompaction(Fid::FromMsg(req.tablet_fid()), req.compaction_type()));
          });

    case fs::TabletMergeProc:
      return ServeMessage<fs::TabletMergeRequest, fs::TabletMergeResponse>(
          in, out, [&](const auto& req, auto* resp) {
            resp->set_status(tables_->MergeWithNext(Fid::FromMsg(req.tablet_fid())));
          });

    case fs::GetPartitionSplitsProc:
      return ServeMessage<fs::GetPartitionSplitsRequest, fs::GetPartitionSplitsResponse>(
          in, out, [&](const auto& req, auto* resp) {
            TabletInfo ti;
            int rc = tables_->Tablet(Fid::FromMsg(req.tablet_fid()), &ti);
            resp->set_status(rc);
            if (rc != kOk) return;
            for (const auto& k : ti.partition_keys) resp->add_partition_start_keys(k);
          });

    case fs::TabletStatProc:
      return ServeMessage<fs::TabletStatRequest, fs::TabletStatResponse>(
          in, out, [&](const auto& req, auto* resp) {
            uint64_t rows = 0, bytes = 0;
            int rc = tables_->Stat(Fid::FromMsg(req.tablet_fid()), &rows, &bytes);
            resp->set_status(rc);
            if (rc != kOk) return;
            fs::SpaceUsage* u = resp->mutable_space_usage();
            u->set_num_rows(static_cast<int64_t>(rows));
            u->set_num_logical_blocks(static_cast<int64_t>((bytes + 8191) / 8192));
          });

    case fs::SchemaRefreshProc:
      return ServeMessage<fs::SchemaRefreshRequest, fs::SchemaRefreshResponse>(
          in, out, [&](const auto& req, auto* resp) {
            resp->set_status(
                tables_->RecordRefresh(Fid::FromMsg(req.tablet_fid()), req.schema_version()));
          });

    case fs::GetTableSchemaProc:
      return ServeMessage<fs::GetTableSchemaRequest, fs::GetTableSchemaResponse>(
          in, out, [&](const auto& req, auto* resp) {
            TableSchema s;
            int rc = tables_->Schema(Fid::FromMsg(req.table_fid()), &s);
            resp->set_status(rc);
            if (rc != kOk) return;
            for (const auto& f : s.families) {
              *resp->add_schema_families() = f.schema_family();
              *resp->add_family_attrs() = f;
            }
            *resp->mutable_table_attr() = s.attr;
            *resp->mutable_table_aces() = s.aces;
          });

    case fs::AttrModifyProc:
      return ServeMessage<fs::AttrModifyRequest, fs::AttrModifyResponse>(
          in, out, [&](const auto& req, auto* resp) {
            uint64_t v = 0;
            int rc = tables_->SetAttr(Fid::FromMsg(req.table_fid()),
                                      req.has_table_attr() ? &req.table_attr() : nullptr,
                                      req.has_table_aces() ? &req.table_aces() : nullptr, &v);
            resp->set_status(rc);
            if (rc == kOk) resp->set_schema_version(v);
          });

    case fs::ColumnFamilyCreateProc:
      return ServeMessage<fs::ColumnFamilyCreateRequest, fs::ColumnFamilyCreateResponse>(
          in, out, [&](const auto& req, auto* resp) {
            fs::ColumnFamilyAttr f = req.family_attr();
            if (req.has_schema_family()) *f.mutable_schema_family() = req.schema_family();
            resp->set_status(tables_->AddFamily(Fid::FromMsg(req.table_fid()), f, nullptr));
          });

    case fs::ColumnFamilyModifyProc:
      return ServeMessage<fs::ColumnFamilyModifyRequest, fs::ColumnFamilyModifyResponse>(
          in, out, [&](const auto& req, auto* resp) {
            fs::ColumnFamilyAttr f = req.family_attr();
            if (req.has_schema_family()) *f.mutable_schema_family() = req.schema_family();
            resp->set_status(tables_->ModifyFamily(Fid::FromMsg(req.table_fid()), req.name(), f));
          });

    case fs::ColumnFamilyDeleteProc:
      return ServeMessage<fs::ColumnFamilyDeleteRequest, fs::ColumnFamilyDeleteResponse>(
          in, out, [&](const auto& req, auto* resp) {
            resp->set_status(tables_->DeleteFamily(Fid::FromMsg(req.table_fid()), req.name()));
          });

    case fs::ColumnFamilyScanProc:
      return ServeMessage<fs::ColumnFamilyScanRequest, fs::ColumnFamilyScanResponse>(
          in, out, [&](const auto& req, auto* resp) {
            TableSchema s;
            int rc = tables_->Schema(Fid::FromMsg(req.table_fid()), &s);
            resp->set_status(rc);
            if (rc != kOk) return;
            resp->set_schema_version(s.version);
            // Older servers list the families alone; the client completes
            // the attributes itself.
            const bool only = options().cf_scan_schema_only;
            for (const auto& f : s.families) {
              *resp->add_schema_families() = f.schema_family();
              if (!only) *resp->add_family_attrs() = f;
            }
          });

    default:
      return false;
  }
}

}  // namespace minicluster
}  // namespace vorn
