// An optional service that moves large compression, decompression,
// encryption and caller-defined jobs off the submitting dispatch queue onto
// up to three worker threads, and answers on the submitting queue.
//
// The library creates no such service and submits nothing itself; an
// embedding program (or a test) creates at most one at a time. Worker i
// owns dispatch queue CpuQ_Compress0 + i for the service's life.
//
// A request is a caller-owned CompressionWA. Submit either runs it at once
// on the calling thread and calls its completion before returning, or
// hands it to a worker, which runs it and queues the completion back on
// the submitting queue; the caller must then keep processing that queue.
// Either way the completion is called exactly once, on the submitting
// thread, with (userData, status); from Submit until the completion starts
// the request belongs to the service and the caller leaves it alone. A
// worker may still be inside the submitting queue's wake-up hook after the
// completion it queued has run: keep a hook's argument alive until the
// service is destroyed.
//
// It runs at once when the service has no workers, when the job is small
// (kHandOffBytes or less; custom jobs are never small), or when the caller
// is no dispatch queue's thread (queue id 0): such a thread has no queue on
// which a completion could be queued back to it, and calling the
// completion on a worker would break the rule that it runs on the
// submitting thread. Jobs that run at once use the calling thread's own
// compressor scratch, so any number of threads may submit concurrently.
//
// This service sits in the runtime folder but reaches up to the dispatcher
// and to encryption; it is the one file here that does.
#ifndef VORN_FS_COMMON_ASYNC_COMPRESSOR_H_
#define VORN_FS_COMMON_ASYNC_COMPRESSOR_H_

#include <errno.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "fs/common/compressor.h"
#include "fs/common/port/mutex.h"
#include "fs/common/port/thread.h"
#include "fs/rpc/dispatch.h"

namespace vorn {
namespace fs {

class Key;
struct CompressionWA;

// A caller-defined job: runs on a worker (or on the submitting thread) and
// returns the request's status. `scratch` is the running thread's
// compressor scratch, free for the job's own compressions; it is null only
// when memory is short.
using CompressionCustomFn = int (*)(CompressionWA* wa, CompressionScratch* scratch);

// One request. Fields a kind does not name are ignored by it.
struct CompressionWA {
  enum Kind : uint8_t {
    // inBuf/inLen compressed with compressionType into outIov/outCount.
    // status: the result of Compress (0 or a negative code); on 0 also
    // compressedLen and check.
    kCompress = 0,
    // The chunk in inIov/inCount decoded with compressionType into outBuf
    // (outSize at least CompressChunkSize, whatever `wanted` is). status:
    // 0, or the negated code of Uncompress (52, 7, 3, ...).
    kUncompress = 1,
    // As kUncompress once the check value of the pieces (their block
    // checksum as one run) equals `check`; else status 52 and outBuf is
    // untouched.
    kVerifyUncompress = 2,
    // AES-256-GCM with *key: inBuf/inLen into outBuf/outSize, or the
    // pieces inIov/inCount into outIov/outCount. status: the Security
    // result (0, 22, 28); on 0 outLen holds the bytes written.
    kEncrypt = 3,
    kDecrypt = 4,
    // custom(wa, scratch); status: its result.
    kCustom = 5,
  };

  Kind kind = kCompress;
  uint32_t compressionType = CompressionType::Lzf;

  const void* inBuf = nullptr;
  uint32_t inLen = 0;
  const struct iovec* inIov = nullptr;
  int inCount = 0;
  void* outBuf = nullptr;
  uint32_t outSize = 0;
  const struct iovec* outIov = nullptr;
  int outCount = 0;

  // Decompression: the decoded length asked for.
  uint32_t wanted = 0;
  // Compression: the results. Verification: the expected check value.
  uint16_t compressedLen = 0;
  uint32_t check = 0;

  // Encryption: the key (the caller keeps it alive); outLen the result.
  const Key* key = nullptr;
  int outLen = 0;

  CompressionCustomFn custom = nullptr;

  // Called once as done(userData, status). When it was queued back, the
  // dispatcher's item context (GlobalDispatch::GetItemContext) is this
  // request.
  DispatchFn done = nullptr;
  void* userData = nullptr;

  // Set by Submit: the submitting queue (0 for a plain thread) and the
  // status also passed to done.
  int srcQid = 0;
  int status = 0;

  // Carries the request to the worker and the completion back.
  DispatchItem item;
};

class AsyncCompressor {
 public:
  static constexpr int kMaxWorkers = 3;
  // Jobs larger than this go to a worker: input bytes for compression and
  // encryption, wanted bytes for decompression.
  static constexpr uint64_t kHandOffBytes = 16384;
  // Status of a malformed request (and Submit's result for one it cannot
  // even answer).
  static constexpr int kBadRequest = EINVAL;  // 22
  // Status of a verification that failed: the code the decompressors give
  // (negated) for a chunk that does not decode.
  static constexpr int kBadCheck = EBADE;  // 52

  // Starts min(numWorkers, 3) workers (none for a count of 0 or less). A
  // second service while one lives, or a refused thread, gets fewer
  // workers (see NumWorkers); it still runs every request, inline.
  explicit AsyncCompressor(int numWorkers);
  AsyncCompressor(const AsyncCompressor&) = delete;
  AsyncCompressor& operator=(const AsyncCompressor&) = delete;
  // Runs every request already handed to a worker, including those that
  // custom jobs hand on while it drains, queues their completions, then
  // ends and joins the workers. The owner stops submitting first (custom
  // jobs running on the workers excepted) and keeps processing its queue
  // until the completions arrive. Jobs must not arm timers on a worker
  // queue: the workers wait for hand-offs only.
  ~AsyncCompressor();

  // Any thread. Returns 0 when the request was taken: its completion has
  // run (inline) or will be queued back. Returns kBadRequest, calling
  // nothing, for a null request or one without a completion. Malformed
  // contents (a type above CompressionType::MaxVal, missing buffers or
  // pieces, piece counts a compressor cannot take, no key, no custom
  // function, an output too small for a chunk) complete with status
  // kBadRequest.
  int Submit(CompressionWA* wa);

  // The workers actually running (0 to 3).
  int NumWorkers() const { return numWorkers_; }

  // Whether Submit would hand `wa` to a worker when called from a queue's
  // thread of a service with workers: the size rule alone.
  static bool IsLarge(const CompressionWA& wa);

  // Runs the request on the calling thread with `scratch` (null: the
  // thread's own) and returns its status; no completion. What the workers
  // and the inline path both do.
  static int Run(CompressionWA* wa, CompressionScratch* scratch);

 private:
  struct Worker {
    AsyncCompressor* owner = nullptr;
    int qid = 0;
    bool wakePending = false;  // under owner->mu_
    port::Thread thread;
    std::unique_ptr<CompressionScratch> scratch;
  };

  static void* WorkerMain(void* arg);
  static void Wake(void* arg);
  static void RunHandedOff(void* arg, int32_t value);
  void Loop(Worker* w);
  void HandOffDone();

  int numWorkers_ = 0;
  bool ownsQueues_ = false;
  Worker workers_[kMaxWorkers];

  // Hand-offs so far per submitting queue: they pick the worker in turn.
  std::atomic<uint32_t> handOffs_[GlobalDispatch::CpuQ_Max] = {};
  // Requests handed to a worker whose completion is not yet queued back.
  std::atomic<int> inflight_{0};

  port::Mutex mu_;
  port::CondVar cv_;
  bool stopping_ = false;  // under mu_
};

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_COMMON_ASYNC_COMPRESSOR_H_
