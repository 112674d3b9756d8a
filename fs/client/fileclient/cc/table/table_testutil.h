// Shared pieces of the table client's unit tests: a client whose servers
// are a scripted caller, with containers entered for a table and its
// tablets, and builders of the table service's replies.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_TABLE_TESTUTIL_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_TABLE_TESTUTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/clientcore_testutil.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/table/table_rpc.h"
#include "fs/client/fileclient/cc/table/tablet_cache.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/table/table_state.h"
#include "fs/proto/dbserver.pb.h"
#include "testing/rpcfake/scripted_caller.h"

namespace vorn {
namespace fs {
namespace tabletest {

constexpr uint32_t kTableCid = 2100;   // the table's own container
constexpr uint32_t kTabletCid = 2200;  // its tablets' container
constexpr uint16_t kFirstPort = 6001;

inline FidMsg Fid(uint32_t cid, uint32_t cinum, uint32_t uniq) {
  FidMsg f;
  f.set_cid(cid);
  f.set_cinum(cinum);
  f.set_uniq(uniq);
  return f;
}

inline TabletDesc Desc(uint32_t cinum, const std::string& start, const std::string& end) {
  TabletDesc d;
  *d.mutable_tablet_fid() = Fid(kTabletCid, cinum, 1);
  d.set_start_key(start);
  d.set_end_key(end);
  return d;
}

inline TabletLookupResponse LookupReply(const TabletDesc& d) {
  TabletLookupResponse r;
  r.set_status(0);
  *r.add_tablets() = d;
  return r;
}

// A table inode for a test, from the given inode table or a table of its
// own; given back (its table state dropped) at the end of the scope.
class TestTable {
 public:
  TestTable(const FidMsg& fid, const char* path, itab* tab = nullptr, bool wireEncrypt = false)
      : tab_(tab != nullptr ? tab : &own_) {
    FileAttr a;
    a.filetype = FTKvstore;
    a.filesubtype = FSTTable;
    a.wire_encrypt = wireEncrypt ? 1 : 0;
    inode_ = tab_->upd(fid, &a, nullptr, true, false, false, path);
    EXPECT_NE(inode_, nullptr);
  }
  ~TestTable() { tab_->Release(inode_); }
  TestTable(const TestTable&) = delete;
  TestTable& operator=(const TestTable&) = delete;
  Inode* get() const { return inode_; }
  RangeMap<TabletEntry>* tabletMap() const { return &TableState(inode_)->tabletMap_; }

 private:
  itab own_;
  itab* tab_;
  Inode* inode_ = nullptr;
};

// A client with `servers` servers listed for both containers (port 6001
// on, the first the master); the soft mount unless `hard`.
class TableClient {
 public:
  // A client of `cluster`; "c1" runs without security.
  explicit TableClient(int servers = 2, bool hard = false, const char* cluster = "c1") {
    SetSoftMount(!hard);
    client_.reset(new VrnClient(cluster, &caller_));
    caller_.ExpectReply(kCldbProg, 5, cctest::RootReply(2049, {}));
    uint64_t cldb = cctest::IpPort(cctest::kLoopback, 7221);
    uint32_t root;
    EXPECT_EQ(client_->cidCache()->InitWithCldbs("vorn.cluster.root", 1, &cldb, &root, false), 0);
    AddServers(kTableCid, servers);
    AddServers(kTabletCid, servers);
    caller_.Sent();
    cctest::TimeSeams::Clear();
    sentBefore_ = caller_.Sent().size();
  }
  ~TableClient() { SetSoftMount(true); }

  void AddServers(uint32_t cid, int n) {
    std::vector<uint32_t> ips(n, cctest::kLoopback);
    std::vector<uint16_t> ports;
    for (int i = 0; i < n; ++i) ports.push_back(static_cast<uint16_t>(kFirstPort + i));
    if (n > 0) {
      EXPECT_NE(client_->cidCache()->AddEntriesForCid(cid, n, ips.data(), ports.data(), false),
                nullptr);
    }
  }

  VrnClient* client() { return client_.get(); }
  rpcfake::ScriptedRpcCaller* caller() { return &caller_; }
  // Calls made since the client was set up.
  std::vector<rpcfake::SentCall> Calls() {
    std::vector<rpcfake::SentCall> all = caller_.Sent();
    return std::vector<rpcfake::SentCall>(all.begin() + sentBefore_, all.end());
  }
  void ExpectLookup(const TabletDesc& d) {
    caller_.ExpectReply(kTableProg, TabletLookupProc, LookupReply(d));
  }

 private:
  cctest::TimeSeams seams_;
  rpcfake::ScriptedRpcCaller caller_;
  std::unique_ptr<VrnClient> client_;
  size_t sentBefore_ = 0;
};

}  // namespace tabletest
}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_TABLE_TESTUTIL_H_
