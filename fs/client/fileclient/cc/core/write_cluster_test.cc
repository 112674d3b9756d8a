// Buffered writes against the mini cluster: data written through the write
// buffers and the flusher threads read back byte-exact from the file
// server, the writes in flight, the sticky write error and the older write
// procedure.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "baseutils/src/cc/security.h"
#include "fs/client/fileclient/cc/core/clientcore_testutil.h"
#include "fs/client/fileclient/cc/core/cluster_testutil.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/fidmap.h"
#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/client/fileclient/cc/core/flushall.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/transfer.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/core/writebuffer.h"
#include "fs/client/fileclient/cc/core/writequeue.h"
#include "fs/common/errors.h"
#include "fs/proto/file_pieces.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/rpc/rpccaller.h"
#include "fs/rpc/synccall.h"
#include "testing/minicluster/layout.h"
#include "testing/minicluster/minicluster.h"
#include "testing/minicluster/types.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/fresh_process.h"
#include "testing/testutil/joining_thread.h"

namespace vorn {
namespace fs {
namespace {

using minicluster::FaultAction;
using minicluster::MiniCluster;

constexpr uint64_t kChunk = 128 * 1024;  // what the cluster's files inherit
constexpr int kWorkers = 4;

using cctest::GatedCaller;
using testutil::Eventually;

std::string Random(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

// Half random, half text: some blocks compress, some do not.
std::string Mixed(size_t n, uint32_t seed) {
  std::string s = Random(n, seed);
  for (size_t b = 0; b < n; b += 16384)
    for (size_t i = b; i < b + 8192 && i < n; ++i) s[i] = static_cast<char>('a' + (i / 100) % 7);
  return s;
}

// Buffers of the inode not yet completed.
int Bufs(Inode* f) {
  InodeStripe* s = InodeLock(f);
  port::MutexLock l(&s->mu);
  return f->nwbufs_;
}

// A new file in the root directory, with a reference; compression as
// given, and wire encryption unless `encrypt` is -1 (the inherited one).
// Null on failure.
Inode* CreateFile(VrnClient* client, const std::string& name, bool compress, uint32_t type,
                  int encrypt = -1) {
  FidMsg root;
  SetVolumeRootFid(minicluster::LayoutVolume(1, 0, "", 0, 0).root_cid, &root);
  CreateRequest req;
  *req.mutable_parent_fid() = root;
  req.set_name(name);
  req.set_need_attr(true);
  req.mutable_sattr()->set_mode(0644);
  if (AddCredentials(req.mutable_creds(), nullptr, nullptr) != 0) return nullptr;
  CreateResponse resp;
  if (client->CallFileServer(kFileServerProg, CreateProc, root, true, req, &resp) != 0)
    return nullptr;
  Inode* i = client->inodeTable()->upd(resp.fid(), nullptr, &resp.attr(), true, true, false,
                                       ("/" + req.name()).c_str());
  if (!i) return nullptr;
  FileAttr a;
  a.set_mask = kSetCompress | kSetCompressionType | (encrypt >= 0 ? kSetWireEncrypt : 0);
  a.compress = compress;
  a.compression_type = static_cast<uint8_t>(type);
  a.wire_encrypt = encrypt > 0;
  if (client->Setattr(resp.fid(), a) != 0) {
    client->inodeTable()->Release(i);
    return nullptr;
  }
  return i;
}

// The file's first `size` bytes as the server has them, through its read
// procedure (holes as zeros; encrypted replies decrypted).
std::string ReadFile(VrnClient* client, Inode* f, uint64_t size) {
  std::string out(size, '\0');
  for (const FilePiece& p : CutRange(0, size, kChunk)) {
    FidMsg fid;
    EXPECT_EQ(GetFidForOffset(client->fidMap(), client, f, p.fileOffset, false, &fid, nullptr), 0);
    if (fid.cid() == 0) continue;  // a hole
    ReadFileRequest req;
    *req.mutable_fid() = fid;
    req.set_offset(p.objectOffset);
    req.set_count(static_cast<uint32_t>(p.length));
    req.set_is_remote(true);
    req.set_max_compression_type(0);
    AddCredentials(req.mutable_creds(), nullptr, nullptr);
    ReadFileResponse resp;
    std::string bulkBytes(p.length + 64, '\0');
    struct iovec into = {&bulkBytes[0], bulkBytes.size()};
    RpcBulk bulk;
    bulk.outCount = 1;
    bulk.out = &into;
    int32_t idx = 0;
    RpcBinding* b = client->cidCache()->GetBinding(fid.cid(), false, &idx);
    EXPECT_NE(b, nullptr);
    if (!b) break;
    EXPECT_EQ(SyncRpcCaller::Instance()->Call(b, kFileServerProg, ReadFileV2Proc, req, &resp, bulk),
              0);
    EXPECT_EQ(resp.status(), 0);
    for (const auto& bi : resp.block_info()) EXPECT_FALSE(bi.compressed());
    bulkBytes.resize(into.iov_len);
    if (resp.has_key()) {
      std::string plain(bulkBytes.size(), '\0');
      int n = 0;
      EXPECT_EQ(Security::Decrypt(resp.key(), reinterpret_cast<const uint8_t*>(bulkBytes.data()),
                                  static_cast<int>(bulkBytes.size()),
                                  reinterpret_cast<uint8_t*>(&plain[0]),
                                  static_cast<int>(plain.size()), &n),
                0);
      plain.resize(n);
      bulkBytes = plain;
    }
    EXPECT_LE(bulkBytes.size(), p.length);
    out.replace(p.fileOffset, bulkBytes.size() < p.length ? bulkBytes.size() : p.length,
                bulkBytes.substr(0, p.length));
  }
  return out;
}

class WriteClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(InitFileClient(), 0);
    ClientConfig c;
    c.threads = kWorkers;
    ASSERT_EQ(InitClientConfig(c), 0);
    mc_ = new MiniCluster;
    ASSERT_EQ(mc_->Start(), 0) << mc_->error();
  }
  static void TearDownTestSuite() { cctest::StopSuiteCluster(&mc_); }
  void SetUp() override {
    ASSERT_NE(mc_, nullptr);
    ASSERT_TRUE(mc_->running());
    SetSoftMount(true);
    g_AggregateWrites.store(false);
    g_MaxWriteBufsPerInode.store(500);
    ASSERT_EQ(mc_->ClearFaults(1), 0);
    ASSERT_EQ(mc_->SetOption(1, "compress_reads", 0), 0);
    client_ = cctest::NewClusterClient(*mc_, &caller_);
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    caller_.Open();
    for (Inode* i : open_) {
      i->FlushAndWait(client_, 0);
      client_->inodeTable()->Release(i);
    }
    DestroyVrnClient(client_);
    g_AggregateWrites.store(true);
  }

  // A new file in the root directory, held open; compression as given.
  Inode* Create(const std::string& name, bool compress = false, uint32_t type = 1) {
    Inode* i = CreateFile(client_, name + std::to_string(++files_), compress, type);
    if (i) open_.push_back(i);
    return i;
  }

  // Writes data at off in calls of the given sizes, each call's iovecs cut
  // at arbitrary places (not at block boundaries).
  int Write(Inode* f, uint64_t off, const std::string& data) { return Write(client_, f, off, data); }
  static int Write(VrnClient* c, Inode* f, uint64_t off, const std::string& data) {
    std::vector<struct iovec> v;
    for (size_t pos = 0; pos < data.size(); pos += 5000) {
      size_t n = data.size() - pos < 5000 ? data.size() - pos : 5000;
      v.push_back({const_cast<char*>(data.data() + pos), n});
    }
    return c->Write(f, off, static_cast<int32_t>(data.size()), static_cast<int>(v.size()),
                    v.data());
  }

  std::string ReadBack(Inode* f, uint64_t size) { return ReadFile(client_, f, size); }

  template <typename Req>
  static std::vector<Req> Logged(uint32_t proc, uint64_t since) {
    minicluster::GetLogReply reply;
    EXPECT_EQ(mc_->Control(1).GetLog(since, kFileServerProg, proc, &reply), 0);
    std::vector<Req> out;
    for (const auto& c : reply.calls()) {
      Req r;
      EXPECT_TRUE(r.ParseFromString(c.request()));
      out.push_back(r);
    }
    return out;
  }
  static uint64_t LastSeq() {
    minicluster::GetLogReply reply;
    mc_->Control(1).GetLog(0, 0, 0, &reply);
    return reply.last_seq();
  }

  static MiniCluster* mc_;
  GatedCaller caller_;
  VrnClient* client_ = nullptr;
  std::vector<Inode*> open_;
  int files_ = 0;
};

MiniCluster* WriteClusterTest::mc_ = nullptr;

TEST_F(WriteClusterTest, RandomWritesRoundTripForEveryCompressionAndAggregation) {
  struct Case {
    const char* name;
    bool compress;
    uint32_t type;
    bool aggregate;
  } cases[] = {
      {"plain", false, 1, false}, {"plain aggregated", false, 1, true},
      {"lzf", true, 1, false},    {"lz4 aggregated", true, 2, true},
      {"zlib", true, 3, false},   {"zlib aggregated", true, 3, true},
  };
  constexpr uint64_t kSize = 1536 * 1024;  // twelve chunks
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_AggregateWrites.store(c.aggregate);
    Inode* f = Create("rt", c.compress, c.type);
    ASSERT_NE(f, nullptr);
    std::string model(kSize, '\0');
    std::mt19937 g(static_cast<uint32_t>(files_));
    // Sequential odd sizes first, then random overlapping rewrites.
    uint64_t off = 0;
    while (off < kSize - 300 * 1024) {
      size_t n = 1 + g() % (300 * 1024);
      std::string d = Mixed(n, g());
      ASSERT_EQ(Write(f, off, d), static_cast<int>(n));
      model.replace(off, n, d);
      off += n;
    }
    for (int i = 0; i < 40; ++i) {
      size_t n = 1 + g() % (i % 4 == 0 ? 300 * 1024 : 9000);
      uint64_t at = g() % (kSize - n);
      std::string d = Mixed(n, g());
      ASSERT_EQ(Write(f, at, d), static_cast<int>(n));
      model.replace(at, n, d);
    }
    ASSERT_EQ(f->FlushAndWait(client_, 0), 0);
    EXPECT_EQ(Bufs(f), 0);
    EXPECT_EQ(f->writeError(), 0);
    uint64_t last = model.size();
    while (last > 0 && model[last - 1] == '\0') --last;
    std::string back = ReadBack(f, last);
    ASSERT_EQ(back.size(), last);
    EXPECT_TRUE(back == model.substr(0, last)) << "file bytes differ";
  }
}

TEST_F(WriteClusterTest, FourIncompressibleClustersMakeFourRequests) {
  // 512 KiB at 1 MiB of a file with 128 KiB chunks: four pieces of two
  // clusters; each buffer holds one piece.
  Inode* f = Create("shape");
  ASSERT_NE(f, nullptr);
  const uint64_t since = LastSeq();
  std::string d = Random(512 * 1024, 5);
  ASSERT_EQ(Write(f, 1 << 20, d), static_cast<int>(d.size()));
  ASSERT_EQ(f->FlushAndWait(client_, 0), 0);
  auto writes = Logged<WriteFileRequest>(WriteFileV2Proc, since);
  ASSERT_EQ(writes.size(), 4u);
  for (const auto& w : writes) {
    EXPECT_EQ(w.count(), 131072u);
    EXPECT_EQ(w.offset(), 0u);
    EXPECT_TRUE(w.is_remote());
    EXPECT_EQ(w.block_info_size(), 16);
  }
  EXPECT_EQ(ReadBack(f, (1 << 20) + d.size()).substr(1 << 20), d);
}

TEST_F(WriteClusterTest, WritesInFlightEqualTheFlusherCount) {
  Inode* f = Create("inflight");
  ASSERT_NE(f, nullptr);
  caller_.ResetMax();
  caller_.Close();
  // Buffers of 64 KiB, more than there are workers (whoever started them).
  const int workers = g_WriteQueue.workers();
  ASSERT_GT(workers, 0);
  const int n = workers + 4;
  std::string d = Random(static_cast<size_t>(n) * 65536, 9);
  for (int i = 0; i < n; ++i)
    ASSERT_EQ(Write(f, 65536ull * (i + 1), d.substr(65536ull * i, 65536)), 65536);
  ASSERT_TRUE(Eventually([&] { return caller_.inFlight() == workers; }));
  EXPECT_EQ(g_WriteQueue.queued(), n - workers);
  EXPECT_EQ(Bufs(f), n);
  caller_.Open();
  ASSERT_EQ(f->FlushAndWait(client_, 0), 0);
  EXPECT_EQ(caller_.maxInFlight(), workers);
  EXPECT_EQ(ReadBack(f, (n + 1) * 65536ull).substr(65536), d);
}

TEST_F(WriteClusterTest, PerInodeThrottleHoldsTheWriterUntilBuffersComplete) {
  Inode* f = Create("throttle");
  ASSERT_NE(f, nullptr);
  g_MaxWriteBufsPerInode.store(2);
  caller_.Close();
  std::string d = Random(6 * 65536, 4);
  std::atomic<int> written{0};
  testutil::JoiningThread writer(
      [&] {
        for (int i = 0; i < 6; ++i)
          if (Write(f, 65536ull * (i + 1), d.substr(65536ull * i, 65536)) == 65536) ++written;
      },
      [&] { caller_.Open(); });
  // The third buffer puts the inode over its limit: its writer waits.
  ASSERT_TRUE(Eventually([&] {
    InodeStripe* s = InodeLock(f);
    port::MutexLock l(&s->mu);
    return f->nwbufWaiters_ == 1;
  }));
  EXPECT_EQ(written.load(), 2);
  caller_.Open();
  writer.join();
  EXPECT_EQ(written.load(), 6);
  ASSERT_EQ(f->FlushAndWait(client_, 0), 0);
  EXPECT_EQ(ReadBack(f, 7 * 65536).substr(65536), d);
}

TEST_F(WriteClusterTest, AFailedWriteIsStickyForWriteFlushAndClose) {
  Inode* f = Create("sticky");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(mc_->AddFault(1, kFileServerProg, WriteFileV2Proc, FaultAction::kStatus, 28, 0), 0);
  std::string d = Random(65536, 3);
  // The buffer fails on a flusher thread after the write returned.
  caller_.Close();
  ASSERT_EQ(Write(f, 65536, d), 65536);
  caller_.Open();
  EXPECT_EQ(f->FlushAndWait(client_, 0), 0);
  EXPECT_EQ(f->writeError(), -28);
  EXPECT_EQ(Bufs(f), 0);
  // Later writes fail at once, buffering nothing.
  const uint64_t since = LastSeq();
  EXPECT_EQ(Write(f, 0, d), -28);
  EXPECT_EQ(Bufs(f), 0);
  // A buffer left open is completed at close without being sent.
  ASSERT_EQ(mc_->ClearFaults(1), 0);
  Inode* g = Create("sticky");
  ASSERT_NE(g, nullptr);
  g_AggregateWrites.store(true);
  ASSERT_EQ(Write(g, 65536, d), 65536);  // stays open
  EXPECT_EQ(Bufs(g), 1);
  g->SetWriteError(-5);
  EXPECT_EQ(g->FlushAndWait(client_, 0), -5);
  EXPECT_EQ(Bufs(g), 0);
  EXPECT_TRUE(Logged<WriteFileRequest>(WriteFileV2Proc, since).empty());
}

// A write counts only the bytes before the first one known to have failed
// when it returns; what fails later is the sticky error of the flush. The
// writes span the first 64 KiB and the chunk after them, whose fid the
// writer fetches between the two.
TEST_F(WriteClusterTest, AWriteCountsOnlyBytesBeforeItsFirstKnownFailure) {
  const std::string d = Random(131072, 17);
  {
    SCOPED_TRACE("the first buffer refused while the next chunk's fid is fetched");
    Inode* f = Create("refused");
    ASSERT_NE(f, nullptr);
    // The first buffer's refusal is held at the server, so that the writer
    // is surely fetching the second chunk's fid when it comes in.
    ASSERT_EQ(mc_->AddFault(1, kFileServerProg, WriteFileV2Proc, FaultAction::kHold, 28, 1), 0);
    caller_.Hold(AllocateFidProc);
    int rc = 0;
    testutil::JoiningThread writer([&] { rc = Write(f, 0, d); },
                                   [&] {
                                     caller_.Release();
                                     EXPECT_EQ(mc_->ClearFaults(1), 0);
                                   });
    EXPECT_TRUE(Eventually([&] { return caller_.held() == 1 && mc_->HeldCalls(1) == 1; }));
    ASSERT_GE(mc_->HeldCalls(1, true), 0);
    EXPECT_TRUE(Eventually([&] { return f->writeError() == -28 && Bufs(f) == 0; }));
    caller_.Release();
    writer.join();
    EXPECT_EQ(rc, -28);
    EXPECT_EQ(f->FlushAndWait(client_, 0), 0);
    EXPECT_EQ(f->writeError(), -28);
    ASSERT_EQ(mc_->ClearFaults(1), 0);
  }
  {
    SCOPED_TRACE("the first buffer refused after the write returned");
    Inode* f = Create("late");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(mc_->AddFault(1, kFileServerProg, WriteFileV2Proc, FaultAction::kStatus, 28, 1), 0);
    caller_.Close();
    EXPECT_EQ(Write(f, 0, d), 131072);
    caller_.Open();
    EXPECT_EQ(f->FlushAndWait(client_, 0), 0);
    EXPECT_EQ(f->writeError(), -28);
    ASSERT_EQ(mc_->ClearFaults(1), 0);
  }
  {
    SCOPED_TRACE("the second chunk cannot be had");
    Inode* f = Create("nochunk");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(mc_->AddFault(1, kFileServerProg, AllocateFidProc, FaultAction::kStatus, 28, 1), 0);
    // The first 64 KiB are written before the write returns them.
    EXPECT_EQ(Write(f, 0, d), 65536);
    EXPECT_EQ(f->writeError(), 0);
    EXPECT_EQ(Bufs(f), 0);
    EXPECT_EQ(ReadBack(f, 65536), d.substr(0, 65536));
    ASSERT_EQ(mc_->ClearFaults(1), 0);
  }
}

// Destroying a client writes what it still buffers and waits for the
// flusher threads: a buffer in flight names its client.
TEST_F(WriteClusterTest, DestroyingAClientWritesItsBuffersAndWaitsForThem) {
  VrnClient* c = cctest::NewClusterClient(*mc_, &caller_);
  ASSERT_NE(c, nullptr);
  Inode* f = CreateFile(c, "destroyed" + std::to_string(++files_), false, 1);
  ASSERT_NE(f, nullptr);
  const FidMsg fid = f->primaryFid();
  g_AggregateWrites.store(true);
  const std::string first = Random(65536, 31), second = Random(8192, 32);
  caller_.Close();
  // The first buffer stays open until the second write, which is not
  // contiguous, sends it; the second stays open.
  ASSERT_EQ(Write(c, f, 65536, first), 65536);
  ASSERT_EQ(Write(c, f, 4 * 65536, second), 8192);
  ASSERT_TRUE(Eventually([&] { return caller_.inFlight() == 1; }));
  c->inodeTable()->Release(f);
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    DestroyVrnClient(c);
    destroyed = true;
  });
  // The destructor sends the open buffer itself: both wait at the gate.
  EXPECT_TRUE(Eventually([&] { return caller_.inFlight() == 2; }));
  EXPECT_FALSE(destroyed.load());
  caller_.Open();
  destroyer.join();
  Inode* back = client_->OpenFidWithParams(fid, nullptr, 0, kChunk, 0);
  ASSERT_NE(back, nullptr);
  open_.push_back(back);
  const std::string bytes = ReadBack(back, 4 * 65536 + 8192);
  EXPECT_EQ(bytes.substr(65536, 65536), first);
  EXPECT_EQ(bytes.substr(4 * 65536), second);
}

// A closing client tries a write once more when its first try got no
// answer: one lost reply loses no file, and the close, a flush of many
// files at once, leaves room for that retry within its bound.
TEST_F(WriteClusterTest, AClosingClientRetriesAWriteWhoseReplyWasLost) {
  const int tryTimeout = g_RpcTryTimeout.load();
  ASSERT_TRUE(SetRpcTryTimeout(5));
  VrnClient* c = cctest::NewClusterClient(*mc_, &caller_);
  ASSERT_NE(c, nullptr);
  Inode* f = CreateFile(c, "lostreply" + std::to_string(++files_), false, 1);
  ASSERT_NE(f, nullptr);
  const FidMsg fid = f->primaryFid();
  g_AggregateWrites.store(true);
  const std::string d = Random(1000, 41);
  ASSERT_EQ(Write(c, f, 0, d), 1000);  // stays in the open buffer
  ASSERT_EQ(mc_->AddFault(1, kFileServerProg, WriteFileV2Proc, FaultAction::kNoReply, 0, 1), 0);
  c->BeginClose();
  std::vector<FlushJob> jobs;
  jobs.push_back([c, f](FlushProgress&) { return c->Close(f); });
  EXPECT_EQ(FlushAllWithin(std::move(jobs), FlushAllBoundMs()), 0u);
  SetRpcTryTimeout(tryTimeout);
  ASSERT_EQ(mc_->ClearFaults(1), 0);
  DestroyVrnClient(c);
  Inode* back = client_->OpenFidWithParams(fid, nullptr, 0, kChunk, 0);
  ASSERT_NE(back, nullptr);
  open_.push_back(back);
  EXPECT_EQ(ReadBack(back, d.size()), d);
}

TEST_F(WriteClusterTest, StaleChunkFidIsResolvedOnceThenSticky) {
  struct Case {
    uint32_t stale;
    int32_t error;
  } cases[] = {{1, 0}, {2, -116}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stale);
    Inode* f = Create("stale");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(
        mc_->AddFault(1, kFileServerProg, WriteFileV2Proc, FaultAction::kStatus, 116, c.stale), 0);
    std::string d = Random(65536, 6);
    // Sent once the write has returned.
    caller_.Close();
    ASSERT_EQ(Write(f, 65536, d), 65536);
    caller_.Open();
    EXPECT_EQ(f->FlushAndWait(client_, 0), 0);
    EXPECT_EQ(f->writeError(), c.error);
    if (c.error == 0) {
      EXPECT_EQ(ReadBack(f, 131072).substr(65536), d);
    }
    ASSERT_EQ(mc_->ClearFaults(1), 0);
  }
}

TEST_F(WriteClusterTest, ATruncatedFileIsRewrittenIntoNewChunks) {
  Inode* f = Create("trunc");
  ASSERT_NE(f, nullptr);
  const std::string d = Random(300 * 1024, 7);
  const uint64_t first = LastSeq();
  ASSERT_EQ(Write(f, 0, d), static_cast<int>(d.size()));
  ASSERT_EQ(f->FlushAndWait(client_, 0), 0);
  const size_t chunks = Logged<AllocateFidRequest>(AllocateFidProc, first).size();
  ASSERT_GT(chunks, 0u);
  FileAttr cut;
  cut.set_mask = kSetTruncate;
  ASSERT_EQ(client_->Setattr(f->primaryFid(), cut), 0);

  // The truncation freed the chunks: no write may go to their old fids.
  const uint64_t since = LastSeq();
  ASSERT_EQ(Write(f, 0, d), static_cast<int>(d.size()));
  ASSERT_EQ(f->FlushAndWait(client_, 0), 0);
  EXPECT_EQ(f->writeError(), 0);
  minicluster::GetLogReply log;
  ASSERT_EQ(mc_->Control(1).GetLog(since, kFileServerProg, WriteFileV2Proc, &log), 0);
  EXPECT_GT(log.calls_size(), 0);
  for (const auto& c : log.calls()) EXPECT_EQ(c.status(), 0);
  EXPECT_EQ(Logged<AllocateFidRequest>(AllocateFidProc, since).size(), chunks);
  EXPECT_EQ(ReadBack(f, d.size()), d);
}

TEST_F(WriteClusterTest, FinalStatusesBecomeTheStickyError) {
  // A bad checksum fails the buffer with -1; a refusal is not retried.
  struct Case {
    int32_t status;
    int32_t error;
    size_t sends;
  } cases[] = {{52, -1, 1}, {13, -13, 1}, {28, -28, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Inode* f = Create("final");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(mc_->AddFault(1, kFileServerProg, WriteFileV2Proc, FaultAction::kStatus, c.status, 0),
              0);
    const uint64_t since = LastSeq();
    std::string d = Random(20000, 14);
    caller_.Close();
    ASSERT_EQ(Write(f, 70000, d), 20000);
    caller_.Open();
    EXPECT_EQ(f->FlushAndWait(client_, 0), 0);
    EXPECT_EQ(f->writeError(), c.error);
    EXPECT_EQ(Logged<WriteFileRequest>(WriteFileV2Proc, since).size(), c.sends);
    ASSERT_EQ(mc_->ClearFaults(1), 0);
  }
}

TEST_F(WriteClusterTest, RejectedNewerWriteFallsBackOrFailsWithoutLooping) {
  // An older server refuses 123: LZF buffers go with 23; buffers of other
  // compression types cannot, and fail after one refusal.
  struct Case {
    const char* name;
    uint32_t type;
    int32_t error;
    size_t newer;
    size_t older;
  } cases[] = {{"lzf", 1, 0, 1, 1}, {"zlib", 3, -95, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A client of its own: the switch to the older procedure is per client.
    VrnClient* fresh = cctest::NewClusterClient(*mc_, &caller_);
    ASSERT_NE(fresh, nullptr);
    std::swap(fresh, client_);
    auto undo = [this, &fresh] {
      caller_.Open();
      for (Inode* i : open_) {
        i->FlushAndWait(client_, 0);
        client_->inodeTable()->Release(i);
      }
      open_.clear();
      std::swap(fresh, client_);
      DestroyVrnClient(fresh);
    };
    struct Restore {
      std::function<void()> fn;
      ~Restore() { fn(); }
    } restore{undo};
    Inode* f = Create("legacy", true, c.type);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(mc_->AddFault(1, kFileServerProg, WriteFileV2Proc, FaultAction::kReject, 0, 0), 0);
    const uint64_t since = LastSeq();
    std::string d = Mixed(131072, 8);
    // Refused after the write returned: its bytes count, the refusal is
    // the file's sticky error.
    caller_.Close();
    ASSERT_EQ(Write(f, 131072, d), 131072);
    caller_.Open();
    EXPECT_EQ(f->FlushAndWait(client_, 0), 0);
    EXPECT_EQ(f->writeError(), c.error);
    EXPECT_EQ(Logged<WriteFileRequest>(WriteFileV2Proc, since).size(), c.newer);
    EXPECT_EQ(Logged<WriteFileRequest>(WriteFileProc, since).size(), c.older);
    if (c.error == 0) {
      EXPECT_EQ(ReadBack(f, 262144).substr(131072), d);
    }
    ASSERT_EQ(mc_->ClearFaults(1), 0);
  }
}

TEST_F(WriteClusterTest, AnOverlappingBufferWaitsForTheEarlierOne) {
  // With aggregation the second write of the same block sends the first
  // buffer and keeps its own open; flushing it must wait until the first
  // is written, or the older bytes could land last.
  Inode* f = Create("overlap");
  ASSERT_NE(f, nullptr);
  g_AggregateWrites.store(true);
  std::string first = Random(8192, 11), second = Random(8192, 12);
  caller_.Close();
  ASSERT_EQ(Write(f, 0, first), 8192);
  ASSERT_EQ(Write(f, 0, second), 8192);
  ASSERT_TRUE(Eventually([&] { return caller_.inFlight() == 1; }));
  std::atomic<bool> flushed{false};
  testutil::JoiningThread closer(
      [&] {
        EXPECT_EQ(f->FlushAndWait(client_, 0), 0);
        flushed = true;
      },
      [&] { caller_.Open(); });
  // The closer waits on the first buffer: nothing else is sent.
  ASSERT_TRUE(Eventually([&] {
    InodeStripe* s = InodeLock(f);
    port::MutexLock l(&s->mu);
    return f->wbuf_ == nullptr && f->wbufTail_ != nullptr && f->wbufTail_->waiters_ != nullptr;
  }));
  EXPECT_EQ(caller_.inFlight(), 1);
  EXPECT_FALSE(flushed.load());
  caller_.Open();
  closer.join();
  EXPECT_EQ(Bufs(f), 0);
  EXPECT_EQ(ReadBack(f, 8192), second);
}

TEST_F(WriteClusterTest, FlushBelowAnOffsetLeavesLaterBuffersAlone) {
  Inode* f = Create("upper");
  ASSERT_NE(f, nullptr);
  g_AggregateWrites.store(true);
  std::string d = Random(8192, 13);
  ASSERT_EQ(Write(f, 3 * 65536, d), 8192);  // stays open
  const uint64_t since = LastSeq();
  // The open buffer starts above the limit: neither sent nor waited for.
  EXPECT_EQ(f->FlushAndWait(client_, 65536), 0);
  EXPECT_EQ(Bufs(f), 1);
  EXPECT_TRUE(Logged<WriteFileRequest>(WriteFileV2Proc, since).empty());
  // Without a limit it goes.
  EXPECT_EQ(f->FlushAndWait(client_, 0), 0);
  EXPECT_EQ(Bufs(f), 0);
  EXPECT_EQ(Logged<WriteFileRequest>(WriteFileV2Proc, since).size(), 1u);
  EXPECT_EQ(ReadBack(f, 3 * 65536 + 8192).substr(3 * 65536), d);
}

TEST_F(WriteClusterTest, WritingClearsTheSetIdBitsFirst) {
  Inode* f = Create("setid");
  ASSERT_NE(f, nullptr);
  FileAttr a;
  a.set_mask = kSetMode;
  a.mode = 06755;
  ASSERT_EQ(client_->Setattr(f->primaryFid(), a), 0);
  std::string d = Random(100, 2);
  ASSERT_EQ(Write(f, 0, d), 100);
  ASSERT_EQ(f->FlushAndWait(client_, 0), 0);
  GetattrRequest req;
  *req.mutable_fid() = f->primaryFid();
  GetattrResponse resp;
  ASSERT_EQ(
      client_->CallFileServer(kFileServerProg, GetattrProc, f->primaryFid(), false, req, &resp), 0);
  EXPECT_EQ(resp.attr().mode() & 07777, 0755u);
  EXPECT_EQ(ReadBack(f, 100), d);
}

// Starts a secure cluster of one file server named `name` in *mc and
// connects a client to it (null on failure).
VrnClient* StartSecureCluster(MiniCluster* mc, const char* name) {
  EXPECT_EQ(InitFileClient(), 0);
  setenv("VORN_TICKETFILE_LOCATION", "/nonexistent/vornticket", 1);
  SetSoftMount(true);
  minicluster::MiniClusterOptions o;
  o.secure = true;
  o.cluster_name = name;
  o.fileservers = 1;
  EXPECT_EQ(mc->Start(o), 0) << mc->error();
  EXPECT_EQ(mc->SetOption(1, "compress_reads", 0), 0);
  uint64_t cldb = cctest::IpPort(mc->ip(0), mc->port(0));
  VrnClient* c = CreateVrnClient(name, &cldb, 1, 0, 0, 0, nullptr, nullptr, false);
  EXPECT_TRUE(c == nullptr || c->IsSecure());
  return c;
}

// On a secure cluster the payload of a file marked for wire encryption
// travels encrypted with its key inside the (encrypted) request; other
// files' payloads go plain and without a key.
TEST(SecureWriteTest, EncryptedFilesSendEncryptedPayloads) {
  MiniCluster mc;
  VrnClient* c = StartSecureCluster(&mc, "secure-writes");
  ASSERT_NE(c, nullptr);
  for (bool encrypt : {true, false}) {
    SCOPED_TRACE(encrypt);
    Inode* f = CreateFile(c, encrypt ? "enc" : "plain", true, 2, encrypt ? 1 : 0);
    ASSERT_NE(f, nullptr);
    minicluster::GetLogReply before;
    mc.Control(1).GetLog(0, 0, 0, &before);
    std::string d = Mixed(200000, encrypt ? 21 : 22);
    std::vector<struct iovec> v = {{&d[0], 70000}, {&d[70000], d.size() - 70000}};
    ASSERT_EQ(c->Write(f, 1000, static_cast<int32_t>(d.size()), 2, v.data()),
              static_cast<int>(d.size()));
    ASSERT_EQ(f->FlushAndWait(c, 0), 0);
    EXPECT_EQ(f->writeError(), 0);
    minicluster::GetLogReply log;
    ASSERT_EQ(mc.Control(1).GetLog(before.last_seq(), kFileServerProg, WriteFileV2Proc, &log), 0);
    ASSERT_GT(log.calls_size(), 0);
    for (const auto& call : log.calls()) {
      WriteFileRequest w;
      ASSERT_TRUE(w.ParseFromString(call.request()));
      EXPECT_EQ(w.has_encrypted_length(), encrypt);
      if (encrypt) {
        EXPECT_EQ(call.bulk_len(), w.encrypted_length());
      }
      EXPECT_EQ(call.status(), 0);
    }
    EXPECT_EQ(ReadFile(c, f, 1000 + d.size()).substr(1000), d);
    c->inodeTable()->Release(f);
  }
  DestroyVrnClient(c);
  EXPECT_EQ(mc.Stop(), 0);
}

int NoMemory() { return ErrNoMemory; }
bool AlwaysFails() { return true; }

// A payload the cipher finds no memory for fails with ENOMEM, not EIO: the
// write's flush and sticky error, the read's result. Nothing is retried as
// if the bytes were damaged. So does a flush that cannot act as its writer.
TEST(SecureWriteTest, NoMemoryForThePayloadCipherIsNoMemory) {
  MiniCluster mc;
  VrnClient* c = StartSecureCluster(&mc, "secure-no-memory");
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(g_AggregateWrites.load());  // the write stays in the open buffer
  std::string d = Random(8192, 31);
  struct iovec v = {&d[0], d.size()};

  Inode* w = CreateFile(c, "no-memory-write", false, 1, 1);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(c->Write(w, 0, 8192, 1, &v), 8192);
  Security::SetIovCryptFaultForTest(&NoMemory);
  EXPECT_EQ(w->FlushAndWait(c, 0), -ErrNoMemory);  // sent on this thread
  Security::SetIovCryptFaultForTest(nullptr);
  EXPECT_EQ(w->writeError(), -ErrNoMemory);
  c->inodeTable()->Release(w);

  Inode* r = CreateFile(c, "no-memory-read", false, 1, 1);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(c->Write(r, 0, 8192, 1, &v), 8192);
  ASSERT_EQ(r->FlushAndWait(c, 0), 0);
  std::string back(8192, '\0');
  std::vector<struct iovec> iov;
  const std::vector<TransferPiece> pieces = CutFlatRange(&back[0], 0, back.size(), &iov);
  ReadTarget t;
  t.inode = r;
  Security::SetIovCryptFaultForTest(&NoMemory);
  ReadOutcome got = ReadPieces(c, t, pieces.data(), 1, back.size());
  Security::SetIovCryptFaultForTest(nullptr);
  EXPECT_EQ(got.error, -ErrNoMemory);
  EXPECT_EQ(got.bytes, 0);
  got = ReadPieces(c, t, pieces.data(), 1, back.size());
  EXPECT_EQ(got.error, 0);
  EXPECT_EQ(got.bytes, 8192);
  EXPECT_TRUE(back == d);
  c->inodeTable()->Release(r);

  // A flush that cannot act as the writer sends nothing and fails with
  // ENOMEM.
  Inode* u = CreateFile(c, "no-memory-user", false, 1, 1);
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(c->Write(u, 0, 8192, 1, &v), 8192);
  minicluster::GetLogReply before;
  ASSERT_EQ(mc.Control(1).GetLog(0, 0, 0, &before), 0);
  SetThreadUserFaultForTest(&AlwaysFails);
  EXPECT_EQ(u->FlushAndWait(c, 0), -ErrNoMemory);
  SetThreadUserFaultForTest(nullptr);
  EXPECT_EQ(u->writeError(), -ErrNoMemory);
  minicluster::GetLogReply log;
  ASSERT_EQ(mc.Control(1).GetLog(before.last_seq(), kFileServerProg, WriteFileV2Proc, &log), 0);
  EXPECT_EQ(log.calls_size(), 0);
  c->inodeTable()->Release(u);
  DestroyVrnClient(c);
  EXPECT_EQ(mc.Stop(), 0);
}

int NoThreadLeft(std::function<void()>) { return EAGAIN; }

// Without a flusher thread every buffer handed over is sent on the thread
// that hands it over, and comes back to the pool as a worker would have put
// it: after the flush the pool holds what it held before, and the bytes are
// on the server. Flushers once started never end, so this runs where none
// ran yet.
TEST(NoFlusherWriteTest, BuffersSentByTheirWriterGoBackToThePool) {
  testutil::InFreshProcess([] {
    ASSERT_EQ(InitFileClient(), 0);
    SetWorkerStartForTest(&NoThreadLeft);
    SetSoftMount(true);
    MiniCluster mc;
    ASSERT_EQ(mc.Start(), 0) << mc.error();
    VrnClient* c = cctest::NewClusterClient(mc);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(g_WriteQueue.workers(), 0);
    // Enough buffers in the pool that none of the writes below makes one.
    std::vector<VrnClntWriteBuffer*> spare;
    for (int i = 0; i < 8; ++i) spare.push_back(AllocWriteBuffer());
    for (VrnClntWriteBuffer* b : spare) b->Free();
    const int pooled = WriteBufferFreeListLength();
    ASSERT_GE(pooled, 8);
    struct Case {
      const char* name;
      bool aggregate;
      size_t size;
      bool startFlush;  // a flush that does not wait sends the open buffer
    } cases[] = {
        // Four chunks' worth: each full buffer goes as the next one starts.
        {"buffers handed over by the write", false, 4 * kChunk, false},
        {"open buffer handed over by a flush that does not wait", true, 8192, true},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      g_AggregateWrites.store(k.aggregate);
      Inode* f =
          CreateFile(c, std::string("no-flusher-") + (k.startFlush ? "start" : "write"), false, 1);
      ASSERT_NE(f, nullptr);
      std::string d = Random(k.size, 41);
      struct iovec v = {&d[0], d.size()};
      ASSERT_EQ(c->Write(f, 0, static_cast<int32_t>(d.size()), 1, &v), static_cast<int>(d.size()));
      if (k.startFlush) {
        ASSERT_EQ(Bufs(f), 1);  // still the open buffer
        EXPECT_EQ(c->StartFlush(f), 0);
      }
      EXPECT_EQ(Bufs(f), 0);
      EXPECT_EQ(f->FlushAndWait(c, 0), 0);
      EXPECT_EQ(WriteBufferFreeListLength(), pooled);
      EXPECT_EQ(ReadFile(c, f, d.size()), d);
      c->inodeTable()->Release(f);
    }
    g_AggregateWrites.store(true);
    DestroyVrnClient(c);
    SetWorkerStartForTest(nullptr);
    EXPECT_EQ(mc.Stop(), 0);
  });
}

}  // namespace
}  // namespace fs
}  // namespace vorn
