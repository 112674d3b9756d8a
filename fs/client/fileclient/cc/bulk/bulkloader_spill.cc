// One spill of a bulk load: its bounds, its rows, its file and its tablet.
#include "fs/client/fileclient/cc/bulk/bulkloader.h"

#include <cassert>
#include <cstring>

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
using bulkloader_detail::SameFid;
using bulkloader_detail::TablePath;

namespace {

// Copies the bytes by length, so a key that contains zero bytes reaches the import request whole.
std::string Str(const KeyBuf& k) { return std::string(k.data(), k.size()); }

}  // namespace

// --- BulkLoadSpill

BulkLoadSpill::BulkLoadSpill(BulkLoader* loader, Inode* table, VrnClient* client,
                             const TabletEntry& entry, const KeyBuf& firstKey)
    : table_(table), client_(client), loader_(loader) {
  // The row tree and famInfo_ below are built from the same family ids in the same order.
  spill_.reset(new Spill(loader->familyIds_.data(), static_cast<int>(loader->familyIds_.size()),
                         this, true));
  // This is only the tablet as looked up at creation. RefreshTablet and CheckTablet replace it
  // once the first key resolves to another tablet.
  tabletFid_.CopyFrom(entry.fid());
  famInfo_.Init(loader->familyIds_.data(), static_cast<int>(loader->familyIds_.size()));
  (void)firstKey;
}

// ReleaseResources clears spillInode_, so a spill that was released explicitly first, as
// SpillList::FreeAll does, is not released twice here.
BulkLoadSpill::~BulkLoadSpill() { ReleaseResources(); }

// Sets the exclusive upper key that InRange tests rows against. An incremental load takes the
// partition limit for firstKey, a full load the tablet's end key. An empty bound means no limit
// and skips the check. With firstKey "m", a bound of "m" is refused and "n" is accepted.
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
  // Stored only after the check, so ErrInvalid leaves the earlier bound in place.
  maxAllowedKey_.assign(bound.data(), bound.size());
  // Two buffers, because both printable keys must be alive in the same trace call.
  char a[80], b[80];
  VORN_TRACE(TraceLevel::Debug,
             "maxKey=[%s] @ key=[%s] for tablet %llu.%llu.%llu during spill init.",
             ToPrintable(maxAllowedKey_.data(), maxAllowedKey_.size(), a, sizeof(a)),
             ToPrintable(firstKey.data(), firstKey.size(), b, sizeof(b)),
             static_cast<ull>(tabletFid_.cid()), static_cast<ull>(tabletFid_.cinum()),
             static_cast<ull>(tabletFid_.uniq()));
  return 0;
}

// Returns a pointer to the member schemaFamily_, which the next call overwrites, so a caller must
// not hold it across calls. On failure the error code goes only to the trace and the caller sees
// null.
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

// Adds one row with all its families between BeginRow and EndRow. Rows must be in before
// WriteSpillFile, which hands spill_ and famInfo_ to the writer.
void BulkLoadSpill::AddRow(const BulkRow& row) {
  spill_->BeginRow(row.key);
  for (uint32_t i = 0; i < row.nFam; i++) {
    const BulkRowFamily& f = row.fam[i];
    spill_->AddFamilyValue(static_cast<uint32_t>(f.familyId), f.cells);
    // A family without cells still gets its value in the row, but its timestamps must not stretch
    // the recorded time range.
    if (f.cells.size() > 0) famInfo_.Widen(f.familyId, f.mints, f.maxts);
  }
  spill_->EndRow(0);
}

// The bound itself is outside: with "m" as the bound, "lz" fits and "m" does not. Only the upper
// end is tested; nothing here compares with the first key.
bool BulkLoadSpill::InRange(const KeyBuf& key) const {
  if (maxAllowedKey_.empty()) return true;
  return KeyBuf(maxAllowedKey_.data(), maxAllowedKey_.size()).cmp(key) > 0;
}

// The last resort for a spill that is being dropped: it waits for pending writes but ignores their
// result. Whoever needs that result calls CloseSpillFile first, after which this does nothing.
void BulkLoadSpill::ReleaseResources() {
  if (spillInode_ != nullptr) {
    spillInode_->FlushAndWait(client_, 0);
    client_->inodeTable()->Release(spillInode_);
    spillInode_ = nullptr;
  }
}

// Creates a new file for the spill, opens it and writes the regions that spillWriter_ hands out,
// joining neighbours into larger writes. Returns 0 or a positive error. Success means only that
// the writes were accepted: the inode stays open, and CloseSpillFile must follow to learn whether
// they all completed. A failure in the write loop also leaves the inode open for CloseSpillFile or
// ReleaseResources.
int BulkLoadSpill::WriteSpillFile() {
  const bool incremental = loader_->IsIncremental();
  bool create = false;
  spillWriter_.Init(spill_.get(), true, nullptr, 0, nullptr, 0, 0, &famInfo_, false, false,
                    incremental, &create);
  assert(create == true);
  // Times the creation, including the attribute copy, for stats_.createMs.
  const int64_t t0 = port::NowMs();
  // A spill holds the table's rows: it crosses the wire as the table's
  // own puts do.
  FileAttr tableAttr;
  client_->inodeTable()->CopyAttr(table_, &tableAttr);
  const bool wireEncrypt = tableAttr.wire_encrypt != 0;
  FidMsg fid;
  // The tablet's cid is passed as it stands now, so after a tablet change tabletFid_ has to be
  // updated before the file is written again.
  int rc = client_->CreateDanglingWithTimeout(tabletFid_.cid(), &table_->primaryFid(), FTRegular,
                                              incremental ? FileSubType_5 : FileSubType_4,
                                              loader_->creds_, &fid, wireEncrypt);
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error,
               "Failed to create dangling spill with error %s(%lld) for tablet fid %llu.%llu.%llu, "
               "incr=%lld",
               ErrorString(rc), static_cast<ll>(rc), static_cast<ull>(tabletFid_.cid()),
               static_cast<ull>(tabletFid_.cinum()), static_cast<ull>(tabletFid_.uniq()),
               static_cast<ll>(incremental ? 1 : 0));
    // Each exit after Init cleans the writer up, since RewriteSpillFile may call Init on it again.
    spillWriter_.Cleanup();
    return rc;
  }
  {
    // The counters belong to the loader and are shared with its other spills, hence its lock.
    port::MutexLock l(&loader_->mu_);
    loader_->stats_.filesCreated++;
    loader_->stats_.createMs += static_cast<uint32_t>(port::NowMs() - t0);
  }
  spillFid_.CopyFrom(fid);
  // The writer must know the file's fid before the first call of Next.
  spillWriter_.UpdateSpillFid(fid);
  FileAttr attr;
  // Checked as an open's are: a change of the file by this client since
  // the fetch keeps what it changed.
  const ChangeTicket attrTicket = client_->inodeTable()->Ticket();
  rc = client_->Getattr(fid, &attr, nullptr);
  if (rc == 0) {
    // A server that did not mark the file still gets its writes encrypted.
    if (wireEncrypt) attr.wire_encrypt = 1;
    // RefForOpen reports its error through rc, so a failed fetch and a failed open both end in the
    // check below.
    spillInode_ = client_->RefForOpen(fid, &attr, nullptr, attrTicket, &rc);
  }
  if (rc != 0) {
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
  // State of the run being gathered: started tells whether one is open, mOff is its file offset,
  // and mCompress and mType are the compression its regions share. blocks counts the logical
  // blocks written since the last flush.
  bool started = false;
  uint64_t mOff = 0;
  bool mCompress = false;
  uint8_t mType = 0;
  uint64_t blocks = 0;
  // Writes the gathered run with one call and starts an empty one. Returns 0 or a positive error;
  // flush only selects the trace text. After an error the old bytes are still in vw, so the caller
  // must leave the loop.
  auto writeGathered = [&](bool flush) -> int {
    const uint64_t len = vw->CurrentOffset();
    started = false;
    // Normal for the first region, which joins nothing, and for a flush with nothing gathered.
    if (len == 0) return 0;
    assert(mOff % kSpillAlignment == 0 && "IsClusterAligned(savedRegion.offset)");
    // The compression travels with each write because runs of one file can differ in it.
    CompressionOverride ov;
    ov.override = true;
    ov.compress = mCompress;
    ov.type = mType;
    int r = client_->WriteBuffered(spillInode_, mOff, static_cast<int32_t>(len), vw->Count(),
                                   vw->Iovecs(), &ov);
    // Fewer bytes than asked: a later cluster failed, and a spill cut short
    // must not be imported.
    if (r >= 0 && static_cast<uint64_t>(r) != static_cast<uint64_t>(len)) {
      // The sticky error names the real cause when there is one and is already negative, like r.
      // For example, 16384 bytes written of 65536 with no sticky error becomes -ErrIo, which the
      // next step turns positive.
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
    // Counted only once the whole run was accepted.
    blocks += LogicalBlocks(mOff, len);
    // A fresh writer also brings CurrentOffset back to 0, which the join test and the final
    // assertion depend on.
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
    // Tested before the length: a done region only ends the loop and its bytes are not written.
    // The writer must therefore have asked for a flush earlier, which the assertion after the loop
    // checks.
    if (r.flags & SpillRegion::kDone) break;
    if (r.length > 0) {
      const bool compress = (r.flags & SpillRegion::kCompress) != 0;
      // A region joins when it starts exactly where the run ends and is compressed the same way. A
      // run at 65536 holding 8192 bytes takes a region at 73728; one at 81920, or one with another
      // compression type, starts a new run.
      const bool joins = started && r.offset == mOff + vw->CurrentOffset() &&
                         compress == mCompress && r.compressionType == mType;
      if (!joins) {
        // The old run must go out before the lines below replace its offset and compression, since
        // writeGathered reads them.
        rc = writeGathered(false);
        if (rc != 0) break;
        started = true;
        mOff = r.offset;
        mCompress = compress;
        mType = r.compressionType;
      }
      // The region's length governs, not the sum of its iovecs: with length 100 and two pieces of
      // 64 bytes, the loop takes 64 and then 36.
      uint32_t left = r.length;
      for (uint32_t i = 0; i < r.iovCount && left > 0; i++) {
        size_t n = r.iov[i].iov_len < left ? r.iov[i].iov_len : left;
        vw->Append(r.iov[i].iov_base, n);
        left -= static_cast<uint32_t>(n);
      }
    }
    // Handled after the append, so the flush includes this region's own bytes.
    if (r.flags & SpillRegion::kFlush) {
      rc = writeGathered(true);
      if (rc != 0) break;
      // The writer gets the count before it is asked for its next region. blocks then restarts at
      // 0 so the next flush reports only its own share, while logicalBlocks_ keeps the total that
      // the import requests carry.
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

// Writes the same rows again into a newly created file, replacing spillFid_. CloseSpillFile must
// come first: WriteSpillFile overwrites spillInode_ without releasing it.
int BulkLoadSpill::RewriteSpillFile() {
  assert(spillInode_ == 0);
  return WriteSpillFile();
}

// Waits for the file's writes, drops the inode and returns 0 or a positive error. The error is
// reported once: a second call finds no inode and returns 0, so the first result must be kept.
int BulkLoadSpill::CloseSpillFile() {
  if (spillInode_ == nullptr) return 0;
  // Both report a failed write negated.
  int rc = -spillInode_->FlushAndWait(client_, 0);
  // A write that failed on a flusher thread shows only in the file's
  // sticky error.
  if (rc == 0) rc = -spillInode_->writeError();
  // Done on failure too, and only after writeError() was read, because the inode must not be used
  // once released.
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

// Finds the tablet that now holds the spill's first key and makes it the target. Unlike
// CheckTablet, it returns 0 even when the second lookup names the same tablet again.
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
    return e;
  }
  // A different fid means the lookup already has newer knowledge and is used as it is. The same
  // fid may just be a stale cached entry, so it is dropped and looked up once more.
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
    return e;
  }
  // Changed only on success; a failed lookup leaves the old target in place.
  tabletFid_.CopyFrom(te.fid());
  return 0;
}

// Asks whether the first key has moved to another tablet: 0 means it has and tabletFid_ now names
// the new one, ErrStale means a fresh lookup still gives the old one.
int BulkLoadSpill::CheckTablet() {
  const KeyBuf first = FirstKey();
  TabletEntry te;
  int e = GetTableEntry(table_, client_, first, &te, loader_->IsIncremental());
  if (e != 0) {
    VORN_TRACE(TraceLevel::Error, "Got err %lld for spillfid = %llu.%llu.%llu %s",
               static_cast<ll>(e), static_cast<ull>(spillFid_.cid()),
               static_cast<ull>(spillFid_.cinum()), static_cast<ull>(spillFid_.uniq()),
               TablePath(table_));
    return e;
  }
  // The first lookup serves only to obtain the entry to invalidate, so that the second cannot be
  // answered from it.
  InvalidateTablet(table_, &te);
  e = GetTableEntry(table_, client_, first, &te, loader_->IsIncremental());
  if (e != 0) return e;
  if (SameFid(te.fid(), tabletFid_)) return ErrStale;
  tabletFid_.CopyFrom(te.fid());
  return 0;
}

// Needs a finished WriteSpillFile, which sets the map entry and logicalBlocks_. The assertion
// holds because the segment is filled from the base map entry alone and would lose an extension.
void BulkLoadSpill::FillImportSegment(ImportSegment* seg) const {
  assert(spillWriter_.GetSpillMapEntryExtn() == NULL);
  // The fs:: is required: inside the class the plain name finds this member and hides the free
  // function.
  fs::FillImportSegment(spillWriter_.GetSpillMapEntry(), spillWriter_.StoredEntrySize(), FirstKey(),
                        LastKey(), logicalBlocks_, IsFirstSpill(), seg);
}

// Sends the first and last keys actually in the spill, not maxAllowedKey_.
void BulkLoadSpill::FillImportBucket(ImportBucketRequest* req) const {
  assert(spillWriter_.GetSpillMapEntryExtn() == NULL);
  req->set_first_key(Str(FirstKey()));
  req->set_last_key(Str(LastKey()));
  req->set_num_logical_blocks(logicalBlocks_);
}

}  // namespace fs
}  // namespace vorn
