// The bulk loader's imports: batches of written spills handed to the table
// service, and the spills it sends back cut or moved.
#include "fs/client/fileclient/cc/bulk/bulkloader.h"

#include <cassert>
#include <memory>
#include <string>

#include "fs/client/fileclient/cc/bulk/bulkloader_internal.h"
#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/table/table_rpc.h"
#include "fs/client/fileclient/cc/table/tablet_cache.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/mutex.h"
#include "fs/common/port/time.h"

// Sends finished spills to the table service in batches and acts on the answer for each, until the
// list is empty or an error ends the load. ImportSpills runs the loop: it gathers neighbouring
// spills of one tablet, sends them, checks that the reply can be matched to the batch, then
// settles the spills in order. A settled spill is deleted or goes, whole or cut in two, to a retry
// list that is put ahead of the spills still waiting. Spills are owned by the list that holds
// them, or by the function settling them, so an error can be returned from any step and the lists
// freed at the end.
VORN_TRACE_FILE(vorn::fs::FileId::BulkLoader, vorn::fs::TraceModule::BulkLoadClient);

namespace vorn {
namespace fs {

using bulkloader_detail::ull;
using bulkloader_detail::ll;
using bulkloader_detail::SameFid;
using bulkloader_detail::TablePath;

namespace {

// Answers that send one spill back for another try, per spill, before the
// load gives up with the last of them: the service decides these loops.
constexpr int kMaxSpillRetries = 16;
// Only a threshold for tracing: a request that runs longer than this minute is logged, not
// cancelled.
constexpr uint64_t kSlowImportMs = 60000;

}  // namespace

// --- Import

int BulkLoader::SplitSpill(const std::string& key, BulkLoadSpill* spill, BulkLoadSpill** a,
                           BulkLoadSpill** b) {
  *a = *b = nullptr;
  // Rows below the key go to the first half, the key itself and rows above it to the second. With
  // rows b, d, f and key d, the first half gets b and the second d and f. The source spill is only
  // read here; the caller still owns it.
  const KeyBuf k(key.data(), key.size());
  SpillRowIterator it(&spill->spill());
  KeyBuf rowKey;
  SpillDataIterator data;
  // A half is made when its first row turns up, since that row's key is what finds the tablet the
  // half belongs to. The unique_ptr frees the new spill if SetBound fails, so *half is set only to
  // a usable one.
  auto start = [&](BulkLoadSpill** half) -> int {
    TabletEntry te;
    int rc = GetTableEntry(table_, client_, rowKey, &te, IsIncremental());
    if (rc == 0) {
      std::unique_ptr<BulkLoadSpill> s(new BulkLoadSpill(this, table_, client_, te, rowKey));
      rc = s->SetBound(te, rowKey);
      if (rc == 0) *half = s.release();
    }
    if (rc != 0) {
      VORN_TRACE(TraceLevel::Error, "Failed to get the tablet entry for table %s, err %u",
                 TablePath(table_), static_cast<unsigned>(rc));
    }
    return rc;
  };
  int rc = 0;
  while (rc == 0 && it.Next(&rowKey, &data)) {
    BulkLoadSpill** half = rowKey.cmp(k) < 0 ? a : b;
    if (*half == nullptr) rc = start(half);
    if (rc == 0) CopyRowToSpill((*half)->spill_.get(), rowKey, &data);
  }
  // On failure the caller gets two null pointers and has nothing to free; a half that was never
  // started is null, which delete accepts.
  if (rc != 0) {
    delete *a;
    delete *b;
    *a = *b = nullptr;
    return rc;
  }
  if (*a != nullptr) (*a)->CopyFamilyTimes(*spill);
  if (*b != nullptr) (*b)->CopyFamilyTimes(*spill);
  // The mark moves to the lowest half that exists, as that one now holds the first row of the
  // spill.
  if (spill->IsFirstSpill()) (*a != nullptr ? *a : *b)->SetFirstSpill();
  return 0;
}

// One spill's range, tablet and file after a fixed text.
#define VORN_SPILL_TRACE(lvl, text, s, status)                                                     \
  VORN_TRACE(lvl,                                                                                  \
             text                                                                                  \
             "tablet startkey=[%s], endkey=[%s]tablet %llu.%llu.%llu spillfid "                    \
             "%llu.%llu.%llu, status %u",                                                          \
             ToPrintable((s)->FirstKey().data(), (s)->FirstKey().size(), a, sizeof(a)),            \
             ToPrintable((s)->LastKey().data(), (s)->LastKey().size(), b, sizeof(b)),              \
             static_cast<ull>((s)->tabletFid().cid()), static_cast<ull>((s)->tabletFid().cinum()), \
             static_cast<ull>((s)->tabletFid().uniq()), static_cast<ull>((s)->spillFid().cid()),   \
             static_cast<ull>((s)->spillFid().cinum()), static_cast<ull>((s)->spillFid().uniq()),  \
             static_cast<unsigned>(status))

// One request of the import loop and its reply: the spills of one tablet
// (one spill for an incremental load) taken from the front of the list.
// The messages are kept from one request to the next.
struct BulkLoader::ImportBatch {
  // Chooses which pair of messages is in use: the bucket pair when true, the segment pair when
  // false.
  bool incremental = false;
  ImportSegmentRequest segReq;
  ImportSegmentResponse segResp;
  ImportBucketRequest bucketReq;
  ImportBucketResponse bucketResp;
  // Not owned through this pointer: the spill is in the spills list below and is gone once it has
  // been settled.
  BulkLoadSpill* first = nullptr;
  FidMsg tablet;
  uint64_t bytes = 0;
  // Kept in the order sent, because the reply's statuses are matched to spills by position.
  SpillList spills;
};

// Takes over the spills in the list: whether the load succeeds or fails, the list is empty on
// return. The result is not returned but recorded through SetError.
void BulkLoader::ImportSpills(SpillList* list) {
  int err = 0;
  ImportBatch batch;
  batch.incremental = IsIncremental();
  SpillList retrySpillList;

  // Nothing above a worker catches: what throws fails the load, and the
  // spills are let go below as for any failure.
  try {
    while (list->Count() > 0 && err == 0) {
      // Both lists must start each round empty: a spill left in the batch would shift the match
      // between spills and statuses.
      assert(batch.spills.Count() == 0);
      assert(retrySpillList.Count() == 0);
      err = GatherImportBatch(list, &batch);
      if (err != 0) break;
      int status = 0;
      int elems = 0;
      // The send runs first, as an argument, and its result code is read together with the reply,
      // since some codes concern single spills and must not end the load here.
      err = ReadImportReply(&batch, SendImportBatch(&batch), &status, &elems);
      if (err != 0) break;
      err = SettleImportBatch(&batch, status, elems, &retrySpillList);
      // A 116 for the whole request says nothing of which spills the tablet
      // took before it went: each spill's tablet is checked, so that stale
      // entries leave the cache, and the load then fails with 116 rather
      // than import a spill twice.
      if (err == 0 && !batch.incremental && status == ErrStale) err = ErrStale;
      if (err == 0) {
        assert(batch.spills.Count() == 0);
        // Retried spills go out before those still waiting, in the order they were settled.
        // Prepend has to leave the retry list empty, as the assert at the top of the loop checks.
        list->Prepend(&retrySpillList);
      }
    }
  } catch (const std::bad_alloc&) {
    err = ErrNoMemory;
  } catch (...) {
    err = ErrIo;
  }
  if (err != 0) SetError(static_cast<uint32_t>(err));
  // After an error, spills can be in any of the three lists: not yet sent, sent but not settled,
  // or waiting for a retry.
  list->FreeAll();
  batch.spills.FreeAll();
  retrySpillList.FreeAll();
}

// Needs a list with at least one spill. With a limit of 3, spills of tablets T, T, U give a batch
// of two, and T, T, T, T a batch of three with one left. On failure the spills already taken stay
// in batch->spills for ImportSpills to free.
int BulkLoader::GatherImportBatch(SpillList* list, ImportBatch* batch) {
  // VORN_SPILL_TRACE prints the first and last key into buffers named a and b, which each function
  // that uses it must declare.
  char a[80], b[80];
  BulkLoadSpill* first = list->PopFront();
  batch->first = first;
  // In the batch at once: a request field that cannot be made must not
  // leave the spill in no list.
  batch->spills.PushBack(first);
  batch->bytes = 0;
  // The messages are reused, and add_segments appends: without clearing, the segments of the last
  // request would be sent again.
  batch->segReq.Clear();
  batch->segResp.Clear();
  batch->bucketReq.Clear();
  batch->bucketResp.Clear();
  if (batch->incremental) {
    *batch->bucketReq.mutable_tablet_fid() = first->tabletFid();
    *batch->bucketReq.mutable_creds() = creds_;
    batch->bucketReq.set_schema_version(schemaVersion_);
    *batch->bucketReq.mutable_spillfid() = first->spillFid();
  } else {
    *batch->segReq.mutable_tablet_fid() = first->tabletFid();
    *batch->segReq.mutable_creds() = creds_;
    batch->segReq.set_schema_version(schemaVersion_);
  }
  BulkLoadSpill* s = first;
  while (s != nullptr) {
    VORN_SPILL_TRACE(TraceLevel::Debug, "\"Sending import req for spill \"", s, 0);
    batch->bytes += s->DataSize();
    // The first spill was put in the batch before the loop.
    if (s != first) batch->spills.PushBack(s);
    if (batch->incremental) {
      s->FillImportBucket(&batch->bucketReq);
    } else {
      s->FillImportSegment(batch->segReq.add_segments());
    }
    // The file must be closed before the request that names it is sent, so a failed flush ends the
    // load with nothing imported from this batch.
    int rc = s->CloseSpillFile();
    if (rc != 0) {
      VORN_TRACE(TraceLevel::Error,
                 "Failed to flush spill file for table %s, with error %s(%lld), spillfid, "
                 "%llu.%llu.%llu",
                 TablePath(table_), ErrorString(rc), static_cast<ll>(rc),
                 static_cast<ull>(s->spillFid().cid()), static_cast<ull>(s->spillFid().cinum()),
                 static_cast<ull>(s->spillFid().uniq()));
      return rc;
    }
    // Retried halves can make the list longer than one request may be.
    if (batch->incremental || batch->spills.Count() >= spillsPerRequest_) break;
    // Popped only after the limit check, so a full batch never takes one too many. A spill of
    // another tablet goes back to the front, which keeps the list's order.
    s = list->PopFront();
    if (s != nullptr && !SameFid(s->tabletFid(), first->tabletFid())) {
      list->PushFront(s);
      break;
    }
  }
  batch->tablet = first->tabletFid();
  return 0;
}

int BulkLoader::SendImportBatch(ImportBatch* batch) {
  char a[80], b[80];
  const FidMsg& tablet = batch->tablet;
  VORN_TRACE(TraceLevel::Debug,
             "Sending the import segment/bucket req for table %s, to tablet %llu.%llu.%llu",
             TablePath(table_), static_cast<ull>(tablet.cid()), static_cast<ull>(tablet.cinum()),
             static_cast<ull>(tablet.uniq()));
  const int64_t t0 = port::NowMs();
  int rc = batch->incremental
               ? ImportBucketRPC(client_, tablet, batch->bucketReq, &batch->bucketResp)
               : ImportSegmentRPC(client_, tablet, batch->segReq, &batch->segResp);
  const int64_t took = port::NowMs() - t0;
  {
    // Taken after the RPC has returned, so that no thread waits for the lock during a slow import.
    port::MutexLock l(&mu_);
    stats_.importRequests++;
    stats_.importMs += static_cast<uint32_t>(took);
    // Counts what was sent, whatever the answer: a spill sent again is counted again, and so are
    // its bytes.
    stats_.spillsImported += batch->spills.Count();
    stats_.bytesImported += batch->bytes;
  }
  // The cast keeps the comparison signed; as unsigned, a negative difference from a clock set back
  // would look like a very long request.
  if (took > static_cast<int64_t>(kSlowImportMs)) {
    VORN_SPILL_TRACE(TraceLevel::Info, "Import segment/bucket req took longer time to complete,",
                     batch->first, rc);
  }
  return rc;
}

// A nonzero return fails the load. Zero means the answers can be settled one by one, with *status
// as the answer for the whole request and *elems as the number of spills it covers. ErrStale
// passes in both modes, ErrRange and ErrTabletSplit as RPC results only for an incremental load,
// where request and spill are the same thing.
int BulkLoader::ReadImportReply(ImportBatch* batch, int rc, int* status, int* elems) {
  const bool incremental = batch->incremental;
  const FidMsg& tablet = batch->tablet;
  // Request-level failures.
  if (rc != 0 && rc != ErrStale && !(incremental && (rc == ErrRange || rc == ErrTabletSplit))) {
    VORN_TRACE(TraceLevel::Error,
               "import segment/bucket req for table %s, failed error %s(%lld) to tablet "
               "%llu.%llu.%llu",
               TablePath(table_), ErrorString(rc), static_cast<ll>(rc),
               static_cast<ull>(tablet.cid()), static_cast<ull>(tablet.cinum()),
               static_cast<ull>(tablet.uniq()));
    return rc;
  }
  if (incremental) {
    const ImportBucketResponse& resp = batch->bucketResp;
    // Only traced: where the two codes differ, the RPC's own result is used.
    if (rc != 0 && resp.status() != 0 && rc != resp.status()) {
      const FidMsg& spill = batch->first->spillFid();
      VORN_TRACE(TraceLevel::Error, "Mismatched error codes err=%lld resp=%lld %llu.%llu.%llu",
                 static_cast<ll>(rc), static_cast<ll>(resp.status()),
                 static_cast<ull>(spill.cid()), static_cast<ull>(spill.cinum()),
                 static_cast<ull>(spill.uniq()));
    }
    *status = rc != 0 ? rc : resp.status();
    *elems = 1;
  } else {
    *status = rc != 0 ? rc : batch->segResp.status();
    // A stale tablet is let through so that SettleImportBatch can check each spill's tablet before
    // the load fails.
    if (*status != 0 && *status != ErrStale) {
      VORN_TRACE(TraceLevel::Error,
                 "import segment req for table %s, failed error %s(%lld) to tablet "
                 "%llu.%llu.%llu",
                 TablePath(table_), ErrorString(*status), static_cast<ll>(*status),
                 static_cast<ull>(tablet.cid()), static_cast<ull>(tablet.cinum()),
                 static_cast<ull>(tablet.uniq()));
      return *status;
    }
    // A request-level 116 stands for every spill of the request.
    *elems = *status != 0 ? static_cast<int>(batch->spills.Count())
                          : batch->segResp.segment_statuses_size();
  }
  // Three spills sent and two statuses back ends here with ErrIo. An incremental batch holds one
  // spill, so its count of 1 matches.
  if (*elems != static_cast<int>(batch->spills.Count())) {
    // The service must answer each spill; a reply that does not cannot be
    // matched to them. It is a reply this client cannot use (EIO), not a
    // request it got wrong, and like every error of the load it is kept
    // positive: the natives hand it on as it is.
    VORN_TRACE(TraceLevel::Error, "Mismatched error codes err=%lld resp=%lld %llu.%llu.%llu",
               static_cast<ll>(*elems), static_cast<ll>(batch->spills.Count()),
               static_cast<ull>(tablet.cid()), static_cast<ull>(tablet.cinum()),
               static_cast<ull>(tablet.uniq()));
    return ErrIo;
  }
  return 0;
}

// On an error the spills not yet reached stay in the batch, and ImportSpills frees them.
int BulkLoader::SettleImportBatch(ImportBatch* batch, int status, int elems, SpillList* retry) {
  const bool incremental = batch->incremental;
  for (int i = 0; i < elems; i++) {
    // From here SettleSpill owns the spill and either deletes it or hands it to the retry list.
    BulkLoadSpill* sp = batch->spills.PopFront();
    // A nonzero status for the request applies to each spill, and segment_statuses is then not
    // read, as it need not have an entry for i.
    const int t = incremental || status != 0 ? status : batch->segResp.segment_statuses(i).status();
    const bool hasKey = incremental
                            ? batch->bucketResp.has_split_key()
                            : (status == 0 && batch->segResp.segment_statuses(i).has_split_key());
    const std::string key = !hasKey       ? std::string()
                            : incremental ? batch->bucketResp.split_key()
                                          : batch->segResp.segment_statuses(i).split_key();
    const int err = SettleSpill(sp, t, hasKey, key, retry);
    if (err != 0) return err;
  }
  return 0;
}

int BulkLoader::SettleSpill(BulkLoadSpill* sp, int t, bool hasKey, const std::string& key,
                            SpillList* retry) {
  char a[80], b[80];
  if (t == 0) {
    VORN_SPILL_TRACE(TraceLevel::Debug,
                     "\"Successfully completed import segment/bucket for spill \"", sp, 0);
    sp->ReleaseResources();
    delete sp;
    return 0;
  }
  // One counter serves all three answers, whatever its name says. Answers 1 to 16 lead to another
  // try; the 17th deletes the spill and fails the load with that answer.
  if ((t == ErrRange || t == ErrStale || t == ErrTabletSplit) &&
      ++sp->unusableSplitKeys > kMaxSpillRetries) {
    VORN_SPILL_TRACE(TraceLevel::Error, "\"Import segment/bucket failed,\"", sp, t);
    delete sp;
    return t;
  }
  if (t == ErrRange || t == ErrStale) return RetryOnRefreshedTablet(sp, t, retry);
  if (t == ErrTabletSplit) return RetrySplitSpill(sp, hasKey, key, retry);
  VORN_SPILL_TRACE(TraceLevel::Error, "\"Import segment/bucket failed,\"", sp, t);
  delete sp;
  return t;
}

// Owns the spill: it is queued on success and deleted on failure.
int BulkLoader::RetryOnRefreshedTablet(BulkLoadSpill* sp, int t, SpillList* retry) {
  char a[80], b[80];
  VORN_SPILL_TRACE(TraceLevel::Info, "\"Retrying the spill \" \"after refreshing tablet,\"", sp,
                   t);
  // ErrRange fetches the tablet anew, while ErrStale goes through CheckTablet.
  int r = t == ErrRange ? sp->RefreshTablet() : sp->CheckTablet();
  if (r != 0) {
    VORN_TRACE(TraceLevel::Error,
               "Refresh/Check tablet ret error%lld spill%llu.%llu.%llu tab%llu.%llu.%llu"
               "status%lld",
               static_cast<ll>(r), static_cast<ull>(sp->spillFid().cid()),
               static_cast<ull>(sp->spillFid().cinum()), static_cast<ull>(sp->spillFid().uniq()),
               static_cast<ull>(sp->tabletFid().cid()), static_cast<ull>(sp->tabletFid().cinum()),
               static_cast<ull>(sp->tabletFid().uniq()), static_cast<ll>(t));
    // Deleted only after the trace, which still reads its ids.
    delete sp;
    return r;
  }
  QueueRetry(sp, retry);
  return 0;
}

int BulkLoader::RetrySplitSpill(BulkLoadSpill* sp, bool hasKey, const std::string& key,
                                SpillList* retry) {
  char a[80], b[80];
  VORN_SPILL_TRACE(TraceLevel::Info, "\"Retrying the spill \" \"after refreshing tablet,\"", sp,
                   ErrTabletSplit);
  int r = sp->RefreshTablet();
  if (r != 0) {
    VORN_TRACE(TraceLevel::Error,
               "RefreshTablet ret error%lld spill%llu.%llu.%llu tab%llu.%llu.%llu",
               static_cast<ll>(r), static_cast<ull>(sp->spillFid().cid()),
               static_cast<ull>(sp->spillFid().cinum()), static_cast<ull>(sp->spillFid().uniq()),
               static_cast<ull>(sp->tabletFid().cid()), static_cast<ull>(sp->tabletFid().cinum()),
               static_cast<ull>(sp->tabletFid().uniq()));
    delete sp;
    return r;
  }
  // A key that leaves one side empty cannot divide the spill: it is
  // taken as a split without key.
  const KeyBuf k(key.data(), key.size());
  // Matches the cut in SplitSpill, where the key's own row goes to the upper half. For a spill
  // from b to f, key b would leave the lower half empty and g the upper one, while f still
  // divides, with f alone on top.
  const bool divides = hasKey && k.cmp(sp->FirstKey()) > 0 && k.cmp(sp->LastKey()) <= 0;
  if (!divides) {
    // The spill stays whole, but its file is written again before it is queued.
    r = sp->RewriteSpillFile();
    if (r != 0) {
      delete sp;
      return r;
    }
    QueueRetry(sp, retry);
    return 0;
  }
  VORN_TRACE(TraceLevel::Info,
             "Retrying the spill after refreshing @ splitKey=[%s] tablet %llu.%llu.%llu "
             "spillfid %llu.%llu.%llu",
             ToPrintable(key.data(), key.size(), a, sizeof(a)),
             static_cast<ull>(sp->tabletFid().cid()), static_cast<ull>(sp->tabletFid().cinum()),
             static_cast<ull>(sp->tabletFid().uniq()), static_cast<ull>(sp->spillFid().cid()),
             static_cast<ull>(sp->spillFid().cinum()), static_cast<ull>(sp->spillFid().uniq()));
  BulkLoadSpill* h1 = nullptr;
  BulkLoadSpill* h2 = nullptr;
  r = SplitSpill(key, sp, &h1, &h2);
  // No longer needed whatever the result: the halves hold their own copies of the rows, and on
  // failure SplitSpill has already freed them.
  delete sp;
  if (r != 0) return r;
  assert(h1 && h2 && "dstSpill1 && dstSpill2");
  // Queued before their files are written, so that a failed write leaves both halves in a list
  // that ImportSpills frees. The lower half goes first, which keeps key order.
  retry->PushBack(h1);
  retry->PushBack(h2);
  for (BulkLoadSpill* h : {h1, h2}) {
    r = h->WriteSpillFile();
    if (r != 0) {
      VORN_TRACE(TraceLevel::Error,
                 "Failed to write to fill for spill %llu.%llu.%llu, tablet fid "
                 "%llu.%llu.%llu error %u",
                 static_cast<ull>(h->spillFid().cid()), static_cast<ull>(h->spillFid().cinum()),
                 static_cast<ull>(h->spillFid().uniq()), static_cast<ull>(h->tabletFid().cid()),
                 static_cast<ull>(h->tabletFid().cinum()), static_cast<ull>(h->tabletFid().uniq()),
                 static_cast<unsigned>(r));
      return r;
    }
  }
  return 0;
}

void BulkLoader::QueueRetry(BulkLoadSpill* sp, SpillList* retry) {
  // The lock is for the counter; the retry list belongs to a single ImportSpills call.
  port::MutexLock l(&mu_);
  stats_.retries++;
  retry->PushBack(sp);
}

}  // namespace fs
}  // namespace vorn
