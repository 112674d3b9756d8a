// Scanner: the rows of a table in key order from a start row up to a stop
// row, fetched in batches from the table service and handed out as
// references into the receive buffer (rows are never copied).
//
// The scan follows each reply's next_start_row from tablet to tablet,
// finds every tablet through the tablet cache and recovers from moved
// tablets (34: look the row up again; 116: only when the fresh look-up
// names another tablet). Each fetch may first flush the table's puts.
//
// One thread at a time (the owner's); while a fetch runs the RPC thread
// may replace the receive buffer through DBScanRPC, nothing else touches
// the scanner. Any thread except the RPC thread.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_SCANNER_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_SCANNER_H_

#include <atomic>
#include <cstdint>
#include <vector>

#include "fs/client/fileclient/cc/table/tablet_cache.h"
#include "fs/proto/dbserver.pb.h"

namespace vorn {
namespace fs {

class Arena;
class Inode;
class VrnClient;

// One row handed out by Next: valid until the next call of Next, or, when
// that call moved its batch aside, until ClearOldBuffer.
struct ScanRowRef {
  uint64_t keyLength;
  uint64_t valueLength;      // the sum of the families' lengths
  const char* data;          // the key, then each family's bytes in order
  const int32_t* familyIds;  // null when the row has no family
  const int32_t* familyLengths;
  uint32_t familyCount;
};

// Flushes a table's buffered puts before a fetch of a scanner made with
// flushFirst; its result is not examined. None (the default) flushes every
// put buffer of the table and waits; tests set one that counts.
using ScannerFlushFn = int (*)(VrnClient* client, Inode* table);
void SetScannerFlushHook(ScannerFlushFn fn);

// Process-wide scanner ids: the low 16 bits count scanners.
extern std::atomic<uint32_t> g_ScannerIdCounter;

class Scanner {
 public:
  // Reply sizes asked for: the first three fetches, then every later one.
  static constexpr int32_t kFirstBufferSize = 65536;
  static constexpr int32_t kLaterBufferSize = 131072;
  static constexpr int32_t kFetchesAtFirstSize = 3;
  // Moved-tablet answers, and empty batches that name a further start row
  // in the same tablet, one fetch follows before it gives up: with the
  // service's last code negated, or -22 for the empty batches (the service
  // could otherwise keep a fetch going for ever).
  static constexpr int kMaxRelookups = 100;

  Scanner();
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Before Init: the filter state sent with each fetch (a copy).
  void SetFilter(const FilterMsg& filter);

  // Prepares the scan of [start, stop) (an empty stop: to the end; equal
  // non-empty start and stop: that one row) and fetches the first batch.
  // `constraint` may be null. The client and table must outlive the
  // scanner. Returns FetchData's result.
  int32_t Init(VrnClient* client, Inode* table, const char* start, uint64_t startLen,
               const char* stop, uint64_t stopLen, const RowConstraint* constraint,
               bool flushFirst);
  // Up to `wanted` rows into out[0..wanted), their number into *count.
  // 0 (also at the end of the scan: *count 0), or the negative status of a
  // failed fetch with the rows handed out before it counted in *count:
  // -22 (a refused request or a reply it cannot go on from; the scan is
  // over), -130 (bulk-load mode; over), -27 (a row larger than the reply;
  // the next call tries the same row again), or any other code of the
  // service or the transport negated (over).
  int32_t Next(uint32_t wanted, ScanRowRef* out, uint32_t* count);
  // Frees the previous batch moved aside by Next.
  void ClearOldBuffer();
  // Frees every buffer and arena; returns 0.
  int32_t Release();

  bool done() const { return done_; }
  uint64_t scannerId() const { return scannerId_; }
  int32_t bufferSize() const { return bufferSize_; }
  int32_t fetches() const { return nFetches_; }

 private:
  int32_t FetchData(bool keepOld);
  // FetchData's steps. Sets the buffers and the request up for a fetch.
  void PrepareFetch(bool keepOld);
  void FlushBeforeFetch();
  // One fetch from the tablet of the start row: 0 with the rows in
  // response_ (their number in *n), a negative status that ends FetchData,
  // or *again to fetch once more (a moved tablet, an empty batch).
  int32_t FetchOnce(int* relookups, int* emptyBatches, bool* schemaChanged, uint32_t* n,
                    bool* again);
  // Takes a good reply's filter and next start row: 0, EIO for a batch
  // that does not move the scan on, *again for an empty one that does.
  int32_t TakeBatch(int* emptyBatches, uint32_t* n, bool* again);
  // The row references of response_'s n rows, into rows_.
  void IndexRows(uint32_t n);
  void NewBuffer(uint64_t size);

  VrnClient* client_ = nullptr;
  Inode* table_ = nullptr;
  char* buf_ = nullptr;
  uint64_t bufCap_ = 0;
  char* oldBuf_ = nullptr;
  Arena* arena_ = nullptr;
  Arena* oldArena_ = nullptr;
  std::vector<ScanRowRef> rows_;
  ScanRequest request_;
  ScanResponse response_;
  bool done_ = false;
  int32_t nFetches_ = 0;
  int32_t bufferSize_ = kFirstBufferSize;
  uint64_t scannerId_ = 0;
  uint32_t nRows_ = 0;
  uint32_t nextRow_ = 0;
  TabletEntry tablet_;
  FilterMsg filter_;
  bool flushFirst_ = false;
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_SCANNER_H_
