/*
 * Turns a filled Spill into the regions of a spill file, handed out one per call, and builds the
 * spill map entry that describes them. Init builds the bloom filter and key index and chooses
 * between appending and a new file; UpdateSpillFid names the file and starts the entry. Next then
 * yields family data, header, key index, stored entry and bloom filter, and completes the entry
 * last. Families come first because the entry must list their places before its stored size is
 * known. The caller reports space usage before the last step. Regions point into the spill and
 * this writer, so both must outlive the writes.
 */
#include "fs/client/fileclient/cc/bulk/spill_writer.h"

#include <cassert>
#include <cstring>

#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/proto/spill_map_entry.h"

VORN_TRACE_FILE(vorn::fs::FileId::DbSpillWriter, vorn::fs::TraceModule::DB);

namespace vorn {
namespace fs {

namespace {

uint64_t RoundUp(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }

// Room the stored entry always has behind a header and the key index.
constexpr uint32_t kHeaderAndEntryRoom = kSpillHeaderBytes + kSpillMapEntryMaxBytes;

}  // namespace

// The buffer has the largest bloom size, so Init can be run again without allocating; it is left
// unfilled here.
SpillWriter::SpillWriter() : bloom_(new unsigned char[kSpillBloomMaxBytes]) {}

// Prepares the writer for one spill; `spill` and `familyInfo` are kept as pointers. oldIndexEnd
// and oldFamilyEnd tell how far the two areas of an existing file are used. When *createNewSpill
// comes back true, the caller passes the new file to UpdateSpillFid before calling Next; when
// false, the existing file has been taken and Next can follow at once.
void SpillWriter::Init(const Spill* spill, bool hasHeader, const FidMsg* segmentFid,
                       uint32_t spillId, const FidMsg* existingSpillFid, uint64_t oldIndexEnd,
                       uint64_t oldFamilyEnd, const FamilyInfoBuilder* familyInfo,
                       bool splitAllowed, bool replaceSegmentCid, bool bloomInFile,
                       bool* createNewSpill) {
  hasSegment_ = segmentFid != nullptr;
  if (hasSegment_) {
    segmentFid_.CopyFrom(*segmentFid);
    VORN_TRACE(TraceLevel::Debug, "Init writing the spill for segfid %u.%u.%u, spillId %u",
               segmentFid_.cid(), segmentFid_.cinum(), segmentFid_.uniq(), spillId);
  } else {
    segmentFid_.Clear();
  }
  spill_ = spill;
  spillId_ = spillId;
  familyInfo_ = familyInfo;
  bloomInFile_ = bloomInFile;
  *createNewSpill = true;
  // Both are set: state_ satisfies the assertion in UpdateSpillFid, and nextState_ makes a Next
  // that comes too early end in its default branch.
  state_ = nextState_ = StateUpdateSpillFid;
  familyIndex_ = 0;
  keyIndexDone_ = false;
  flags_ = (hasHeader ? kHasHeader : 0) | (splitAllowed ? kSplitAllowed : 0) |
           (replaceSegmentCid ? kReplaceSegmentCid : 0);
  usage_.Reset();
  spillEntry_.Clear();
  extnEntry_.Clear();
  header_ = SpillHeader();
  storedEntry_.clear();
  spillFid_.Clear();

  // The bloom filter over every row key.
  const uint64_t rows = static_cast<uint64_t>(spill->RowCount());
  const BulkLoadKind kind = bloomInFile ? BulkLoadKind::kIncremental : BulkLoadKind::kFull;
  bitsPerKey_ = SpillBloomBitsPerKey(kind, rows);
  bloomSize_ = SpillBloomBytes(kind, rows);
  // The buffer may be fresh from new[] or hold the bits of an earlier spill, so the part in use is
  // cleared before keys are added.
  std::memset(bloom_.get(), 0, bloomSize_);
  BloomFilterBuilder bloom(bloom_.get(), bloomSize_, BloomProbeCount(bitsPerKey_));

  // The key index: row key -> key entry, in key order.
  tableWriter_.reset();
  // The old TableWriter held a pointer to the old builder, so it goes first and the builder is
  // replaced after it.
  tableBuilder_.reset(new TableBuilder(kKeyIndexBlockSize));
  std::string key;
  for (const SpillEntry* e = spill->FirstRow(); e != nullptr; e = e->next) {
    bloom.AddKey(e->key.data(), e->key.size());
    key.assign(e->key.data(), e->key.size());
    tableBuilder_->Add(key, e->keyEntry.data(), static_cast<uint32_t>(e->keyEntry.size()));
  }
  keyIndexLength_ = static_cast<uint32_t>(tableBuilder_->Finish());

  indexAreaSize_ = keyIndexLength_;
  headerLength_ = 0;
  if (hasHeader) {
    // The entry's size is not known until the families are placed, so its maximum is reserved for
    // the fit check below.
    indexAreaSize_ = keyIndexLength_ + kHeaderAndEntryRoom;
    headerLength_ = kSpillHeaderBytes;
  }
  if (bloomInFile) indexAreaSize_ += bloomSize_;

  const uint64_t r = RoundUp(oldIndexEnd, kLogicalBlockBytes);
  const uint64_t t = RoundUp(oldFamilyEnd, kSpillAlignment);
  // Appending needs the segment's container, a spill id other than 1, and room on both sides:
  // family data up to its limit and the index area below the reserved size. ValueBytes also counts
  // inline values, which take no family space, so they make this estimate higher.
  if (existingSpillFid != nullptr && spillId != 1 && hasSegment_ &&
      existingSpillFid->cid() == segmentFid_.cid() &&
      t + spill->ValueBytes() <= kSpillAppendFamilyLimit &&
      r + indexAreaSize_ <= kSpillFileReservedSizeForIndex) {
    *createNewSpill = false;
    keyIndexOffset_ = static_cast<uint32_t>(r) + headerLength_;
    // An end of 0 means that the file has no family data yet. Then t is 0 too, which lies in the
    // index area, so the data starts behind the reserved part instead.
    if (oldFamilyEnd != 0) {
      assert(oldFamilyEnd > kSpillFileReservedSizeForIndex);
      familyDataStart_ = t;
    } else {
      familyDataStart_ = kSpillFileReservedSizeForIndex;
    }
    placer_.reset(new SpillFamilyPlacer(familyDataStart_));
    // This comes last because it reads the key index offset, the bloom size and the builder set
    // above.
    UpdateSpillFid(*existingSpillFid);
    return;
  }
  keyIndexOffset_ = headerLength_;
  if (hasHeader) {
    familyDataStart_ = SpillDataStart(keyIndexLength_, bloomInFile ? bloomSize_ : 0);
  } else {
    // Without a header the data normally starts at the reserved size; a larger index area pushes
    // it to the next aligned offset behind that area.
    familyDataStart_ = indexAreaSize_ < kSpillFileReservedSizeForIndex
                           ? kSpillFileReservedSizeForIndex
                           : RoundUp(indexAreaSize_, kSpillAlignment);
  }
  placer_.reset(new SpillFamilyPlacer(familyDataStart_));
}

// Recomputes end_offset as index offset plus index length plus the entry's own serialised size.
// The field is set to 0 first, so the size taken does not depend on its previous value.
void SpillWriter::SetEndOffset() {
  spillEntry_.set_end_offset(0);
  spillEntry_.set_end_offset(static_cast<int32_t>(uint64_t{spillEntry_.index_offset()} +
                                                  spillEntry_.index_length() +
                                                  spillEntry_.ByteSizeLong()));
}

void SpillWriter::UpdateSpillFid(const FidMsg& spillFid) {
  assert(state_ == StateUpdateSpillFid);
  spillFid_.CopyFrom(spillFid);
  SpillEntryStart s;
  s.kind = bloomInFile_ ? BulkLoadKind::kIncremental : BulkLoadKind::kFull;
  s.spill_fid.CopyFrom(spillFid);
  s.bits_per_key = bitsPerKey_;
  s.index_length = keyIndexLength_;
  s.ldbidx_length = static_cast<uint32_t>(tableBuilder_->IndexSize());
  s.bloom_bytes = bloomSize_;
  // The index area lies below 512 KiB, so end_offset always fits.
  int rc = BeginSpillMapEntry(s, &spillEntry_);
  assert(rc == 0);
  (void)rc;
  // The start values carry no index offset, so an index placed elsewhere, such as behind older
  // spills in the same file, is corrected here. With the bloom in the file, end_offset has to move
  // along.
  if (spillEntry_.index_offset() != keyIndexOffset_) {
    spillEntry_.set_index_offset(keyIndexOffset_);
    if (bloomInFile_) SetEndOffset();
  }
  spillEntry_.set_fmtversion(spill_->FmtVersion());
  familyIndex_ = 0;
  nextState_ = StateGetFamily;
  if (hasSegment_) {
    VORN_TRACE(TraceLevel::Debug, "Updating the spillfid %u.%u.%u for segfid %u.%u.%u",
               spillFid_.cid(), spillFid_.cinum(), spillFid_.uniq(), segmentFid_.cid(),
               segmentFid_.cinum(), segmentFid_.uniq());
  }
}

// Enters the state chosen by the previous step and fills one region. A region of length 0 can
// still carry flags or just mark a step, so the caller goes by the flags and not by the length. It
// must stop at kDone: the last state adds the row counts to the usage whenever it runs.
int SpillWriter::Next(SpillRegion* region) {
  state_ = nextState_;
  *region = SpillRegion();
  switch (state_) {
    case StateGetFamily:
      return GetFamily(region);
    case StateGetSpillHeader:
      return GetSpillHeader(region);
    case StateGetKeyIndex:
      GetKeyIndex(region);
      return 0;
    case StateGetSpillMapEntry:
      GetSpillMapEntryRegion(region);
      return 0;
    case StateCreateBloomFilterInSortedBucket:
      CreateBloomFilter(region);
      return 0;
    case StateUpdateSpillMapEntry:
      UpdateSpillMapEntry(region);
      return 0;
    default:
      assert(false && "SpillWriter::Next before UpdateSpillFid");
      return ErrInvalid;
  }
}

// Places and describes families until one has stream data to write, and returns that one; the
// index has moved on by then, so the next call continues behind it. A family without values gets
// no entry. One whose values are all inline gets an entry with offset -1 and length 0, but no
// region.
int SpillWriter::GetFamily(SpillRegion* region) {
  const bool timed = SpillFmtSupportsV2KeyEntries(spill_->FmtVersion());
  while (familyIndex_ < spill_->NumFamilies()) {
    const SpillFamily& f = spill_->Family(familyIndex_);
    if (f.valueBytes == 0) {
      familyIndex_++;
      continue;
    }
    int64_t mints = 0;
    int64_t maxts = 0;
    if (timed) {
      const FamilyInfoBuilder::Item* fi =
          familyInfo_ != nullptr ? familyInfo_->Find(static_cast<int32_t>(f.id)) : nullptr;
      // mints above maxts is the untouched starting range: the family has values, but no time was
      // recorded for them.
      if (fi == nullptr || fi->mints > fi->maxts) {
        VORN_TRACE(TraceLevel::Error, "No time range for famId %d %u.%u.%u", static_cast<int>(f.id),
                   spillFid_.cid(), spillFid_.cinum(), spillFid_.uniq());
        return ErrInvalid;
      }
      mints = fi->mints;
      maxts = fi->maxts;
      VORN_TRACE(TraceLevel::Debug, "Set time range %lld %lld for famId %d %u.%u.%u",
                 static_cast<long long>(mints), static_cast<long long>(maxts),
                 static_cast<int>(f.id), spillFid_.cid(), spillFid_.cinum(), spillFid_.uniq());
    }
    const uint64_t len = f.stream.CurrentOffset();
    int64_t off = -1;
    bool compressed = false;
    uint8_t ctype = 0;
    if (len > 0) {
      const SchemaFamily* sf =
          spill_->Schema() != nullptr ? spill_->Schema()->GetSchemaFamily(f.id) : nullptr;
      if (sf != nullptr && sf->has_compression() &&
          static_cast<uint32_t>(sf->compression()) != kCompressNoneType) {
        compressed = true;
        ctype = static_cast<uint8_t>(sf->compression());
      }
      // Region lengths have 32 bits, so a longer stream is turned into -1 and takes the same error
      // path as a failed placement.
      off = len > UINT32_MAX ? -1 : placer_->Place(static_cast<uint32_t>(len), compressed);
      if (off < 0) {
        VORN_TRACE(TraceLevel::Error, "Family data of famId %d does not fit the spill file",
                   static_cast<int>(f.id));
        return ErrTooBig;
      }
    }
    int rc = AddSpillFamily(static_cast<int32_t>(f.id), mints, maxts, off,
                            static_cast<uint32_t>(len), &spillEntry_);
    if (rc != 0) return rc;
    // Version 0 entries carry no time range, so the one just added with zeros is removed again.
    if (!timed) spillEntry_.mutable_families(spillEntry_.families_size() - 1)->clear_time_range();
    familyIndex_++;
    if (len == 0) continue;  // all its values are inline
    region->offset = static_cast<uint64_t>(off);
    region->length = static_cast<uint32_t>(len);
    // The padding belongs to the latest Place call, so it is read before another family is placed.
    region->padLength = placer_->last_pad();
    region->iov = f.stream.Iovecs();
    region->iovCount = static_cast<uint32_t>(f.stream.Count());
    region->flags = compressed ? SpillRegion::kCompress : SpillRegion::kPlain;
    region->compressionType = ctype;
    VORN_TRACE(TraceLevel::Debug, "SpillWrite: fid %u.%u.%u off 0x%llx, len %u, padLen %u",
               spillFid_.cid(), spillFid_.cinum(), spillFid_.uniq(),
               static_cast<unsigned long long>(region->offset), region->length, region->padLength);
    return 0;
  }
  // An empty region that asks for a flush; the caller answers it by reporting the blocks written
  // so far through UpdateSpaceUsage.
  region->flags = SpillRegion::kFlush;
  nextState_ = StateGetSpillHeader;
  VORN_TRACE(TraceLevel::Debug, "SpillWrite: fid %u.%u.%u family write done", spillFid_.cid(),
             spillFid_.cinum(), spillFid_.uniq());
  return 0;
}

// With all families described, the entry can be serialised, and its size fixes the header's
// contents and the bloom offset. The index area is laid out as header, key index, entry, bloom.
// Without a header the region stays empty, but the remaining setup is still done.
int SpillWriter::GetSpillHeader(SpillRegion* region) {
  if ((flags_ & kReplaceSegmentCid) && IsSegmentCid(spillEntry_.spillfid().cid())) {
    spillEntry_.mutable_spillfid()->set_cid(kOwnContainerCid);
  }
  const BulkLoadKind kind = bloomInFile_ ? BulkLoadKind::kIncremental : BulkLoadKind::kFull;
  // A table with many families can describe more than the header's room
  // holds; such a spill is refused rather than written half.
  int rc = MakeStoredSpillMapEntry(kind, &spillEntry_, &storedEntry_);
  if (rc != 0) {
    VORN_TRACE(TraceLevel::Error, "SpillMapEntry of %u bytes does not fit %u bytes for %u.%u.%u",
               static_cast<unsigned>(spillEntry_.ByteSizeLong()), kSpillMapEntryMaxBytes,
               spillFid_.cid(), spillFid_.cinum(), spillFid_.uniq());
    return ErrTooBig;
  }
  const uint32_t smeSize = static_cast<uint32_t>(storedEntry_.size());
  if (bloomInFile_) bloomOffset_ = keyIndexOffset_ + keyIndexLength_ + smeSize;
  header_.index_length = keyIndexLength_;
  header_.spill_id = static_cast<uint8_t>(spillId_);
  header_.entry_size = static_cast<uint16_t>(smeSize);
  region->flags = SpillRegion::kPlain;
  if (flags_ & kHasHeader) {
    EncodeSpillHeader(header_, headerBytes_);
    headerIov_ = {headerBytes_, kSpillHeaderBytes};
    entryIov_ = {&storedEntry_[0], storedEntry_.size()};
    region->offset = keyIndexOffset_ - kSpillHeaderBytes;
    region->length = kSpillHeaderBytes;
    region->iov = &headerIov_;
    region->iovCount = 1;
    VORN_TRACE(TraceLevel::Debug, "SpillWrite Spill header fid %u.%u.%u off 0x%x, len %u",
               spillFid_.cid(), spillFid_.cinum(), spillFid_.uniq(),
               static_cast<unsigned>(region->offset), region->length);
  }
  keyIndexDone_ = false;
  flags_ |= kTableWriterActive;
  // The TableWriter is given the address of idxHandle_, which is compared with the entry's
  // ldbidxlength once the key index is out.
  tableWriter_.reset(new TableWriter(tableBuilder_.get(), spillFid_, keyIndexOffset_, &idxHandle_));
  nextState_ = StateGetKeyIndex;
  return 0;
}

void SpillWriter::GetKeyIndex(SpillRegion* region) {
  if (keyIndexDone_) {
    VORN_TRACE(TraceLevel::Debug, "SpillWrite done writing keyindex fid %u.%u.%u", spillFid_.cid(),
               spillFid_.cinum(), spillFid_.uniq());
    region->flags = SpillRegion::kPlain;
    nextState_ = StateGetSpillMapEntry;
    return;
  }
  tableWriter_->Next(region);
  keyIndexDone_ = (region->flags & SpillRegion::kDone) != 0;
  // The table's own end must not reach the caller, who would take kDone for the end of the whole
  // spill; keyIndexDone_ remembers it instead. The region itself is still returned, and the
  // following call moves to the next state with an empty one.
  region->flags &= static_cast<uint8_t>(~(SpillRegion::kFlush | SpillRegion::kDone));
  VORN_TRACE(TraceLevel::Debug, "SpillWrite key index fid %u.%u.%u off 0x%x, len %u, padLen %u",
             spillFid_.cid(), spillFid_.cinum(), spillFid_.uniq(),
             static_cast<unsigned>(region->offset), region->length, region->padLength);
}

void SpillWriter::GetSpillMapEntryRegion(SpillRegion* region) {
  assert(idxHandle_.size == spillEntry_.ldbidxlength());
  region->flags = SpillRegion::kPlain;
  if (flags_ & kHasHeader) {
    region->offset = uint64_t{keyIndexOffset_} + keyIndexLength_;
    region->length = header_.entry_size;
    region->iov = &entryIov_;
    region->iovCount = 1;
    VORN_TRACE(TraceLevel::Debug,
               "SpillWrite SpillMapEntry fid %u.%u.%u off 0x%x, len %u, padLen %u", spillFid_.cid(),
               spillFid_.cinum(), spillFid_.uniq(), static_cast<unsigned>(region->offset),
               region->length, 0u);
  }
  nextState_ = StateCreateBloomFilterInSortedBucket;
}

void SpillWriter::CreateBloomFilter(SpillRegion* region) {
  if (bloomInFile_) {
    assert(state_ == StateCreateBloomFilterInSortedBucket);
    VORN_TRACE(TraceLevel::Debug, "BloomWrite: %u.%u.%u off 0x%x len %lu", spillFid_.cid(),
               spillFid_.cinum(), spillFid_.uniq(), bloomOffset_,
               static_cast<unsigned long>(bloomSize_));
    bloomIov_ = {bloom_.get(), bloomSize_};
    region->offset = bloomOffset_;
    region->length = bloomSize_;
    region->iov = &bloomIov_;
    region->iovCount = 1;
    // Asks for a second flush, so that the index area's blocks are reported before the entry is
    // completed.
    region->flags = SpillRegion::kPlain | SpillRegion::kFlush;
  } else {
    region->flags = SpillRegion::kFlush;
  }
  nextState_ = StateUpdateSpillMapEntry;
}

void SpillWriter::UpdateSpillMapEntry(SpillRegion* region) {
  assert(flags_ & kUsageUpdated);
  usage_.rows += static_cast<uint64_t>(spill_->RowCount());
  usage_.flaggedRows += spill_->FlaggedRowCount();
  CompleteSpillMapEntry(static_cast<int64_t>(usage_.logicalBlocks),
                        static_cast<int64_t>(usage_.rows), static_cast<int64_t>(usage_.flaggedRows),
                        bloom_.get(), bloomSize_, &spillEntry_);
  spillEntry_.mutable_space_usage()->set_int64_1(static_cast<int64_t>(usage_.value1));
  // The bloom is taken out to measure the rest of the entry. If that size plus
  // kSpillBloomEntryBytes reaches the maximum, the format is above 0 and splitting is allowed, the
  // bloom moves to the extension; otherwise it is put back.
  std::string bloom;
  bloom.swap(*spillEntry_.mutable_bloom());
  spillEntry_.clear_bloom();
  const size_t size = spillEntry_.ByteSizeLong();
  if (SpillFmtSupportsV2KeyEntries(spill_->FmtVersion()) &&
      size + kSpillBloomEntryBytes >= kSpillMapEntryMaxBytes && (flags_ & kSplitAllowed)) {
    flags_ |= kExtnInUse;
    extnEntry_.Clear();
    extnEntry_.mutable_spillfid()->CopyFrom(spillFid_);
    // The same replacement as in GetSpillHeader: main entry and extension must name the same file,
    // or ValidateSpillMapEntry refuses the pair.
    if ((flags_ & kReplaceSegmentCid) && IsSegmentCid(spillFid_.cid())) {
      extnEntry_.mutable_spillfid()->set_cid(kOwnContainerCid);
    }
    extnEntry_.set_bloom(bloom);
    VORN_TRACE(TraceLevel::Debug, "splitting spillMapEntry %d spillFid %u.%u.%u size %d",
               static_cast<int>(spillId_), spillFid_.cid(), spillFid_.cinum(), spillFid_.uniq(),
               static_cast<int>(size));
  } else {
    spillEntry_.set_bloom(bloom);
  }
  region->flags = SpillRegion::kDone;
  nextState_ = StateUpdateSpillMapEntry;
}

// Adds to the totals, so each call passes just what was written since the last one. Even a call
// with zeros sets the flag that the last state asserts.
void SpillWriter::UpdateSpaceUsage(uint64_t a, uint64_t logicalBlocks) {
  usage_.value1 += a;
  usage_.logicalBlocks += logicalBlocks;
  flags_ |= kUsageUpdated;
}

// Null unless the last state has split the entry, so it is asked after the kDone region.
const SpillMapEntry* SpillWriter::GetSpillMapEntryExtn() const {
  return (flags_ & kExtnInUse) ? &extnEntry_ : nullptr;
}

// Frees the key index, the writer before the builder it points to; the entries and the bloom stay
// readable.
void SpillWriter::Cleanup() {
  tableWriter_.reset();
  tableBuilder_.reset();
  flags_ &= ~kTableWriterActive;
}

const char* SpillWriter::StateName(uint32_t state) {
  switch (state) {
    case StateUpdateSpillFid:
      return "StateUpdateSpillFid";
    case StateGetFamily:
      return "StateGetFamily";
    case StateGetSpillHeader:
      return "StateGetSpillHeader";
    case StateGetKeyIndex:
      return "StateGetKeyIndex";
    case StateGetSpillMapEntry:
      return "StateGetSpillMapEntry";
    case StateCreateBloomFilterInSortedBucket:
      return "StateCreateBloomFilterInSortedBucket";
    case StateUpdateSpillMapEntry:
      return "StateUpdateSpillMapEntry";
    default:
      return "Invalid";
  }
}

}  // namespace fs
}  // namespace vorn
