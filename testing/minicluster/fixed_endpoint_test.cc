// The fixed endpoint: file server 1 on 127.0.0.1:5660 serving container 1
// beside its own volumes, and a second cluster that wants the same port
// told so instead of started half-way.
#include <gtest/gtest.h>

#include <cerrno>

#include "fs/proto/fileserver.pb.h"
#include "testing/minicluster/layout.h"
#include "testing/minicluster/minicluster.h"
#include "testing/minicluster/rpc_client.h"

namespace vorn {
namespace minicluster {
namespace {

constexpr uint32_t kLoopback = 0x7f000001;

uint32_t RootOf(uint16_t port, uint32_t cid) {
  fs::GetRootRequest req;
  req.set_cid(cid);
  req.mutable_creds()->set_uid(0);
  fs::GetRootResponse resp;
  int rc = CallServer(BindingTo(kLoopback, port), fs::FileServer, fs::GetRootProc, req, &resp);
  if (rc != 0) return 0;
  return resp.status() == 0 ? resp.fid().cid() : 0;
}

TEST(FixedEndpointTest, ServerOneServesContainerOneOnThePort) {
  MiniClusterOptions o;
  o.fixed_endpoint = true;
  o.fileservers = 1;
  MiniCluster mc;
  int rc = mc.Start(o);
  if (rc == EADDRINUSE) GTEST_SKIP() << "127.0.0.1:5660 is taken by another process";
  ASSERT_EQ(rc, 0) << mc.error();
  EXPECT_EQ(mc.port(1), kFixedEndpointPort);
  EXPECT_EQ(RootOf(kFixedEndpointPort, 1), 1u);
  // Its own root volume is still there, as the CLDB knows it.
  const uint32_t own = LayoutVolume(1, 0, kRootVolumeName, 0, 0).root_cid;
  EXPECT_EQ(RootOf(kFixedEndpointPort, own), own);

  // A second cluster cannot have the port while the first holds it.
  MiniCluster second;
  EXPECT_EQ(second.Start(o), EADDRINUSE);
  EXPECT_FALSE(second.running());
  EXPECT_EQ(mc.Stop(), 0);
}

}  // namespace
}  // namespace minicluster
}  // namespace vorn
