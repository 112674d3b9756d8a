#include "fs/client/fileclient/cc/core/fidmap.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fs/client/fileclient/cc/core/clientcore_testutil.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/proto/fileserver.pb.h"

namespace vorn {
namespace fs {
namespace {

using cctest::IpPort;
using cctest::kLoopback;
using cctest::RootReply;
using cctest::TimeSeams;

constexpr uint32_t kCid = 2050;        // the file's container
constexpr uint32_t kDataCid = 3001;    // where allocated chunks go
constexpr uint64_t kChunk = 1u << 20;  // the file's chunk size

FidMsg Fid(uint32_t cid, uint32_t cinum, uint32_t uniq) {
  FidMsg f;
  f.set_cid(cid);
  f.set_cinum(cinum);
  f.set_uniq(uniq);
  return f;
}

std::string Text(const FidMsg& f) {
  return std::to_string(f.cid()) + "." + std::to_string(f.cinum()) + "." + std::to_string(f.uniq());
}

// The fid the fake server keeps for chunk k.
FidMsg ChunkFid(uint64_t k) { return Fid(kDataCid, static_cast<uint32_t>(100 + k), 9); }

GetFidMapResponse MapReply(uint64_t first, int n, int status = 0) {
  GetFidMapResponse r;
  r.set_status(status);
  if (status == 0) {
    for (int i = 0; i < n; ++i) *r.add_fids() = ChunkFid(first + i);
  }
  return r;
}

// A script that runs `during` inside the next call of procedure `proc`,
// once the reply is made and before the client reads it.
class MidCallCaller : public rpcfake::ScriptedRpcCaller {
 public:
  uint16_t proc = 0;
  std::function<void()> during;

 protected:
  int DoCall(RpcBinding* binding, uint16_t prog, uint16_t p,
             const google::protobuf::MessageLite& req, google::protobuf::MessageLite* resp,
             const RpcBulk& bulk) override {
    const int rc = ScriptedRpcCaller::DoCall(binding, prog, p, req, resp, bulk);
    if (during && p == proc) {
      std::function<void()> f = std::move(during);
      during = nullptr;
      f();
    }
    return rc;
  }
};

// A client whose file server is a script, and one file of chunk size
// kChunk held open in its inode table.
class FidMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSoftMount(true);
    caller_.ExpectReply(2345, 5, RootReply(2049, {}));
    uint64_t cldb = IpPort(kLoopback, 7221);
    uint32_t root;
    ASSERT_EQ(client_.cidCache()->InitWithCldbs("vorn.cluster.root", 1, &cldb, &root, false), 0);
    uint32_t ip = kLoopback;
    uint16_t port = 6001;
    ASSERT_NE(client_.cidCache()->AddEntriesForCid(kCid, 1, &ip, &port, false), nullptr);
    inode_ = Open(Fid(kCid, 300, 1), kChunk);
  }
  void TearDown() override {
    for (Inode* i : open_) client_.inodeTable()->Release(i);
    EXPECT_EQ(caller_.Pending(), 0u);
    EXPECT_TRUE(caller_.Mismatches().empty()) << caller_.Mismatches()[0];
  }
  Inode* Open(const FidMsg& fid, uint64_t chunkSize) {
    FileAttr a;
    a.filetype = FTRegular;
    a.chunksize = chunkSize;
    a.filesize = 100 * kChunk;
    Inode* i = client_.inodeTable()->upd(fid, &a, nullptr, true, true, false, "/d/file");
    open_.push_back(i);
    return i;
  }
  // Looks `offset` up; the fid's text, or "error <code>".
  std::string At(uint64_t offset, bool forWrite = false, sfid* hint = nullptr,
                 Inode* inode = nullptr) {
    FidMsg f;
    int rc = GetFidForOffset(client_.fidMap(), &client_, inode ? inode : inode_, offset, forWrite,
                             &f, hint);
    return rc ? "error " + std::to_string(rc) : Text(f);
  }
  // The requests of the calls made since `from`.
  template <typename Req>
  std::vector<Req> Sent(uint16_t proc, size_t from = 0) {
    std::vector<Req> out;
    auto sent = caller_.Sent();
    for (size_t i = from; i < sent.size(); ++i) {
      if (sent[i].proc != proc) continue;
      Req r;
      EXPECT_TRUE(r.ParsePartialFromString(sent[i].request));
      out.push_back(r);
    }
    return out;
  }
  size_t Calls() { return caller_.Sent().size(); }

  TimeSeams time_;
  MidCallCaller caller_;
  VrnClient client_{"c1", &caller_};
  Inode* inode_ = nullptr;
  std::vector<Inode*> open_;
};

TEST_F(FidMapTest, WhereAFidComesFrom) {
  Inode* unchunked = Open(Fid(kCid, 301, 1), 0);
  Inode* huge = Open(Fid(kCid, 302, 1), 256ull << 20);
  sfid hint;
  hint.chunkIndex = 7;
  hint.cid = 1;
  hint.cinum = 2;
  hint.uniq = 3;
  sfid fresh;

  EXPECT_EQ(At(0, false, &hint), "2050.300.1");
  EXPECT_EQ(At(65535, true, &hint), "2050.300.1");
  EXPECT_EQ(At(5000ull * kChunk, false, nullptr, unchunked), "2050.301.1");
  // The hint answers for its own chunk only, without the map.
  EXPECT_EQ(At(7 * kChunk + 5, false, &hint), "1.2.3");
  EXPECT_EQ(At(7 * kChunk + 5, true, &hint), "1.2.3");
  EXPECT_EQ(Calls(), 1u);  // the connect only

  // A hole the hint remembers answers a read, but a write allocates.
  sfid hole;
  hole.chunkIndex = 9;
  EXPECT_EQ(At(9 * kChunk, false, &hole), "0.0.0");
  AllocateFidResponse alloc;
  alloc.set_status(0);
  *alloc.mutable_fid() = Fid(kCid, 900, 1);
  caller_.ExpectReply(kFileServerProg, AllocateFidProc, alloc);
  EXPECT_EQ(At(9 * kChunk, true, &hole), "2050.900.1");
  EXPECT_EQ(hole.cinum, 900u);

  // A fresh hint names no chunk, not chunk 0: 100,000 in a 256 MB chunk
  // file is chunk 0, looked up in the map.
  caller_.ExpectReply(kFileServerProg, GetFidMapProc, MapReply(0, 4));
  EXPECT_EQ(At(100000, false, &fresh, huge), Text(ChunkFid(0)));
  EXPECT_EQ(fresh.chunkIndex, 0u);
  EXPECT_EQ(fresh.cinum, ChunkFid(0).cinum());
  auto reqs = Sent<GetFidMapRequest>(GetFidMapProc);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(Text(reqs[0].fid()), "2050.302.1");
  EXPECT_EQ(reqs[0].chunk_index(), 0u);
  EXPECT_EQ(reqs[0].count(), 4u);
  EXPECT_TRUE(reqs[0].has_creds());
}

TEST_F(FidMapTest, OneRequestFillsAGroupOfFour) {
  caller_.ExpectReply(kFileServerProg, GetFidMapProc, MapReply(4, 4));
  EXPECT_EQ(At(5 * kChunk + 10), Text(ChunkFid(5)));
  EXPECT_EQ(At(6 * kChunk), Text(ChunkFid(6)));
  EXPECT_EQ(At(7 * kChunk + kChunk - 1), Text(ChunkFid(7)));
  EXPECT_EQ(At(4 * kChunk, true), Text(ChunkFid(4)));  // a write takes a cached fid too
  auto reqs = Sent<GetFidMapRequest>(GetFidMapProc);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].chunk_index(), 4u);

  // Another file's chunk 5 is another node.
  Inode* other = Open(Fid(kCid, 400, 1), kChunk);
  caller_.ExpectReply(kFileServerProg, GetFidMapProc, MapReply(40, 4));
  EXPECT_EQ(At(5 * kChunk, false, nullptr, other), Text(ChunkFid(41)));
}

TEST_F(FidMapTest, ClearingOneChunkRefetchesOnlyWhenItIsAsked) {
  caller_.ExpectReply(kFileServerProg, GetFidMapProc, MapReply(4, 4));
  ASSERT_EQ(At(4 * kChunk), Text(ChunkFid(4)));
  ClearEntryForOffset(client_.fidMap(), inode_, 5 * kChunk + 3);
  ClearEntryForOffset(client_.fidMap(), inode_, 100);  // primary: nothing to clear
  EXPECT_EQ(At(6 * kChunk), Text(ChunkFid(6)));        // still valid
  EXPECT_EQ(Sent<GetFidMapRequest>(GetFidMapProc).size(), 1u);

  // The refetch's reply replaces the whole mask: it covers 4 and 5 only,
  // so 6 and 7 become holes that the next read asks for again.
  caller_.ExpectReply(kFileServerProg, GetFidMapProc, MapReply(4, 2));
  EXPECT_EQ(At(5 * kChunk), Text(ChunkFid(5)));
  EXPECT_EQ(Sent<GetFidMapRequest>(GetFidMapProc).size(), 2u);
  caller_.ExpectReply(kFileServerProg, GetFidMapProc, MapReply(4, 4));
  EXPECT_EQ(At(7 * kChunk), Text(ChunkFid(7)));
  EXPECT_EQ(Sent<GetFidMapRequest>(GetFidMapProc).size(), 3u);

  // A truncation forgets the file's chunks.
  client_.fidMap()->InvalidateFile(inode_->primaryFid());
  caller_.ExpectReply(kFileServerProg, GetFidMapProc, MapReply(4, 4));
  EXPECT_EQ(At(4 * kChunk), Text(ChunkFid(4)));
}

TEST_F(FidMapTest, AFetchOlderThanATruncationOfTheFileKeepsNothing) {
  for (bool forWrite : {false, true}) {
    SCOPED_TRACE(forWrite ? "allocation" : "fetch");
    const uint64_t chunk = forWrite ? 9 : 4;
    if (forWrite) {
      AllocateFidResponse alloc;
      alloc.set_status(0);
      *alloc.mutable_fid() = ChunkFid(chunk);
      *alloc.mutable_container_info() = cctest::Info(kDataCid, {6002});
      caller_.ExpectReply(kFileServerProg, AllocateFidProc, alloc);
      caller_.proc = AllocateFidProc;
    } else {
      caller_.ExpectReply(kFileServerProg, GetFidMapProc, MapReply(4, 4));
      caller_.proc = GetFidMapProc;
    }
    caller_.during = [&] { client_.fidMap()->InvalidateFile(inode_->primaryFid()); };
    // The racing call gets its answer...
    EXPECT_EQ(At(chunk * kChunk, forWrite), Text(ChunkFid(chunk)));
    // ...but the next one asks the server again.
    caller_.ExpectReply(kFileServerProg, GetFidMapProc, MapReply(chunk & ~3u, 4));
    const size_t before = Calls();
    EXPECT_EQ(At(chunk * kChunk), Text(ChunkFid(chunk)));
    EXPECT_EQ(Calls(), before + 1);
  }
}

TEST_F(FidMapTest, AWriteAllocatesAChunkWithoutAFid) {
  GetFidMapResponse withHole = MapReply(4, 4);
  *withHole.mutable_fids(1) = Fid(0, 0, 0);
  caller_.ExpectReply(kFileServerProg, GetFidMapProc, withHole);
  EXPECT_EQ(At(5 * kChunk), "0.0.0");  // a read sees the hole

  AllocateFidResponse alloc;
  alloc.set_status(0);
  *alloc.mutable_fid() = Fid(kDataCid + 1, 555, 2);
  *alloc.mutable_container_info() = cctest::Info(kDataCid + 1, {6002});
  caller_.ExpectReply(kFileServerProg, AllocateFidProc, alloc);
  sfid hint;
  EXPECT_EQ(At(5 * kChunk + 77, true, &hint), "3002.555.2");
  EXPECT_EQ(hint.chunkIndex, 5u);
  auto reqs = Sent<AllocateFidRequest>(AllocateFidProc);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(Text(reqs[0].primary_fid()), "2050.300.1");
  EXPECT_EQ(reqs[0].chunk_index(), 5u);
  EXPECT_TRUE(reqs[0].opt_flag_4());
  EXPECT_TRUE(reqs[0].has_creds());
  // The new chunk's container is known without asking the CLDB.
  EXPECT_EQ(client_.cidCache()->NumServers(kDataCid + 1), 1);

  // Only that slot changed; the others are still cached.
  const size_t before = Calls();
  EXPECT_EQ(At(5 * kChunk), "3002.555.2");
  EXPECT_EQ(At(4 * kChunk), Text(ChunkFid(4)));
  EXPECT_EQ(At(6 * kChunk, true), Text(ChunkFid(6)));
  EXPECT_EQ(Calls(), before);
}

// A chunk's container learnt from an allocation belongs to this cluster and
// no mirror: a volume link crossed from a directory of that container later
// is looked up as a plain link, not as a mirror of some source cluster.
TEST_F(FidMapTest, AnAllocationNamesNoSourceCluster) {
  AllocateFidResponse alloc;
  alloc.set_status(0);
  *alloc.mutable_fid() = Fid(kCid, 556, 3);  // a chunk beside its file
  *alloc.mutable_container_info() = cctest::Info(kCid, {6001});
  caller_.ExpectReply(kFileServerProg, AllocateFidProc, alloc);
  ASSERT_EQ(At(kChunk, true), "2050.556.3");

  caller_.ExpectReply(kCldbProg, 5, RootReply(4000, {}));
  const size_t from = Calls();
  uint32_t root = 0;
  ASSERT_EQ(client_.cidCache()->LookupVolume("linked", 0, &root, kCid, false, false), 0);
  EXPECT_EQ(root, 4000u);
  auto reqs = Sent<cldb::ContainerRootLookupRequest>(5, from);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].want_mirror());
  EXPECT_FALSE(reqs[0].has_src_cluster());
}

TEST_F(FidMapTest, AFailedFetchDropsTheGroup) {
  struct {
    const char* name;
    bool forWrite;
    rpcfake::ScriptedReply failure;
    int result;
  } rows[] = {
      {"read, status",
       false,
       {kFileServerProg, GetFidMapProc, 0, MapReply(0, 0, 13).SerializeAsString(), ""},
       13},
      {"write, status",
       true,
       {kFileServerProg, AllocateFidProc, 0,
        [] {
          AllocateFidResponse r;
          r.set_status(13);
          return r.SerializeAsString();
        }(),
        ""},
       13},
      {"write, no fid",
       true,
       {kFileServerProg, AllocateFidProc, 0,
        [] {
          AllocateFidResponse r;
          r.set_status(0);
          return r.SerializeAsString();
        }(),
        ""},
       5},
      {"write, a fid in container 0",
       true,
       {kFileServerProg, AllocateFidProc, 0,
        [] {
          AllocateFidResponse r;
          r.set_status(0);
          *r.mutable_fid() = Fid(0, 77, 1);
          return r.SerializeAsString();
        }(),
        ""},
       5},
  };
  uint32_t file = 500;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Inode* f = Open(Fid(kCid, file++, 1), kChunk);
    // Chunk 1 cached, chunk 2 a hole.
    GetFidMapResponse first = MapReply(0, 4);
    *first.mutable_fids(2) = Fid(0, 0, 0);
    caller_.ExpectReply(kFileServerProg, GetFidMapProc, first);
    ASSERT_EQ(At(1 * kChunk, false, nullptr, f), Text(ChunkFid(1)));
    ClearEntryForOffset(client_.fidMap(), f, 2 * kChunk);

    caller_.Expect(row.failure);
    EXPECT_EQ(At(2 * kChunk, row.forWrite, nullptr, f), "error " + std::to_string(row.result));
    // The whole node went: chunk 1 is fetched again.
    caller_.ExpectReply(kFileServerProg, GetFidMapProc, MapReply(0, 4));
    EXPECT_EQ(At(1 * kChunk, false, nullptr, f), Text(ChunkFid(1)));
  }
}

TEST_F(FidMapTest, OnlyTheFirstFourFidsOfALongReplyCount) {
  caller_.ExpectReply(kFileServerProg, GetFidMapProc, MapReply(8, 7));
  EXPECT_EQ(At(11 * kChunk), Text(ChunkFid(11)));
  EXPECT_EQ(At(8 * kChunk), Text(ChunkFid(8)));
  // Chunk 12 is the next group's: a request of its own.
  caller_.ExpectReply(kFileServerProg, GetFidMapProc, MapReply(12, 4));
  EXPECT_EQ(At(12 * kChunk), Text(ChunkFid(12)));
}

TEST_F(FidMapTest, NodesAreRecycledOldestFirstPastTheLimit) {
  // 4097 groups fill the map; group 0 is then used again, so group 1 is
  // the oldest.
  const uint64_t groups = FidMap::kMaxNodes + 1;
  for (uint64_t g = 0; g < groups; ++g) {
    caller_.ExpectReply(kFileServerProg, GetFidMapProc, MapReply(4 * g, 4));
    ASSERT_EQ(At((4 * g + 1) * kChunk), Text(ChunkFid(4 * g + 1)));
  }
  EXPECT_EQ(client_.fidMap()->numNodes(), FidMap::kMaxNodes + 1);
  EXPECT_EQ(At(kChunk), Text(ChunkFid(1)));  // group 0, cached

  caller_.ExpectReply(kFileServerProg, GetFidMapProc, MapReply(4 * groups, 4));
  EXPECT_EQ(At(4 * groups * kChunk), Text(ChunkFid(4 * groups)));
  EXPECT_EQ(client_.fidMap()->numNodes(), FidMap::kMaxNodes + 1);
  const size_t before = Calls();
  EXPECT_EQ(At(kChunk), Text(ChunkFid(1)));  // group 0 survived
  EXPECT_EQ(Calls(), before);
  caller_.ExpectReply(kFileServerProg, GetFidMapProc, MapReply(4, 4));
  EXPECT_EQ(At(4 * kChunk), Text(ChunkFid(4)));  // group 1 was recycled
}

}  // namespace
}  // namespace fs
}  // namespace vorn
