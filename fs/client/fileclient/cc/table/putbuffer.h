// Put buffers: table rows are not sent one at a time. Each row a caller
// puts goes, unencoded, into the open DbClntPutBuffer of its table's tablet
// range; a write-queue worker later sorts the buffer's rows, encodes them
// into pages and sends them as one PutRequest (FlushPut).
//
// A buffer is handed to the flush before a row would take it past
// g_PutBufferSize, when the table's buffered bytes pass the memory
// threshold (the largest buffer first), on an explicit flush, or by the
// client's PeriodicFlusher once it is old enough. Writers that need a new
// buffer wait while the table's bytes in flight exceed the threshold and
// while more than WriteQueue::kLongQueue units wait for the workers.
//
// Rows reach the buffers through the BufferedRow seam: Java rows are one
// kind, C++ rows (cell_row.h) another, so buffering and flushing run the
// same way with or without a Java virtual machine.
//
// Locks, in this order: the table's InodeLock (its write stripe, which
// guards the table's put state in its Inode), a buffer's pbLock_ (its
// rows, flags and counters), g_PutBufferMutex (the free list and every
// client's list of open buffers), the write queue's mutex. A table's
// TableLock may be taken with pbLock_ held, never the other way round. No
// RPC is sent with any of them held, except when the process could start no
// flusher thread or the thread that hands a buffer over is a flusher (a
// put's completion): then that thread flushes it, with the locks it holds.
// Any thread except the RPC thread.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_PUTBUFFER_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_PUTBUFFER_H_

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/table/mutation_codec.h"
#include "fs/client/fileclient/cc/table/tablet_cache.h"
#include "fs/client/fileclient/cc/core/writebuffer.h"
#include "fs/common/port/mutex.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/proto/row_checksum.h"
#include "fs/server/db/keybuf.h"

namespace vorn {
namespace fs {

class Inode;
class VrnClient;

// Guards the put-buffer free list and every client's list of open buffers.
extern port::Mutex g_PutBufferMutex;

// A row estimate at or above this is refused (PutRow: ErrTooBig).
constexpr uint64_t kMaxPutRowBytes = 0x7fffffff;
// A buffer never spans this many pages.
constexpr uint64_t kMaxPutBufferPages = 1048576;
constexpr int32_t kPutPageSize = 8192;
// Put type of rows whose caller wants a completion call.
constexpr int32_t kPutTypeAsync = 1;

// One row as a caller put it: its key (copied) and whatever knows how to
// write its cells. The put buffer owns it from PutRow on and deletes it.
class BufferedRow {
 public:
  BufferedRow(const void* key, uint64_t keyLength, int32_t putType);
  virtual ~BufferedRow();
  BufferedRow(const BufferedRow&) = delete;
  BufferedRow& operator=(const BufferedRow&) = delete;

  const KeyBuf& key() const { return key_; }
  int32_t putType() const { return putType_; }

  // Writes the row's cells, family after family, through `writer` (whose
  // sink fills the buffer's pages; *bytesCopied tells how far it got) and
  // fills row->families with each family's id and byte length, and the
  // timestamp fields for a timestamp-only row. Runs on a write-queue
  // worker; env is its Java environment (null without Java). 0 or an
  // errno-style code (the flush then fails with it).
  virtual int Encode(void* env, MutationWriter* writer, const uint64_t* bytesCopied,
                     CompressedRow* row) = 0;
  // Completion of async rows (put type 1), once per flushed buffer: Chain
  // on each async row with the next one in key order, then Done on the
  // first with the flush's result.
  virtual void Chain(void* env, BufferedRow* next);
  virtual void Done(void* env, int result);
  // Once per row at the end of its flush, whatever the result.
  virtual void Release(void* env);

 private:
  KeyBuf key_;  // owned copy
  int32_t putType_;
};

// A caller waiting for the flush of the buffers its rows went into.
struct PutWaiter {
  port::CondVar cv;
  int32_t count = 0;  // buffers still awaited; guarded by the table's InodeLock
  PutWaiter* next = nullptr;
};

class DbClntPutBuffer;

// How a flusher thread gets the environment its rows are encoded and
// released with (the natives' Java environment: the thread attaches to the
// virtual machine). Returns the thread's environment, or null with *error
// 0 when there is none to have (rows then get none) or with *error set
// when the thread could not have one. The natives install it once they
// know the virtual machine; without it rows get none.
using FlushThreadEnvFn = void* (*)(int* error);
void SetFlushThreadEnvHook(FlushThreadEnvFn fn);

// The buffers one put call filled, each named once and holding one
// reference, with the waiter (or null) to notify.
using PutFlushList = std::vector<std::pair<DbClntPutBuffer*, PutWaiter*>>;

class DbClntPutBuffer final : public WriteBuffer {
 public:
  DbClntPutBuffer();
  ~DbClntPutBuffer() override;

  // The worker's entry: gets the thread its row environment the first
  // time (see SetFlushThreadEnvHook), then FlushPut.
  int Run() override;
  // Drops one reference; the last one returns the buffer to the pool.
  void Free() override;

  void Lock() { pbLock_.Lock(); }
  void Unlock() { pbLock_.Unlock(); }
  bool isFlushed() const { return flushed_ != 0; }
  // Open: in its table's map and its client's list, not handed over yet.
  bool isOpen() const { return inMap_ != 0 && flushed_ == 0; }
  VrnClient* client() const { return client_; }
  int32_t ctime() const { return ctime_; }
  uint64_t rowBytes() const { return rowBytes_; }
  const TabletEntry& tablet() const { return tablet_; }

  // The sink of the buffer's MutationWriter: copies into the pages and
  // returns bytesCopied_. More pages are taken when the rows' estimates
  // fell short.
  uint64_t CopyIn(const void* bytes, uint64_t length);

  // --- Members (see the header comment for their locks) ---
  int32_t isFree_ = 0;
  CredentialsMsg creds_;
  Inode* table_ = nullptr;
  std::vector<BufferedRow*> rows_;
  // The opens whose rows these are (see kAnyPutOwner), each once: a flush
  // failure is theirs, and only their flushes and closes send the buffer.
  std::vector<uint64_t> owners_;
  MutationWriter writer_;
  std::vector<struct iovec> iovs_;  // pages, allocated at flush time
  int32_t nsiov_ = 0;
  uint8_t flushed_ = 0;
  uint8_t hasLargeRow_ = 0;
  uint8_t inMap_ = 0;
  uint8_t hasAsyncRows_ = 0;
  int32_t flushErr_ = 0;
  int32_t currentIov_ = 0;
  uint64_t currentOff_ = 0;
  uint64_t rowBytes_ = 0;
  uint64_t bytesCopied_ = 0;
  uint64_t bytesAlloced_ = 0;
  int32_t pageSize_ = kPutPageSize;
  int32_t totalRows_ = 0;
  VrnClient* client_ = nullptr;
  TabletEntry tablet_;
  int32_t ctime_ = 0;
  DbClntPutBuffer* next_ = nullptr;
  DbClntPutBuffer* prev_ = nullptr;
  PutWaiter* waiters_ = nullptr;
  port::Mutex pbLock_;
  int32_t pbRef_ = 0;
  // Counts the object's allocations, so that the periodic flusher can tell
  // the buffer it saw on a client's list from a later use of the object.
  std::atomic<uint64_t> gen_{0};
  RowChecksum rowSum_;  // of the row being copied in

  void PushWaiter(PutWaiter* w);
  PutWaiter* PopWaiter();
  // Gives back the pages from `index` on.
  void FreeIovs(int32_t index);
  // REQUIRES: pbLock_ held; the reference count is already lowered.
  void InternalFree();
};

// --- The put path (putbuffer.cc); the caller's thread.

// Buffers one row of `size` estimated bytes (key and encoded cells) for
// the open `owner` names (kAnyPutOwner: a caller without a handle of its
// own). Takes ownership of `row` in every case. Returns 0; ErrTooBig for an
// estimate of kMaxPutRowBytes or more; ErrIo when no buffer could be had or
// a background flush of owner's rows failed before (reported once).
int PutRow(Inode* table, VrnClient* client, BufferedRow* row, uint64_t size, PutWaiter* waiter,
           PutFlushList* flushList, uint64_t owner = kAnyPutOwner);
// The rows of one row mutation, all of `key`, into one buffer. Takes and
// empties both lists (rows and their estimates) whatever the result. 0;
// ErrNoMemory when no buffer could be had; ErrIo after a failed background
// flush of owner's rows; ErrInvalid when the lists differ in length.
int PutRowMut(Inode* table, VrnClient* client, const KeyBuf& key, std::vector<BufferedRow*>* rows,
              std::vector<uint64_t>* sizes, PutWaiter* waiter, PutFlushList* flushList,
              uint64_t totalSize, uint64_t owner = kAnyPutOwner);

// The open buffer that takes a row of `size` for `key`, returned with its
// pbLock_ held; null when none could be created.
DbClntPutBuffer* GetPutBuffer(Inode* table, VrnClient* client, const KeyBuf& key, uint64_t size,
                              PutWaiter* waiter, PutFlushList* flushList);
// Whether the buffer must be flushed before a row of `needed` bytes.
bool ShouldFlush(const DbClntPutBuffer* b, uint64_t needed);
// REQUIRES: the table's InodeLock and the buffer's pbLock_. Hands an open
// buffer to the flush (no effect on any other); *mustWait when the write
// queue is long.
int FlushPutBuffer(Inode* table, VrnClient* client, DbClntPutBuffer* b, bool* mustWait,
                   bool periodicFlush);
// Queues the buffer to the write queue (starting the workers if none run),
// or flushes it here when no worker could start or this thread is a worker
// (a completion's flush: no other worker may be free to run it).
int EnqueueFlush(DbClntPutBuffer* b, VrnClient* client, bool* mustWait, bool periodicFlush);

// --- The flush (putflush.cc).

// Sorts, encodes and sends the buffer's rows, resending what the service
// asks to, records a failure on the table, completes async rows and makes
// the buffer clean. Runs on a write-queue worker. 0 or the first error.
int FlushPut(DbClntPutBuffer* b, VrnClient* client, bool periodicFlush, void* env);
// Flushes every open buffer of the table that holds rows of owner, waits
// for those in flight, and returns owner's pending background-flush error
// (0 when none). kAnyPutOwner flushes and waits for every buffer.
int FlushPutBuffers(Inode* table, VrnClient* client, uint64_t owner = kAnyPutOwner);
// Flushes and waits as FlushPutBuffers does, and leaves every failure to
// the owner of the failed rows (a scan that wants the rows sent first).
void SendPutBuffers(Inode* table, VrnClient* client, uint64_t owner = kAnyPutOwner);
// Flushes the buffers of a flush list (consuming it) and, with `wait`,
// waits for them. 0 or the first flush error.
int FlushSpecificPutBuffers(Inode* table, VrnClient* client, PutFlushList* list, PutWaiter* waiter,
                            bool wait);
// Flushes the open buffer that may hold `key` and waits for every buffer
// in flight whose range holds it. Returns 0.
int FlushRange(Inode* table, VrnClient* client, const KeyBuf& key);
// Takes the table's InodeLock and the buffer's lock and flushes it when it
// is still open.
int FlushPutBufferWithLocks(Inode* table, VrnClient* client, DbClntPutBuffer* b, bool* mustWait,
                            bool periodicFlush);
// Sleeps until the waiter's count is 0; null returns at once.
void WaitForPutWaiter(Inode* table, PutWaiter* waiter);
// The buffers of `table` whose completions run on this thread, and their
// bytes: they are flushed and stay counted until their completions return,
// so a wait from inside one leaves them out.
void CompletingBuffers(const Inode* table, int32_t* buffers, uint64_t* bytes);
// REQUIRES: no lock. Uncounts the buffer, wakes its waiters and resets it.
void MarkPutBufferClean(Inode* table, DbClntPutBuffer* b);
// REQUIRES: the buffer's pbLock_, or a flushed buffer. Whether a flush or
// close for owner must send or wait for it: it holds owner's rows, or no
// rows of anyone's (kAnyPutOwner: every buffer).
bool HoldsRowsOf(const DbClntPutBuffer* b, uint64_t owner);

// What a put reply asks of the flush, from its per-row statuses.
struct PutAcks {
  enum Kind {
    kDone,      // every row written
    kRetryAll,  // every row said 11: back off and resend
    kMovedAll,  // every row said 34: look the tablet up again and resend
    kSplit,     // a mix of 0, 11 and 34: resend the runs of 11 and 34
    kFailed,    // the flush fails with `result`
  };
  Kind kind = kDone;
  int result = 0;
  int32_t success = 0, retry = 0, erange = 0;
  int32_t badRow = -1;  // the row whose status failed the flush
  bool badCount = false;  // the acks do not number the rows
};
// 22 with badCount when the acks do not number `rows`; else the statuses
// in order, the first one that is not 0, 11 or 34 failing the flush (22
// for 22 and any unknown status, 13 for 13).
PutAcks ClassifyPutAcks(int rows, const PutResponse& resp);

// Back-off before resending a put every row of which said 11: 100 ms,
// growing by 100 ms to 1 s.
constexpr uint64_t kPutBackoffStartUs = 100000;
constexpr uint64_t kPutBackoffStepUs = 100000;
constexpr uint64_t kPutBackoffMaxUs = 1000000;
// Where those back-offs sleep; null restores the real sleep. For tests.
using PutSleepFn = void (*)(uint64_t usecs);
void SetPutBackoffSleepForTest(PutSleepFn fn);

// --- The pool (putbuffer_pool.cc).

// A reset buffer with no reference, from the free list when it has one.
DbClntPutBuffer* AllocPutBuffer();
// Back to the empty state; creds_, flushErr_, pbRef_, isFree_ stay.
void ResetPutBuffer(DbClntPutBuffer* b);
// The doubly linked lists of buffers (a client's open ones, a table's in
// flight), through next_ and prev_.
void PutBufferListAppend(DbClntPutBuffer** head, DbClntPutBuffer** tail, DbClntPutBuffer* b);
void PutBufferListRemove(DbClntPutBuffer** head, DbClntPutBuffer** tail, DbClntPutBuffer* b);
// Buffers on the free list now (for tests).
int32_t PutBufferFreeCountForTest();

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_PUTBUFFER_H_
