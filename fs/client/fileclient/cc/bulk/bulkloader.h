// The bulk loader: loads a key-ordered stream of rows into an existing
// table without the put path. Rows are cut into spills, each of one tablet
// (of one partition of it for an incremental load) and of bounded size;
// worker threads write each spill as a dangling file in the tablet's
// container and ask the table service to import batches of them.
//
//   full load (the table's bulk-load attribute set): spills of 2 MiB, up to
//     16 of one tablet per ImportSegment request, the bloom filter inside
//     each spill's map entry;
//   incremental load: spills of 32 MiB bounded by a partition, one per
//     ImportBucket request, the bloom filter in the spill file.
//
// Threads: the appending thread (Append, Close), up to kMaxBulkWorkers
// workers, and the RPC thread behind the imports. The loader mutex guards
// the flags, the current spill, both lists, the error, the batch count, the
// last key and the statistics; it is taken before the tablet cache's and is
// never held across a file write or an import. A cut spill belongs to one
// worker at a time.
//
// Errors are sticky: after the first one appends do nothing, workers leave
// at their next check, queued spills are released unimported and Close
// returns it.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_BULKLOADER_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_BULKLOADER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/bulk/spill.h"
#include "fs/client/fileclient/cc/bulk/spill_writer.h"
#include "fs/client/fileclient/cc/table/tablet_cache.h"
#include "fs/common/port/mutex.h"
#include "fs/common/port/thread.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/server/db/keybuf.h"

namespace vorn {
namespace fs {

class Inode;
class VrnClient;
class BulkLoader;

constexpr uint32_t kFullSpillSize = 2097152;
constexpr uint32_t kIncrementalSpillSize = 33554432;
constexpr uint32_t kFullSpillsPerRequest = 16;
constexpr uint32_t kMaxBulkWorkers = 32;
// Import answers with a split key that cannot divide the spill, per spill,
// before the load gives up.
constexpr int kMaxUnusableSplitKeys = 8;

// One family of a row handed to the loader: its encoded cells (a mutation
// stream) and their time range.
struct BulkRowFamily {
  int32_t familyId = 0;
  KeyBuf cells;
  int64_t mints = INT64_MAX;
  int64_t maxts = INT64_MIN;
  void Widen(int64_t ts) {
    if (ts < mints) mints = ts;
    if (ts > maxts) maxts = ts;
  }
};

// One row: key and up to 64 families, over bytes the caller owns until
// Append returns.
struct BulkRow {
  KeyBuf key;
  uint32_t nFam = 0;
  BulkRowFamily fam[kMaxColumnFamilies];
  void Clear() { nFam = 0; }
};

class BulkLoadSpill;

// Intrusive list of spills through BulkLoadSpill::next_.
class SpillList {
 public:
  SpillList() = default;
  SpillList(const SpillList&) = delete;
  SpillList& operator=(const SpillList&) = delete;
  void PushBack(BulkLoadSpill* s);
  void PushFront(BulkLoadSpill* s);
  BulkLoadSpill* PopFront();
  // Moves all of src in front of this list's spills; src ends empty.
  void Prepend(SpillList* src);
  uint32_t Count() const { return count_; }
  BulkLoadSpill* Head() const { return head_; }
  BulkLoadSpill* Tail() const { return tail_; }
  // Releases and deletes every spill.
  void FreeAll();

 private:
  uint32_t count_ = 0;
  BulkLoadSpill* head_ = nullptr;
  BulkLoadSpill* tail_ = nullptr;
};

// One spill of the load with its tablet, its file and its writer.
class BulkLoadSpill : public TableSchemaBase {
 public:
  BulkLoadSpill(BulkLoader* loader, Inode* table, VrnClient* client, const TabletEntry& entry,
                const KeyBuf& firstKey);
  ~BulkLoadSpill() override;
  BulkLoadSpill(const BulkLoadSpill&) = delete;
  BulkLoadSpill& operator=(const BulkLoadSpill&) = delete;

  const SchemaFamily* GetSchemaFamily(uint32_t familyId) override;

  void AddRow(const BulkRow& row);
  // Whether key lies below the spill's bound.
  bool InRange(const KeyBuf& key) const;
  uint64_t DataSize() const { return spill_->DataSize(); }
  void SetFirstSpill() { firstSpill_ = 1; }
  bool IsFirstSpill() const { return firstSpill_ != 0; }
  // Closes an open file (result ignored) and frees the rows.
  void ReleaseResources();
  void CopyFamilyTimes(const BulkLoadSpill& other) { famInfo_.WidenBy(other.famInfo_); }

  // Creates a dangling file in the tablet's container and writes the
  // spill into it. 0 or a positive error code.
  int WriteSpillFile();
  // Writes the spill again into a new file. REQUIRES: no open file.
  int RewriteSpillFile();
  // Flushes and closes the open file; 0 when none is open.
  int CloseSpillFile();
  // After 34 or 77: the tablet of the first row becomes the spill's.
  int RefreshTablet();
  // After 116: 116 when the first row's tablet is still this one, else 0
  // with that tablet as the spill's.
  int CheckTablet();
  void FillImportSegment(ImportSegment* seg) const;
  void FillImportBucket(ImportBucketRequest* req) const;

  const FidMsg& tabletFid() const { return tabletFid_; }
  const FidMsg& spillFid() const { return spillFid_; }
  const Spill& spill() const { return *spill_; }
  KeyBuf FirstKey() const { return spill_->FirstRow() ? spill_->FirstRow()->key : KeyBuf(); }
  KeyBuf LastKey() const { return spill_->LastRow() ? spill_->LastRow()->key : KeyBuf(); }
  uint32_t logicalBlocks() const { return logicalBlocks_; }
  int unusableSplitKeys = 0;

 private:
  friend class SpillList;
  friend class BulkLoader;
  int SetBound(const TabletEntry& entry, const KeyBuf& firstKey);

  std::unique_ptr<Spill> spill_;
  Inode* table_;
  VrnClient* client_;
  BulkLoadSpill* next_ = nullptr;
  BulkLoader* loader_;
  FidMsg tabletFid_;
  FidMsg spillFid_;
  Inode* spillInode_ = nullptr;
  uint8_t firstSpill_ = 0;
  std::string maxAllowedKey_;
  SchemaFamily schemaFamily_;
  SpillWriter spillWriter_;
  uint32_t logicalBlocks_ = 0;
  FamilyInfoBuilder famInfo_;
};

class BulkLoader {
 public:
  BulkLoader();
  ~BulkLoader();
  BulkLoader(const BulkLoader&) = delete;
  BulkLoader& operator=(const BulkLoader&) = delete;

  // Reads the table's attributes and starts the workers. 0, 22 (started
  // already, or the attributes cannot be read) or a thread start's error;
  // then the caller runs Release and deletes the loader.
  int Init(VrnClient* client, Inode* table);
  // Adds one row. 0; 22 for a row out of order, without a key, or with
  // families that are not the table's, repeated, or more than 64; 22 for an
  // incremental load into a tablet without partitions; or the tablet
  // look-up's error. Every error is kept; after one, Append returns 0. An
  // exception (std::bad_alloc) fails the load too (ErrNoMemory; ErrIo for
  // any other) and goes on to the caller with nothing left locked.
  int Append(const BulkRow& row);
  // Ends the load: the load's error, 0 on success. Runs Release.
  uint32_t Close();
  // Frees what is left; a second call does nothing.
  void Release();

  void SetError(uint32_t code);
  uint32_t GetError();
  // Fixed by Init before any worker starts; read without the mutex.
  bool IsIncremental() const { return incremental_; }

  // The plan Init chose.
  uint32_t SpillSize() const { return spillSize_; }
  uint32_t SpillsPerRequest() const { return spillsPerRequest_; }
  uint32_t PendingListSize() const { return pendingListSize_; }
  uint32_t NumWorkerThreads() const { return numWorkerThreads_; }

  // The plan for a queue of q bytes (Init's step 4), workers capped at 32.
  static void Plan(bool incremental, uint64_t q, uint32_t* spillSize, uint32_t* perRequest,
                   uint32_t* pendingListSize, uint32_t* workers);

  // Statistics since the last reset.
  struct Stats {
    uint32_t filesCreated = 0;
    uint32_t importRequests = 0;
    uint32_t spillsImported = 0;
    uint32_t retries = 0;
    uint32_t createMs = 0;
    uint32_t importMs = 0;
    uint64_t bytesImported = 0;
    int64_t resetMs = 0;
  };
  // A worker start after this many fails with the given error (tests).
  static std::atomic<int> failThreadStartAt;
  // Called on each worker thread as it begins (true) and as it ends
  // (false), so that a test can arm what only that thread sees.
  static std::atomic<void (*)(bool begins)> workerHookForTest;

 private:
  friend class BulkLoadSpill;
  static constexpr uint32_t kStarted = 1;
  static constexpr uint32_t kFirstSpillCreated = 2;
  static constexpr uint32_t kEndRequested = 4;
  static constexpr uint32_t kIncremental = 8;

  static void* WorkerMain(void* arg);
  void WorkerThread();
  void QueueSpillForFlush(BulkLoadSpill* spill);
  void ImportSpills(SpillList* list);
  // The steps of ImportSpills, on the worker that owns the list; each
  // returns 0 or the load's error. Gathers the next request's spills from
  // the front of `list`, closing their files.
  struct ImportBatch;
  int GatherImportBatch(SpillList* list, ImportBatch* batch);
  // Sends the batch's request and counts it; the call's status (positive).
  int SendImportBatch(ImportBatch* batch);
  // The request-level outcome of reply `rc`: the status that stands for
  // the whole request and how many spill answers follow.
  int ReadImportReply(ImportBatch* batch, int rc, int* status, int* elems);
  // Settles each answered spill: released when imported, queued on `retry`
  // when its tablet moved, went stale or split.
  int SettleImportBatch(ImportBatch* batch, int status, int elems, SpillList* retry);
  int SettleSpill(BulkLoadSpill* sp, int status, bool hasKey, const std::string& key,
                  SpillList* retry);
  int RetryOnRefreshedTablet(BulkLoadSpill* sp, int status, SpillList* retry);
  int RetrySplitSpill(BulkLoadSpill* sp, bool hasKey, const std::string& key, SpillList* retry);
  // Counts a retry and queues the spill for it (takes the mutex).
  void QueueRetry(BulkLoadSpill* sp, SpillList* retry);
  int SplitSpill(const std::string& key, BulkLoadSpill* spill, BulkLoadSpill** a,
                 BulkLoadSpill** b);
  int CheckFamilies(const BulkRow& row) const;
  // Statistics traces, when bit 0 of the bulk-loader flags is set: at most
  // one a second, after which the counters start again. Under the mutex.
  void ResetStats();
  void LogStats();
  void Lock() { mu_.Lock(); }
  void Unlock() { mu_.Unlock(); }
  void StopWorkers();

  Inode* table_ = nullptr;
  port::Mutex mu_;
  uint32_t flags_ = 0;
  uint32_t spillsPerRequest_ = 0;
  uint32_t spillSize_ = 0;
  uint32_t pendingListSize_ = 0;
  BulkLoadSpill* curSpill_ = nullptr;
  SpillList flushPendingList_;
  SpillList loadPendingList_;
  CredentialsMsg creds_;
  VrnClient* client_ = nullptr;
  std::string lastKey_;
  bool haveLastKey_ = false;
  uint32_t svderr_ = 0;
  uint32_t numActiveRpcs_ = 0;
  uint32_t numWorkerThreads_ = 0;
  uint32_t startedThreads_ = 0;
  port::Thread threads_[kMaxBulkWorkers];
  port::CondVar workCv_;
  port::CondVar spaceCv_;
  std::vector<uint32_t> familyIds_;
  Stats stats_;
  bool released_ = false;
  bool statsTraces_ = false;
  bool incremental_ = false;
  uint64_t schemaVersion_ = 0;
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_BULKLOADER_H_
