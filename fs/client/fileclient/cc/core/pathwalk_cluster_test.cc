// The path walk against the mini cluster: a cluster of two file servers
// and a second cluster "other" listed after it in the same cluster list
// file, all reached through the real transport. What each walk sent is read
// back from the servers' request logs.
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/clientcore_testutil.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/rpc/synccall.h"
#include "testing/minicluster/layout.h"
#include "testing/minicluster/minicluster.h"
#include "testing/minicluster/rpc_client.h"
#include "testing/minicluster/types.h"

namespace vorn {
namespace fs {
namespace {

using minicluster::FaultAction;
using minicluster::MiniCluster;
using minicluster::NamespaceEntry;

constexpr char kOther[] = "other";

NamespaceEntry Entry(uint32_t kind, const std::string& path, const std::string& target = "") {
  NamespaceEntry e;
  e.set_kind(kind);
  e.set_path(path);
  if (!target.empty()) e.set_target(target);
  return e;
}
NamespaceEntry Dir(const std::string& p) { return Entry(2, p); }
NamespaceEntry File(const std::string& p) { return Entry(1, p); }
NamespaceEntry Link(const std::string& p, const std::string& t) { return Entry(3, p, t); }
NamespaceEntry VolLink(const std::string& p, const std::string& vol) {
  NamespaceEntry e = Entry(4, p, vol);
  e.set_vtype(VolLinkWriteable);
  return e;
}

std::string FidText(const FidMsg& f) {
  return std::to_string(f.cid()) + "." + std::to_string(f.cinum()) + "." + std::to_string(f.uniq());
}

class PathWalkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(InitFileClient(), 0);
    mc_ = new MiniCluster;
    other_ = new MiniCluster;
    ASSERT_EQ(mc_->Start(), 0) << mc_->error();
    minicluster::MiniClusterOptions o;
    o.cluster_name = kOther;
    o.fileservers = 1;
    ASSERT_EQ(other_->Start(o), 0) << other_->error();
    ASSERT_EQ(mc_->ListCluster(*other_), 0);
    const std::string self = "/vorn/" + mc_->cluster_name();
    Make(mc_, 2, {Dir("sub"), File("sub/f")}, "vol2");
    Make(mc_, 1,
         {Dir("d"), Dir("d/e"), File("d/e/f"), Dir("l"), Link("l/abs", "/d/e"),
          Link("l/rel", "d/e"), Link("l/own", self + "/d/e"), Link("l/ownroot", self),
          Link("l/tovl", "/tovol2"), VolLink("tovol2", "vol2"), VolLink("novol", "no.such.volume"),
          Link("l/toother", std::string("/vorn/") + kOther + "/data"),
          Link("l/touri", "vornfs://127.0.0.1:" + std::to_string(other_->port(0)) + "/data"),
          Link("l/touriself", "vornfs://127.0.0.1:" + std::to_string(mc_->port(0)) + "/d"),
          Link("l/ping", std::string("/vorn/") + kOther + "/pong"), Dir("c"), Dir("c/end"),
          Link("c/loop", "/c/loop"), Dir("k"), Link("k/todir", "/d/e"),
          Link("k/tofile", "/d/e/f")});
    // c/a0 .. c/a30: 31 links to c/end; c/b0 .. c/b31: 32.
    std::vector<NamespaceEntry> chains;
    for (int i = 0; i < 31; ++i)
      chains.push_back(
          Link("c/a" + std::to_string(i), i < 30 ? "/c/a" + std::to_string(i + 1) : "/c/end"));
    for (int i = 0; i < 32; ++i)
      chains.push_back(
          Link("c/b" + std::to_string(i), i < 31 ? "/c/b" + std::to_string(i + 1) : "/c/end"));
    Make(mc_, 1, chains);
    Make(other_, 1, {Dir("data"), Dir("data/b"), File("data/b/c"), Link("pong", self + "/l/ping")});
  }
  static void TearDownTestSuite() {
    for (MiniCluster* m : {other_, mc_}) {
      if (m) {
        EXPECT_EQ(m->Stop(), 0);
      }
      delete m;
    }
    mc_ = other_ = nullptr;
  }
  void SetUp() override {
    SetSoftMount(true);
    SetCidCacheExpiry(kDefaultCidCacheExpirySecs);
    for (int s = 0; s <= mc_->fileservers(); ++s) ASSERT_EQ(mc_->ClearFaults(s), 0);
    c_ = Client(mc_);
    ASSERT_NE(c_, nullptr);
  }
  void TearDown() override {
    DestroyVrnClient(c_);
    c_ = nullptr;
  }

  static void Make(MiniCluster* m, int server, const std::vector<NamespaceEntry>& entries,
                   const std::string& volume = "") {
    minicluster::MakeEntriesRequest req;
    req.set_volume(volume);
    for (const auto& e : entries) *req.add_entries() = e;
    minicluster::MakeEntriesReply r;
    ASSERT_EQ(m->MakeEntries(server, req, &r), 0) << r.message();
  }

  static VrnClient* Client(MiniCluster* m) {
    in_addr a;
    inet_pton(AF_INET, "127.0.0.1", &a);
    uint64_t cldb = cctest::IpPort(ntohl(a.s_addr), m->port(0));
    return CreateVrnClient(m->cluster_name().c_str(), &cldb, 1, 0, 0, 0, nullptr, nullptr, false);
  }

  // The walks a file server logged after seq.
  static std::vector<PathWalkPlusRequest> WalksSince(MiniCluster* m, int server, uint64_t seq) {
    minicluster::GetLogReply log;
    EXPECT_EQ(m->Control(server).GetLog(seq, kFileServerProg, PathWalkPlusProc, &log), 0);
    std::vector<PathWalkPlusRequest> out;
    for (const auto& c : log.calls()) {
      PathWalkPlusRequest r;
      EXPECT_TRUE(r.ParseFromString(c.request()));
      out.push_back(r);
    }
    return out;
  }
  static uint64_t LastSeq(MiniCluster* m, int server) {
    minicluster::GetLogReply log;
    m->Control(server).GetLog(0, 0, 0, &log);
    return log.last_seq();
  }
  static std::vector<std::string> Components(const PathWalkPlusRequest& r) {
    return std::vector<std::string>(r.components().begin(), r.components().end());
  }

  // A walk from the cluster root; 0 or its error, the fid in *fid.
  int Walk(const std::string& path, FidMsg* fid, bool followLast = true, FileAttr* attr = nullptr,
           std::string* trail = nullptr, const FidMsg* start = nullptr) {
    return c_->LookupFid(path.c_str(), nullptr, trail, fid, followLast, start, attr, nullptr);
  }
  FidMsg WalkOk(const std::string& path) {
    FidMsg fid;
    EXPECT_EQ(Walk(path, &fid), 0) << path;
    return fid;
  }
  FidMsg Root() {
    FidMsg f;
    c_->GetRootFid(&f);
    return f;
  }

  static MiniCluster* mc_;
  static MiniCluster* other_;
  VrnClient* c_ = nullptr;
};

MiniCluster* PathWalkTest::mc_ = nullptr;
MiniCluster* PathWalkTest::other_ = nullptr;

TEST_F(PathWalkTest, PathShapesAreSentAsTheirComponentsInOneRequest) {
  const FidMsg root = Root();
  const FidMsg e = WalkOk("d/e");
  const FidMsg f = WalkOk("d/e/f");
  struct Case {
    const char* path;
    std::vector<std::string> sent;
    FidMsg want;
  } cases[] = {
      {"", {"."}, root},
      {"/", {"."}, root},
      {".", {"."}, root},
      {"//d///e/", {"d", "e"}, e},
      {"/d/e/f", {"d", "e", "f"}, f},
      {"d/./e/../e/f", {"d", ".", "e", "..", "e", "f"}, f},
  };
  for (const auto& k : cases) {
    // A fresh client: nothing of these paths is cached yet.
    DestroyVrnClient(c_);
    c_ = Client(mc_);
    ASSERT_NE(c_, nullptr);
    uint64_t seq = LastSeq(mc_, 1);
    FidMsg got;
    ASSERT_EQ(Walk(k.path, &got), 0) << k.path;
    EXPECT_EQ(FidText(got), FidText(k.want)) << k.path;
    std::vector<PathWalkPlusRequest> sent = WalksSince(mc_, 1, seq);
    ASSERT_EQ(sent.size(), 1u) << k.path;
    EXPECT_EQ(Components(sent[0]), k.sent) << k.path;
    EXPECT_EQ(FidText(sent[0].fid()), FidText(root)) << k.path;
    EXPECT_TRUE(sent[0].has_creds()) << k.path;
  }
  // Every spelling the server reads as "/d/e" is that one cache key: only
  // the first walk sends anything. One with ".." has no key.
  DestroyVrnClient(c_);
  c_ = Client(mc_);
  uint64_t seq = LastSeq(mc_, 1);
  for (const char* p : {"d/e", "/d/e", "d//e/", "/./d/e/."}) {
    EXPECT_EQ(FidText(WalkOk(p)), FidText(e)) << p;
  }
  EXPECT_EQ(WalksSince(mc_, 1, seq).size(), 1u);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(FidText(WalkOk("/d/e/../e")), FidText(e));
  EXPECT_EQ(WalksSince(mc_, 1, seq).size(), 3u);
  // A walk from a given fid neither reads nor fills the cache.
  const FidMsg d = WalkOk("d");
  seq = LastSeq(mc_, 1);
  for (int i = 0; i < 2; ++i) {
    FidMsg got;
    ASSERT_EQ(Walk("e/f", &got, true, nullptr, nullptr, &d), 0);
    EXPECT_EQ(FidText(got), FidText(f));
  }
  EXPECT_EQ(WalksSince(mc_, 1, seq).size(), 2u);
}

TEST_F(PathWalkTest, SymbolicLinksAreFollowedFromTheClusterRoot) {
  const FidMsg e = WalkOk("d/e");
  const FidMsg f = WalkOk("d/e/f");
  const FidMsg d = WalkOk("d");
  struct Case {
    const char* path;
    FidMsg want;
  } cases[] = {
      {"l/abs/f", f},      // absolute target
      {"l/rel/f", f},      // relative: from the root, not from l
      {"l/own/f", f},      // under this cluster's own prefix
      {"l/ownroot/d", d},  // the prefix alone is the root
      {"l/abs", e},
  };
  for (const auto& k : cases) {
    FidMsg got;
    ASSERT_EQ(Walk(k.path, &got), 0) << k.path;
    EXPECT_EQ(FidText(got), FidText(k.want)) << k.path;
  }
  // The rewritten path is what enters the cache: "/d/e/f" now costs
  // nothing.
  uint64_t seq = LastSeq(mc_, 1);
  EXPECT_EQ(FidText(WalkOk("/d/e/f")), FidText(f));
  EXPECT_EQ(WalksSince(mc_, 1, seq).size(), 0u);

  // Not following the last component gives the link itself, and no cache
  // entry: the same look-up asks again.
  FileAttr attr;
  FidMsg link;
  ASSERT_EQ(Walk("l/rel", &link, false, &attr), 0);
  EXPECT_TRUE(attr.IsSymlink());
  EXPECT_NE(FidText(link), FidText(e));
  seq = LastSeq(mc_, 1);
  FidMsg again;
  ASSERT_EQ(Walk("l/rel", &again, false), 0);
  EXPECT_EQ(FidText(again), FidText(link));
  EXPECT_EQ(WalksSince(mc_, 1, seq).size(), 1u);
}

// A path ending at a symbolic link names the link to a look-up that does
// not follow it and the target to one that does, whatever the cache was
// filled by before.
TEST_F(PathWalkTest, TheCacheKeepsALinkApartFromItsTarget) {
  const FidMsg e = WalkOk("/d/e");
  const FidMsg f = WalkOk("/d/e/f");
  FidMsg linkToDir, linkToFile;
  FileAttr attr;
  ASSERT_EQ(Walk("/k/todir", &linkToDir, false, &attr), 0);
  ASSERT_TRUE(attr.IsSymlink());
  ASSERT_EQ(Walk("/k/tofile", &linkToFile, false, &attr), 0);
  ASSERT_TRUE(attr.IsSymlink());
  // Each step fills the cache as it may; both look-ups follow it, in both
  // orders.
  struct Step {
    const char* what;
    std::function<void()> fill;
  } steps[] = {
      {"a listing with cache fill",
       [&] {
         VrnClient::AttrList list;
         ASSERT_EQ(c_->Readdirplus(WalkOk("/k"), "/k", &list, false, false, false), 0);
       }},
      {"an open below a cached directory",
       [&] {
         WalkOk("/k");
         int err = -1;
         Inode* i = c_->Open("/k/tofile", &err, true, nullptr, 4);
         ASSERT_NE(i, nullptr) << err;
         EXPECT_EQ(FidText(i->primaryFid()), FidText(f));
         EXPECT_EQ(c_->Close(i), 0);
       }},
      {"directories made below a link",
       [&] {
         FidMsg made;
         std::string trail;
         ASSERT_EQ(c_->TraverseAndCreateDirs("/k/todir", "made", &trail, 0, 0755, &made, false, 0,
                                             true, nullptr),
                   0);
       }},
  };
  for (const Step& k : steps) {
    for (bool followFirst : {true, false}) {
      SCOPED_TRACE(std::string(k.what) + (followFirst ? ", following first" : ", link first"));
      DestroyVrnClient(c_);
      c_ = Client(mc_);
      ASSERT_NE(c_, nullptr);
      k.fill();
      for (int round = 0; round < 2; ++round) {
        const bool follow = (round == 0) == followFirst;
        FidMsg got;
        ASSERT_EQ(Walk("/k/todir", &got, follow), 0);
        EXPECT_EQ(FidText(got), FidText(follow ? e : linkToDir)) << follow;
        ASSERT_EQ(Walk("/k/tofile", &got, follow), 0);
        EXPECT_EQ(FidText(got), FidText(follow ? f : linkToFile)) << follow;
      }
    }
  }
}

TEST_F(PathWalkTest, TheThirtySecondLinkOfOneWalkEndsIt) {
  const FidMsg end = WalkOk("c/end");
  struct Case {
    const char* path;
    bool followLast;
    int rc;
  } cases[] = {
      {"c/a0", true, 0},              // 31 links
      {"c/b0", true, ErrLinkLoop},    // 32
      {"c/loop", true, ErrLinkLoop},  // a link to itself
      {"c/loop/x", false, ErrLinkLoop},
      {"c/loop", false, 0},  // the link itself
  };
  for (const auto& k : cases) {
    uint64_t seq = LastSeq(mc_, 1);
    FidMsg got;
    EXPECT_EQ(Walk(k.path, &got, k.followLast), k.rc) << k.path;
    if (k.rc == 0 && k.followLast) {
      EXPECT_EQ(FidText(got), FidText(end)) << k.path;
    }
    EXPECT_LE(WalksSince(mc_, 1, seq).size(), static_cast<size_t>(kMaxWalkLinks)) << k.path;
  }
}

TEST_F(PathWalkTest, LinksIntoOtherClustersHandBackTheTrailPath) {
  const std::string uri = "vornfs://127.0.0.1:" + std::to_string(other_->port(0));
  const std::string self = "vornfs://127.0.0.1:" + std::to_string(mc_->port(0));
  struct Case {
    const char* path;
    std::string trail;
  } cases[] = {
      {"l/toother/b/c", std::string("/vorn/") + kOther + "/data/b/c"},
      {"/l/toother", std::string("/vorn/") + kOther + "/data"},
      {"l/touri/b", uri + "/data/b"},
      {"l/touriself/e", self + "/d/e"},  // a URI, even of this cluster
  };
  for (const auto& k : cases) {
    std::string trail;
    FidMsg fid;
    EXPECT_EQ(Walk(k.path, &fid, true, nullptr, &trail), ErrCrossCluster) << k.path;
    EXPECT_EQ(trail, k.trail) << k.path;
  }
  // The other cluster's client walks the rest.
  VrnClient* o = Client(other_);
  ASSERT_NE(o, nullptr);
  FidMsg c;
  EXPECT_EQ(o->LookupFid("data/b/c", nullptr, nullptr, &c, true, nullptr, nullptr, nullptr), 0);
  // Links that send each cluster to the other: every walk ends with the
  // trail into the other cluster, so a caller that switches is the one to
  // bound the switches.
  std::string path = "l/ping";
  VrnClient* clients[] = {c_, o};
  const std::string prefixes[] = {"/vorn/" + mc_->cluster_name() + "/",
                                  std::string("/vorn/") + kOther + "/"};
  for (int hop = 0; hop < 6; ++hop) {
    std::string trail;
    FidMsg fid;
    ASSERT_EQ(clients[hop % 2]->LookupFid(path.c_str(), nullptr, &trail, &fid, true, nullptr,
                                          nullptr, nullptr),
              ErrCrossCluster)
        << hop;
    const std::string& next = prefixes[(hop + 1) % 2];
    ASSERT_EQ(trail.compare(0, next.size(), next), 0) << trail;
    path = trail.substr(next.size());
  }
  DestroyVrnClient(o);
}

TEST_F(PathWalkTest, VolumeLinksLeadIntoTheVolumeOfAnotherFileServer) {
  uint64_t seq2 = LastSeq(mc_, 2);
  FidMsg f;
  FileAttr attr;
  ASSERT_EQ(Walk("tovol2/sub/f", &f, true, &attr), 0);
  const uint32_t vol2 = minicluster::LayoutVolume(2, 0, "", 0, 0).root_cid;
  EXPECT_EQ(f.cid(), vol2);
  EXPECT_TRUE(attr.IsRegularFile());
  EXPECT_EQ(attr.vol_link, nullptr) << "the link was not the last component";
  std::vector<PathWalkPlusRequest> on2 = WalksSince(mc_, 2, seq2);
  ASSERT_EQ(on2.size(), 1u);
  EXPECT_EQ(Components(on2[0]), (std::vector<std::string>{"sub", "f"}));
  EXPECT_EQ(on2[0].fid().cid(), vol2);
  EXPECT_EQ(on2[0].fid().cinum(), minicluster::kRootCinum);

  // Ending at the link: the linked volume's root with the link's own
  // description; also when a symbolic link led there.
  FidMsg linkFid;
  ASSERT_EQ(Walk("tovol2", &linkFid, false), 0) << "a volume link is crossed even so";
  for (const char* p : {"tovol2", "l/tovl"}) {
    FidMsg root2;
    FileAttr a;
    ASSERT_EQ(Walk(p, &root2, true, &a), 0) << p;
    EXPECT_EQ(root2.cid(), vol2) << p;
    EXPECT_EQ(root2.cinum(), minicluster::kRootCinum) << p;
    EXPECT_TRUE(a.IsDirectory()) << p;
    ASSERT_NE(a.vol_link, nullptr) << p;
    EXPECT_EQ(a.vol_link->volName, "vol2") << p;
    EXPECT_EQ(a.vol_link->vtype, static_cast<uint32_t>(VolLinkWriteable)) << p;
    EXPECT_EQ(a.vol_link->cid, minicluster::LayoutVolume(1, 0, "", 0, 0).root_cid) << p;
  }
  // Such a path stays out of the cache, so every look-up sees the link.
  uint64_t seq1 = LastSeq(mc_, 1);
  FidMsg again;
  ASSERT_EQ(Walk("tovol2", &again), 0);
  EXPECT_EQ(WalksSince(mc_, 1, seq1).size(), 1u);
  // A link that a symbolic link leads to, with more after it, is not the
  // end, although the results so far (l, tovl, tovol2) are as many as the
  // path's components.
  FileAttr mid;
  ASSERT_EQ(Walk("l/tovl/sub", &f, true, &mid), 0);
  EXPECT_TRUE(mid.IsDirectory());
  EXPECT_EQ(mid.vol_link, nullptr);
  // A link to a volume the CLDB does not know.
  EXPECT_EQ(Walk("novol", &f), ErrNoEntry);
}

TEST_F(PathWalkTest, FaultsRepliesThatCannotBeUsedAndPathsTooLong) {
  const FidMsg f = WalkOk("d/e/f");
  const FidMsg d = WalkOk("d");
  const FidMsg root = Root();
  struct Case {
    const char* what;
    FaultAction action;
    int32_t status;  // kStatus: the status; kWalkPartial: the limit
    uint32_t times;
    int rc;
    size_t requests;
  } cases[] = {
      {"stale", FaultAction::kStatus, ErrStale, 1, ErrStale, 1},
      {"a reply without results", FaultAction::kStatus, 0, 1, ErrIo, 1},
      {"partial after one", FaultAction::kWalkPartial, 1, 1, 0, 2},
      {"partial at every step", FaultAction::kWalkPartial, 1, 0, 0, 3},
      {"partial before any", FaultAction::kWalkPartial, 0, 1, ErrIo, 1},
  };
  for (const auto& k : cases) {
    minicluster::FaultSpec fs;
    fs.set_program(kFileServerProg);
    fs.set_procedure(PathWalkPlusProc);
    fs.set_action(static_cast<uint32_t>(k.action));
    fs.set_status(k.status);
    fs.set_limit(static_cast<uint32_t>(k.status));
    fs.set_times(k.times);
    ASSERT_EQ(mc_->AddFault(1, fs), 0);
    uint64_t seq = LastSeq(mc_, 1);
    FidMsg got;
    // From a start fid: no cache in the way.
    EXPECT_EQ(Walk("d/e/f", &got, true, nullptr, nullptr, &root), k.rc) << k.what;
    if (k.rc == 0) {
      EXPECT_EQ(FidText(got), FidText(f)) << k.what;
    }
    std::vector<PathWalkPlusRequest> sent = WalksSince(mc_, 1, seq);
    EXPECT_EQ(sent.size(), k.requests) << k.what;
    if (k.action == FaultAction::kWalkPartial && k.rc == 0) {
      EXPECT_EQ(FidText(sent[1].fid()), FidText(d)) << k.what;
      EXPECT_EQ(Components(sent[1]).front(), "e") << k.what;
    }
    ASSERT_EQ(mc_->ClearFaults(1), 0);
    // Stale once, then the same walk goes through.
    EXPECT_EQ(Walk("d/e/f", &got, true, nullptr, nullptr, &root), 0) << k.what;
  }

  // 4,095 characters are walked; one more is refused before any request.
  std::string longest = "d";
  while (longest.size() + 2 <= kMaxWalkPathLen) longest += "/.";
  longest.resize(kMaxWalkPathLen, '/');
  // Its key is "/d": not cached, so that it is walked.
  c_->RemoveFidCacheEntry("/d", nullptr);
  uint64_t seq = LastSeq(mc_, 1);
  FidMsg got;
  EXPECT_EQ(Walk(longest, &got), 0);
  EXPECT_EQ(FidText(got), FidText(d));
  EXPECT_EQ(Walk(longest + "x", &got), ErrNameTooLong);
  // A user that does not resolve: nothing is sent for it, not even with
  // credentials a server would read as the super-user's.
  EXPECT_EQ(
      c_->LookupFid("d", nullptr, nullptr, &got, true, &root, nullptr, "no-such-user-of-this-host"),
      ErrInvalid);
  // A NUL inside the bytes to walk cannot be sent as a name.
  const char nul[] = "d\0e";
  EXPECT_EQ(c_->LookupFid(nul, nul + 2, nullptr, &got, true, nullptr, nullptr, nullptr),
            ErrInvalid);
  EXPECT_EQ(WalksSince(mc_, 1, seq).size(), 1u);
  // The bytes up to end, the rest not: "d/e" of "d/e/f".
  const char* p = "d/e/f";
  ASSERT_EQ(c_->LookupFid(p, p + 2, nullptr, &got, true, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(FidText(got), FidText(WalkOk("d/e")));
}

TEST_F(PathWalkTest, ALinkWhoseTargetMakesThePathTooLongEndsTheWalk) {
  std::string target = "/d";
  while (target.size() + 2 <= 4000) target += "/.";
  Make(mc_, 1, {Link("l/long", target)});
  FidMsg got;
  EXPECT_EQ(Walk("l/long/e", &got), 0) << "4,002 characters";
  std::string rest(120, 'x');
  EXPECT_EQ(Walk("l/long/" + rest, &got), ErrNameTooLong);
  std::string trail;
  Make(mc_, 1, {Link("l/longother", std::string("/vorn/") + kOther + target)});
  EXPECT_EQ(Walk("l/longother/" + rest, &got, true, nullptr, &trail), ErrNameTooLong);
}

// However often a path is used, its entry lives 3 s from the walk that
// found it, so that another process's rename shows within that time.
TEST_F(PathWalkTest, ACachedPathSendsNoRequestForThreeSecondsAfterItsWalk) {
  cctest::TimeSeams seams;
  const int64_t t0 = cctest::TimeSeams::Now();
  uint64_t seq = LastSeq(mc_, 1);
  const FidMsg f = WalkOk("d/e/f");
  EXPECT_EQ(WalksSince(mc_, 1, seq).size(), 1u);
  struct Step {
    int64_t at;
    size_t walks;  // walks sent so far
  } steps[] = {{1, 1}, {2, 1}, {3, 2}, {5, 2}, {6, 3}};
  for (const auto& s : steps) {
    cctest::TimeSeams::SetNow(t0 + s.at);
    EXPECT_EQ(FidText(WalkOk("d/e/f")), FidText(f)) << s.at;
    EXPECT_EQ(WalksSince(mc_, 1, seq).size(), s.walks) << "at +" << s.at << " s";
  }
}

TEST_F(PathWalkTest, ACachedFidThatWentStaleIsDroppedAndThePathWalkedAgain) {
  cctest::TimeSeams seams;
  const int64_t t0 = cctest::TimeSeams::Now();
  Make(mc_, 1, {Dir("st"), File("st/g")});
  FileAttr attr;
  FidMsg old;
  ASSERT_EQ(Walk("st/g", &old, true, &attr), 0);
  // The file is replaced behind the client's back.
  UnlinkRequest ul;
  ul.mutable_parent_fid()->CopyFrom(WalkOk("st"));
  ul.set_name("g");
  AddCredentials(ul.mutable_creds(), nullptr, nullptr);
  UnlinkResponse ulr;
  ASSERT_EQ(minicluster::CallServer(mc_->Binding(1), kFileServerProg, 13, ul, &ulr), 0);
  ASSERT_EQ(ulr.status(), 0);
  Make(mc_, 1, {File("st/g")});
  // The cached path stays live for its lifetime; without attributes
  // nothing asks.
  cctest::TimeSeams::SetNow(t0 + 2);
  uint64_t seq = LastSeq(mc_, 1);
  FidMsg fid;
  ASSERT_EQ(Walk("st/g", &fid), 0);
  EXPECT_EQ(FidText(fid), FidText(old));
  EXPECT_EQ(WalksSince(mc_, 1, seq).size(), 0u);
  // Once the inode's attributes are gone they are asked for: the old fid
  // is stale, so the entry goes and the path is walked to the new file.
  c_->InvalidateInode(old);
  ASSERT_EQ(Walk("st/g", &fid, true, &attr), 0);
  EXPECT_NE(FidText(fid), FidText(old));
  EXPECT_TRUE(attr.IsRegularFile());
  EXPECT_EQ(WalksSince(mc_, 1, seq).size(), 1u);
  minicluster::GetLogReply log;
  ASSERT_EQ(mc_->Control(1).GetLog(seq, kFileServerProg, 1, &log), 0);
  ASSERT_EQ(log.calls_size(), 1);
  EXPECT_EQ(log.calls(0).status(), ErrStale);
}

TEST_F(PathWalkTest, WithoutTheNameCacheEveryWalkAsksForTheRootAndWalks) {
  in_addr a;
  inet_pton(AF_INET, "127.0.0.1", &a);
  uint64_t cldb = cctest::IpPort(ntohl(a.s_addr), mc_->port(0));
  VrnClient* c =
      CreateVrnClient(mc_->cluster_name().c_str(), &cldb, 1, 0, 0, 0, nullptr, nullptr, true);
  ASSERT_NE(c, nullptr);
  uint64_t seq0 = LastSeq(mc_, 0);
  uint64_t seq1 = LastSeq(mc_, 1);
  for (int i = 0; i < 2; ++i) {
    FidMsg fid;
    ASSERT_EQ(c->LookupFid("d/e", nullptr, nullptr, &fid, true, nullptr, nullptr, nullptr), 0);
  }
  EXPECT_EQ(WalksSince(mc_, 1, seq1).size(), 2u);
  minicluster::GetLogReply log;
  ASSERT_EQ(mc_->Control(0).GetLog(seq0, kCldbProg, 5, &log), 0);
  EXPECT_EQ(log.calls_size(), 2);
  DestroyVrnClient(c);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
