/*
 * Reads a table range in batches over RPC and hands the rows out as references into a buffer the
 * scanner owns. Init sets up the request and fetches the first batch at once; Next drains the
 * indexed rows and triggers a further fetch when they run out. A fetch readies buffers, repeats
 * single attempts while tablets move or come back empty, then indexes the reply. The request's
 * start row is the scan's position: it moves on with each accepted reply that names a next row,
 * and a reply without one ends the scan.
 */
#include "fs/client/fileclient/cc/table/scanner.h"

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/table/putbuffer.h"
#include "fs/client/fileclient/cc/table/schema_cache.h"
#include "fs/client/fileclient/cc/core/slowop.h"
#include "fs/client/fileclient/cc/table/table_rpc.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/server/db/ldb/arena.h"

VORN_TRACE_FILE(vorn::fs::FileId::DbClient, vorn::fs::TraceModule::Client);

namespace vorn {
namespace fs {

// Zero means not yet offset: NextScannerId adds a pseudo-random start before it takes the first
// number.
std::atomic<uint32_t> g_ScannerIdCounter{0};

namespace {

using ull = unsigned long long;
using ll = long long;

std::atomic<ScannerFlushFn> g_ScannerFlush{nullptr};

// The id joins the process-wide base with the low 16 bits of a counter, so numbers repeat after
// 65536 scanners. With base 0x50000 and counter 0x1234A the id is 0x5234A.
uint64_t NextScannerId() {
  const uint64_t base = g_ScannerIdBase.load(std::memory_order_relaxed);
  if (g_ScannerIdCounter.load(std::memory_order_relaxed) == 0) {
    // A generator of our own: seeding the C one would change the host
    // process's rand() sequence.
    std::mt19937 gen(static_cast<uint32_t>(base));
    // Two threads that both see zero both add the offset; that only moves the counter on twice,
    // and the fetch_add below still gives them different counts.
    g_ScannerIdCounter.fetch_add(static_cast<uint32_t>(gen()), std::memory_order_relaxed);
  }
  const uint32_t n = g_ScannerIdCounter.fetch_add(1, std::memory_order_relaxed);
  return static_cast<uint64_t>(n & 0xffff) | base;
}

}  // namespace

// Passing null restores the default, SendPutBuffers. The hook is shared by all scanners of the
// process.
void SetScannerFlushHook(ScannerFlushFn fn) { g_ScannerFlush.store(fn); }

Scanner::Scanner() = default;

Scanner::~Scanner() { Release(); }

// Init does not reset the filter and fetches straight away, so a filter has to be set before Init
// to shape the first batch.
void Scanner::SetFilter(const FilterMsg& filter) {
  filter_.Clear();
  filter_.CopyFrom(filter);
}

// Overwrites buf_ and arena_ without freeing them: the caller must have saved or released the old
// pair. Both allocations finish before any member changes, so a throw leaves the scanner as it
// was.
void Scanner::NewBuffer(uint64_t size) {
  std::unique_ptr<char[]> buf(new char[size]);
  std::unique_ptr<Arena> arena(new Arena());
  buf_ = buf.release();
  bufCap_ = size;
  arena_ = arena.release();
}

int32_t Scanner::Init(VrnClient* client, Inode* table, const char* start, uint64_t startLen,
                      const char* stop, uint64_t stopLen, const RowConstraint* constraint,
                      bool flushFirst) {
  VORN_TRACE(TraceLevel::Debug, " -- Enter Scanner Init -- table %s", table->path());
  Release();
  client_ = client;
  table_ = table;
  scannerId_ = NextScannerId();
  nFetches_ = 0;
  bufferSize_ = kFirstBufferSize;
  NewBuffer(static_cast<uint64_t>(bufferSize_));
  request_.Clear();
  request_.set_start_row(start, startLen);
  // Two empty keys are excluded by the length test and pass through unchanged. Equal keys "ab" and
  // "ab" give the range from "ab" up to "ab\0", which holds just that row.
  if (stopLen >= 1 && stopLen == startLen && std::memcmp(start, stop, stopLen) == 0) {
    // One row: the stop row is exclusive, so the key plus a zero byte.
    std::string s(stop, stopLen);
    s.push_back('\0');
    request_.set_stop_row(s);
  } else {
    request_.set_stop_row(stop, stopLen);
  }
  if (constraint != nullptr) *request_.mutable_constraint() = *constraint;
  request_.set_buffer_size(static_cast<uint32_t>(bufCap_));
  AddCredentials(request_.mutable_creds(), nullptr, nullptr);
  done_ = false;
  flushFirst_ = flushFirst;
  rows_.clear();
  nextRow_ = nRows_ = 0;
  VORN_TRACE(TraceLevel::Debug, " -- Exit Scanner Init -- table %s", table->path());
  // The first batch is fetched here, so errors in reaching the table surface from Init rather than
  // from the first Next. No rows are out yet, hence nothing old to keep.
  return FetchData(false);
}

// Replaces the current batch with the next one. On failure the row index stays empty, since it is
// cleared before the first attempt. keepOld must be true if the caller has just handed out rows
// from the current buffer.
int32_t Scanner::FetchData(bool keepOld) {
  VORN_TRACE(TraceLevel::Debug, " -- Enter Scanner FetchData -- table %s", table_->path());
  const SlowOpTimer slow;
  nextRow_ = 0;
  rows_.clear();
  nRows_ = 0;
  bool schemaChanged = false;
  PrepareFetch(keepOld);

  // Both budgets cover the whole fetch, not one attempt, so the loop cannot repeat for ever on a
  // tablet that keeps refusing.
  int relookups = 0;
  int emptyBatches = 0;
  uint32_t n = 0;
  for (;;) {
    bool again = false;
    const int32_t status = FetchOnce(&relookups, &emptyBatches, &schemaChanged, &n, &again);
    if (again) continue;
    if (status != 0) return status;
    break;
  }

  IndexRows(n);
  nRows_ += n;
  // The flag gathers over all attempts, so a change reported by a reply that was then retried
  // still refreshes the schema.
  if (schemaChanged) UpdateSchema(table_, client_);
  const int64_t ms = slow.Reached();
  if (ms >= 0) {
    VORN_TRACE(TraceLevel::Error, "Scanner FetchData for table %s took %lld ms", table_->path(),
               static_cast<ll>(ms));
  }
  VORN_TRACE(TraceLevel::Debug, " -- Exit Scanner FetchData -- table %s, err %lld", table_->path(),
             0LL);
  return 0;
}

// With keepOld the current buffer and arena become the old pair, and the pair kept before them is
// freed; without it the current buffer is reused and its rows are overwritten.
void Scanner::PrepareFetch(bool keepOld) {
  // A buffer is let go only once its successor is made: a throw leaves
  // the scanner with buffers it owns once each.
  if (keepOld) {
    ClearOldBuffer();
    char* buf = buf_;
    Arena* arena = arena_;
    NewBuffer(static_cast<uint64_t>(bufferSize_));
    oldBuf_ = buf;
    oldArena_ = arena;
  }
  nFetches_++;
  // Happens once per Init, as bufferSize_ then differs from the first size. If keepOld has just
  // made a small buffer, that one is dropped here while the old pair stays untouched.
  if (nFetches_ > kFetchesAtFirstSize && bufferSize_ == kFirstBufferSize) {
    VORN_TRACE(TraceLevel::Debug, "Increase bufferSize in FetchData -- table %s scanner = %lld",
               table_->path(), static_cast<ll>(reinterpret_cast<intptr_t>(this)));
    char* buf = buf_;
    Arena* arena = arena_;
    NewBuffer(static_cast<uint64_t>(kLaterBufferSize));
    delete[] buf;
    delete arena;
    bufferSize_ = kLaterBufferSize;
    request_.set_buffer_size(static_cast<uint32_t>(bufCap_));
  }
  // TakeBatch merges the filter from a reply into filter_, so copying it here carries that state
  // into this fetch.
  request_.set_scanner_id(scannerId_);
  *request_.mutable_filter() = filter_;
}

void Scanner::FlushBeforeFetch() {
  VORN_TRACE(TraceLevel::Debug, "Scanner FetchData: Flush before fetch for table %s",
             table_->path());
  // Loaded once, so the pointer tested is the one called even if the hook is changed meanwhile.
  ScannerFlushFn flush = g_ScannerFlush.load();
  if (flush != nullptr) {
    flush(client_, table_);
  } else {
    // Only the rows are wanted sent: their failures stay their owners'.
    SendPutBuffers(table_, client_);
  }
}

// Makes one attempt at the tablet holding the start row. A result of 0 with again set means try
// once more; 0 without it means n rows are ready to index; otherwise it is a negative error for
// the caller.
int32_t Scanner::FetchOnce(int* relookups, int* emptyBatches, bool* schemaChanged, uint32_t* n,
                           bool* again) {
  if (flushFirst_) FlushBeforeFetch();
  const std::string& startRow = request_.start_row();
  // On failure tablet_ stays as it was; the fetch then fails or is told
  // the key is elsewhere.
  GetTableEntry(table_, client_, KeyBuf(startRow.data(), startRow.size()), &tablet_, false);
  request_.set_schema_version(SchemaVersion(table_));
  uint64_t received = 0;
  int32_t status =
      DBScanRPC(client_, table_, tablet_.fid(), &request_, &response_, &buf_, &bufCap_, &received);
  if (response_.schema_changed()) *schemaChanged = true;
  // Shares its budget with the stale case below. Once that is spent, the code falls through to the
  // general failure at the end.
  if (status == ErrRange && (*relookups)++ < kMaxRelookups) {
    InvalidateTablet(table_, &tablet_);
    VORN_TRACE(TraceLevel::Debug,
               "Scanner FetchData: ERANGE during scan for table %s, trying "
               "again",
               table_->path());
    *again = true;
    return 0;
  }
  if (status == ErrInvalid) {
    VORN_TRACE(TraceLevel::Error,
               "Invalid Scan Request for table %s. Terminating Scan on tablet %llu.%llu.%llu",
               table_->path(), static_cast<ull>(tablet_.fid().cid()),
               static_cast<ull>(tablet_.fid().cinum()), static_cast<ull>(tablet_.fid().uniq()));
    done_ = true;
    return -ErrInvalid;
  }
  if (status == ErrBulkLoadMode) {
    VORN_TRACE(TraceLevel::Error,
               "Scanner initialization failed since bulkload attribute is set on the table");
    done_ = true;
    return -ErrBulkLoadMode;
  }
  // A retry is worth making only if the fresh lookup succeeds and names a different tablet than
  // the one asked; otherwise the same refusal would be likely to return.
  if (status == ErrStale && (*relookups)++ < kMaxRelookups) {
    InvalidateTablet(table_, &tablet_);
    const int rc =
        GetTableEntry(table_, client_, KeyBuf(startRow.data(), startRow.size()), &tablet_, false);
    const FidMsg& asked = request_.tablet_fid();
    const bool same = tablet_.fid().cid() == asked.cid() &&
                      tablet_.fid().cinum() == asked.cinum() &&
                      tablet_.fid().uniq() == asked.uniq();
    if (rc == 0 && !same) {
      VORN_TRACE(TraceLevel::Debug,
                 "Scanner FetchData: Got ESTALE during scan for table %s, trying again after "
                 "refreshing tablet-map",
                 table_->path());
      *again = true;
      return 0;
    }
  } else if (status == ErrRowTooLarge) {
    // done_ stays false here, unlike in the other failures, so a later Next asks again from the
    // same start row.
    return -ErrRowTooLarge;
  }
  // The service's code (or the transport's) reaches the caller as it came;
  // a reply this scanner cannot go on from is a refused scan.
  bool ownVerdict = false;
  if (status == 0) {
    status = TakeBatch(emptyBatches, n, again);
    if (*again) return 0;
    ownVerdict = true;
  }
  if (status != 0) {
    VORN_TRACE(TraceLevel::Error,
               "Failed scanner initialization for table %s, Unexpected error: %s(%lld) for fid "
               "%llu.%llu.%llu",
               table_->path(), ErrorString(status), static_cast<ll>(status),
               static_cast<ull>(tablet_.fid().cid()), static_cast<ull>(tablet_.fid().cinum()),
               static_cast<ull>(tablet_.fid().uniq()));
    done_ = true;
    // A positive code is negated; a negative one, or a reply TakeBatch rejected, becomes
    // -ErrInvalid. With done_ set, the next call to Next reports a plain end of scan with no rows.
    return ownVerdict || status < 0 ? -ErrInvalid : -status;
  }
  return 0;
}

int32_t Scanner::TakeBatch(int* emptyBatches, uint32_t* n, bool* again) {
  if (response_.has_filter()) filter_.MergeFrom(response_.filter());
  *n = static_cast<uint32_t>(response_.rows_size());
  VORN_TRACE(TraceLevel::Debug, "Scanner FetchData: Scan of table %s received %lld rows",
             table_->path(), static_cast<ll>(*n));
  int32_t status = 0;
  if (response_.has_next_start_row()) {
    // An empty batch must move the scan on, or the service could keep
    // it where it is for ever.
    const std::string& startRow = request_.start_row();
    const std::string& next = response_.next_start_row();
    // Empty batches that move it on without leaving the tablet are
    // bounded as the scan's other repeats are: a broken service could
    // hand out ever larger keys of one tablet. Moving on to the next
    // tablet (an empty one) is the table's own progress.
    const KeyBuf nextKey(next.data(), next.size());
    const KeyBuf& end = tablet_.endKey();
    // An empty end key never counts as left. With start "c" and end "m", an empty batch pointing
    // to "f" uses up the budget, one pointing to "m" does not, and one pointing to "c" fails.
    const bool leavesTablet = end.size() != 0 && nextKey.cmp(end) >= 0;
    if (*n == 0 && (nextKey.cmp(KeyBuf(startRow.data(), startRow.size())) <= 0 ||
                    (!leavesTablet && ++*emptyBatches > kMaxRelookups))) {
      status = ErrIo;
    } else {
      request_.set_start_row(next);
    }
  } else {
    VORN_TRACE(TraceLevel::Debug, "Scanner FetchData: Finished scanning for table %s",
               table_->path());
    done_ = true;
  }
  if (status == 0 && *n == 0 && !done_) {
    VORN_TRACE(TraceLevel::Debug,
               "Scanner FetchData: No data returned from current tablet during scan for "
               "table %s, moving to next one.",
               table_->path());
    *again = true;
  }
  return status;
}

// Rows lie back to back in buf_, so each one's place is the sum of the lengths before it: a 3-byte
// key with values of 4 and 5 bytes puts the next row at offset 12. The id and length arrays live
// in the arena, which is kept and freed together with the buffer.
void Scanner::IndexRows(uint32_t n) {
  // The reply's lengths were checked against the bytes received.
  uint64_t offset = 0;
  rows_.reserve(n);
  for (const ScanRow& row : response_.rows()) {
    ScanRowRef ref{};
    ref.keyLength = row.key_length();
    ref.familyCount = static_cast<uint32_t>(row.families_size());
    if (ref.familyCount > 0) {
      int32_t* ids =
          reinterpret_cast<int32_t*>(arena_->AllocateAligned(sizeof(int32_t) * ref.familyCount));
      int32_t* lens =
          reinterpret_cast<int32_t*>(arena_->AllocateAligned(sizeof(int32_t) * ref.familyCount));
      for (uint32_t f = 0; f < ref.familyCount; f++) {
        ids[f] = row.families(static_cast<int>(f)).family_id();
        lens[f] = static_cast<int32_t>(row.families(static_cast<int>(f)).length());
        ref.valueLength += row.families(static_cast<int>(f)).length();
      }
      ref.familyIds = ids;
      ref.familyLengths = lens;
    }
    ref.data = buf_ + offset;
    offset += ref.keyLength + ref.valueLength;
    rows_.push_back(ref);
  }
}

// Makes at most one fetch, so fewer rows than wanted does not mean the end. With 3 rows left and 5
// wanted, it copies 3, fetches, then adds up to 2. On an error, count still covers rows copied
// before the fetch. References from earlier calls may be overwritten or freed once a later call
// fetches.
int32_t Scanner::Next(uint32_t wanted, ScanRowRef* out, uint32_t* count) {
  VORN_TRACE(TraceLevel::Debug, " -- Enter Scanner Next -- table %s, numRows = %lld",
             table_->path(), static_cast<ll>(wanted));
  uint32_t i = 0;
  while (nextRow_ < nRows_ && wanted > 0) {
    out[i++] = rows_[nextRow_++];
    wanted--;
  }
  int32_t status = 0;
  // Also fetches ahead when the request was met exactly but the batch is used up.
  if (!done_ && (wanted > 0 || nextRow_ >= nRows_)) {
    // The rows already handed out stay readable in the old buffer.
    status = FetchData(i > 0);
    while (nextRow_ < nRows_ && wanted > 0) {
      out[i++] = rows_[nextRow_++];
      wanted--;
    }
  }
  *count = i;
  VORN_TRACE(TraceLevel::Debug,
             " -- Exit Scanner Next -- table %s, Error = %s(%lld), numRows = %lld", table_->path(),
             ErrorString(status), static_cast<ll>(status), static_cast<ll>(wanted));
  return status;
}

void Scanner::ClearOldBuffer() {
  delete[] oldBuf_;
  oldBuf_ = nullptr;
  delete oldArena_;
  oldArena_ = nullptr;
}

// Purely local: nothing is sent to the service. The pointers are nulled, so Init and the
// destructor can call it again without a double free. Every row reference handed out becomes
// invalid.
int32_t Scanner::Release() {
  delete[] buf_;
  buf_ = nullptr;
  bufCap_ = 0;
  delete arena_;
  arena_ = nullptr;
  ClearOldBuffer();
  rows_.clear();
  nRows_ = nextRow_ = 0;
  return 0;
}

}  // namespace fs
}  // namespace vorn
