/*
 * Checks CldbState through its public methods: container and volume look-ups, the moving of a
 * container's master, mounts and snapshot records. The fixture gives each test a fresh state with
 * two file servers and one volume on each, so no test depends on what another left behind. Within
 * a test the order of calls matters, since later checks read the state that earlier calls made.
 */
#include "testing/minicluster/cldb_state.h"

#include <gtest/gtest.h>

#include "fs/proto/ipv4.h"

namespace vorn {
namespace minicluster {
namespace {

class CldbStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both servers share one address and differ in port, so the port is what tells them apart in
    // failure reports and filled messages.
    st_.AddServer({1, fs::Ipv4FromOctets(127, 0, 0, 1), 5001, "/rack1/fs1"});
    st_.AddServer({2, fs::Ipv4FromOctets(127, 0, 0, 1), 5002, "/rack1/fs2"});
    VolumeInfo root;
    root.name = "vorn.cluster.root";
    root.id = 1;
    root.root_cid = 2049;
    root.data_cids = {2050};
    root.server = 1;
    ASSERT_EQ(kOk, st_.AddVolume(root, true));
    VolumeInfo v2;
    v2.name = "vol2";
    v2.id = 2;
    v2.root_cid = 4097;
    v2.server = 2;
    ASSERT_EQ(kOk, st_.AddVolume(v2, false));
  }
  CldbState st_;
};

TEST_F(CldbStateTest, ContainersAndVolumesAnswerLookups) {
  ContainerLoc loc;
  ASSERT_EQ(kOk, st_.LookupContainer(2050, &loc));
  EXPECT_EQ(1u, loc.volume_id);
  EXPECT_EQ(std::vector<uint32_t>{1}, loc.servers);
  EXPECT_EQ(kNoEnt, st_.LookupContainer(7, &loc));

  fs::cldb::ContainerInfo info;
  ASSERT_EQ(kOk, st_.LookupContainer(4097, &loc));
  st_.FillContainerInfo(loc, &info);
  EXPECT_EQ(4097, info.cid());
  ASSERT_EQ(1, info.servers_size());
  ASSERT_EQ(1, info.master().ips_size());
  EXPECT_EQ(5002, info.master().ips(0).port());
  EXPECT_EQ(fs::Ipv4FromOctets(127, 0, 0, 1), fs::Ipv4FromWire(info.servers(0).ips(0).ip()));
  EXPECT_EQ("/rack1/fs2", info.servers(0).topology());
  EXPECT_TRUE(info.IsInitialized());

  VolumeInfo v;
  ASSERT_EQ(kOk, st_.VolumeByName("vorn.cluster.root", &v));
  EXPECT_TRUE(v.mounted);
  ASSERT_EQ(kOk, st_.VolumeById(2, &v));
  EXPECT_EQ("vol2", v.name);
  EXPECT_FALSE(v.mounted);
  EXPECT_EQ(kNoEnt, st_.VolumeByName("nope", &v));
  // The copy still carries the name vol2 from the VolumeById call, as the failed look-up left v
  // alone. With the new id 9 the name alone has to cause the kExist.
  VolumeInfo clash = v;
  clash.id = 9;
  EXPECT_EQ(kExist, st_.AddVolume(clash, false));

  // No master: the info lists servers but no master.
  ASSERT_EQ(kOk, st_.SetContainerServers(2049, {2, 1}, false));
  ASSERT_EQ(kOk, st_.LookupContainer(2049, &loc));
  // The earlier fill put a master into this message; without clearing it, has_master() could still
  // be true from that call.
  info.Clear();
  st_.FillContainerInfo(loc, &info);
  EXPECT_FALSE(info.has_master());
  EXPECT_EQ(2, info.servers_size());
  // Server 3 was never added, so it can't be listed for a container.
  EXPECT_EQ(kInval, st_.SetContainerServers(2049, {3}, true));
}

TEST_F(CldbStateTest, FailedServerReportsMoveTheMaster) {
  ContainerLoc loc;
  // A container on one server has nowhere to go.
  EXPECT_EQ(kAgain, st_.ReportFailure(2050, fs::Ipv4FromOctets(127, 0, 0, 1), 5001, &loc));
  ASSERT_EQ(kOk, st_.SetContainerServers(2050, {1, 2}, true));
  ASSERT_EQ(kOk, st_.ReportFailure(2050, fs::Ipv4FromOctets(127, 0, 0, 1), 5001, &loc));
  // Port 5001 is server 1, the master of {1, 2}; the report moves it to the end and server 2 takes
  // over.
  EXPECT_EQ((std::vector<uint32_t>{2, 1}), loc.servers);
  // An address that serves none of it changes nothing.
  EXPECT_EQ(kAgain, st_.ReportFailure(2050, fs::Ipv4FromOctets(127, 0, 0, 1), 6000, &loc));
}

TEST_F(CldbStateTest, MountsAndSnapshots) {
  EXPECT_EQ(kNoEnt, st_.Mount("nope", Fid(2049, 300, 1), "/nope"));
  ASSERT_EQ(kOk, st_.Mount("vol2", Fid(2049, 300, 1), "/v2"));
  EXPECT_EQ(kBusy, st_.Mount("vol2", Fid(2049, 301, 1), "/v2b"));
  VolumeInfo v;
  ASSERT_EQ(kOk, st_.VolumeByName("vol2", &v));
  EXPECT_TRUE(v.mounted);
  EXPECT_EQ(Fid(2049, 300, 1), v.mount_point);
  ASSERT_EQ(kOk, st_.Unmount("vol2"));
  EXPECT_EQ(kInval, st_.Unmount("vol2"));

  SnapshotRecord r;
  ASSERT_EQ(kOk, st_.SnapshotCreate(2, "s1", 77, &r));
  EXPECT_TRUE(r.incomplete);
  int32_t id = r.id;
  SnapshotRecord again;
  // The second create passes verifier 78 but gets the first record back with 77: an existing
  // record isn't overwritten.
  ASSERT_EQ(kExist, st_.SnapshotCreate(2, "s1", 78, &again));
  EXPECT_EQ(id, again.id);
  EXPECT_EQ(77u, again.verifier);
  ASSERT_EQ(kOk, st_.SnapshotCreate(1, "s1", 79, &r));  // another volume
  ASSERT_EQ(kOk, st_.SnapshotFinish(id));
  ASSERT_EQ(kExist, st_.SnapshotCreate(2, "s1", 77, &again));
  EXPECT_FALSE(again.incomplete);
  EXPECT_EQ(kOk, st_.SnapshotRemove(id));
  EXPECT_EQ(kNoEnt, st_.SnapshotRemove(id));
  // What remains is the record for volume 1, which shares the name s1 but not the volume.
  EXPECT_EQ(1u, st_.Snapshots().size());
}

}  // namespace
}  // namespace minicluster
}  // namespace vorn
