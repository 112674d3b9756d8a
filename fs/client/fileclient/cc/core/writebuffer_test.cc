// Write buffers and the flusher queue without a cluster: how clusters are
// packed (decoded back with the mini cluster's own payload decoder), when a
// buffer must go first, and the queue's back-pressure.

#include "fs/client/fileclient/cc/core/writebuffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/core/writequeue.h"
#include "testing/minicluster/block_codec.h"
#include "testing/testutil/eventually.h"

namespace vorn {
namespace fs {
namespace {

std::string Random(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

// One vector per 8 KiB block of [off, off + data.size()).
std::vector<struct iovec> Blocks(const std::string& data, uint64_t off) {
  std::vector<struct iovec> v;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t n = 8192 - ((off + pos) & 8191);
    if (n > data.size() - pos) n = data.size() - pos;
    v.push_back({const_cast<char*>(data.data() + pos), n});
    pos += n;
  }
  return v;
}

// The payload a buffer would send, in wire order.
std::string Payload(const VrnClntWriteBuffer& wb) {
  std::string out;
  for (int i = 0; i < wb.nsendiov_; ++i)
    out.append(static_cast<const char*>(wb.sendIov_[i].iov_base), wb.sendIov_[i].iov_len);
  return out;
}

class WriteBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(InitFileClient(), 0);
    // The cases below say when they aggregate; the rest fill one buffer
    // per write.
    g_AggregateWrites.store(false);
    fid_.set_cid(2049);
    fid_.set_cinum(300);
    fid_.set_uniq(7);
    FileAttr a;
    a.filetype = FTRegular;
    inode_ = table_.GetInode(fid_, a);
    ASSERT_NE(inode_, nullptr);
    wb_ = AllocWriteBuffer();
    ASSERT_NE(wb_, nullptr);
    wb_->inode_ = inode_;
  }
  void TearDown() override {
    wb_->Reset();
    wb_->Free();
    table_.Release(inode_);
    g_AggregateWrites.store(true);
  }
  ClusterFill Add(const std::string& data, uint64_t offInChunk, uint64_t bytesAfter,
                  const WriteAttrs& attrs, const CompressionOverride& ov = {}) {
    auto v = Blocks(data, offInChunk);
    return AddCluster(wb_, inode_, &client_, offInChunk, fid_, v.data(), static_cast<int>(v.size()),
                      offInChunk, static_cast<uint32_t>(data.size()), bytesAfter, attrs, ov);
  }
  // The buffer's request and payload turned back into file bytes.
  std::string Decoded() {
    std::string plain;
    EXPECT_EQ(minicluster::DecodeWritePayload(wb_->req_, Payload(*wb_), &plain), 0);
    return plain;
  }

  VrnClient client_{"wbtest", nullptr};
  itab table_;
  FidMsg fid_;
  Inode* inode_ = nullptr;
  VrnClntWriteBuffer* wb_ = nullptr;
};

TEST_F(WriteBufferTest, ClustersPackAndDecodeForEveryCompressor) {
  // Compressible text: every whole block at or beyond 64 KiB compresses.
  std::string text;
  while (text.size() < 65536) text += "the quick brown fox " + std::to_string(text.size());
  text.resize(65536);
  for (uint32_t type : {1u, 2u, 3u}) {
    SCOPED_TRACE(type);
    wb_->Reset();
    wb_->inode_ = inode_;
    WriteAttrs attrs;
    attrs.compress = true;
    attrs.compressionType = type;
    ASSERT_EQ(Add(text, 65536, 65536, attrs), ClusterFill::kKeep);
    EXPECT_EQ(wb_->req_.compression_type(), type);
    ASSERT_EQ(wb_->req_.block_info_size(), 8);
    for (const auto& b : wb_->req_.block_info()) EXPECT_TRUE(b.compressed());
    EXPECT_LT(wb_->wirelen_, 65536);
    // A second contiguous cluster joins and is the last of its piece.
    EXPECT_FALSE(FlushRequired(wb_, inode_, fid_, 131072, 65536));
    ASSERT_EQ(Add(text, 131072, 0, attrs), ClusterFill::kFlushNow);
    EXPECT_EQ(wb_->req_.count(), 131072u);
    EXPECT_EQ(Decoded(), text + text);
  }
}

TEST_F(WriteBufferTest, CompressionIsSkippedOrUndoneWhereItMustBe) {
  std::string zeros(65536, '\0');
  // Blocks 0-5 compress, block 6 cannot: the whole cluster goes plain.
  std::string seventh = zeros;
  seventh.replace(6 * 8192, 8192, Random(8192, 7));
  // The first 64 KiB of a chunk are never compressed.
  struct Case {
    const char* name;
    const std::string* data;
    uint64_t offInChunk;
    bool incompressible;
  } cases[] = {
      {"below 64 KiB", &zeros, 0, false},
      {"seventh block refused", &seventh, 65536, true},
  };
  WriteAttrs attrs;
  attrs.compress = true;
  attrs.compressionType = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wb_->Reset();
    wb_->inode_ = inode_;
    ASSERT_EQ(Add(*c.data, c.offInChunk, 0, attrs), ClusterFill::kFlushNow);
    ASSERT_EQ(wb_->req_.block_info_size(), 8);
    for (const auto& b : wb_->req_.block_info()) {
      EXPECT_FALSE(b.compressed());
      EXPECT_EQ(b.incompressible(), c.incompressible);
      EXPECT_EQ(b.len(), 8192u);
    }
    EXPECT_EQ(wb_->wirelen_, 65536);
    EXPECT_EQ(Decoded(), *c.data);
  }
}

TEST_F(WriteBufferTest, OddPiecesKeepTheirChecksumLanes) {
  // Unaligned starts and short tails: the checksum of each block is taken at
  // the bytes' place in their block, which the decoder verifies.
  for (uint64_t off : {1ull, 3ull, 8190ull, 40000ull}) {
    SCOPED_TRACE(off);
    wb_->Reset();
    wb_->inode_ = inode_;
    std::string data = Random(65536 - off % 65536 - 5, static_cast<uint32_t>(off));
    ASSERT_EQ(Add(data, off, 0, WriteAttrs()), ClusterFill::kFlushNow);
    EXPECT_EQ(Decoded(), data);
  }
}

TEST_F(WriteBufferTest, FlushRequiredDecidesInOrder) {
  std::string data = Random(65536, 1);
  ASSERT_EQ(Add(data, 65536, 1, WriteAttrs()), ClusterFill::kKeep);  // [64K, 128K)
  FidMsg other = fid_;
  other.set_uniq(8);
  struct Case {
    const char* name;
    const FidMsg* fid;
    uint64_t off;
    uint32_t len;
    bool flush;
  } cases[] = {
      {"contiguous", &fid_, 131072, 65536, false},
      {"other fid", &other, 131072, 65536, true},
      {"gap", &fid_, 131073, 100, true},
      {"overlap", &fid_, 65536, 100, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FlushRequired(wb_, inode_, *c.fid, c.off, c.len), c.flush) << c.name;
  // A plain second cluster makes the payload 128 KiB: no third joins.
  ASSERT_EQ(Add(data, 131072, 1, WriteAttrs()), ClusterFill::kKeep);
  EXPECT_TRUE(FlushRequired(wb_, inode_, fid_, 196608, 65536));
  // An end that is not a multiple of 8 KiB takes nothing more.
  wb_->Reset();
  wb_->inode_ = inode_;
  ASSERT_EQ(Add(data.substr(0, 100), 0, 0, WriteAttrs()), ClusterFill::kFlushNow);
  EXPECT_TRUE(FlushRequired(wb_, inode_, fid_, 100, 100));
  // An empty buffer takes anything.
  wb_->Reset();
  wb_->inode_ = inode_;
  EXPECT_FALSE(FlushRequired(wb_, inode_, other, 12345, 10));
}

TEST_F(WriteBufferTest, AggregationKeepsSmallBuffersOpen) {
  std::string data = Random(65536, 2);
  for (bool aggregate : {false, true}) {
    SCOPED_TRACE(aggregate);
    g_AggregateWrites.store(aggregate);
    wb_->Reset();
    wb_->inode_ = inode_;
    EXPECT_EQ(Add(data, 65536, 0, WriteAttrs()),
              aggregate ? ClusterFill::kKeep : ClusterFill::kFlushNow);
  }
}

TEST_F(WriteBufferTest, IovecsThatBreakTheBlockRuleAreRefused) {
  std::string data = Random(16384, 3);
  struct iovec one = {const_cast<char*>(data.data()), data.size()};  // spans two blocks
  EXPECT_EQ(AddCluster(wb_, inode_, &client_, 0, fid_, &one, 1, 0, 16384, 0, WriteAttrs(),
                       CompressionOverride()),
            ClusterFill::kBadIovecs);
  struct iovec half = {const_cast<char*>(data.data()), 8192};  // too few bytes
  EXPECT_EQ(AddCluster(wb_, inode_, &client_, 0, fid_, &half, 1, 0, 16384, 0, WriteAttrs(),
                       CompressionOverride()),
            ClusterFill::kBadIovecs);
}

TEST_F(WriteBufferTest, AWriteReplyNeverMovesSizeOrAnOlderMtime) {
  FileAttr a;
  a.filetype = FTRegular;
  a.filesize = 100;
  a.mtime = 5000000;  // ms
  a.mode = 0644;
  table_.upd(fid_, &a, nullptr, false, true, false);
  struct Case {
    uint32_t sec;
    uint64_t mtime;
  } cases[] = {{4000, 5000000}, {6000, 6000000}};
  for (const Case& c : cases) {
    AttrMsg reply;
    reply.set_filetype(FTDirectory);
    reply.set_filesize(999999);
    reply.set_nblocks(77);
    reply.set_mode(0600);
    reply.mutable_mtime()->set_sec(c.sec);
    reply.mutable_mtime()->set_husec(0);
    table_.UpdateAttrAfterWrite(inode_, reply, table_.Ticket());
    FileAttr now;
    table_.CopyAttr(inode_, &now);
    EXPECT_EQ(now.filesize, 100u);
    EXPECT_EQ(now.filetype, FTRegular);
    EXPECT_EQ(now.mode, 0600);
    EXPECT_EQ(now.mtime, c.mtime) << c.sec;
  }
}

// A write reply whose request went out before another change of the file
// by this client keeps none of its attributes and leaves the inode to be
// fetched again; other writes of this client, or changes of other files,
// do not stand in its way.
TEST_F(WriteBufferTest, AWriteReplyOlderThanAnotherChangeOfTheFileIsNotTaken) {
  enum Between { kNothing, kWrite, kOtherFile, kChange };
  const struct {
    const char* what;
    Between between;
    bool taken;
  } cases[] = {{"nothing", kNothing, true},
               {"another write of the file", kWrite, true},
               {"a change of another file", kOtherFile, true},
               {"a change of the file", kChange, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    FileAttr a;
    a.filetype = FTRegular;
    a.mode = 0644;
    table_.upd(fid_, &a, nullptr, false, true, false);
    const ChangeTicket ticket = table_.Ticket();
    FidMsg other = fid_;
    other.set_cinum(fid_.cinum() + 1);
    if (k.between == kWrite) table_.NoteWrite(fid_);
    if (k.between == kOtherFile) table_.NoteChange(other);
    if (k.between == kChange) table_.NoteChange(fid_);
    AttrMsg reply;
    reply.set_mode(0600);
    table_.UpdateAttrAfterWrite(inode_, reply, ticket);
    FileAttr now;
    EXPECT_EQ(table_.fill(fid_, &now), k.taken);
    table_.CopyAttr(inode_, &now);
    EXPECT_EQ(now.mode, k.taken ? 0600 : 0644);
  }
}

TEST_F(WriteBufferTest, WaitersAreWokenOnlyWhenEverythingBelowIsWritten) {
  // Three buffers in flight, listed by start; a waiter on the highest one
  // moves down as buffers complete, in any order.
  VrnClntWriteBuffer* b[3];
  for (int i = 0; i < 3; ++i) {
    b[i] = AllocWriteBuffer();
    b[i]->inode_ = inode_;
    b[i]->startOff_ = 1000u * i;
    b[i]->req_.set_count(100);
  }
  InodeStripe* s = InodeLock(inode_);
  {
    port::MutexLock l(&s->mu);
    // Linked out of order; the list sorts them.
    for (int i : {1, 0, 2}) inode_->AddToFlushList(b[i]);
    inode_->nwbufs_ = 3;
  }
  EXPECT_EQ(inode_->wbufHead_, b[2]);
  EXPECT_EQ(inode_->wbufTail_, b[0]);
  EXPECT_EQ(b[2]->nextBuf_, b[1]);
  EXPECT_EQ(b[0]->prevBuf_, b[1]);
  WriteWaiter w;
  b[2]->waiters_ = &w;
  inode_->WriteDone(b[2]);  // handed down to b[1]
  EXPECT_FALSE(w.done);
  EXPECT_EQ(b[1]->waiters_, &w);
  inode_->WriteDone(b[0]);  // b[1] is the lowest now
  EXPECT_FALSE(w.done);
  inode_->WriteDone(b[1]);
  EXPECT_TRUE(w.done);
  EXPECT_EQ(inode_->wbufHead_, nullptr);
  EXPECT_EQ(inode_->wbufTail_, nullptr);
  EXPECT_EQ(inode_->nwbufs_, 0);
  for (auto* x : b) {
    x->Reset();
    x->Free();
  }
}

TEST(WriteLimitsTest, BuffersPerInodeFollowThePool) {
  struct {
    int32_t pages;
    int32_t limit;
  } cases[] = {{0, 500}, {17, 500}, {1800, 100}, {9000, 500}, {100000, 500}, {-5, 500}};
  for (const auto& c : cases) EXPECT_EQ(MaxWriteBufsForPages(c.pages), c.limit) << c.pages;
}

// A unit that holds its worker until the gate opens.
class GateUnit : public WriteBuffer {
 public:
  static std::mutex mu;
  static std::condition_variable cv;
  static bool open;
  static int freed;
  int Run() override {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [] { return open; });
    return 0;
  }
  // The worker's last touch of the unit.
  void Free() override {
    std::lock_guard<std::mutex> l(mu);
    ++freed;
  }
};
std::mutex GateUnit::mu;
std::condition_variable GateUnit::cv;
bool GateUnit::open = false;
int GateUnit::freed = 0;

using testutil::Eventually;

TEST(WriteQueueTest, ALongQueueHoldsTheProducerUntilAWorkerTakesAUnit) {
  // A queue of its own with one worker, whatever the process's queue runs;
  // its worker outlives the test, idle.
  static WriteQueue queue;
  ASSERT_EQ(queue.Start(1), 1);
  static GateUnit units[1002];
  // The worker takes the first unit and stays in it.
  EXPECT_FALSE(queue.Enqueue(&units[0]));
  ASSERT_TRUE(Eventually([] { return queue.queued() == 0 && queue.idleWorkers() == 0; }));
  for (int i = 1; i <= 1000; ++i) ASSERT_FALSE(queue.Enqueue(&units[i])) << i;
  EXPECT_TRUE(queue.Enqueue(&units[1001]));  // 1001 waiting
  std::thread producer([] { queue.Throttle(); });
  EXPECT_TRUE(Eventually([] { return queue.throttled() == 1; }));
  {
    std::lock_guard<std::mutex> l(GateUnit::mu);
    GateUnit::open = true;
  }
  GateUnit::cv.notify_all();
  producer.join();
  EXPECT_LE(queue.queued(), WriteQueue::kLongQueue);
  EXPECT_TRUE(Eventually([] {
    std::lock_guard<std::mutex> l(GateUnit::mu);
    return GateUnit::freed == 1002;
  }));
  // A later start changes nothing.
  EXPECT_EQ(queue.Start(8), 1);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
