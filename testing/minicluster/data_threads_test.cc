// A file server that serves file data calls on several threads gives every
// writer its own bytes back, with several writers at once, whether a call
// went to a data thread (more than 64 KiB) or stayed on the RPC thread.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testing/minicluster/main_road.h"
#include "testing/minicluster/minicluster.h"

namespace vorn {
namespace minicluster {
namespace {

TEST(DataThreadsTest, ConcurrentWritersReadBackTheirOwnBytes) {
  MiniCluster mc;
  MiniClusterOptions o;
  o.fileservers = 1;
  o.data_threads = 4;
  ASSERT_EQ(0, mc.Start(o)) << mc.error();
  // The fixture is not thread-safe: its bindings are taken here.
  fs::RpcBinding* cldb = mc.Binding(0);
  fs::RpcBinding* server = mc.Binding(1);
  ASSERT_NE(nullptr, cldb);
  ASSERT_NE(nullptr, server);
  constexpr int kWriters = 6;
  std::vector<int> rc(kWriters, -1);
  std::vector<MainRoadReport> reports(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      MainRoadSpec desc;
      desc.dir = "writer" + std::to_string(w);
      // Bytes of each writer's own, in pieces large enough for the data
      // threads and one small piece that the RPC thread serves.
      desc.unchunked = true;
      desc.data.resize(8 * 100000 + 3000);
      for (size_t i = 0; i < desc.data.size(); ++i)
        desc.data[i] = static_cast<char>((i * 131 + static_cast<size_t>(w) * 7919) >> 3);
      desc.piece = 100000;
      rc[w] = RunMainRoad(cldb, server, std::string(), desc, &reports[w]);
    });
  }
  for (std::thread& t : writers) t.join();
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(0, rc[w]) << "writer " << w << ": " << reports[w].step;
    EXPECT_EQ(9, reports[w].writes) << w;
    EXPECT_EQ(9, reports[w].reads) << w;
  }
  EXPECT_EQ(0, mc.Stop());
}

}  // namespace
}  // namespace minicluster
}  // namespace vorn
