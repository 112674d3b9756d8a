// The client core against the mini cluster: a CLDB and file servers in
// their own processes on 127.0.0.1, reached through the real transport.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "baseutils/src/cc/security.h"
#include "baseutils/src/cc/serverkey.h"
#include "fs/client/fileclient/cc/core/clientcore_testutil.h"
#include "fs/client/fileclient/cc/core/cluster_testutil.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/synccall.h"
#include "testing/minicluster/layout.h"
#include "testing/minicluster/minicluster.h"
#include "testing/minicluster/types.h"
#include "testing/testutil/bound_endpoint.h"

namespace vorn {
namespace fs {
namespace {

using minicluster::FaultAction;
using minicluster::MiniCluster;

// A client of cluster `name` that connects through the CLDBs `cldbs`
// (ip << 32 | port), in their order; null when the connect fails.
VrnClient* Connect(const std::string& name, const std::vector<uint64_t>& cldbs) {
  return CreateVrnClient(name.c_str(), cldbs.data(), static_cast<int>(cldbs.size()), 0, 0, 0,
                         nullptr, nullptr, false);
}

class ClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cctest::StartSuiteCluster(&mc_); }
  static void TearDownTestSuite() { cctest::StopSuiteCluster(&mc_); }
  void SetUp() override {
    ASSERT_NE(mc_, nullptr);
    ASSERT_TRUE(mc_->running());
    SetSoftMount(true);
    SetCidCacheExpiry(kDefaultCidCacheExpirySecs);
    ASSERT_EQ(mc_->ClearFaults(0), 0);
    ASSERT_EQ(mc_->ClearFaults(1), 0);
    ASSERT_EQ(mc_->ClearCldbPeers(), 0);
  }
  void TearDown() override { SetCidCacheExpiry(kDefaultCidCacheExpirySecs); }

  // Calls of a procedure the server logged since seq.
  static int Logged(int server, uint32_t prog, uint32_t proc, uint64_t since,
                    minicluster::GetLogReply* r = nullptr) {
    minicluster::GetLogReply reply;
    if (mc_->Control(server).GetLog(since, prog, proc, &reply) != 0) return -1;
    if (r) *r = reply;
    return reply.calls_size();
  }
  static uint64_t LastSeq(int server) {
    minicluster::GetLogReply reply;
    mc_->Control(server).GetLog(0, 0, 0, &reply);
    return reply.last_seq();
  }
  static int Getattr(VrnClient* c, uint32_t cid, const char* userName = nullptr) {
    FidMsg fid;
    fid.set_cid(cid);
    fid.set_cinum(minicluster::kRootCinum);
    fid.set_uniq(minicluster::kRootUniq);
    GetattrRequest req;
    *req.mutable_fid() = fid;
    // A user name that does not resolve fails the call before anything is sent.
    if (AddCredentials(req.mutable_creds(), userName, nullptr) != 0) return ErrInvalid;
    GetattrResponse resp;
    return c->CallFileServer(kFileServerProg, 1, fid, false, req, &resp);
  }
  static uint32_t RootCidOf(uint32_t server) {
    return minicluster::LayoutVolume(server, 0, "", 0, 0).root_cid;
  }

  static MiniCluster* mc_;
};

MiniCluster* ClusterTest::mc_ = nullptr;

TEST_F(ClusterTest, LibraryStartsOnceAndSetsItsIds) {
  // The suite started it already: later calls change nothing.
  const uint64_t id = g_ClientId.load();
  EXPECT_EQ(InitFileClient(), 0);
  EXPECT_EQ(InitFileClient(), 0);
  EXPECT_EQ(g_ClientId.load(), id);
  EXPECT_EQ(id & 0xffffffffu, static_cast<uint64_t>(getpid()));
  EXPECT_EQ(g_ScannerIdBase.load() & 0xffffffffu,
            static_cast<uint32_t>(static_cast<uint64_t>(getpid()) << 16));
  EXPECT_EQ(g_RpcTryTimeout.load(), 99);
  EXPECT_TRUE(RpcStarted());
}

TEST_F(ClusterTest, ConnectsFromTheClusterListAndReadsAttributes) {
  std::string name;
  std::vector<uint64_t> cldbs = cctest::CldbsFromClusterList(*mc_, &name);
  ASSERT_EQ(cldbs.size(), 1u);
  EXPECT_EQ(name, mc_->cluster_name());
  uint64_t since = LastSeq(0);
  VrnClient* c = Connect(name, cldbs);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->rootCid(), RootCidOf(1));
  EXPECT_STREQ(c->rootVolumeName(), "vorn.cluster.root");
  EXPECT_EQ(c->clusterPrefix(), "/vorn/" + name);
  EXPECT_FALSE(c->cidCache()->IsHardMount());
  EXPECT_GE(c->cidCache()->NumCldbs(), 1);
  // The connect look-up as the CLDB received it.
  minicluster::GetLogReply log;
  ASSERT_EQ(Logged(0, kCldbProg, 5, since, &log), 1);
  cldb::ContainerRootLookupRequest req;
  ASSERT_TRUE(req.ParseFromString(log.calls(0).request()));
  EXPECT_EQ(req.volume_name(), "vorn.cluster.root");
  EXPECT_TRUE(req.at_connect());
  EXPECT_TRUE(req.want_cldb_ips());

  EXPECT_EQ(Getattr(c, c->rootCid()), 0);
  // The root container came with the connect answer: no container look-up.
  EXPECT_EQ(Logged(0, kCldbProg, 4, since), 0);
  DestroyVrnClient(c);
}

TEST_F(ClusterTest, ConcurrentFirstUsesOfAContainerAskTheCldbOnce) {
  std::string name;
  std::vector<uint64_t> cldbs = cctest::CldbsFromClusterList(*mc_, &name);
  VrnClient* c = Connect(name, cldbs);
  ASSERT_NE(c, nullptr);
  uint64_t since = LastSeq(0);
  const uint32_t cid = RootCidOf(2);
  constexpr int kThreads = 8;
  int results[kThreads];
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) ts.emplace_back([&, i] { results[i] = Getattr(c, cid); });
  for (auto& t : ts) t.join();
  for (int r : results) EXPECT_EQ(r, 0);
  minicluster::GetLogReply log;
  ASSERT_EQ(Logged(0, kCldbProg, 4, since, &log), 1);
  cldb::ContainerLookupRequest req;
  ASSERT_TRUE(req.ParseFromString(log.calls(0).request()));
  ASSERT_EQ(req.cids_size(), 1);
  EXPECT_EQ(static_cast<uint32_t>(req.cids(0)), cid);
  DestroyVrnClient(c);
}

TEST_F(ClusterTest, AServerThatDropsTheConnectionIsRetried) {
  std::string name;
  std::vector<uint64_t> cldbs = cctest::CldbsFromClusterList(*mc_, &name);
  VrnClient* c = Connect(name, cldbs);
  ASSERT_NE(c, nullptr);
  cctest::TimeSeams sleeps(false);
  ASSERT_EQ(mc_->AddFault(1, kFileServerProg, 1, FaultAction::kClose), 0);
  uint64_t since = LastSeq(1);
  EXPECT_EQ(Getattr(c, c->rootCid()), 0);
  EXPECT_EQ(Logged(1, kFileServerProg, 1, since), 2);
  EXPECT_EQ(cctest::TimeSeams::Sleeps(), std::vector<uint64_t>{1000});
  // A status that is no reason to retry ends the call at once.
  ASSERT_EQ(mc_->AddFault(1, kFileServerProg, 1, FaultAction::kStatus, ErrStale), 0);
  EXPECT_EQ(Getattr(c, c->rootCid()), ErrStale);
  DestroyVrnClient(c);
}

TEST_F(ClusterTest, AServerWithoutTheContainerIsLeftForTheNextLookup) {
  std::string name;
  std::vector<uint64_t> cldbs = cctest::CldbsFromClusterList(*mc_, &name);
  VrnClient* c = Connect(name, cldbs);
  ASSERT_NE(c, nullptr);
  cctest::TimeSeams sleeps(false);
  // The CLDB names server 1, which does not hold the container: it answers
  // 19, and with no other server listed the call ends at once.
  const uint32_t cid = RootCidOf(2);
  ASSERT_EQ(mc_->SetContainerServers(cid, {1}), 0);
  uint64_t since1 = LastSeq(1), since2 = LastSeq(2);
  EXPECT_EQ(Getattr(c, cid), ErrNoServer);
  EXPECT_EQ(Logged(1, kFileServerProg, 1, since1), 1);
  EXPECT_EQ(c->cidCache()->NumServers(cid), 0);
  EXPECT_TRUE(cctest::TimeSeams::Sleeps().empty());
  // Once the CLDB knows better, the next call refills and reaches it.
  ASSERT_EQ(mc_->SetContainerServers(cid, {2}), 0);
  EXPECT_EQ(Getattr(c, cid), 0);
  EXPECT_EQ(Logged(2, kFileServerProg, 1, since2), 1);
  DestroyVrnClient(c);
}

TEST_F(ClusterTest, CldbStatusesOnContainerLookups) {
  std::string name;
  std::vector<uint64_t> cldbs = cctest::CldbsFromClusterList(*mc_, &name);
  cctest::TimeSeams sleeps(false);
  struct Case {
    const char* name;
    bool hard;
    int status;
    uint32_t times;
    int result;
    std::vector<uint64_t> sleeps;
  } cases[] = {
      {"soft: 3 fails after one back-off", false, 3, 1, ErrNoServer, {1000}},
      {"soft: 30 moves on and fails", false, 30, 1, ErrNoServer, {}},
      {"soft: 2 fails at once", false, 2, 1, ErrNoServer, {}},
      {"hard: 3 twice, then the answer", true, 3, 2, 0, {1000, 2000}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SetSoftMount(!k.hard);
    VrnClient* c = Connect(name, cldbs);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->cidCache()->IsHardMount(), k.hard);
    ASSERT_EQ(mc_->AddFault(0, kCldbProg, 4, FaultAction::kStatus, k.status, k.times), 0);
    cctest::TimeSeams::Clear();
    EXPECT_EQ(Getattr(c, RootCidOf(2)), k.result);
    EXPECT_EQ(cctest::TimeSeams::Sleeps(), k.sleeps);
    ASSERT_EQ(mc_->ClearFaults(0), 0);
    DestroyVrnClient(c);
  }
  SetSoftMount(true);
}

TEST_F(ClusterTest, SingleServerClientTalksToItsFileServerOnly) {
  std::string name;
  cctest::CldbsFromClusterList(*mc_, &name);
  uint64_t since = LastSeq(0);
  VrnClient* c = CreateVrnClient(name.c_str(), nullptr, 0, RootCidOf(1), cctest::kLoopback,
                                 mc_->port(1), "localhost", nullptr, false);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->rootVolumeName(), nullptr);
  EXPECT_TRUE(c->cidCache()->IsHardMount());
  EXPECT_EQ(g_CidCacheExpiry.load(), 0);
  EXPECT_EQ(Getattr(c, c->rootCid()), 0);
  EXPECT_EQ(Logged(0, 0, 0, since), 0);
  DestroyVrnClient(c);
}

// A port nothing listens on, to be called at ip; never one this process
// already has a binding to there (an earlier test's server may have had it).
uint16_t UnusedPort(uint32_t ip = INADDR_LOOPBACK) {
  std::vector<int> passed;
  uint16_t port = 0;
  for (int i = 0; i < 64; ++i) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    passed.push_back(s);
    if (!testutil::HasBindingTo(ip, port)) break;
  }
  for (int s : passed) close(s);
  return port;
}

TEST_F(ClusterTest, NoClientWithoutAReachableCldb) {
  cctest::TimeSeams sleeps(false);
  EXPECT_EQ(Connect("nowhere", {}), nullptr);
  uint64_t dead = cctest::IpPort(cctest::kLoopback, UnusedPort());
  EXPECT_EQ(Connect("nowhere", {dead}), nullptr);
  // A dead CLDB listed before the live one: the connect moves on.
  std::string name;
  std::vector<uint64_t> cldbs = cctest::CldbsFromClusterList(*mc_, &name);
  // (Another port: the transport keeps one cluster name per address.)
  cldbs.insert(cldbs.begin(), cctest::IpPort(cctest::kLoopback, UnusedPort()));
  VrnClient* c = Connect(name, cldbs);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->rootCid(), RootCidOf(1));
  DestroyVrnClient(c);
}

// An address on the loopback network where nothing listens.
uint64_t DeadCldb(uint8_t host) {
  const uint32_t ip = (127u << 24) | host;
  return cctest::IpPort(ip, UnusedPort(ip));
}

TEST_F(ClusterTest, TwoDeadCldbsOfThreeLeaveTheLiveOne) {
  std::string name;
  std::vector<uint64_t> live = cctest::CldbsFromClusterList(*mc_, &name);
  ASSERT_EQ(live.size(), 1u);
  cctest::TimeSeams sleeps(false);
  // The live CLDB in each place of the list; the dead ones are on other
  // loopback addresses, with nothing listening.
  for (size_t at = 0; at < 3; ++at) {
    SCOPED_TRACE("live CLDB at " + std::to_string(at));
    std::vector<uint64_t> cldbs{DeadCldb(2), DeadCldb(3)};
    cldbs.insert(cldbs.begin() + static_cast<long>(at), live[0]);
    uint64_t since = LastSeq(0);
    VrnClient* c = Connect(name, cldbs);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->rootCid(), RootCidOf(1));
    EXPECT_EQ(Logged(0, kCldbProg, 5, since), 1);
    EXPECT_EQ(Getattr(c, RootCidOf(2)), 0);
    DestroyVrnClient(c);
  }
}

TEST_F(ClusterTest, ACldbThatIsNotMasterSendsTheConnectOn) {
  std::string name;
  std::vector<uint64_t> live = cctest::CldbsFromClusterList(*mc_, &name);
  ASSERT_EQ(live.size(), 1u);
  // A second CLDB process of the cluster that is not its master: it
  // answers 30 (read-only) to every CLDB call.
  minicluster::MiniClusterOptions o;
  o.cluster_name = name;
  o.fileservers = 1;
  MiniCluster standby;
  ASSERT_EQ(standby.Start(o), 0) << standby.error();
  ASSERT_EQ(standby.AddFault(0, kCldbProg, 0, FaultAction::kStatus, 30, 0), 0);
  const uint64_t other = cctest::IpPort(standby.ip(0), standby.port(0));
  cctest::TimeSeams sleeps(false);
  // The connect asks the CLDBs in the order listed, on a hard mount too:
  // past the one that is not master and a dead one, to the master.
  struct Case {
    const char* name;
    bool hard;
    std::vector<uint64_t> cldbs;
    int standbyLookups;
  } cases[] = {
      {"soft, standby first", false, {other, DeadCldb(4), live[0]}, 1},
      {"hard, standby first", true, {other, DeadCldb(5), live[0]}, 1},
      {"soft, master first", false, {live[0], other, DeadCldb(6)}, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SetSoftMount(!k.hard);
    minicluster::GetLogReply before;
    ASSERT_EQ(standby.Control(0).GetLog(0, 0, 0, &before), 0);
    uint64_t since = LastSeq(0);
    VrnClient* c = Connect(name, k.cldbs);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->rootCid(), RootCidOf(1));
    EXPECT_EQ(c->cidCache()->IsHardMount(), k.hard);
    minicluster::GetLogReply log;
    ASSERT_EQ(standby.Control(0).GetLog(before.last_seq(), kCldbProg, 5, &log), 0);
    ASSERT_EQ(log.calls_size(), k.standbyLookups);
    if (k.standbyLookups) {
      EXPECT_EQ(log.calls(0).status(), 30);
    }
    ASSERT_EQ(Logged(0, kCldbProg, 5, since, &log), 1);
    EXPECT_EQ(log.calls(0).status(), 0);
    // Later look-ups go to the master the connect found.
    since = LastSeq(0);
    EXPECT_EQ(Getattr(c, RootCidOf(2)), 0);
    EXPECT_EQ(Logged(0, kCldbProg, 4, since), 1);
    DestroyVrnClient(c);
  }
  SetSoftMount(true);
  EXPECT_EQ(standby.Stop(), 0);
}

TEST_F(ClusterTest, LookupsFollowTheMasterToAnotherCldb) {
  std::string name;
  std::vector<uint64_t> live = cctest::CldbsFromClusterList(*mc_, &name);
  ASSERT_EQ(live.size(), 1u);
  // The other CLDB runs with the same layout (so it knows the same
  // containers, on file servers of its own) and starts as a standby.
  minicluster::MiniClusterOptions o;
  o.cluster_name = name;
  MiniCluster other;
  ASSERT_EQ(other.Start(o), 0) << other.error();
  ASSERT_EQ(other.AddFault(0, kCldbProg, 0, FaultAction::kStatus, 30, 0), 0);
  ASSERT_EQ(mc_->AddCldbPeer(other.ip(0), other.port(0)), 0);
  cctest::TimeSeams sleeps(false);
  SetSoftMount(false);
  VrnClient* c = Connect(name, live);
  ASSERT_NE(c, nullptr);
  // The connect answer named both CLDBs.
  EXPECT_EQ(c->cidCache()->NumCldbs(), 2);

  // The master moves: the first CLDB is read-only from now on (for a
  // bounded number of calls), the other one answers.
  ASSERT_EQ(mc_->AddFault(0, kCldbProg, 4, FaultAction::kStatus, 30, 4), 0);
  ASSERT_EQ(other.ClearFaults(0), 0);
  minicluster::GetLogReply before;
  ASSERT_EQ(other.Control(2).GetLog(0, 0, 0, &before), 0);
  uint64_t since = LastSeq(0);
  const uint32_t cid = RootCidOf(2);
  EXPECT_EQ(Getattr(c, cid), 0);
  minicluster::GetLogReply log;
  ASSERT_EQ(other.Control(0).GetLog(0, kCldbProg, 4, &log), 0);
  ASSERT_EQ(log.calls_size(), 1);
  EXPECT_EQ(log.calls(0).status(), 0);
  // The old master was asked at most once, and said it is not master.
  ASSERT_LE(Logged(0, kCldbProg, 4, since, &log), 1);
  for (const auto& call : log.calls()) EXPECT_EQ(call.status(), 30);
  // The call went where the new master said.
  ASSERT_EQ(other.Control(2).GetLog(before.last_seq(), kFileServerProg, 1, &log), 0);
  EXPECT_EQ(log.calls_size(), 1);
  DestroyVrnClient(c);
  SetSoftMount(true);
  ASSERT_EQ(mc_->ClearFaults(0), 0);
  ASSERT_EQ(mc_->ClearCldbPeers(), 0);
  EXPECT_EQ(other.Stop(), 0);
}

// The credentials the file server received with the last getattr.
CredentialsMsg LoggedCreds(const minicluster::GetLogReply& log) {
  GetattrRequest req;
  EXPECT_TRUE(req.ParseFromString(log.calls(log.calls_size() - 1).request()));
  EXPECT_TRUE(req.has_creds());
  return req.creds();
}

std::vector<uint32_t> Gids(const CredentialsMsg& m) {
  return std::vector<uint32_t>(m.gids().begin(), m.gids().end());
}

TEST_F(ClusterTest, RequestsCarryTheCredentialsTheCallerActsAs) {
  std::string name;
  std::vector<uint64_t> cldbs = cctest::CldbsFromClusterList(*mc_, &name);
  VrnClient* c = Connect(name, cldbs);
  ASSERT_NE(c, nullptr);
  const uint32_t cid = c->rootCid();
  DefaultCredentialsPtr defaults = GetDefaultCredentials();
  const uint32_t other = defaults->uid + 4242;
  const uint32_t groups[] = {7, 8, 9};
  minicluster::GetLogReply log;

  // A thread acting for another uid sends its record.
  uint64_t since = LastSeq(1);
  std::thread([&] {
    ScopedThreadUser as(other, groups, 3);
    ASSERT_EQ(as.status(), 0);
    EXPECT_EQ(Getattr(c, cid), 0);
  }).join();
  ASSERT_EQ(Logged(1, kFileServerProg, 1, since, &log), 1);
  CredentialsMsg m = LoggedCreds(log);
  EXPECT_EQ(m.uid(), other);
  EXPECT_EQ(Gids(m), (std::vector<uint32_t>{7, 8, 9}));

  // A record for the default uid is no reason to leave the defaults.
  since = LastSeq(1);
  std::thread([&] {
    ScopedThreadUser as(defaults->uid, groups, 1);
    EXPECT_EQ(Getattr(c, cid), 0);
  }).join();
  ASSERT_EQ(Logged(1, kFileServerProg, 1, since, &log), 1);
  m = LoggedCreds(log);
  EXPECT_EQ(m.uid(), defaults->uid);
  EXPECT_EQ(Gids(m), defaults->groups);

  // A thread without a record sends the defaults.
  since = LastSeq(1);
  std::thread([&] { EXPECT_EQ(Getattr(c, cid), 0); }).join();
  ASSERT_EQ(Logged(1, kFileServerProg, 1, since, &log), 1);
  m = LoggedCreds(log);
  EXPECT_EQ(m.uid(), defaults->uid);
  EXPECT_EQ(Gids(m), defaults->groups);

  // A named user is sent as the user database has it: its uid, its
  // primary group first, and its group list; whoever the process is
  // ("nobody" differs from the defaults even when the tests run as root).
  for (const char* user : {"root", "nobody"}) {
    SCOPED_TRACE(user);
    passwd* pw = getpwnam(user);
    if (pw == nullptr) continue;  // not every system has both
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    gid_t list[256];
    int n = 256;
    ASSERT_GE(getgrouplist(user, gid, list, &n), 0);
    since = LastSeq(1);
    EXPECT_EQ(Getattr(c, cid, user), 0);
    ASSERT_EQ(Logged(1, kFileServerProg, 1, since, &log), 1);
    m = LoggedCreds(log);
    EXPECT_EQ(m.uid(), uid);
    ASSERT_GE(m.gids_size(), 1);
    EXPECT_EQ(m.gids(0), gid);
    EXPECT_EQ(std::set<uint32_t>(m.gids().begin(), m.gids().end()),
              std::set<uint32_t>(list, list + n));
  }

  // A name the user database does not know: nothing is sent.
  since = LastSeq(1);
  EXPECT_EQ(Getattr(c, cid, "vorn-nobody-of-this-name"), ErrInvalid);
  EXPECT_EQ(Logged(1, 0, 0, since), 0);
  DestroyVrnClient(c);
}

FidMsg RootDir(uint32_t cid) {
  FidMsg f;
  f.set_cid(cid);
  f.set_cinum(minicluster::kRootCinum);
  f.set_uniq(minicluster::kRootUniq);
  return f;
}

TEST_F(ClusterTest, GetRootNamesTheRootOfTheFidsContainer) {
  std::string name;
  std::vector<uint64_t> cldbs = cctest::CldbsFromClusterList(*mc_, &name);
  VrnClient* c = Connect(name, cldbs);
  ASSERT_NE(c, nullptr);
  for (uint32_t server : {1u, 2u}) {
    SCOPED_TRACE(server);
    FidMsg fid;
    fid.set_cid(RootCidOf(server));
    fid.set_cinum(4242);
    fid.set_uniq(7);
    uint64_t since = LastSeq(server);
    ASSERT_EQ(c->GetRoot(&fid), 0);
    EXPECT_EQ(fid.SerializeAsString(), RootDir(RootCidOf(server)).SerializeAsString());
    minicluster::GetLogReply log;
    ASSERT_EQ(Logged(server, kFileServerProg, GetRootProc, since, &log), 1);
    GetRootRequest req;
    ASSERT_TRUE(req.ParseFromString(log.calls(0).request()));
    EXPECT_EQ(req.cid(), RootCidOf(server));
    EXPECT_EQ(req.creds().uid(), DefaultUid());
  }
  // A server's refusal is the result, and the fid stays as it was.
  ASSERT_EQ(mc_->AddFault(2, kFileServerProg, GetRootProc, FaultAction::kStatus, ErrStale), 0);
  FidMsg fid = RootDir(RootCidOf(2));
  fid.set_cinum(99);
  EXPECT_EQ(c->GetRoot(&fid), ErrStale);
  EXPECT_EQ(fid.cinum(), 99u);
  DestroyVrnClient(c);
}

// Opens of ticket files that fail as on a process out of descriptors.
std::atomic<int> g_FailedTicketOpens{0};
int OpenFailingOnce(const char* path, int flags) {
  if (g_FailedTicketOpens.fetch_add(1) == 0) {
    errno = EMFILE;
    return -1;
  }
  return open(path, flags);
}

// A secure client whose ticket file is there but cannot be opened fails to
// start with that errno, and the next start reads the file and connects. The look-up must be the process's first: the
// statement runs in a fresh process of its own.
TEST(SecureClusterClientTest, TicketFileThatCannotBeOpenedFailsTheStartWithItsErrno) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (InitFileClient() != 0) exit(2);
        minicluster::MiniClusterOptions o;
        o.secure = true;
        o.load_ticket = false;
        o.cluster_name = "secure-unreadable-ticket";
        o.fileservers = 1;
        MiniCluster mc;
        if (mc.Start(o) != 0) exit(3);
        setenv("VORN_TICKETFILE_LOCATION", mc.ticket_file().c_str(), 1);
        std::vector<uint64_t> cldbs = {cctest::IpPort(mc.ip(0), mc.port(0))};
        SetTicketFileOpenForTest(&OpenFailingOnce);
        errno = 0;
        VrnClient* first = Connect(o.cluster_name, cldbs);
        int err = errno;
        VrnClient* second = Connect(o.cluster_name, cldbs);
        SetTicketFileOpenForTest(nullptr);
        fprintf(stderr, "first %s errno %d, then %s\n", first ? "up" : "failed", err,
                second != nullptr && second->IsSecure() ? "up" : "failed");
        if (second != nullptr) DestroyVrnClient(second);
        exit(mc.Stop());
      },
      ::testing::ExitedWithCode(0),
      "Cannot read ticket file .*: Too many open files\n(.*\n)*first failed errno 24, then up\n");
}

// A client of a secure cluster, with the ticket the launcher wrote for this
// process's user.
TEST(SecureClusterClientTest, ConnectsWithItsTicketAndLooksUp) {
  ASSERT_EQ(InitFileClient(), 0);
  // This process's own default ticket file is never the one used here.
  setenv("VORN_TICKETFILE_LOCATION", "/nonexistent/vornticket", 1);
  minicluster::MiniClusterOptions o;
  o.secure = true;
  o.cluster_name = "secure-client-core";
  o.fileservers = 1;
  MiniCluster mc;
  ASSERT_EQ(mc.Start(o), 0) << mc.error();
  TicketAndKey tk;
  ASSERT_EQ(Security::GetInstance()->GetTicketAndKeyForCluster(kServerKeyType,
                                                               o.cluster_name.c_str(), &tk),
            0);
  uint64_t cldb = cctest::IpPort(mc.ip(0), mc.port(0));
  VrnClient* c = Connect(o.cluster_name, {cldb});
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->IsSecure());
  EXPECT_FALSE(c->NeedsImpersonationCheck());
  EXPECT_TRUE(c->ImpersonationEnabled());
  // From now on the process acts for Java users on every client.
  EXPECT_TRUE(ProcessImpersonationEnabled());
  EXPECT_EQ(HasServerTicket(o.cluster_name.c_str(), kServerKeyType), 0);
  EXPECT_EQ(c->rootCid(), minicluster::LayoutVolume(1, 0, "", 0, 0).root_cid);
  // The ticket's identity is the default one now.
  DefaultCredentialsPtr d = GetDefaultCredentials();
  EXPECT_EQ(d->uid, tk.user_creds().uid());
  EXPECT_EQ(d->euid, tk.user_creds().uid());
  ASSERT_GE(tk.user_creds().gids_size(), 1);
  EXPECT_EQ(d->gid, tk.user_creds().gids(0));
  EXPECT_EQ(d->groups,
            std::vector<uint32_t>(tk.user_creds().gids().begin(), tk.user_creds().gids().end()));

  minicluster::GetLogReply before;
  ASSERT_EQ(mc.Control(1).GetLog(0, 0, 0, &before), 0);
  FidMsg fid;
  fid.set_cid(c->rootCid());
  ASSERT_EQ(c->GetRoot(&fid), 0);
  EXPECT_EQ(fid.SerializeAsString(),
            RootDir(minicluster::LayoutVolume(1, 0, "", 0, 0).root_cid).SerializeAsString());
  minicluster::GetLogReply log;
  ASSERT_EQ(mc.Control(1).GetLog(before.last_seq(), kFileServerProg, GetRootProc, &log), 0);
  ASSERT_EQ(log.calls_size(), 1);
  GetRootRequest req;
  ASSERT_TRUE(req.ParseFromString(log.calls(0).request()));
  EXPECT_EQ(req.creds().uid(), tk.user_creds().uid());
  DestroyVrnClient(c);
  EXPECT_EQ(mc.Stop(), 0);
  unsetenv("VORN_TICKETFILE_LOCATION");
  // Later clients of this process start from the process's own identity.
  InitCreds();
}

TEST_F(ClusterTest, NineServersOfAContainerKeepTheSevenNearest) {
  // Nine file servers, each on its own loopback address, on two racks; the
  // client is on rack a, on the host of server 2.
  minicluster::MiniClusterOptions o;
  o.cluster_name = "ninecluster";
  o.fileservers = 9;
  o.own_addresses = true;
  o.client_topology = "/a/client";
  o.topologies = {"/b/h1", "/a/client", "/a/h3", "/b/h4", "/a/h5",
                  "/b/h6", "/a/h7",     "/b/h8", "/b/h9"};
  MiniCluster nine;
  ASSERT_EQ(nine.Start(o), 0) << nine.error();
  for (int i = 1; i <= 9; ++i) EXPECT_EQ(nine.ip(i), (127u << 24) + 1 + static_cast<uint32_t>(i));
  uint64_t cldb = cctest::IpPort(nine.ip(0), nine.port(0));
  VrnClient* c = Connect("ninecluster", {cldb});
  ASSERT_NE(c, nullptr);
  // Server 2's container, listed by the CLDB with its master first and the
  // near servers 3, 5 and 7 last: kept in listing order, 5 and 7 would go.
  const uint32_t cid = RootCidOf(2);
  ASSERT_EQ(nine.SetContainerServers(cid, {2, 1, 4, 6, 8, 9, 3, 5, 7}), 0);
  std::vector<uint64_t> addrs;
  ASSERT_EQ(c->cidCache()->GetServerAddresses(cid, &addrs), 0);
  ASSERT_EQ(addrs.size(), 7u);
  std::vector<int> order;
  for (uint64_t a : addrs) {
    int server = static_cast<int>((a >> 32) - ((127u << 24) + 1));
    ASSERT_GE(server, 1);
    ASSERT_LE(server, 9);
    EXPECT_EQ(static_cast<uint16_t>(a), nine.port(server));
    order.push_back(server);
  }
  EXPECT_EQ(order[0], 2);
  EXPECT_EQ(std::set<int>(order.begin() + 1, order.begin() + 4), (std::set<int>{3, 5, 7}));
  for (size_t i = 4; i < order.size(); ++i) {
    EXPECT_EQ(std::set<int>({1, 4, 6, 8, 9}).count(order[i]), 1u) << order[i];
  }
  std::vector<std::string> names;
  std::vector<uint16_t> ports;
  std::string master;
  uint16_t masterPort = 0;
  ASSERT_EQ(c->cidCache()->GetServerNames(cid, &names, &ports, &master, &masterPort), 0);
  ASSERT_EQ(names.size(), 7u);
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(names[i], "fs" + std::to_string(order[i]));
    EXPECT_EQ(ports[i], nine.port(order[i]));
  }
  EXPECT_EQ(master, "fs2");
  EXPECT_EQ(masterPort, nine.port(2));

  // The call goes to the server on the client's host, and to no other.
  std::vector<uint64_t> since;
  for (int i = 0; i <= 9; ++i) {
    minicluster::GetLogReply r;
    ASSERT_EQ(nine.Control(i).GetLog(0, 0, 0, &r), 0);
    since.push_back(r.last_seq());
  }
  EXPECT_EQ(Getattr(c, cid), 0);
  for (int i = 1; i <= 9; ++i) {
    minicluster::GetLogReply r;
    ASSERT_EQ(nine.Control(i).GetLog(since[i], kFileServerProg, 0, &r), 0);
    EXPECT_EQ(r.calls_size(), i == 2 ? 1 : 0) << "server " << i;
  }
  DestroyVrnClient(c);
  EXPECT_EQ(nine.Stop(), 0);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
