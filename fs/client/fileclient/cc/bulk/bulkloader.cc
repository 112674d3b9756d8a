#include "fs/client/fileclient/cc/bulk/bulkloader.h"

#include <cassert>
#include <cstring>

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

namespace {

constexpr int kImportTryTimeoutSecs = 300;
// Answers that send one spill back for another try, per spill, before the
// load gives up with the last of them: the service decides these loops.
constexpr int kMaxSpillRetries = 16;
constexpr uint64_t kSlowImportMs = 60000;

using ull = unsigned long long;
using ll = long long;

bool SameFid(const FidMsg& a, const FidMsg& b) {
  return a.cid() == b.cid() && a.cinum() == b.cinum() && a.uniq() == b.uniq();
}

const char* TablePath(Inode* table) { return table != nullptr ? table->path() : ""; }

// Errors of the client core come negative; the loader keeps them positive.
int Positive(int rc) { return rc < 0 ? -rc : rc; }

std::string Str(const KeyBuf& k) { return std::string(k.data(), k.size()); }

}  // namespace

std::atomic<int> BulkLoader::failThreadStartAt{-1};

// --- SpillList

void SpillList::PushBack(BulkLoadSpill* s) {
  s->next_ = nullptr;
  if (tail_ == nullptr) {
    assert(count_ == 0);
    head_ = tail_ = s;
  } else {
    tail_->next_ = s;
    tail_ = s;
  }
  count_++;
}

void SpillList::PushFront(BulkLoadSpill* s) {
  s->next_ = head_;
  head_ = s;
  if (tail_ == nullptr) tail_ = s;
  count_++;
}

BulkLoadSpill* SpillList::PopFront() {
  if (head_ == nullptr) {
    assert(tail_ == 0);
    assert(count_ == 0);
    return nullptr;
  }
  assert(count_ > 0);
  BulkLoadSpill* s = head_;
  head_ = s->next_;
  if (head_ == nullptr) tail_ = nullptr;
  s->next_ = nullptr;
  count_--;
  return s;
}

void SpillList::Prepend(SpillList* src) {
  if (src->count_ == 0) {
    assert(src->Head() == 0);
    assert(src->Tail() == 0);
    return;
  }
  assert(src->Tail()->next_ == 0);
  src->tail_->next_ = head_;
  if (tail_ == nullptr) tail_ = src->tail_;
  head_ = src->head_;
  count_ += src->count_;
  src->head_ = src->tail_ = nullptr;
  src->count_ = 0;
}

void SpillList::FreeAll() {
  while (BulkLoadSpill* s = PopFront()) {
    s->ReleaseResources();
    delete s;
  }
}

// --- BulkLoadSpill

BulkLoadSpill::BulkLoadSpill(BulkLoader* loader, Inode* table, VrnClient* client,
                             const TabletEntry& entry, const KeyBuf& firstKey)
    : table_(table), client_(client), loader_(loader) {
  spill_.reset(new Spill(loader->familyIds_.data(), static_cast<int>(loader->familyIds_.size()),
                         this, true));
  tabletFid_.CopyFrom(entry.fid());
  famInfo_.Init(loader->familyIds_.data(), static_cast<int>(loader->familyIds_.size()));
  (void)firstKey;
}

BulkLoadSpill::~BulkLoadSpill() { ReleaseResources(); }

int BulkLoadSpill::SetBound(const TabletEntry& entry, const KeyBuf& firstKey) {
  KeyBuf bound;
  if (loader_->IsIncremental()) {
    bound = const_cast<TabletEntry&>(entry).PartitionLimit(firstKey);
  } else {
    bound = entry.endKey();
  }
  // The bound comes from the service: one at or below the first row would
  // leave the spill empty.
  if (bound.size() != 0 && bound.cmp(firstKey) <= 0) {
    VORN_TRACE(TraceLevel::Error, "Bad partition bound for tablet %llu.%llu.%llu",
               static_cast<ull>(tabletFid_.cid()), static_cast<ull>(tabletFid_.cinum()),
               static_cast<ull>(tabletFid_.uniq()));
    return ErrInvalid;
  }
  maxAllowedKey_.assign(bound.data(), bound.size());
  char a[80], b[80];
  VORN_TRACE(TraceLevel::Debug,
             "maxKey=[%s] @ key=[%s] for tablet %llu.%llu.%llu during spill init.",
             ToPrintable(maxAllowedKey_.data(), maxAllowedKey_.size(), a, sizeof(a)),
             ToPrintable(firstKey.data(), firstKey.size(), b, sizeof(b)),
             static_cast<ull>(tabletFid_.cid()), static_cast<ull>(tabletFid_.cinum()),
             static_cast<ull>(tabletFid_.uniq()));
  return 0;
}

const SchemaFamily* BulkLoadSpill::GetSchemaFamily(uint32_t familyId) {
  int rc = FindSchemaFamily(table_, static_cast<int32_t>(familyId), &schemaFamily_);
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error,
               "GetSchemaFamily failed to get entry for table %s, error %lld for familyid %lld fid "
               "%llu.%llu.%llu",
               TablePath(table_), static_cast<ll>(rc), static_cast<ll>(familyId),
               static_cast<ull>(table_->primaryFid().cid()),
               static_cast<ull>(table_->primaryFid().cinum()),
               static_cast<ull>(table_->primaryFid().uniq()));
    return nullptr;
  }
  return &schemaFamily_;
}

void BulkLoadSpill::AddRow(const BulkRow& row) {
  spill_->BeginRow(row.key);
  for (uint32_t i = 0; i < row.nFam; i++) {
    const BulkRowFamily& f = row.fam[i];
    spill_->AddFamilyValue(static_cast<uint32_t>(f.familyId), f.cells);
    if (f.cells.size() > 0) famInfo_.Widen(f.familyId, f.mints, f.maxts);
  }
  spill_->EndRow(0);
}

bool BulkLoadSpill::InRange(const KeyBuf& key) const {
  if (maxAllowedKey_.empty()) return true;
  return KeyBuf(maxAllowedKey_.data(), maxAllowedKey_.size()).cmp(key) > 0;
}

void BulkLoadSpill::ReleaseResources() {
  if (spillInode_ != nullptr) {
    spillInode_->FlushAndWait(client_, 0);
    client_->inodeTable()->Release(spillInode_);
    spillInode_ = nullptr;
  }
}

int BulkLoadSpill::WriteSpillFile() {
  const bool incremental = loader_->IsIncremental();
  bool create = false;
  spillWriter_.Init(spill_.get(), true, nullptr, 0, nullptr, 0, 0, &famInfo_, false, false,
                    incremental, &create);
  assert(create == true);
  const int64_t t0 = port::NowMs();
  // A spill holds the table's rows: it crosses the wire as the table's
  // own puts do.
  FileAttr tableAttr;
  client_->inodeTable()->CopyAttr(table_, &tableAttr);
  const bool wireEncrypt = tableAttr.wire_encrypt != 0;
  FidMsg fid;
  int rc = client_->CreateDanglingWithTimeout(tabletFid_.cid(), &table_->primaryFid(), FTRegular,
                                              incremental ? FileSubType_5 : FileSubType_4,
                                              loader_->creds_, &fid, wireEncrypt);
  if (rc != 0) {
    rc = Positive(rc);
    VORN_TRACE(TraceLevel::Error,
               "Failed to create dangling spill with error %s(%lld) for tablet fid %llu.%llu.%llu, "
               "incr=%lld",
               ErrorString(rc), static_cast<ll>(rc), static_cast<ull>(tabletFid_.cid()),
               static_cast<ull>(tabletFid_.cinum()), static_cast<ull>(tabletFid_.uniq()),
               static_cast<ll>(incremental ? 1 : 0));
    spillWriter_.Cleanup();
    return rc;
  }
  {
    port::MutexLock l(&loader_->mu_);
    loader_->stats_.filesCreated++;
    loader_->stats_.createMs += static_cast<uint32_t>(port::NowMs() - t0);
  }
  spillFid_.CopyFrom(fid);
  spillWriter_.UpdateSpillFid(fid);
  FileAttr attr;
  rc = client_->Getattr(fid, &attr, nullptr);
  if (rc == 0) {
    // A server that did not mark the file still gets its writes encrypted.
    if (wireEncrypt) attr.wire_encrypt = 1;
    spillInode_ = client_->inodeTable()->upd(fid, &attr, nullptr, true, false, false);
    if (spillInode_ == nullptr) rc = ErrNoMemory;
  }
  if (rc != 0) {
    rc = Positive(rc);
    VORN_TRACE(TraceLevel::Error,
               "Failed to open dangling spill with error %s(%lld) for spillfid %llu.%llu.%llu "
               "tabletfid %llu.%llu.%llu",
               ErrorString(rc), static_cast<ll>(rc), static_cast<ull>(fid.cid()),
               static_cast<ull>(fid.cinum()), static_cast<ull>(fid.uniq()),
               static_cast<ull>(tabletFid_.cid()), static_cast<ull>(tabletFid_.cinum()),
               static_cast<ull>(tabletFid_.uniq()));
    spillWriter_.Cleanup();
    return rc;
  }

  // Regions that continue each other with the same compression go out as
  // one write; writes start on 64 KiB, so the gathered chunks break at
  // every 8 KiB of the file as the write path wants.
  logicalBlocks_ = 0;
  std::unique_ptr<VecWriter> vw(new VecWriter(kLogicalBlockBytes));
  bool started = false;
  uint64_t mOff = 0;
  bool mCompress = false;
  uint8_t mType = 0;
  uint64_t blocks = 0;
  auto writeGathered = [&](bool flush) -> int {
    const uint64_t len = vw->CurrentOffset();
    started = false;
    if (len == 0) return 0;
    assert(mOff % kSpillAlignment == 0 && "IsClusterAligned(savedRegion.offset)");
    CompressionOverride ov;
    ov.override = true;
    ov.compress = mCompress;
    ov.type = mType;
    int r = client_->WriteBuffered(spillInode_, mOff, static_cast<int32_t>(len), vw->Count(),
                                   vw->Iovecs(), &ov);
    // Fewer bytes than asked: a later cluster failed, and a spill cut short
    // must not be imported.
    if (r >= 0 && static_cast<uint64_t>(r) != static_cast<uint64_t>(len)) {
      r = spillInode_->writeError() != 0 ? spillInode_->writeError() : -ErrIo;
    }
    if (r < 0) {
      r = -r;
      if (flush) {
        VORN_TRACE(TraceLevel::Error,
                   "Failed to flush to spillfile with error %s(%lld) for spillfid %llu.%llu.%llu "
                   "tabletfid %llu.%llu.%llu",
                   ErrorString(r), static_cast<ll>(r), static_cast<ull>(spillFid_.cid()),
                   static_cast<ull>(spillFid_.cinum()), static_cast<ull>(spillFid_.uniq()),
                   static_cast<ull>(tabletFid_.cid()), static_cast<ull>(tabletFid_.cinum()),
                   static_cast<ull>(tabletFid_.uniq()));
      } else {
        VORN_TRACE(TraceLevel::Error,
                   "Failed to write to spillfile with error %s(%lld) for spillfid %llu.%llu.%llu "
                   "tabletfid %llu.%llu.%llu",
                   ErrorString(r), static_cast<ll>(r), static_cast<ull>(spillFid_.cid()),
                   static_cast<ull>(spillFid_.cinum()), static_cast<ull>(spillFid_.uniq()),
                   static_cast<ull>(tabletFid_.cid()), static_cast<ull>(tabletFid_.cinum()),
                   static_cast<ull>(tabletFid_.uniq()));
      }
      return r;
    }
    blocks += LogicalBlocks(mOff, len);
    vw.reset(new VecWriter(kLogicalBlockBytes));
    return 0;
  };
  for (;;) {
    SpillRegion r;
    rc = spillWriter_.Next(&r);
    if (rc != 0) break;
    VORN_TRACE(TraceLevel::Debug, "Spill state %s len=%lld off=%lld flush=%lld vw=%lld sr=%lld",
               spillWriter_.StateName(), static_cast<ll>(r.length), static_cast<ll>(r.offset),
               static_cast<ll>((r.flags & SpillRegion::kFlush) ? 1 : 0),
               static_cast<ll>(vw->CurrentOffset()), static_cast<ll>(mOff));
    if (r.flags & SpillRegion::kDone) break;
    if (r.length > 0) {
      const bool compress = (r.flags & SpillRegion::kCompress) != 0;
      const bool joins = started && r.offset == mOff + vw->CurrentOffset() &&
                         compress == mCompress && r.compressionType == mType;
      if (!joins) {
        rc = writeGathered(false);
        if (rc != 0) break;
        started = true;
        mOff = r.offset;
        mCompress = compress;
        mType = r.compressionType;
      }
      uint32_t left = r.length;
      for (uint32_t i = 0; i < r.iovCount && left > 0; i++) {
        size_t n = r.iov[i].iov_len < left ? r.iov[i].iov_len : left;
        vw->Append(r.iov[i].iov_base, n);
        left -= static_cast<uint32_t>(n);
      }
    }
    if (r.flags & SpillRegion::kFlush) {
      rc = writeGathered(true);
      if (rc != 0) break;
      spillWriter_.UpdateSpaceUsage(0, blocks);
      logicalBlocks_ += static_cast<uint32_t>(blocks);
      blocks = 0;
    }
  }
  if (rc == 0) {
    assert(vw->CurrentOffset() == 0);
    // Hands the file's last buffer to the flushers; Close waits for it.
    spillInode_->Flush(client_, 0, 0);
    VORN_TRACE(TraceLevel::Debug,
               "Successfully completed write to spillfile with spillfid %llu.%llu.%llu tabletfid "
               "%llu.%llu.%llu numLogicalBlocks %lu",
               static_cast<ull>(spillFid_.cid()), static_cast<ull>(spillFid_.cinum()),
               static_cast<ull>(spillFid_.uniq()), static_cast<ull>(tabletFid_.cid()),
               static_cast<ull>(tabletFid_.cinum()), static_cast<ull>(tabletFid_.uniq()),
               static_cast<unsigned long>(logicalBlocks_));
  }
  spillWriter_.Cleanup();
  return rc;
}

int BulkLoadSpill::RewriteSpillFile() {
  assert(spillInode_ == 0);
  return WriteSpillFile();
}

int BulkLoadSpill::CloseSpillFile() {
  if (spillInode_ == nullptr) return 0;
  int rc = spillInode_->FlushAndWait(client_, 0);
  // A write that failed on a flusher thread shows only in the file's
  // sticky error.
  if (rc == 0) rc = spillInode_->writeError();
  rc = Positive(rc);
  client_->inodeTable()->Release(spillInode_);
  spillInode_ = nullptr;
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error,
               "Failed to flush/close spillfile with error %s(%lld) for spillfid %llu.%llu.%llu "
               "tabletfid %llu.%llu.%llu",
               ErrorString(rc), static_cast<ll>(rc), static_cast<ull>(spillFid_.cid()),
               static_cast<ull>(spillFid_.cinum()), static_cast<ull>(spillFid_.uniq()),
               static_cast<ull>(tabletFid_.cid()), static_cast<ull>(tabletFid_.cinum()),
               static_cast<ull>(tabletFid_.uniq()));
  }
  return rc;
}

int BulkLoadSpill::RefreshTablet() {
  const KeyBuf first = FirstKey();
  assert(first.size() > 0 && "firstKey");
  TabletEntry te;
  int e = GetTableEntry(table_, client_, first, &te, loader_->IsIncremental());
  if (e != 0) {
    VORN_TRACE(TraceLevel::Error, "Got err %lld for spillfid = %llu.%llu.%llu table %s",
               static_cast<ll>(e), static_cast<ull>(spillFid_.cid()),
               static_cast<ull>(spillFid_.cinum()), static_cast<ull>(spillFid_.uniq()),
               TablePath(table_));
    return Positive(e);
  }
  if (SameFid(te.fid(), tabletFid_)) {
    InvalidateTablet(table_, &te);
    e = GetTableEntry(table_, client_, first, &te, loader_->IsIncremental());
  }
  if (e != 0) {
    VORN_TRACE(
        TraceLevel::Error,
        "Failed refresh tablet for spillfile with error %s(%lld) for spillfid %llu.%llu.%llu",
        ErrorString(e), static_cast<ll>(e), static_cast<ull>(spillFid_.cid()),
        static_cast<ull>(spillFid_.cinum()), static_cast<ull>(spillFid_.uniq()));
    return Positive(e);
  }
  tabletFid_.CopyFrom(te.fid());
  return 0;
}

int BulkLoadSpill::CheckTablet() {
  const KeyBuf first = FirstKey();
  TabletEntry te;
  int e = GetTableEntry(table_, client_, first, &te, loader_->IsIncremental());
  if (e != 0) {
    VORN_TRACE(TraceLevel::Error, "Got err %lld for spillfid = %llu.%llu.%llu %s",
               static_cast<ll>(e), static_cast<ull>(spillFid_.cid()),
               static_cast<ull>(spillFid_.cinum()), static_cast<ull>(spillFid_.uniq()),
               TablePath(table_));
    return Positive(e);
  }
  InvalidateTablet(table_, &te);
  e = GetTableEntry(table_, client_, first, &te, loader_->IsIncremental());
  if (e != 0) return Positive(e);
  if (SameFid(te.fid(), tabletFid_)) return ErrStale;
  tabletFid_.CopyFrom(te.fid());
  return 0;
}

void BulkLoadSpill::FillImportSegment(ImportSegment* seg) const {
  assert(spillWriter_.GetSpillMapEntryExtn() == NULL);
  fs::FillImportSegment(spillWriter_.GetSpillMapEntry(), spillWriter_.StoredEntrySize(), FirstKey(),
                        LastKey(), logicalBlocks_, IsFirstSpill(), seg);
}

void BulkLoadSpill::FillImportBucket(ImportBucketRequest* req) const {
  assert(spillWriter_.GetSpillMapEntryExtn() == NULL);
  req->set_first_key(Str(FirstKey()));
  req->set_last_key(Str(LastKey()));
  req->set_num_logical_blocks(logicalBlocks_);
}

// --- BulkLoader

BulkLoader::BulkLoader() { mu_.Init(); }

BulkLoader::~BulkLoader() {
  // A loader dropped without Close must not leave workers behind.
  if (startedThreads_ > 0) StopWorkers();
  Release();
  mu_.Destroy();
}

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

int BulkLoader::Init(VrnClient* client, Inode* table) {
  Lock();
  if (flags_ & kStarted) {
    Unlock();
    return ErrInvalid;
  }
  SetRpcTryTimeout(kImportTryTimeoutSecs);
  flags_ |= kStarted;
  flags_ &= ~kFirstSpillCreated;
  statsTraces_ = (g_BulkLoaderFlags.load() & 1) != 0;
  Unlock();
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
    startedThreads_++;
  }
  return 0;
}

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
  BulkLoadSpill* cut = nullptr;
  if (row.key.size() == 0 ||
      (haveLastKey_ && KeyBuf(lastKey_.data(), lastKey_.size()).cmp(row.key) >= 0)) {
    VORN_TRACE(TraceLevel::Error, "received out-of-order rows for table %s", TablePath(table_));
    rc = ErrInvalid;
  } else if ((rc = CheckFamilies(row)) == 0) {
    lastKey_.assign(row.key.data(), row.key.size());
    haveLastKey_ = true;
    bool cells = false;
    for (uint32_t i = 0; i < row.nFam; i++) cells = cells || row.fam[i].cells.size() > 0;
    // A row without cells leaves no trace in a spill.
    if (cells) {
      if (curSpill_ != nullptr && curSpill_->DataSize() > spillSize_) {
        cut = curSpill_;
        curSpill_ = nullptr;
      }
      if (curSpill_ != nullptr && !curSpill_->InRange(row.key)) {
        cut = curSpill_;
        curSpill_ = nullptr;
      }
      if (curSpill_ == nullptr) {
        TabletEntry te;
        rc = Positive(GetTableEntry(table_, client_, row.key, &te, IsIncremental()));
        if (rc == 0 && IsIncremental() &&
            (te.getPartitionStartKeys() == nullptr || te.getPartitionStartKeysIdx() == 0)) {
          VORN_TRACE(TraceLevel::Error,
                     "Invalid setup of destination table %s for incremental bulk load.",
                     TablePath(table_));
          rc = ErrInvalid;
        }
        if (rc == 0) {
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
  static_cast<BulkLoader*>(arg)->WorkerThread();
  return nullptr;
}

void BulkLoader::WorkerThread() {
  const uint32_t self = port::ThreadSelfId();
  Lock();
  while (svderr_ == 0) {
    if ((flags_ & kEndRequested) && flushPendingList_.Count() == 0 &&
        loadPendingList_.Count() == 0) {
      VORN_TRACE(TraceLevel::Debug,
                 "WorkerThread %u, exiting as there is no work and end is called", self);
      Unlock();
      return;
    }
    while (!(flags_ & kEndRequested) && flushPendingList_.Count() == 0 && svderr_ == 0) {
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
      spaceCv_.Signal();
      Unlock();
      VORN_TRACE(TraceLevel::Debug,
                 "Thread %u, writing spill to spill file %llu.%llu.%llu numload=%lld flush=%lld",
                 self, static_cast<ull>(s->spillFid().cid()),
                 static_cast<ull>(s->spillFid().cinum()), static_cast<ull>(s->spillFid().uniq()),
                 static_cast<ll>(0), static_cast<ll>(0));
      int rc = s->WriteSpillFile();
      if (rc != 0) {
        VORN_TRACE(TraceLevel::Error,
                   "Failed to write spillfile for table %s, with error %s(%lld) for spillfid "
                   "%llu.%llu.%llu",
                   TablePath(table_), ErrorString(rc), static_cast<ll>(rc),
                   static_cast<ull>(s->spillFid().cid()), static_cast<ull>(s->spillFid().cinum()),
                   static_cast<ull>(s->spillFid().uniq()));
        s->ReleaseResources();
        delete s;
        SetError(static_cast<uint32_t>(rc));
        return;
      }
      Lock();
      loadPendingList_.PushBack(s);
    }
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

void BulkLoader::ResetStats() {
  stats_ = Stats();
  stats_.resetMs = port::NowMs();
}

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

void BulkLoader::StopWorkers() {
  Lock();
  flags_ |= kEndRequested;
  workCv_.Broadcast();
  spaceCv_.Broadcast();
  Unlock();
  for (uint32_t i = 0; i < startedThreads_; i++) port::ThreadJoin(&threads_[i], nullptr);
  startedThreads_ = 0;
}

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

void BulkLoader::Release() {
  if (released_) return;
  released_ = true;
  flushPendingList_.FreeAll();
  loadPendingList_.FreeAll();
  assert(flushPendingList_.Count() == 0);
  assert(loadPendingList_.Count() == 0);
  assert(numActiveRpcs_ == 0);
  if (curSpill_ != nullptr) {
    curSpill_->ReleaseResources();
    delete curSpill_;
    curSpill_ = nullptr;
  }
  lastKey_.clear();
  haveLastKey_ = false;
}

// --- Import

int BulkLoader::SplitSpill(const std::string& key, BulkLoadSpill* spill, BulkLoadSpill** a,
                           BulkLoadSpill** b) {
  *a = *b = nullptr;
  const KeyBuf k(key.data(), key.size());
  SpillRowIterator it(&spill->spill());
  KeyBuf rowKey;
  SpillDataIterator data;
  auto start = [&](BulkLoadSpill** half) -> int {
    TabletEntry te;
    int rc = Positive(GetTableEntry(table_, client_, rowKey, &te, IsIncremental()));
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
  if (rc != 0) {
    delete *a;
    delete *b;
    *a = *b = nullptr;
    return rc;
  }
  if (*a != nullptr) (*a)->CopyFamilyTimes(*spill);
  if (*b != nullptr) (*b)->CopyFamilyTimes(*spill);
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

void BulkLoader::ImportSpills(SpillList* list) {
  int err = 0;
  SpillList loadList;
  SpillList retrySpillList;
  const bool incremental = IsIncremental();
  ImportSegmentRequest segReq;
  ImportSegmentResponse segResp;
  ImportBucketRequest bucketReq;
  ImportBucketResponse bucketResp;
  char a[80], b[80];

  while (list->Count() > 0 && err == 0) {
    assert(loadList.Count() == 0);
    assert(retrySpillList.Count() == 0);
    BulkLoadSpill* first = list->PopFront();
    segReq.Clear();
    segResp.Clear();
    bucketReq.Clear();
    bucketResp.Clear();
    if (incremental) {
      *bucketReq.mutable_tablet_fid() = first->tabletFid();
      *bucketReq.mutable_creds() = creds_;
      bucketReq.set_schema_version(schemaVersion_);
      *bucketReq.mutable_spillfid() = first->spillFid();
    } else {
      *segReq.mutable_tablet_fid() = first->tabletFid();
      *segReq.mutable_creds() = creds_;
      segReq.set_schema_version(schemaVersion_);
    }
    uint64_t bytes = 0;
    BulkLoadSpill* s = first;
    while (s != nullptr) {
      VORN_SPILL_TRACE(TraceLevel::Debug, "\"Sending import req for spill \"", s, 0);
      bytes += s->DataSize();
      loadList.PushBack(s);
      if (incremental) {
        s->FillImportBucket(&bucketReq);
      } else {
        s->FillImportSegment(segReq.add_segments());
      }
      int rc = s->CloseSpillFile();
      if (rc != 0) {
        VORN_TRACE(TraceLevel::Error,
                   "Failed to flush spill file for table %s, with error %s(%lld), spillfid, "
                   "%llu.%llu.%llu",
                   TablePath(table_), ErrorString(rc), static_cast<ll>(rc),
                   static_cast<ull>(s->spillFid().cid()), static_cast<ull>(s->spillFid().cinum()),
                   static_cast<ull>(s->spillFid().uniq()));
        err = rc;
        break;
      }
      // Retried halves can make the list longer than one request may be.
      if (incremental || loadList.Count() >= spillsPerRequest_) break;
      s = list->PopFront();
      if (s != nullptr && !SameFid(s->tabletFid(), first->tabletFid())) {
        list->PushFront(s);
        break;
      }
    }
    if (err != 0) break;
    const FidMsg tablet = first->tabletFid();
    VORN_TRACE(TraceLevel::Debug,
               "Sending the import segment/bucket req for table %s, to tablet %llu.%llu.%llu",
               TablePath(table_), static_cast<ull>(tablet.cid()), static_cast<ull>(tablet.cinum()),
               static_cast<ull>(tablet.uniq()));
    const int64_t t0 = port::NowMs();
    int rc = incremental ? ImportBucketRPC(client_, tablet, bucketReq, &bucketResp)
                         : ImportSegmentRPC(client_, tablet, segReq, &segResp);
    rc = Positive(rc);
    const int64_t took = port::NowMs() - t0;
    {
      port::MutexLock l(&mu_);
      stats_.importRequests++;
      stats_.importMs += static_cast<uint32_t>(took);
      stats_.spillsImported += loadList.Count();
      stats_.bytesImported += bytes;
    }
    if (took > static_cast<int64_t>(kSlowImportMs)) {
      VORN_SPILL_TRACE(TraceLevel::Info, "Import segment/bucket req took longer time to complete,",
                       first, rc);
    }
    // Request-level failures.
    if (rc != 0 && rc != ErrStale && !(incremental && (rc == ErrRange || rc == ErrTabletSplit))) {
      VORN_TRACE(TraceLevel::Error,
                 "import segment/bucket req for table %s, failed error %s(%lld) to tablet "
                 "%llu.%llu.%llu",
                 TablePath(table_), ErrorString(rc), static_cast<ll>(rc),
                 static_cast<ull>(tablet.cid()), static_cast<ull>(tablet.cinum()),
                 static_cast<ull>(tablet.uniq()));
      err = rc;
      break;
    }
    int status;
    int elems;
    if (incremental) {
      if (rc != 0 && bucketResp.status() != 0 && rc != bucketResp.status()) {
        VORN_TRACE(TraceLevel::Error, "Mismatched error codes err=%lld resp=%lld %llu.%llu.%llu",
                   static_cast<ll>(rc), static_cast<ll>(bucketResp.status()),
                   static_cast<ull>(first->spillFid().cid()),
                   static_cast<ull>(first->spillFid().cinum()),
                   static_cast<ull>(first->spillFid().uniq()));
      }
      status = rc != 0 ? rc : bucketResp.status();
      elems = 1;
    } else {
      status = rc != 0 ? rc : segResp.status();
      if (status != 0 && status != ErrStale) {
        VORN_TRACE(TraceLevel::Error,
                   "import segment req for table %s, failed error %s(%lld) to tablet "
                   "%llu.%llu.%llu",
                   TablePath(table_), ErrorString(status), static_cast<ll>(status),
                   static_cast<ull>(tablet.cid()), static_cast<ull>(tablet.cinum()),
                   static_cast<ull>(tablet.uniq()));
        err = status;
        break;
      }
      // A request-level 116 stands for every spill of the request.
      elems = status != 0 ? static_cast<int>(loadList.Count()) : segResp.segment_statuses_size();
    }
    if (elems != static_cast<int>(loadList.Count())) {
      // The service must answer each spill; a reply that does not cannot be
      // matched to them. It is a reply this client cannot use (EIO), not a
      // request it got wrong, and like every error of the load it is kept
      // positive: the natives hand it on as it is.
      VORN_TRACE(TraceLevel::Error, "Mismatched error codes err=%lld resp=%lld %llu.%llu.%llu",
                 static_cast<ll>(elems), static_cast<ll>(loadList.Count()),
                 static_cast<ull>(tablet.cid()), static_cast<ull>(tablet.cinum()),
                 static_cast<ull>(tablet.uniq()));
      err = ErrIo;
      break;
    }
    // A 116 for the whole request says nothing of which spills the tablet
    // took before it went: each spill's tablet is checked, so that stale
    // entries leave the cache, and the load then fails with 116 rather
    // than import a spill twice.
    const bool requestStale = !incremental && status == ErrStale;
    bool stop = false;
    for (int i = 0; i < elems && !stop; i++) {
      BulkLoadSpill* sp = loadList.PopFront();
      const int t = incremental || status != 0 ? status : segResp.segment_statuses(i).status();
      const bool hasKey = incremental
                              ? bucketResp.has_split_key()
                              : (status == 0 && segResp.segment_statuses(i).has_split_key());
      const std::string key = !hasKey       ? std::string()
                              : incremental ? bucketResp.split_key()
                                            : segResp.segment_statuses(i).split_key();
      if (t == 0) {
        VORN_SPILL_TRACE(TraceLevel::Debug,
                         "\"Successfully completed import segment/bucket for spill \"", sp, 0);
        sp->ReleaseResources();
        delete sp;
        continue;
      }
      if ((t == ErrRange || t == ErrStale || t == ErrTabletSplit) &&
          ++sp->unusableSplitKeys > kMaxSpillRetries) {
        VORN_SPILL_TRACE(TraceLevel::Error, "\"Import segment/bucket failed,\"", sp, t);
        delete sp;
        err = t;
        stop = true;
        continue;
      }
      if (t == ErrRange || t == ErrStale) {
        VORN_SPILL_TRACE(TraceLevel::Info, "\"Retrying the spill \" \"after refreshing tablet,\"",
                         sp, t);
        int r = t == ErrRange ? sp->RefreshTablet() : sp->CheckTablet();
        if (r != 0) {
          VORN_TRACE(
              TraceLevel::Error,
              "Refresh/Check tablet ret error%lld spill%llu.%llu.%llu tab%llu.%llu.%llu"
              "status%lld",
              static_cast<ll>(r), static_cast<ull>(sp->spillFid().cid()),
              static_cast<ull>(sp->spillFid().cinum()), static_cast<ull>(sp->spillFid().uniq()),
              static_cast<ull>(sp->tabletFid().cid()), static_cast<ull>(sp->tabletFid().cinum()),
              static_cast<ull>(sp->tabletFid().uniq()), static_cast<ll>(t));
          delete sp;
          err = r;
          stop = true;
          continue;
        }
        port::MutexLock l(&mu_);
        stats_.retries++;
        retrySpillList.PushBack(sp);
        continue;
      }
      if (t == ErrTabletSplit) {
        VORN_SPILL_TRACE(TraceLevel::Info, "\"Retrying the spill \" \"after refreshing tablet,\"",
                         sp, t);
        int r = sp->RefreshTablet();
        if (r != 0) {
          VORN_TRACE(
              TraceLevel::Error,
              "RefreshTablet ret error%lld spill%llu.%llu.%llu tab%llu.%llu.%llu",
              static_cast<ll>(r), static_cast<ull>(sp->spillFid().cid()),
              static_cast<ull>(sp->spillFid().cinum()), static_cast<ull>(sp->spillFid().uniq()),
              static_cast<ull>(sp->tabletFid().cid()), static_cast<ull>(sp->tabletFid().cinum()),
              static_cast<ull>(sp->tabletFid().uniq()));
          delete sp;
          err = r;
          stop = true;
          continue;
        }
        // A key that leaves one side empty cannot divide the spill: it is
        // taken as a split without key.
        const KeyBuf k(key.data(), key.size());
        const bool divides = hasKey && k.cmp(sp->FirstKey()) > 0 && k.cmp(sp->LastKey()) <= 0;
        if (!divides) {
          r = sp->RewriteSpillFile();
          if (r != 0) {
            delete sp;
            err = r;
            stop = true;
            continue;
          }
          port::MutexLock l(&mu_);
          stats_.retries++;
          retrySpillList.PushBack(sp);
          continue;
        }
        VORN_TRACE(
            TraceLevel::Info,
            "Retrying the spill after refreshing @ splitKey=[%s] tablet %llu.%llu.%llu "
            "spillfid %llu.%llu.%llu",
            ToPrintable(key.data(), key.size(), a, sizeof(a)),
            static_cast<ull>(sp->tabletFid().cid()), static_cast<ull>(sp->tabletFid().cinum()),
            static_cast<ull>(sp->tabletFid().uniq()), static_cast<ull>(sp->spillFid().cid()),
            static_cast<ull>(sp->spillFid().cinum()), static_cast<ull>(sp->spillFid().uniq()));
        BulkLoadSpill* h1 = nullptr;
        BulkLoadSpill* h2 = nullptr;
        r = SplitSpill(key, sp, &h1, &h2);
        delete sp;
        if (r != 0) {
          err = r;
          stop = true;
          continue;
        }
        assert(h1 && h2 && "dstSpill1 && dstSpill2");
        retrySpillList.PushBack(h1);
        retrySpillList.PushBack(h2);
        for (BulkLoadSpill* h : {h1, h2}) {
          r = h->WriteSpillFile();
          if (r != 0) {
            VORN_TRACE(
                TraceLevel::Error,
                "Failed to write to fill for spill %llu.%llu.%llu, tablet fid "
                "%llu.%llu.%llu error %u",
                static_cast<ull>(h->spillFid().cid()), static_cast<ull>(h->spillFid().cinum()),
                static_cast<ull>(h->spillFid().uniq()), static_cast<ull>(h->tabletFid().cid()),
                static_cast<ull>(h->tabletFid().cinum()), static_cast<ull>(h->tabletFid().uniq()),
                static_cast<unsigned>(r));
            err = r;
            stop = true;
            break;
          }
        }
        continue;
      }
      VORN_SPILL_TRACE(TraceLevel::Error, "\"Import segment/bucket failed,\"", sp, t);
      delete sp;
      err = t;
      stop = true;
    }
    if (!stop && requestStale) {
      err = ErrStale;
      stop = true;
    }
    if (!stop) {
      assert(loadList.Count() == 0);
      list->Prepend(&retrySpillList);
    }
  }
  if (err != 0) SetError(static_cast<uint32_t>(err));
  list->FreeAll();
  loadList.FreeAll();
  retrySpillList.FreeAll();
}

}  // namespace fs
}  // namespace vorn
