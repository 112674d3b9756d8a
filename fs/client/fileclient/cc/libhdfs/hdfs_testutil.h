// What the C API's end-to-end suites share: one mini cluster in processes
// of its own, started once for the test process and reached through its
// cluster list as a user's program reaches it (VORN_HOME), entries made
// straight in its namespace, and a connected handle per test.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_HDFS_TESTUTIL_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_LIBHDFS_HDFS_TESTUTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/fcclusterconf.h"
#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "fs/client/fileclient/cc/libhdfs/start.h"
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

// The cluster of the suites below: one for the whole process, started by
// the first suite that asks and stopped once every test has run. The C API
// reads its cluster list once per process, so every suite that connects to
// the default cluster must find the same one there, in whatever order the
// suites run. (Tests of the C API's start, or of other cluster lists, run
// in a fresh process: testutil::InFreshProcess.)
class SharedCluster : public ::testing::Environment {
 public:
  // The cluster, started on the first call with VORN_HOME at its home; null
  // (with the failure reported) when it cannot start.
  static minicluster::MiniCluster* Get() {
    if (cluster_ == nullptr) {
      auto* mc = new minicluster::MiniCluster;
      minicluster::MiniClusterOptions o;
      o.fileservers = 1;
      if (mc->Start(o) != 0) {
        ADD_FAILURE() << "mini cluster: " << mc->error();
        delete mc;
        return nullptr;
      }
      setenv("VORN_HOME", mc->home().c_str(), 1);
      cluster_ = mc;
    }
    return cluster_;
  }

  void TearDown() override {
    if (cluster_ == nullptr) return;
    EXPECT_EQ(cluster_->Stop(), 0);
    delete cluster_;
    cluster_ = nullptr;
  }

 private:
  inline static minicluster::MiniCluster* cluster_ = nullptr;
};

inline ::testing::Environment* const g_SharedClusterEnvironment =
    ::testing::AddGlobalTestEnvironment(new SharedCluster);

// Tests of every suite share the process's cluster; each suite works below
// directories of its own, each test below one of its own.
class ClusterSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { mc_ = SharedCluster::Get(); }

  void SetUp() override {
    ASSERT_NE(mc_, nullptr);
    fs_ = hdfsConnect("default", 0);
    ASSERT_NE(fs_, nullptr);
    // Were the C API started from another list, "default" would be another
    // cluster: say so rather than fail further on.
    ClusterEntry* def = g_ClusterConf.load()->DefaultEntry();
    ASSERT_TRUE(def != nullptr && !def->cldbs.empty() && def->cldbs[0].port == mc_->port(0))
        << "the C API was started from another cluster list than the suites' cluster's";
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
