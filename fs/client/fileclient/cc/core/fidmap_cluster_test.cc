// The chunk-fid map against the mini cluster: fids allocated and fetched
// from a real file server, checked through its request log.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fs/client/fileclient/cc/core/clientcore_testutil.h"
#include "fs/client/fileclient/cc/core/cluster_testutil.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/fidmap.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/proto/fileserver.pb.h"
#include "testing/minicluster/layout.h"
#include "testing/minicluster/minicluster.h"
#include "testing/minicluster/types.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/joining_thread.h"

namespace vorn {
namespace fs {
namespace {

using minicluster::FaultAction;
using minicluster::MiniCluster;

constexpr uint64_t kChunk = 128 * 1024;  // what the cluster's files inherit

std::string Text(const FidMsg& f) {
  return std::to_string(f.cid()) + "." + std::to_string(f.cinum()) + "." + std::to_string(f.uniq());
}

class FidMapClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cctest::StartSuiteCluster(&mc_); }
  static void TearDownTestSuite() { cctest::StopSuiteCluster(&mc_); }
  void SetUp() override {
    ASSERT_NE(mc_, nullptr);
    ASSERT_TRUE(mc_->running());
    SetSoftMount(true);
    ASSERT_EQ(mc_->ClearFaults(1), 0);
    ASSERT_EQ(mc_->SetOption(1, "fidmap_extra_fids", 0), 0);
    ASSERT_EQ(mc_->SetOption(1, "allocate_zero_cid", 0), 0);
    client_ = cctest::NewClusterClient(*mc_);
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    for (Inode* i : open_) client_->inodeTable()->Release(i);
    DestroyVrnClient(client_);
  }

  // A new file in the root directory, held open.
  Inode* Create(const std::string& name) {
    FidMsg root;
    SetVolumeRootFid(minicluster::LayoutVolume(1, 0, "", 0, 0).root_cid, &root);
    CreateRequest req;
    *req.mutable_parent_fid() = root;
    req.set_name(name + std::to_string(++files_));
    req.set_need_attr(true);
    req.mutable_sattr()->set_mode(0644);
    if (AddCredentials(req.mutable_creds(), nullptr, nullptr) != 0) return nullptr;
    CreateResponse resp;
    if (client_->CallFileServer(kFileServerProg, CreateProc, root, true, req, &resp) != 0)
      return nullptr;
    Inode* i = client_->inodeTable()->upd(resp.fid(), nullptr, &resp.attr(), true, true, false,
                                          ("/" + req.name()).c_str());
    if (i) open_.push_back(i);
    return i;
  }
  std::string At(Inode* f, uint64_t offset, bool forWrite = false) {
    FidMsg fid;
    int rc = GetFidForOffset(client_->fidMap(), client_, f, offset, forWrite, &fid, nullptr);
    return rc ? "error " + std::to_string(rc) : Text(fid);
  }
  static uint64_t LastSeq(int server) {
    minicluster::GetLogReply reply;
    mc_->Control(server).GetLog(0, 0, 0, &reply);
    return reply.last_seq();
  }
  // The requests of a procedure the server logged after `since`.
  template <typename Req>
  static std::vector<Req> Logged(int server, uint32_t prog, uint32_t proc, uint64_t since) {
    minicluster::GetLogReply reply;
    EXPECT_EQ(mc_->Control(server).GetLog(since, prog, proc, &reply), 0);
    std::vector<Req> out;
    for (const auto& c : reply.calls()) {
      Req r;
      EXPECT_TRUE(r.ParseFromString(c.request()));
      out.push_back(r);
    }
    return out;
  }
  static MiniCluster* mc_;
  VrnClient* client_ = nullptr;
  std::vector<Inode*> open_;
  int files_ = 0;
};

MiniCluster* FidMapClusterTest::mc_ = nullptr;

TEST_F(FidMapClusterTest, WritesAllocateAndReadsFetchTheSameFids) {
  Inode* f = Create("alloc");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->chunkSize(), kChunk);
  const FidMsg primary = f->primaryFid();
  const uint64_t since = LastSeq(1), cldbSince = LastSeq(0);

  const std::string c1 = At(f, kChunk + 5, true);
  const std::string c2 = At(f, 2 * kChunk, true);
  ASSERT_EQ(c1.find("error"), std::string::npos) << c1;
  ASSERT_EQ(c2.find("error"), std::string::npos) << c2;
  EXPECT_NE(c1, c2);
  auto allocs = Logged<AllocateFidRequest>(1, kFileServerProg, AllocateFidProc, since);
  ASSERT_EQ(allocs.size(), 2u);
  EXPECT_EQ(Text(allocs[0].primary_fid()), Text(primary));
  EXPECT_EQ(allocs[0].chunk_index(), 1u);
  EXPECT_EQ(allocs[1].chunk_index(), 2u);
  EXPECT_TRUE(allocs[0].opt_flag_4());
  // The chunks live in a data container whose location came with the
  // allocation: the CLDB was not asked.
  FidMsg chunkFid;
  ASSERT_EQ(GetFidForOffset(client_->fidMap(), client_, f, kChunk, false, &chunkFid, nullptr), 0);
  EXPECT_NE(chunkFid.cid(), primary.cid());
  EXPECT_EQ(Logged<cldb::ContainerLookupRequest>(0, 2345, 4, cldbSince).size(), 0u);
  EXPECT_EQ(Logged<GetFidMapRequest>(1, kFileServerProg, GetFidMapProc, since).size(), 0u);

  // Forgotten, chunk 1 is read back in one request for chunks 0 to 3: the
  // server's fids are those allocated, chunk 3 has none (a hole).
  client_->fidMap()->InvalidateFile(primary);
  EXPECT_EQ(At(f, kChunk), c1);
  EXPECT_EQ(At(f, 2 * kChunk + 1), c2);
  EXPECT_EQ(At(f, 3 * kChunk), "0.0.0");
  auto maps = Logged<GetFidMapRequest>(1, kFileServerProg, GetFidMapProc, since);
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_EQ(Text(maps[0].fid()), Text(primary));
  EXPECT_EQ(maps[0].chunk_index(), 0u);
  EXPECT_EQ(maps[0].count(), 4u);

  // Block locations, asked by another client of the cluster: the chunk's
  // servers by the names the CLDB gives them; a hole has none.
  VrnClient* other = cctest::NewClusterClient(*mc_);
  ASSERT_NE(other, nullptr);
  FileAttr attr;
  client_->inodeTable()->CopyAttr(f, &attr);
  Inode* g = other->inodeTable()->upd(primary, &attr, nullptr, true, true, false);
  std::vector<std::string> hosts;
  std::vector<uint16_t> ports;
  EXPECT_EQ(other->GetFidMap(g, kChunk, &hosts, &ports), 0);
  EXPECT_EQ(hosts, std::vector<std::string>{"fs1"});
  EXPECT_EQ(ports, std::vector<uint16_t>{mc_->port(1)});
  hosts.clear();
  ports.clear();
  EXPECT_EQ(other->GetFidMap(g, 3 * kChunk, &hosts, &ports), 0);
  EXPECT_TRUE(hosts.empty());
  other->inodeTable()->Release(g);
  DestroyVrnClient(other);
}

TEST_F(FidMapClusterTest, ConcurrentReadersOfOneGroupSendOneRequest) {
  Inode* f = Create("shared");
  ASSERT_NE(f, nullptr);
  std::vector<std::string> want;
  for (uint64_t k = 4; k < 8; ++k) want.push_back(At(f, k * kChunk, true));
  const FidMsg primary = f->primaryFid();
  client_->fidMap()->InvalidateFile(primary);
  const uint64_t since = LastSeq(1);

  // The server stops answering: the first reader's fetch stays in flight
  // until the others wait for it.
  ASSERT_EQ(mc_->Pause(1), 0);
  std::vector<std::string> got(4);
  // Should the test leave early, the server goes on and the readers end.
  const auto resume = [] { mc_->Resume(1); };
  std::vector<testutil::JoiningThread> readers;
  readers.emplace_back([&] { got[0] = At(f, 4 * kChunk); }, resume);
  const bool fetching = testutil::Eventually([&] { return client_->fidMap()->IsFetching(primary, 4); });
  for (int i = 1; fetching && i < 4; ++i)
    readers.emplace_back([&, i] { got[i] = At(f, (4 + i) * kChunk + 9); }, resume);
  const bool waiting =
      fetching && testutil::Eventually([&] { return client_->fidMap()->NumWaiters(primary, 4) == 3; });
  ASSERT_EQ(mc_->Resume(1), 0);
  for (auto& t : readers) t.join();
  ASSERT_TRUE(fetching);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(got, want);
  EXPECT_EQ(Logged<GetFidMapRequest>(1, kFileServerProg, GetFidMapProc, since).size(), 1u);
}

TEST_F(FidMapClusterTest, FailedAndUnusableAnswers) {
  Inode* f = Create("faults");
  ASSERT_NE(f, nullptr);
  const std::string c3 = At(f, 3 * kChunk, true);
  client_->fidMap()->InvalidateFile(f->primaryFid());
  uint64_t since = LastSeq(1);

  // A refused fetch fails the read and leaves nothing behind.
  ASSERT_EQ(mc_->AddFault(1, kFileServerProg, GetFidMapProc, FaultAction::kStatus, 13), 0);
  EXPECT_EQ(At(f, 3 * kChunk), "error 13");
  EXPECT_EQ(At(f, 3 * kChunk), c3);
  EXPECT_EQ(Logged<GetFidMapRequest>(1, kFileServerProg, GetFidMapProc, since).size(), 2u);

  // A map longer than asked for: its first four fids are the group's.
  client_->fidMap()->InvalidateFile(f->primaryFid());
  ASSERT_EQ(mc_->SetOption(1, "fidmap_extra_fids", 3), 0);
  EXPECT_EQ(At(f, 3 * kChunk), c3);
  EXPECT_EQ(At(f, 2 * kChunk), "0.0.0");

  // An allocation in container 0 is refused, and the group with it.
  ASSERT_EQ(mc_->SetOption(1, "allocate_zero_cid", 1), 0);
  since = LastSeq(1);
  EXPECT_EQ(At(f, 5 * kChunk, true), "error " + std::to_string(ErrIo));
  ASSERT_EQ(mc_->SetOption(1, "allocate_zero_cid", 0), 0);
  const std::string c5 = At(f, 5 * kChunk, true);
  EXPECT_EQ(c5.find("error"), std::string::npos) << c5;
  EXPECT_NE(c5.substr(0, 2), "0.");
  EXPECT_EQ(Logged<AllocateFidRequest>(1, kFileServerProg, AllocateFidProc, since).size(), 2u);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
