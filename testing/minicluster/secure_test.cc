// The mini cluster in secure mode, as separate processes: a client with the
// ticket file the launcher wrote does the main road over encrypted
// bindings; clients without a ticket, or with one made with another key,
// are refused; the server key is fetched from the CLDB (through a CLDB
// that is becoming master); the shell starts a secure cluster.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "baseutils/src/cc/security.h"
#include "baseutils/src/cc/serverkey.h"
#include "fs/proto/cldb.pb.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/message_io.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/rpc/rpcsecure_testutil.h"
#include "fs/rpc/synccall.h"
#include "testing/minicluster/main_road.h"
#include "testing/minicluster/minicluster.h"
#include "testing/minicluster/rpc_client.h"

extern char** environ;

namespace vorn {
namespace minicluster {
namespace {

constexpr uint32_t kLoopback = 0x7f000001;

// Runs `vorn_minicluster args...` with the environment changed by env (an
// empty value removes the variable); returns its exit status and standard
// output, bounded in time.
int RunTool(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            std::string* out) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    if (env.count(kv.substr(0, kv.find('='))) == 0) envs.push_back(kv);
  }
  for (const auto& kv : env) {
    if (!kv.second.empty()) envs.push_back(kv.first + "=" + kv.second);
  }
  std::vector<std::string> a{DefaultServerBinary()};
  a.insert(a.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  for (auto& s : envs) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(pipefd[1]);
  out->clear();
  int64_t deadline = port::NowMs() + 60000;
  for (;;) {
    int64_t left = deadline - port::NowMs();
    struct pollfd p = {pipefd[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[512];
    ssize_t n = read(pipefd[0], buf, sizeof(buf));
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  close(pipefd[0]);
  // The pipe reaches its end a moment before the tool can be reaped: give
  // it a bounded while to exit.
  int status = 0;
  pid_t r = 0;
  for (int64_t until = port::NowMs() + 10000;
       (r = waitpid(pid, &status, WNOHANG)) == 0 && port::NowMs() < until;) {
    usleep(1000);
  }
  if (r == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Field(const std::string& text, const std::string& key) {
  size_t at = text.find(key + "=");
  if (at == std::string::npos) return std::string();
  size_t end = text.find('\n', at);
  return text.substr(at + key.size() + 1, end - at - key.size() - 1);
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Random bytes (no page compresses) with recognisable text in the middle.
std::string DataWith(const std::string& marker, size_t n) {
  std::mt19937 rng(9);
  std::string d(n, '\0');
  for (auto& c : d) c = static_cast<char>(rng());
  d.replace(n / 3, marker.size(), marker);
  return d;
}

class SecureMiniClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This process's own default ticket file is never the one used here.
    setenv("VORN_TICKETFILE_LOCATION", "/nonexistent/vornticket", 1);
  }
  void TearDown() override { unsetenv("VORN_HOME"); }

  MiniClusterOptions Secure(const std::string& name) {
    MiniClusterOptions o;
    o.secure = true;
    o.cluster_name = name;
    return o;
  }

  // The client command run as another process, with the cluster's
  // key-file key and the given ticket file.
  std::string ClientRun(const MiniCluster& mc, const std::string& ticket_file, int* rc) {
    std::string out;
    *rc = RunTool({"client", "--home", mc.home()},
                  {{"VORN_TICKETFILE_LOCATION", ticket_file},
                   {"VORN_KEYFILE_KEY_FILE", mc.keyfile_key_file()}},
                  &out);
    return out;
  }
};

TEST_F(SecureMiniClusterTest, TicketHolderDoesTheMainRoadOverEncryptedBindings) {
  MiniCluster mc;
  ASSERT_EQ(0, mc.Start(Secure("secure-road"))) << mc.error();
  // What a client needs, and nothing of it open to others.
  std::ifstream conf(mc.home() + "/conf/vorn-clusters.conf");
  std::string line;
  ASSERT_TRUE(std::getline(conf, line));
  EXPECT_EQ("secure-road secure=true 127.0.0.1:" + std::to_string(mc.port(0)), line);
  for (const std::string& f :
       {mc.ticket_file(), mc.server_ticket_file(), mc.server_key_file(), mc.keyfile_key_file()}) {
    EXPECT_EQ(0600u, ModeOf(f)) << f;
  }
  fs::TicketAndKey tk;
  ASSERT_EQ(0, fs::Security::GetInstance()->GetTicketAndKeyForCluster(fs::kServerKeyType,
                                                                      "secure-road", &tk));
  EXPECT_EQ(geteuid(), tk.user_creds().uid());

  // The file server through a recording proxy: nothing readable travels.
  fs::sectest::Proxy proxy(mc.port(1));
  fs::RpcBinding* fsb = BindingTo(kLoopback, proxy.port(), mc.cluster_name());
  ASSERT_NE(nullptr, fsb);
  EXPECT_TRUE(fsb->IsSecure());
  EXPECT_TRUE(mc.Binding(0)->IsSecure());
  MainRoadSpec desc;
  desc.dir = "dir-with-a-telling-name";
  const std::string marker = "text that must never be seen on the wire";
  desc.data = DataWith(marker, 60000);
  MainRoadReport report;
  ASSERT_EQ(0, RunMainRoad(mc.Binding(0), fsb, mc.cluster_name(), desc, &report)) << report.step;
  EXPECT_EQ(3, report.writes);
  EXPECT_EQ(3, report.encrypted_writes);
  EXPECT_EQ(3, report.reads);
  EXPECT_EQ(3, report.encrypted_reads);
  const std::string up = proxy.ToServer(), down = proxy.ToClient();
  EXPECT_GT(up.size(), desc.data.size());
  EXPECT_GT(down.size(), desc.data.size());
  for (const std::string* s : {&up, &down}) {
    EXPECT_EQ(std::string::npos, s->find(marker));
    EXPECT_EQ(std::string::npos, s->find(desc.dir));
  }
  std::vector<fs::sectest::SecureFrame> frames;
  EXPECT_TRUE(fs::sectest::SplitSecureFrames(up, &frames));
  EXPECT_GE(frames.size(), 6u);
  {
    // The same road on a plain cluster shows both on the wire.
    MiniCluster plain;
    MiniClusterOptions po;
    po.fileservers = 1;
    ASSERT_EQ(0, plain.Start(po)) << plain.error();
    fs::sectest::Proxy plain_proxy(plain.port(1));
    MainRoadReport plain_report;
    ASSERT_EQ(0, RunMainRoad(plain.Binding(0), BindingTo(kLoopback, plain_proxy.port()),
                             std::string(), desc, &plain_report))
        << plain_report.step;
    EXPECT_EQ(0, plain_report.encrypted_writes + plain_report.encrypted_reads);
    EXPECT_NE(std::string::npos, plain_proxy.ToServer().find(marker));
    EXPECT_NE(std::string::npos, plain_proxy.ToServer().find(desc.dir));
    EXPECT_NE(std::string::npos, plain_proxy.ToClient().find(marker));
  }

  // The server saw encrypted payloads; its log keeps no payload key.
  GetLogReply log;
  ASSERT_EQ(0, mc.Control(1).GetLog(0, fs::FileServer, fs::WriteFileV2Proc, &log));
  ASSERT_EQ(3, log.calls_size());
  for (const auto& c : log.calls()) {
    fs::WriteFileRequest w;
    ASSERT_TRUE(fs::ParseMessage(c.request(), &w));
    EXPECT_FALSE(w.has_key());
    EXPECT_EQ(c.bulk_len(), w.encrypted_length());
    EXPECT_EQ(kOk, c.status());
  }
  // The faults and options of the control program work as before.
  ASSERT_EQ(0,
            mc.AddFault(0, fs::Cldb, fs::cldb::ClusterInfoProc, FaultAction::kStatus, kNoMaster));
  fs::cldb::ClusterInfoResponse ci;
  ASSERT_EQ(0, CallServer(mc.Binding(0), fs::Cldb, fs::cldb::ClusterInfoProc,
                          fs::cldb::ClusterInfoRequest(), &ci));
  EXPECT_EQ(kNoMaster, ci.status());
  EXPECT_EQ(0, mc.Stop());
}

TEST_F(SecureMiniClusterTest, ClientsWithoutAGoodTicketAreRefused) {
  MiniCluster mc;
  ASSERT_EQ(0, mc.Start(Secure("secure-refuse"))) << mc.error();
  int rc = -1;
  std::string out = ClientRun(mc, mc.ticket_file(), &rc);
  EXPECT_EQ(0, rc) << out;
  EXPECT_EQ(0u, out.find("OK writes=3 encrypted_writes=3 reads=3 encrypted_reads=3")) << out;

  // No ticket: nothing is sent.
  out = ClientRun(mc, mc.home() + "/no-such-ticket", &rc);
  EXPECT_EQ(1, rc);
  EXPECT_EQ("FAILED root-lookup " + std::to_string(fs::ErrNoTicket) + "\n", out);

  // A ticket of the cluster's name made with another key: the servers
  // cannot open it.
  fs::Key other;
  fs::Security::GenerateRandomKey(&other);
  fs::TicketAndKey forged =
      fs::sectest::MakeTicket(other, geteuid(), {getegid()}, fs::sectest::NowSeconds() + 3600);
  ASSERT_TRUE(forged.has_encrypted_ticket());
  const std::string forged_file = mc.home() + "/forged-ticket";
  fs::testutil::WriteFile(forged_file,
                          mc.cluster_name() + " " + fs::sectest::KeyFileText(forged) + "\n");
  out = ClientRun(mc, forged_file, &rc);
  EXPECT_EQ(1, rc);
  EXPECT_EQ("FAILED root-lookup " + std::to_string(fs::ErrInvalidTicket) + "\n", out);
  EXPECT_EQ(0, mc.Stop());
}

TEST_F(SecureMiniClusterTest, ServerKeyIsFetchedFromACldbBecomingMaster) {
  MiniCluster mc;
  MiniClusterOptions o = Secure("secure-populate");
  o.load_ticket = false;
  ASSERT_EQ(0, mc.Start(o)) << mc.error();
  // The server ticket file and the cluster list are read from VORN_HOME.
  setenv("VORN_HOME", mc.home().c_str(), 1);
  // The fault goes in from another process: this one has no ticket yet.
  std::string out;
  ASSERT_EQ(0,
            RunTool({"ctl", "--home", mc.home(), "0", "fault", "2345", "190", "status", "3", "2"},
                    {{"VORN_TICKETFILE_LOCATION", mc.ticket_file()}}, &out))
      << out;
  const uint64_t black = static_cast<uint64_t>(port::NowMs()) - 5000;
  ASSERT_EQ(0,
            RunTool({"ctl", "--home", mc.home(), "0", "blacklist", "4242", std::to_string(black)},
                    {{"VORN_TICKETFILE_LOCATION", mc.ticket_file()}}, &out))
      << out;

  fs::RpcBinding* cldb = mc.Binding(0);
  ASSERT_NE(fs::HasServerTicket("secure-populate", fs::kServerKeyType), 0);
  // The waits of 3 seconds pass on a frozen clock that the test moves.
  fs::TestClock clock;
  clock.Install();
  std::atomic<bool> done{false};
  int rc = -1;
  std::thread caller([&] {
    rc = fs::PopulateServerKeyAndTicket(&cldb, 1, "secure-populate");
    done = true;
  });
  for (int i = 0; i < 4000 && !done; ++i) {
    clock.AdvanceMs(250);
    fs::RpcRunOnRpcThread([](void*) {}, nullptr);
    usleep(1000);
  }
  caller.join();
  clock.Remove();
  ASSERT_EQ(0, rc);

  // The key installed is the cluster's.
  fs::Security own;
  ASSERT_EQ(0, own.LoadKeyFile(fs::kServerKeyType, mc.server_key_file().c_str()));
  fs::Key want, got;
  ASSERT_EQ(0, own.GetKey(fs::kServerKeyType, &want));
  ASSERT_EQ(0, fs::Security::GetInstance()->GetKey(fs::kServerKeyType, &got));
  EXPECT_EQ(want.key(), got.key());
  // With the key came the blacklist.
  EXPECT_EQ(black, fs::Security::GetInstance()->GetBlacklistTime(4242));
  // Asked three times: twice "becoming master", then answered.
  GetLogReply log;
  ASSERT_EQ(0, mc.Control(0).GetLog(0, fs::Cldb, fs::cldb::GetServerKeyProc, &log));
  ASSERT_EQ(3, log.calls_size());
  EXPECT_EQ(static_cast<uint32_t>(FaultAction::kStatus), log.calls(0).fault());
  EXPECT_EQ(kNoMaster, log.calls(1).status());
  EXPECT_EQ(kOk, log.calls(2).status());
  EXPECT_TRUE(log.calls(2).replied());

  // The ticket made with the fetched key opens the file servers.
  MainRoadSpec desc;
  desc.dir = "populated";
  desc.data = DataWith("populated", 30000);
  MainRoadReport report;
  ASSERT_EQ(0, RunMainRoad(cldb, nullptr, mc.cluster_name(), desc, &report)) << report.step;
  EXPECT_EQ(report.writes, report.encrypted_writes);

  // Server tickets of the cluster (192); none for another cluster.
  fs::cldb::GetServerTicketRequest tr;
  tr.mutable_creds()->set_uid(geteuid());
  tr.mutable_creds()->add_gids(getegid());
  tr.set_server_key_type(fs::ServerKey);
  tr.set_target_cluster_name(mc.cluster_name());
  fs::cldb::GetServerTicketResponse tresp;
  ASSERT_EQ(0, CallServer(cldb, fs::Cldb, fs::cldb::GetServerTicketProc, tr, &tresp));
  ASSERT_EQ(kOk, tresp.status());
  fs::Ticket t;
  const std::string& blob = tresp.serverticket().encrypted_ticket();
  ASSERT_EQ(0, own.DecryptTicket(reinterpret_cast<const uint8_t*>(blob.data()),
                                 static_cast<int>(blob.size()), &t));
  EXPECT_EQ(geteuid(), t.user_creds().uid());
  tr.set_target_cluster_name("elsewhere");
  ASSERT_EQ(0, CallServer(cldb, fs::Cldb, fs::cldb::GetServerTicketProc, tr, &tresp));
  EXPECT_EQ(kNoEnt, tresp.status());
  EXPECT_FALSE(tresp.has_serverticket());
  EXPECT_EQ(0, mc.Stop());
}

TEST(SecureMiniClusterShellTest, StartSecureFromTheShell) {
  std::string out;
  ASSERT_EQ(0, RunTool({"start", "--secure", "--name", "shell-secure", "--fileservers", "1"},
                       {{"VORN_KEYFILE_KEY_FILE", ""}}, &out))
      << out;
  const std::string home = Field(out, "VORN_HOME");
  const std::string tickets = Field(out, "VORN_TICKETFILE_LOCATION");
  const std::string key = Field(out, "VORN_KEYFILE_KEY_FILE");
  ASSERT_FALSE(home.empty()) << out;
  EXPECT_EQ(home + "/conf/vornticket", tickets);
  EXPECT_EQ(home + "/conf/keyfilekey", key);
  // A shell client with what the start printed.
  std::string client;
  EXPECT_EQ(0, RunTool({"client"},
                       {{"VORN_HOME", home},
                        {"VORN_TICKETFILE_LOCATION", tickets},
                        {"VORN_KEYFILE_KEY_FILE", key}},
                       &client))
      << client;
  EXPECT_EQ(0u, client.find("OK writes=3 encrypted_writes=3")) << client;
  std::string stopped;
  EXPECT_EQ(0, RunTool({"stop", "--home", home}, {}, &stopped)) << stopped;
  EXPECT_NE(0, access(home.c_str(), F_OK));
}

}  // namespace
}  // namespace minicluster
}  // namespace vorn
