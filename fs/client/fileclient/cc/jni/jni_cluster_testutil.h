// What the natives' suites against the mini cluster share: one cluster of
// one file server, started after the library for the suite and stopped
// after it, and clients of it made through its CLDB.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_JNI_CLUSTER_TESTUTIL_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_JNI_CLUSTER_TESTUTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/proto/fid.h"
#include "testing/minicluster/layout.h"
#include "testing/minicluster/minicluster.h"

namespace vorn {
namespace fs {
namespace jnitest {

// Suites run one after another, so they share the one pointer; a suite
// whose cluster does not start is skipped.
class ClusterSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(InitFileClient(), 0);
    minicluster::MiniClusterOptions o;
    o.fileservers = 1;
    mc_ = new minicluster::MiniCluster;
    ASSERT_EQ(mc_->Start(o), 0) << mc_->error();
  }
  static void TearDownTestSuite() {
    if (mc_ != nullptr) {
      EXPECT_EQ(mc_->Stop(), 0);
    }
    delete mc_;
    mc_ = nullptr;
  }

  // A client of the suite's cluster through its CLDB; null when it cannot
  // be made. The caller destroys it.
  static VrnClient* NewClient() {
    const uint64_t cldb = (static_cast<uint64_t>(mc_->ip(0)) << 32) | mc_->port(0);
    return CreateVrnClient(mc_->cluster_name().c_str(), &cldb, 1, 0, 0, 0, nullptr, nullptr, false);
  }

  // A new 0644 file `name` in the root of the cluster's volume, made by
  // `c` and open for writing; null (and a failed expectation) when it
  // could not be made.
  static Inode* CreateInRoot(VrnClient* c, const std::string& name) {
    FidMsg root;
    SetVolumeRootFid(minicluster::LayoutVolume(1, 0, "", 0, 0).root_cid, &root);
    FileAttr a;
    a.mode = 0644;
    int err = 0;
    Inode* f = c->Create(root, name.c_str(), a, ("/" + name).c_str(), &err, nullptr, nullptr);
    EXPECT_NE(f, nullptr) << err;
    return f;
  }

  inline static minicluster::MiniCluster* mc_ = nullptr;
};

}  // namespace jnitest
}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_JNI_CLUSTER_TESTUTIL_H_
