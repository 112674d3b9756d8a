// A Java row in a process without a Java virtual machine: its flush has no
// environment to read the row with, so the buffer fails with 5 instead of
// ending the process, and the C++ row beside it is not sent half-written.

#include <gtest/gtest.h>

#include <string>

#include "fs/client/fileclient/cc/table/cell_row.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/jni/jni_cluster_testutil.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/jni/jni_javarow.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/table/putbuffer.h"
#include "fs/client/fileclient/cc/table/schema_cache.h"
#include "fs/client/fileclient/cc/table/table_rpc.h"
#include "fs/client/fileclient/cc/table/table_state.h"
#include "fs/client/fileclient/cc/table/tablet_cache.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "testing/minicluster/control.pb.h"
#include "testing/minicluster/layout.h"
#include "testing/minicluster/minicluster.h"

namespace vorn {
namespace fs {
namespace {

// Checks what a flush does with a Java row when the process has no virtual machine. SetUp demands
// that g_JavaVM is null and builds a table with one column family through direct calls; the test
// then buffers a C++ row and a Java row together, flushes, and counts the rows the server holds.
// The flush must fail as a whole and leave the table usable for a later row.
class JavaRowClusterTest : public jnitest::ClusterSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(mc_, nullptr);
    ASSERT_EQ(jni::g_JavaVM.load(), nullptr);
    client_ = NewClient();
    ASSERT_NE(client_, nullptr);
    MakeTable();
  }
  void TearDown() override {
    // Null when MakeTable stopped at an assertion before upd. The release goes through the
    // client's inode table, so it comes before the client is destroyed.
    if (table_ != nullptr) client_->inodeTable()->Release(table_);
    DestroyVrnClient(client_);
  }

  // The table "javarow" with the family "cf", through the raw calls.
  void MakeTable() {
    const uint32_t root = client_->rootCid();
    int32_t index;
    RpcBinding* b = client_->cidCache()->GetBinding(root, true, &index);
    ASSERT_NE(b, nullptr);
    TableCreateRequest cr;
    cr.mutable_parent_fid()->set_cid(root);
    cr.mutable_parent_fid()->set_cinum(minicluster::kRootCinum);
    cr.mutable_parent_fid()->set_uniq(minicluster::kRootUniq);
    cr.set_name("javarow");
    AddCredentials(cr.mutable_creds(), nullptr, nullptr);
    TableCreateResponse cresp;
    // The return value tells whether the call went through, the response's status whether the
    // server did the work; both must be 0.
    ASSERT_EQ(client_->caller()->Call(b, kTableProg, TableCreateProc, cr, &cresp), 0);
    ASSERT_EQ(cresp.status(), 0);
    FileAttr a;
    a.filetype = FTKvstore;
    a.filesubtype = FSTTable;
    table_ =
        client_->inodeTable()->upd(cresp.table_fid(), &a, nullptr, true, false, false, "/javarow");
    ASSERT_NE(table_, nullptr);
    ColumnFamilyCreateRequest fr;
    *fr.mutable_table_fid() = cresp.table_fid();
    fr.mutable_schema_family()->set_name("cf");
    AddCredentials(fr.mutable_creds(), nullptr, nullptr);
    ColumnFamilyCreateResponse fresp;
    ASSERT_EQ(client_->caller()->Call(b, kTableProg, ColumnFamilyCreateProc, fr, &fresp), 0);
    ASSERT_EQ(fresp.status(), 0);
    // Cells name their family by this id, not by the text "cf".
    ASSERT_EQ(GetColumnFamilyId(table_, client_, "cf", &family_), 0);
  }

  int Rows() {
    minicluster::TableDumpRequest req;
    *req.mutable_table_fid() = table_->primaryFid();
    minicluster::TableDumpReply reply;
    // Nonfatal, because the fatal assertions cannot be used in a function that returns a value.
    EXPECT_EQ(mc_->Control(1).Call(minicluster::TableDumpProc, req, &reply), 0);
    return reply.rows_size();
  }

  VrnClient* client_ = nullptr;
  Inode* table_ = nullptr;
  int32_t family_ = 0;
};

TEST_F(JavaRowClusterTest, WithoutAVirtualMachineTheFlushFailsAndTheProcessLives) {
  Inode* t = table_;
  // Type 1 is the asynchronous put, which keeps its object past encoding; type 0 gives it up
  // there. Without an environment both must fail alike.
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
    // The size is given by hand, since a Java row is not encoded until the flush.
    ASSERT_EQ(PutRow(t, client_, java, 64, nullptr, nullptr), 0);
    // Encode tests the environment before the reference, so the row answers ErrIo and not
    // ErrInvalid, though it holds no object.
    EXPECT_EQ(FlushPutBuffers(t, client_), ErrIo);
    EXPECT_EQ(Rows(), 0) << "the buffer was not sent";
    EXPECT_EQ(TakeFlushError(t, kAnyPutOwner), 0) << "reported once";
  }
  // The table takes rows again.
  CellFamily f;
  f.id = family_;
  f.cells.push_back(Cell{"q", 1, "v"});
  auto* cpp = new CellRow("c", {f});
  ASSERT_EQ(PutRow(t, client_, cpp, cpp->EncodedSize(), nullptr, nullptr), 0);
  EXPECT_EQ(FlushPutBuffers(t, client_), 0);
  // Only "c" counts: had the failed rounds left "a" in the buffer, this flush would have sent it
  // too and made 2.
  EXPECT_EQ(Rows(), 1);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
