// Distances between topology paths, and the nearest-first order of a
// container's servers and a volume's mirrors. The random order of the
// nearest group is driven by a scripted byte source, so every run gives the
// same orders.
#include "fs/client/fileclient/cc/core/topology.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "baseutils/src/cc/thread_random.h"
#include "fs/proto/common.pb.h"

namespace vorn {
namespace fs {
namespace {

// The random numbers the next draws return, 32 bits each; 0 once used up.
std::vector<uint32_t> g_Script;
size_t g_ScriptPos = 0;

void ScriptedSource(uint8_t* buf, size_t len) {
  for (size_t off = 0; off < len; off += 4) {
    uint32_t v = g_ScriptPos < g_Script.size() ? g_Script[g_ScriptPos++] : 0;
    for (size_t k = 0; k < 4 && off + k < len; ++k) buf[off + k] = uint8_t(v >> (8 * k));
  }
}

class TopologyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRandomSourceForTest(&ScriptedSource);
    // A thread's first draw seeds its pool from the source; done here so
    // that the script feeds the shuffles alone.
    GetThreadRandomPool();
    Script({});
  }
  void TearDown() override { SetRandomSourceForTest(nullptr); }

  static void Script(std::vector<uint32_t> draws) {
    g_Script = std::move(draws);
    g_ScriptPos = 0;
  }
};

// The two scripts under which a two-element group comes out in both orders:
// all zeros exchanges the pair, {1, 0} leaves it.
const std::vector<uint32_t> kSwapPair = {0, 0};
const std::vector<uint32_t> kKeepPair = {1, 0};

int32_t Dist(const char* a, const char* b) {
  return TopologyDistance(a, a ? int(strlen(a)) : 0, b, b ? int(strlen(b)) : 0);
}

TEST_F(TopologyTest, DistanceCountsClientComponentsBelowTheSharedGrouping) {
  struct Case {
    const char* a;
    const char* b;
    int32_t want;
  } cases[] = {
      {"/r1/h1", "/r1/h1", 0},
      {"/r1/h1", "/r1/h2", 1},
      {"/r1/h1", "/r2/h3", 2},
      {"/r1", "/r1/h1", 0},
      {"/r1/h1", "/r1", 1},
      // A shared prefix that stops inside a component does not count.
      {"/r1/h1", "/r1/h", 1},
      {"/r1/h", "/r1/h1", 1},
      {"/r1/h1", "/r10/h1", 2},
      {"/z/r1/h1", "/z/r2/h1", 2},
      {"/", "/r1", 1},
      {"/r1/h1", "/", 2},
      // Missing or invalid on either side.
      {nullptr, "/r1/h1", kUnknownDistance},
      {"/r1/h1", nullptr, kUnknownDistance},
      {"", "/r1/h1", kUnknownDistance},
      {"/r1/h1", "", kUnknownDistance},
      {"r1/h1", "/r1/h1", kUnknownDistance},
      {"/r1/h1", "r1/h1", kUnknownDistance},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Dist(c.a, c.b), c.want) << (c.a ? c.a : "(null)") << " to " << (c.b ? c.b : "(null)");
  }
}

TEST_F(TopologyTest, DistanceReadsOnlyTheGivenLengths) {
  // Neither path is terminated where its length ends.
  const char a[] = "/r1/h1/extra";
  const char b[] = "/r1/h2/more";
  EXPECT_EQ(TopologyDistance(a, 6, b, 6), 1);
  EXPECT_EQ(TopologyDistance(a, 3, b, 6), 0);
  EXPECT_EQ(TopologyDistance(a, 6, b, 3), 1);
  EXPECT_EQ(TopologyDistance(a, -1, b, 6), kUnknownDistance);
}

TEST_F(TopologyTest, SortPutsNearestFirstAndShufflesOnlyTheNearestGroup) {
  int32_t d[] = {3, 0, 2, 0, 0, 1};
  int32_t idx[] = {0, 1, 2, 3, 4, 5};
  // The exchange sort leaves the group as 1, 3, 4; the three draws then
  // exchange positions 2 and 1, 1 and 0, 0 and 0.
  Script({1, 3, 6});
  SortByDistance(6, d, idx);
  EXPECT_EQ(std::vector<int32_t>(d, d + 6), (std::vector<int32_t>{0, 0, 0, 1, 2, 3}));
  EXPECT_EQ(std::vector<int32_t>(idx, idx + 6), (std::vector<int32_t>{4, 1, 3, 5, 2, 0}));
  EXPECT_EQ(g_ScriptPos, 3u);
}

TEST_F(TopologyTest, SortLeavesUnknownDistancesAndSingletonsInPlace) {
  int32_t d[] = {kUnknownDistance, kUnknownDistance, kStaleMirrorDistance, kUnknownDistance};
  int32_t idx[] = {0, 1, 2, 3};
  SortByDistance(4, d, idx);
  EXPECT_EQ(std::vector<int32_t>(idx, idx + 4), (std::vector<int32_t>{0, 1, 3, 2}));
  int32_t d1[] = {5, 4};
  int32_t idx1[] = {0, 1};
  SortByDistance(1, d1, idx1);
  EXPECT_EQ(idx1[0], 0);
  SortByDistance(2, d1, idx1);
  EXPECT_EQ(idx1[0], 1);
  EXPECT_EQ(g_ScriptPos, 0u) << "nothing to shuffle, nothing drawn";
}

// Server i carries id i in opt_num_1; nullptr gives it no topology.
cldb::ContainerInfo Servers(const std::vector<const char*>& topologies) {
  cldb::ContainerInfo info;
  info.set_cid(42);
  info.mutable_master()->set_opt_num_1(99);
  for (size_t i = 0; i < topologies.size(); ++i) {
    Server* s = info.add_servers();
    s->set_opt_num_1(i);
    if (topologies[i] != nullptr) s->set_topology(topologies[i]);
  }
  return info;
}

std::vector<int> ServerOrder(const cldb::ContainerInfo& info) {
  std::vector<int> out;
  for (const Server& s : info.servers()) out.push_back(int(s.opt_num_1()));
  return out;
}

// Checks `got` against groups of ids: each group fills the next positions in
// any order.
void ExpectGroups(const std::vector<int>& got, const std::vector<std::set<int>>& groups,
                  const std::string& what) {
  size_t pos = 0;
  for (const std::set<int>& g : groups) {
    ASSERT_LE(pos + g.size(), got.size()) << what;
    std::set<int> at(got.begin() + pos, got.begin() + pos + g.size());
    EXPECT_EQ(at, g) << what << " at position " << pos;
    pos += g.size();
  }
  EXPECT_EQ(pos, got.size()) << what;
}

TEST_F(TopologyTest, ServersComeNearestFirstWithTheNearestGroupInRandomOrder) {
  struct Case {
    const char* what;
    const char* client;
    std::vector<const char*> servers;
    std::vector<std::set<int>> want;
    bool shuffled;  // the leading pair comes out in both orders
  } cases[] = {
      {"no client path keeps the CLDB's order",
       nullptr,
       {"/r1/h1", "/r2/h1", "/r1/h2"},
       {{0}, {1}, {2}},
       false},
      {"a client path without '/' keeps the CLDB's order",
       "r1/h1",
       {"/r1/h1", "/r1/h1"},
       {{0}, {1}},
       false},
      {"two on the client's node, one elsewhere",
       "/r1/h1",
       {"/r2/h5", "/r1/h1", "/r1/h1"},
       {{1, 2}, {0}},
       true},
      {"distances 2, 1, 1, 3",
       "/z1/r1/h1",
       {"/z1/r2/h1", "/z1/r1/h2", "/z1/r1/h3", "/z2/r1/h1"},
       {{1, 2}, {0}, {3}},
       true},
      {"a server without topology goes last",
       "/r1/h1",
       {nullptr, "/r2/h1", "/r1/h2"},
       {{2}, {1}, {0}},
       false},
      {"a single server stays", "/r1/h1", {"/r2/h1"}, {{0}}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<int>> orders;
    for (const auto& script : {kSwapPair, kKeepPair}) {
      Script(script);
      cldb::ContainerInfo info = Servers(c.servers);
      OrderServersByTopology(&info, c.client, c.client ? int(strlen(c.client)) : 0);
      ExpectGroups(ServerOrder(info), c.want, c.what);
      EXPECT_EQ(info.cid(), 42) << c.what;
      EXPECT_EQ(info.master().opt_num_1(), 99u) << c.what;
      // Servers keep their own topology: whole records move.
      for (const Server& s : info.servers()) {
        const char* t = c.servers[s.opt_num_1()];
        EXPECT_EQ(s.has_topology(), t != nullptr) << c.what;
        if (t != nullptr) {
          EXPECT_EQ(s.topology(), t) << c.what;
        }
      }
      orders.push_back(ServerOrder(info));
    }
    EXPECT_EQ(orders[0] != orders[1], c.shuffled) << c.what;
  }
}

struct Mirror {
  const char* topology;  // nullptr: none
  bool has_time;
  uint64_t last_mirror_time;
};

// Mirror i is container 100 + i with volume name "m<i>".
cldb::ContainerRootLookupResponse Mirrors(const std::vector<Mirror>& mirrors) {
  cldb::ContainerRootLookupResponse r;
  for (size_t i = 0; i < mirrors.size(); ++i) {
    r.add_mirror_container_infos()->set_cid(int32_t(100 + i));
    cldb::VolumeProperties* vp = r.add_mirror_volume_properties();
    vp->set_volume_name("m" + std::to_string(i));
    if (mirrors[i].topology != nullptr) vp->mutable_topology()->set_topology(mirrors[i].topology);
    if (mirrors[i].has_time)
      vp->mutable_mirror_info()->set_last_mirror_time(mirrors[i].last_mirror_time);
  }
  return r;
}

// The mirror ids in list order; fails when the two lists are out of step.
std::vector<int> MirrorOrder(const cldb::ContainerRootLookupResponse& r) {
  std::vector<int> out;
  EXPECT_EQ(r.mirror_container_infos_size(), r.mirror_volume_properties_size());
  for (int i = 0; i < r.mirror_container_infos_size(); ++i) {
    int id = r.mirror_container_infos(i).cid() - 100;
    EXPECT_EQ(r.mirror_volume_properties(i).volume_name(), "m" + std::to_string(id));
    out.push_back(id);
  }
  return out;
}

TEST_F(TopologyTest, MirrorsComeNearestFirstAndStaleOnesAreLeftOut) {
  const char* kClient = "/r1/h1";
  struct Case {
    const char* what;
    const char* client;
    std::vector<Mirror> mirrors;
    std::vector<std::set<int>> want;
    bool shuffled;
  } cases[] = {
      {"older than the newest by more than 3600 s is left out",
       kClient,
       {{"/r2/h1", true, 10000000}, {"/r1/h2", true, 9000000}, {"/r1/h1", true, 5000000}},
       {{1}, {0}},
       false},
      {"exactly at the window stays",
       kClient,
       {{"/r2/h1", true, 10000000}, {"/r1/h1", true, 6400000}},
       {{1}, {0}},
       false},
      {"no mirror information anywhere: all stay",
       kClient,
       {{"/r2/h1", false, 0}, {"/r1/h1", false, 0}, {nullptr, false, 0}},
       {{1}, {0}, {2}},
       false},
      {"no mirror information while another is past the window",
       kClient,
       {{"/r1/h1", false, 0}, {"/r2/h1", true, 3600001}, {"/r1/h1", false, 0}},
       {{1}},
       false},
      {"no mirror information within the window of the newest",
       kClient,
       {{"/r1/h1", false, 0}, {"/r2/h1", true, 3600000}},
       {{0}, {1}},
       false},
      {"times above 2^31 ms are compared in full",
       kClient,
       {{"/r2/h1", true, 1400000000000}, {"/r1/h1", true, 1399999000000}},
       {{1}, {0}},
       false},
      {"no client path keeps the order of the fresh ones",
       nullptr,
       {{"/r2/h1", true, 10000000}, {"/r1/h1", true, 1000}, {"/r1/h1", true, 9999999}},
       {{0}, {2}},
       false},
      {"equally near fresh mirrors come in random order",
       kClient,
       {{"/r2/h1", true, 10000000}, {"/r1/h3", true, 9000000}, {"/r1/h2", true, 9500000}},
       {{1, 2}, {0}},
       true},
      {"a single stale-looking mirror stays", kClient, {{"/r2/h1", true, 1}}, {{0}}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<int>> orders;
    for (const auto& script : {kSwapPair, kKeepPair}) {
      Script(script);
      cldb::ContainerRootLookupResponse r = Mirrors(c.mirrors);
      OrderMirrorsByTopology(&r, c.client, c.client ? int(strlen(c.client)) : 0);
      ExpectGroups(MirrorOrder(r), c.want, c.what);
      orders.push_back(MirrorOrder(r));
    }
    EXPECT_EQ(orders[0] != orders[1], c.shuffled) << c.what;
  }
}

TEST_F(TopologyTest, MirrorListsOfDifferentLengthsAreLeftUntouched) {
  cldb::ContainerRootLookupResponse r =
      Mirrors({{"/r2/h1", true, 10000000}, {"/r1/h1", true, 1}, {"/r1/h1", true, 9000000}});
  r.mutable_mirror_volume_properties()->RemoveLast();
  const std::string before = r.SerializeAsString();
  OrderMirrorsByTopology(&r, "/r1/h1", 6);
  EXPECT_EQ(r.SerializeAsString(), before);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
