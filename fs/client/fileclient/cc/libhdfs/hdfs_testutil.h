// What the C API's end-to-end suites share: one mini cluster in processes
// of its own, started for the suite and reached through its cluster list
// as a user's program reaches it (VORN_HOME), entries made straight in its
// namespace, and a connected handle per test.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_HDFS_TESTUTIL_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_HDFS_TESTUTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "testing/minicluster/minicluster.h"

namespace vorn {
namespace fs {
namespace hdfstest {

constexpr uint32_t kFile = 1;
constexpr uint32_t kDir = 2;
constexpr uint32_t kSymlink = 3;

inline minicluster::NamespaceEntry Entry(uint32_t kind, const std::string& path,
                                         const std::string& target = "") {
  minicluster::NamespaceEntry e;
  e.set_kind(kind);
  e.set_path(path);
  if (!target.empty()) e.set_target(target);
  return e;
}

// Tests of one suite share its cluster; each works below a directory of
// its own.
class ClusterSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mc_ = new minicluster::MiniCluster;
    minicluster::MiniClusterOptions o;
    o.fileservers = 1;
    ASSERT_EQ(mc_->Start(o), 0) << mc_->error();
    setenv("VORN_HOME", mc_->home().c_str(), 1);
  }
  static void TearDownTestSuite() {
    if (mc_ != nullptr) {
      EXPECT_EQ(mc_->Stop(), 0);
    }
    delete mc_;
    mc_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(mc_, nullptr);
    fs_ = hdfsConnect("default", 0);
    ASSERT_NE(fs_, nullptr);
  }

  // Makes entries in the cluster's root volume (paths below its root,
  // without a leading '/'), as the root directory's owner.
  static void Make(const std::vector<minicluster::NamespaceEntry>& entries) {
    minicluster::MakeEntriesRequest req;
    for (const minicluster::NamespaceEntry& e : entries) *req.add_entries() = e;
    minicluster::MakeEntriesReply reply;
    ASSERT_EQ(mc_->MakeEntries(1, req, &reply), 0) << reply.message();
  }

  bool Exists(const std::string& path) { return hdfsExists(fs_, path.c_str()) == 0; }

  inline static minicluster::MiniCluster* mc_ = nullptr;
  hdfsFS fs_ = nullptr;
};

}  // namespace hdfstest
}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_HDFS_TESTUTIL_H_
