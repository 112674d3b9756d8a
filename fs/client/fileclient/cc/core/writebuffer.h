// Write buffers: how buffered file writes are packed into write requests.
//
// A write is cut into pieces that lie in one chunk, and each piece into
// 64 KiB clusters. Clusters are copied (and, where it pays, compressed)
// into the file's open buffer, a VrnClntWriteBuffer holding one
// WriteFileRequest for one chunk fid and up to 16 pages of payload. A
// buffer goes to the flusher threads (writequeue.h) when the next cluster
// cannot join it or the write ends.
//
// Per inode the buffers in flight form a list ordered by start offset
// (highest at wbufHead_); they never overlap, because a buffer joins the
// list only after every overlapping buffer, and everything below it, has
// been written. The list, wbuf_, nwbufs_ and nwbufWaiters_ are guarded by
// the inode's stripe of g_InodeLocks.
//
// Lock order: stripe mutex, then the page pool's lock and the flusher
// queue's mutex. No RPC is sent with a stripe mutex held.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_WRITEBUFFER_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_WRITEBUFFER_H_

#include <sys/uio.h>

#include <atomic>
#include <cstdint>

#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/common/port/mutex.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/security.pb.h"

namespace vorn {
namespace fs {

class FlushProgress;
class VrnClient;

constexpr int kWriteBufPages = 16;
constexpr int kMaxSendIov = 64;
constexpr uint32_t kBlockSize = 8192;
// Payload of one request: the pages it holds.
constexpr int32_t kMaxWireLen = kWriteBufPages * 8192;
// A buffer whose payload is above this takes no further cluster.
constexpr int32_t kAggregateWireLen = 65536;
// File data of one request.
constexpr uint32_t kMaxRequestCount = 524288;

// The unit of work of the flusher threads: a file write buffer or a table
// put buffer.
class WriteBuffer {
 public:
  WriteBuffer() = default;
  virtual ~WriteBuffer() = default;
  WriteBuffer(const WriteBuffer&) = delete;
  WriteBuffer& operator=(const WriteBuffer&) = delete;

  // Does the unit's work, on a flusher thread or the caller's. 0 or an
  // error.
  virtual int Run() = 0;
  // Gives the unit back to its owner after Run.
  virtual void Free() = 0;

  // Links of the flusher queue, and whether the unit waits in it; guarded
  // by the queue's mutex.
  WriteBuffer* qnext_ = nullptr;
  WriteBuffer* qprev_ = nullptr;
  bool inQueue_ = false;
};

// A thread waiting for a buffer to complete; lives on that thread's stack.
struct WriteWaiter {
  WriteWaiter* next = nullptr;
  port::CondVar cv;
  bool done = false;
};

// One write call in progress on an inode: its byte range and the lowest
// byte of it that a failed buffer held (kNoFailure while none did). Lives
// on the writer's stack; linked into the inode's list, and firstFailed
// written, under the inode's stripe mutex.
struct WriteWindow {
  static constexpr uint64_t kNoFailure = ~0ull;
  uint64_t start = 0;
  uint64_t end = 0;  // one past the last byte
  uint64_t firstFailed = kNoFailure;
  WriteWindow* next = nullptr;
};

// The caller's choice of compression, overriding the file's attributes.
struct CompressionOverride {
  bool override = false;
  bool compress = false;
  uint32_t type = 1;
  bool incompressible = false;
};

// What the write path needs of the file's attributes, copied once a write.
struct WriteAttrs {
  bool compress = false;
  uint32_t compressionType = 1;  // 1 to 3
  bool encrypted = false;
  uint64_t chunkSize = 0;
  int32_t mode = 0;
};

class VrnClntWriteBuffer final : public WriteBuffer {
 public:
  VrnClntWriteBuffer();
  ~VrnClntWriteBuffer() override;

  int Run() override;
  // Back to the free list; the buffer must have been reset.
  void Free() override;
  // Gives back the pages and clears the request, counters, waiters and
  // links.
  void Reset();

  bool IsEmpty() const { return wirelen_ == 0; }
  uint64_t startPos() const { return startOff_; }
  // The last byte's offset in the file.
  uint64_t endPos() const { return startOff_ + req_.count() - 1; }

  VrnClntWriteBuffer* prevBuf_ = nullptr;  // neighbour with the next higher start
  VrnClntWriteBuffer* nextBuf_ = nullptr;  // neighbour with the next lower start
  CredentialsMsg creds_;
  Inode* inode_ = nullptr;
  uint64_t startOff_ = 0;
  WriteFileRequest req_;
  struct iovec pageIov_[kWriteBufPages] = {};
  int32_t ncompressiov_ = 0;  // pages held
  int32_t pageBytes_ = 0;     // fill position from the start of page 0
  struct iovec sendIov_[kMaxSendIov] = {};
  int32_t nsendiov_ = 0;
  int32_t wirelen_ = 0;
  bool shmPages_ = true;
  VrnClient* client_ = nullptr;
  bool queued_ = false;  // handed to the flusher threads: counted by client_
  VrnClntWriteBuffer* freeNext_ = nullptr;
  WriteWaiter* waiters_ = nullptr;

  // Gives back the pages from index `first` on; ncompressiov_ becomes
  // `first`.
  void FreePagesFrom(int first);
};

// The process's per-inode lock stripes. The table client shares them.
struct InodeStripe {
  port::Mutex mu;
  port::CondVar cv;
};
constexpr int kInodeStripes = 97;
constexpr int kTableLockStripes = 7;
extern InodeStripe g_InodeLocks[kInodeStripes];
extern port::Mutex g_TableLocks[kTableLockStripes];
// The stripe of an inode with a primary fid.
InodeStripe* InodeLock(const Inode* inode);
uint32_t InodeStripeIndex(const FidMsg& fid);

// Buffers in flight one inode may have before its writers wait.
extern std::atomic<int32_t> g_MaxWriteBufsPerInode;
// The limit derived from the page pool's page count.
int32_t MaxWriteBufsForPages(int32_t numPages);

// A buffer off the free list, or a new one (null only without memory).
VrnClntWriteBuffer* AllocWriteBuffer();
// Buffers on the free list now (for tests).
int WriteBufferFreeListLength();

// Whether the open buffer must be sent before a cluster of `len` bytes at
// `offInChunk` of chunk `fid`. REQUIRES: len <= 65536, wb->inode_ == inode.
bool FlushRequired(const VrnClntWriteBuffer* wb, const Inode* inode, const FidMsg& fid,
                   uint64_t offInChunk, uint32_t len);

// Outcome of filling one cluster into a buffer.
enum class ClusterFill {
  kKeep,       // the buffer may take more
  kFlushNow,   // the buffer must go now
  kNoRoom,     // nothing added: the buffer has no pages or vectors left
  kBadIovecs,  // nothing added: the iovecs do not follow the block rule
};

// Copies one cluster (iov[0..niov) covering len bytes at offInChunk of fid,
// file offset fileOff) into wb. bytesAfter: bytes of the piece after this
// cluster. The caller has wb to itself.
ClusterFill AddCluster(VrnClntWriteBuffer* wb, Inode* inode, VrnClient* client, uint64_t fileOff,
                       const FidMsg& fid, const struct iovec* iov, int niov, uint64_t offInChunk,
                       uint32_t len, uint64_t bytesAfter, const WriteAttrs& attrs,
                       const CompressionOverride& ov);

// Adds one cluster to the inode's open buffer, sending buffers as needed
// and waiting in the throttles. Returns the inode's sticky write error (0
// when none), or -22 for iovecs that break the block rule. *taken (may be
// null): the cluster went into a buffer, which a later sticky error does
// not undo.
int AddClusterToBuffer(Inode* inode, VrnClient* client, uint64_t fileOff, const FidMsg& fid,
                       const struct iovec* iov, int niov, uint64_t offInChunk, uint32_t len,
                       uint64_t bytesAfter, const WriteAttrs& attrs, const CompressionOverride& ov,
                       bool* taken = nullptr);

// VrnClient::WriteBuffered (of client), which it runs, with the reason of a
// short count: when the result is a count below `length`, *stoppedBy (may
// be null) is the negative code of what stopped the write at that byte (the
// sticky error of a refused buffer, no memory, the chunk allocation's
// failure); otherwise 0.
int BufferWrite(VrnClient* client, Inode* inode, uint64_t offset, int32_t length, int niov,
                const struct iovec* iov, const CompressionOverride* ov, int* stoppedBy);

// One file's part in a flush of many files at once (flushall.h): the
// open buffer is sent on this thread, and so is each of the file's buffers
// still waiting for a flusher, which may all be busy with other files'
// writes; then it waits, until the bound at most, for the buffers a
// flusher is sending. On the caller (progress->onCaller()) the open buffer
// goes to the flushers instead, so that the files after this one start
// too. Marks the progress sent once no byte of the file waits to go out.
// 0, the file's sticky write error, or kFlushCutOff.
int FlushFileWithin(Inode* inode, VrnClient* client, FlushProgress* progress);

// Hands the file's open buffer to the flushers and returns, unless it
// overlaps a buffer in flight (handing it on would wait for that one):
// nothing here waits for a server. REQUIRES: no stripe mutex held.
void HandOpenBufferOn(Inode* inode, VrnClient* client);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_WRITEBUFFER_H_
