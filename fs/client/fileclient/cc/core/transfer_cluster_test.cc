// A read of many pieces through the core against the mini cluster: every
// piece, whichever thread sends it, goes as the calling thread's user, and
// the handle's chunk hint ends as a read of one piece at a time leaves it;
// a read through a handle sees what that handle wrote.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/cluster_testutil.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/pagepool.h"
#include "fs/client/fileclient/cc/core/transfer.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/common/port/thread.h"
#include "fs/proto/fileserver.pb.h"
#include "testing/minicluster/layout.h"
#include "testing/minicluster/minicluster.h"

namespace vorn {
namespace fs {
namespace {

using minicluster::MiniCluster;

// Only the thread that starts a read may take another user.
std::atomic<uint32_t> g_ReadingThread{0};
bool NotTheReadingThread() { return port::ThreadSelfId() != g_ReadingThread.load(); }

// Page vectors after the first set: none.
std::atomic<int> g_IovAllocs{0};
bool AfterTheFirstIovs() { return g_IovAllocs.fetch_add(1) >= 1; }

class TransferClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cctest::StartSuiteCluster(&mc_); }
  static void TearDownTestSuite() { cctest::StopSuiteCluster(&mc_); }
  void SetUp() override {
    ASSERT_NE(mc_, nullptr);
    SetSoftMount(true);
    client_ = cctest::NewClusterClient(*mc_);
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    if (file_ != nullptr) client_->Close(file_);
    DestroyVrnClient(client_);
  }

  // A new file of the root directory readable by all, held open in file_.
  void Create(const std::string& name) {
    FidMsg root;
    SetVolumeRootFid(minicluster::LayoutVolume(1, 0, "", 0, 0).root_cid, &root);
    FileAttr a;
    a.mode = 0644;
    int err = 0;
    file_ = client_->Create(root, name.c_str(), a, ("/" + name).c_str(), &err, nullptr, nullptr);
    ASSERT_NE(file_, nullptr) << err;
  }

  // The uids of the read requests logged after seq `since`.
  std::vector<uint32_t> ReadUidsSince(uint64_t since) {
    std::vector<uint32_t> out;
    for (uint32_t proc : {ReadFileProc, ReadFileV2Proc}) {
      minicluster::GetLogReply reply;
      EXPECT_EQ(mc_->Control(1).GetLog(since, kFileServerProg, proc, &reply), 0);
      for (const auto& c : reply.calls()) {
        ReadFileRequest r;
        EXPECT_TRUE(r.ParseFromString(c.request()));
        out.push_back(r.creds().uid());
      }
    }
    return out;
  }
  uint64_t LastSeq() {
    minicluster::GetLogReply reply;
    EXPECT_EQ(mc_->Control(1).GetLog(0, 0, 0, &reply), 0);
    return reply.last_seq();
  }

  static MiniCluster* mc_;
  VrnClient* client_ = nullptr;
  Inode* file_ = nullptr;
};

MiniCluster* TransferClusterTest::mc_ = nullptr;

TEST_F(TransferClusterTest, EveryPieceGoesAsTheCallersUser) {
  Create("as-user");
  std::string data(6 * kMaxTransferPiece, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + i / 8192);
  std::vector<struct iovec> iov;
  std::vector<TransferPiece> pieces = CutFlatRange(&data[0], 0, data.size(), &iov);
  const WriteOutcome w =
      WritePieces(client_, file_, pieces.data(), static_cast<int>(pieces.size()), true);
  ASSERT_EQ(w.error, 0);
  ASSERT_EQ(w.bytes, static_cast<int64_t>(data.size()));

  const uint32_t defaultUid = GetDefaultCredentials()->uid;
  const uint32_t other = defaultUid + 4321;
  struct Case {
    bool asOther;
    uint32_t uid;
    bool helpersCannotTakeIt;  // then the caller reads every piece itself
  } cases[] = {{true, other, false}, {false, defaultUid, false}, {true, other, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "uid " << c.uid << ", helpers cannot act as it "
                                    << c.helpersCannotTakeIt);
    // Two pieces more than the file holds: the end of the file ends the read.
    std::string back(data.size() + 2 * kMaxTransferPiece, '\0');
    pieces = CutFlatRange(&back[0], 0, back.size(), &iov);
    const uint64_t since = LastSeq();
    ReadOutcome r;
    sfid hint;
    {
      std::vector<uint32_t> gids = {c.uid};
      std::unique_ptr<ScopedThreadUser> as;
      if (c.asOther) as.reset(new ScopedThreadUser(c.uid, gids.data(), 1));
      ASSERT_TRUE(!as || as->status() == 0);
      g_ReadingThread.store(port::ThreadSelfId());
      if (c.helpersCannotTakeIt) SetThreadUserFaultForTest(&NotTheReadingThread);
      ReadTarget t;
      t.inode = file_;
      t.hint = &hint;
      r = ReadPieces(client_, t, pieces.data(), static_cast<int>(pieces.size()), back.size());
      SetThreadUserFaultForTest(nullptr);
    }
    EXPECT_EQ(r.error, 0);
    EXPECT_TRUE(r.eof);
    EXPECT_EQ(r.bytes, static_cast<int64_t>(data.size()));
    EXPECT_TRUE(back.compare(0, data.size(), data) == 0);
    // The hint names the last chunk read, as after one piece at a time.
    EXPECT_EQ(hint.chunkIndex, (data.size() - 1) / file_->chunkSize());
    const std::vector<uint32_t> uids = ReadUidsSince(since);
    EXPECT_GE(uids.size(), pieces.size() - 2);
    for (uint32_t u : uids) EXPECT_EQ(u, c.uid);
  }
}

// A read through a handle sees every byte that handle wrote before, also
// those still in its open write buffer when the buffer reaches past the
// read's end.
TEST_F(TransferClusterTest, AReadSeesTheHandlesBufferedBytesThatOverlapIt) {
  struct Case {
    uint64_t written;  // from offset 0, in one call
    uint64_t from;
    uint64_t length;
  } cases[] = {{8192, 0, 4096}, {16384, 8192, 4096}, {65536, 0, 65535}};
  ASSERT_TRUE(g_AggregateWrites.load());  // small writes stay in the open buffer
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.written << " written, read [" << c.from << ", "
                                    << c.from + c.length << ")");
    if (file_ != nullptr) client_->Close(file_);
    file_ = nullptr;
    Create("buffered-" + std::to_string(n++));
    std::string data(c.written, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 13 + i / 4096);
    std::vector<struct iovec> iov;
    std::vector<TransferPiece> pieces = CutFlatRange(&data[0], 0, data.size(), &iov);
    const WriteOutcome w =
        WritePieces(client_, file_, pieces.data(), static_cast<int>(pieces.size()), true);
    ASSERT_EQ(w.error, 0);
    ASSERT_EQ(w.bytes, static_cast<int64_t>(c.written));
    FileAttr fa;
    client_->inodeTable()->CopyAttr(file_, &fa);
    ASSERT_EQ(fa.filesize, c.written);

    std::string back(c.length, '\0');
    pieces = CutFlatRange(&back[0], c.from, c.length, &iov);
    ReadTarget t;
    t.inode = file_;
    const ReadOutcome r = ReadPieces(client_, t, pieces.data(), static_cast<int>(pieces.size()),
                                     c.from + c.length);
    EXPECT_EQ(r.error, 0);
    EXPECT_FALSE(r.eof);
    EXPECT_EQ(r.bytes, static_cast<int64_t>(c.length));
    EXPECT_TRUE(back == data.substr(c.from, c.length));
  }
}

// A write whose later cluster finds no memory for its buffer counts the
// bytes before it and ends with ENOMEM, not EIO; nothing sticks to the file.
TEST_F(TransferClusterTest, AWriteThatRunsOutOfMemoryEndsWithNoMemory) {
  Create("no-memory");
  ASSERT_TRUE(g_AggregateWrites.load());
  // One piece from 32 KiB: its first cluster ends the first 64 KiB, which
  // lie in the file's primary fid; the next lies in the first chunk's and
  // needs a buffer of its own.
  constexpr uint64_t kFrom = 32768;
  std::string data(kMaxTransferPiece, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 5 + i / 8192);
  std::vector<struct iovec> iov;
  std::vector<TransferPiece> pieces = CutFlatRange(&data[0], kFrom, data.size(), &iov);
  ASSERT_EQ(pieces.size(), 1u);
  g_IovAllocs.store(0);
  SetIovAllocFaultForTest(&AfterTheFirstIovs);
  WriteOutcome w = WritePieces(client_, file_, pieces.data(), 1, true);
  SetIovAllocFaultForTest(nullptr);
  EXPECT_EQ(w.error, -ErrNoMemory);
  EXPECT_EQ(w.bytes, static_cast<int64_t>(kPrimaryRegionBytes - kFrom));
  EXPECT_EQ(file_->writeError(), 0);

  // The rest goes once memory is back, and the file holds all of it.
  const uint64_t moved = static_cast<uint64_t>(w.bytes);
  pieces = CutFlatRange(&data[moved], kFrom + moved, data.size() - moved, &iov);
  w = WritePieces(client_, file_, pieces.data(), static_cast<int>(pieces.size()), true);
  EXPECT_EQ(w.error, 0);
  EXPECT_EQ(w.bytes, static_cast<int64_t>(data.size() - moved));
  std::string back(data.size(), '\0');
  pieces = CutFlatRange(&back[0], kFrom, back.size(), &iov);
  ReadTarget t;
  t.inode = file_;
  const ReadOutcome r = ReadPieces(client_, t, pieces.data(), static_cast<int>(pieces.size()),
                                   kFrom + back.size());
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.bytes, static_cast<int64_t>(back.size()));
  EXPECT_TRUE(back == data);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
