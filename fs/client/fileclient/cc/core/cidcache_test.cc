/*
 * Drives a CidCache against a scripted RPC caller and a fake clock, so each test fixes the
 * replies, the time and the sleeps it expects. A test queues replies first, then calls the cache,
 * then looks at the bindings returned and the requests recorded. Replies left unused or calls that
 * don't match the script fail the test, which makes the number of CLDB calls part of what is
 * checked. Tests with threads use a caller with a gate that holds a call in flight while others
 * arrive.
 */
#include "fs/client/fileclient/cc/core/cidcache.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "fs/client/fileclient/cc/core/clientcore_testutil.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcerrors.h"

namespace vorn {
namespace fs {
namespace {

using cctest::Info;
using cctest::IpPort;
using cctest::kLoopback;
using cctest::LookupReply;
using cctest::RootReply;
using cctest::TimeSeams;

// Procedure numbers under kCldbProg, matched by the script and by CallsOf: container look-up,
// volume root look-up and failure report.
constexpr uint16_t kLookup = 4;
constexpr uint16_t kRootLookup = 5;
constexpr uint16_t kFail = 8;

class CidCacheTest : public ::testing::Test {
 protected:
  // Mount mode and expiry are set for the whole process, not per cache, so each test starts from
  // known values. With the soft mount a failing loop ends after its tries instead of going on.
  void SetUp() override {
    SetSoftMount(true);
    SetCidCacheExpiry(kDefaultCidCacheExpirySecs);
  }
  // Looks only at caller_. A test that brings its own GatedCaller must check that one's Pending()
  // itself.
  void TearDown() override {
    EXPECT_EQ(caller_.Pending(), 0u);
    EXPECT_TRUE(caller_.Mismatches().empty());
    SetCidCacheExpiry(kDefaultCidCacheExpirySecs);
  }
  // Connects to three CLDBs; the root volume lives in cid 2049.
  void Connect(CidCache* c, std::vector<uint16_t> cldbList = {}) {
    // Queued before the init call, which sends the root look-up before it returns. An empty
    // cldbList leaves the three addresses given below in the table; VolumeLookups counts on that
    // when it scripts three failures.
    caller_.ExpectReply(kCldbProg, kRootLookup, RootReply(2049, cldbList));
    uint64_t addrs[3] = {IpPort(kLoopback, 7221), IpPort(kLoopback, 7222), IpPort(kLoopback, 7223)};
    uint32_t root = 0;
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_EQ(c->InitWithCldbs("vorn.cluster.root", 3, addrs, &root, false), 0);
    ASSERT_EQ(root, 2049u);
  }
  // Counts by procedure alone, failed calls included, and sees only what went through caller_.
  size_t CallsOf(uint16_t proc) {
    size_t n = 0;
    for (const auto& s : caller_.Sent()) n += s.proc == proc;
    return n;
  }
  TimeSeams seams_;
  rpcfake::ScriptedRpcCaller caller_;
};

TEST_F(CidCacheTest, FillsOnceAndAnswersReadsAndUpdates) {
  CidCache c("c1", &caller_);
  Connect(&c);
  // Preset to -1 so that the 0 expected below proves that GetBinding wrote it, even for cid 0.
  int32_t idx = -1;
  EXPECT_EQ(c.GetBinding(0, false, &idx), nullptr);
  EXPECT_EQ(idx, 0);

  // The last argument of Info is the master's position in the port list: 1 makes 6002 the master,
  // while reads go to the first server, 6001.
  caller_.ExpectReply(kCldbProg, kLookup, LookupReply(Info(77, {6001, 6002, 6003}, 1)));
  RpcBinding* read = c.GetBinding(77, false, &idx);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->port(), 6001);
  // Server index 0 means none, so a real server's index is at least 1.
  EXPECT_GT(idx, 0);
  RpcBinding* upd = c.GetBinding(77, true, &idx);
  ASSERT_NE(upd, nullptr);
  EXPECT_EQ(upd->port(), 6002);
  EXPECT_EQ(c.NumServers(77), 3);
  // The update and NumServers were answered from the entry that the read had filled.
  EXPECT_EQ(CallsOf(kLookup), 1u);
  // What went out: one cid, credentials.
  cldb::ContainerLookupRequest req;
  ASSERT_TRUE(req.ParseFromString(caller_.Sent().back().request));
  ASSERT_EQ(req.cids_size(), 1);
  EXPECT_EQ(req.cids(0), 77);
  EXPECT_TRUE(req.has_creds());
}

// Holds the first call until released, so that other threads queue behind
// the fill in flight.
class GatedCaller : public rpcfake::ScriptedRpcCaller {
 public:
  // Returns once some thread is inside DoCall; that thread is still held there unless the gate is
  // open.
  void WaitEntered() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return entered_; });
  }
  // Opens the gate for good: later calls pass straight through until Rearm closes it.
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Holds the next call again.
  void Rearm() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = false;
    // Cleared as well, or WaitEntered would return at once on account of an earlier call.
    entered_ = false;
  }

 protected:
  int DoCall(RpcBinding* b, uint16_t prog, uint16_t proc, const google::protobuf::MessageLite& req,
             google::protobuf::MessageLite* resp, const RpcBulk& bulk) override {
    {
      // The gate's mutex is given up before the scripted call below, so Release and WaitEntered
      // never wait for that call.
      std::unique_lock<std::mutex> l(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(l, [&] { return open_; });
    }
    return ScriptedRpcCaller::DoCall(b, prog, proc, req, resp, bulk);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

TEST_F(CidCacheTest, ConcurrentLookupsOfOneContainerSendOneRequest) {
  GatedCaller gated;
  CidCache c("c1", &gated);
  gated.ExpectReply(kCldbProg, kRootLookup, RootReply(2049, {}));
  uint64_t addr = IpPort(kLoopback, 7221);
  uint32_t root = 0;
  // The connect blocks in the closed gate, so it needs a thread of its own while this one calls
  // Release.
  std::thread connect(
      [&] { EXPECT_EQ(c.InitWithCldbs("vorn.cluster.root", 1, &addr, &root, false), 0); });
  gated.WaitEntered();
  gated.Release();
  connect.join();

  // Released already: the gate only shows the first thread's call; the
  // others find the entry filling or filled, and no second call may go out.
  gated.ExpectReply(kCldbProg, kLookup, LookupReply(Info(91, {6101, 6102})));
  constexpr int kThreads = 8;
  RpcBinding* got[kThreads] = {};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&, i] {
      int32_t idx = 0;
      // Each thread writes its own element and the array is read only after the joins, so it needs
      // no lock.
      got[i] = c.GetBinding(91, false, &idx);
    });
  }
  for (auto& t : ts) t.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_NE(got[i], nullptr);
    // Threads that waited for the fill must get the same binding as the one that sent the request.
    EXPECT_EQ(got[i], got[0]);
  }
  size_t lookups = 0;
  // Counted by hand because CallsOf reads the fixture's caller_, which this test never uses.
  for (const auto& s : gated.Sent()) lookups += s.proc == kLookup;
  EXPECT_EQ(lookups, 1u);
  EXPECT_EQ(gated.Pending(), 0u);
}

TEST_F(CidCacheTest, ConcurrentLookupsOfOneVolumeSendOneRequest) {
  GatedCaller gated;
  CidCache c("c1", &gated);
  gated.ExpectReply(kCldbProg, kRootLookup, RootReply(2049, {}));
  // One reply for eight threads: a second look-up of the volume would find nothing in the script.
  gated.ExpectReply(kCldbProg, kRootLookup, RootReply(3003, {}));
  // Open from the start, so no call is held. The threads overlap as they happen to; whether one
  // finds the entry in flight or settled, the result has to be the same.
  gated.Release();
  uint64_t addr = IpPort(kLoopback, 7221);
  uint32_t root = 0;
  ASSERT_EQ(c.InitWithCldbs("vorn.cluster.root", 1, &addr, &root, false), 0);
  constexpr int kThreads = 8;
  uint32_t got[kThreads] = {};
  int rc[kThreads] = {};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&, i] { rc[i] = c.LookupVolume("users", 1, &got[i], 0, false, false); });
  }
  for (auto& t : ts) t.join();
  // Waiters get the status and the root container of the thread that asked, not just a wake-up.
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(rc[i], 0);
    EXPECT_EQ(got[i], 3003u);
  }
  EXPECT_EQ(gated.Sent().size(), 2u);  // the connect and one look-up
  EXPECT_EQ(gated.Pending(), 0u);
}

TEST_F(CidCacheTest, EntriesExpireStrictlyAfterTheirLifetime) {
  CidCache c("c1", &caller_);
  Connect(&c);
  int32_t idx;
  // The clock stands still until SetNow, so the fill below is stamped t0.
  const int64_t t0 = TimeSeams::Now();
  SetCidCacheExpiry(100);
  caller_.ExpectReply(kCldbProg, kLookup, LookupReply(Info(300, {6001})));
  ASSERT_NE(c.GetBinding(300, false, &idx), nullptr);
  // With a lifetime of 100, age 100 is still fresh and 101 is not. Hence one look-up in all at t0
  // + 100 and a second one at t0 + 101.
  TimeSeams::SetNow(t0 + 100);
  ASSERT_NE(c.GetBinding(300, false, &idx), nullptr);
  EXPECT_EQ(CallsOf(kLookup), 1u);
  TimeSeams::SetNow(t0 + 101);
  caller_.ExpectReply(kCldbProg, kLookup, LookupReply(Info(300, {6001})));
  ASSERT_NE(c.GetBinding(300, false, &idx), nullptr);
  EXPECT_EQ(CallsOf(kLookup), 2u);

  // A pinned entry and an expiry of 0 never refill.
  c.SetNoDelete(300, true);
  // Far beyond the lifetime of the entry refilled at t0 + 101, so only the pin can keep it.
  TimeSeams::SetNow(t0 + 100000);
  ASSERT_NE(c.GetBinding(300, false, &idx), nullptr);
  c.SetNoDelete(300, false);
  // The pin is off again by now, so it is the expiry of 0 alone that keeps the old entry valid in
  // the last step.
  SetCidCacheExpiry(0);
  TimeSeams::SetNow(t0 + 10000000);
  ASSERT_NE(c.GetBinding(300, false, &idx), nullptr);
  EXPECT_EQ(CallsOf(kLookup), 2u);
}

TEST_F(CidCacheTest, UnusableAnswersFailTheLookupAndLeaveNoEntryBehind) {
  CidCache c("c1", &caller_);
  Connect(&c);
  // Status 0 with no container at all; the two messages after it name container 400, first without
  // servers, then with two servers that carry no address.
  cldb::ContainerLookupResponse noInfos;
  noInfos.set_status(0);
  cldb::ContainerInfo noServers;
  noServers.set_cid(400);
  cldb::ContainerInfo noAddresses = Info(400, {});
  noAddresses.add_servers();
  noAddresses.add_servers();
  struct Case {
    const char* name;
    cldb::ContainerLookupResponse reply;
    bool isUpd;
    // When not 0, the call itself fails with this code and `reply` is not used.
    int rpc;
  } cases[] = {
      {"no container", noInfos, false, 0},
      {"no servers", LookupReply(noServers), false, 0},
      {"servers without addresses", LookupReply(noAddresses), false, 0},
      {"update without master", LookupReply(Info(400, {6001}, -1)), true, 0},
      {"cldb status 22", LookupReply(Info(400, {}), 22), false, 0},
      {"no ticket", cldb::ContainerLookupResponse(), false, ErrNoTicket},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.rpc) {
      caller_.ExpectFailure(kCldbProg, kLookup, k.rpc);
    } else {
      caller_.ExpectReply(kCldbProg, kLookup, k.reply);
    }
    // A value no failed look-up should leave: the 0 expected below shows that the index was reset.
    int32_t idx = 7;
    EXPECT_EQ(c.GetBinding(400, k.isUpd, &idx), nullptr);
    EXPECT_EQ(idx, 0);
    // Even the case with a usable server but no master leaves nothing cached. NumServers sends no
    // look-up of its own; it would find no reply queued.
    EXPECT_EQ(c.NumServers(400), 0);
    // The next look-up fills afresh.
    caller_.ExpectReply(kCldbProg, kLookup, LookupReply(Info(400, {6001})));
    EXPECT_NE(c.GetBinding(400, false, &idx), nullptr);
    // Takes out the container's only server, so the next case starts from a miss again.
    c.RemoveServer(400, nullptr, false, idx);
    EXPECT_EQ(c.NumServers(400), 0);
  }
  // None of these answers is worth a retry, unlike status 3, which backs off in a test further
  // down.
  EXPECT_TRUE(TimeSeams::Sleeps().empty());
}

// A plain function because LocalIpsFn is a function pointer. The address is in host order and is
// the one that the tests give to their local server.
std::vector<uint32_t> OneLocalIp() { return {0x0a000005}; }

// Nine servers are listed and no topology is known, so the first seven of the list are kept. The
// local one is ninth and falls off; being local only moves a server forward among those kept. The
// master, eighth in the list, is remembered apart from the seven.
TEST_F(CidCacheTest, KeepsSevenServersLocalFirstAndTheMasterOutsideThem) {
  CidCache c("c1", &caller_);
  c.SetLocalIpsForTest(&OneLocalIp);
  Connect(&c);
  cldb::ContainerInfo info = Info(500, {6001, 6002, 6003, 6004, 6005, 6006, 6007, 6008});
  IPAddress* local = info.add_servers()->add_ips();
  local->set_ip(0x0a000005);
  local->set_port(6009);
  *info.mutable_master() = info.servers(7);  // port 6008: not among the seven kept
  caller_.ExpectReply(kCldbProg, kLookup, LookupReply(info));
  std::vector<uint64_t> addrs;
  ASSERT_EQ(c.GetServerAddresses(500, &addrs), 0);
  EXPECT_EQ(addrs, (std::vector<uint64_t>{IpPort(kLoopback, 6001), IpPort(kLoopback, 6002),
                                          IpPort(kLoopback, 6003), IpPort(kLoopback, 6004),
                                          IpPort(kLoopback, 6005), IpPort(kLoopback, 6006),
                                          IpPort(kLoopback, 6007)}));
  int32_t idx;
  // An update still reaches port 6008 although the address list above doesn't show it.
  RpcBinding* m = c.GetBinding(500, true, &idx);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->port(), 6008);

  // A local server among the first seven goes first.
  cldb::ContainerInfo info2 = Info(501, {6001, 6002});
  IPAddress* l2 = info2.add_servers()->add_ips();
  l2->set_ip(0x0a000005);
  l2->set_port(6009);
  caller_.ExpectReply(kCldbProg, kLookup, LookupReply(info2));
  addrs.clear();
  ASSERT_EQ(c.GetServerAddresses(501, &addrs), 0);
  // The local server was third and moves to the front; the other two keep their order.
  EXPECT_EQ(addrs, (std::vector<uint64_t>{IpPort(0x0a000005, 6009), IpPort(kLoopback, 6001),
                                          IpPort(kLoopback, 6002)}));
}

TEST_F(CidCacheTest, RemoveServerKeepsOrderAndDropsOnTheMaster) {
  CidCache c("c1", &caller_);
  Connect(&c);
  // The master is at position 0, so the read and the update below choose the same server and
  // report the same index.
  caller_.ExpectReply(kCldbProg, kLookup, LookupReply(Info(600, {6001, 6002, 6003}, 0)));
  int32_t first, master;
  ASSERT_NE(c.GetBinding(600, false, &first), nullptr);
  RpcBinding* mb = c.GetBinding(600, true, &master);
  EXPECT_EQ(first, master);
  std::vector<uint64_t> addrs;
  // Remove the middle one (find its index through a second entry's view).
  ASSERT_NE(
      c.AddEntriesForCid(601, 1, (const uint32_t[]){kLoopback}, (const uint16_t[]){6002}, false),
      nullptr);
  int32_t mid;
  // An index belongs to the binding, not to the container: container 601's only server is port
  // 6002, so its index also names the middle server of 600.
  c.GetBinding(601, false, &mid);
  // For a read the index is enough to find the server; no binding is passed.
  c.RemoveServer(600, nullptr, false, mid);
  ASSERT_EQ(c.GetServerAddresses(600, &addrs), 0);
  EXPECT_EQ(addrs, (std::vector<uint64_t>{IpPort(kLoopback, 6001), IpPort(kLoopback, 6003)}));
  // The master removed for an update drops the entry; a pinned one stays.
  c.SetNoDelete(600, true);
  // While the entry is pinned, neither the failed update nor the refresh takes anything away, so
  // both remaining servers are still there.
  c.RemoveServer(600, mb, true, master);
  c.RefreshEntry(600);
  EXPECT_EQ(c.NumServers(600), 2);
  c.SetNoDelete(600, false);
  c.RemoveServer(600, mb, true, master);
  // Port 6003 had not failed, yet it goes too: losing the master on an update drops the whole
  // entry, so that the next use asks the CLDB for the new master.
  EXPECT_EQ(c.NumServers(600), 0);
  // Only the fill at the start called the CLDB; entries added by hand and NumServers need no
  // look-up.
  EXPECT_EQ(CallsOf(kLookup), 1u);
}

TEST_F(CidCacheTest, ReportNodeFailureStatuses) {
  CidCache c("c1", &caller_);
  Connect(&c);
  // Entered without a CLDB answer. The first server given, port 6001, then serves as the master,
  // as the failure request checked below shows.
  ASSERT_NE(c.AddEntriesForCid(700, 2, (const uint32_t[]){kLoopback, kLoopback},
                               (const uint16_t[]){6001, 6002}, false),
            nullptr);
  int32_t idx;
  RpcBinding* m = c.GetBinding(700, true, &idx);
  ASSERT_NE(m, nullptr);
  // 11: the CLDB keeps its view, so does the cache.
  cldb::ContainerOnFileServerFailResponse again;
  again.set_status(ErrAgain);
  caller_.ExpectReply(kCldbProg, kFail, again);
  // ErrAgain from the CLDB is not passed on: the report counts as done and both servers stay.
  EXPECT_EQ(c.ReportNodeFailure(700, m, idx), 0);
  EXPECT_EQ(c.NumServers(700), 2);
  // 0 with a new master: the failed master is gone, the new one answers.
  cldb::ContainerOnFileServerFailResponse ok;
  ok.set_status(0);
  *ok.mutable_container_info() = Info(700, {6002}, 0);
  caller_.ExpectReply(kCldbProg, kFail, ok);
  EXPECT_EQ(c.ReportNodeFailure(700, m, idx), 0);
  RpcBinding* m2 = c.GetBinding(700, true, &idx);
  ASSERT_NE(m2, nullptr);
  EXPECT_EQ(m2->port(), 6002);
  cldb::ContainerOnFileServerFailRequest req;
  // The last call sent is the second report. It names the failed server by address and port; the
  // address field is signed, hence the cast.
  ASSERT_TRUE(req.ParseFromString(caller_.Sent().back().request));
  EXPECT_EQ(req.cid(), 700);
  EXPECT_EQ(static_cast<uint32_t>(req.failed_server().ip()), kLoopback);
  EXPECT_EQ(req.failed_server().port(), 6001);
  // Another status is returned and the server is removed all the same.
  cldb::ContainerOnFileServerFailResponse bad;
  bad.set_status(ErrInvalid);
  caller_.ExpectReply(kCldbProg, kFail, bad);
  // m2 and idx are those of port 6002, by now the only server, so removing it leaves the count at
  // 0.
  EXPECT_EQ(c.ReportNodeFailure(700, m2, idx), ErrInvalid);
  EXPECT_EQ(c.NumServers(700), 0);
}

// Under the soft mount each look-up makes one call and leaves the shared position on the next
// CLDB. Three failures thus visit all three slots, and the third brings the rotation back to where
// it began.
TEST_F(CidCacheTest, RotatesOverThreeCldbsWithTwoDead) {
  CidCache c("c1", &caller_);
  Connect(&c, {7301, 7302, 7303});  // the cluster's list replaces the given one
  std::vector<RpcBinding*> called;
  int32_t idx;
  for (int i = 0; i < 3; ++i) {
    caller_.ExpectFailure(kCldbProg, kLookup, ErrConnectFailed);
    EXPECT_EQ(c.GetBinding(800, false, &idx), nullptr);
    called.push_back(caller_.Sent().back().binding);
  }
  // One call per fill; a second each at the next CLDB, then all were tried
  // and the third fails without sleeping.
  EXPECT_EQ(TimeSeams::Sleeps(), (std::vector<uint64_t>{1000, 1000}));
  EXPECT_EQ(std::set<RpcBinding*>(called.begin(), called.end()).size(), 3u);
  // Compared as a set because the order of the slots isn't fixed; the table may have been
  // shuffled.
  std::set<uint16_t> ports;
  for (RpcBinding* b : called) ports.insert(b->port());
  EXPECT_EQ(ports, (std::set<uint16_t>{7301, 7302, 7303}));
  caller_.ExpectReply(kCldbProg, kLookup, LookupReply(Info(800, {6001})));
  EXPECT_NE(c.GetBinding(800, false, &idx), nullptr);
  // The rotation has wrapped, so the fourth call goes to the CLDB that was asked first.
  EXPECT_EQ(caller_.Sent().back().binding, called[0]);
}

TEST_F(CidCacheTest, TakesAtMostSevenCldbs) {
  CidCache c("c1", &caller_);
  std::vector<uint64_t> addrs;
  for (uint16_t p = 7401; p <= 7409; ++p) addrs.push_back(IpPort(kLoopback, p));
  caller_.ExpectReply(kCldbProg, kRootLookup, RootReply(2049, {}));
  uint32_t root;
  // Nine addresses are given and the table has seven slots; the last two are ignored.
  ASSERT_EQ(c.InitWithCldbs("vorn.cluster.root", 9, addrs.data(), &root, false), 0);
  EXPECT_EQ(c.NumCldbs(), 7);
  // A connect answer of nine CLDBs keeps seven too.
  CidCache d("c1", &caller_);
  caller_.ExpectReply(kCldbProg, kRootLookup, RootReply(2049, {1, 2, 3, 4, 5, 6, 7, 8, 9}));
  ASSERT_EQ(d.InitWithCldbs("vorn.cluster.root", 1, addrs.data(), &root, false), 0);
  EXPECT_EQ(d.NumCldbs(), 7);
  // Without addresses the call returns before it sends anything, so no reply is queued for it.
  EXPECT_EQ(d.InitWithCldbs("vorn.cluster.root", 0, addrs.data(), &root, false), ErrAgain);
}

// The one server given is both the read and the update target of its container, and the CLDB table
// stays empty. That empty table must end every CLDB call at once, since a hard mount would
// otherwise keep retrying with nobody to ask.
TEST_F(CidCacheTest, SingleServerCacheNeverAsksACldb) {
  CidCache c("c1", &caller_);
  uint32_t root = 0;
  ASSERT_EQ(c.InitSingleServer(1, kLoopback, 5660, "localhost", &root, false), 0);
  EXPECT_EQ(root, 1u);
  EXPECT_TRUE(c.IsHardMount());
  int32_t idx;
  RpcBinding* b = c.GetBinding(1, true, &idx);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->port(), 5660);
  std::vector<std::string> names;
  std::vector<uint16_t> ports;
  std::string master;
  uint16_t mport = 0;
  ASSERT_EQ(c.GetServerNames(1, &names, &ports, &master, &mport), 0);
  EXPECT_EQ(names, std::vector<std::string>{"localhost"});
  EXPECT_EQ(master, "localhost");
  EXPECT_EQ(mport, 5660);
  // Another container: no CLDB to ask, so no call and no sleep, hard mount
  // or not.
  EXPECT_EQ(c.GetBinding(2, false, &idx), nullptr);
  // With no CLDB to report to, the failure comes back as ErrAgain.
  EXPECT_EQ(c.ReportNodeFailure(1, b, idx), ErrAgain);
  EXPECT_TRUE(caller_.Sent().empty());
  EXPECT_TRUE(TimeSeams::Sleeps().empty());
}

// Under the soft mount a status 3 costs one sleep and fails the look-up. Under the hard one the
// look-up goes on until the CLDB answers, and its waits grow from one second to two.
TEST_F(CidCacheTest, StatusThreeFromTheCldbBacksOffAndSetsHardMountUnlessSoft) {
  CidCache c("c1", &caller_);
  Connect(&c);
  int32_t idx;
  caller_.ExpectReply(kCldbProg, kLookup, LookupReply(Info(900, {}), 3));
  EXPECT_EQ(c.GetBinding(900, false, &idx), nullptr);
  EXPECT_EQ(TimeSeams::Sleeps(), std::vector<uint64_t>{1000});
  // The connect ran under the soft mount, and a status 3 alone doesn't turn the flag on.
  EXPECT_FALSE(c.IsHardMount());
  SetSoftMount(false);
  caller_.ExpectReply(kCldbProg, kLookup, LookupReply(Info(900, {}), 3));
  caller_.ExpectReply(kCldbProg, kLookup, LookupReply(Info(900, {}), 3));
  caller_.ExpectReply(kCldbProg, kLookup, LookupReply(Info(900, {6001})));
  EXPECT_NE(c.GetBinding(900, false, &idx), nullptr);
  EXPECT_TRUE(c.IsHardMount());
  // The list covers the whole test: the first 1000 is the soft look-up's, the 1000 and 2000 after
  // it are the hard one's.
  EXPECT_EQ(TimeSeams::Sleeps(), (std::vector<uint64_t>{1000, 1000, 2000}));
  SetSoftMount(true);
}

TEST_F(CidCacheTest, TheLeastRecentlyUsedContainerLosesItsPlace) {
  CidCache c("c1", &caller_);
  Connect(&c);  // cid 2049 is used first
  // The root container holds one of the 2048 entries, so cids 1 to 2047 fill the rest and 2048 has
  // to evict the oldest, 2049. That cid lies just outside the loop's range and is never added
  // again.
  for (uint32_t cid = 1; cid <= kCidCacheEntries; ++cid) {
    ASSERT_NE(c.AddEntryForCid(cid, kLoopback, 6001, nullptr, false), nullptr) << cid;
  }
  EXPECT_EQ(c.NumServers(2049), 0);
  EXPECT_EQ(c.NumServers(1), 1);
  EXPECT_EQ(c.NumServers(kCidCacheEntries), 1);
}

TEST_F(CidCacheTest, VolumeLookups) {
  CidCache c("c1", &caller_);
  Connect(&c);
  uint32_t root = 0;
  // The root volume came at connect; it is cached.
  EXPECT_EQ(c.LookupVolume("vorn.cluster.root", 2, &root, 0, false, false), 0);
  EXPECT_EQ(root, 2049u);
  // A volume type outside 0 to 2 is refused without asking the CLDB, as the unchanged count below
  // shows.
  EXPECT_EQ(c.LookupVolume("v1", 5, &root, 0, false, false), ErrNoEntry);
  EXPECT_EQ(CallsOf(kRootLookup), 1u);
  // With and without mirrors are two entries.
  caller_.ExpectReply(kCldbProg, kRootLookup, RootReply(3001, {}));
  EXPECT_EQ(c.LookupVolume("v1", 0, &root, 0, false, false), 0);
  EXPECT_EQ(root, 3001u);
  caller_.ExpectReply(kCldbProg, kRootLookup, RootReply(3002, {}));
  EXPECT_EQ(c.LookupVolume("v1", 2, &root, 0, false, false), 0);
  EXPECT_EQ(root, 3002u);
  // The type 2 look-up in between didn't overwrite this answer: 3001 comes back with no new call.
  EXPECT_EQ(c.LookupVolume("v1", 0, &root, 0, false, false), 0);
  EXPECT_EQ(root, 3001u);
  EXPECT_EQ(CallsOf(kRootLookup), 3u);
  // Dropping the root container's entry drops its volumes.
  c.RefreshEntry(3001);
  caller_.ExpectReply(kCldbProg, kRootLookup, RootReply(3001, {}));
  EXPECT_EQ(c.LookupVolume("v1", 1, &root, 0, false, false), 0);
  c.RemoveVolume("v1");
  // RemoveVolume takes the mirror entry too: 3002 had been cached, yet it must be asked for again.
  caller_.ExpectReply(kCldbProg, kRootLookup, RootReply(3002, {}));
  EXPECT_EQ(c.LookupVolume("v1", 2, &root, 0, false, false), 0);
  // A failing soft-mounted look-up tries each CLDB once, without sleeping.
  for (int i = 0; i < 3; ++i) caller_.ExpectFailure(kCldbProg, kRootLookup, ErrConnectionClosed);
  EXPECT_EQ(c.LookupVolume("v2", 0, &root, 0, false, false), ErrConnectionClosed);
  EXPECT_TRUE(TimeSeams::Sleeps().empty());
}

TEST_F(CidCacheTest, ConnectReplacesTheCldbListAndKeepsTopologyAndConnectString) {
  CidCache c("c1", &caller_);
  cldb::ContainerRootLookupResponse r = RootReply(2049, {7501, 7502, 7503});
  r.set_my_topology("/rack1/host1");
  r.set_zk_connect_string("127.0.0.1:5181");
  caller_.ExpectReply(kCldbProg, kRootLookup, r);
  uint64_t addr = IpPort(kLoopback, 7221);
  uint32_t root;
  ASSERT_EQ(c.InitWithCldbs("vorn.cluster.root", 1, &addr, &root, false), 0);
  EXPECT_EQ(c.NumCldbs(), 3);
  // The rotation starts over at slot 0 when the list is replaced.
  EXPECT_EQ(c.GetCurCldb(), 0);
  EXPECT_EQ(c.MyTopology(), "/rack1/host1");
  EXPECT_EQ(c.ZkConnectString(), "127.0.0.1:5181");
  std::set<uint16_t> ports;
  for (int i = 0; i < kCldbTabSz; ++i) {
    // Collected as a set, since any of the three may sit in any filled slot.
    if (c.CldbAt(i)) ports.insert(c.CldbAt(i)->port());
  }
  EXPECT_EQ(ports, (std::set<uint16_t>{7501, 7502, 7503}));
  cldb::ContainerRootLookupRequest req;
  ASSERT_TRUE(req.ParseFromString(caller_.Sent()[0].request));
  EXPECT_TRUE(req.at_connect());
  EXPECT_TRUE(req.want_cldb_ips());
  // The connect asks with volume type 2, the one that accepts mirrors.
  EXPECT_TRUE(req.want_mirror());
  EXPECT_TRUE(req.want_my_topology());
  // The connect succeeded, but SetUp chose the soft mount, so success didn't turn the flag on.
  EXPECT_FALSE(c.IsHardMount());  // soft mount
}

}  // namespace
}  // namespace fs
}  // namespace vorn

namespace vorn {
namespace fs {
namespace {

void AddServerAt(cldb::ContainerInfo* info, uint32_t ip, uint16_t port, const char* topology) {
  Server* s = info->add_servers();
  IPAddress* a = s->add_ips();
  // The message keeps the address in a signed field; readers cast it back to unsigned.
  a->set_ip(static_cast<int32_t>(ip));
  a->set_port(port);
  s->set_topology(topology);
}

TEST_F(CidCacheTest, NineServersKeepTheSevenNearestLocalFirst) {
  CidCache c("c1", &caller_);
  c.SetLocalIpsForTest(&OneLocalIp);
  cldb::ContainerRootLookupResponse r = RootReply(2049, {});
  // The distances noted beside the servers are counted from this path: 0 for the same host, 1 for
  // the same rack, 2 for the same first level and 3 for none in common.
  r.set_my_topology("/dc1/r1/h1");
  caller_.ExpectReply(kCldbProg, kRootLookup, r);
  uint64_t addr = IpPort(kLoopback, 7221);
  uint32_t root;
  ASSERT_EQ(c.InitWithCldbs("vorn.cluster.root", 1, &addr, &root, false), 0);

  cldb::ContainerInfo info;
  info.set_cid(1000);
  // Farthest first, so that the order kept is the topology's, not the list's.
  AddServerAt(&info, kLoopback, 6101, "/dc2/r9/h1");   // 3
  AddServerAt(&info, kLoopback, 6102, "/dc2/r9/h2");   // 3
  AddServerAt(&info, kLoopback, 6103, "/dc1/r2/h1");   // 2
  AddServerAt(&info, kLoopback, 6104, "/dc1/r2/h2");   // 2
  AddServerAt(&info, kLoopback, 6105, "/dc1/r2/h3");   // 2
  AddServerAt(&info, kLoopback, 6106, "/dc1/r1/h7");   // 1
  AddServerAt(&info, kLoopback, 6107, "/dc1/r1/h8");   // 1
  AddServerAt(&info, 0x0a000005, 6108, "/dc1/r2/h9");  // 2, but on this host
  AddServerAt(&info, kLoopback, 6109, "/dc1/r1/h1");   // 0
  caller_.ExpectReply(kCldbProg, kLookup, LookupReply(info));
  std::vector<uint64_t> addrs;
  ASSERT_EQ(c.GetServerAddresses(1000, &addrs), 0);
  // Nine less the two at distance 3 leaves seven. The local server is listed eighth, yet it is
  // kept and goes first, so here the choice isn't a cut of the list's head.
  ASSERT_EQ(addrs.size(), 7u);
  EXPECT_EQ(addrs[0], IpPort(0x0a000005, 6108));
  EXPECT_EQ(addrs[1], IpPort(kLoopback, 6109));
  // Both are at distance 1 and either may come first, so they are compared as a set.
  std::set<uint64_t> near(addrs.begin() + 2, addrs.begin() + 4);
  EXPECT_EQ(near, (std::set<uint64_t>{IpPort(kLoopback, 6106), IpPort(kLoopback, 6107)}));
  std::set<uint64_t> kept(addrs.begin(), addrs.end());
  EXPECT_EQ(kept.count(IpPort(kLoopback, 6101)) + kept.count(IpPort(kLoopback, 6102)), 0u);
}

}  // namespace
}  // namespace fs
}  // namespace vorn

namespace vorn {
namespace fs {
namespace {

TEST_F(CidCacheTest, TheConnectWaitsOutACldbThatIsBecomingMaster) {
  CidCache c("c1", &caller_);
  cldb::ContainerRootLookupResponse busy;
  busy.set_status(3);
  caller_.ExpectReply(kCldbProg, kRootLookup, busy);
  caller_.ExpectReply(kCldbProg, kRootLookup, busy);
  caller_.ExpectReply(kCldbProg, kRootLookup, RootReply(2049, {}));
  uint64_t addrs[2] = {IpPort(kLoopback, 7221), IpPort(kLoopback, 7222)};
  uint32_t root = 0;
  ASSERT_EQ(c.InitWithCldbs("vorn.cluster.root", 2, addrs, &root, false), 0);
  EXPECT_EQ(root, 2049u);
  // Soft mount, yet the hard schedule, and always the same CLDB.
  EXPECT_EQ(TimeSeams::Sleeps(), (std::vector<uint64_t>{1000, 2000}));
  auto sent = caller_.Sent();
  // Two CLDBs were given, but a status 3 at connect doesn't move the rotation: the same one is
  // asked again until it is ready.
  EXPECT_EQ(sent[0].binding, sent[2].binding);
  EXPECT_FALSE(c.IsHardMount());
  // A later soft-mounted look-up that meets 3 tries each CLDB once.
  caller_.ExpectReply(kCldbProg, kRootLookup, busy);
  // The second of two busy answers, one per CLDB. The look-up sleeps once between them and then
  // returns the 3.
  caller_.ExpectReply(kCldbProg, kRootLookup, busy);
  // Forgets the connect's two sleeps, so that the list below is the later look-up's alone.
  TimeSeams::Clear();
  EXPECT_EQ(c.LookupVolume("v3", 1, &root, 0, false, false), 3);
  EXPECT_EQ(TimeSeams::Sleeps(), std::vector<uint64_t>{1000});
}

}  // namespace
}  // namespace fs
}  // namespace vorn

namespace vorn {
namespace fs {
namespace {

// With a single entry, the look-up of 11 can't start while the fill of 10 holds it. It has to wait
// until that entry is released, then evict it and send its own request. The replies are queued in
// that order, and a second thread that didn't wait would upset it.
TEST_F(CidCacheTest, ALookupWaitsWhenEveryEntryIsInUse) {
  GatedCaller gated;
  CidCache c("c1", &gated);
  c.SetEntryCountForTest(1);
  gated.ExpectReply(kCldbProg, kRootLookup, RootReply(2049, {}));
  gated.ExpectReply(kCldbProg, kLookup, LookupReply(Info(10, {6001})));
  gated.ExpectReply(kCldbProg, kLookup, LookupReply(Info(11, {6002})));
  uint64_t addr = IpPort(kLoopback, 7221);
  uint32_t root = 0;
  gated.Release();
  ASSERT_EQ(c.InitWithCldbs("vorn.cluster.root", 1, &addr, &root, false), 0);
  // The one entry holds the root container. Hold the next fill, so that
  // the entry is in use while a look-up of another container arrives.
  gated.Rearm();
  // The indexes and bindings are written by the threads and read only after the joins.
  int32_t i1 = 0, i2 = 0;
  RpcBinding* b1 = nullptr;
  RpcBinding* b2 = nullptr;
  std::thread t1([&] { b1 = c.GetBinding(10, false, &i1); });
  // Container 10 now owns the only entry, so the second thread is sure to find none free.
  gated.WaitEntered();
  std::thread t2([&] { b2 = c.GetBinding(11, false, &i2); });
  // Bounded, so that a look-up that never waits fails the check below instead of hanging the test.
  for (int i = 0; i < 100000 && c.EntryWaitersForTest() == 0; ++i) std::this_thread::yield();
  EXPECT_EQ(c.EntryWaitersForTest(), 1);
  // Lets both calls through: the one held now, and the one for container 11 once it has the entry.
  gated.Release();
  t1.join();
  t2.join();
  ASSERT_NE(b1, nullptr);
  ASSERT_NE(b2, nullptr);
  EXPECT_EQ(b1->port(), 6001);
  EXPECT_EQ(b2->port(), 6002);
  EXPECT_EQ(c.NumServers(10), 0);  // its entry went to 11
  EXPECT_EQ(gated.Pending(), 0u);
}

// The client names the root volume without reading the message default
// (whose first read cannot survive a failed allocation): the two agree.
TEST(CidCacheConstantsTest, TheRootVolumeIsTheClusterDefaultsOne) {
  // Change the constant and the message's default together; this fails as soon as they differ.
  EXPECT_EQ(kClusterRootVolume, VornClusterDefaults::default_instance().cluster_root_volume());
}

}  // namespace
}  // namespace fs
}  // namespace vorn
