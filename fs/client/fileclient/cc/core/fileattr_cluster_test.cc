// Getattr and Setattr against the mini cluster, checked through what the
// file server logged.
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/clientcore_testutil.h"
#include "fs/client/fileclient/cc/core/cluster_testutil.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/proto/fileserver.pb.h"
#include "testing/minicluster/main_road.h"
#include "testing/minicluster/minicluster.h"

namespace vorn {
namespace fs {
namespace {

using minicluster::FaultAction;
using minicluster::MiniCluster;

constexpr uint16_t kGetattr = GetattrProc;
constexpr uint16_t kSetattr = SetattrProc;
constexpr uint16_t kSetattrSU = SetattrSUProc;

// The caches' clock moved on by a number of seconds the test chooses: the
// transport keeps running on real time while attributes age at once.
std::atomic<int64_t> g_OffsetSecs{0};
int64_t OffsetClock() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (static_cast<int64_t>(ts.tv_sec) + g_OffsetSecs.load()) * 1000000 + ts.tv_nsec / 1000;
}

class AttrClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cctest::StartSuiteCluster(&mc_); }
  static void TearDownTestSuite() { cctest::StopSuiteCluster(&mc_); }
  void SetUp() override {
    ASSERT_NE(mc_, nullptr);
    ASSERT_TRUE(mc_->running());
    SetSoftMount(true);
    ASSERT_EQ(mc_->ClearFaults(1), 0);
    ASSERT_EQ(mc_->SetOption(1, "setattr_omits_attr", 0), 0);
    g_OffsetSecs.store(0);
    port::SetMonotonicClockForTest(&OffsetClock);
    c_ = cctest::NewClusterClient(*mc_);
    ASSERT_NE(c_, nullptr);
  }
  void TearDown() override {
    DestroyVrnClient(c_);
    port::SetMonotonicClockForTest(nullptr);
  }

  // A file of `data` in a new directory of the root volume; its fid.
  FidMsg MakeFile(const std::string& dir, const std::string& data) {
    minicluster::MainRoadSpec road;
    road.dir = dir;
    road.data = data;
    minicluster::MainRoadReport report;
    EXPECT_EQ(minicluster::RunMainRoad(mc_->Binding(0), mc_->Binding(1), mc_->cluster_name(), road,
                                       &report),
              0)
        << report.step;
    FidMsg root;
    root.set_cid(c_->rootCid());
    root.set_cinum(16);
    root.set_uniq(2);
    PathWalkPlusRequest req;
    *req.mutable_fid() = root;
    req.add_components(dir);
    req.add_components(road.file);
    AddCredentials(req.mutable_creds(), nullptr, nullptr);
    PathWalkPlusResponse resp;
    EXPECT_EQ(c_->CallFileServer(kFileServerProg, PathWalkPlusProc, root, false, req, &resp), 0);
    EXPECT_EQ(resp.components_size(), 2);
    return resp.components_size() == 2 ? resp.components(1).fid() : FidMsg();
  }
  static uint64_t LastSeq() {
    minicluster::GetLogReply reply;
    mc_->Control(1).GetLog(0, 0, 0, &reply);
    return reply.last_seq();
  }
  // The file-server calls of a procedure since seq.
  static std::vector<minicluster::LoggedCallMsg> Calls(uint32_t proc, uint64_t since) {
    minicluster::GetLogReply reply;
    EXPECT_EQ(mc_->Control(1).GetLog(since, kFileServerProg, proc, &reply), 0);
    return std::vector<minicluster::LoggedCallMsg>(reply.calls().begin(), reply.calls().end());
  }

  static MiniCluster* mc_;
  VrnClient* c_ = nullptr;
};

MiniCluster* AttrClusterTest::mc_ = nullptr;

TEST_F(AttrClusterTest, GetattrAsksTheServerOnlyOnceTheCachedAttributesAreStale) {
  const FidMsg f = MakeFile("ga", std::string(3000, 'a'));
  uint64_t since = LastSeq();
  FileAttr a;
  ASSERT_EQ(c_->Getattr(f, &a, nullptr), 0);
  EXPECT_EQ(a.attrs_valid, 1);
  EXPECT_TRUE(a.IsRegularFile());
  EXPECT_EQ(a.filesize, 3000u);
  EXPECT_EQ(a.uid, geteuid());
  std::vector<minicluster::LoggedCallMsg> calls = Calls(kGetattr, since);
  ASSERT_EQ(calls.size(), 1u);
  GetattrRequest req;
  ASSERT_TRUE(req.ParseFromString(calls[0].request()));
  EXPECT_EQ(req.fid().cinum(), f.cinum());
  EXPECT_EQ(req.creds().uid(), DefaultUid());

  // Two seconds on: answered by the inode table.
  since = LastSeq();
  g_OffsetSecs.store(2);
  FileAttr b;
  ASSERT_EQ(c_->Getattr(f, &b, nullptr), 0);
  EXPECT_EQ(b.filesize, 3000u);
  EXPECT_EQ(Calls(kGetattr, since).size(), 0u);
  // Four seconds after the stamp: asked again.
  g_OffsetSecs.store(4);
  ASSERT_EQ(c_->Getattr(f, &b, nullptr), 0);
  EXPECT_EQ(Calls(kGetattr, since).size(), 1u);

  // A held inode this client only reads is asked again as an unheld one;
  // one it holds for writing and wrote answers however old its stamp.
  Inode* held = c_->inodeTable()->GetRef(f, nullptr);
  ASSERT_NE(held, nullptr);
  g_OffsetSecs.store(1000);
  since = LastSeq();
  ASSERT_EQ(c_->Getattr(f, &b, nullptr), 0);
  EXPECT_EQ(Calls(kGetattr, since).size(), 1u);
  c_->inodeTable()->HoldForWriting(held);
  c_->inodeTable()->ExtendFileSize(held, 3000);
  g_OffsetSecs.store(2000);
  since = LastSeq();
  ASSERT_EQ(c_->Getattr(f, &b, nullptr), 0);
  EXPECT_EQ(b.filesize, 3000u);
  EXPECT_EQ(Calls(kGetattr, since).size(), 0u);
  c_->inodeTable()->Release(held, true);
}

TEST_F(AttrClusterTest, GetattrFailuresReachTheCaller) {
  const FidMsg f = MakeFile("gf", "x");
  uint64_t since = LastSeq();
  FileAttr a;
  EXPECT_EQ(c_->Getattr(f, nullptr, nullptr), ErrInvalid);
  // An unknown user is never sent as empty credentials.
  EXPECT_EQ(c_->Getattr(f, &a, "no-such-user-for-vorn-tests"), ErrInvalid);
  EXPECT_EQ(Calls(kGetattr, since).size(), 0u);

  // A stale handle once: the call fails with it, the next one succeeds.
  ASSERT_EQ(mc_->AddFault(1, kFileServerProg, kGetattr, FaultAction::kStatus, ErrStale), 0);
  EXPECT_EQ(c_->Getattr(f, &a, nullptr), ErrStale);
  EXPECT_EQ(a.attrs_valid, 0);
  EXPECT_EQ(c_->Getattr(f, &a, nullptr), 0);
  EXPECT_EQ(Calls(kGetattr, since).size(), 2u);

  // No server knows the container.
  FidMsg nowhere = f;
  nowhere.set_cid(999999);
  EXPECT_EQ(c_->Getattr(nowhere, &a, nullptr), ErrNoServer);
  EXPECT_EQ(c_->Setattr(nowhere, a), ErrNoServer);
}

// A server's "no such entry" and a container no server is known for are
// two results: the first comes from the server asked, the second before
// anything is sent, and neither may pass for the other.
TEST_F(AttrClusterTest, AServersNoEntryIsNotANoServerResult) {
  const FidMsg f = MakeFile("ne", "x");
  FidMsg nowhere = f;
  nowhere.set_cid(999999);
  struct Case {
    const char* what;
    bool refused;  // the server answers 2 (ENOENT)
    bool known;    // a server of the container is known
    int result;
    size_t calls;
  };
  const Case cases[] = {
      {"the server has no such entry", true, true, ErrNoEntry, 1},
      {"no server knows the container", false, false, ErrNoServer, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(mc_->ClearFaults(1), 0);
    if (k.refused) {
      for (uint32_t proc : {kGetattr, kSetattr, kSetattrSU}) {
        ASSERT_EQ(mc_->AddFault(1, kFileServerProg, proc, FaultAction::kStatus, ErrNoEntry), 0);
      }
    }
    const FidMsg& fid = k.known ? f : nowhere;
    const uint64_t since = LastSeq();
    FileAttr a;
    EXPECT_EQ(c_->Getattr(fid, &a, nullptr), k.result);
    FileAttr mode;
    mode.set_mask = kSetMode;
    mode.mode = 0600;
    EXPECT_EQ(c_->Setattr(fid, mode), k.result);
    EXPECT_EQ(Calls(kGetattr, since).size(), k.calls);
    EXPECT_EQ(Calls(kSetattr, since).size() + Calls(kSetattrSU, since).size(), k.calls);
  }
  EXPECT_STRNE(ErrorString(ErrNoEntry), ErrorString(ErrNoServer));
}

TEST_F(AttrClusterTest, EachSetattrFormSendsWhatItsMaskSelectsAndRefreshesTheInode) {
  const FidMsg f = MakeFile("sa", std::string(10000, 's'));
  struct Case {
    const char* what;
    uint32_t mask;
    int32_t mode;
    uint64_t mtime, atime;
  } cases[] = {
      {"mode", kSetMode, 0640, 0, 0},
      {"owner", kSetUid | kSetGid, 0, 0, 0},
      {"times", kSetMtime | kSetAtime, 0, 1700000012345ull, 1600000000999ull},
      {"write's set-id clearing", kSetMode | kSetServerMtime | kSetServerCtime, 0600, 0, 0},
      {"size", kSetTruncate, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileAttr want;
    want.set_mask = c.mask;
    want.mode = c.mode;
    want.uid = geteuid();
    want.gid = getegid();
    want.mtime = c.mtime;
    want.atime = c.atime;
    want.filesize = 5555;  // truncation sends 0 whatever this holds
    uint64_t since = LastSeq();
    ASSERT_EQ(c_->Setattr(f, want), 0);
    std::vector<minicluster::LoggedCallMsg> calls = Calls(kSetattrSU, since);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(Calls(kSetattr, since).size(), 0u);
    SetattrRequest req;
    ASSERT_TRUE(req.ParseFromString(calls[0].request()));
    EXPECT_EQ(req.fid().cinum(), f.cinum());
    EXPECT_TRUE(req.need_attr());
    EXPECT_EQ(req.creds().uid(), DefaultUid());
    const SetattrMsg& s = req.sattr();
    EXPECT_EQ(s.has_mode(), (c.mask & kSetMode) != 0);
    EXPECT_EQ(s.has_uid(), (c.mask & kSetUid) != 0);
    EXPECT_EQ(s.has_gid(), (c.mask & kSetGid) != 0);
    EXPECT_EQ(s.has_mtime(), (c.mask & kSetMtime) != 0);
    EXPECT_EQ(s.has_atime(), (c.mask & kSetAtime) != 0);
    EXPECT_EQ(s.has_filesize(), (c.mask & kSetTruncate) != 0);
    EXPECT_EQ(s.has_use_server_mtime(), (c.mask & kSetServerMtime) != 0);
    EXPECT_EQ(s.has_use_server_ctime(), (c.mask & kSetServerCtime) != 0);
    EXPECT_FALSE(s.has_chunksize());
    EXPECT_FALSE(s.has_compress());
    if (s.has_filesize()) {
      EXPECT_EQ(s.filesize(), 0u);
    }

    // The reply refreshed the inode: the next Getattr sends nothing and
    // shows the change.
    FileAttr got;
    ASSERT_EQ(c_->Getattr(f, &got, nullptr), 0);
    EXPECT_EQ(Calls(kGetattr, since).size(), 0u);
    if (c.mask & kSetMode) {
      EXPECT_EQ(got.mode & 07777, c.mode);
    }
    if (c.mask & kSetUid) {
      EXPECT_EQ(got.uid, geteuid());
    }
    if (c.mask & kSetGid) {
      EXPECT_EQ(got.gid, getegid());
    }
    if (c.mask & kSetMtime) {
      EXPECT_EQ(got.mtime, c.mtime);
    }
    if (c.mask & kSetAtime) {
      EXPECT_EQ(got.atime, c.atime);
    }
    EXPECT_EQ(got.filesize, (c.mask & kSetTruncate) ? 0u : 10000u);
  }
}

TEST_F(AttrClusterTest, ARejectedNewerProcedureFallsBackToThePlainOneForGood) {
  const FidMsg f = MakeFile("su", "z");
  ASSERT_EQ(mc_->AddFault(1, kFileServerProg, kSetattrSU, FaultAction::kReject, 0, 0), 0);
  FileAttr want;
  want.set_mask = kSetMode;
  want.mode = 0604;
  uint64_t since = LastSeq();
  ASSERT_EQ(c_->Setattr(f, want), 0);
  EXPECT_EQ(Calls(kSetattrSU, since).size(), 1u);
  std::vector<minicluster::LoggedCallMsg> plain = Calls(kSetattr, since);
  ASSERT_EQ(plain.size(), 1u);
  SetattrRequest req;
  ASSERT_TRUE(req.ParseFromString(plain[0].request()));
  EXPECT_EQ(req.sattr().mode(), 0604u);
  EXPECT_FALSE(c_->SuMkdirSetattrEnabled());

  since = LastSeq();
  want.mode = 0644;
  ASSERT_EQ(c_->Setattr(f, want), 0);
  EXPECT_EQ(Calls(kSetattrSU, since).size(), 0u);
  EXPECT_EQ(Calls(kSetattr, since).size(), 1u);
  FileAttr got;
  ASSERT_EQ(c_->Getattr(f, &got, nullptr), 0);
  EXPECT_EQ(got.mode & 07777, 0644);
}

TEST_F(AttrClusterTest, SetattrRefusesWhatItCannotSendOrUse) {
  const FidMsg f = MakeFile("bad", "b");
  FileAttr before;
  ASSERT_EQ(c_->Getattr(f, &before, nullptr), 0);
  uint64_t since = LastSeq();
  // A "no value" in a selected field: nothing is sent.
  for (uint32_t mask : {kSetMode, kSetUid, kSetGid}) {
    FileAttr bad;
    bad.set_mask = mask | kSetServerMtime;
    bad.mode = kNoMode;
    bad.uid = kNoId;
    bad.gid = kNoId;
    EXPECT_EQ(c_->Setattr(f, bad), ErrInvalid) << mask;
  }
  EXPECT_EQ(Calls(kSetattrSU, since).size(), 0u);
  EXPECT_EQ(Calls(kSetattr, since).size(), 0u);

  // A success without the attributes asked for is an error, and the inode
  // does not keep the attributes the change made wrong.
  ASSERT_EQ(mc_->SetOption(1, "setattr_omits_attr", 1), 0);
  FileAttr change;
  change.set_mask = kSetMode;
  change.mode = 0611;
  EXPECT_EQ(c_->Setattr(f, change), ErrIo);
  ASSERT_EQ(mc_->SetOption(1, "setattr_omits_attr", 0), 0);
  FileAttr got;
  ASSERT_EQ(c_->Getattr(f, &got, nullptr), 0);
  EXPECT_EQ(Calls(kGetattr, since).size(), 1u);
  EXPECT_EQ(got.mode & 07777, 0611);

  // A stale handle: the server's code, and the cached attributes stay.
  ASSERT_EQ(mc_->AddFault(1, kFileServerProg, kSetattrSU, FaultAction::kStatus, ErrStale), 0);
  change.mode = 0700;
  EXPECT_EQ(c_->Setattr(f, change), ErrStale);
  ASSERT_EQ(c_->Getattr(f, &got, nullptr), 0);
  EXPECT_EQ(got.mode & 07777, 0611);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
