// Shared pieces of the table suites that run against the mini cluster: a
// suite-wide cluster with one file server and a client per test, the
// request log and faults of that server, tables made through the raw
// service calls, and rows put through the table frame.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_TABLECLUSTER_TESTUTIL_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_TABLECLUSTER_TESTUTIL_H_

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/cluster_testutil.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/table/mutation_codec.h"
#include "fs/client/fileclient/cc/table/schema_cache.h"
#include "fs/client/fileclient/cc/table/table_rpc.h"
#include "fs/client/fileclient/cc/table/table_testutil.h"
#include "fs/client/fileclient/cc/table/tablet_cache.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/proto/message_io.h"
#include "fs/proto/row_checksum.h"
#include "testing/minicluster/call_router.h"
#include "testing/minicluster/control.pb.h"
#include "testing/minicluster/layout.h"
#include "testing/minicluster/minicluster.h"

namespace vorn {
namespace fs {
namespace tablecluster {

// The one file server of the suites' clusters.
constexpr int kServer = 1;

inline FidMsg RootFid(VrnClient* c) {
  FidMsg f;
  f.set_cid(c->rootCid());
  f.set_cinum(minicluster::kRootCinum);
  f.set_uniq(minicluster::kRootUniq);
  return f;
}

inline void CollectBytes(void* arg, const void* bytes, uint64_t n) {
  static_cast<std::string*>(arg)->append(static_cast<const char*>(bytes), n);
}

// One family's cells: column "q" holding `value` at ts.
inline std::string Cells(const std::string& value, int64_t ts = 100) {
  std::string out;
  MutationWriter w;
  w.Init(&CollectBytes, &out);
  EXPECT_EQ(w.AddColumn("q", 1), 0);
  EXPECT_EQ(w.SetCell(ts, true), 0);
  EXPECT_EQ(w.AddValue(value.data(), value.size()), 0);
  return out;
}

// The values in one family's cells, concatenated.
inline std::string ValueOf(const char* p, uint64_t n) {
  std::string v;
  MutationVisitor vis = {};
  vis.OnValue = [](void* ctx, const uint8_t* b, uint64_t len) {
    static_cast<std::string*>(ctx)->append(reinterpret_cast<const char*>(b), len);
  };
  EXPECT_EQ(DecodeMutations(vis, p, n, &v), 0);
  return v;
}

// Puts rows (all in one tablet: that of the first key) with `family`
// through the frame. The put's status; every ack must be 0.
inline int PutRows(VrnClient* client, Inode* table, int32_t family,
                   const std::map<std::string, std::string>& rows) {
  TabletEntry te;
  const std::string& first = rows.begin()->first;
  int rc = GetTableEntry(table, client, KeyBuf(first.data(), first.size()), &te, false);
  if (rc != 0) return rc;
  PutRequest req;
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  std::string payload;
  for (const auto& r : rows) {
    const std::string bytes = r.first + Cells(r.second);
    CompressedRow* row = req.add_rows();
    row->set_key_length(static_cast<uint32_t>(r.first.size()));
    row->set_length(static_cast<uint32_t>(bytes.size()));
    row->set_checksum(RowChecksumOf(bytes.data(), bytes.size()));
    FamilyValueIndex* f = row->add_families();
    f->set_family_id(family);
    f->set_length(static_cast<uint32_t>(bytes.size() - r.first.size()));
    payload += bytes;
  }
  struct iovec iov = {&payload[0], payload.size()};
  PutResponse resp;
  rc = DBPutRPC(client, table, te.fid(), &req, &resp, 1, &iov);
  for (int32_t a : resp.acks()) EXPECT_EQ(a, 0);
  return rc;
}

// Creates the table `name` in the root directory with the family "cf"
// through the raw TableCreate and ColumnFamilyCreate calls, into *table;
// the family's id, as the schema cache learns it from the service, into
// *family (gtest assertions: check HasFatalFailure after it). With
// wireEncrypt the table is marked for wire encryption.
inline void MakeTable(VrnClient* client, const std::string& name,
                      std::unique_ptr<tabletest::TestTable>* table, int32_t* family,
                      bool wireEncrypt = false) {
  const uint32_t root = client->rootCid();
  int32_t index;
  RpcBinding* b = client->cidCache()->GetBinding(root, true, &index);
  ASSERT_NE(b, nullptr);
  TableCreateRequest cr;
  cr.mutable_parent_fid()->set_cid(root);
  cr.mutable_parent_fid()->set_cinum(minicluster::kRootCinum);
  cr.mutable_parent_fid()->set_uniq(minicluster::kRootUniq);
  cr.set_name(name);
  if (wireEncrypt) cr.mutable_attrs()->set_wire_encrypt(true);
  AddCredentials(cr.mutable_creds(), nullptr, nullptr);
  TableCreateResponse cresp;
  ASSERT_EQ(client->caller()->Call(b, kTableProg, TableCreateProc, cr, &cresp), 0);
  ASSERT_EQ(cresp.status(), 0);
  table->reset(new tabletest::TestTable(cresp.table_fid(), ("/" + name).c_str(),
                                        client->inodeTable(), wireEncrypt));
  ColumnFamilyCreateRequest fr;
  *fr.mutable_table_fid() = cresp.table_fid();
  fr.mutable_schema_family()->set_name("cf");
  AddCredentials(fr.mutable_creds(), nullptr, nullptr);
  ColumnFamilyCreateResponse fresp;
  ASSERT_EQ(client->caller()->Call(b, kTableProg, ColumnFamilyCreateProc, fr, &fresp), 0);
  ASSERT_EQ(fresp.status(), 0);
  ASSERT_EQ(GetColumnFamilyId((*table)->get(), client, "cf", family), 0);
}

// The table service's log and faults on the suite's file server.
class ServerLog {
 public:
  explicit ServerLog(minicluster::MiniCluster* mc) : mc_(mc) {}
  uint64_t LastSeq() {
    minicluster::GetLogReply reply;
    mc_->Control(kServer).GetLog(0, 0, 0, &reply);
    return reply.last_seq();
  }
  // Calls of (prog, proc) after `since`; -1 when the log cannot be read.
  int Count(uint32_t prog, uint32_t proc, uint64_t since, minicluster::GetLogReply* r = nullptr) {
    minicluster::GetLogReply reply;
    if (mc_->Control(kServer).GetLog(since, prog, proc, &reply) != 0) return -1;
    if (r != nullptr) *r = reply;
    return reply.calls_size();
  }
  // The requests of (prog, proc) after `since`, parsed.
  template <typename Req>
  std::vector<Req> Requests(uint32_t prog, uint32_t proc, uint64_t since) {
    minicluster::GetLogReply reply;
    std::vector<Req> out;
    if (Count(prog, proc, since, &reply) < 0) return out;
    for (const auto& c : reply.calls()) {
      out.emplace_back();
      EXPECT_TRUE(ParseMessage(c.request(), &out.back()));
    }
    return out;
  }
  int Fault(uint32_t prog, uint32_t proc, minicluster::FaultAction action, int32_t status,
            uint32_t times = 1, uint32_t skip = 0, uint32_t limit = 0) {
    minicluster::FaultSpec f;
    f.set_program(prog);
    f.set_procedure(proc);
    f.set_action(static_cast<uint32_t>(action));
    f.set_status(status);
    f.set_times(times);
    f.set_skip(skip);
    f.set_limit(limit);
    return mc_->AddFault(kServer, f);
  }

 private:
  minicluster::MiniCluster* mc_;
};

// A suite's cluster with the one file server, and per test a client of it
// on the soft mount with that server's faults cleared, destroyed after the
// test. Suites run one after another, so they share the one pointer.
class ClusterFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    minicluster::MiniClusterOptions o;
    o.fileservers = 1;
    cctest::StartSuiteCluster(&mc_, o);
  }
  static void TearDownTestSuite() { cctest::StopSuiteCluster(&mc_); }

  void SetUp() override {
    ASSERT_NE(mc_, nullptr);
    SetSoftMount(true);
    ASSERT_EQ(mc_->ClearFaults(kServer), 0);
    client_ = cctest::NewClusterClient(*mc_);
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    DestroyVrnClient(client_);
    client_ = nullptr;
  }

  static ServerLog Log() { return ServerLog(mc_); }
  // The running test's name, which names the tables it makes.
  static std::string TestName() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  inline static minicluster::MiniCluster* mc_ = nullptr;
  VrnClient* client_ = nullptr;
};

// ClusterFixture with a table per test, named after the test, whose one
// family is "cf".
class TableFixture : public ClusterFixture {
 protected:
  void SetUp() override {
    ClusterFixture::SetUp();
    if (HasFatalFailure()) return;
    MakeTable(client_, TestName(), &table_, &family_);
  }
  void TearDown() override {
    table_.reset();
    ClusterFixture::TearDown();
  }

  std::unique_ptr<tabletest::TestTable> table_;
  int32_t family_ = 0;
};

}  // namespace tablecluster
}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_TABLECLUSTER_TESTUTIL_H_
