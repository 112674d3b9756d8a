// The namespace shapes that path walks and listings meet, on mini clusters
// running as processes and driven with hand-built requests: link chains,
// links into another cluster listed in the same cluster list file, volume
// links into a volume of another file server, stale and partial walks, and
// large directories whose pages follow cookies (or, faulted, do not).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fs/proto/cldb.pb.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/ipv4.h"
#include "fs/proto/message_io.h"
#include "testing/minicluster/layout.h"
#include "testing/minicluster/minicluster.h"
#include "testing/minicluster/rpc_client.h"

namespace vorn {
namespace minicluster {
namespace {

constexpr uint32_t kProg = fs::FileServer;
constexpr char kOther[] = "other";

// Requests carry the identity of whoever runs the tests, whereas Make creates its entries as the
// super-user. The rmdir and unlink calls below rely on the entries belonging to the owner of their
// directory.
void SetCreds(fs::CredentialsMsg* c) {
  c->set_uid(geteuid());
  c->add_gids(getegid());
}

// Count 0 makes one entry with the plain path; any other count makes numbered ones.
NamespaceEntry Entry(uint32_t kind, const std::string& path, const std::string& target = "",
                     uint32_t count = 0) {
  NamespaceEntry e;
  e.set_kind(kind);
  e.set_path(path);
  if (!target.empty()) e.set_target(target);
  e.set_count(count);
  return e;
}

// Runs the shell program with args, its output thrown away; its exit code,
// or -1 when it did not run or end normally.
int RunTool(const std::vector<std::string>& args) {
  std::vector<std::string> all{DefaultServerBinary()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of all, so they are taken only after its last insertion; a
  // later one could move the strings.
  for (auto& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself, and without a child there is nothing to wait for.
  if (rc != 0) return -1;
  int status = 0;
  // A tool killed by a signal ends up as -1 too, so a crash cannot pass for one of the exit codes
  // 1 and 2 that the tests expect.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The cluster of the tests (two file servers) and a second cluster named
// "other" (one file server) listed after it in the first one's list file.
class NamespaceTest : public ::testing::Test {
 protected:
  // The clusters start once and serve every test of the suite, so entries made by one test are
  // still there in the next. The tests keep apart by using their own names under the root: chain
  // and x, tovol2 and v, p, big, sh. A new test needs names of its own as well.
  static void SetUpTestSuite() {
    // Both objects exist before anything can fail, because a failed ASSERT leaves this function
    // early and the teardown then still has both to stop and delete.
    mc_ = new MiniCluster;
    other_ = new MiniCluster;
    ASSERT_EQ(0, mc_->Start()) << mc_->error();
    MiniClusterOptions o;
    o.cluster_name = kOther;
    o.fileservers = 1;
    ASSERT_EQ(0, other_->Start(o)) << other_->error();
    ASSERT_EQ(0, mc_->ListCluster(*other_));
  }
  static void TearDownTestSuite() {
    for (MiniCluster* c : {other_, mc_}) {
      if (c != nullptr) {
        // EXPECT rather than ASSERT, so that a cluster that fails to stop is still deleted and the
        // other one still gets its turn.
        EXPECT_EQ(0, c->Stop());
      }
      delete c;
    }
    mc_ = other_ = nullptr;
  }
  void TearDown() override {
    // Server 0 is the CLDB and the file servers count from 1, hence the inclusive bound. Clearing
    // here also covers a test that an ASSERT ended before its own cleanup, whose faults would
    // otherwise hit the next test.
    for (int s = 0; s <= mc_->fileservers(); ++s) mc_->ClearFaults(s);
    mc_->SetOption(1, "readdir_max_entries", 0);
  }

  template <typename Req, typename Resp>
  static int Call(MiniCluster* c, int server, uint32_t program, uint32_t proc, const Req& req,
                  Resp* resp) {
    // The result tells only how the call itself went; the status inside the response is a separate
    // matter, and callers check both.
    return CallServer(c->Binding(server), program, proc, req, resp);
  }

  // The root container of a volume and the file server (port) the CLDB
  // names as its master.
  static int LookupVolume(MiniCluster* c, const std::string& name, uint32_t* cid, uint16_t* port) {
    // Folds two kinds of failure into one code: the call's own error comes first, then the status
    // the CLDB answered with. A test can thus compare the result directly with kNoEnt for an
    // unknown volume.
    fs::cldb::ContainerRootLookupRequest rl;
    rl.set_volume_name(name);
    fs::cldb::ContainerRootLookupResponse rr;
    int rc = Call(c, 0, fs::Cldb, fs::cldb::ContainerRootLookupProc, rl, &rr);
    if (rc != 0) return rc;
    if (rr.status() != 0) return rr.status();
    *cid = static_cast<uint32_t>(rr.container_info().cid());
    const auto& ips = rr.container_info().master().ips();
    // Only the master's first address counts. By now *cid is set, so on kIo the caller has a
    // container but no port.
    if (ips.empty() || !fs::PortFromWire(ips[0].port(), port)) return kIo;
    return 0;
  }

  static Fid RootOf(MiniCluster* c, const std::string& volume) {
    uint32_t cid = 0;
    uint16_t port = 0;
    EXPECT_EQ(0, LookupVolume(c, volume, &cid, &port)) << volume;
    // The root directory has the same fixed numbers in each volume; only the container differs.
    // After a failed lookup the container is 0 and the test goes on, already marked as failed.
    return Fid(cid, kRootCinum, kRootUniq);
  }

  static fs::PathWalkPlusResponse Walk(MiniCluster* c, int server, const Fid& start,
                                       const std::vector<std::string>& comps, int* rpc = nullptr) {
    fs::PathWalkPlusRequest req;
    start.ToMsg(req.mutable_fid());
    for (const auto& s : comps) req.add_components(s);
    SetCreds(req.mutable_creds());
    fs::PathWalkPlusResponse resp;
    int rc = Call(c, server, kProg, fs::PathWalkPlusProc, req, &resp);
    if (rpc != nullptr) *rpc = rc;
    // Without rpc a failed call fails the test here; with it the caller gets the code and judges
    // for itself. The status in the response is left to the caller either way.
    EXPECT_TRUE(rpc != nullptr || rc == 0) << rc;
    return resp;
  }

  static std::string Readlink(MiniCluster* c, int server, const fs::FidMsg& fid) {
    fs::ReadlinkRequest req;
    *req.mutable_fid() = fid;
    SetCreds(req.mutable_creds());
    fs::ReadlinkResponse resp;
    EXPECT_EQ(0, Call(c, server, kProg, fs::ReadlinkProc, req, &resp));
    EXPECT_EQ(kOk, resp.status());
    return resp.target();
  }

  // Returns void because ASSERT needs that, and a failure leaves only this function, not the test
  // that called it. One fid per item is expected, also for an item with a count.
  static void Make(MiniCluster* c, int server, const std::vector<NamespaceEntry>& entries,
                   const std::string& volume = "", MakeEntriesReply* reply = nullptr) {
    MakeEntriesRequest req;
    req.set_volume(volume);
    for (const auto& e : entries) *req.add_entries() = e;
    MakeEntriesReply r;
    ASSERT_EQ(0, c->MakeEntries(server, req, &r)) << r.message();
    ASSERT_EQ(static_cast<int>(entries.size()), r.fids_size());
    if (reply != nullptr) *reply = r;
  }

  // The walk calls server logged after seq.
  static std::vector<LoggedCallMsg> Walks(MiniCluster* c, int server, uint64_t since) {
    GetLogReply log;
    EXPECT_EQ(0, c->Control(server).GetLog(since, kProg, fs::PathWalkPlusProc, &log));
    return std::vector<LoggedCallMsg>(log.calls().begin(), log.calls().end());
  }

  // The number of calls so far serves as the sequence number of the latest one. Taken just before
  // the calls under test, it makes Walks return only what came after, without the traffic of
  // earlier tests.
  static uint64_t LastSeq(MiniCluster* c, int server) {
    InfoReply info;
    EXPECT_EQ(0, c->Control(server).Info(&info));
    return info.calls();
  }

  static MiniCluster* mc_;
  static MiniCluster* other_;
};

MiniCluster* NamespaceTest::mc_ = nullptr;
MiniCluster* NamespaceTest::other_ = nullptr;

TEST_F(NamespaceTest, BothClustersShareOneClusterListFileTheFirstStayingTheDefault) {
  std::ifstream in(mc_->home() + "/conf/vorn-clusters.conf");
  std::stringstream text;
  text << in.rdbuf();
  // Compares the whole file, so order, line ends and the absence of further lines are all checked.
  // The first cluster's line has to stay on top.
  EXPECT_EQ(mc_->ClusterLine() + "\n" + other_->ClusterLine() + "\n", text.str());
  EXPECT_EQ(EEXIST, mc_->ListCluster(*other_));
  EXPECT_EQ(EEXIST, AppendClusterLine(mc_->home(), mc_->ClusterLine()));
  // Each cluster answers for its own root volume at its own CLDB.
  uint32_t cid = 0;
  uint16_t port = 0;
  ASSERT_EQ(0, LookupVolume(other_, kRootVolumeName, &cid, &port));
  // Both clusters have a root volume of the same name, so only the port shows which of them
  // answered.
  EXPECT_EQ(other_->port(1), port);
  ASSERT_EQ(0, LookupVolume(mc_, kRootVolumeName, &cid, &port));
  EXPECT_EQ(mc_->port(1), port);
}

TEST_F(NamespaceTest, LinkChainsAndLinksIntoOtherClustersAreWalkedHopByHop) {
  // chain/l0 -> /chain/l1 -> ... -> /chain/l31 -> /chain/end: 32 links.
  constexpr int kLinks = 32;
  std::vector<NamespaceEntry> chain{Entry(2, "chain"), Entry(2, "chain/end")};
  // The two directories stand before the links because entries are made in order. A link may point
  // at one not made yet: l0 names /chain/l1 before that exists, and nothing resolves it until the
  // walk.
  for (int i = 0; i < kLinks; ++i) {
    std::string next = i + 1 < kLinks ? "/chain/l" + std::to_string(i + 1) : "/chain/end";
    chain.push_back(Entry(3, "chain/l" + std::to_string(i), next));
  }
  Make(mc_, 1, chain);
  const Fid root = RootOf(mc_, kRootVolumeName);
  uint64_t since = LastSeq(mc_, 1);
  std::vector<std::string> path{"chain", "l0"};
  int links = 0;
  // Hops 0 to 32 allow 33 walks: 32 that stop at a link and one that reaches the end. The bound
  // also ends the test if the links should go round in a circle.
  for (int hop = 0; hop <= kLinks; ++hop) {
    fs::PathWalkPlusResponse w = Walk(mc_, 1, root, path);
    ASSERT_EQ(kOk, w.status());
    // Two results in both cases, since a link that stops the walk is reported as the last
    // component, with the fid that Readlink needs.
    ASSERT_EQ(2, w.components_size());
    if (w.walk_status() == fs::WalkDone) break;
    ASSERT_EQ(fs::WalkAbortedAtSymlink, w.walk_status());
    EXPECT_EQ(fs::FTSymlink, w.components(1).attr().filetype());
    ++links;
    std::string target = Readlink(mc_, 1, w.components(1).fid());
    ASSERT_EQ(0u, target.find("/chain/"));
    // "/chain/" has 7 characters, so "/chain/l1" leaves l1. The target is absolute, so the next
    // walk starts from the root again.
    path = {"chain", target.substr(7)};
  }
  EXPECT_EQ(kLinks, links);
  EXPECT_EQ(path, (std::vector<std::string>{"chain", "end"}));
  // One logged walk per hop shows that the server never followed a link by itself; had it done so,
  // there would be fewer than 33.
  EXPECT_EQ(static_cast<size_t>(kLinks + 1), Walks(mc_, 1, since).size());

  // Links whose targets lie in another cluster (by prefix or by URI) or in
  // this one by its own prefix: the server stops at each and hands back the
  // target as written; the rest of the path stays unwalked.
  const std::string uri = "vornfs://127.0.0.1:" + std::to_string(other_->port(0)) + "/data";
  struct Case {
    const char* name;
    std::string target;
  } cases[] = {
      {"toother", std::string("/vorn/") + kOther + "/data"},
      {"touri", uri},
      {"toself", "/vorn/" + mc_->cluster_name() + "/chain"},
      {"relative", "chain/end"},
  };
  std::vector<NamespaceEntry> links_out{Entry(2, "x")};
  for (const auto& c : cases) links_out.push_back(Entry(3, std::string("x/") + c.name, c.target));
  Make(mc_, 1, links_out);
  for (const auto& c : cases) {
    fs::PathWalkPlusResponse w = Walk(mc_, 1, root, {"x", c.name, "b", "c"});
    EXPECT_EQ(fs::WalkAbortedAtSymlink, w.walk_status()) << c.name;
    // Of the four components asked for, only x and the link come back; b and c stay with the
    // caller.
    ASSERT_EQ(2, w.components_size()) << c.name;
    EXPECT_EQ(c.target, Readlink(mc_, 1, w.components(1).fid())) << c.name;
  }
  // The other cluster serves the rest of such a path from its own root.
  Make(other_, 1, {Entry(2, "data"), Entry(2, "data/b"), Entry(1, "data/b/c")});
  // The path is the link's target, data, followed by the b and c that the first cluster left
  // unwalked.
  fs::PathWalkPlusResponse w = Walk(other_, 1, RootOf(other_, kRootVolumeName), {"data", "b", "c"});
  EXPECT_EQ(kOk, w.status());
  EXPECT_EQ(fs::WalkDone, w.walk_status());
  ASSERT_EQ(3, w.components_size());
  EXPECT_EQ(fs::FTRegular, w.components(2).attr().filetype());
}

TEST_F(NamespaceTest, VolumeLinksLeadIntoAVolumeOfAnotherFileServer) {
  // Made through server 2, as MakeEntries finds a volume only among those of the server it runs
  // on.
  Make(mc_, 2, {Entry(2, "sub"), Entry(1, "sub/f")}, "vol2");
  NamespaceEntry vl = Entry(4, "tovol2", "vol2");
  vl.set_vtype(fs::VolLinkWriteable);
  Make(mc_, 1, {Entry(2, "v"), vl, Entry(4, "v/gone", "no.such.volume")});
  const Fid root = RootOf(mc_, kRootVolumeName);

  fs::PathWalkPlusResponse w = Walk(mc_, 1, root, {"tovol2", "sub", "f"});
  ASSERT_EQ(kOk, w.status());
  EXPECT_EQ(fs::WalkAbortedAtVolLink, w.walk_status());
  // The link is the first component, so it is the only result, and its attributes carry all a
  // client needs to go on: the volume's name and the kind of link.
  ASSERT_EQ(1, w.components_size());
  const fs::AttrMsg& la = w.components(0).attr();
  EXPECT_EQ(fs::FTVolLink, la.filetype());
  EXPECT_EQ("vol2", la.vol_link_target());
  EXPECT_EQ(fs::VolLinkWriteable, la.vol_link_attr().vtype());
  // The CLDB names the second file server for the linked volume, which walks
  // the rest from the volume's root.
  uint32_t cid = 0;
  uint16_t port = 0;
  ASSERT_EQ(0, LookupVolume(mc_, "vol2", &cid, &port));
  EXPECT_EQ(mc_->port(2), port);
  EXPECT_NE(root.cid, cid);
  w = Walk(mc_, 2, Fid(cid, kRootCinum, kRootUniq), {"sub", "f"});
  EXPECT_EQ(kOk, w.status());
  EXPECT_EQ(fs::WalkDone, w.walk_status());
  ASSERT_EQ(2, w.components_size());
  // The first server holds no container of that volume.
  w = Walk(mc_, 1, Fid(cid, kRootCinum, kRootUniq), {"sub"});
  // The call itself succeeds and the refusal comes as a status, so this does not trip the check
  // inside Walk.
  EXPECT_EQ(kNotOnNode, w.status());
  // A link to a volume that does not exist is an entry all the same; only
  // the CLDB does not know its volume.
  w = Walk(mc_, 1, root, {"v", "gone"});
  EXPECT_EQ(fs::WalkAbortedAtVolLink, w.walk_status());
  EXPECT_EQ(kNoEnt, LookupVolume(mc_, "no.such.volume", &cid, &port));

  // rmdir removes the link itself; the volume and its files stay.
  fs::RmdirRequest rm;
  root.ToMsg(rm.mutable_parent_fid());
  rm.set_name("tovol2");
  SetCreds(rm.mutable_creds());
  fs::RmdirResponse rmr;
  ASSERT_EQ(0, Call(mc_, 1, kProg, fs::RmdirProc, rm, &rmr));
  EXPECT_EQ(kOk, rmr.status());
  // Name and volume are checked apart: the name must be gone from the parent, while the fid of the
  // volume's root must still lead to the file.
  EXPECT_EQ(kNoEnt, Walk(mc_, 1, root, {"tovol2"}).status());
  ASSERT_EQ(0, LookupVolume(mc_, "vol2", &cid, &port));
  EXPECT_EQ(fs::WalkDone,
            Walk(mc_, 2, Fid(cid, kRootCinum, kRootUniq), {"sub", "f"}).walk_status());
}

TEST_F(NamespaceTest, StaleOncePartialWalksAndBadNamesAsTheLogShowsThem) {
  Make(mc_, 1, {Entry(2, "p"), Entry(2, "p/q"), Entry(1, "p/q/r")});
  const Fid root = RootOf(mc_, kRootVolumeName);
  const std::vector<std::string> pqr{"p", "q", "r"};
  // The stale row expects WalkDone with no results, so the walk status alone does not tell a
  // refused walk from a finished one; status has to be looked at first.
  struct Case {
    const char* what;
    FaultAction action;
    int32_t status;  // kStatus: the status; kWalkPartial: the limit
    int want_status;
    fs::PathWalkStatus want_walk;
    int want_results;
  } cases[] = {
      {"stale", FaultAction::kStatus, kStale, kStale, fs::WalkDone, 0},
      {"partial after one", FaultAction::kWalkPartial, 1, kOk, fs::WalkPartial, 1},
      {"partial after two", FaultAction::kWalkPartial, 2, kOk, fs::WalkPartial, 2},
      {"partial before any", FaultAction::kWalkPartial, 0, kOk, fs::WalkPartial, 0},
  };
  for (const auto& c : cases) {
    // No number of times is set, and the fault then fires for one call, which the second walk
    // below depends on.
    FaultSpec f;
    f.set_program(kProg);
    f.set_procedure(fs::PathWalkPlusProc);
    f.set_action(static_cast<uint32_t>(c.action));
    f.set_status(c.status);
    // The same number goes into both fields; the action decides which of them counts.
    f.set_limit(static_cast<uint32_t>(c.status));
    ASSERT_EQ(0, mc_->AddFault(1, f));
    uint64_t since = LastSeq(mc_, 1);
    fs::PathWalkPlusResponse w = Walk(mc_, 1, root, pqr);
    EXPECT_EQ(c.want_status, w.status()) << c.what;
    EXPECT_EQ(c.want_walk, w.walk_status()) << c.what;
    EXPECT_EQ(c.want_results, w.components_size()) << c.what;
    // Once only: the same walk then goes through.
    fs::PathWalkPlusResponse again = Walk(mc_, 1, root, pqr);
    EXPECT_EQ(fs::WalkDone, again.walk_status()) << c.what;
    EXPECT_EQ(3, again.components_size()) << c.what;
    std::vector<LoggedCallMsg> log = Walks(mc_, 1, since);
    // Exactly two walks, the faulted one and the clean one, which also shows that no layer in
    // between repeated the stale call unasked.
    ASSERT_EQ(2u, log.size()) << c.what;
    EXPECT_EQ(static_cast<uint32_t>(c.action), log[0].fault()) << c.what;
    EXPECT_EQ(c.want_status, log[0].status()) << c.what;
    EXPECT_EQ(0u, log[1].fault()) << c.what;
    // A partial walk goes on from its last result with what is left.
    if (c.action == FaultAction::kWalkPartial && c.want_results > 0) {
      // With limit 1 the rest is q, r, walked from the fid of p; with limit 2 it is r, walked from
      // q. The row with limit 0 has no last result to go on from and is left out.
      std::vector<std::string> rest(pqr.begin() + c.want_results, pqr.end());
      Fid from = Fid::FromMsg(w.components(c.want_results - 1).fid());
      fs::PathWalkPlusResponse cont = Walk(mc_, 1, from, rest);
      EXPECT_EQ(fs::WalkDone, cont.walk_status()) << c.what;
      ASSERT_EQ(static_cast<int>(rest.size()), cont.components_size()) << c.what;
      // Going on from the middle must end at the very same file as the full walk, so the fids are
      // compared as bytes and not just the types.
      EXPECT_EQ(again.components(2).fid().SerializeAsString(),
                cont.components(cont.components_size() - 1).fid().SerializeAsString())
          << c.what;
    }
  }
  // A handle that outlived its file: the name made anew is another file.
  fs::PathWalkPlusResponse w = Walk(mc_, 1, root, pqr);
  ASSERT_EQ(3, w.components_size());
  fs::UnlinkRequest ul;
  *ul.mutable_parent_fid() = w.components(1).fid();
  ul.set_name("r");
  SetCreds(ul.mutable_creds());
  fs::UnlinkResponse ulr;
  ASSERT_EQ(0, Call(mc_, 1, kProg, fs::UnlinkProc, ul, &ulr));
  ASSERT_EQ(kOk, ulr.status());
  Make(mc_, 1, {Entry(2, "p/q/r")});
  // The old fid is walked with "." so that nothing but the starting handle can fail. It must be
  // refused as stale although the name now exists again, this time as a directory.
  EXPECT_EQ(kStale, Walk(mc_, 1, Fid::FromMsg(w.components(2).fid()), {"."}).status());
  EXPECT_EQ(fs::WalkDone, Walk(mc_, 1, root, pqr).walk_status());

  // Names no entry can have.
  for (const std::string& bad : {std::string("q/r"), std::string("q\0r", 3), std::string()}) {
    // The length 3 in the second name keeps its NUL byte; without it the string would end after q
    // and be an ordinary name. PrintToString makes such bytes readable in a failure.
    EXPECT_EQ(kInval, Walk(mc_, 1, root, {"p", bad}).status()) << ::testing::PrintToString(bad);
  }
}

TEST_F(NamespaceTest, LargeDirectoryPagesByCookiesAndAStuckServerRepeatsItsCookie) {
  constexpr int kFiles = 1000;
  NamespaceEntry vl = Entry(4, "big/vl", "vol2");
  vl.set_vtype(fs::VolLinkMirror);
  MakeEntriesReply made;
  // The count makes big/f0 to big/f999 from one item, and the first fid in the reply is that of
  // the directory, which the listing below uses.
  Make(mc_, 1, {Entry(2, "big"), Entry(1, "big/f", "", kFiles), Entry(3, "big/sl", "/big/f7"), vl},
       "", &made);
  // The page count checked below holds only if this limit ends each page, not the two counts set
  // in the request.
  ASSERT_EQ(0, mc_->SetOption(1, "readdir_max_entries", 37));
  fs::ReaddirRequest rd;
  *rd.mutable_fid() = made.fids(0);
  rd.set_need_attr(true);
  rd.set_dir_count(16384);
  rd.set_max_count(1048576);
  SetCreds(rd.mutable_creds());
  std::set<std::string> names;
  std::map<std::string, fs::AttrMsg> links;
  uint64_t cookie = 0;
  int pages = 0;
  bool eod = false;
  // The bound of 100 pages keeps a listing that never reports its end from hanging the test.
  for (; !eod && pages < 100; ++pages) {
    rd.set_cookie(cookie);
    fs::ReaddirResponse r;
    ASSERT_EQ(0, Call(mc_, 1, kProg, fs::ReaddirProc, rd, &r));
    ASSERT_EQ(kOk, r.status());
    ASSERT_LE(r.entries_size(), 37);
    for (const auto& e : r.entries()) {
      // Cookies must rise strictly, within a page and from one page to the next, because the last
      // one seen is where the next request starts. An entry that comes up twice is caught by the
      // insert below.
      EXPECT_GT(e.cookie(), cookie) << e.name();
      cookie = e.cookie();
      EXPECT_TRUE(names.insert(e.name()).second) << e.name();
      if (e.name() == "sl" || e.name() == "vl") links[e.name()] = e.attr();
    }
    eod = r.eod();
  }
  EXPECT_TRUE(eod);
  const int entries = kFiles + 2 + 2;  // ".", "..", the two links
  EXPECT_EQ(static_cast<size_t>(entries), names.size());
  // Rounds up: 1004 entries fill 27 pages of 37, which is 999, and the last 5 make page 28. An
  // extra empty page just to report the end would fail here.
  EXPECT_EQ((entries + 36) / 37, pages);
  EXPECT_EQ(fs::FTSymlink, links["sl"].filetype());
  EXPECT_EQ(fs::FTVolLink, links["vl"].filetype());
  EXPECT_EQ("vol2", links["vl"].vol_link_target());
  EXPECT_EQ(fs::VolLinkMirror, links["vl"].vol_link_attr().vtype());

  // A server stuck at one cookie: pages that never lead on, with a few
  // entries or none, and never the end of the directory.
  for (uint32_t limit : {3u, 0u}) {
    // Limit 3 gives pages that look like progress and limit 0 gives empty ones; a client has to
    // notice both.
    FaultSpec f;
    f.set_program(kProg);
    f.set_procedure(fs::ReaddirProc);
    f.set_action(static_cast<uint32_t>(FaultAction::kRepeatCookie));
    f.set_limit(limit);
    // Zero keeps the fault in force for all three calls below, unlike the faults of the walk test,
    // so it has to be cleared before the next limit is tried.
    f.set_times(0);
    ASSERT_EQ(0, mc_->AddFault(1, f));
    GetLogReply before;
    // Remembers the newest listing call so far, so that the paging above is not counted among the
    // three calls below.
    ASSERT_EQ(0, mc_->Control(1).GetLog(0, kProg, fs::ReaddirProc, &before));
    // The cookie 500 is asked for twice, as a client does that follows what it was given: each
    // entry hands back the cookie of the request, so the second answer leads no further than the
    // first.
    for (uint64_t at : {uint64_t{0}, uint64_t{500}, uint64_t{500}}) {
      rd.set_cookie(at);
      fs::ReaddirResponse r;
      ASSERT_EQ(0, Call(mc_, 1, kProg, fs::ReaddirProc, rd, &r));
      EXPECT_EQ(kOk, r.status());
      EXPECT_FALSE(r.eod());
      EXPECT_EQ(static_cast<int>(limit), r.entries_size());
      for (const auto& e : r.entries()) EXPECT_EQ(at, e.cookie());
    }
    GetLogReply log;
    ASSERT_EQ(0, mc_->Control(1).GetLog(before.last_seq(), kProg, fs::ReaddirProc, &log));
    ASSERT_EQ(3, log.calls_size());
    for (const auto& c : log.calls())
      EXPECT_EQ(static_cast<uint32_t>(FaultAction::kRepeatCookie), c.fault());
    ASSERT_EQ(0, mc_->ClearFaults(1));
  }
}

TEST_F(NamespaceTest, ShellMakesEntriesListsClustersAndKnowsTheStuckListing) {
  const std::string home = mc_->home();
  const std::vector<std::string> ctl{"ctl", "--home", home, "1"};
  // Copies the common prefix each time, so that the arguments of one command do not pile up in the
  // next.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> a = ctl;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  ASSERT_EQ(0, RunTool(with({"entry", "dir", "sh"})));
  ASSERT_EQ(0, RunTool(with({"entry", "file", "sh/f", "3"})));
  ASSERT_EQ(0, RunTool(with({"entry", "symlink", "sh/l", "/vorn/other/x"})));
  ASSERT_EQ(0, RunTool(with({"entry", "vollink", "sh/v", "vol2", "1"})));
  // Exit code 1 means the command was understood but refused, here because sh exists already; 2
  // means the arguments made no valid command, such as a symlink without a target or an unknown
  // kind.
  EXPECT_EQ(1, RunTool(with({"entry", "dir", "sh"}))) << "exists";
  EXPECT_EQ(2, RunTool(with({"entry", "symlink", "sh/m"}))) << "no target";
  EXPECT_EQ(2, RunTool(with({"entry", "pipe", "sh/p"})));
  const Fid root = RootOf(mc_, kRootVolumeName);
  struct Case {
    const char* name;
    fs::FileType type;
  } cases[] = {
      {"f0", fs::FTRegular}, {"f2", fs::FTRegular}, {"l", fs::FTSymlink}, {"v", fs::FTVolLink}};
  for (const auto& c : cases) {
    // The count of 3 above made f0 to f2, so the cases look at the first and the last of them.
    fs::PathWalkPlusResponse w = Walk(mc_, 1, root, {"sh", c.name});
    ASSERT_EQ(2, w.components_size()) << c.name;
    EXPECT_EQ(c.type, w.components(1).attr().filetype()) << c.name;
  }
  // The 1 at the end of the vollink command is the link's type, which must come back as the
  // writeable kind.
  EXPECT_EQ(fs::VolLinkWriteable,
            Walk(mc_, 1, root, {"sh", "v"}).components(1).attr().vol_link_attr().vtype());

  // The last argument is the limit, so the listing below gets two entries, both carrying the
  // cookie 1 it asked with.
  ASSERT_EQ(0, RunTool(with({"fault", "28", "9", "repeatcookie", "2"})));
  fs::ReaddirRequest rd;
  root.ToMsg(rd.mutable_fid());
  rd.set_need_attr(true);
  rd.set_cookie(1);
  SetCreds(rd.mutable_creds());
  fs::ReaddirResponse r;
  ASSERT_EQ(0, Call(mc_, 1, kProg, fs::ReaddirProc, rd, &r));
  EXPECT_FALSE(r.eod());
  ASSERT_EQ(2, r.entries_size());
  EXPECT_EQ(1u, r.entries(1).cookie());

  // The other cluster's home learns of this one; only once.
  ASSERT_EQ(0, RunTool({"addcluster", "--home", other_->home(), home}));
  // A second listing of the same cluster is refused with exit code 1, and the file compared below
  // must still hold its line only once.
  EXPECT_EQ(1, RunTool({"addcluster", "--home", other_->home(), home}));
  std::ifstream in(other_->home() + "/conf/vorn-clusters.conf");
  std::stringstream text;
  text << in.rdbuf();
  // The reverse of the first test's order: each home keeps its own cluster on the first line and
  // gets the other one after it.
  EXPECT_EQ(other_->ClusterLine() + "\n" + mc_->ClusterLine() + "\n", text.str());
}

}  // namespace
}  // namespace minicluster
}  // namespace vorn
