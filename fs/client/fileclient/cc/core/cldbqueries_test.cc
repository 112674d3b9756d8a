/*
 * Checks how the CLDB queries of CidCache turn replies into outputs and return codes, and when
 * they retry, sleep or give up. The fixture connects the cache to a scripted caller, so each test
 * queues the replies it expects, runs a query, then inspects the outputs, the requests sent and
 * the recorded sleeps. Replies must be queued before the query that uses them, and teardown fails
 * a test that leaves one unused.
 */
#include <gtest/gtest.h>

#include "fs/client/fileclient/cc/core/cidcache.h"
#include "fs/client/fileclient/cc/core/clientcore_testutil.h"
#include "fs/common/errors.h"
#include "fs/rpc/rpcerrors.h"

namespace vorn {
namespace fs {
namespace {

using cctest::IpPort;
using cctest::kLoopback;
using cctest::RootReply;
using cctest::TimeSeams;

class CldbQueryTest : public ::testing::Test {
 protected:
  void SetUp() override { SetSoftMount(true); }
  void TearDown() override {
    // The mount mode is set outside the cache, so a test that chose a hard mount must not pass it
    // on to the next one.
    SetSoftMount(true);
    EXPECT_EQ(caller_.Pending(), 0u);
    EXPECT_TRUE(caller_.Mismatches().empty());
  }
  // Connects to three CLDBs (the connect answer keeps the given list).
  void Connect(bool hard) {
    SetSoftMount(!hard);
    // The empty port list makes the answer name no CLDBs, so the three addresses below stay in
    // use.
    caller_.ExpectReply(kCldbProg, 5, RootReply(2049, {}));
    uint64_t addrs[3] = {IpPort(kLoopback, 7221), IpPort(kLoopback, 7222), IpPort(kLoopback, 7223)};
    uint32_t root;
    ASSERT_EQ(cache_.InitWithCldbs("vorn.cluster.root", 3, addrs, &root, false), 0);
    ASSERT_EQ(cache_.IsHardMount(), hard);
    // Sleep checks in the tests then count only what the queries themselves waited.
    TimeSeams::Clear();
  }
  // Declared first, so the frozen clock and recorded sleeps are in place before the cache is built
  // and outlast its destruction.
  TimeSeams seams_;
  rpcfake::ScriptedRpcCaller caller_;
  CidCache cache_{"c1", &caller_};
};

TEST_F(CldbQueryTest, ClusterCapacityInBytesAndAbsentFieldsUntouched) {
  Connect(false);
  // With both outputs null there is nothing to fill in, and no call is sent.
  cache_.GetClusterCapacity(nullptr, nullptr);
  EXPECT_EQ(caller_.Sent().size(), 1u);  // the connect only
  cldb::ClusterInfoResponse r;
  r.set_status(0);
  r.set_capacity_mb(3);
  r.set_zk_connect_string("127.0.0.1:5181");
  caller_.ExpectReply(kCldbProg, 61, r);
  uint64_t cap = 0, used = 77;
  cache_.GetClusterCapacity(&cap, &used);
  // 3 MB * 1048576 = 3145728 bytes. The reply carries no used size, so the 77 set beforehand must
  // survive.
  EXPECT_EQ(cap, 3145728u);
  EXPECT_EQ(used, 77u);
  // The same procedure is scripted again because this query sends its own call instead of reusing
  // the previous reply.
  caller_.ExpectReply(kCldbProg, 61, r);
  std::string zk;
  EXPECT_TRUE(cache_.GetZkConnectString(&zk));
  EXPECT_EQ(zk, "127.0.0.1:5181");
  // A failed query leaves the outputs alone.
  caller_.ExpectFailure(kCldbProg, 61, ErrRpcTimedOut);
  cache_.GetClusterCapacity(&cap, &used);
  EXPECT_EQ(cap, 3145728u);
  // The time-out costs one sleep of 1000 ms and no second call, since only one failure was
  // scripted.
  EXPECT_EQ(TimeSeams::Sleeps(), std::vector<uint64_t>{1000});
}

TEST_F(CldbQueryTest, VolumeMountPoint) {
  Connect(false);
  cldb::VolumePropertiesLookupResponse notMounted;
  notMounted.set_status(0);
  notMounted.mutable_volume_properties()->set_mounted(false);
  caller_.ExpectReply(kCldbProg, 17, notMounted);
  FidMsg fid;
  fid.set_cid(9);
  bool isRoot = true;
  EXPECT_EQ(cache_.GetVolMntPnt(42, &fid, &isRoot), CidCache::kNotMounted);
  // An unmounted volume has its own return code and leaves the caller's fid as it was.
  EXPECT_EQ(fid.cid(), 9u);

  // Both replies carry the same mount point, so only the volume name can decide isRoot. The second
  // pass also shows that a true left by the first is overwritten with false.
  for (const char* name : {"vorn.cluster.root", "users"}) {
    cldb::VolumePropertiesLookupResponse r;
    r.set_status(0);
    r.mutable_volume_properties()->set_mounted(true);
    r.mutable_volume_properties()->set_volume_name(name);
    r.mutable_volume_properties()->mutable_mount_point_fid()->set_cid(2049);
    r.mutable_volume_properties()->mutable_mount_point_fid()->set_cinum(16);
    caller_.ExpectReply(kCldbProg, 17, r);
    EXPECT_EQ(cache_.GetVolMntPnt(42, &fid, &isRoot), 0);
    EXPECT_EQ(fid.cid(), 2049u);
    EXPECT_EQ(isRoot, std::string(name) == "vorn.cluster.root");
  }
  cldb::VolumePropertiesLookupRequest req;
  ASSERT_TRUE(req.ParseFromString(caller_.Sent().back().request));
  EXPECT_EQ(req.volume_id(), 42);

  // Three failing CLDBs: three calls, no sleep, the error.
  for (int i = 0; i < 3; ++i) caller_.ExpectFailure(kCldbProg, 17, ErrConnectFailed);
  EXPECT_EQ(cache_.GetVolMntPnt(42, &fid, &isRoot), ErrConnectFailed);
  EXPECT_TRUE(TimeSeams::Sleeps().empty());
}

TEST_F(CldbQueryTest, SnapshotRemoveRetriesAtTheSameCldbOnAHardMount) {
  Connect(true);
  cldb::SnapshotRemoveResponse retry, ok;
  retry.set_status(119);
  ok.set_status(0);
  caller_.ExpectReply(kCldbProg, 22, retry);
  caller_.ExpectReply(kCldbProg, 22, retry);
  caller_.ExpectReply(kCldbProg, 22, ok);
  CredentialsMsg creds;
  creds.set_uid(1234);
  EXPECT_EQ(cache_.SnapshotRemove(88, creds), 0);
  // The wait grows between attempts: 1000 ms after the first retry status, 2000 ms after the
  // second.
  EXPECT_EQ(TimeSeams::Sleeps(), (std::vector<uint64_t>{1000, 2000}));
  auto sent = caller_.Sent();
  // Entry 0 is the connect, so 1 to 3 are the three attempts; equal bindings at both ends show
  // that the retry status did not move the query to another CLDB.
  EXPECT_EQ(sent[1].binding, sent[3].binding);
  cldb::SnapshotRemoveRequest req;
  ASSERT_TRUE(req.ParseFromString(sent.back().request));
  EXPECT_EQ(req.snapshot_id(), 88);
  EXPECT_EQ(req.creds().uid(), 1234u);
  // Ticket errors are never retried, hard mount or not.
  caller_.ExpectFailure(kCldbProg, 22, ErrNoTicket);
  EXPECT_EQ(cache_.SnapshotRemove(88, creds), ErrNoTicket);
}

TEST_F(CldbQueryTest, ContainerInfoSendsEveryCidAndReturnsTheStatus) {
  Connect(false);
  cldb::ContainerLookupResponse r;
  r.set_status(0);
  r.add_container_infos()->set_cid(5);
  r.add_container_infos()->set_cid(6);
  caller_.ExpectReply(kCldbProg, 4, r);
  cldb::ContainerLookupResponse got;
  // A stale status in the output must not leak into the result: the 0 returned below has to come
  // from the reply.
  got.set_status(99);
  const uint32_t cids[] = {5, 6};
  EXPECT_EQ(cache_.GetContainerInfo(cids, 2, &got), 0);
  EXPECT_EQ(got.container_infos_size(), 2);
  cldb::ContainerLookupRequest req;
  ASSERT_TRUE(req.ParseFromString(caller_.Sent().back().request));
  EXPECT_EQ(req.cids_size(), 2);
  // Soft mount: a 3 is waited out once and returned.
  cldb::ContainerLookupResponse busy;
  busy.set_status(3);
  caller_.ExpectReply(kCldbProg, 4, busy);
  EXPECT_EQ(cache_.GetContainerInfo(cids, 2, &got), 3);
  EXPECT_EQ(TimeSeams::Sleeps(), std::vector<uint64_t>{1000});
}

TEST_F(CldbQueryTest, WithoutCldbsQueriesFailAtOnce) {
  uint32_t root;
  // This set-up names one server and no CLDB, and itself sends no call, as the empty sent list at
  // the end shows.
  ASSERT_EQ(cache_.InitSingleServer(1, kLoopback, 5660, nullptr, &root, false), 0);
  FidMsg fid;
  bool isRoot;
  EXPECT_EQ(cache_.GetVolMntPnt(1, &fid, &isRoot), ErrNoServer);
  EXPECT_EQ(cache_.SnapshotRemove(1, CredentialsMsg()), ErrNoServer);
  uint64_t cap = 5;
  // This query returns no code, so the untouched 5 is the only sign of failure.
  cache_.GetClusterCapacity(&cap, nullptr);
  EXPECT_EQ(cap, 5u);
  EXPECT_TRUE(caller_.Sent().empty());
  EXPECT_TRUE(TimeSeams::Sleeps().empty());
}

}  // namespace
}  // namespace fs
}  // namespace vorn
