// Server keys and tickets fetched from test CLDBs in peer processes that
// set themselves up from the same server ticket file.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "baseutils/src/cc/security.h"
#include "baseutils/src/cc/serverkey.h"
#include "baseutils/src/cc/serverkeyretriever.h"
#include "fs/rpc/rpc_testutil.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcsecure_testutil.h"
#include "fs/rpc/synccall.h"

namespace vorn {
namespace fs {
namespace {

using namespace sectest;

class ServerKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(StartTestLayer(), 0);
    home_ = files_.dir().path();
    mkdir((home_ + "/conf").c_str(), 0700);
    setenv("VORN_HOME", home_.c_str(), 1);
    // The clusters of this test; the first is the default one.
    static int run = 0;
    run++;
    for (const char* c : {"main", "second", "third", "fourth", "fifth"}) {
      clusters_.push_back(std::string(c) + std::to_string(run));
      SecureCluster(clusters_.back().c_str());
    }
    testutil::WriteFile(home_ + "/conf/vorn-clusters.conf",
                        "# clusters\n\n" + clusters_[0] + " 127.0.0.1:7222 secure=true\n");
    // The user ticket of the file names the identity; its user key is the
    // key of the server ticket file's own tickets.
    userTicket_ = MakeTicket(MakeKey(60), MyUid(), {port::GetGid(), 4}, NowSeconds() + 3600, false,
                             kUserTicketKeyType);
    fileTicket_ = MakeTicket(userTicket_.user_key(), MyUid(), {port::GetGid(), 4},
                             NowSeconds() + 3600, false, kServerTicketFileKeyType);
    UseTicketFileOf(clusters_[0]);
    clusterKey_ = MakeKey(61);
    keyFile_ = files_.KeyFile("clusterkey", clusterKey_);
  }
  void TearDown() override {
    SetDefaultClusterReader(nullptr);
    unsetenv("VORN_HOME");
  }

  // The server ticket file holds the entries of one cluster: once loaded,
  // its ticket (made with the file's key) is a server ticket of that
  // cluster, which then has nothing more to fetch.
  void UseTicketFileOf(const std::string& cluster) {
    ticketFile_ = files_.TicketFile("conf/vornserverticket",
                                    {{cluster, userTicket_}, {cluster, fileTicket_}});
  }

  // A test CLDB: secure, set up from the server ticket file, handing out
  // the cluster key (none with withKey false).
  uint16_t StartCldb(SecurePeer* p, bool withKey = true) {
    std::vector<std::string> args = {"--cluster", clusters_[0], "--setup-server-ticket",
                                     ticketFile_};
    if (withKey) {
      args.push_back("--key");
      args.push_back("1");
      args.push_back(keyFile_);
    }
    return p->Start(args);
  }

  // A binding of the cluster to port (through a proxy of its own, so that
  // every cluster has endpoints of its own).
  RpcBinding* CldbBinding(uint16_t port, const std::string& cluster) {
    proxies_.emplace_back(new Proxy(port));
    return CreateBindingFor(kLoopback, proxies_.back()->port(), cluster.c_str(), 1);
  }

  // A binding of the cluster to a port nothing listens on.
  static RpcBinding* DeadBinding(const std::string& cluster) {
    uint16_t port = 0;
    close(RawListen(&port));
    return CreateBindingFor(kLoopback, port, cluster.c_str(), 1);
  }

  SecureFiles files_;
  std::string home_;
  std::vector<std::string> clusters_;
  TicketAndKey userTicket_;
  TicketAndKey fileTicket_;
  std::string ticketFile_;
  Key clusterKey_;
  std::string keyFile_;
  std::vector<std::unique_ptr<Proxy>> proxies_;
};

TEST_F(ServerKeyTest, FetchesTheKeyRetryingWhileTheCldbBecomesMaster) {
  SecurePeer cldb;
  ASSERT_NE(StartCldb(&cldb), 0);
  uint64_t black1 = port::NowMs() - 5000, black2 = port::NowMs() - 7000;
  ASSERT_EQ(cldb.Do("cldb190 3 3 3 0"), "OK");
  ASSERT_EQ(cldb.Do("cldbblack 4242 " + std::to_string(black1)), "OK");
  ASSERT_EQ(cldb.Do("cldbblack 4343 " + std::to_string(black2)), "OK");
  const std::string& cluster = clusters_[0];
  RpcBinding* b = CldbBinding(cldb.port(), cluster);

  // The waits of 3 seconds pass on a frozen clock that the test moves.
  TestClock clock;
  clock.Install();
  std::atomic<bool> done{false};
  int rc = -1;
  std::thread caller([&] {
    rc = PopulateServerKeyAndTicket(&b, 1, cluster.c_str());
    done = true;
  });
  for (int i = 0; i < 4000 && !done; i++) {
    clock.AdvanceMs(250);
    RpcRunOnRpcThread([](void*) {}, nullptr);
    usleep(1000);
  }
  caller.join();
  clock.Remove();
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(cldb.Do("count"), "COUNT 4 0 " + std::to_string(MyUid()));

  Security* sec = Security::GetInstance();
  Key installed;
  ASSERT_EQ(sec->GetKey(kServerKeyType, &installed), 0);  // the default cluster's
  EXPECT_EQ(installed.key(), clusterKey_.key());
  TicketAndKey tk;
  ASSERT_EQ(sec->GetTicketAndKeyForCluster(kServerKeyType, cluster.c_str(), &tk), 0);
  EXPECT_EQ(tk.expiry_time(), kServerTicketExpiry);
  EXPECT_EQ(tk.max_renewal_duration(), 0u);
  EXPECT_EQ(tk.user_creds().uid(), MyUid());
  EXPECT_EQ(tk.user_creds().gids_size(), 2);
  EXPECT_FALSE(tk.user_creds().has_user_name());
  Ticket t;
  ASSERT_EQ(sec->DecryptTicket(reinterpret_cast<const uint8_t*>(tk.encrypted_ticket().data()),
                               static_cast<int>(tk.encrypted_ticket().size()), &t),
            0);
  EXPECT_FALSE(t.blacklistable());
  EXPECT_LE(std::abs(static_cast<int64_t>(t.creation_time()) - NowSeconds()), 60);
  // The blacklist that came with the key.
  EXPECT_EQ(sec->GetBlacklistTime(4242), black1);
  EXPECT_EQ(sec->GetBlacklistTime(4343), black2);
  // A second call finds the ticket and asks nobody.
  EXPECT_EQ(PopulateServerKeyAndTicket(&b, 1, cluster.c_str()), 0);
  EXPECT_EQ(cldb.Do("count"), "COUNT 4 0 " + std::to_string(MyUid()));

  // A ticket for another cluster, asked of the same CLDB (procedure 192).
  ASSERT_EQ(cldb.Do("cldb192 0"), "OK");
  std::string target = "target-" + cluster;
  Latch latch;
  std::atomic<int> result{-1};
  ServerKeyRetrieverWA wa;
  struct Args {
    RpcBinding* b;
    const char* local;
    const char* target;
    ServerKeyRetrieverWA* wa;
    Latch* latch;
    std::atomic<int>* result;
  } a{b, cluster.c_str(), target.c_str(), &wa, &latch, &result};
  RpcRunOnRpcThread(
      [](void* p) {
        Args* a = static_cast<Args*>(p);
        PopulateServerTicketAsync(
            &a->b, 1, a->local, a->target, kServerKeyType,
            [](void* arg, int32_t r) {
              Args* a = static_cast<Args*>(arg);
              a->result->store(r);
              a->latch->Add();
            },
            a, a->wa);
      },
      &a);
  ASSERT_TRUE(latch.WaitFor(1));
  EXPECT_EQ(result.load(), 0);
  TicketAndKey issued;
  ASSERT_EQ(sec->GetTicketAndKeyForCluster(kServerKeyType, target.c_str(), &issued), 0);
  EXPECT_EQ(issued.user_creds().uid(), MyUid());
  EXPECT_EQ(cldb.Do("count"), "COUNT 4 1 " + std::to_string(MyUid()));
}

TEST_F(ServerKeyTest, CldbsAreTriedInTurn) {
  SecurePeer notMaster, master, refusing, failing, keyless;
  ASSERT_NE(StartCldb(&notMaster), 0);
  ASSERT_NE(StartCldb(&master), 0);
  ASSERT_NE(StartCldb(&refusing), 0);
  ASSERT_NE(StartCldb(&failing), 0);
  ASSERT_NE(StartCldb(&keyless, false), 0);
  ASSERT_EQ(notMaster.Do("cldb190 30"), "OK");
  ASSERT_EQ(refusing.Do("cldb190 1"), "OK");
  ASSERT_EQ(failing.Do("cldb190 17"), "OK");
  Security* sec = Security::GetInstance();
  Key before;
  bool hadKey = sec->GetKey(kServerKeyType, &before) == 0;

  // Not the master, then no answer at all, then the key: only the default
  // cluster's key is installed, so this cluster's leaves the key store.
  const std::string& c1 = clusters_[1];
  RpcBinding* turn[3] = {CldbBinding(notMaster.port(), c1), DeadBinding(c1),
                         CldbBinding(master.port(), c1)};
  UseTicketFileOf(c1);
  EXPECT_EQ(PopulateServerKeyAndTicket(turn, 3, c1.c_str()), 0);
  TicketAndKey tk;
  EXPECT_EQ(sec->GetTicketAndKeyForCluster(kServerKeyType, c1.c_str(), &tk), 0);
  Key after;
  EXPECT_EQ(sec->GetKey(kServerKeyType, &after) == 0, hadKey);
  if (hadKey) {
    EXPECT_EQ(after.key(), before.key());
  }
  EXPECT_EQ(notMaster.Do("count").substr(0, 7), "COUNT 1");
  EXPECT_EQ(master.Do("count").substr(0, 7), "COUNT 1");

  // A refusal ends the retrieval: the next CLDB is not asked.
  const std::string& c2 = clusters_[2];
  RpcBinding* refused[2] = {CldbBinding(refusing.port(), c2), CldbBinding(master.port(), c2)};
  UseTicketFileOf(c2);
  EXPECT_EQ(PopulateServerKeyAndTicket(refused, 2, c2.c_str()), 1);
  EXPECT_EQ(master.Do("count").substr(0, 7), "COUNT 1");
  // So does a status of the CLDB's own.
  const std::string& c3 = clusters_[3];
  RpcBinding* failed[2] = {CldbBinding(failing.port(), c3), CldbBinding(master.port(), c3)};
  UseTicketFileOf(c3);
  EXPECT_EQ(PopulateServerKeyAndTicket(failed, 2, c3.c_str()), 17);
  // An answer without a key, and no answer: every CLDB failed.
  const std::string& c4 = clusters_[4];
  RpcBinding* none[2] = {CldbBinding(keyless.port(), c4), DeadBinding(c4)};
  UseTicketFileOf(c4);
  EXPECT_EQ(PopulateServerKeyAndTicket(none, 2, c4.c_str()), 30);
  EXPECT_EQ(keyless.Do("count").substr(0, 7), "COUNT 1");
  // What the cluster holds is still the ticket of the file.
  ASSERT_EQ(sec->GetTicketAndKeyForCluster(kServerKeyType, c4.c_str(), &tk), 0);
  EXPECT_EQ(tk.encrypted_ticket(), fileTicket_.encrypted_ticket());
}

// A default cluster that cannot be told (memory short, the list unreadable)
// fails the storing of the key with that code: passed off as "no default
// cluster", it would leave the default cluster without its key in the
// store and the retrieval reported done.
TEST_F(ServerKeyTest, ADefaultClusterThatCannotBeToldFailsTheRetrieval) {
  // A key of this test's own: an earlier test may have installed the usual one.
  clusterKey_ = MakeKey(62);
  keyFile_ = files_.KeyFile("clusterkey62", clusterKey_);
  SecurePeer cldb;
  ASSERT_NE(StartCldb(&cldb), 0);
  const std::string& cluster = clusters_[0];
  RpcBinding* b = CldbBinding(cldb.port(), cluster);
  Security* sec = Security::GetInstance();

  SetDefaultClusterReader([](char*, int) { return static_cast<int>(ENOMEM); });
  EXPECT_EQ(PopulateServerKeyAndTicket(&b, 1, cluster.c_str()), ENOMEM);
  SetDefaultClusterReader(nullptr);
  Key installed;
  EXPECT_FALSE(sec->GetKey(kServerKeyType, &installed) == 0 &&
               installed.key() == clusterKey_.key());
  // The CLDB was asked: the failure is the storing's.
  EXPECT_EQ(cldb.Do("count").substr(0, 7), "COUNT 1");
}

}  // namespace
}  // namespace fs
}  // namespace vorn
