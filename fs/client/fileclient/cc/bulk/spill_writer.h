// SpillWriter: turns one finished Spill into the bytes of a spill file. It
// does no I/O: it plans the file (bloom filter, key index, where each part
// goes), fills the SpillMapEntry that describes the spill, and hands the
// contents out as SpillRegion records, one per Next(). The caller writes
// each region at its offset, merges adjacent ones, and reports the logical
// blocks of every flush it performed through UpdateSpaceUsage.
//
// A new file with header, as the bulk loader writes it:
//   0            12-byte header (magic "SPIL", K, spill id, S, 0)
//   12           key index, K bytes (index block first)
//   12 + K       the stored SpillMapEntry, S <= 2016 bytes
//   12 + K + S   the bloom filter, B bytes (only when kept in the file)
//   D            family data, D = 512 KiB unless the index area needs more
// Regions come as: family data (one per family with stream bytes), flush;
// header; index block; data blocks; stored entry; bloom filter (if any),
// flush; done.
//
// Calling order: Init; UpdateSpillFid when Init asks for a new file; Next
// until a region with kDone, with UpdateSpaceUsage after every flush; read
// the entry; Cleanup. One thread runs a writer from Init to the done
// region; it only reads its Spill and FamilyInfoBuilder.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_SPILL_WRITER_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_SPILL_WRITER_H_

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <string>

#include "fs/client/fileclient/cc/bulk/keyindex_writer.h"
#include "fs/client/fileclient/cc/bulk/spill.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/proto/spill_bloom.h"
#include "fs/proto/spill_layout.h"

namespace vorn {
namespace fs {

// The most value bytes a spill may add to an existing spill file.
constexpr uint64_t kSpillAppendFamilyLimit = 4194304;

// Counters of SpaceUsage fields 1 to 4.
struct SpaceUsageCounters {
  uint64_t value1 = 0;
  uint64_t logicalBlocks = 0;
  uint64_t rows = 0;
  uint64_t flaggedRows = 0;
  bool flaggedSet = false;
  void Reset() {
    *this = SpaceUsageCounters();
    flaggedSet = true;
  }
};

class SpillWriter {
 public:
  enum State : uint32_t {
    StateUpdateSpillFid = 0,
    StateGetFamily = 1,
    StateGetSpillHeader = 2,
    StateGetKeyIndex = 3,
    StateGetSpillMapEntry = 4,
    StateCreateBloomFilterInSortedBucket = 5,
    StateUpdateSpillMapEntry = 6,
  };

  SpillWriter();
  SpillWriter(const SpillWriter&) = delete;
  SpillWriter& operator=(const SpillWriter&) = delete;

  // Plans the spill. `segmentFid` and `existingSpillFid` may be null. On
  // return *createNewSpill says whether the caller must create a file and
  // call UpdateSpillFid (true), or whether the spill goes after the earlier
  // spills of the existing file (false: the writer has taken that fid).
  // The bulk loader passes (spill, true, null, 0, null, 0, 0, familyInfo,
  // false, false, incremental). `spill` and `familyInfo` must outlive the
  // writing.
  void Init(const Spill* spill, bool hasHeader, const FidMsg* segmentFid, uint32_t spillId,
            const FidMsg* existingSpillFid, uint64_t oldIndexEnd, uint64_t oldFamilyEnd,
            const FamilyInfoBuilder* familyInfo, bool splitAllowed, bool replaceSegmentCid,
            bool bloomInFile, bool* createNewSpill);
  // REQUIRES: state StateUpdateSpillFid.
  void UpdateSpillFid(const FidMsg& spillFid);
  // Runs the next state into *region. Returns 0, or ErrTooBig when the
  // stored entry would not fit its 2016 bytes or family data would lie
  // beyond 4 GiB, or ErrInvalid when a family with values has no cell
  // time range; the spill cannot be written then.
  int Next(SpillRegion* region);
  // Adds `a` to SpaceUsage field 1 and the blocks of a flush.
  void UpdateSpaceUsage(uint64_t a, uint64_t logicalBlocks);
  // Cleanup after the done region.
  void Cleanup();

  const SpillMapEntry& GetSpillMapEntry() const { return spillEntry_; }
  // The extension entry when the entry was split, else null.
  const SpillMapEntry* GetSpillMapEntryExtn() const;
  uint32_t StoredEntrySize() const { return header_.entry_size; }
  const char* StateName() const { return StateName(state_); }
  static const char* StateName(uint32_t state);

  // The plan, for the caller's traces and for tests.
  uint32_t BitsPerKey() const { return bitsPerKey_; }
  int ProbeCount() const { return BloomProbeCount(bitsPerKey_); }
  uint32_t BloomBytes() const { return bloomSize_; }
  const unsigned char* BloomData() const { return bloom_.get(); }
  uint32_t KeyIndexOffset() const { return keyIndexOffset_; }
  uint32_t KeyIndexLength() const { return keyIndexLength_; }
  uint64_t FamilyDataStart() const { return familyDataStart_; }

 private:
  static constexpr uint32_t kHasHeader = 1;
  static constexpr uint32_t kExtnInUse = 2;
  static constexpr uint32_t kSplitAllowed = 4;
  static constexpr uint32_t kUsageUpdated = 8;
  static constexpr uint32_t kTableWriterActive = 16;
  static constexpr uint32_t kReplaceSegmentCid = 32;

  int GetFamily(SpillRegion* region);
  int GetSpillHeader(SpillRegion* region);
  void GetKeyIndex(SpillRegion* region);
  void GetSpillMapEntryRegion(SpillRegion* region);
  void CreateBloomFilter(SpillRegion* region);
  void UpdateSpillMapEntry(SpillRegion* region);
  void SetEndOffset();
  bool IsSegmentCid(uint32_t cid) const { return hasSegment_ && segmentFid_.cid() == cid; }

  FidMsg segmentFid_;
  bool hasSegment_ = false;
  uint32_t spillId_ = 0;
  const FamilyInfoBuilder* familyInfo_ = nullptr;
  const Spill* spill_ = nullptr;
  uint32_t state_ = StateUpdateSpillFid;
  uint32_t nextState_ = StateUpdateSpillFid;
  FidMsg spillFid_;
  SpaceUsageCounters usage_;
  int familyIndex_ = 0;
  SpillHeader header_;
  uint32_t headerLength_ = 0;
  uint32_t flags_ = 0;
  SpillMapEntry spillEntry_;
  SpillMapEntry extnEntry_;
  std::unique_ptr<unsigned char[]> bloom_;
  uint32_t bitsPerKey_ = 0;
  uint32_t bloomOffset_ = 0;
  uint32_t bloomSize_ = 0;
  struct iovec bloomIov_ = {nullptr, 0};
  uint32_t keyIndexOffset_ = 0;
  uint32_t keyIndexLength_ = 0;
  uint32_t indexAreaSize_ = 0;
  uint64_t familyDataStart_ = 0;
  std::unique_ptr<SpillFamilyPlacer> placer_;
  std::unique_ptr<TableBuilder> tableBuilder_;
  std::unique_ptr<TableWriter> tableWriter_;
  BlockHandle idxHandle_;
  bool keyIndexDone_ = false;
  unsigned char headerBytes_[kSpillHeaderBytes];
  std::string storedEntry_;
  struct iovec headerIov_ = {nullptr, 0};
  struct iovec entryIov_ = {nullptr, 0};
  bool bloomInFile_ = false;
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_SPILL_WRITER_H_
