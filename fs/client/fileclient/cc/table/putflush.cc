// The put flush: a buffer's rows sorted, encoded into pages and sent as
// put requests, with the per-row answers acted on; and the explicit
// flushes that callers force or wait for.
#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/pagepool.h"
#include "fs/client/fileclient/cc/table/putbuffer.h"
#include "fs/client/fileclient/cc/table/schema_cache.h"
#include "fs/client/fileclient/cc/core/slowop.h"
#include "fs/client/fileclient/cc/table/table_rpc.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/core/writequeue.h"
#include "fs/client/fileclient/cc/table/table_state.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/time.h"

VORN_TRACE_FILE(vorn::fs::FileId::PutBuffer, vorn::fs::TraceModule::Client);

namespace vorn {
namespace fs {

namespace {

using ll = long long;
using ull = unsigned long long;

std::atomic<PutSleepFn> g_PutSleep{nullptr};
std::atomic<FlushThreadEnvFn> g_FlushThreadEnv{nullptr};
// A flusher thread's environment, had once and kept for the thread's life
// as the attachment behind it is.
thread_local void* t_FlushThreadEnv = nullptr;

// The buffers whose completions run on this thread, innermost first.
struct CompletingBuffer {
  const Inode* table;
  const DbClntPutBuffer* buffer;
  uint64_t bytes;
  CompletingBuffer* outer;
};
thread_local CompletingBuffer* t_Completing = nullptr;

// Names a buffer as completing on this thread while it lives.
class Completing {
 public:
  Completing(const Inode* table, const DbClntPutBuffer* b)
      : self_{table, b, b->rowBytes_, t_Completing} {
    t_Completing = &self_;
  }
  ~Completing() { t_Completing = self_.outer; }
  Completing(const Completing&) = delete;
  Completing& operator=(const Completing&) = delete;

 private:
  CompletingBuffer self_;
};

bool CompletingHere(const DbClntPutBuffer* b) {
  for (const CompletingBuffer* c = t_Completing; c != nullptr; c = c->outer) {
    if (c->buffer == b) return true;
  }
  return false;
}

void BackoffSleep(uint64_t usecs) {
  PutSleepFn f = g_PutSleep.load(std::memory_order_acquire);
  if (f != nullptr)
    f(usecs);
  else
    port::SleepMicros(usecs);
}

// One request in flight for a run of the buffer's sorted rows.
struct PutOp {
  int32_t startRow = 0;
  uint32_t endRow = 0;
  uint64_t startOff = 0;  // of its first byte in the buffer's encoded bytes
  uint64_t endOff = 0;
  TabletEntry tablet;
  // Times the service said that rows of this op (or of the op it was split
  // from) belong to another tablet; past kMaxTabletRelookups the flush
  // fails with `movedStatus`.
  int moves = 0;
  int movedStatus = 0;
  std::vector<struct iovec> iovs;  // pieces of the buffer's pages
  PutRequest request;
  PutResponse response;
};

// The pieces of `pages` that hold bytes [start, end) of their
// concatenation: pointers into the pages, nothing copied.
void SliceIovs(const std::vector<struct iovec>& pages, uint64_t start, uint64_t end,
               std::vector<struct iovec>* out) {
  out->clear();
  uint64_t at = 0;
  for (const struct iovec& p : pages) {
    const uint64_t pEnd = at + p.iov_len;
    if (pEnd > start && at < end) {
      const uint64_t from = std::max(start, at);
      const uint64_t to = std::min(end, pEnd);
      out->push_back(
          {static_cast<char*>(p.iov_base) + (from - at), static_cast<size_t>(to - from)});
    }
    at = pEnd;
    if (at >= end) break;
  }
}

void CopyInSink(void* arg, const void* bytes, uint64_t length) {
  static_cast<DbClntPutBuffer*>(arg)->CopyIn(bytes, length);
}

bool SameFid(const FidMsg& a, const FidMsg& b) {
  return a.cid() == b.cid() && a.cinum() == b.cinum() && a.uniq() == b.uniq();
}

bool KeyInRange(const KeyBuf& key, const TabletEntry& t) {
  return key.cmp(t.startKey()) >= 0 && (t.endKey().empty() || key.cmp(t.endKey()) < 0);
}

// Back-off before an op's resend after its tablet moved again: the first
// move goes at once (a split is an everyday event), later ones wait as the
// resends of 11 do.
uint64_t MovedBackoffUs(int moves) {
  if (moves < 2) return 0;
  return std::min(kPutBackoffStartUs + kPutBackoffStepUs * static_cast<uint64_t>(moves - 2),
                  kPutBackoffMaxUs);
}

// Sorts the rows and encodes them into fresh pages, one CompressedRow per
// row in `req`. 0, or the first failure (every page given back).
int PreparePutRequest(DbClntPutBuffer* b, PutRequest* req, void* env) {
  Inode* t = b->table_;
  VORN_TRACE(
      TraceLevel::Debug,
      " -- Enter PreparePutRequest -- table %s, nsiov_ = %lld, currentIov_ = %lld, pageSize = "
      "%lld, totalRows_ = %lld",
      t->path(), static_cast<ll>(b->nsiov_), static_cast<ll>(b->currentIov_),
      static_cast<ll>(b->pageSize_), static_cast<ll>(b->totalRows_));
  // Stable: rows of one key keep the order they were put in.
  std::stable_sort(
      b->rows_.begin(), b->rows_.end(),
      [](const BufferedRow* x, const BufferedRow* y) { return x->key().cmp(y->key()) < 0; });
  const int32_t n = b->nsiov_;
  b->iovs_.assign(static_cast<size_t>(n), {nullptr, 0});
  if (n > 0 && AllocateIovs(b->iovs_.data(), n, static_cast<size_t>(b->pageSize_)) != 0) {
    b->iovs_.clear();
    b->nsiov_ = 0;
    return ErrNoMemory;
  }
  b->bytesAlloced_ = static_cast<uint64_t>(n) * static_cast<uint64_t>(b->pageSize_);
  b->currentIov_ = 0;
  b->currentOff_ = 0;
  b->bytesCopied_ = 0;
  int rc = 0;
  for (BufferedRow* row : b->rows_) {
    CompressedRow* cr = req->add_rows();
    b->rowSum_ = RowChecksum();
    const KeyBuf& key = row->key();
    b->CopyIn(key.data(), key.size());
    cr->set_key_length(static_cast<uint32_t>(key.size()));
    const uint64_t before = b->bytesCopied_;
    b->writer_.Init(&CopyInSink, b);
    rc = row->Encode(env, &b->writer_, &b->bytesCopied_, cr);
    if (rc == 0 && b->nsiov_ < 0) rc = ErrNoMemory;  // a page could not be had
    if (rc != 0) break;
    cr->set_length(static_cast<uint32_t>(key.size() + (b->bytesCopied_ - before)));
    cr->set_checksum(b->rowSum_.value());
    if (!cr->has_timestamp_only()) cr->set_timestamp_only(false);
  }
  if (rc != 0 || b->bytesCopied_ == 0) {
    if (b->nsiov_ < 0) b->nsiov_ = static_cast<int32_t>(b->iovs_.size());
    b->FreeIovs(0);
    b->iovs_.clear();
    b->nsiov_ = 0;
  } else {
    b->iovs_[static_cast<size_t>(b->currentIov_)].iov_len = static_cast<size_t>(b->currentOff_);
    b->FreeIovs(b->currentIov_ + 1);
  }
  VORN_TRACE(TraceLevel::Debug, " -- Exit PreparePutRequest -- table %s, nsiov_ = %lld", t->path(),
             static_cast<ll>(b->nsiov_));
  return rc;
}

void TraceOp(const char* fmt, Inode* t, const FidMsg& f, ll a) {
  VORN_TRACE(TraceLevel::Debug, fmt, t->path(), static_cast<ull>(f.cid()),
             static_cast<ull>(f.cinum()), static_cast<ull>(f.uniq()), a);
}

// Splits `op` after a reply that mixes 0, 11 and 34: every run of rows
// that said 11 or 34 becomes a new op at the tail of `ops`, on the op's
// tablet (11) or the tablet looked up for the run's first key (34). 0 or
// the look-up's failure.
int SplitOp(DbClntPutBuffer* b, VrnClient* c, PutOp* op, std::deque<std::unique_ptr<PutOp>>* ops) {
  Inode* t = b->table_;
  std::unique_ptr<PutOp> cur;
  uint64_t off = 0;
  auto close = [&](uint32_t n) {
    cur->endRow = static_cast<uint32_t>(op->startRow) + n;
    cur->endOff = op->startOff + off;
    SliceIovs(b->iovs_, cur->startOff, cur->endOff, &cur->iovs);
    VORN_TRACE(TraceLevel::Debug,
               "FlushPut: Table %s, tablet %llu.%llu.%llu, splitop end: op=%p, endrow = %lld, "
               "endoff = %lld",
               t->path(), static_cast<ull>(cur->tablet.fid().cid()),
               static_cast<ull>(cur->tablet.fid().cinum()),
               static_cast<ull>(cur->tablet.fid().uniq()), static_cast<void*>(cur.get()),
               static_cast<ll>(cur->endRow), static_cast<ll>(cur->endOff));
    ops->push_back(std::move(cur));
  };
  const int rows = op->request.rows_size();
  for (int n = 0; n < rows; ++n) {
    const int32_t st = op->response.acks(n);
    const CompressedRow& cr = op->request.rows(n);
    if (st == ErrAgain || st == ErrRange) {
      if (!cur) {
        cur.reset(new PutOp());
        cur->startRow = op->startRow + n;
        cur->startOff = op->startOff + off;
        cur->moves = op->moves;
        cur->movedStatus = op->movedStatus;
        if (st == ErrRange) {
          InvalidateTablet(t, &op->tablet);
          const int rc = GetTableEntry(t, c, b->rows_[static_cast<size_t>(cur->startRow)]->key(),
                                       &cur->tablet, false);
          if (rc != 0) return rc;
        } else {
          cur->tablet.CopyFrom(op->tablet);
        }
        VORN_TRACE(TraceLevel::Debug,
                   "splitop start for table %s, tablet %llu.%llu.%llu, op=%p, startrow = %lld, "
                   "startoff = %lld, rstatus = %lld",
                   t->path(), static_cast<ull>(cur->tablet.fid().cid()),
                   static_cast<ull>(cur->tablet.fid().cinum()),
                   static_cast<ull>(cur->tablet.fid().uniq()), static_cast<void*>(cur.get()),
                   static_cast<ll>(cur->startRow), static_cast<ll>(cur->startOff),
                   static_cast<ll>(st));
      }
      // A run that holds a moved row counts as one more move, so that a
      // service that keeps answering 34 and 11 without a 0 cannot keep
      // the flush splitting for ever.
      if (st == ErrRange && cur->moves == op->moves) {
        cur->moves = op->moves + 1;
        cur->movedStatus = ErrRange;
      }
      *cur->request.add_rows() = cr;
    } else if (cur) {
      close(static_cast<uint32_t>(n));
    }
    off += cr.length();
  }
  if (cur) close(static_cast<uint32_t>(rows));
  return 0;
}

// Sends the encoded rows of `b`: the first op covers them all; answers
// that ask for it resend the op or runs of its rows. 0 or the failure.
int SendOps(DbClntPutBuffer* b, VrnClient* c, PutRequest* first, bool periodicFlush,
            bool* schemaChanged) {
  Inode* t = b->table_;
  std::deque<std::unique_ptr<PutOp>> ops;
  {
    std::unique_ptr<PutOp> op(new PutOp());
    op->request.Swap(first);
    op->startRow = 0;
    op->endRow = static_cast<uint32_t>(op->request.rows_size());
    op->endOff = b->bytesCopied_;
    op->tablet.CopyFrom(b->tablet_);
    SliceIovs(b->iovs_, 0, b->bytesCopied_, &op->iovs);
    VORN_TRACE(TraceLevel::Debug,
               "FlushPut: Sending PutRPC: pbufptr=%p, bytescopied = %lld, currentiov = %lld, "
               "currentoff = %lld, rows = %lld",
               static_cast<void*>(b), static_cast<ll>(b->bytesCopied_),
               static_cast<ll>(b->currentIov_), static_cast<ll>(b->currentOff_),
               static_cast<ll>(op->endRow));
    ops.push_back(std::move(op));
  }
  uint64_t backoff = kPutBackoffStartUs;
  int lastStatus = 0;  // what last made the flush send rows again
  bool firstSend = true;
  while (!ops.empty()) {
    PutOp* op = ops.front().get();
    // A resend happens only while the client is there to hear of it.
    if (!firstSend && c->GoingAway()) {
      if (lastStatus == 0) lastStatus = ErrAgain;
      VORN_TRACE(TraceLevel::Error,
                 "FlushPut: table %s, client going away, giving up the resend after %s(%lld)",
                 t->path(), ErrorString(lastStatus), static_cast<ll>(lastStatus));
      return lastStatus;
    }
    if (op->moves > kMaxTabletRelookups) {
      VORN_TRACE(TraceLevel::Error,
                 "FlushPut: table %s, error = %s(%lld): rows still in another tablet after %lld "
                 "look-ups",
                 t->path(), ErrorString(op->movedStatus), static_cast<ll>(op->movedStatus),
                 static_cast<ll>(kMaxTabletRelookups));
      return op->movedStatus;
    }
    const uint64_t movedWait = MovedBackoffUs(op->moves);
    if (movedWait > 0) BackoffSleep(movedWait);
    firstSend = false;
    const FidMsg sent = op->tablet.fid();
    VORN_TRACE(TraceLevel::Debug,
               "FlushPut: Sending putrequest op = %p, tablet %llu.%llu.%llu, rows = %lld",
               static_cast<void*>(op), static_cast<ull>(sent.cid()), static_cast<ull>(sent.cinum()),
               static_cast<ull>(sent.uniq()), static_cast<ll>(op->request.rows_size()));
    op->request.mutable_creds()->CopyFrom(b->creds_);
    op->request.set_schema_version(SchemaVersion(t));
    op->response.Clear();
    int status = DBPutRPC(c, t, sent, &op->request, &op->response,
                          static_cast<int>(op->iovs.size()), op->iovs.data());
    if (op->response.schema_changed()) *schemaChanged = true;
    if (status == ErrStale) {
      lastStatus = status;
      InvalidateTablet(t, &op->tablet);
      const int rc = GetTableEntry(t, c, b->rows_[static_cast<size_t>(op->startRow)]->key(),
                                   &op->tablet, false);
      if (rc != 0) return rc;
      if (!SameFid(op->tablet.fid(), sent)) {
        VORN_TRACE(TraceLevel::Debug,
                   "FlushPut: Table %s, old tablet %llu.%llu.%llu, Retrying op again with updated "
                   "tablet%llu.%llu.%llu",
                   t->path(), static_cast<ull>(sent.cid()), static_cast<ull>(sent.cinum()),
                   static_cast<ull>(sent.uniq()), static_cast<ull>(op->tablet.fid().cid()),
                   static_cast<ull>(op->tablet.fid().cinum()),
                   static_cast<ull>(op->tablet.fid().uniq()));
        op->moves++;
        op->movedStatus = ErrStale;
        continue;
      }
    }
    if (status != 0) {
      if (status == ErrBulkLoadMode)
        VORN_TRACE(TraceLevel::Error,
                   "Cannot perform put operation since the bulkload attribute is set on the table");
      const std::string user = UidToUserName(op->request.creds().uid());
      const std::string text = PermissionDeniedString(
          t, user.c_str(), status,
          op->response.has_access_response() ? &op->response.access_response() : nullptr);
      VORN_TRACE(TraceLevel::Error,
                 "Error in PutRPC for table %s, error = %s, tablet %llu.%llu.%llu, periodicFlush = "
                 "%lld",
                 t->path(), text.c_str(), static_cast<ull>(sent.cid()),
                 static_cast<ull>(sent.cinum()), static_cast<ull>(sent.uniq()),
                 static_cast<ll>(periodicFlush));
      return status;
    }
    const PutAcks acks = ClassifyPutAcks(op->request.rows_size(), op->response);
    switch (acks.kind) {
      case PutAcks::kFailed: {
        if (acks.badCount) {
          VORN_TRACE(TraceLevel::Error,
                     "Invalid put response for table %s, tablet %llu.%llu.%llu, rows  = %lld, acks "
                     "= %lld",
                     t->path(), static_cast<ull>(sent.cid()), static_cast<ull>(sent.cinum()),
                     static_cast<ull>(sent.uniq()), static_cast<ll>(op->request.rows_size()),
                     static_cast<ll>(op->response.acks_size()));
          return acks.result;
        }
        const ll row = static_cast<ll>(op->startRow) + acks.badRow;
        if (acks.result == ErrAccess) {
          const std::string user = UidToUserName(op->request.creds().uid());
          const std::string text = PermissionDeniedString(
              t, user.c_str(), ErrAccess,
              op->response.has_access_response() ? &op->response.access_response() : nullptr);
          VORN_TRACE(TraceLevel::Error,
                     "Put Request failed for table %s, error = %s, tablet %llu.%llu.%llu, Row # ",
                     t->path(), text.c_str(), static_cast<ull>(sent.cid()),
                     static_cast<ull>(sent.cinum()), static_cast<ull>(sent.uniq()));
        } else if (op->response.acks(acks.badRow) == ErrInvalid) {
          VORN_TRACE(TraceLevel::Error,
                     "Invalid Put request for table %s,  tablet %llu.%llu.%llu, Row = %lld.",
                     t->path(), static_cast<ull>(sent.cid()), static_cast<ull>(sent.cinum()),
                     static_cast<ull>(sent.uniq()), row);
        } else {
          VORN_TRACE(TraceLevel::Error,
                     "Table %s, tablet %llu.%llu.%llu, unknown status %lld received for row #%lld",
                     t->path(), static_cast<ull>(sent.cid()), static_cast<ull>(sent.cinum()),
                     static_cast<ull>(sent.uniq()), static_cast<ll>(op->response.acks(acks.badRow)),
                     row);
        }
        VORN_TRACE(TraceLevel::Error,
                   "FlushPut: FATAL error for table %s, tablet %llu.%llu.%llu, error = %lld",
                   t->path(), static_cast<ull>(sent.cid()), static_cast<ull>(sent.cinum()),
                   static_cast<ull>(sent.uniq()), static_cast<ll>(acks.result));
        return acks.result;
      }
      case PutAcks::kDone:
        TraceOp("FlushPut: Table %s, tablet %llu.%llu.%llu, SUCCESS rows = %lld", t, sent,
                static_cast<ll>(acks.success));
        ops.pop_front();
        backoff = kPutBackoffStartUs;
        break;
      case PutAcks::kRetryAll:
        lastStatus = ErrAgain;
        TraceOp("FlushPut: Table %s, tablet %llu.%llu.%llu, Retrying op again backing off %lld", t,
                sent, static_cast<ll>(backoff));
        BackoffSleep(backoff);
        backoff = std::min(backoff + kPutBackoffStepUs, kPutBackoffMaxUs);
        break;
      case PutAcks::kMovedAll: {
        VORN_TRACE(
            TraceLevel::Debug,
            "FlushPut: Table %s, tablet %llu.%llu.%llu, Retrying op again with updated tablet",
            t->path(), static_cast<ull>(sent.cid()), static_cast<ull>(sent.cinum()),
            static_cast<ull>(sent.uniq()));
        lastStatus = ErrRange;
        op->moves++;
        op->movedStatus = ErrRange;
        if (op->moves > kMaxTabletRelookups) break;  // fails at the loop's top
        InvalidateTablet(t, &op->tablet);
        const int rc = GetTableEntry(t, c, b->rows_[static_cast<size_t>(op->startRow)]->key(),
                                     &op->tablet, false);
        if (rc != 0) return rc;
        break;
      }
      case PutAcks::kSplit: {
        VORN_TRACE(TraceLevel::Debug,
                   "FlushPut: table %s, tablet %llu.%llu.%llu, ERANGE /+ EAGAIN [success = %lld, "
                   "retry = %lld, erange = %lld ] rows = %lld",
                   t->path(), static_cast<ull>(sent.cid()), static_cast<ull>(sent.cinum()),
                   static_cast<ull>(sent.uniq()), static_cast<ll>(acks.success),
                   static_cast<ll>(acks.retry), static_cast<ll>(acks.erange),
                   static_cast<ll>(op->request.rows_size()));
        // The runs of moved rows would go past the bound: fail now rather
        // than look their tablets up once more.
        if (acks.erange > 0 && op->moves >= kMaxTabletRelookups) {
          op->moves++;
          op->movedStatus = ErrRange;
          break;  // fails at the loop's top
        }
        const int rc = SplitOp(b, c, op, &ops);
        if (rc != 0) return rc;
        ops.pop_front();
        backoff = kPutBackoffStartUs;
        lastStatus = acks.erange > 0 ? ErrRange : ErrAgain;
        break;
      }
    }
  }
  return 0;
}

// The flush with a failure known before anything is tried (failWith != 0).
int DoFlushPut(DbClntPutBuffer* b, VrnClient* c, bool periodicFlush, void* env, int failWith) {
  Inode* t = b->table_;
  VORN_TRACE(TraceLevel::Debug,
             " -- Enter FlushPut -- table %s, pbufptr = %p, nsiov_ = %lld, pageSize = %lld, "
             "periodicFlush = %lld",
             t->path(), static_cast<void*>(b), static_cast<ll>(b->nsiov_),
             static_cast<ll>(b->pageSize_), static_cast<ll>(periodicFlush));
  // The worker sends as the user whose rows these are.
  std::optional<ScopedThreadUser> asUser;
  if (c->ImpersonationEnabled()) {
    try {
      std::vector<uint32_t> gids(b->creds_.gids().begin(), b->creds_.gids().end());
      asUser.emplace(b->creds_.uid(), gids.data(), static_cast<uint32_t>(gids.size()));
      // As the worker's own user the flush's look-ups would not be the
      // rows' owner's: the buffer fails instead, with nothing sent.
      if (failWith == 0) failWith = asUser->status();
    } catch (const std::bad_alloc&) {
      if (failWith == 0) failWith = ErrNoMemory;
    }
  }
  const SlowOpTimer slow;

  int result = failWith;
  bool schemaChanged = false;
  // What throws in here fails the buffer, whose end below must still run:
  // on a write-queue worker nobody else would catch it, and the buffer's
  // waiters, completions and pages are settled only there.
  if (result == 0) {
    try {
      while ((b->rowBytes_ + static_cast<uint64_t>(b->pageSize_) - 1) /
                 static_cast<uint64_t>(b->pageSize_) >
             kMaxPutBufferPages - 1)
        b->pageSize_ *= 2;
      const uint64_t ps = static_cast<uint64_t>(b->pageSize_);
      b->nsiov_ = static_cast<int32_t>((b->rowBytes_ + ps - 1) / ps);
      VORN_TRACE(TraceLevel::Debug, "FlushPut: table %s, nsiov_ = %lld", t->path(),
                 static_cast<ll>(b->nsiov_));
      PutRequest req;
      result = PreparePutRequest(b, &req, env);
      if (result != 0) {
        VORN_TRACE(TraceLevel::Error, "Failed to prepare put request for table %s", t->path());
      } else if (req.rows_size() > 0) {
        // Nothing to send when no row brought a byte. An earlier buffer's
        // failure is its rows' owners' to hear of, not a reason to fail
        // these rows too.
        result = SendOps(b, c, &req, periodicFlush, &schemaChanged);
      }
    } catch (const std::bad_alloc&) {
      result = ErrNoMemory;
    } catch (...) {
      result = ErrIo;
    }
    // Every page the buffer holds goes back below, whatever the prepare
    // had counted when it was cut short.
    if (result != 0) b->nsiov_ = static_cast<int32_t>(b->iovs_.size());
  }
  if (result != 0 && periodicFlush) {
    VORN_TRACE(TraceLevel::Error, "Marking Flush-failed for table %s", t->path());
    // Each open whose rows these were hears of it; nobody else does. Its
    // entry was made before its first row, so this allocates nothing.
    for (uint64_t owner : b->owners_) SetFlushError(t, owner, result);
  }
  if (b->hasAsyncRows_ != 0) {
    BufferedRow* firstAsync = nullptr;
    BufferedRow* prev = nullptr;
    ll count = 0;
    for (BufferedRow* r : b->rows_) {
      if (r->putType() != kPutTypeAsync) continue;
      if (prev != nullptr) prev->Chain(env, r);
      if (firstAsync == nullptr) firstAsync = r;
      prev = r;
      count++;
    }
    VORN_TRACE(TraceLevel::Debug, "FlushPut: Table %s, Found %lld async rows issuing callbacks",
               t->path(), count);
    if (firstAsync != nullptr) {
      const Completing here(t, b);
      firstAsync->Done(env, result);
    }
  }
  // Every row lets go of what it holds, whether it was sent or not.
  for (BufferedRow* r : b->rows_) r->Release(env);
  // Rows and pages go back here, with no lock held: in MarkPutBufferClean
  // they would be freed under the table's InodeLock, which every writer of
  // the table is queueing for. Nobody else touches a flushed buffer's rows.
  for (BufferedRow* r : b->rows_) delete r;
  b->rows_.clear();
  b->FreeIovs(0);
  b->iovs_.clear();
  // A schema that could not be fetched is fetched again when the next
  // change is found; the buffer's end must run.
  if (schemaChanged) {
    try {
      UpdateSchema(t, c);
    } catch (const std::bad_alloc&) {
    }
  }
  asUser.reset();
  b->flushErr_ = result;
  VORN_TRACE(TraceLevel::Debug,
             " -- Exit FlushPut -- table %s, pbufptr = %p, periodicFlush = %lld, err = %lld",
             t->path(), static_cast<void*>(b), static_cast<ll>(periodicFlush),
             static_cast<ll>(result));
  if (result == 0) {
    const int64_t ms = slow.Reached();
    if (ms >= 0)
      VORN_TRACE(TraceLevel::Error, "FlushPut for table %s took %lld ms", t->path(),
                 static_cast<ll>(ms));
  }
  MarkPutBufferClean(t, b);
  return result;
}

}  // namespace

uint64_t DbClntPutBuffer::CopyIn(const void* bytes, uint64_t length) {
  const char* p = static_cast<const char*>(bytes);
  if (nsiov_ < 0) return bytesCopied_;  // a page was refused: the row fails
  rowSum_.Add(p, length);
  // A caller's estimate that fell short costs further pages, not the
  // process.
  while (bytesCopied_ + length > bytesAlloced_) {
    struct iovec v {};
    if (AllocateIovs(&v, 1, static_cast<size_t>(pageSize_)) != 0) {
      nsiov_ = -1;
      return bytesCopied_;
    }
    try {
      iovs_.push_back(v);
    } catch (...) {
      fs::FreeIovs(&v, 1);
      throw;
    }
    nsiov_++;
    bytesAlloced_ += static_cast<uint64_t>(pageSize_);
  }
  uint64_t left = length;
  while (left > 0) {
    struct iovec& page = iovs_[static_cast<size_t>(currentIov_)];
    const uint64_t room = page.iov_len - currentOff_;
    if (room == 0) {
      currentIov_++;
      assert(currentIov_ < nsiov_);
      currentOff_ = 0;
      continue;
    }
    const uint64_t n = std::min(room, left);
    std::memcpy(static_cast<char*>(page.iov_base) + currentOff_, p, n);
    currentOff_ += n;
    p += n;
    left -= n;
  }
  bytesCopied_ += length;
  return bytesCopied_;
}

void SetFlushThreadEnvHook(FlushThreadEnvFn fn) {
  g_FlushThreadEnv.store(fn, std::memory_order_release);
}

int DbClntPutBuffer::Run() {
  int failWith = 0;
  FlushThreadEnvFn envOf = g_FlushThreadEnv.load(std::memory_order_acquire);
  if (envOf != nullptr && t_FlushThreadEnv == nullptr) {
    int error = 0;
    void* env = envOf(&error);
    // The buffer fails, not the process; the next flush tries again.
    if (env == nullptr && error != 0) failWith = ErrIo;
    t_FlushThreadEnv = env;
  }
  // MarkPutBufferClean resets the buffer, client_ with it.
  VrnClient* client = client_;
  const int rc = DoFlushPut(this, client, true, t_FlushThreadEnv, failWith);
  client->BackgroundUnitDone();
  return rc;
}

int FlushPut(DbClntPutBuffer* b, VrnClient* client, bool periodicFlush, void* env) {
  return DoFlushPut(b, client, periodicFlush, env, 0);
}

PutAcks ClassifyPutAcks(int rows, const PutResponse& resp) {
  PutAcks a;
  if (resp.acks_size() != rows) {
    a.kind = PutAcks::kFailed;
    a.result = ErrInvalid;
    a.badCount = true;
    return a;
  }
  for (int i = 0; i < rows; ++i) {
    const int32_t st = resp.acks(i);
    if (st == 0) {
      a.success++;
    } else if (st == ErrAgain) {
      a.retry++;
    } else if (st == ErrRange) {
      a.erange++;
    } else {
      a.kind = PutAcks::kFailed;
      a.result = st == ErrAccess ? ErrAccess : ErrInvalid;
      a.badRow = i;
      return a;
    }
  }
  if (a.success == rows)
    a.kind = PutAcks::kDone;
  else if (a.retry == rows)
    a.kind = PutAcks::kRetryAll;
  else if (a.erange == rows)
    a.kind = PutAcks::kMovedAll;
  else
    a.kind = PutAcks::kSplit;
  return a;
}

void CompletingBuffers(const Inode* table, int32_t* buffers, uint64_t* bytes) {
  *buffers = 0;
  *bytes = 0;
  for (const CompletingBuffer* c = t_Completing; c != nullptr; c = c->outer) {
    if (c->table != table) continue;
    ++*buffers;
    *bytes += c->bytes;
  }
}

void SetPutBackoffSleepForTest(PutSleepFn fn) { g_PutSleep.store(fn, std::memory_order_release); }

void MarkPutBufferClean(Inode* table, DbClntPutBuffer* b) {
  VORN_TRACE(TraceLevel::Debug, "--- Enter MarkPutBufferClean -- table %s, pbuf = %p",
             table->path(), static_cast<void*>(b));
  InodeStripe* s = InodeLock(table);
  // Waiters sleep on the stripe's mutex: their counts change under it too,
  // or a wake-up could fall between a waiter's test and its sleep.
  port::MutexLock l(&s->mu);
  TableState(table)->numPutBuffers_--;
  PutBufferListRemove(&TableState(table)->flushHead_, &TableState(table)->flushTail_, b);
  TableState(table)->flushedPutBytes_ =
      TableState(table)->flushedPutBytes_ >= b->rowBytes_ ? TableState(table)->flushedPutBytes_ - b->rowBytes_ : 0;
  if (TableState(table)->memWaiters_ > 0) TableState(table)->putCond_.Broadcast();
  // A waiter inside a completion waits for the buffers but its own.
  if (TableState(table)->flushWaiters_ > 0) s->cv.Broadcast();
  port::MutexLock bl(&b->pbLock_);
  while (PutWaiter* w = b->PopWaiter()) {
    if (--w->count <= 0) w->cv.Signal();
  }
  ResetPutBuffer(b);
  VORN_TRACE(TraceLevel::Debug, "--- Exit MarkPutBufferClean -- table %s, pbuf = %p", table->path(),
             static_cast<void*>(b));
}

int FlushPutBuffers(Inode* table, VrnClient* client, uint64_t owner) {
  SendPutBuffers(table, client, owner);
  return TakeFlushError(table, owner);
}

void SendPutBuffers(Inode* table, VrnClient* client, uint64_t owner) {
  VORN_TRACE(TraceLevel::Debug, " -- Enter FlushPutBuffers -- table %s, numPutBuffers = %lld",
             table->path(), static_cast<ll>(TableState(table)->numPutBuffers_));
  InodeStripe* s = InodeLock(table);
  {
    port::MutexLock l(&s->mu);
    const int32_t n = TableState(table)->putbufMap_.Count();
    RangeMap<DbClntPutBuffer>::Iterator it(&TableState(table)->putbufMap_);
    it.SeekToFirst();
    for (int32_t i = 0; i < n && it.IsValid(); ++i) {
      DbClntPutBuffer* b = *it.Value();
      it.Next();  // off the range before the flush removes it
      bool mustWait = false;
      b->Lock();
      // Another open's rows wait for that open's flush or close.
      if (HoldsRowsOf(b, owner)) FlushPutBuffer(table, client, b, &mustWait, false);
      b->Unlock();
    }
    // Inside a completion of this table its own buffer is done but for
    // the completion: waiting for it would wait for this thread.
    int32_t own = 0;
    uint64_t ownBytes = 0;
    CompletingBuffers(table, &own, &ownBytes);
    if (owner == kAnyPutOwner) {
      if (TableState(table)->numPutBuffers_ > own) {
        const FlusherWait others;
        TableState(table)->flushWaiters_++;
        while (TableState(table)->numPutBuffers_ > own) s->cv.Wait(&s->mu);
        TableState(table)->flushWaiters_--;
      }
    } else {
      // Only the buffers in flight with the owner's rows are waited for.
      PutWaiter w;
      for (DbClntPutBuffer* b = TableState(table)->flushHead_; b != nullptr; b = b->next_) {
        if (CompletingHere(b)) continue;
        port::MutexLock bl(&b->pbLock_);
        if (!HoldsRowsOf(b, owner)) continue;
        w.count++;
        b->PushWaiter(&w);
      }
      if (w.count > 0) {
        const FlusherWait others;
        while (w.count > 0) w.cv.Wait(&s->mu);
      }
    }
  }
  VORN_TRACE(TraceLevel::Debug, " -- Exit FlushPutBuffers -- table %s", table->path());
}

int FlushSpecificPutBuffers(Inode* table, VrnClient* client, PutFlushList* list, PutWaiter* waiter,
                            bool wait) {
  VORN_TRACE(TraceLevel::Debug, " -- Enter FlushSpecificPutBuffers -- table %s, count = %lld",
             table->path(), static_cast<ll>(list->size()));
  InodeStripe* s = InodeLock(table);
  int err = 0;
  {
    port::MutexLock l(&s->mu);
    for (auto& entry : *list) {
      DbClntPutBuffer* b = entry.first;
      port::MutexLock bl(&b->pbLock_);
      if (!wait) b->pbRef_--;
      if (b->isOpen()) {
        bool mustWait = false;
        const int rc = FlushPutBuffer(table, client, b, &mustWait, false);
        if (err == 0) err = rc;
      } else if (b->inMap_ == 0 && !wait) {
        b->InternalFree();  // its flush is done: the list held the last reference
      }
    }
    if (wait && waiter != nullptr) {
      if (waiter->count > 0) {
        const FlusherWait others;
        while (waiter->count > 0) waiter->cv.Wait(&s->mu);
      }
      for (auto& entry : *list) {
        DbClntPutBuffer* b = entry.first;
        {
          port::MutexLock bl(&b->pbLock_);  // the worker drops its reference under it
          assert(b->pbRef_ >= 1);
        }
        if (err == 0) err = b->flushErr_;
        b->Free();
      }
    } else if (wait) {
      for (auto& entry : *list) entry.first->Free();
    }
    list->clear();
  }
  VORN_TRACE(TraceLevel::Debug, " -- Exit FlushSpecificPutBuffers -- table %s, err %u",
             table->path(), static_cast<unsigned>(err));
  return err;
}

int FlushRange(Inode* table, VrnClient* client, const KeyBuf& key) {
  VORN_TRACE(TraceLevel::Debug, " -- Enter FlushRange -- table %s", table->path());
  InodeStripe* s = InodeLock(table);
  port::MutexLock l(&s->mu);
  if (DbClntPutBuffer** slot = TableState(table)->putbufMap_.Find(key)) {
    DbClntPutBuffer* b = *slot;
    bool mustWait = false;
    b->Lock();
    if (b->rowBytes_ > 0) FlushPutBuffer(table, client, b, &mustWait, false);
    b->Unlock();
  }
  PutWaiter w;
  for (DbClntPutBuffer* b = TableState(table)->flushHead_; b != nullptr; b = b->next_) {
    if (KeyInRange(key, b->tablet_) && !CompletingHere(b)) {
      w.count++;
      b->PushWaiter(&w);
    }
  }
  if (w.count > 0) {
    const FlusherWait others;
    while (w.count > 0) w.cv.Wait(&s->mu);
  }
  VORN_TRACE(TraceLevel::Debug, " -- Exit FlushRange -- table %s", table->path());
  return 0;
}

int FlushPutBufferWithLocks(Inode* table, VrnClient* client, DbClntPutBuffer* b, bool* mustWait,
                            bool periodicFlush) {
  VORN_TRACE(TraceLevel::Debug,
             " -- Enter FlushPutBufferWithLocks -- table %s, periodicFlush = %lld", table->path(),
             static_cast<ll>(periodicFlush));
  InodeStripe* s = InodeLock(table);
  port::MutexLock l(&s->mu);
  port::MutexLock bl(&b->pbLock_);
  const int rc = FlushPutBuffer(table, client, b, mustWait, periodicFlush);
  VORN_TRACE(TraceLevel::Debug,
             " -- Exit FlushPutBufferWithLocks -- table %s, periodicFlush = %lld", table->path(),
             static_cast<ll>(periodicFlush));
  return rc;
}

void WaitForPutWaiter(Inode* table, PutWaiter* waiter) {
  if (waiter == nullptr) return;
  InodeStripe* s = InodeLock(table);
  port::MutexLock l(&s->mu);
  if (waiter->count == 0) return;
  const FlusherWait others;
  while (waiter->count > 0) waiter->cv.Wait(&s->mu);
}

}  // namespace fs
}  // namespace vorn
