/*
 * Tests the service by comparing requests sent through Submit with direct calls to Compress,
 * Uncompress and Security, and by recording on which queue and thread jobs and completions run.
 * QueueThread makes a test thread act as a dispatch queue that can wait for completions, and
 * Request pairs a CompressionWA with a completion that notes what it saw. SubmitAndWait joins the
 * two for tests that send one request at a time. Because the worker queues belong to one service
 * per process, a test gets workers only once the service of the test before it is destroyed.
 */
#include "fs/common/async_compressor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "baseutils/src/cc/security.h"
#include "fs/common/compressor_testutil.h"
#include "fs/common/lzf.h"
#include "fs/common/port/mutex.h"
#include "fs/proto/block_checksum.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/dispatch.h"

namespace vorn {
namespace fs {
namespace {

using compressor_test::Bytes;
using compressor_test::Random;
using compressor_test::Text;

constexpr int kQ0 = GlobalDispatch::CpuQ_Compress0;
// The queues the test threads submit from.
constexpr int kTestQ = 5;
constexpr int kOtherQ = 6;

// Repeats one character over the whole key, so keys made from different letters are sure to differ
// and one can play the wrong key.
Key MakeKey(char fill) {
  Key k;
  k.set_key(std::string(kKeySizeInBytes, fill));
  return k;
}

// A dispatch queue whose wake-up hook lands in a flag, so the thread bound
// to it can wait for completions queued back to it. Declare it before the
// service: a worker may still be inside the hook after the completion it
// announced has run.
class QueueThread {
 public:
  // Binds the constructing thread unless told not to (see Bind).
  explicit QueueThread(int qid, bool bindHere = true) : qid_(qid) {
    mu_.Init();
    // The mutex has to be ready before this, because a worker may call the hook as soon as it is
    // set.
    g_Dispatch.SetWaker(qid_, &Wake, this);
    if (bindHere) Bind();
  }
  ~QueueThread() {
    // Unbinds the thread only if it still carries this queue's id. An object made with bindHere
    // false and destroyed on another queue's thread leaves that thread's binding alone.
    if (GlobalDispatch::GetMyQid() == qid_) GlobalDispatch::SetMyQid(GlobalDispatch::CpuQ_None);
    // The hook goes before the mutex, which Wake would otherwise lock after its destruction.
    g_Dispatch.SetWaker(qid_, nullptr, nullptr);
    mu_.Destroy();
  }
  // Changes only the calling thread's queue id; the wake-up hook has been in place since
  // construction, whichever thread made the object.
  void Bind() { GlobalDispatch::SetMyQid(qid_); }
  QueueThread(const QueueThread&) = delete;
  QueueThread& operator=(const QueueThread&) = delete;

  // Processes the queue until done() holds; false when it still does not
  // after a generous bound (a lost completion).
  bool RunUntil(const std::function<bool()>& done) {
    // 3000 waits of at most 20 ms limit the idle time to about 60 seconds.
    for (int i = 0; i < 3000; i++) {
      g_Dispatch.ProcessQueue(false);
      // Tested after the queue is processed and before any wait, so a request that completed
      // inline returns in the first round without sleeping.
      if (done()) return true;
      port::MutexLock l(&mu_);
      // A wake-up that lands between ProcessQueue and the lock has already set the flag, so the
      // wait is skipped and the next round picks up the new item.
      if (!woken_) cv_.TimedWaitMs(&mu_, 20);
      woken_ = false;
    }
    return false;
  }

 private:
  // Runs on the thread that queued the item, so it only raises the flag and leaves the processing
  // to the bound thread. One signal is enough, as a single thread waits on each object.
  static void Wake(void* arg) {
    auto* self = static_cast<QueueThread*>(arg);
    port::MutexLock l(&self->mu_);
    self->woken_ = true;
    self->cv_.Signal();
  }

  int qid_;
  port::Mutex mu_;
  port::CondVar cv_;
  bool woken_ = false;
};

// A request and what its completion saw.
struct Request {
  CompressionWA wa;
  int calls = 0;
  // Status and queue start at -1 so that a completion that never ran cannot pass for status 0 or
  // queue 0.
  int status = -1;
  int doneQid = -1;
  std::thread::id doneThread;
  void* doneContext = nullptr;
  // Where a custom job ran.
  std::atomic<int> ranOn{-1};
  // Whatever the test hangs on the request.
  void* owner = nullptr;

  // Pointing userData back at the Request lets the completion and the custom functions find it.
  // The stored address also means a Request must stay where it was built, hence the arrays and
  // unique_ptrs in the tests.
  Request() {
    wa.done = &OnDone;
    wa.userData = this;
  }
  static void OnDone(void* arg, int32_t status) {
    auto* r = static_cast<Request*>(arg);
    // Counted, not just flagged, so that a completion delivered twice shows up.
    r->calls++;
    r->status = status;
    r->doneQid = GlobalDispatch::GetMyQid();
    // These fields are plain because the completion runs on the submitting thread; a test that
    // submits from a worker reads them after the workers are joined.
    r->doneThread = std::this_thread::get_id();
    r->doneContext = GlobalDispatch::GetItemContext();
  }
};

// Answers 7 so that a custom job's own status can be told from the 0 of success and the -1 of a
// request never completed.
int RecordQueue(CompressionWA* wa, CompressionScratch* /*scratch*/) {
  // Written on whichever thread runs the job and read by the test thread, which is why ranOn is
  // atomic.
  static_cast<Request*>(wa->userData)->ranOn = GlobalDispatch::GetMyQid();
  return 7;
}

// Output pieces over one buffer: a short first piece so that results run
// across a piece boundary.
struct Pieces {
  // A total of 65536 gives pieces of 1000 and 64536 bytes. The total must be at least as large as
  // the first piece, or the second length would wrap. The fixed fill makes two unused buffers
  // equal, so comparing whole buffers also shows bytes written beyond the result.
  explicit Pieces(size_t total, size_t first = 1000) : buf(total, 0xa5) {
    v[0] = {buf.data(), first};
    v[1] = {buf.data() + first, total - first};
  }
  Bytes buf;
  // These point into buf, so a copy of the struct would still describe the bytes of the original.
  struct iovec v[2];
};

// Submits from the test queue and waits for the completion; whether it ran
// inline (during Submit) goes to *inline_.
void SubmitAndWait(AsyncCompressor* svc, QueueThread* qt, Request* r, bool* inline_ = nullptr) {
  ASSERT_EQ(svc->Submit(&r->wa), 0);
  // A handed-off completion cannot run before this thread processes its queue, so a count of 1 at
  // this point proves that the request ran inside Submit.
  if (inline_ != nullptr) *inline_ = r->calls == 1;
  ASSERT_TRUE(qt->RunUntil([r] { return r->calls > 0; }));
  // The wait ends at one call or more; this is what rejects a second one.
  EXPECT_EQ(r->calls, 1);
  EXPECT_EQ(r->doneQid, kTestQ);
  EXPECT_EQ(r->doneThread, std::this_thread::get_id());
}

// Compresses each input twice, directly into want and through the service into got, and expects
// the same status, length, check value and bytes. The sizes 16384 and 16385 sit on either side of
// the hand-off threshold.
TEST(AsyncCompressorTest, CompressMatchesTheSynchronousCall) {
  struct Case {
    uint32_t type;
    Bytes in;
    bool handedOff;
  } cases[] = {
      {CompressionType::Lzf, Text(8192, 1), false},
      {CompressionType::Default, Text(8192, 2), false},
      {CompressionType::Lz4, Text(8192, 3), false},
      {CompressionType::Zlib, Text(8192, 4), false},
      {CompressionType::Lzf, Random(8192, 5), false},   // too big: -7
      {CompressionType::Zlib, Random(8192, 6), false},  // too big: -7
      {CompressionType::Lzf, Text(16384, 7), false},    // the largest kept inline
      {CompressionType::Lzf, Text(16385, 8), true},
      {CompressionType::Lzf, Text(40000, 9), true},
      {CompressionType::Lz4, Text(30000, 10), true},
      {CompressionType::Lz4, Random(30000, 11), true},  // too big: -7
      {CompressionType::Zlib, Bytes(20000, 0), true},
  };
  QueueThread qt(kTestQ);
  AsyncCompressor svc(3);
  // The handedOff column holds only with workers running; without them the large cases would run
  // inline.
  ASSERT_EQ(svc.NumWorkers(), 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " size " << c.in.size());
    auto in_len = static_cast<uint32_t>(c.in.size());
    Pieces want(65536);
    uint16_t wantLen = 0;
    uint32_t wantCheck = 0;
    int wantRc = Compress(c.type, c.in.data(), in_len, want.v, 2, &wantLen, &wantCheck);

    Pieces got(65536);
    Request r;
    r.wa.kind = CompressionWA::kCompress;
    r.wa.compressionType = c.type;
    r.wa.inBuf = c.in.data();
    r.wa.inLen = in_len;
    r.wa.outIov = got.v;
    r.wa.outCount = 2;
    bool ranInline = false;
    SubmitAndWait(&svc, &qt, &r, &ranInline);
    EXPECT_EQ(ranInline, !c.handedOff);
    EXPECT_EQ(r.status, wantRc);
    EXPECT_EQ(r.wa.status, wantRc);
    // The length and check value are results only when the status is 0, so they are left out for
    // inputs that fail with -7.
    if (wantRc == 0) {
      EXPECT_EQ(r.wa.compressedLen, wantLen);
      EXPECT_EQ(r.wa.check, wantCheck);
    }
    // Compared after failures too, so whatever a failed compression leaves in the output must also
    // be the same on both routes.
    EXPECT_EQ(got.buf, want.buf);
  }
}

// A compressed chunk of 8192 bytes, and the block it came from.
struct Chunk {
  // Compresses one generated block into a single piece and trims the buffer to the length
  // reported. The initializer that sets check to 0 runs before this body, so the value stored by
  // Compress stays.
  Chunk(uint32_t type, uint32_t seed) : plain(Text(CompressChunkSize, seed)) {
    Bytes out(CompressChunkSize);
    struct iovec v = {out.data(), out.size()};
    uint16_t len = 0;
    int rc = Compress(type, plain.data(), CompressChunkSize, &v, 1, &len, &check);
    // EXPECT is used because the return inside a failing ASSERT does not compile in a constructor.
    EXPECT_EQ(rc, 0);
    out.resize(len);
    bytes = out;
  }
  Bytes plain;
  Bytes bytes;
  uint32_t check = 0;
};

// Settles the expected status with a direct Uncompress call, then sends the same pieces through
// the service both with and without verification. Each run must give that status and the same
// output bytes, for whole, split and damaged chunks.
TEST(AsyncCompressorTest, UncompressMatchesTheSynchronousCall) {
  struct Case {
    uint32_t type;
    size_t split;     // length of the first piece; 0: one piece
    int corruptAt;    // byte to flip; -1: none
    uint32_t wanted;  // above 16,384 the request goes to a worker
    int status;
  } cases[] = {
      {CompressionType::Lzf, 0, -1, 8192, 0},      // one piece
      {CompressionType::Lzf, 100, -1, 8192, 0},    // two pieces
      {CompressionType::Default, 0, -1, 4000, 0},  // part of the chunk
      {CompressionType::Lz4, 0, -1, 8192, 0},      // one piece
      {CompressionType::Lz4, 300, -1, 8192, 0},    // gathered
      {CompressionType::Zlib, 200, -1, 8192, 0},   // gathered
      {CompressionType::Lz4, 0, 0, 8192, 52},      // damaged block
      {CompressionType::Zlib, 0, 10, 8192, 3},     // damaged stream
      {CompressionType::Lzf, 0, -1, 8193, 52},     // shorter than wanted
      // No chunk decodes to more than 8192 bytes; handed off all the same.
      {CompressionType::Lz4, 0, -1, 16385, 52},
      {CompressionType::Zlib, 0, -1, 16385, 52},
  };
  QueueThread qt(kTestQ);
  AsyncCompressor svc(3);
  uint32_t seed = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " split " << c.split << " corrupt "
                                    << c.corruptAt << " wanted " << c.wanted);
    Chunk chunk(c.type, seed++);
    // Damages the chunk before the direct call as well, so both routes decode the same bytes.
    if (c.corruptAt >= 0) chunk.bytes[c.corruptAt] ^= 0xff;
    struct iovec in[2];
    int nin = 1;
    in[0] = {chunk.bytes.data(), chunk.bytes.size()};
    if (c.split > 0) {
      // A split of 100 leaves a first piece of 100 bytes and puts the rest in the second, which
      // starts where the first ends.
      in[0].iov_len = c.split;
      in[1] = {chunk.bytes.data() + c.split, chunk.bytes.size() - c.split};
      nin = 2;
    }
    // Twice the chunk size and filled with a pattern, so that writes past the decoded chunk would
    // show in the comparison with got.
    Bytes want(2 * CompressChunkSize, 0x5a);
    int r = Uncompress(c.type, in, nin, want.data(), c.wanted);
    ASSERT_EQ(r < 0 ? -r : 0, c.status) << "the table disagrees with Uncompress";

    for (auto kind : {CompressionWA::kUncompress, CompressionWA::kVerifyUncompress}) {
      Bytes got(2 * CompressChunkSize, 0x5a);
      Request req;
      req.wa.kind = kind;
      req.wa.compressionType = c.type;
      req.wa.inIov = in;
      req.wa.inCount = nin;
      req.wa.outBuf = got.data();
      req.wa.outSize = static_cast<uint32_t>(got.size());
      req.wa.wanted = c.wanted;
      // The check value of the bytes as they are now, damage included.
      req.wa.check = BlockChecksum(chunk.bytes.data(), 0, chunk.bytes.size());
      bool ranInline = false;
      SubmitAndWait(&svc, &qt, &req, &ranInline);
      // The route follows the decoded length asked for; the compressed size of the chunk plays no
      // part.
      EXPECT_EQ(ranInline, c.wanted <= AsyncCompressor::kHandOffBytes);
      EXPECT_EQ(req.status, c.status);
      EXPECT_EQ(got, want);
    }
    if (c.status == 0) {
      // A request for 4000 bytes is compared over 4000; beyond that the output is not promised.
      EXPECT_EQ(0, memcmp(want.data(), chunk.plain.data(), c.wanted < 8192 ? c.wanted : 8192));
    }
  }
}

// Sends intact chunks with a wrong check value and expects 52 with no byte written, since the
// check is compared before decoding starts. The same chunk with the right value must then behave
// like a direct Uncompress.
TEST(AsyncCompressorTest, VerifyFailureGives52AndLeavesTheOutputUntouched) {
  QueueThread qt(kTestQ);
  AsyncCompressor svc(3);
  struct Case {
    uint32_t type;
    uint32_t wanted;
  } cases[] = {{CompressionType::Lzf, 8192},
               {CompressionType::Lz4, 8192},
               {CompressionType::Zlib, 8192},
               {CompressionType::Lz4, 16385}};
  uint32_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " wanted " << c.wanted);
    Chunk chunk(c.type, seed++);
    // The check value from Compress has to equal the checksum of the chunk as one run from
    // position 0, which is what the service folds from the pieces.
    ASSERT_EQ(chunk.check, BlockChecksum(chunk.bytes.data(), 0, chunk.bytes.size()));
    // Split unevenly, so that the check value must follow positions
    // across the pieces.
    struct iovec in[2] = {{chunk.bytes.data(), 3},
                          {chunk.bytes.data() + 3, chunk.bytes.size() - 3}};
    // Flips bit 0, bit 8 and bit 31 in turn, so a comparison of only the low byte or the low half
    // would be caught.
    for (uint32_t flip : {1u, 0x100u, 0x80000000u}) {
      Bytes out(CompressChunkSize, 0x5a);
      Request r;
      r.wa.kind = CompressionWA::kVerifyUncompress;
      r.wa.compressionType = c.type;
      r.wa.inIov = in;
      r.wa.inCount = 2;
      r.wa.outBuf = out.data();
      r.wa.outSize = CompressChunkSize;
      r.wa.wanted = c.wanted;
      r.wa.check = chunk.check ^ flip;
      SubmitAndWait(&svc, &qt, &r);
      EXPECT_EQ(r.status, AsyncCompressor::kBadCheck);
      EXPECT_EQ(out, Bytes(CompressChunkSize, 0x5a));
    }
    // With the right check value the request is a plain decompression.
    Bytes want(CompressChunkSize, 0x5a);
    // With wanted at 16385 this call fails, and the service must report the same code with the
    // sign removed.
    int rc = Uncompress(c.type, in, 2, want.data(), c.wanted);
    Bytes out(CompressChunkSize, 0x5a);
    Request r;
    r.wa.kind = CompressionWA::kVerifyUncompress;
    r.wa.compressionType = c.type;
    r.wa.inIov = in;
    r.wa.inCount = 2;
    r.wa.outBuf = out.data();
    r.wa.outSize = CompressChunkSize;
    r.wa.wanted = c.wanted;
    r.wa.check = chunk.check;
    SubmitAndWait(&svc, &qt, &r);
    EXPECT_EQ(r.status, rc < 0 ? -rc : 0);
    EXPECT_EQ(out, want);
    // Only a request for exactly one chunk is expected to succeed and give back the whole block.
    if (c.wanted == CompressChunkSize) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(out, chunk.plain);
    }
  }
}

// Submits seven custom jobs from one queue and checks which worker queue ran each. Custom jobs are
// handed off whatever their size, so no buffers are needed.
TEST(AsyncCompressorTest, HandOffsTakeTheWorkerQueuesInTurn) {
  struct Case {
    // A count above kMaxWorkers is cut to it, so asking for 5 or 1000 gives 3.
    int asked, workers;
  } cases[] = {{1, 1}, {2, 2}, {3, 3}, {5, 3}, {1000, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "asked for " << c.asked);
    QueueThread qt(kTestQ);
    // A new service per round starts its hand-off counters at 0. It is destroyed before qt, which
    // gives the worker queues back for the next round and keeps the hook valid until the workers
    // are gone.
    AsyncCompressor svc(c.asked);
    ASSERT_EQ(svc.NumWorkers(), c.workers);
    constexpr int kJobs = 7;
    Request r[kJobs];
    for (int k = 0; k < kJobs; k++) {
      r[k].wa.kind = CompressionWA::kCustom;
      r[k].wa.custom = &RecordQueue;
      ASSERT_EQ(svc.Submit(&r[k].wa), 0);
      // Queued back, so not before this thread processes its queue.
      EXPECT_EQ(r[k].calls, 0);
    }
    ASSERT_TRUE(qt.RunUntil([&] {
      for (auto& x : r)
        if (x.calls == 0) return false;
      return true;
    }));
    // With three workers the seven jobs run on offsets 1, 2, 0, 1, 2, 0, 1 from kQ0; with one
    // worker the offset stays 0.
    for (int k = 0; k < kJobs; k++) {
      // The k-th hand-off is the (k+1)-th of this queue.
      EXPECT_EQ(r[k].ranOn, kQ0 + (k + 1) % c.workers) << "job " << k;
      EXPECT_EQ(r[k].calls, 1);
      EXPECT_EQ(r[k].status, 7);
      EXPECT_EQ(r[k].wa.srcQid, kTestQ);
      EXPECT_EQ(r[k].doneQid, kTestQ);
      EXPECT_EQ(r[k].doneThread, std::this_thread::get_id());
      // A completion that was queued back carries its request as the item context.
      EXPECT_EQ(r[k].doneContext, &r[k].wa);
    }
  }
}

// Two hand-offs from one queue, two from another and a third from the first show that the turn is
// kept per submitting queue.
TEST(AsyncCompressorTest, EachSubmittingQueueCountsItsOwnHandOffs) {
  QueueThread qt(kTestQ);
  // Built here but bound later by the other thread, so that the hook outlives both that thread and
  // the service.
  QueueThread mine(kOtherQ, false);
  AsyncCompressor svc(3);
  auto custom = [](Request* r) {
    r->wa.kind = CompressionWA::kCustom;
    r->wa.custom = &RecordQueue;
  };
  Request a[3], b[2];
  for (auto& x : a) custom(&x);
  for (auto& x : b) custom(&x);
  ASSERT_EQ(svc.Submit(&a[0].wa), 0);
  ASSERT_EQ(svc.Submit(&a[1].wa), 0);
  std::thread other([&] {
    mine.Bind();
    for (auto& x : b) ASSERT_EQ(svc.Submit(&x.wa), 0);
    // The completions come back to kOtherQ, so this thread has to process them itself before it
    // ends.
    EXPECT_TRUE(mine.RunUntil([&] { return b[0].calls == 1 && b[1].calls == 1; }));
  });
  // Joining here fixes the order: both hand-offs of the other queue come before the third one of
  // this queue.
  other.join();
  ASSERT_EQ(svc.Submit(&a[2].wa), 0);
  ASSERT_TRUE(qt.RunUntil([&] { return a[0].calls && a[1].calls && a[2].calls; }));
  // With one shared counter the order a0, a1, b0, b1, a2 would give offsets 1, 2, 0, 1, 2.
  // Separate counters give 1, 2 and 0 for a, and 1 and 2 for b.
  EXPECT_EQ(a[0].ranOn, kQ0 + 1);
  EXPECT_EQ(a[1].ranOn, kQ0 + 2);
  EXPECT_EQ(a[2].ranOn, kQ0 + 0);
  EXPECT_EQ(b[0].ranOn, kQ0 + 1);
  EXPECT_EQ(b[1].ranOn, kQ0 + 2);
  for (auto& x : b) EXPECT_EQ(x.doneQid, kOtherQ);
}

// Checks the size rule twice for each kind of request: through IsLarge, and through the route
// Submit really takes. Pairs of rows lie at 16384 and 16385 bytes, the last small size and the
// first large one.
TEST(AsyncCompressorTest, SizeDecidesWhereARequestRuns) {
  Bytes big = Text(70000, 50);
  Bytes sink(70000 + kEncryptionOverHeadBytes);
  Key key = MakeKey('k');
  // The pieces add up to 16385, one byte over the threshold, although neither is large by itself.
  struct iovec two[2] = {{big.data(), 8192}, {big.data() + 8192, 8193}};
  struct iovec outv[1] = {{sink.data(), sink.size()}};
  struct Case {
    const char* name;
    std::function<void(CompressionWA*)> fill;
    bool large;
  } cases[] = {
      {"compress 16384",
       [&](CompressionWA* w) {
         w->kind = CompressionWA::kCompress;
         w->inBuf = big.data();
         w->inLen = 16384;
         w->outIov = outv;
         w->outCount = 1;
       },
       false},
      {"compress 16385",
       [&](CompressionWA* w) {
         w->kind = CompressionWA::kCompress;
         w->inBuf = big.data();
         w->inLen = 16385;
         w->outIov = outv;
         w->outCount = 1;
       },
       true},
      {"encrypt buffer 16384",
       [&](CompressionWA* w) {
         w->kind = CompressionWA::kEncrypt;
         w->key = &key;
         w->inBuf = big.data();
         w->inLen = 16384;
         w->outBuf = sink.data();
         w->outSize = static_cast<uint32_t>(sink.size());
       },
       false},
      {"encrypt buffer 16385",
       [&](CompressionWA* w) {
         w->kind = CompressionWA::kEncrypt;
         w->key = &key;
         w->inBuf = big.data();
         w->inLen = 16385;
         w->outBuf = sink.data();
         w->outSize = static_cast<uint32_t>(sink.size());
       },
       true},
      {"encrypt pieces 8192 + 8193",
       [&](CompressionWA* w) {
         w->kind = CompressionWA::kEncrypt;
         w->key = &key;
         w->inIov = two;
         w->inCount = 2;
         w->outIov = outv;
         w->outCount = 1;
       },
       true},
      {"encrypt pieces 8192",
       [&](CompressionWA* w) {
         w->kind = CompressionWA::kEncrypt;
         w->key = &key;
         w->inIov = two;
         // With a count of 1 only the first 8192 bytes belong to the request, so it stays small.
         w->inCount = 1;
         w->outIov = outv;
         w->outCount = 1;
       },
       false},
      {"decrypt input 16385",
       [&](CompressionWA* w) {
         w->kind = CompressionWA::kDecrypt;
         w->key = &key;
         w->inBuf = big.data();
         w->inLen = 16385;
         w->outBuf = sink.data();
         w->outSize = static_cast<uint32_t>(sink.size());
       },
       true},
      {"uncompress wanted 16384",
       [&](CompressionWA* w) {
         w->kind = CompressionWA::kUncompress;
         w->inIov = two;
         w->inCount = 1;
         w->outBuf = sink.data();
         w->outSize = static_cast<uint32_t>(sink.size());
         // The input piece holds only 8192 bytes; it is wanted that decides, and 16384 is still
         // small.
         w->wanted = 16384;
       },
       false},
      {"verify wanted 16385",
       [&](CompressionWA* w) {
         w->kind = CompressionWA::kVerifyUncompress;
         w->inIov = two;
         w->inCount = 1;
         w->outBuf = sink.data();
         w->outSize = static_cast<uint32_t>(sink.size());
         w->wanted = 16385;
       },
       true},
      {"custom",
       [&](CompressionWA* w) {
         w->kind = CompressionWA::kCustom;
         w->custom = &RecordQueue;
       },
       true},
  };
  QueueThread qt(kTestQ);
  AsyncCompressor svc(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    c.fill(&r.wa);
    EXPECT_EQ(AsyncCompressor::IsLarge(r.wa), c.large);
    bool ranInline = false;
    // The status is not looked at, because the decrypt and decompression rows feed in plain text
    // that was never encrypted or compressed. Only the route matters here.
    SubmitAndWait(&svc, &qt, &r, &ranInline);
    EXPECT_EQ(ranInline, !c.large);
  }
}

// Submits a large compression and a custom job from a thread without a queue. Both would go to a
// worker from a queue's thread, yet here they must be complete when Submit returns.
TEST(AsyncCompressorTest, PlainThreadRunsEverythingAtOnce) {
  AsyncCompressor svc(3);
  // The test rests on this thread being unbound, which holds after earlier tests because
  // QueueThread resets the id when it is destroyed.
  ASSERT_EQ(GlobalDispatch::GetMyQid(), GlobalDispatch::CpuQ_None);
  Bytes in = Text(40000, 60);
  Pieces out(65536);
  Request big;
  big.wa.kind = CompressionWA::kCompress;
  big.wa.inBuf = in.data();
  big.wa.inLen = static_cast<uint32_t>(in.size());
  big.wa.outIov = out.v;
  big.wa.outCount = 2;
  Request job;
  job.wa.kind = CompressionWA::kCustom;
  job.wa.custom = &RecordQueue;
  for (Request* r : {&big, &job}) {
    ASSERT_EQ(svc.Submit(&r->wa), 0);
    EXPECT_EQ(r->calls, 1);
    EXPECT_EQ(r->doneThread, std::this_thread::get_id());
    EXPECT_EQ(r->wa.srcQid, GlobalDispatch::CpuQ_None);
  }
  EXPECT_EQ(big.status, 0);
  EXPECT_EQ(job.ranOn, GlobalDispatch::CpuQ_None);
}

// Here the thread does have a queue and the jobs are large, so the missing workers alone keep them
// inline. A negative count is treated as 0.
TEST(AsyncCompressorTest, WithoutWorkersEverythingRunsAtOnce) {
  for (int asked : {0, -1}) {
    SCOPED_TRACE(testing::Message() << "asked for " << asked);
    QueueThread qt(kTestQ);
    AsyncCompressor svc(asked);
    EXPECT_EQ(svc.NumWorkers(), 0);
    Bytes in = Text(40000, 61);
    Pieces out(65536);
    Request big;
    big.wa.kind = CompressionWA::kCompress;
    big.wa.compressionType = CompressionType::Lz4;
    big.wa.inBuf = in.data();
    big.wa.inLen = static_cast<uint32_t>(in.size());
    big.wa.outIov = out.v;
    big.wa.outCount = 2;
    Request job;
    job.wa.kind = CompressionWA::kCustom;
    job.wa.custom = &RecordQueue;
    for (Request* r : {&big, &job}) {
      ASSERT_EQ(svc.Submit(&r->wa), 0);
      EXPECT_EQ(r->calls, 1);
      EXPECT_EQ(r->doneQid, kTestQ);
    }
    EXPECT_EQ(big.status, 0);
    EXPECT_EQ(job.ranOn, kTestQ);
  }
}

// Three services show how the claim on the worker queues moves: the first takes it, the second
// goes without while the first lives, and the third gets it after the first is gone.
TEST(AsyncCompressorTest, OnlyOneServiceOwnsTheWorkerQueues) {
  auto first = std::make_unique<AsyncCompressor>(2);
  EXPECT_EQ(first->NumWorkers(), 2);
  {
    AsyncCompressor second(3);
    EXPECT_EQ(second.NumWorkers(), 0);
    Request job;
    job.wa.kind = CompressionWA::kCustom;
    job.wa.custom = &RecordQueue;
    // It may follow the service here, because a service without workers queues nothing back and so
    // never calls the hook.
    QueueThread qt(kTestQ);
    ASSERT_EQ(second.Submit(&job.wa), 0);
    EXPECT_EQ(job.calls, 1);
    EXPECT_EQ(job.ranOn, kTestQ);
  }
  // The second service never held the claim, so its end did not release it; destroying the first
  // does, and a full set of workers can start again.
  first.reset();
  AsyncCompressor third(3);
  EXPECT_EQ(third.NumWorkers(), 3);
}

// Encrypts and decrypts through the service in both forms, whole buffers and pieces. The 1000-byte
// cases run inline and the 70000-byte ones on a worker.
TEST(AsyncCompressorTest, EncryptionRoundTripsThroughTheService) {
  QueueThread qt(kTestQ);
  AsyncCompressor svc(3);
  Key key = MakeKey('a');
  Key wrong = MakeKey('b');
  struct Case {
    size_t size;
    bool pieces;
  } cases[] = {{1000, false}, {1000, true}, {70000, false}, {70000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << (c.pieces ? " in pieces" : " in a buffer"));
    Bytes plain = Random(c.size, static_cast<uint32_t>(c.size));
    // The blob is longer than the plain text by a fixed overhead, and the decrypting side needs
    // all of it.
    Bytes blob(c.size + kEncryptionOverHeadBytes, 0);
    // Unequal pieces on both sides.
    size_t a = c.size / 3, b = c.size / 2;
    struct iovec pin[3] = {
        {plain.data(), a}, {plain.data() + a, b - a}, {plain.data() + b, c.size - b}};
    size_t cut = 17;
    struct iovec bv[2] = {{blob.data(), cut}, {blob.data() + cut, blob.size() - cut}};

    // Fills in only the form the case asks for and leaves the other pointers null, so RunCrypt
    // takes the matching branch. The Request is returned by pointer because it holds its own
    // address and cannot be moved.
    auto crypt = [&](CompressionWA::Kind kind, const Key* k, const Bytes& src, Bytes* dst,
                     const struct iovec* inv, int nin, const struct iovec* outv, int nout) {
      auto r = std::make_unique<Request>();
      r->wa.kind = kind;
      r->wa.key = k;
      if (c.pieces) {
        r->wa.inIov = inv;
        r->wa.inCount = nin;
        r->wa.outIov = outv;
        r->wa.outCount = nout;
      } else {
        r->wa.inBuf = src.data();
        r->wa.inLen = static_cast<uint32_t>(src.size());
        r->wa.outBuf = dst->data();
        r->wa.outSize = static_cast<uint32_t>(dst->size());
      }
      SubmitAndWait(&svc, &qt, r.get());
      return r;
    };

    auto enc = crypt(CompressionWA::kEncrypt, &key, plain, &blob, pin, 3, bv, 2);
    ASSERT_EQ(enc->status, 0);
    EXPECT_EQ(enc->wa.outLen, static_cast<int>(blob.size()));
    // An ordinary blob: the direct call opens it.
    Bytes direct(c.size);
    int n = 0;
    // Opening the blob with Security directly shows that the service, even when writing in pieces,
    // produces the same format.
    ASSERT_EQ(Security::Decrypt(key, blob.data(), static_cast<int>(blob.size()), direct.data(),
                                static_cast<int>(direct.size()), &n),
              0);
    EXPECT_EQ(direct, plain);

    // The same blob is opened with the right key and then with another one, which must be refused.
    for (const Key* k : {&key, &wrong}) {
      Bytes back(c.size, 0x5a);
      size_t half = c.size / 2;
      struct iovec backv[2] = {{back.data(), half}, {back.data() + half, c.size - half}};
      auto dec = crypt(CompressionWA::kDecrypt, k, blob, &back, bv, 2, backv, 2);
      if (k == &key) {
        EXPECT_EQ(dec->status, 0);
        EXPECT_EQ(dec->wa.outLen, static_cast<int>(c.size));
        EXPECT_EQ(back, plain);
      } else {
        EXPECT_EQ(dec->status, kSecInvalid);
        // No plaintext is left behind: bytes are untouched or zeroed.
        for (uint8_t x : back) ASSERT_TRUE(x == 0x5a || x == 0);
      }
    }
  }
}

// Each row starts from a well-formed request and breaks it in one way, and the completion must
// still arrive, with status 22. A refused request is answered like any other.
TEST(AsyncCompressorTest, MalformedRequestsComplete22) {
  Bytes in = Text(40000, 70);
  Bytes out(65536, 0);
  Key key = MakeKey('k');
  struct iovec outv[2] = {{out.data(), 1000}, {out.data() + 1000, out.size() - 1000}};
  // The first two pieces hold only 200 bytes together, so the encoder's limit is reached in the
  // third, one more than LZF output may use.
  struct iovec tiny[3] = {{out.data(), 100}, {out.data() + 100, 100}, {out.data() + 200, 8192}};
  struct iovec inv[3] = {{in.data(), 100}, {in.data() + 100, 100}, {in.data() + 200, 100}};
  auto compress = [&](CompressionWA* w, uint32_t len) {
    w->kind = CompressionWA::kCompress;
    w->inBuf = in.data();
    w->inLen = len;
    w->outIov = outv;
    w->outCount = 2;
  };
  auto uncompress = [&](CompressionWA* w, uint32_t wanted) {
    w->kind = CompressionWA::kUncompress;
    w->inIov = inv;
    w->inCount = 1;
    w->outBuf = out.data();
    w->outSize = static_cast<uint32_t>(out.size());
    w->wanted = wanted;
  };
  auto encrypt = [&](CompressionWA* w, uint32_t len) {
    w->kind = CompressionWA::kEncrypt;
    w->key = &key;
    w->inBuf = in.data();
    w->inLen = len;
    w->outBuf = out.data();
    w->outSize = static_cast<uint32_t>(out.size());
  };
  struct Case {
    const char* name;
    std::function<void(CompressionWA*, uint32_t)> fill;
  } cases[] = {
      {"compress type 4",
       [&](CompressionWA* w, uint32_t n) {
         compress(w, n);
         w->compressionType = 4;
       }},
      {"compress type 256 (low bits say default)",
       [&](CompressionWA* w, uint32_t n) {
         compress(w, n);
         // 256 has a zero low byte, so this row passes only if the type is compared as a full
         // number.
         w->compressionType = 256;
       }},
      {"compress without output pieces",
       [&](CompressionWA* w, uint32_t n) {
         compress(w, n);
         w->outIov = nullptr;
       }},
      {"compress with no output piece",
       [&](CompressionWA* w, uint32_t n) {
         compress(w, n);
         w->outCount = 0;
       }},
      {"compress without input",
       [&](CompressionWA* w, uint32_t n) {
         compress(w, n);
         // A null input is refused because its length is not 0; an empty input may be null.
         w->inBuf = nullptr;
       }},
      {"lzf output whose limit lies in a third piece",
       [&](CompressionWA* w, uint32_t n) {
         compress(w, n);
         w->outIov = tiny;
         w->outCount = 3;
       }},
      {"uncompress type 9",
       [&](CompressionWA* w, uint32_t n) {
         uncompress(w, n);
         w->compressionType = 9;
       }},
      {"uncompress without pieces",
       [&](CompressionWA* w, uint32_t n) {
         uncompress(w, n);
         w->inIov = nullptr;
       }},
      {"uncompress with no piece",
       [&](CompressionWA* w, uint32_t n) {
         uncompress(w, n);
         w->inCount = 0;
       }},
      {"lzf uncompress of three pieces",
       [&](CompressionWA* w, uint32_t n) {
         uncompress(w, n);
         // The type is left at the default of CompressionWA, which is Lzf, so the limit of two
         // input pieces applies.
         w->inCount = 3;
       }},
      {"uncompress into less than a chunk",
       [&](CompressionWA* w, uint32_t n) {
         uncompress(w, n);
         // One byte short of a chunk is refused for both sizes, however little output is wanted.
         w->outSize = CompressChunkSize - 1;
       }},
      {"verify without output",
       [&](CompressionWA* w, uint32_t n) {
         uncompress(w, n);
         w->kind = CompressionWA::kVerifyUncompress;
         // The missing output is found before the check value is compared, so the status is 22 and
         // not 52.
         w->outBuf = nullptr;
       }},
      {"encrypt without key",
       [&](CompressionWA* w, uint32_t n) {
         encrypt(w, n);
         w->key = nullptr;
       }},
      {"encrypt a buffer into pieces",
       [&](CompressionWA* w, uint32_t n) {
         encrypt(w, n);
         // An input buffer with output pieces completes neither pair. It therefore counts as 0
         // bytes and is refused inline, even at 20000.
         w->outBuf = nullptr;
         w->outIov = outv;
         w->outCount = 2;
       }},
      {"decrypt pieces into nothing",
       [&](CompressionWA* w, uint32_t n) {
         encrypt(w, n);
         w->kind = CompressionWA::kDecrypt;
         w->inBuf = nullptr;
         w->outBuf = nullptr;
         w->inIov = inv;
         w->inCount = 3;
       }},
      {"custom without function",
       [&](CompressionWA* w, uint32_t) { w->kind = CompressionWA::kCustom; }},
      {"unknown kind",
       [&](CompressionWA* w, uint32_t) { w->kind = static_cast<CompressionWA::Kind>(9); }},
  };
  QueueThread qt(kTestQ);
  AsyncCompressor svc(3);
  for (const Case& c : cases) {
    // Where the size decides the route, 8192 is refused inline and 20000 on a worker, so both
    // paths have to answer.
    for (uint32_t size : {8192u, 20000u}) {
      SCOPED_TRACE(testing::Message() << c.name << ", size " << size);
      Request r;
      c.fill(&r.wa, size);
      SubmitAndWait(&svc, &qt, &r);
      EXPECT_EQ(r.status, AsyncCompressor::kBadRequest);
    }
  }
  // Requests that cannot even be answered are refused outright.
  EXPECT_EQ(svc.Submit(nullptr), AsyncCompressor::kBadRequest);
  // Valid in all but the completion. With nothing to call, the refusal can only be the return
  // value of Submit.
  CompressionWA noDone;
  noDone.kind = CompressionWA::kCustom;
  noDone.custom = &RecordQueue;
  EXPECT_EQ(svc.Submit(&noDone), AsyncCompressor::kBadRequest);
}

// A job that, once on a worker, hands three more jobs on through the same
// service: they are in flight while the service shuts down.
struct Chain {
  // Links the parent and its children back to this object through owner, while userData keeps
  // pointing at the Request. Set svc before submitting the parent, as HandOn uses it.
  Chain() {
    parent.wa.kind = CompressionWA::kCustom;
    parent.wa.custom = &HandOn;
    parent.owner = this;
    for (Request& c : children) {
      c.wa.kind = CompressionWA::kCustom;
      c.wa.custom = &RecordQueue;
      c.wa.done = &ChildDone;
      c.owner = this;
    }
  }
  Request parent;
  Request children[3];
  AsyncCompressor* svc = nullptr;
  std::atomic<int> childrenDone{0};

  static int HandOn(CompressionWA* wa, CompressionScratch*) {
    auto* self = static_cast<Chain*>(static_cast<Request*>(wa->userData)->owner);
    // This runs on a worker, so that worker's queue is the submitting queue and the children's
    // completions return to it. The parent still counts as in flight until after it returns, so
    // the workers cannot stop in between.
    for (Request& c : self->children) self->svc->Submit(&c.wa);
    return 0;
  }
  static void ChildDone(void* arg, int32_t status) {
    // OnDone records the details first, and then the shared counter goes up.
    Request::OnDone(arg, status);
    static_cast<Chain*>(static_cast<Request*>(arg)->owner)->childrenDone++;
  }
};

// Destroys the service while hand-offs may still be queued or running, and expects each one to be
// run and answered. One job hands on three more, so the shutdown must also wait for work that did
// not exist when it was submitted.
TEST(AsyncCompressorTest, ShutdownRunsEveryRequestAlreadyHandedOff) {
  constexpr int kJobs = 30;
  // 20000 bytes is over the threshold, so each of these jobs goes to a worker.
  Bytes in = Text(20000, 80);
  std::vector<Pieces> outs;
  for (int k = 0; k < kJobs; k++) outs.emplace_back(65536);
  std::vector<std::unique_ptr<Request>> jobs;
  Chain chain;
  QueueThread qt(kTestQ);
  auto svc = std::make_unique<AsyncCompressor>(3);
  chain.svc = svc.get();
  for (int k = 0; k < kJobs; k++) {
    // Held by pointer so that growing the vector does not move a request the service is using.
    jobs.push_back(std::make_unique<Request>());
    CompressionWA& w = jobs.back()->wa;
    w.kind = CompressionWA::kCompress;
    // Goes round the types 0 to 3.
    w.compressionType = k % 4;
    w.inBuf = in.data();
    w.inLen = static_cast<uint32_t>(in.size());
    w.outIov = outs[k].v;
    w.outCount = 2;
    ASSERT_EQ(svc->Submit(&w), 0);
    // Sent after job 15 of 0 to 29, so that the chain has ordinary jobs queued both before and
    // after it.
    if (k == kJobs / 2) {
      ASSERT_EQ(svc->Submit(&chain.parent.wa), 0);
    }
  }
  // Returns only after the workers have been joined. This thread processes nothing meanwhile, so
  // the completions for its own queue collect there.
  svc.reset();
  // Everything handed on by the workers has completed on the workers.
  EXPECT_EQ(chain.childrenDone, 3);
  for (Request& c : chain.children) {
    EXPECT_EQ(c.calls, 1);
    // Any of the three worker queues is accepted, since which one runs the parent depends on the
    // turn.
    EXPECT_GE(c.doneQid, kQ0);
    EXPECT_LT(c.doneQid, kQ0 + 3);
  }
  // Completions for this queue are all queued, none lost.
  ASSERT_TRUE(qt.RunUntil([&] {
    for (auto& j : jobs)
      if (j->calls == 0) return false;
    return chain.parent.calls == 1;
  }));
  for (int k = 0; k < kJobs; k++) {
    // The direct call serves as the reference, in a fresh buffer with the same fill, so the full
    // 65536 bytes can be compared.
    Pieces want(65536);
    uint16_t len = 0;
    uint32_t check = 0;
    int rc = Compress(k % 4, in.data(), static_cast<uint32_t>(in.size()), want.v, 2, &len, &check);
    EXPECT_EQ(jobs[k]->status, rc) << "job " << k;
    EXPECT_EQ(jobs[k]->calls, 1);
    EXPECT_EQ(outs[k].buf, want.buf) << "job " << k;
  }
}

// Four threads without queues compress at the same time, each inline with its own scratch. Any
// state shared between them would show up as a result that differs from the direct call.
TEST(AsyncCompressorTest, PlainThreadsMaySubmitAtOnce) {
  AsyncCompressor svc(3);
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        // Gives types 1 to 3, shifted by thread, so in round 0 the four threads use 1, 2, 3 and 1.
        uint32_t type = static_cast<uint32_t>(1 + (t + i) % 3);
        // With fewer than 100 rounds per thread the seeds do not repeat, so a result that reached
        // the wrong thread would not match.
        Bytes in = Text(CompressChunkSize, static_cast<uint32_t>(100 * t + i));
        Pieces want(CompressChunkSize);
        uint16_t len = 0;
        uint32_t check = 0;
        int rc = Compress(type, in.data(), CompressChunkSize, want.v, 2, &len, &check);
        Pieces got(CompressChunkSize);
        Request r;
        // The kind is left at its default, kCompress.
        r.wa.compressionType = type;
        r.wa.inBuf = in.data();
        r.wa.inLen = CompressChunkSize;
        r.wa.outIov = got.v;
        r.wa.outCount = 2;
        // The completion has already run when Submit returns, so the count and the results can be
        // read at once without waiting.
        if (svc.Submit(&r.wa) != 0 || r.calls != 1 || r.status != rc || got.buf != want.buf ||
            r.wa.check != check || r.wa.compressedLen != len) {
          mismatches++;
        }
      }
    });
  }
  // The threads use svc and the counter by reference, so they must end before either is read for
  // the last time or destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
