// A Java row in a process without a Java virtual machine: its flush has no
// environment to read the row with, so the buffer fails with 5 instead of
// ending the process, and the C++ row beside it is not sent half-written.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/cell_row.h"
#include "fs/client/fileclient/cc/cluster_testutil.h"
#include "fs/client/fileclient/cc/jni_javarow.h"
#include "fs/client/fileclient/cc/libstart.h"
#include "fs/client/fileclient/cc/putbuffer.h"
#include "fs/client/fileclient/cc/table_testutil.h"
#include "fs/client/fileclient/cc/tablecluster_testutil.h"
#include "fs/client/fileclient/cc/tablet_cache.h"
#include "fs/client/fileclient/cc/vrnclient.h"
#include "fs/common/errors.h"
#include "testing/minicluster/control.pb.h"
#include "testing/minicluster/minicluster.h"

namespace vorn {
namespace fs {
namespace {

class JavaRowClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    minicluster::MiniClusterOptions o;
    o.fileservers = 1;
    cctest::StartSuiteCluster(&mc_, o);
  }
  static void TearDownTestSuite() { cctest::StopSuiteCluster(&mc_); }

  void SetUp() override {
    ASSERT_NE(mc_, nullptr);
    ASSERT_EQ(g_JavaVM.load(), nullptr);
    std::string name;
    std::vector<uint64_t> cldbs = cctest::CldbsFromClusterList(*mc_, &name);
    client_ = CreateVrnClient(name.c_str(), cldbs.data(), static_cast<int>(cldbs.size()), 0, 0, 0,
                              nullptr, nullptr, false);
    ASSERT_NE(client_, nullptr);
    tablecluster::MakeTable(client_, "javarow", &table_, &family_);
  }
  void TearDown() override {
    table_.reset();
    DestroyVrnClient(client_);
  }

  int Rows() {
    minicluster::TableDumpRequest req;
    *req.mutable_table_fid() = table_->get()->primaryFid();
    minicluster::TableDumpReply reply;
    EXPECT_EQ(mc_->Control(1).Call(minicluster::TableDumpProc, req, &reply), 0);
    return reply.rows_size();
  }

  static minicluster::MiniCluster* mc_;
  VrnClient* client_ = nullptr;
  std::unique_ptr<tabletest::TestTable> table_;
  int32_t family_ = 0;
};
minicluster::MiniCluster* JavaRowClusterTest::mc_ = nullptr;

TEST_F(JavaRowClusterTest, WithoutAVirtualMachineTheFlushFailsAndTheProcessLives) {
  Inode* t = table_->get();
  for (int32_t type : {0, 1}) {
    SCOPED_TRACE(type);
    CellFamily f;
    f.id = family_;
    f.cells.push_back(Cell{"q", 1, "v"});
    auto* cpp = new CellRow("a", {f});
    ASSERT_EQ(PutRow(t, client_, cpp, cpp->EncodedSize(), nullptr, nullptr), 0);
    // No environment to take a reference with: the row holds none.
    auto* java = new jni::JavaRow(nullptr, nullptr, "b", 1, type);
    EXPECT_FALSE(java->ok());
    EXPECT_EQ(jni::JavaRow::LiveReferences(), 0);
    ASSERT_EQ(PutRow(t, client_, java, 64, nullptr, nullptr), 0);
    EXPECT_EQ(FlushPutBuffers(t, client_), ErrIo);
    EXPECT_EQ(Rows(), 0) << "the buffer was not sent";
    EXPECT_EQ(TakeFlushError(t), 0) << "reported once";
  }
  // The table takes rows again.
  CellFamily f;
  f.id = family_;
  f.cells.push_back(Cell{"q", 1, "v"});
  auto* cpp = new CellRow("c", {f});
  ASSERT_EQ(PutRow(t, client_, cpp, cpp->EncodedSize(), nullptr, nullptr), 0);
  EXPECT_EQ(FlushPutBuffers(t, client_), 0);
  EXPECT_EQ(Rows(), 1);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
