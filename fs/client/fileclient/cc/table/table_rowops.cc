/*
 * Sends an increment, a check-and-put or an append of one row to the tablet that holds its key.
 * Each operation checks its arguments, reports a flush error still pending for the owner, builds
 * its request, flushes buffered puts for the key if asked, and passes the request to SendLoop,
 * which finds the tablet and follows it when it has moved. A failed flush stops an increment or
 * append, while a check-and-put goes on. *own tells the caller whether the returned code was made
 * by the operation itself or came out of the send.
 */
#include "fs/client/fileclient/cc/table/table_rowops.h"

#include <functional>

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/table/putbuffer.h"
#include "fs/client/fileclient/cc/table/schema_cache.h"
#include "fs/client/fileclient/cc/table/table_rpc.h"
#include "fs/client/fileclient/cc/table/table_state.h"
#include "fs/client/fileclient/cc/table/tablet_cache.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/proto/row_checksum.h"

VORN_TRACE_FILE(vorn::fs::FileId::DbClient, vorn::fs::TraceModule::Client);

namespace vorn {
namespace fs {

namespace {

using ull = unsigned long long;
using ll = long long;

// The texts one operation traces in the send loop. The two error traces
// differ per operation in what they name, so each operation writes them.
template <typename Resp>
struct LoopTexts {
  // SendLoop passes the table path as the single argument of this format and the next, so each has
  // to consume exactly one string.
  const char* range;  // table path
  const char* stale;  // table path
  // Traced through a "%s" format, so this is plain text and takes no arguments.
  const char* bulkLoad;
  // A 116 for the tablet the key still lies in (sent to `tablet`).
  std::function<void(Inode* table, int rc, const FidMsg& tablet)> final116;
  // Any other failure, with the reply as it came.
  std::function<void(Inode* table, int rc, const FidMsg& tablet, const Resp& resp)> error;
};

// A differing uniq alone is enough to make it another tablet, which SendLoop takes as a reason to
// send again.
bool SameFid(const FidMsg& a, const FidMsg& b) {
  return a.cid() == b.cid() && a.cinum() == b.cinum() && a.uniq() == b.uniq();
}

// Sends req to the tablet of key, following moved tablets.
template <typename Req, typename Resp, typename Call>
int SendLoop(VrnClient* client, Inode* table, const KeyBuf& key, Req* req, Resp* resp, Call call,
             const LoopTexts<Resp>& t) {
  TabletEntry te;
  int rc = GetTableEntry(table, client, key, &te, false);
  // Nothing has been sent yet, so there is no schema change to act on. The look-up's code goes
  // back without a trace from here.
  if (rc != 0) return rc;
  bool schemaChanged = false;
  // ErrRange and ErrStale share this one count: with a limit of N relookups, at most N + 1
  // requests go out.
  for (int round = 0;; round++) {
    // Set in each round so that a resend carries the version known at that time. The reply is
    // cleared as well, so no field of a failed attempt can pass for part of the next answer.
    req->set_schema_version(SchemaVersion(table));
    resp->Clear();
    rc = call(client, table, te.fid(), req, resp);
    // Kept outside the reply because the next round's Clear would wipe it.
    if (resp->schema_changed()) schemaChanged = true;
    const bool again = round < kMaxTabletRelookups;
    // Unlike the stale case, this one sends again whatever tablet the look-up returns, even the
    // same one; the round limit is what ends it.
    if (rc == ErrRange && again) {
      VORN_TRACE(TraceLevel::Debug, t.range, table->path());
      // Has to come before the look-up, which could otherwise answer from the entry that just
      // proved wrong.
      InvalidateTablet(table, &te);
      rc = GetTableEntry(table, client, key, &te, false);
      if (rc != 0) break;
      continue;
    }
    if (rc == ErrStale && again) {
      InvalidateTablet(table, &te);
      const int lrc = GetTableEntry(table, client, key, &te, false);
      if (lrc != 0) {
        rc = lrc;
        break;
      }
      // te already holds the newly found tablet, so the one that was tried is read from the
      // request.
      if (!SameFid(te.fid(), req->tablet_fid())) {
        VORN_TRACE(TraceLevel::Debug, t.stale, table->path());
        continue;
      }
      // rc is still ErrStale here. The map confirms the tablet, so the loop ends even with rounds
      // left.
      t.final116(table, rc, req->tablet_fid());
      break;
    }
    // An ErrRange or ErrStale that comes after the last permitted round also falls through to here
    // and is traced as an ordinary error. For bulk load mode both texts are written, the specific
    // one first.
    if (rc == ErrBulkLoadMode) VORN_TRACE(TraceLevel::Error, "%s", t.bulkLoad);
    if (rc != 0) t.error(table, rc, req->tablet_fid(), *resp);
    break;
  }
  // Reached from every break above, so the schema is refreshed after failures too, and once
  // however many replies asked for it.
  if (schemaChanged) UpdateSchema(table, client);
  return rc;
}

// A failed background flush of owner's rows is reported to its next
// operation.
int PendingFlushError(Inode* table, uint64_t owner) {
  // Whatever code was stored, the caller sees ErrIo. Taking the error uses it up, so one failure
  // stops one operation and not all later ones.
  return TakeFlushError(table, owner) != 0 ? ErrIo : 0;
}

// Sends and awaits the buffered puts that may hold key. 0, or the flush's
// failure (traced): its own code, or the error it stored for owner, which
// is taken.
int FlushKey(VrnClient* client, Inode* table, const KeyBuf& key, bool namesTable,
             uint64_t owner) {
  // The owner's stored error is taken only when FlushRange itself returned 0. If FlushRange fails,
  // its code is returned and a stored error stays for a later operation.
  int rc = FlushRange(table, client, key);
  if (rc == 0) rc = TakeFlushError(table, owner);
  if (rc != 0) {
    // Keys are arbitrary bytes, so a printable form goes into the trace.
    char printable[64];
    ToPrintable(key.data(), key.size(), printable, sizeof(printable));
    if (namesTable) {
      VORN_TRACE(TraceLevel::Error,
                 "Failed to flush buffered puts for table %s, in range or key=%s, error = %lld",
                 table->path(), printable, static_cast<ll>(rc));
    } else {
      VORN_TRACE(TraceLevel::Error,
                 "Failed to flush buffered puts in range or key=%s, error = %lld", printable,
                 static_cast<ll>(rc));
    }
  }
  return rc;
}

}  // namespace

// Adds deltas[i] to the i-th column, counting through the qualifiers of columns in order.
// newValues and timestamp are written only when the send succeeded with one cell per delta, and
// must not be null then.
int IncrementRow(VrnClient* client, Inode* table, const KeyBuf& key, const RowConstraint& columns,
                 const std::vector<int64_t>& deltas, std::vector<int64_t>* newValues,
                 int64_t* timestamp, bool flush, bool* own, uint64_t owner) {
  bool mine = true;
  // A caller that does not care passes null; pointing own at a local spares every later write a
  // test.
  if (own == nullptr) own = &mine;
  *own = true;
  size_t ncolumns = 0;
  // Columns are counted across families: one qualifier with two columns and one with a single
  // column need three deltas.
  for (const Qualifier& q : columns.qualifiers()) ncolumns += static_cast<size_t>(q.columns_size());
  if (deltas.empty() || ncolumns != deltas.size()) {
    VORN_TRACE(TraceLevel::Error, "Empty increment object received for table %s", table->path());
    return ErrInvalid;
  }
  // Reported before anything is sent, so when this returns an error the increment has not been
  // applied.
  int rc = PendingFlushError(table, owner);
  if (rc != 0) return rc;
  const FidMsg& tf = table->primaryFid();
  VORN_TRACE(TraceLevel::Debug, "-- Enter JNI IncrementRPC -- table %s, fid = %llu.%llu.%llu",
             table->path(), static_cast<ull>(tf.cid()), static_cast<ull>(tf.cinum()),
             static_cast<ull>(tf.uniq()));
  IncrementRequest req;
  RowConstraint* c = req.mutable_constraint();
  *c = columns;
  // An increment changes the newest value only: it takes no version limit.
  c->clear_max_versions();
  // Deltas carry no column names; their order alone ties them to the columns in the constraint.
  for (int64_t d : deltas) req.add_deltas(d);
  req.set_key(key.data(), key.size());
  VORN_TRACE(TraceLevel::Debug, "IncrementRPC: table %s, keySize = %lld, numColumns = %lld",
             table->path(), static_cast<ll>(key.size()), static_cast<ll>(ncolumns));
  IncrementResponse resp;
  LoopTexts<IncrementResponse> texts;
  texts.range = "Table %s, ERANGE in increment operation. Retrying with new tablet.";
  texts.stale = "Table %s, ESTALE in increment operation. Retrying with new tablet.";
  texts.bulkLoad = "Cannot perform IncrementRPC since the bulkload attribute is set on the table";
  // Names the tablet the request went to, not the table's primary fid used in the enter and exit
  // traces.
  texts.final116 = [](Inode* t, int code, const FidMsg& tablet) {
    VORN_TRACE(TraceLevel::Error,
               "Error in increment operation for table %s, error: %s(%lld) for fid "
               "%llu.%llu.%llu",
               t->path(), ErrorString(code), static_cast<ll>(code), static_cast<ull>(tablet.cid()),
               static_cast<ull>(tablet.cinum()), static_cast<ull>(tablet.uniq()));
  };
  texts.error = [](Inode* t, int code, const FidMsg&, const IncrementResponse&) {
    VORN_TRACE(TraceLevel::Error, "Error in increment operation for table %s, error: %s(%lld)",
               t->path(), ErrorString(code), static_cast<ll>(code));
  };
  // The rows the counters live in must be on the server first.
  if (flush && FlushKey(client, table, key, true, owner) != 0) {
    // The flush's own code is only traced, and the caller gets ErrIo. Nothing was sent, so *own
    // stays true.
    rc = ErrIo;
  } else {
    // From here the code counts as the send's, even if SendLoop failed in its first look-up.
    rc = SendLoop(client, table, key, &req, &resp, &DBIncrementRPC, texts);
    *own = false;
  }
  if (rc == 0) {
    // One cell per delta, or the reply is not the answer to this request.
    if (static_cast<size_t>(resp.cells_size()) != deltas.size()) {
      VORN_TRACE(TraceLevel::Error,
                 "Invalid response for increment requested (%lld), returned  (%lld)",
                 static_cast<ll>(deltas.size()), static_cast<ll>(resp.cells_size()));
      // The send itself succeeded and the mismatch is found here, so *own goes back to true. The
      // output values are left untouched.
      rc = ErrInvalid;
      *own = true;
    } else {
      newValues->clear();
      // A failing cell does not stop the loop: its value is still stored, to keep positions in
      // line with deltas, and the last non-zero status becomes the result. Statuses 0, 5, 0 give
      // rc 5 and three values. *own remains false, as the code is the service's.
      for (const IncrementResponse::Cell& cell : resp.cells()) {
        if (cell.status() != 0) {
          VORN_TRACE(TraceLevel::Error,
                     "Error in increment operation for table %s, error: %s(%lld)", table->path(),
                     ErrorString(cell.status()), static_cast<ll>(cell.status()));
          rc = cell.status();
        }
        newValues->push_back(cell.new_value());
      }
      *timestamp = resp.timestamp();
    }
  }
  VORN_TRACE(TraceLevel::Debug, "-- Exit JNI IncrementRPC -- table %s, fid = %llu.%llu.%llu",
             table->path(), static_cast<ull>(tf.cid()), static_cast<ull>(tf.cinum()),
             static_cast<ull>(tf.uniq()));
  return rc;
}

// Sends a comparison cell together with the data to write if it holds. *executed is only ever set
// to true here, so the caller must set it to false beforehand.
int CheckAndPutRow(VrnClient* client, Inode* table, const KeyBuf& key, const CheckCell& cell,
                   bool timestampOnly, const std::vector<FamilyCells>& families, bool* executed,
                   bool flush, bool* own, uint64_t owner) {
  bool mine = true;
  if (own == nullptr) own = &mine;
  *own = true;
  // A timestamp-only request goes out without a payload, so families given with it would be lost;
  // the combination is refused instead.
  if (key.size() == 0 || (timestampOnly && !families.empty())) {
    VORN_TRACE(TraceLevel::Error, "Invalid CheckAndPutOrDelete request for table %s",
               table->path());
    return ErrInvalid;
  }
  int rc = PendingFlushError(table, owner);
  if (rc != 0) return rc;
  const FidMsg& tf = table->primaryFid();
  VORN_TRACE(TraceLevel::Debug,
             "-- Enter JNI CheckAndPutOrDeleteRPC -- table %s, fid = %llu.%llu.%llu", table->path(),
             static_cast<ull>(tf.cid()), static_cast<ull>(tf.cinum()), static_cast<ull>(tf.uniq()));
  CheckAndPutRequest req;
  req.set_key(key.data(), key.size());
  if (cell.hasFamily) req.set_family_id(cell.family);
  // A null pointer leaves the field unset, which the request can tell apart from a pointer to an
  // empty string. The same goes for the value.
  if (cell.qualifier != nullptr) req.set_qualifier(*cell.qualifier);
  if (cell.value != nullptr) req.set_value(*cell.value);
  // The payload grows with what is encoded, so nothing is ever cut off.
  std::string* payload = req.mutable_payload();
  for (const FamilyCells& f : families) {
    FamilyValueIndex* idx = req.add_families();
    idx->set_family_id(f.family);
    // The streams are joined without separators, so these lengths are what divides the payload
    // again: streams of 10 and 25 bytes give lengths 10 and 25 and a payload of 35.
    idx->set_length(static_cast<uint32_t>(f.stream.size()));
    payload->append(f.stream);
  }
  // mutable_payload() marks the field as present even if nothing was appended; clearing it makes
  // it absent again.
  if (timestampOnly) req.clear_payload();
  req.set_timestamp_only(timestampOnly);
  // Covers the key and the payload, so it has to be computed after the last change to either.
  req.set_checksum(
      CheckAndPutChecksum(key.data(), key.size(), req.payload().data(), req.payload().size()));
  VORN_TRACE(TraceLevel::Debug,
             "CheckAndPutOrDeleteRPC: table %s, numFamilies: %lld, payLoadLength = %llu",
             table->path(), static_cast<ll>(families.size()),
             static_cast<ull>(req.payload().size()));
  CheckAndPutResponse resp;
  LoopTexts<CheckAndPutResponse> texts;
  texts.range = "Table %s, ERANGE in checkAndPutOrDelete operation. Retrying with new tablet.";
  texts.stale = "Table %s, ESTALE in checkAndPutOrDelete operation. Retrying with new tablet.";
  texts.bulkLoad =
      "Cannot perform checkAndPutOrDelete since the bulkload attributeis set on the table";
  texts.final116 = [](Inode* t, int code, const FidMsg&) {
    VORN_TRACE(TraceLevel::Error,
               "Error in checkAndPutOrDelete operation for table %s, error %s(%lld)", t->path(),
               ErrorString(code), static_cast<ll>(code));
  };
  texts.error = [](Inode* t, int code, const FidMsg&, const CheckAndPutResponse& r) {
    VORN_TRACE(TraceLevel::Error,
               "Error in checkAndPutOrDelete operation for table %s, error %s(%lld) "
               "putExecuted=%lld",
               t->path(), ErrorString(code), static_cast<ll>(code),
               static_cast<ll>(r.has_put_executed() && r.put_executed() ? 1 : 0));
  };
  if (flush) {
    // The comparison goes ahead without the rows that did not make it; the
    // failure stays stored, so the next operation still reports it.
    const int ferr = FlushKey(client, table, key, true, owner);
    // FlushKey may have taken the stored error while reporting it, so it is put back under the
    // same owner.
    if (ferr != 0) SetFlushError(table, owner, ferr);
  }
  // This overwrites rc without regard to the flush: a failed flush does not show in this
  // operation's result.
  rc = SendLoop(client, table, key, &req, &resp, &DBCheckAndPutRPC, texts);
  *own = false;
  // Read whatever rc is, since a reply that carries an error can still say the put was done. If no
  // request went out, resp is empty and *executed keeps its value.
  if (resp.has_put_executed() && resp.put_executed()) *executed = true;
  VORN_TRACE(TraceLevel::Debug,
             "-- Exit JNI CheckAndPutOrDeleteRPC table %s, fid = %llu.%llu.%llu err=%lld",
             table->path(), static_cast<ull>(tf.cid()), static_cast<ull>(tf.cinum()),
             static_cast<ull>(tf.uniq()), static_cast<ll>(rc));
  return rc;
}

// Appends each cell's value to its column in one row. values and timestamp are filled only when
// returnResults is set and the send succeeded; otherwise they keep what they held and may be null.
int AppendRow(VrnClient* client, Inode* table, const KeyBuf& key, int32_t putType,
              const std::vector<AppendCell>& cells, bool returnResults,
              std::vector<std::string>* values, int64_t* timestamp, bool flush, bool* own,
              uint64_t owner) {
  bool mine = true;
  if (own == nullptr) own = &mine;
  *own = true;
  if (putType != 0 || cells.empty() || key.size() == 0) {
    VORN_TRACE(TraceLevel::Error, "Invalid Append request for table %s", table->path());
    return ErrInvalid;
  }
  int rc = PendingFlushError(table, owner);
  if (rc != 0) return rc;
  const FidMsg& tf = table->primaryFid();
  VORN_TRACE(TraceLevel::Debug, "-- Enter JNI AppendRPC -- table %s, fid = %llu.%llu.%llu",
             table->path(), static_cast<ull>(tf.cid()), static_cast<ull>(tf.cinum()),
             static_cast<ull>(tf.uniq()));
  AppendRequest req;
  Qualifier* q = nullptr;
  // q points at the entry added last, so only runs are merged: families 1, 1, 2, 1 give three
  // entries, not two. Merging all cells of family 1 would change the column order, and the values
  // are matched to columns by position.
  for (const AppendCell& c : cells) {
    // Neighbouring cells of one family share its entry.
    if (q == nullptr || q->family_id() != c.family) {
      q = req.mutable_constraint()->add_qualifiers();
      q->set_family_id(c.family);
    }
    q->add_columns(c.qualifier);
    req.add_values(c.value);
  }
  req.set_return_results(returnResults);
  req.set_key(key.data(), key.size());
  AppendResponse resp;
  LoopTexts<AppendResponse> texts;
  // SendLoop passes the table path to every range text. "%.0s" consumes that argument and prints
  // none of it.
  texts.range = "ERANGE in append operation. Retrying with new tablet.%.0s";
  texts.stale = "Table %s, ESTALE in append operation. Retrying with new tablet.";
  texts.bulkLoad = "Cannot perform append since the bulkload attribute is set on the table";
  // Both error traces name the table's primary fid and ignore the tablet passed in. Capturing tf
  // by reference works because the texts are used only while this call runs.
  texts.final116 = [&tf](Inode* t, int code, const FidMsg&) {
    VORN_TRACE(TraceLevel::Error, "Error in append operation table %s, fid = %llu.%llu.%llu, error  = %lld",
               t->path(), static_cast<ull>(tf.cid()), static_cast<ull>(tf.cinum()),
               static_cast<ull>(tf.uniq()), static_cast<ll>(code));
  };
  texts.error = [&tf](Inode* t, int code, const FidMsg&, const AppendResponse&) {
    VORN_TRACE(TraceLevel::Error,
               "Error in append operation on table %s, fid = %llu.%llu.%llu, error  = %lld",
               t->path(), static_cast<ull>(tf.cid()), static_cast<ull>(tf.cinum()),
               static_cast<ull>(tf.uniq()), static_cast<ll>(code));
  };
  // The append is not sent when buffered puts for the key failed to flush, so it cannot be applied
  // to a row that lacks them.
  if (flush && FlushKey(client, table, key, false, owner) != 0) {
    rc = ErrIo;
  } else {
    rc = SendLoop(client, table, key, &req, &resp, &DBAppendRPC, texts);
    *own = false;
  }
  if (rc == 0 && returnResults) {
    // One value is expected per cell sent, in the same order. With another count none could be
    // assigned, so values is not touched and the error counts as this function's own.
    if (resp.values_size() != req.values_size()) {
      VORN_TRACE(TraceLevel::Error,
                 "Invalid response for append requested (%lld), returned  (%lld)",
                 static_cast<ll>(req.values_size()), static_cast<ll>(resp.values_size()));
      rc = ErrInvalid;
      *own = true;
    } else {
      values->assign(resp.values().begin(), resp.values().end());
      *timestamp = resp.timestamp();
    }
  }
  VORN_TRACE(TraceLevel::Debug, "-- Exit JNI AppendRPC -- table %s, fid = %llu.%llu.%llu",
             table->path(), static_cast<ull>(tf.cid()), static_cast<ull>(tf.cinum()),
             static_cast<ull>(tf.uniq()));
  return rc;
}

}  // namespace fs
}  // namespace vorn
