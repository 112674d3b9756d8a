// Volume, snapshot and container operations of the client against the mini
// cluster: the CLDB and file servers in their own processes on 127.0.0.1,
// reached through the real transport.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fs/client/fileclient/cc/core/clientcore_testutil.h"
#include "fs/client/fileclient/cc/core/cluster_testutil.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/fileserver_replies.h"
#include "testing/minicluster/layout.h"
#include "testing/minicluster/minicluster.h"
#include "testing/minicluster/types.h"

namespace vorn {
namespace fs {
namespace {

using minicluster::FaultAction;
using minicluster::MiniCluster;

constexpr char kUnknownUser[] = "vorn-nobody-of-this-name";

FidMsg RootDir(uint32_t cid) {
  FidMsg f;
  f.set_cid(cid);
  f.set_cinum(minicluster::kRootCinum);
  f.set_uniq(minicluster::kRootUniq);
  return f;
}

uint32_t RootCidOf(uint32_t server) {
  return minicluster::LayoutVolume(server, 0, "", 0, 0).root_cid;
}

class VolumeOpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    minicluster::MiniClusterOptions o;
    o.cluster_name = "volopscluster";
    cctest::StartSuiteCluster(&mc_, o);
  }
  static void TearDownTestSuite() { cctest::StopSuiteCluster(&mc_); }
  void SetUp() override {
    ASSERT_NE(mc_, nullptr);
    ASSERT_TRUE(mc_->running());
    SetSoftMount(true);
    for (int s = 0; s <= 2; ++s) ASSERT_EQ(mc_->ClearFaults(s), 0);
    ASSERT_EQ(mc_->SetOption(2, "snapshots_stay_incomplete", 0), 0);
    c_ = Connect();
    ASSERT_NE(c_, nullptr);
  }
  void TearDown() override {
    DestroyVrnClient(c_);
    SetSoftMount(true);
  }

  static VrnClient* Connect() { return cctest::NewClusterClient(*mc_); }
  static uint64_t LastSeq(int server) {
    minicluster::GetLogReply reply;
    mc_->Control(server).GetLog(0, 0, 0, &reply);
    return reply.last_seq();
  }
  // Calls of a procedure (0: any) the server logged since seq.
  static int Logged(int server, uint32_t prog, uint32_t proc, uint64_t since,
                    minicluster::GetLogReply* r = nullptr) {
    minicluster::GetLogReply reply;
    if (mc_->Control(server).GetLog(since, prog, proc, &reply) != 0) return -1;
    if (r) *r = reply;
    return reply.calls_size();
  }
  // A new, unmounted volume on a file server.
  static minicluster::VolumeReg NewVolume(int server, const std::string& name) {
    minicluster::CreateVolumeRequest req;
    req.set_name(name);
    minicluster::CreateVolumeReply reply;
    EXPECT_EQ(mc_->Control(server).Call(minicluster::CreateVolumeProc, req, &reply), 0) << name;
    return reply.volume();
  }
  // The CLDB's snapshot records of a name.
  static std::vector<minicluster::SnapshotMsg> Snapshots(const std::string& name) {
    minicluster::ListSnapshotsReply reply;
    EXPECT_EQ(
        mc_->Control(0).Call(minicluster::ListSnapshotsProc, minicluster::InfoRequest(), &reply),
        0);
    std::vector<minicluster::SnapshotMsg> out;
    for (const auto& s : reply.snapshots())
      if (s.name() == name) out.push_back(s);
    return out;
  }

  static MiniCluster* mc_;
  VrnClient* c_ = nullptr;
};

MiniCluster* VolumeOpsTest::mc_ = nullptr;

TEST_F(VolumeOpsTest, MountPathsFollowMountPointsToTheRootVolume) {
  const FidMsg top = RootDir(RootCidOf(1));
  // vol2 under the root volume's directory, and a new volume under vol2's.
  minicluster::VolumeReg inner = NewVolume(2, "inner");
  ASSERT_NE(inner.root_cid(), 0u);
  uint64_t since = LastSeq(1);
  ASSERT_EQ(c_->MountVolume(top, "m2", "/m2", "vol2", nullptr, 0750), 0);
  minicluster::GetLogReply log;
  ASSERT_EQ(Logged(1, kFileServerProg, 85, since, &log), 1);
  VolMountRequest mreq;
  ASSERT_TRUE(mreq.ParseFromString(log.calls(0).request()));
  EXPECT_EQ(mreq.name(), "m2");
  EXPECT_EQ(mreq.volume_name(), "vol2");
  EXPECT_EQ(mreq.mount_path(), "/m2");
  EXPECT_TRUE(mreq.need_attr());
  EXPECT_EQ(mreq.sattr().mode(), 0750u);
  EXPECT_EQ(mreq.sattr().uid(), DefaultUid());
  EXPECT_EQ(mreq.creds().uid(), DefaultUid());
  ASSERT_EQ(c_->MountVolume(RootDir(RootCidOf(2)), "in", "/m2/in", "inner", nullptr, 0755), 0);

  struct Case {
    FidMsg fid;
    std::string path;
    int passes;
  } cases[] = {
      {top, "/", 1},
      {RootDir(RootCidOf(2)), "/m2", 2},
      {RootDir(inner.root_cid()), "/m2/in", 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    uint64_t s0 = LastSeq(0), s1 = LastSeq(1), s2 = LastSeq(2);
    std::string path;
    ASSERT_EQ(c_->GetMountPath(k.fid, nullptr, &path), 0);
    EXPECT_EQ(path, k.path);
    // One path query and one mount-point query per volume on the way.
    EXPECT_EQ(Logged(1, kFileServerProg, 20, s1) + Logged(2, kFileServerProg, 20, s2), k.passes);
    EXPECT_EQ(Logged(0, kCldbProg, 17, s0), k.passes);
  }

  // A failed unmount leaves the volume cache alone; a done one empties it.
  uint32_t root = 0;
  ASSERT_EQ(c_->cidCache()->LookupVolume("vol2", 0, &root, 0, false, false), 0);
  EXPECT_EQ(c_->UnmountVolume(top, "no-such-entry", "vol2", nullptr), ErrNoEntry);
  since = LastSeq(0);
  ASSERT_EQ(c_->cidCache()->LookupVolume("vol2", 0, &root, 0, false, false), 0);
  EXPECT_EQ(Logged(0, kCldbProg, 5, since), 0);
  ASSERT_EQ(c_->UnmountVolume(top, "m2", "vol2", nullptr), 0);
  ASSERT_EQ(c_->cidCache()->LookupVolume("vol2", 0, &root, 0, false, false), 0);
  EXPECT_EQ(Logged(0, kCldbProg, 5, since), 1);

  // vol2 is no longer mounted anywhere: the walk up from inner stops there.
  std::string path = "untouched";
  EXPECT_EQ(c_->GetMountPath(RootDir(inner.root_cid()), nullptr, &path), -2);
  EXPECT_EQ(path, "untouched");
  // A file server that refuses the path query ends it with its status.
  ASSERT_EQ(mc_->AddFault(1, kFileServerProg, 20, FaultAction::kStatus, ErrStale), 0);
  EXPECT_EQ(c_->GetMountPath(top, nullptr, &path), ErrStale);
  ASSERT_EQ(c_->UnmountVolume(RootDir(RootCidOf(2)), "in", "inner", nullptr), 0);
}

TEST_F(VolumeOpsTest, MountCyclesEndAtTheirBounds) {
  // Volume b is mounted in a, and a in itself at b's mount point: every
  // pass climbs to the same entry again.
  struct Case {
    const char* a;
    const char* b;
    std::string entry;
    int result;
    int passes;
  } cases[] = {
      // b's pass, then a's until the level bound.
      {"cyc-a", "cyc-b", "c", ErrIo, VrnClient::kMaxMountLevels},
      // b's pass adds nothing, each later one "/" and 200 characters; the
      // pass that would go past the bound is the last.
      {"long-a", "long-b", std::string(200, 'n'), ErrNameTooLong,
       static_cast<int>(VrnClient::kMaxMountPathLen / 201 + 2)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.a);
    minicluster::VolumeReg a = NewVolume(2, k.a), b = NewVolume(2, k.b);
    ASSERT_EQ(c_->MountVolume(RootDir(a.root_cid()), k.entry.c_str(), "/x", k.b, nullptr, 0755), 0);
    FidMsg at;
    bool isRoot = true;
    ASSERT_EQ(c_->cidCache()->GetVolMntPnt(b.id(), &at, &isRoot), 0);
    EXPECT_FALSE(isRoot);
    minicluster::MountRequest m;
    m.set_volume(k.a);
    m.mutable_mount_point()->set_cid(at.cid());
    m.mutable_mount_point()->set_cinum(at.cinum());
    m.mutable_mount_point()->set_uniq(at.uniq());
    minicluster::StatusReply reply;
    ASSERT_EQ(mc_->Control(0).Call(minicluster::MountProc, m, &reply), 0);
    uint64_t since = LastSeq(2);
    std::string path = "untouched";
    EXPECT_EQ(c_->GetMountPath(RootDir(b.root_cid()), nullptr, &path), k.result);
    EXPECT_EQ(path, "untouched");
    EXPECT_EQ(Logged(2, kFileServerProg, 20, since), k.passes);
  }
}

TEST_F(VolumeOpsTest, VolumeLinksBelongToTheDefaultUser) {
  const FidMsg top = RootDir(RootCidOf(1));
  const uint32_t other = DefaultUid() + 4242;
  const uint32_t groups[] = {77};
  struct Case {
    const char* name;
    bool writeable, flag4, asOther;
    int result;
    VolLinkAttributeType vtype;
  } cases[] = {
      {"mirror-link", false, true, false, 0, VolLinkMirror},
      {"rw-link", true, false, false, 0, VolLinkWriteable},
      // Another user may not write the directory; the request still says
      // who asked, and whom the link would belong to.
      {"their-link", true, false, true, ErrAccess, VolLinkWriteable},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    uint64_t since = LastSeq(1);
    int rc = -1;
    std::thread([&] {
      std::unique_ptr<ScopedThreadUser> as;
      if (k.asOther) as.reset(new ScopedThreadUser(other, groups, 1));
      rc = c_->createVolLink("vol2", top, k.name, k.writeable, k.flag4);
    }).join();
    EXPECT_EQ(rc, k.result);
    minicluster::GetLogReply log;
    ASSERT_EQ(Logged(1, kFileServerProg, 87, since, &log), 1);
    VolLinkAddRequest req;
    ASSERT_TRUE(req.ParseFromString(log.calls(0).request()));
    EXPECT_EQ(req.name(), k.name);
    EXPECT_EQ(req.volume_name(), "vol2");
    EXPECT_TRUE(req.need_attr());
    EXPECT_EQ(req.sattr().vol_link_attr().vtype(), k.vtype);
    EXPECT_EQ(req.sattr().vol_link_attr().opt_flag_4(), k.flag4);
    EXPECT_EQ(req.sattr().mode(), 0666u);
    EXPECT_EQ(req.sattr().uid(), GetDefaultCredentials()->uid);
    EXPECT_EQ(req.sattr().gid(), GetDefaultCredentials()->gid);
    EXPECT_EQ(req.creds().uid(), k.asOther ? other : DefaultUid());
  }
  EXPECT_EQ(c_->deleteVolLink(top, "mirror-link"), 0);
  EXPECT_EQ(c_->deleteVolLink(top, "rw-link"), 0);
  EXPECT_EQ(c_->deleteVolLink(top, "rw-link"), ErrNoEntry);
}

TEST_F(VolumeOpsTest, AnUnknownUserNameSendsNothing) {
  const FidMsg top = RootDir(RootCidOf(1));
  const uint32_t cid2 = RootCidOf(2);
  const uint32_t vol2 = minicluster::LayoutVolume(2, 0, "", 0, 0).id;
  std::string path;
  struct Case {
    const char* op;
    std::function<int()> run;
  } cases[] = {
      {"mount", [&] { return c_->MountVolume(top, "u", "/u", "vol2", kUnknownUser, 0755); }},
      {"unmount", [&] { return c_->UnmountVolume(top, "u", "vol2", kUnknownUser); }},
      {"mount path", [&] { return c_->GetMountPath(top, kUnknownUser, &path); }},
      {"snapshot",
       [&] { return c_->CreateSnapshotForUser("vol2", vol2, cid2, "u", false, kUnknownUser); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.op);
    uint64_t s0 = LastSeq(0), s1 = LastSeq(1), s2 = LastSeq(2);
    EXPECT_EQ(k.run(), ErrInvalid);
    EXPECT_EQ(Logged(0, 0, 0, s0) + Logged(1, 0, 0, s1) + Logged(2, 0, 0, s2), 0);
  }
  EXPECT_TRUE(Snapshots("u").empty());
}

class SnapshotTest : public VolumeOpsTest {
 protected:
  int Create(const std::string& name) {
    return c_->CreateSnapshotForUser("vol2", vol_, cid_, name.c_str(), false, nullptr);
  }
  // The verifiers of the creates server 2 received since seq.
  static std::vector<uint64_t> SentVerifiers(uint64_t since) {
    minicluster::GetLogReply log;
    Logged(2, kFileServerProg, 67, since, &log);
    std::vector<uint64_t> out;
    for (const auto& call : log.calls()) {
      SnapVolumeV2Request req;
      EXPECT_TRUE(req.ParseFromString(call.request()));
      out.push_back(req.verifier());
    }
    return out;
  }
  const uint32_t vol_ = minicluster::LayoutVolume(2, 0, "", 0, 0).id;
  const uint32_t cid_ = RootCidOf(2);
};

TEST_F(SnapshotTest, ACreateWhoseReplyIsLostIsDoneOnce) {
  cctest::TimeSeams sleeps(false);
  uint64_t since = LastSeq(2);
  ASSERT_EQ(c_->CreateSnapshotForUser("vol2", vol_, cid_, "plain", true, nullptr), 0);
  minicluster::GetLogReply log;
  ASSERT_EQ(Logged(2, kFileServerProg, 67, since, &log), 1);
  SnapVolumeV2Request req;
  ASSERT_TRUE(req.ParseFromString(log.calls(0).request()));
  EXPECT_EQ(req.volume_id(), vol_);
  EXPECT_EQ(req.cid(), cid_);
  EXPECT_EQ(req.snapshot_name(), "plain");
  EXPECT_TRUE(req.opt_flag_4());
  EXPECT_TRUE(req.has_opt_flag_10());
  EXPECT_FALSE(req.opt_flag_10());
  EXPECT_NE(req.verifier(), 0u);
  EXPECT_EQ(req.creds().uid(), DefaultUid());
  ASSERT_EQ(Snapshots("plain").size(), 1u);

  // The server makes the snapshot, then the connection drops: the resend
  // meets it, recognises its own verifier, and nothing is made twice.
  ASSERT_EQ(mc_->AddFault(2, kFileServerProg, 67, FaultAction::kCloseAfter), 0);
  since = LastSeq(2);
  EXPECT_EQ(Create("lost-reply"), 0);
  std::vector<uint64_t> sent = SentVerifiers(since);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], sent[1]);
  std::vector<minicluster::SnapshotMsg> made = Snapshots("lost-reply");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_FALSE(made[0].incomplete());
  EXPECT_EQ(made[0].verifier(), sent[0]);

  // Somebody else's snapshot of that name is no success.
  EXPECT_EQ(Create("lost-reply"), ErrExists);
  EXPECT_EQ(Snapshots("lost-reply").size(), 1u);
}

TEST_F(SnapshotTest, AnIncompleteOwnSnapshotIsRemovedAndMadeAgain) {
  cctest::TimeSeams sleeps(false);
  // Creates stay incomplete: after the lost reply the resend meets this
  // create's own unfinished snapshot, which the CLDB is asked to remove.
  struct Case {
    const char* name;
    bool hard;
    int removeStatus;  // the CLDB's first answer to the removal; -1 none
    int result;
    int removals;
  } cases[] = {
      {"removed", false, -1, 0, 1},
      {"already gone", false, ErrNoEntry, 0, 2},
      {"soft: not master", false, 3, ErrExists, 1},
      {"soft: server retry", false, 119, ErrExists, 1},
      {"soft: read-only CLDB", false, 30, ErrExists, 1},
      {"soft: refused", false, ErrAccess, ErrExists, 1},
      {"hard: not master", true, 3, 0, 2},
      {"hard: server retry", true, 119, 0, 2},
  };
  ASSERT_EQ(mc_->SetOption(2, "snapshots_stay_incomplete", 1), 0);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SetSoftMount(!k.hard);
    VrnClient* c = Connect();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->cidCache()->IsHardMount(), k.hard);
    ASSERT_EQ(mc_->AddFault(2, kFileServerProg, 67, FaultAction::kCloseAfter), 0);
    if (k.removeStatus >= 0) {
      ASSERT_EQ(mc_->AddFault(0, kCldbProg, 22, FaultAction::kStatus, k.removeStatus), 0);
    }
    uint64_t s0 = LastSeq(0);
    const std::string name = std::string("inc-") + k.name;
    EXPECT_EQ(c->CreateSnapshotForUser("vol2", vol_, cid_, name.c_str(), false, nullptr), k.result);
    EXPECT_EQ(Logged(0, kCldbProg, 22, s0), k.removals);
    // One record of the name, whatever happened on the way.
    EXPECT_EQ(Snapshots(name).size(), 1u);
    DestroyVrnClient(c);
    ASSERT_EQ(mc_->ClearFaults(0), 0);
    ASSERT_EQ(mc_->ClearFaults(2), 0);
  }
  ASSERT_EQ(mc_->SetOption(2, "snapshots_stay_incomplete", 0), 0);
}

TEST_F(SnapshotTest, ACldbThatNeverRemovesEndsTheCreate) {
  cctest::TimeSeams sleeps(false);
  ASSERT_EQ(mc_->SetOption(2, "snapshots_stay_incomplete", 1), 0);
  ASSERT_EQ(mc_->AddFault(2, kFileServerProg, 67, FaultAction::kCloseAfter), 0);
  // Every removal says done and removes nothing.
  ASSERT_EQ(mc_->AddFault(0, kCldbProg, 22, FaultAction::kStatus, 0, 0), 0);
  uint64_t s0 = LastSeq(0), s2 = LastSeq(2);
  EXPECT_EQ(Create("stuck"), ErrIo);
  EXPECT_EQ(Logged(0, kCldbProg, 22, s0), SnapshotCreateCheck::kMaxRemoveRounds);
  std::vector<uint64_t> sent = SentVerifiers(s2);
  EXPECT_EQ(sent.size(), static_cast<size_t>(SnapshotCreateCheck::kMaxRemoveRounds + 2));
  for (uint64_t v : sent) EXPECT_EQ(v, sent[0]);
  ASSERT_EQ(mc_->SetOption(2, "snapshots_stay_incomplete", 0), 0);
}

TEST_F(VolumeOpsTest, ContainerSizesAndLocations) {
  // The size the server reports, in bytes.
  ContainerStatRequest sreq;
  sreq.set_cid(RootCidOf(2));
  ContainerStatResponse sresp;
  ASSERT_EQ(minicluster::CallServer(mc_->Binding(2), kFileServerProg, 64, sreq, &sresp), 0);
  ASSERT_EQ(sresp.status(), 0);
  uint64_t bytes = 1;
  uint64_t since = LastSeq(2);
  ASSERT_EQ(c_->GetNameContainerSize(RootDir(RootCidOf(2)), &bytes), 0);
  EXPECT_EQ(bytes, sresp.container_size() * 8192);
  minicluster::GetLogReply log;
  ASSERT_EQ(Logged(2, kFileServerProg, 64, since, &log), 1);
  ContainerStatRequest sent;
  ASSERT_TRUE(sent.ParseFromString(log.calls(0).request()));
  EXPECT_EQ(sent.cid(), RootCidOf(2));
  // A failing call gives its status and no size.
  ASSERT_EQ(mc_->AddFault(2, kFileServerProg, 64, FaultAction::kStatus, ErrStale), 0);
  bytes = 1;
  EXPECT_EQ(c_->GetNameContainerSize(RootDir(RootCidOf(2)), &bytes), ErrStale);
  EXPECT_EQ(bytes, 0u);

  // Locations of two containers in one CLDB question.
  const uint32_t cids[] = {RootCidOf(1), RootCidOf(2)};
  cldb::ContainerLookupResponse resp;
  resp.set_status(99);
  since = LastSeq(0);
  ASSERT_EQ(c_->GetContainerInfo(cids, 2, &resp), 0);
  ASSERT_EQ(resp.container_infos_size(), 2);
  EXPECT_EQ(static_cast<uint32_t>(resp.container_infos(0).cid()), cids[0]);
  EXPECT_EQ(static_cast<uint32_t>(resp.container_infos(1).cid()), cids[1]);
  EXPECT_EQ(resp.container_infos(1).master().ips(0).port(), mc_->port(2));
  EXPECT_EQ(Logged(0, kCldbProg, 4, since), 1);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
