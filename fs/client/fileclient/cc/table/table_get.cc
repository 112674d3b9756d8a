/*
 * Reads many rows of a table by grouping them into requests per tablet and writing each answer to
 * the slot of the row that asked for it. The batcher decides which rows travel together and asks
 * Tablets where a key lives. GetRows sends one batch at a time and feeds rows that need another
 * try back into the batcher, until it has no batch left or an error ends the call. Batches carry a
 * tablet index, which Tablets turns back into the entry needed to send or invalidate.
 */
#include "fs/client/fileclient/cc/table/table_get.h"

#include <sys/uio.h>

#include <memory>

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/table/schema_cache.h"
#include "fs/client/fileclient/cc/table/table_rpc.h"
#include "fs/client/fileclient/cc/table/tablet_cache.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/proto/get_batcher.h"

VORN_TRACE_FILE(vorn::fs::FileId::DbClient, vorn::fs::TraceModule::Client);

namespace vorn {
namespace fs {

namespace {

using ull = unsigned long long;
using ll = long long;

// All three parts must match: the same cid and cinum with another uniq count as a different
// tablet.
bool SameFid(const FidMsg& a, const FidMsg& b) {
  return a.cid() == b.cid() && a.cinum() == b.cinum() && a.uniq() == b.uniq();
}

// The tablets one call met; a batch names its tablet by index here.
class Tablets {
 public:
  Tablets(VrnClient* client, Inode* table) : client_(client), table_(table) {}

  // Gives the tablet of key a handle, reusing the one of a tablet already met: keys in tablets A,
  // B, A get handles 0, 1, 0. On failure nothing is added and out is left as it was.
  int Lookup(const KeyBuf& key, GetTablet* out) {
    std::unique_ptr<TabletEntry> te(new TabletEntry);
    const int rc = GetTableEntry(table_, client_, key, te.get(), false);
    if (rc != 0) return rc;
    size_t i = 0;
    while (i < all_.size() && !TabletEntry::SameTablet(all_[i].get(), te.get())) i++;
    if (i == all_.size()) all_.push_back(std::move(te));
    Describe(i, out);
    return 0;
  }
  void Describe(size_t i, GetTablet* out) const {
    const TabletEntry& e = *all_[i];
    out->start_key.assign(e.startKey().data(), e.startKey().size());
    out->end_key.assign(e.endKey().data(), e.endKey().size());
    out->handle = i;
  }
  // There is no range check: the handle must come from Describe of this same object.
  TabletEntry* at(uint64_t handle) { return all_[handle].get(); }

 private:
  VrnClient* client_;
  Inode* table_;
  // Entries are held by pointer and stay until the call ends, so handles and TabletEntry pointers
  // remain good while the vector grows.
  std::vector<std::unique_ptr<TabletEntry>> all_;
};

}  // namespace

int GetRows(VrnClient* client, Inode* table, const std::vector<GetRowQuery>& rows, Arena* arena,
            std::vector<GetRowResult>* out, bool* fromRows) {
  bool rowFault = false;
  VORN_TRACE(TraceLevel::Debug, "-- Enter JNI GetRPC -- table %s, numRows = %lld", table->path(),
             static_cast<ll>(rows.size()));
  // Resets every slot to status -1, so rows not reached before an error can be told from answered
  // ones.
  out->assign(rows.size(), GetRowResult());
  Tablets tablets(client, table);
  // The batcher calls back into tablets through a reference, so tablets has to be declared before
  // it.
  GetBatcher batcher(
      [&tablets](const KeyBuf& key, GetTablet* t) { return tablets.Lookup(key, t); });
  int rc = 0;
  // The first failing look-up stops the adding, and the send loop below is then skipped
  // altogether.
  for (size_t i = 0; rc == 0 && i < rows.size(); i++)
    rc = batcher.Add(i, KeyBuf(rows[i].key.data(), rows[i].key.size()));

  std::vector<int> resends(rows.size(), 0);
  bool schemaChanged = false;
  // Counted over the whole call, not per batch, so many batches cannot each use up the full
  // allowance.
  int staleRounds = 0;
  GetBatch batch;
  while (rc == 0 && batcher.Next(&batch)) {
    GetRequest req;
    for (size_t r : batch.rows) {
      GetRequest::Row* row = req.add_rows();
      row->set_key(rows[r].key);
      *row->mutable_constraint() = rows[r].constraint;
      *row->mutable_filter() = rows[r].filter;
    }
    GetResponse resp;
    struct iovec data {};
    for (;;) {
      // Read again in each round, because a stale reply replaces batch.tablet below.
      TabletEntry* te = tablets.at(batch.tablet.handle);
      req.set_schema_version(SchemaVersion(table));
      resp.Clear();
      rc = DBGetRPC(client, table, te->fid(), &req, &resp, &data, arena);
      if (resp.schema_changed()) schemaChanged = true;
      if (rc != ErrStale || staleRounds++ >= kMaxTabletRelookups) break;
      InvalidateTablet(table, te);
      // The first row alone decides the new tablet. If the old range is now divided, rows outside
      // the new tablet are left to the ErrRange case below, which looks each of them up.
      const std::string& first = rows[batch.rows[0]].key;
      GetTablet fresh;
      const int lrc = tablets.Lookup(KeyBuf(first.data(), first.size()), &fresh);
      if (lrc != 0) {
        rc = lrc;
        break;
      }
      // The map still names the tablet just tried, so another send would not help; rc keeps
      // ErrStale and ends the call.
      if (SameFid(tablets.at(fresh.handle)->fid(), req.tablet_fid())) break;
      VORN_TRACE(TraceLevel::Debug,
                 "Got ESTALE during Get for table %s, trying again after refreshing tablet-map",
                 table->path());
      batch.tablet = fresh;
    }
    if (rc != 0) {
      if (rc == ErrBulkLoadMode) {
        VORN_TRACE(TraceLevel::Error,
                   "Cannot perform get operation since the bulkload attribute is set on the table");
      }
      VORN_TRACE(TraceLevel::Error, "Error in DBGetRPC for table %s, error: %s(%lld)",
                 table->path(), ErrorString(rc), static_cast<ll>(rc));
      break;
    }
    const FidMsg& tf = req.tablet_fid();
    // Answers are matched to rows by position, so with another count no answer could be assigned
    // to its row.
    if (resp.rows_size() != req.rows_size()) {
      VORN_TRACE(TraceLevel::Error,
                 "Invalid response size from server for table %s. Requested %lld rows, but "
                 "received %lld responses fid %llu.%llu.%llu",
                 table->path(), static_cast<ll>(req.rows_size()), static_cast<ll>(resp.rows_size()),
                 static_cast<ull>(tf.cid()), static_cast<ull>(tf.cinum()),
                 static_cast<ull>(tf.uniq()));
      rc = ErrInvalid;
      rowFault = true;
      break;
    }
    bool allTooLarge = true;
    // Statuses 0, 27, 27 pass: one row is done and two are queued again. If those two both come
    // back with 27, or a row sent alone does, a resend would gain nothing and the call ends.
    for (const GetResponse::Row& r : resp.rows()) allTooLarge = allTooLarge && r.status() == 27;
    if (allTooLarge) {
      VORN_TRACE(TraceLevel::Error,
                 "Row too big to fit in single request for table %s. Requested rows %lld",
                 table->path(), static_cast<ll>(req.rows_size()));
      rc = ErrRowTooLarge;
      rowFault = true;
      break;
    }
    VORN_TRACE(TraceLevel::Debug, "Got rows  = %lld", static_cast<ll>(resp.rows_size()));
    bool invalidated = false;
    const char* base = static_cast<const char*>(data.iov_base);
    for (int l = 0; rc == 0 && l < resp.rows_size(); l++) {
      const GetResponse::Row& r = resp.rows(l);
      const size_t index = batch.rows[static_cast<size_t>(l)];
      GetRowResult& res = (*out)[index];
      const KeyBuf key(rows[index].key.data(), rows[index].key.size());
      switch (r.status()) {
        case 0: {
          // DBGetRPC checked that every row lies inside the reply.
          res.status = 0;
          res.data = base + r.offset();
          res.length = 0;
          res.families.assign(r.families().begin(), r.families().end());
          // The row's family streams lie back to back from offset, so lengths 10 and 25 give one
          // block of 35 bytes.
          for (const FamilyValueIndex& f : r.families()) res.length += f.length();
          break;
        }
        case ErrNoEntry:
          res.status = ErrNoEntry;
          break;
        case ErrInvalid:
          VORN_TRACE(TraceLevel::Error, "Invalid Get Request for table %s, Row = %lld. Ignoring",
                     table->path(), static_cast<ll>(index));
          res.status = ErrInvalid;
          break;
        case ErrRange:
        case ErrRowTooLarge:
          VORN_TRACE(TraceLevel::Debug, "Got ERANGE/EFBIG for table %s, row = %lld, status = %lld",
                     table->path(), static_cast<ll>(index), static_cast<ll>(r.status()));
          // A service that keeps sending a row back would keep the call
          // going for ever.
          if (++resends[index] > kMaxGetRowResends) {
            // With 16 resends allowed, the 17th such status for one row arrives here. The break
            // leaves just the switch; the non-zero rc then ends both loops.
            rc = r.status();
            rowFault = true;
            break;
          }
          if (r.status() == ErrRowTooLarge) {
            // The tablet was the right one, so the row is queued for it again without a look-up.
            batcher.AddForTablet(index, key, batch.tablet);
          } else {
            // The stale entry must go before AddRelookup, or the look-up could find it again. Once
            // per reply is enough, as all its rows were sent to the same tablet.
            if (!invalidated) InvalidateTablet(table, tablets.at(batch.tablet.handle));
            invalidated = true;
            rc = batcher.AddRelookup(index, key);
          }
          break;
        default:
          VORN_TRACE(TraceLevel::Error,
                     "Bad status sent by dbserver for table %s, row = %lld, status = %lld for fid "
                     "%llu.%llu.%llu",
                     table->path(), static_cast<ll>(index), static_cast<ll>(r.status()),
                     static_cast<ull>(tf.cid()), static_cast<ull>(tf.cinum()),
                     static_cast<ull>(tf.uniq()));
          rc = r.status();
          rowFault = true;
          break;
      }
    }
  }
  // Done once after all batches, and also when the call failed, so that the next call starts with
  // the newer schema.
  if (schemaChanged) UpdateSchema(table, client);
  if (fromRows != nullptr) *fromRows = rc != 0 && rowFault;
  VORN_TRACE(TraceLevel::Debug, "-- Exit JNI GetRPC -- table %s, error = %lld", table->path(),
             static_cast<ll>(rc));
  return rc;
}

}  // namespace fs
}  // namespace vorn
