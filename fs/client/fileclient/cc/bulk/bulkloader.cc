/*
 * Loads rows that arrive in ascending key order by gathering them into spills, writing each spill
 * to a file and importing the files in batches. Append fills the current spill on the caller's
 * thread and queues it once it is too large or a row falls outside its range. Worker threads take
 * spills from flushPendingList_, write them, move them to loadPendingList_ and import them from
 * there. One mutex guards the lists, the flags and the saved error, and the first error stops the
 * whole load. Init comes first, then the Append calls, then Close, which flushes the last spill,
 * joins the workers and returns the saved error.
 */
#include "fs/client/fileclient/cc/bulk/bulkloader.h"

#include <cassert>
#include <cstring>
#include <new>

#include "fs/client/fileclient/cc/bulk/bulkloader_internal.h"
#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/table/schema_cache.h"
#include "fs/client/fileclient/cc/table/table_admin.h"
#include "fs/client/fileclient/cc/table/table_rpc.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/core/writebuffer.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/time.h"
#include "fs/proto/spill_layout.h"
#include "fs/proto/spill_map_entry.h"
#include "fs/rpc/synccall.h"

VORN_TRACE_FILE(vorn::fs::FileId::BulkLoader, vorn::fs::TraceModule::BulkLoadClient);

namespace vorn {
namespace fs {

using bulkloader_detail::ull;
using bulkloader_detail::ll;
using bulkloader_detail::TablePath;

namespace {

constexpr int kImportTryTimeoutSecs = 300;

}  // namespace

// Index of the worker whose start is made to fail with ErrAgain; a negative value turns this off.
// With 2, workers 0 and 1 start and are then stopped again by Init.
std::atomic<int> BulkLoader::failThreadStartAt{-1};
// Called on the worker's own thread, with true before its loop and false after it.
std::atomic<void (*)(bool)> BulkLoader::workerHookForTest{nullptr};

// --- BulkLoader

BulkLoader::BulkLoader() { mu_.Init(); }

BulkLoader::~BulkLoader() {
  // A loader dropped without Close must not leave workers behind.
  if (startedThreads_ > 0) StopWorkers();
  // Does nothing after Close, since released_ is then set. Otherwise it frees the spills still
  // held, which is possible only now that no worker can touch them.
  Release();
  mu_.Destroy();
}

// Derives the sizes from q, the queue budget in bytes: half of it, divided by the spill size,
// gives both the list length and the worker count. A budget of ten spills gives 5 and 5. A budget
// of one and a half spills rounds down to 0, which leaves one worker and the default list length.
// Zero selects the defaults for both.
void BulkLoader::Plan(bool incremental, uint64_t q, uint32_t* spillSize, uint32_t* perRequest,
                      uint32_t* pendingListSize, uint32_t* workers) {
  *spillSize = incremental ? kIncrementalSpillSize : kFullSpillSize;
  *perRequest = incremental ? 1 : kFullSpillsPerRequest;
  uint64_t n = (q / 2) / *spillSize;
  if (q == 0) {
    *pendingListSize = incremental ? 1 : 64;
    *workers = incremental ? 1 : 8;
  } else if (n == 0) {
    *pendingListSize = incremental ? 1 : 64;
    *workers = 1;
  } else {
    // The loader holds at most 32 workers; more would overrun its table.
    if (n > kMaxBulkWorkers) n = kMaxBulkWorkers;
    *pendingListSize = static_cast<uint32_t>(n);
    *workers = static_cast<uint32_t>(n);
  }
}

// Claims the loader, reads the table's mode and families, sizes the queues and starts the workers.
// A failure before the first worker undoes the claim. A failed thread start instead becomes the
// load's saved error, and kStarted stays set, so a later Init is refused.
int BulkLoader::Init(VrnClient* client, Inode* table) {
  Lock();
  if (flags_ & kStarted) {
    Unlock();
    return ErrInvalid;
  }
  SetRpcTryTimeout(kImportTryTimeoutSecs);
  flags_ |= kStarted;
  flags_ &= ~kFirstSpillCreated;
  // Read once here, so changing the global flag later has no effect on a running load.
  statsTraces_ = (g_BulkLoaderFlags.load() & 1) != 0;
  Unlock();
  // Claimed at once so that a second Init is refused, but given back on
  // every way out before the workers run, a throw included: a loader whose
  // start failed is as it was and can be started again.
  struct Unclaim {
    BulkLoader* loader;
    ~Unclaim() {
      if (loader == nullptr) return;
      loader->client_ = nullptr;
      loader->table_ = nullptr;
      loader->Lock();
      // kIncremental is only ever set further down, so a bit left from a failed start would carry
      // over to a retry on a table that has since been put in bulkload mode.
      loader->flags_ &= ~(kStarted | kIncremental);
      loader->Unlock();
    }
  } unclaim{this};
  VORN_TRACE(TraceLevel::Info, "Initializing the bulkloader client");
  GetTableSchemaResponse schema;
  int rc = GetTableAttr(client, table->primaryFid(), &schema);
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error, "Get Table Attr failed for Bulk Load setup.%llu.%llu.%llu",
               static_cast<ull>(table->primaryFid().cid()),
               static_cast<ull>(table->primaryFid().cinum()),
               static_cast<ull>(table->primaryFid().uniq()));
    return ErrInvalid;
  }
  // A table that is not in bulkload mode gets an incremental load, which uses its own spill size
  // and sends one spill per request.
  const bool incremental = !schema.table_attr().bulkload();
  Lock();
  if (incremental) flags_ |= kIncremental;
  Unlock();
  incremental_ = incremental;
  VORN_TRACE(TraceLevel::Debug, "Incremental BulkLoad is %s", incremental ? "enabled" : "disabled");
  Plan(incremental, g_BulkLoaderQueueBytes.load(), &spillSize_, &spillsPerRequest_,
       &pendingListSize_, &numWorkerThreads_);
  VORN_TRACE(TraceLevel::Info,
             "Bulkload parameter value to be used: SpillSz=%d PendListSz=%d numSpillperRPC=%d "
             "numThrd=%d\n",
             static_cast<int>(spillSize_), static_cast<int>(pendingListSize_),
             static_cast<int>(spillsPerRequest_), static_cast<int>(numWorkerThreads_));
  client_ = client;
  table_ = table;
  if (AddCredentials(&creds_, nullptr, nullptr) != 0) return ErrInvalid;
  std::vector<int32_t> ids;
  FamilyIds(table, &ids);
  // An empty list may only mean that the schema is not cached yet, so it is fetched once and read
  // again. If it is still empty, Init goes on, but CheckFamilies then refuses each row that names
  // a family.
  if (ids.empty()) {
    UpdateSchema(table, client);
    FamilyIds(table, &ids);
  }
  if (ids.size() > static_cast<size_t>(kMaxColumnFamilies)) return ErrInvalid;
  familyIds_.assign(ids.begin(), ids.end());
  schemaVersion_ = SchemaVersion(table);
  Lock();
  ResetStats();
  Unlock();
  // From the first worker on, a failure is the load's own (SetError).
  unclaim.loader = nullptr;
  for (uint32_t i = 0; i < numWorkerThreads_; i++) {
    int failAt = failThreadStartAt.load();
    rc = (failAt >= 0 && static_cast<uint32_t>(failAt) == i)
             ? ErrAgain
             : port::ThreadCreate(&threads_[i], nullptr, &BulkLoader::WorkerMain, this);
    if (rc != 0) {
      VORN_TRACE(TraceLevel::Error,
                 "Failed to create bulkloader importsegment thread with error %d", rc);
      // The started workers must be gone before the loader can be freed.
      SetError(static_cast<uint32_t>(rc));
      StopWorkers();
      return rc;
    }
    // Counted only after a successful start, so StopWorkers joins exactly the filled slots of
    // threads_.
    startedThreads_++;
  }
  return 0;
}

// Refuses a row with too many families, a family the table did not have at Init, a repeated
// family, or a reversed time range. Families 3, 5, 3 fail at the third entry, which matches the
// first. The time range is checked only when the family has cells.
int BulkLoader::CheckFamilies(const BulkRow& row) const {
  if (row.nFam > static_cast<uint32_t>(kMaxColumnFamilies)) return ErrInvalid;
  for (uint32_t i = 0; i < row.nFam; i++) {
    const BulkRowFamily& f = row.fam[i];
    bool known = false;
    for (uint32_t id : familyIds_) known = known || static_cast<int32_t>(id) == f.familyId;
    if (!known) return ErrInvalid;
    for (uint32_t j = 0; j < i; j++) {
      if (row.fam[j].familyId == f.familyId) return ErrInvalid;
    }
    if (f.cells.size() > 0 && f.mints > f.maxts) return ErrInvalid;
  }
  return 0;
}

// Adds one row to the load. Once an error is saved, rows are dropped and 0 is returned, so the
// caller learns of a worker's failure from Close. Any error found here is saved as well and ends
// the load, except for a loader that is not started.
int BulkLoader::Append(const BulkRow& row) {
  Lock();
  if (svderr_ != 0) {
    Unlock();
    return 0;
  }
  if (client_ == nullptr || startedThreads_ == 0) {
    Unlock();
    return ErrInvalid;  // not started
  }
  int rc = 0;
  // Holds a finished spill until mu_ is released, because QueueSpillForFlush takes the lock itself
  // and may wait there for the workers.
  BulkLoadSpill* cut = nullptr;
  // A throw may leave the row half in the current spill and a cut spill
  // unqueued: the load then fails, with nothing left locked or held, and
  // the exception goes on to the caller's boundary.
  auto abandon = [&](uint32_t code) {
    // Must come before SetError, which locks mu_ itself.
    Unlock();
    if (cut != nullptr) {
      cut->ReleaseResources();
      delete cut;
    }
    SetError(code);
  };
  try {
    // Keys must rise strictly: after "b", both "a" and a second "b" are refused, as is an empty
    // key.
    if (row.key.size() == 0 ||
        (haveLastKey_ && KeyBuf(lastKey_.data(), lastKey_.size()).cmp(row.key) >= 0)) {
      VORN_TRACE(TraceLevel::Error, "received out-of-order rows for table %s", TablePath(table_));
      rc = ErrInvalid;
    } else if ((rc = CheckFamilies(row)) == 0) {
      // Remembered for rows without cells too, so they count for the order check although no spill
      // records them.
      lastKey_.assign(row.key.data(), row.key.size());
      haveLastKey_ = true;
      bool cells = false;
      for (uint32_t i = 0; i < row.nFam; i++) cells = cells || row.fam[i].cells.size() > 0;
      // A row without cells leaves no trace in a spill.
      if (cells) {
        // The size is tested before the row is added, so a spill may pass spillSize_ by its last
        // row; the next row with cells then starts a new spill.
        if (curSpill_ != nullptr && curSpill_->DataSize() > spillSize_) {
          cut = curSpill_;
          curSpill_ = nullptr;
        }
        // The check above may already have cleared curSpill_, so one row cuts at most one spill.
        if (curSpill_ != nullptr && !curSpill_->InRange(row.key)) {
          cut = curSpill_;
          curSpill_ = nullptr;
        }
        if (curSpill_ == nullptr) {
          TabletEntry te;
          rc = GetTableEntry(table_, client_, row.key, &te, IsIncremental());
          if (rc == 0 && IsIncremental() &&
              (te.getPartitionStartKeys() == nullptr || te.getPartitionStartKeysIdx() == 0)) {
            VORN_TRACE(TraceLevel::Error,
                       "Invalid setup of destination table %s for incremental bulk load.",
                       TablePath(table_));
            rc = ErrInvalid;
          }
          if (rc == 0) {
            // The unique_ptr owns the spill until SetBound succeeds; on failure or a throw it is
            // deleted and curSpill_ stays null.
            std::unique_ptr<BulkLoadSpill> s(new BulkLoadSpill(this, table_, client_, te, row.key));
            rc = s->SetBound(te, row.key);
            if (rc == 0) {
              curSpill_ = s.release();
              if (!(flags_ & kFirstSpillCreated)) {
                curSpill_->SetFirstSpill();
                flags_ |= kFirstSpillCreated;
              }
            }
          }
        }
        if (rc == 0) curSpill_->AddRow(row);
      }
    }
  } catch (const std::bad_alloc&) {
    abandon(ErrNoMemory);
    throw;
  } catch (...) {
    abandon(ErrIo);
    throw;
  }
  Unlock();
  if (cut != nullptr) {
    if (rc == 0) {
      QueueSpillForFlush(cut);
    } else {
      // The load has failed: the cut spill will never be imported.
      cut->ReleaseResources();
      delete cut;
    }
  }
  if (rc != 0) SetError(static_cast<uint32_t>(rc));
  return rc;
}

// Takes ownership of the spill. It blocks while the list is full, which holds the caller back to
// the pace of the workers: with a list size of 1, a second spill waits until a worker has taken
// the first. If an error is set before or during the wait, the spill is freed instead of queued.
void BulkLoader::QueueSpillForFlush(BulkLoadSpill* spill) {
  Lock();
  while (flushPendingList_.Count() >= pendingListSize_ && svderr_ == 0) {
    VORN_TRACE(TraceLevel::Debug, "WorkerThread %u waiting because flushpending list is full",
               port::ThreadSelfId());
    spaceCv_.Wait(&mu_);
  }
  if (svderr_ != 0) {
    const uint32_t err = svderr_;
    Unlock();
    VORN_TRACE(TraceLevel::Error,
               "Freeing the bulkload spill %llu.%llu.%llu as the error is already set to %u.",
               static_cast<ull>(spill->spillFid().cid()),
               static_cast<ull>(spill->spillFid().cinum()),
               static_cast<ull>(spill->spillFid().uniq()), err);
    spill->ReleaseResources();
    delete spill;
    return;
  }
  flushPendingList_.PushBack(spill);
  workCv_.Signal();
  Unlock();
}

void* BulkLoader::WorkerMain(void* arg) {
  void (*hook)(bool) = workerHookForTest.load(std::memory_order_acquire);
  if (hook != nullptr) hook(true);
  static_cast<BulkLoader*>(arg)->WorkerThread();
  if (hook != nullptr) hook(false);
  return nullptr;
}

// Each round waits for work, writes up to spillsPerRequest_ spills and then imports one batch. mu_
// is held throughout except while a file is written or a batch imported, so the lists and flags
// must be looked at again after either.
void BulkLoader::WorkerThread() {
  const uint32_t self = port::ThreadSelfId();
  Lock();
  while (svderr_ == 0) {
    // Both lists may be empty while another worker is still writing a spill. That is no loss,
    // since that worker queues the spill and goes on to import it itself.
    if ((flags_ & kEndRequested) && flushPendingList_.Count() == 0 &&
        loadPendingList_.Count() == 0) {
      VORN_TRACE(TraceLevel::Debug,
                 "WorkerThread %u, exiting as there is no work and end is called", self);
      Unlock();
      return;
    }
    while (!(flags_ & kEndRequested) && flushPendingList_.Count() == 0 && svderr_ == 0) {
      // Stops waiting for a full batch, or for a part batch when no import is running whose end
      // would wake this worker. If a batch were 4 spills, 2 written ones would go out with no
      // active import but wait while one is active.
      if (loadPendingList_.Count() >= spillsPerRequest_ ||
          (loadPendingList_.Count() > 0 && numActiveRpcs_ == 0)) {
        break;
      }
      VORN_TRACE(TraceLevel::Debug, "WorkerThread %u, waiting..., numActiveRpcs %u", self,
                 numActiveRpcs_);
      assert(numActiveRpcs_ <= numWorkerThreads_);
      workCv_.Wait(&mu_);
    }
    if (svderr_ != 0) break;
    for (uint32_t i = 0; i < spillsPerRequest_; i++) {
      BulkLoadSpill* s = flushPendingList_.PopFront();
      if (s == nullptr) break;
      // Room is announced as soon as the spill is taken, so the list limit does not count spills
      // being written.
      spaceCv_.Signal();
      Unlock();
      VORN_TRACE(TraceLevel::Debug,
                 "Thread %u, writing spill to spill file %llu.%llu.%llu numload=%lld flush=%lld",
                 self, static_cast<ull>(s->spillFid().cid()),
                 static_cast<ull>(s->spillFid().cinum()), static_cast<ull>(s->spillFid().uniq()),
                 static_cast<ll>(0), static_cast<ll>(0));
      int rc = 0;
      // Nothing above a worker catches: what throws fails the load.
      try {
        rc = s->WriteSpillFile();
      } catch (const std::bad_alloc&) {
        rc = ErrNoMemory;
      } catch (...) {
        rc = ErrIo;
      }
      if (rc != 0) {
        VORN_TRACE(TraceLevel::Error,
                   "Failed to write spillfile for table %s, with error %s(%lld) for spillfid "
                   "%llu.%llu.%llu",
                   TablePath(table_), ErrorString(rc), static_cast<ll>(rc),
                   static_cast<ull>(s->spillFid().cid()), static_cast<ull>(s->spillFid().cinum()),
                   static_cast<ull>(s->spillFid().uniq()));
        s->ReleaseResources();
        delete s;
        // The lock is not held here, as SetError needs it and the return skips the unlock below.
        // Spills already in loadPendingList_ stay there for Release.
        SetError(static_cast<uint32_t>(rc));
        return;
      }
      Lock();
      loadPendingList_.PushBack(s);
    }
    // Holds back a part batch while an import is running, in the hope of filling it. After the end
    // is requested, part batches go out at once.
    if (loadPendingList_.Count() < spillsPerRequest_ && !(flags_ & kEndRequested) &&
        numActiveRpcs_ > 0) {
      continue;
    }
    SpillList batch;
    for (uint32_t i = 0; i < spillsPerRequest_; i++) {
      BulkLoadSpill* s = loadPendingList_.PopFront();
      if (s == nullptr) break;
      batch.PushBack(s);
    }
    // Other workers can empty loadPendingList_ while this one is writing with the lock released.
    if (batch.Count() == 0) continue;
    numActiveRpcs_++;
    assert(numActiveRpcs_ <= numWorkerThreads_);
    Unlock();
    VORN_TRACE(TraceLevel::Debug, "Thread %u, loading the import segment list, segment count %u",
               self, batch.Count());
    ImportSpills(&batch);
    Lock();
    LogStats();
    numActiveRpcs_--;
    // Workers holding back a part batch wait for this one to end.
    workCv_.Broadcast();
  }
  VORN_TRACE(TraceLevel::Error, "WorkerThread %u, exiting as error is set %u", self, svderr_);
  Unlock();
}

// Keeps the first nonzero code and ignores later ones. Both conditions are broadcast, so idle
// workers and a caller waiting for room wake up and see it. The caller must not hold mu_.
void BulkLoader::SetError(uint32_t code) {
  port::MutexLock l(&mu_);
  if (svderr_ == 0 && code != 0) {
    svderr_ = code;
    workCv_.Broadcast();
    spaceCv_.Broadcast();
  }
}

uint32_t BulkLoader::GetError() {
  port::MutexLock l(&mu_);
  return svderr_;
}

// Called with mu_ held, as the workers update and report these counters together.
void BulkLoader::ResetStats() {
  stats_ = Stats();
  stats_.resetMs = port::NowMs();
}

// Reports at most once in a little over a second, and the figures cover only the time since the
// last report. The averages are whole numbers: 300 ms over 4 files gives 75, and no files gives 0.
void BulkLoader::LogStats() {
  if (!statsTraces_) return;
  const int64_t now = port::NowMs();
  if (now - stats_.resetMs <= 1000) return;
  const Stats& t = stats_;
  VORN_TRACE(TraceLevel::Info,
             "numreates %llu, avgctime %llu(ms), numimportrpc %llu, avgimporttime %llu(ms), "
             "numspills %llu, numretriess %llu, totaldatasize %llu",
             static_cast<ull>(t.filesCreated),
             static_cast<ull>(t.filesCreated ? t.createMs / t.filesCreated : 0),
             static_cast<ull>(t.importRequests),
             static_cast<ull>(t.importRequests ? t.importMs / t.importRequests : 0),
             static_cast<ull>(t.spillsImported), static_cast<ull>(t.retries),
             static_cast<ull>(t.bytesImported));
  ResetStats();
}

// Asks the workers to finish and joins them. Without an error they first empty both lists; with
// one they leave at once. The join runs without mu_, which the workers need in order to exit. A
// second call finds no threads to join.
void BulkLoader::StopWorkers() {
  Lock();
  flags_ |= kEndRequested;
  workCv_.Broadcast();
  spaceCv_.Broadcast();
  Unlock();
  for (uint32_t i = 0; i < startedThreads_; i++) port::ThreadJoin(&threads_[i], nullptr);
  startedThreads_ = 0;
}

// The last spill is queued before the end is requested, otherwise the workers could leave without
// it. The error is read only after the join, so it includes failures of the final writes and
// imports. A second call has nothing left to flush and returns the same code.
uint32_t BulkLoader::Close() {
  VORN_TRACE(TraceLevel::Info, "Finish bulkload is called ...");
  Lock();
  BulkLoadSpill* cur = curSpill_;
  curSpill_ = nullptr;
  Unlock();
  if (cur != nullptr) {
    char a[80], b[80];
    VORN_TRACE(TraceLevel::Info,
               "\"Finish bulkload flushing current spill\"tablet startkey=[%s], endkey=[%s]tablet "
               "%llu.%llu.%llu spillfid %llu.%llu.%llu, status %u",
               ToPrintable(cur->FirstKey().data(), cur->FirstKey().size(), a, sizeof(a)),
               ToPrintable(cur->LastKey().data(), cur->LastKey().size(), b, sizeof(b)),
               static_cast<ull>(cur->tabletFid().cid()), static_cast<ull>(cur->tabletFid().cinum()),
               static_cast<ull>(cur->tabletFid().uniq()), static_cast<ull>(cur->spillFid().cid()),
               static_cast<ull>(cur->spillFid().cinum()), static_cast<ull>(cur->spillFid().uniq()),
               0u);
    QueueSpillForFlush(cur);
  }
  StopWorkers();
  const uint32_t err = GetError();
  if (err == ErrBulkLoadMode) {
    VORN_TRACE(TraceLevel::Error,
               "Bulkload operation for table %s failed with error %u. This is most likely because "
               "table is not put in the bulkload mode. Retry the operation after putting the table "
               "in bulkload mode",
               TablePath(table_), err);
  }
  // After an error the lists may still hold spills, which Release frees.
  assert((err != 0) || ((flushPendingList_.Count() == 0) && loadPendingList_.Count() == 0));
  Release();
  if (err != 0) {
    VORN_TRACE(TraceLevel::Error, "finish bulk load for table_ %s failed with error %u",
               TablePath(table_), err);
  } else {
    VORN_TRACE(TraceLevel::Debug, "Successfully completed the bulk load for table %s",
               TablePath(table_));
  }
  return err;
}

// Works once and without the lock, so the workers must be joined before it.
void BulkLoader::Release() {
  if (released_) return;
  released_ = true;
  flushPendingList_.FreeAll();
  loadPendingList_.FreeAll();
  assert(flushPendingList_.Count() == 0);
  assert(loadPendingList_.Count() == 0);
  assert(numActiveRpcs_ == 0);
  // Close has already taken the current spill, so one is found here only when the loader is
  // dropped without Close.
  if (curSpill_ != nullptr) {
    curSpill_->ReleaseResources();
    delete curSpill_;
    curSpill_ = nullptr;
  }
  lastKey_.clear();
  haveLastKey_ = false;
}

}  // namespace fs
}  // namespace vorn
