/*
 * Checks and runs compression, decompression, encryption and custom requests, inline or on worker
 * threads that each drain one dispatch queue. Submit picks the route, and both routes end in Run,
 * which switches on the kind and calls a helper. A handed-off request goes from Submit through a
 * worker's queue to RunHandedOff, which queues the completion back to the submitting queue. One
 * mutex and condition variable bring wake-ups and the stop signal to the workers, and the
 * in-flight count keeps them running until the last hand-off has been answered.
 */
#include "fs/common/async_compressor.h"

#include <climits>
#include <new>

#include "baseutils/src/cc/security.h"
#include "fs/common/lzf.h"

namespace vorn {
namespace fs {

namespace {

constexpr int kBadRequest = AsyncCompressor::kBadRequest;
static_assert(AsyncCompressor::kBadRequest == 22 && AsyncCompressor::kBadCheck == 52,
              "the statuses callers see are these numbers on every platform");

// Queues CpuQ_Compress0.. are process-wide, so only one service may own them.
std::atomic<bool> g_QueuesOwned{false};

// A number above MaxVal, compared as given: the comparison operators of
// CompressionType look only at the low 8 bits.
bool BadType(uint32_t type) { return type > CompressionType::MaxVal; }

bool IsLzf(uint32_t type) {
  return type == CompressionType::Default || type == CompressionType::Lzf;
}

// The LZF encoder takes the output pieces up to its size limit and must
// reach that limit within two of them.
bool LzfOutputFits(uint32_t inLen, const struct iovec* outv, int nvec) {
  // Counts the pieces needed to reach the limit, stopping once it is reached. With pieces of 100,
  // 100 and 8192 bytes and a limit above 200, n becomes 3 and the output is refused.
  uint64_t limit = CompressionLimit(inLen);
  if (limit > UINT16_MAX) limit = UINT16_MAX;
  uint64_t total = 0;
  int n = 0;
  for (int i = 0; i < nvec && i < MaxNVec && total < limit; i++) {
    uint64_t l = outv[i].iov_len;
    // Comparing with what is left of the limit, not with a sum, keeps a huge iov_len from
    // overflowing total.
    total += l < limit - total ? l : limit - total;
    n++;
  }
  return n <= 2;
}

int RunCompress(CompressionWA* wa, CompressionScratch* scratch) {
  if (BadType(wa->compressionType)) return kBadRequest;
  if (wa->inBuf == nullptr && wa->inLen > 0) return kBadRequest;
  if (wa->outIov == nullptr || wa->outCount < 1) return kBadRequest;
  if (IsLzf(wa->compressionType) && !LzfOutputFits(wa->inLen, wa->outIov, wa->outCount)) {
    return kBadRequest;
  }
  return Compress(wa->compressionType, wa->inBuf, wa->inLen, wa->outIov, wa->outCount,
                  &wa->compressedLen, &wa->check, scratch);
}

int RunUncompress(CompressionWA* wa, bool verify, CompressionScratch* scratch) {
  if (BadType(wa->compressionType)) return kBadRequest;
  if (wa->inIov == nullptr || wa->inCount < 1) return kBadRequest;
  // The LZF decoder reads one or two pieces.
  if (IsLzf(wa->compressionType) && wa->inCount > 2) return kBadRequest;
  if (wa->outBuf == nullptr || wa->outSize < CompressChunkSize) return kBadRequest;
  if (verify) {
    uint32_t check = 0;
    size_t position = 0;
    for (int i = 0; i < wa->inCount; i++) {
      // The running position carries over from piece to piece, so pieces of 3 and 500 bytes fold
      // at positions 0 and 3 and give the value of one 503-byte run.
      check = FoldCheckValue(check, wa->inIov[i].iov_base, wa->inIov[i].iov_len, position);
      position += wa->inIov[i].iov_len;
    }
    if (check != wa->check) return AsyncCompressor::kBadCheck;
  }
  int r = Uncompress(wa->compressionType, wa->inIov, wa->inCount, wa->outBuf, wa->wanted, scratch);
  // Uncompress reports failure as a negative code, which is handed on without its sign: -52
  // becomes 52.
  return r < 0 ? -r : 0;
}

int RunCrypt(CompressionWA* wa, bool encrypt) {
  if (wa->key == nullptr) return kBadRequest;
  wa->outLen = 0;
  if (wa->inBuf != nullptr && wa->outBuf != nullptr) {
    if (wa->inLen > static_cast<uint32_t>(INT_MAX)) return kBadRequest;
    int in = static_cast<int>(wa->inLen);
    // Capping the output size only understates the room, while capping the input length would drop
    // data, so an oversized input is refused above.
    int out =
        wa->outSize > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(wa->outSize);
    const auto* src = static_cast<const uint8_t*>(wa->inBuf);
    auto* dst = static_cast<uint8_t*>(wa->outBuf);
    return encrypt ? Security::Encrypt(*wa->key, src, in, dst, out, &wa->outLen)
                   : Security::Decrypt(*wa->key, src, in, dst, out, &wa->outLen);
  }
  if (wa->inIov != nullptr && wa->outIov != nullptr) {
    return encrypt ? Security::EncryptIov(*wa->key, wa->inIov, wa->inCount, wa->outIov,
                                          wa->outCount, &wa->outLen)
                   : Security::DecryptIov(*wa->key, wa->inIov, wa->inCount, wa->outIov,
                                          wa->outCount, &wa->outLen);
  }
  return kBadRequest;
}

// Follows the same choice as RunCrypt, buffers before pieces. An incomplete pair counts as 0
// bytes, so it stays inline, where RunCrypt refuses it.
uint64_t CryptInputBytes(const CompressionWA& wa) {
  if (wa.inBuf != nullptr && wa.outBuf != nullptr) return wa.inLen;
  uint64_t n = 0;
  if (wa.inIov != nullptr && wa.outIov != nullptr) {
    for (int i = 0; i < wa.inCount; i++) n += wa.inIov[i].iov_len;
  }
  return n;
}

}  // namespace

bool AsyncCompressor::IsLarge(const CompressionWA& wa) {
  switch (wa.kind) {
    case CompressionWA::kCompress:
      return wa.inLen > kHandOffBytes;
    case CompressionWA::kUncompress:
    case CompressionWA::kVerifyUncompress:
      return wa.wanted > kHandOffBytes;
    case CompressionWA::kEncrypt:
    case CompressionWA::kDecrypt:
      return CryptInputBytes(wa) > kHandOffBytes;
    case CompressionWA::kCustom:
      return true;
  }
  return false;
}

int AsyncCompressor::Run(CompressionWA* wa, CompressionScratch* scratch) {
  if (scratch == nullptr) scratch = GetCompressionScratch();
  switch (wa->kind) {
    case CompressionWA::kCompress:
      return RunCompress(wa, scratch);
    case CompressionWA::kUncompress:
      return RunUncompress(wa, false, scratch);
    case CompressionWA::kVerifyUncompress:
      return RunUncompress(wa, true, scratch);
    case CompressionWA::kEncrypt:
      return RunCrypt(wa, true);
    case CompressionWA::kDecrypt:
      return RunCrypt(wa, false);
    case CompressionWA::kCustom:
      return wa->custom == nullptr ? kBadRequest : wa->custom(wa, scratch);
  }
  return kBadRequest;
}

AsyncCompressor::AsyncCompressor(int numWorkers) {
  mu_.Init();
  int n = numWorkers < 0 ? 0 : numWorkers > kMaxWorkers ? kMaxWorkers : numWorkers;
  // Testing n first keeps a service without workers from claiming the queues. The exchange lets
  // just one of several racing constructors win.
  if (n == 0 || g_QueuesOwned.exchange(true)) return;
  ownsQueues_ = true;
  for (int i = 0; i < n; i++) {
    Worker& w = workers_[i];
    w.owner = this;
    w.qid = GlobalDispatch::CpuQ_Compress0 + i;
    w.scratch.reset(new (std::nothrow) CompressionScratch);
    // Stopping at the first failure keeps the running workers at indices 0 to numWorkers_ - 1,
    // which the modulo in Submit relies on.
    if (w.scratch == nullptr) break;
    // Before the thread starts, so that no hand-off's wake-up is missed.
    g_Dispatch.SetWaker(w.qid, &Wake, &w);
    if (port::ThreadCreate(&w.thread, nullptr, &WorkerMain, &w) != 0) {
      g_Dispatch.SetWaker(w.qid, nullptr, nullptr);
      break;
    }
    numWorkers_++;
  }
  if (numWorkers_ == 0) {
    ownsQueues_ = false;
    g_QueuesOwned.store(false);
  }
}

AsyncCompressor::~AsyncCompressor() {
  {
    port::MutexLock l(&mu_);
    stopping_ = true;
    cv_.Broadcast();
  }
  for (int i = 0; i < numWorkers_; i++) {
    port::ThreadJoin(&workers_[i].thread, nullptr);
    // The hook outlives the thread, because a job that is still draining may hand work to this
    // queue.
    g_Dispatch.SetWaker(workers_[i].qid, nullptr, nullptr);
  }
  if (ownsQueues_) g_QueuesOwned.store(false);
  mu_.Destroy();
}

int AsyncCompressor::Submit(CompressionWA* wa) {
  if (wa == nullptr || wa->done == nullptr) return kBadRequest;
  int me = GlobalDispatch::GetMyQid();
  if (me < 0 || me >= GlobalDispatch::CpuQ_Max) me = GlobalDispatch::CpuQ_None;
  if (numWorkers_ > 0 && me != GlobalDispatch::CpuQ_None && IsLarge(*wa)) {
    // Adding 1 makes the first hand-off use worker 1 of 3, then 2, then 0. Relaxed order is
    // enough, as the count only spreads the load.
    uint32_t n = handOffs_[me].fetch_add(1, std::memory_order_relaxed) + 1;
    int q =
        GlobalDispatch::CpuQ_Compress0 + static_cast<int>(n % static_cast<uint32_t>(numWorkers_));
    // Counted before it is queued; otherwise a fast worker could lower the count first, and a
    // stopping worker could see 0 and leave with the request still queued.
    inflight_.fetch_add(1, std::memory_order_acq_rel);
    wa->item.Stamp(__FILE__, __LINE__);
    g_Dispatch.EnqueueWithSrc(q, &wa->srcQid, &RunHandedOff, wa, 0, this, &wa->item);
    return 0;
  }
  wa->srcQid = me;
  wa->status = Run(wa, nullptr);
  wa->done(wa->userData, wa->status);
  return 0;
}

void AsyncCompressor::RunHandedOff(void* arg, int32_t /*value*/) {
  auto* wa = static_cast<CompressionWA*>(arg);
  auto* self = static_cast<AsyncCompressor*>(GlobalDispatch::GetItemContext());
  Worker& w = self->workers_[GlobalDispatch::GetMyQid() - GlobalDispatch::CpuQ_Compress0];
  wa->status = Run(wa, w.scratch.get());
  // The request goes back to its owner with this call: nothing below may
  // touch it.
  g_Dispatch.Enqueue(wa->srcQid, wa->done, wa->userData, wa->status, wa, &wa->item);
  self->HandOffDone();
}

void AsyncCompressor::HandOffDone() {
  // The completion is queued (and its queue woken) before the count drops,
  // so a worker that sees no request in flight has been woken for every
  // completion queued back to it.
  if (inflight_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // Taking the mutex keeps this broadcast from falling between another worker's check of the
    // count and its wait.
    port::MutexLock l(&mu_);
    cv_.Broadcast();
  }
}

void AsyncCompressor::Wake(void* arg) {
  auto* w = static_cast<Worker*>(arg);
  port::MutexLock l(&w->owner->mu_);
  w->wakePending = true;
  // The workers share one condition variable, so a single signal could rouse one whose wakePending
  // is not set.
  w->owner->cv_.Broadcast();
}

void* AsyncCompressor::WorkerMain(void* arg) {
  auto* w = static_cast<Worker*>(arg);
  w->owner->Loop(w);
  return nullptr;
}

// The dispatcher's blocking loop, but with a way out: the queue's wake-up
// hook lands here, and the loop ends once the service stops and nothing
// handed off is still on its way.
void AsyncCompressor::Loop(Worker* w) {
  GlobalDispatch::SetMyQid(w->qid);
  for (;;) {
    // mu_ is not held here, since a job may enqueue to a worker queue and Wake takes the same
    // mutex.
    g_Dispatch.ProcessQueue(false);
    port::MutexLock l(&mu_);
    for (;;) {
      if (w->wakePending) {
        // Cleared before the queue is processed, so a wake-up that arrives during processing
        // brings another pass.
        w->wakePending = false;
        break;
      }
      if (stopping_ && inflight_.load(std::memory_order_acquire) == 0) {
        GlobalDispatch::SetMyQid(GlobalDispatch::CpuQ_None);
        return;
      }
      cv_.Wait(&mu_);
    }
  }
}

}  // namespace fs
}  // namespace vorn
