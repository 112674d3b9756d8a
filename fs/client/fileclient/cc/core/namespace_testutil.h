// The fixture of the namespace, listing and tree tests: one mini cluster of
// two file servers (the root volume on server 1, "vol2" on server 2), a
// fresh client per test and a directory of the test's own in the root.
// What a test sent is read back from the servers' request logs.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_NAMESPACE_TESTUTIL_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_NAMESPACE_TESTUTIL_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/clientcore_testutil.h"
#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/proto/fileserver.pb.h"
#include "testing/minicluster/minicluster.h"

namespace vorn {
namespace fs {
namespace nstest {

inline minicluster::NamespaceEntry Entry(uint32_t kind, const std::string& path,
                                         const std::string& target = "", uint32_t count = 0) {
  minicluster::NamespaceEntry e;
  e.set_kind(kind);
  e.set_path(path);
  if (!target.empty()) e.set_target(target);
  if (count) e.set_count(count);
  if (kind == 4) e.set_vtype(VolLinkWriteable);
  return e;
}
inline minicluster::NamespaceEntry Dir(const std::string& p) { return Entry(2, p); }
inline minicluster::NamespaceEntry File(const std::string& p, uint32_t count = 0) {
  return Entry(1, p, "", count);
}
inline minicluster::NamespaceEntry Link(const std::string& p, const std::string& t) {
  return Entry(3, p, t);
}
inline minicluster::NamespaceEntry VolLink(const std::string& p, const std::string& vol) {
  return Entry(4, p, vol);
}

inline std::string FidText(const FidMsg& f) {
  return std::to_string(f.cid()) + "." + std::to_string(f.cinum()) + "." + std::to_string(f.uniq());
}

class NamespaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(InitFileClient(), 0);
    mc_ = new minicluster::MiniCluster;
    ASSERT_EQ(mc_->Start(), 0) << mc_->error();
    Make(2, {Dir("sub"), File("sub/f")}, "vol2");
  }
  static void TearDownTestSuite() {
    if (mc_) {
      EXPECT_EQ(mc_->Stop(), 0);
    }
    delete mc_;
    mc_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(mc_, nullptr);
    SetSoftMount(true);
    for (int s = 1; s <= mc_->fileservers(); ++s) {
      ASSERT_EQ(mc_->ClearFaults(s), 0);
      ASSERT_EQ(mc_->SetOption(s, "readdir_max_entries", 0), 0);
    }
    const uint64_t cldb = cctest::IpPort(mc_->ip(0), mc_->port(0));
    c_ = CreateVrnClient(mc_->cluster_name().c_str(), &cldb, 1, 0, 0, 0, nullptr, nullptr, false);
    ASSERT_NE(c_, nullptr);
    c_->GetRootFid(&root_);
    // A directory per test, so that tests never see each other's names.
    base_name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_EQ(c_->Mkdir(root_, base_name_, 0, 0755, &base_, false, 0, nullptr, nullptr), 0);
  }
  void TearDown() override { DestroyVrnClient(c_); }

  // Entries below the root of a server's volume (volume "" is the first).
  static void Make(int server, const std::vector<minicluster::NamespaceEntry>& entries,
                   const std::string& volume = "") {
    minicluster::MakeEntriesRequest req;
    req.set_volume(volume);
    for (const auto& e : entries) *req.add_entries() = e;
    minicluster::MakeEntriesReply r;
    ASSERT_EQ(mc_->MakeEntries(server, req, &r), 0) << r.message();
  }
  // Entries below the test's directory.
  void MakeHere(std::vector<minicluster::NamespaceEntry> entries) {
    for (auto& e : entries) e.set_path(base_name_ + "/" + e.path());
    Make(1, entries);
  }
  // The absolute path of a name below the test's directory.
  std::string Here(const std::string& rel) const { return "/" + base_name_ + "/" + rel; }

  static uint64_t LastSeq(int server = 1) {
    minicluster::GetLogReply log;
    mc_->Control(server).GetLog(0, 0, 0, &log);
    return log.last_seq();
  }
  // The file-server calls of proc (0: every procedure) logged after seq.
  static std::vector<minicluster::LoggedCallMsg> Calls(uint32_t proc, uint64_t seq,
                                                       int server = 1) {
    minicluster::GetLogReply log;
    EXPECT_EQ(mc_->Control(server).GetLog(seq, kFileServerProg, proc, &log), 0);
    return std::vector<minicluster::LoggedCallMsg>(log.calls().begin(), log.calls().end());
  }
  template <typename Req>
  static std::vector<Req> Sent(uint32_t proc, uint64_t seq, int server = 1) {
    std::vector<Req> out;
    for (const auto& c : Calls(proc, seq, server)) {
      Req r;
      EXPECT_TRUE(r.ParseFromString(c.request()));
      out.push_back(r);
    }
    return out;
  }

  // A walk from the cluster root; 0 or its error.
  int Walk(const std::string& path, FidMsg* fid, bool followLast = true, FileAttr* attr = nullptr) {
    return c_->LookupFid(path.c_str(), nullptr, nullptr, fid, followLast, nullptr, attr, nullptr);
  }
  FidMsg WalkOk(const std::string& path, bool followLast = true) {
    FidMsg fid;
    EXPECT_EQ(Walk(path, &fid, followLast), 0) << path;
    return fid;
  }
  // The root directory of a volume.
  FidMsg VolumeRoot(const char* volume) {
    FidMsg f;
    EXPECT_EQ(c_->LookupVolumeRoot(volume, VolLinkWriteable, &f, nullptr, nullptr), 0);
    return f;
  }
  // The names c_ lists in dir.
  std::vector<std::string> Names(const FidMsg& dir) {
    VrnClient::AttrList list;
    EXPECT_EQ(c_->Readdirplus(dir, nullptr, &list, false, false, true), 0);
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a->name);
    return out;
  }

  static inline minicluster::MiniCluster* mc_ = nullptr;
  VrnClient* c_ = nullptr;
  FidMsg root_;
  FidMsg base_;
  std::string base_name_;
};

}  // namespace nstest
}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_NAMESPACE_TESTUTIL_H_
