// The C API against two mini clusters listed in one cluster list: a C
// program connects through the public header and the shared library, and
// the clients of paths and the cross-cluster switches run in a test process
// that starts the C API from that list.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fs/client/fileclient/cc/libhdfs/api_support.h"
#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "fs/client/fileclient/cc/libhdfs/start.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/common/errors.h"
#include "fs/proto/common.pb.h"
#include "testing/minicluster/minicluster.h"
#include "testing/testutil/fresh_process.h"
#include "testing/testutil/temp_dir.h"

namespace vorn {
namespace fs {
namespace {

using minicluster::MiniCluster;
using minicluster::MiniClusterOptions;
using testutil::TempDir;
using testutil::WriteFile;

class HdfsClusterTest : public ::testing::Test {
 protected:
  // Starts alpha and beta, listed in that order (alpha the default) in the
  // cluster list under home_. Once per process.
  static void StartClusters() {
    if (home_ != nullptr) return;
    home_ = new TempDir("vorn_hdfs_home_");
    alpha_ = new MiniCluster;
    beta_ = new MiniCluster;
    MiniClusterOptions a;
    a.cluster_name = "alpha";
    a.fileservers = 1;
    MiniClusterOptions b = a;
    b.cluster_name = "beta";
    ASSERT_EQ(alpha_->Start(a), 0) << alpha_->error();
    ASSERT_EQ(beta_->Start(b), 0) << beta_->error();
    ASSERT_EQ(mkdir((home_->path() + "/conf").c_str(), 0700), 0);
    WriteFile(home_->path() + "/conf/vorn-clusters.conf",
              "# two clusters\n" + alpha_->ClusterLine() + "\n" + beta_->ClusterLine() + "\n");
  }
  static void StopClusters() {
    delete alpha_;
    delete beta_;
    delete home_;
    alpha_ = beta_ = nullptr;
    home_ = nullptr;
  }
  static void TearDownTestSuite() { StopClusters(); }

  // The C API reads its cluster list once per process: a test that starts
  // it from this list runs in a fresh process, with the clusters started
  // there.
  static void WithTheListInAFreshProcess(const std::function<void()>& body) {
    testutil::InFreshProcess([&body] {
      StartClusters();
      if (!::testing::Test::HasFatalFailure()) {
        setenv("VORN_HOME", home_->path().c_str(), 1);
        body();
      }
      StopClusters();
    });
  }

  // Runs a C program with args and the environment variables env (of
  // this process, with VORN_HOME set and the others given added); its exit
  // status, with its standard error in *err.
  static int RunProgram(const char* program, const std::vector<std::string>& args,
                        const std::string& home, std::string* err,
                        const std::vector<std::pair<std::string, std::string>>& env = {}) {
    std::string errFile = home + "/program.err";
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) dup2(fd, 2);
      setenv("VORN_HOME", home.c_str(), 1);
      for (const auto& e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program, argv.data());
      _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    *err = testutil::ReadFile(errFile);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Makes dir a home with the suite's cluster list and a core-site.xml of
  // one property.
  static void HomeWithProperty(const TempDir& dir, const std::string& name,
                               const std::string& value) {
    std::filesystem::create_directories(dir.path() + "/conf");
    std::filesystem::create_directories(dir.path() + "/hadoop/hadoop-0.20.2/conf");
    WriteFile(dir.path() + "/conf/vorn-clusters.conf",
              testutil::ReadFile(home_->path() + "/conf/vorn-clusters.conf"));
    WriteFile(dir.path() + "/hadoop/hadoop-0.20.2/conf/core-site.xml",
              "<configuration><property><name>" + name + "</name><value>" + value +
                  "</value></property></configuration>\n");
  }

  // A loopback port bound but not listening: it refuses connections, and
  // stays ours while *fd is open. 0 when none could be had.
  static uint16_t RefusingPort(int* fd) {
    *fd = socket(AF_INET, SOCK_STREAM, 0);
    if (*fd < 0) return 0;
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(*fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(*fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return 0;
    }
    return ntohs(addr.sin_port);
  }

  // A secure cluster of one file server, beside the suite's two.
  static MiniClusterOptions SecureCluster(const char* name) {
    MiniClusterOptions o;
    o.secure = true;
    o.cluster_name = name;
    o.fileservers = 1;
    // Another cluster of the process: on a loaded machine it may be slow.
    o.start_timeout_ms = 60000;
    return o;
  }

  // Runs the connect probe with VORN_HOME at home.
  static int RunProbe(const std::string& home, uint16_t defaultPort, uint16_t otherPort,
                      std::string* err) {
    return RunProgram(VORN_HDFS_CONNECT_PROBE,
                      {std::to_string(defaultPort), std::to_string(otherPort)}, home, err);
  }

  static TempDir* home_;
  static MiniCluster* alpha_;
  static MiniCluster* beta_;
};

TempDir* HdfsClusterTest::home_ = nullptr;
MiniCluster* HdfsClusterTest::alpha_ = nullptr;
MiniCluster* HdfsClusterTest::beta_ = nullptr;

TEST_F(HdfsClusterTest, CProgramConnectsThroughThePublicHeader) {
  StartClusters();
  ASSERT_FALSE(HasFatalFailure());
  std::string err;
  // The first line of the list is the default cluster.
  EXPECT_EQ(RunProbe(home_->path(), alpha_->port(0), beta_->port(0), &err), 0) << err;

  // fs.default.name comes before the list: beta by its CLDB's address.
  TempDir other("vorn_hdfs_home2_");
  HomeWithProperty(other, "fs.default.name",
                   "vornfs://127.0.0.1:" + std::to_string(beta_->port(0)) + "/");
  EXPECT_EQ(RunProbe(other.path(), beta_->port(0), alpha_->port(0), &err), 0) << err;
}

// A program that includes hdfs.h, stdio.h and stdlib.h alone: the open
// flags, errno and its codes come from hdfs.h. Its second run has a block
// size in core-site.xml that no create could send: reported and ignored,
// it must not fail the program's creates.
TEST_F(HdfsClusterTest, CProgramUsesTheNamesOfThePublicHeader) {
  StartClusters();
  ASSERT_FALSE(HasFatalFailure());
  std::string err;
  EXPECT_EQ(RunProgram(VORN_HDFS_PUBLIC_NAMES, {"/cprog"}, home_->path(), &err), 0) << err;

  TempDir other("vorn_hdfs_home3_");
  HomeWithProperty(other, "fs.vorn.block.size", "100000");
  EXPECT_EQ(RunProgram(VORN_HDFS_PUBLIC_NAMES, {"/cprog2/deeper"}, other.path(), &err), 0) << err;
}

// Each first connect in a process of its own; errno says why it failed.
TEST_F(HdfsClusterTest, AFailedConnectSaysWhyInErrno) {
  StartClusters();
  ASSERT_FALSE(HasFatalFailure());
  int refusing = -1;
  const uint16_t refuses = RefusingPort(&refusing);
  ASSERT_NE(refuses, 0);
  const std::string refusedPort = std::to_string(refuses);
  TempDir empty("vorn_hdfs_noconf_");
  const std::string alphaPort = std::to_string(alpha_->port(0));
  struct Case {
    const char* what;
    std::string home;
    std::string host;
    std::string port;
    int err;
  } cases[] = {
      {"the default of no configuration", empty.path(), "default", "0", ENOENT},
      {"a CLDB that refuses", home_->path(), "127.0.0.1", refusedPort, ECONNREFUSED},
      {"a name that does not resolve", home_->path(), "vorn-no-such-host.invalid", "7222",
       EHOSTUNREACH},
      {"a host with a port", home_->path(), "127.0.0.1:" + alphaPort, "7222", EINVAL},
      {"a host with a label", home_->path(), "alpha,127.0.0.1", alphaPort, EINVAL},
      {"a host with options and CLDBs", home_->path(), "h secure=true 127.0.0.3", "7222",
       EINVAL},
      {"a host with a second address", home_->path(), "127.0.0.1;127.0.0.2", alphaPort, EINVAL},
      {"a bracketed address", home_->path(), "[::1]", "7222", EINVAL},
      {"the cluster's CLDB", home_->path(), "127.0.0.1", alphaPort, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string err;
    EXPECT_EQ(RunProgram(VORN_HDFS_CONNECT_ERRNO, {c.host, c.port, std::to_string(c.err)}, c.home,
                         &err),
              0)
        << err;
  }
  close(refusing);
}

// A secure cluster refuses a client without a usable ticket: the first
// connect fails with EACCES, and connects with the cluster's ticket.
TEST_F(HdfsClusterTest, AConnectWithoutAUsableTicketIsRefusedWithEacces) {
  StartClusters();
  ASSERT_FALSE(HasFatalFailure());
  MiniClusterOptions o = SecureCluster("gamma");
  o.load_ticket = false;
  MiniCluster gamma;
  ASSERT_EQ(gamma.Start(o), 0) << gamma.error();
  TempDir tickets("vorn_hdfs_tickets_");
  WriteFile(tickets.File("empty"), "");
  WriteFile(tickets.File("garbage"), "gamma bm90IGEgdGlja2V0\n");
  struct Case {
    const char* what;
    std::string ticketFile;
    int err;
  } cases[] = {
      {"no ticket file", tickets.File("missing"), EACCES},
      {"an empty ticket file", tickets.File("empty"), EACCES},
      {"a ticket that does not decode", tickets.File("garbage"), EACCES},
      {"the cluster's ticket", gamma.ticket_file(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string err;
    EXPECT_EQ(RunProgram(VORN_HDFS_CONNECT_ERRNO, {"default", "0", std::to_string(c.err)},
                         gamma.home(), &err, {{"VORN_TICKETFILE_LOCATION", c.ticketFile}}),
              0)
        << err;
  }
  EXPECT_EQ(gamma.Stop(), 0);
}

// The ticket-call program (cprogs/hdfs_ticket_calls.c) in a process of its
// own, with the user's default ticket file at ticketFile: one call for each
// Call(), answered "<rc> <errno>".
class TicketCaller {
 public:
  TicketCaller() = default;
  TicketCaller(const TicketCaller&) = delete;
  TicketCaller& operator=(const TicketCaller&) = delete;
  ~TicketCaller() { Stop(); }

  // Starts it and waits for its connect; its first line.
  std::string Start(const std::string& home, const std::string& ticketFile) {
    int in[2], out[2];
    if (pipe(in) != 0) return "pipe failed";
    if (pipe(out) != 0) {
      close(in[0]);
      close(in[1]);
      return "pipe failed";
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      setenv("VORN_HOME", home.c_str(), 1);
      setenv("VORN_TICKETFILE_LOCATION", ticketFile.c_str(), 1);
      execl(VORN_HDFS_TICKET_CALLS, VORN_HDFS_TICKET_CALLS, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    return pid_ > 0 ? Line() : "fork failed";
  }

  std::string Call() {
    if (write(to_, "call\n", 5) != 5) return "write failed";
    return Line();
  }

  void Stop() {
    if (to_ >= 0) close(to_);
    to_ = -1;
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (from_ >= 0) close(from_);
    from_ = -1;
  }

 private:
  // The next line it prints, without its end; bounded so that a program
  // that hangs fails the test instead of stopping it.
  std::string Line() {
    std::string line;
    char c;
    for (;;) {
      pollfd p = {from_, POLLIN, 0};
      if (poll(&p, 1, 120000) != 1) return line + " (no answer)";
      if (read(from_, &c, 1) != 1) return line + " (ended)";
      if (c == '\n') return line;
      line += c;
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// A user renews a ticket after the one the library holds expired: calls
// are refused until the library next looks at the ticket file (10 s after
// the connect's look), and from that look on they work, on the connection
// the look came with and on those made after it.
TEST_F(HdfsClusterTest, ATicketRenewedAfterTheHeldOneExpiredIsTakenAtTheNextLook) {
  MiniCluster delta;
  ASSERT_EQ(delta.Start(SecureCluster("delta")), 0) << delta.error();
  TempDir tickets("vorn_hdfs_renewal_");
  const std::string file = tickets.File("vornticket");
  const uint64_t shortExpiry = static_cast<uint64_t>(time(nullptr)) + 3;
  ASSERT_EQ(delta.WriteUserTicket(file, shortExpiry), 0);

  // The connect reads the file between these two: its next look is due
  // 10 s after it, so not before 10 s after the start and at the latest 10 s
  // after the connect.
  using Clock = std::chrono::steady_clock;
  auto msSince = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
  };
  const Clock::time_point started = Clock::now();
  TicketCaller caller;
  const std::string first = caller.Start(delta.home(), file);
  if (first != "connected" && static_cast<uint64_t>(time(nullptr)) > shortExpiry) {
    GTEST_SKIP() << "the connect came after the short ticket's end: " << first;
  }
  ASSERT_EQ(first, "connected");
  const Clock::time_point connected = Clock::now();
  EXPECT_EQ(caller.Call(), "0 0");
  ASSERT_EQ(delta.WriteUserTicket(file, static_cast<uint64_t>(time(nullptr)) + 3600), 0);

  // Once the short ticket is past, a connection made again is refused. The
  // one the calls use outlives the ticket, so the server closes it first.
  while (static_cast<uint64_t>(time(nullptr)) <= shortExpiry) usleep(50000);
  ASSERT_EQ(delta.AddFault(1, FileServer, 0, minicluster::FaultAction::kClose), 0);
  const std::string refused = caller.Call();
  if (msSince(started) > 9500) GTEST_SKIP() << "the refused call came too close to the look";
  EXPECT_EQ(refused, "-1 13") << "no look is due yet";

  while (msSince(connected) < 10500) usleep(50000);
  EXPECT_EQ(caller.Call(), "0 0") << "the first call after the look";
  ASSERT_EQ(delta.AddFault(1, FileServer, 0, minicluster::FaultAction::kClose), 0);
  EXPECT_EQ(caller.Call(), "0 0") << "a connection made again after the look";
  caller.Stop();
  EXPECT_EQ(delta.Stop(), 0);
}

TEST_F(HdfsClusterTest, ClientsOfPathsAndSwitchesBetweenClusters) {
  WithTheListInAFreshProcess([&] {
    VrnClient* alpha = reinterpret_cast<VrnClient*>(hdfsConnect("default", 0));
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(alpha->clusterName(), "alpha");
    VrnClient* beta = ClientForCluster("BETA");
    ASSERT_NE(beta, nullptr);
    EXPECT_EQ(beta->clusterName(), "beta");
    EXPECT_EQ(reinterpret_cast<VrnClient*>(hdfsConnect("127.0.0.1", beta_->port(0))), beta);

    std::string betaUri = "vornfs://127.0.0.1:" + std::to_string(beta_->port(0)) + "/x";
    struct Case {
      std::string trail;
      VrnClient* client;
    } cases[] = {
        {"/vorn/beta/x", beta},
        {"/vorn/alpha", alpha},
        {"/data/x", alpha},
        {betaUri, beta},
        {"vornfs:///vorn/beta/y", beta},
        {"vornfs:///data", alpha},
        {"/vorn/nosuch/x", nullptr},
        {"hdfs://127.0.0.1/x", nullptr},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.trail);
      EXPECT_EQ(ClientForPath(c.trail.c_str()), c.client);
    }

    // A step of an operation, standing in for the client core's look-ups:
    // on each client it answers what `answer` says for that client.
    struct Seen {
      VrnClient* client;
      std::string path;
    };
    std::vector<Seen> seen;
    auto stepWith = [&seen](std::function<int(VrnClient*, StepOutcome*)> answer) {
      return [&seen, answer](VrnClient* c, const std::string& path, StepOutcome* out) {
        seen.push_back({c, path});
        return answer(c, out);
      };
    };

    // One switch: the step runs again on beta with the trail path.
    VrnClient* client = alpha;
    EXPECT_EQ(
        RunAcrossClusters(&client, "/vorn/alpha/link/f", stepWith([&](VrnClient* c, StepOutcome* o) {
          if (c == beta) return 0;
          o->trail = "/vorn/beta/dir/f";
          return ErrCrossCluster;
        })),
        0);
    EXPECT_EQ(client, beta);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/vorn/alpha/link/f");
    EXPECT_EQ(seen[1].client, beta);
    EXPECT_EQ(seen[1].path, "/vorn/beta/dir/f");

    // A trail URI whose host is no host: refused with 22, nothing added.
    const size_t entries = g_ClusterConf.load()->size();
    for (const std::string& trail :
         {"vornfs://127.0.0.1;127.0.0.9:" + std::to_string(beta_->port(0)) + "/x",
          std::string("vornfs://h,127.0.0.1/x")}) {
      SCOPED_TRACE(trail);
      seen.clear();
      client = alpha;
      EXPECT_EQ(RunAcrossClusters(&client, "/vorn/alpha/bad",
                                  stepWith([&](VrnClient*, StepOutcome* o) {
                                    o->trail = trail;
                                    return ErrCrossCluster;
                                  })),
                ErrInvalid);
      EXPECT_EQ(client, alpha);
      EXPECT_EQ(seen.size(), 1u);
    }
    EXPECT_EQ(g_ClusterConf.load()->size(), entries);

    // Links that lead back and forth end after a bounded number of switches.
    seen.clear();
    client = alpha;
    EXPECT_EQ(
        RunAcrossClusters(&client, "/vorn/alpha/loop", stepWith([&](VrnClient* c, StepOutcome* o) {
          o->trail = c == alpha ? "/vorn/beta/loop" : "/vorn/alpha/loop";
          return ErrCrossCluster;
        })),
        ErrLinkLoop);
    EXPECT_EQ(seen.size(), static_cast<size_t>(kMaxClusterSwitches + 1));

    // Each case answers `first` on the first try and `later` afterwards;
    // a step that reports the fid it used names /p's cached one.
    struct End {
      const char* what;
      int first;
      int later;
      const char* trail;
      bool reportsFid;
      int rc;
      size_t steps;
      bool forgotten;
    } ends[] = {
        {"136 without a trail path", ErrCrossCluster, 0, "", false, ErrCrossCluster, 1, false},
        {"a trail path of no known cluster", ErrCrossCluster, 0, "/vorn/nosuch/x", false,
         ErrCrossCluster, 1, false},
        {"stale on a resolved fid, then done", ErrStale, 0, "", true, 0, 2, true},
        {"stale twice: the second stands", ErrStale, ErrStale, "", true, ErrStale, 2, true},
        {"no entry on a resolved fid, twice", ErrNoEntry, ErrNoEntry, "", true, ErrNoEntry, 2,
         true},
        // Retried as 2 was: no server had that number until it had a code.
        {"no server on a resolved fid, twice", ErrNoServer, ErrNoServer, "", true, ErrNoServer, 2,
         true},
        {"no server while resolving the path", ErrNoServer, 0, "", false, ErrNoServer, 1, false},
        {"stale while resolving the path", ErrStale, 0, "", false, ErrStale, 1, false},
        {"another error on a resolved fid", ErrAccess, 0, "", true, ErrAccess, 1, false},
    };
    FidMsg cached;
    cached.set_cid(2049);
    cached.set_cinum(77);
    cached.set_uniq(5);
    for (const End& e : ends) {
      SCOPED_TRACE(e.what);
      seen.clear();
      client = alpha;
      alpha->fidCache()->Insert("/p", cached, alpha->fidCache()->Ticket(), false, nullptr, true);
      FidMsg f;
      ASSERT_TRUE(alpha->fidCache()->Lookup("/p", &f));
      EXPECT_EQ(RunAcrossClusters(&client, "/p", stepWith([&](VrnClient*, StepOutcome* o) {
                  o->trail = e.trail;
                  if (e.reportsFid) o->FailedOn("/p", cached);
                  return seen.size() == 1 ? e.first : e.later;
                })),
                e.rc);
      EXPECT_EQ(client, alpha);
      EXPECT_EQ(seen.size(), e.steps);
      EXPECT_EQ(!alpha->fidCache()->Lookup("/p", &f), e.forgotten);
    }
  });
}

// Namespace functions through a link from alpha into beta: each step
// that meets the link goes on in beta with the rest of the path.
TEST_F(HdfsClusterTest, NamespaceFunctionsFollowLinksIntoAnotherCluster) {
  WithTheListInAFreshProcess([&] {
    hdfsFS fs = hdfsConnect("default", 0);
    ASSERT_NE(fs, nullptr);
    auto make = [](MiniCluster* mc, std::vector<std::pair<uint32_t, std::vector<std::string>>> es) {
      minicluster::MakeEntriesRequest req;
      for (const auto& e : es) {
        minicluster::NamespaceEntry* n = req.add_entries();
        n->set_kind(e.first);
        n->set_path(e.second[0]);
        if (e.second.size() > 1) n->set_target(e.second[1]);
      }
      minicluster::MakeEntriesReply reply;
      return mc->MakeEntries(1, req, &reply);
    };
    ASSERT_EQ(make(alpha_, {{2, {"x"}},
                            {1, {"x/local"}},
                            {3, {"x/tobeta", "/vorn/beta/bdir"}},
                            {3, {"x/loop", "/vorn/beta/loop"}},
                            {3,
                             {"x/badhost", "vornfs://127.0.0.1,127.0.0.9:" +
                                               std::to_string(beta_->port(0)) + "/bdir"}}}),
              0);
    ASSERT_EQ(make(beta_, {{2, {"bdir"}}, {1, {"bdir/f"}}, {3, {"loop", "/vorn/alpha/x/loop"}}}), 0);

    EXPECT_EQ(hdfsCreateDirectory(fs, "/x/tobeta/new/deeper"), 0);
    EXPECT_EQ(hdfsExists(fs, "/vorn/beta/bdir/new/deeper"), 0);
    int n = 0;
    hdfsFileInfo* infos = hdfsListDirectory(fs, "/x/tobeta", &n);
    ASSERT_NE(infos, nullptr);
    std::set<std::string> names;
    for (int i = 0; i < n; i++) names.insert(infos[i].mName);
    hdfsFreeFileInfo(infos, n);
    EXPECT_EQ(names, (std::set<std::string>{"/x/tobeta/f", "/x/tobeta/new"}));
    hdfsFileInfo* info = hdfsGetPathInfo(fs, "/x/tobeta/f");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->mKind, kObjectKindFile);
    hdfsFreeFileInfo(info, 1);
    // A file opened through the link is written and read in beta.
    hdfsFile w = hdfsOpenFile(fs, "/x/tobeta/new/w", O_WRONLY, 0, 0, 0);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(hdfsWrite(fs, w, "in beta", 7), 7);
    EXPECT_EQ(hdfsCloseFile(fs, w), 0);
    hdfsFile r = hdfsOpenFile(fs, "/vorn/beta/bdir/new/w", O_RDONLY, 0, 0, 0);
    ASSERT_NE(r, nullptr);
    char got[16] = {};
    // The handle belongs to the fs it was opened through, not to beta's.
    hdfsFS betaFs = hdfsConnect("127.0.0.1", beta_->port(0));
    ASSERT_NE(betaFs, nullptr);
    ASSERT_NE(betaFs, fs);
    errno = 0;
    EXPECT_EQ(hdfsRead(betaFs, r, got, sizeof(got)), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(hdfsCloseFile(betaFs, r), -1);
    EXPECT_EQ(hdfsRead(fs, r, got, sizeof(got)), 7);
    EXPECT_STREQ(got, "in beta");
    EXPECT_EQ(hdfsCloseFile(fs, r), 0);
    EXPECT_EQ(hdfsChmod(fs, "/x/tobeta/f", 0600), 0);
    EXPECT_EQ(hdfsRename(fs, "/x/tobeta/f", "/vorn/beta/bdir/g"), 0);
    EXPECT_EQ(hdfsExists(fs, "/vorn/beta/bdir/g"), 0);
    EXPECT_EQ(hdfsDelete(fs, "/x/tobeta/new", 1), 0);
    EXPECT_NE(hdfsExists(fs, "/vorn/beta/bdir/new"), 0);
    // A rename cannot carry a file from one cluster into another.
    errno = 0;
    EXPECT_EQ(hdfsRename(fs, "/x/local", "/vorn/beta/bdir/local"), -1);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_EQ(hdfsExists(fs, "/x/local"), 0);
    // Links that lead back and forth end the operation.
    errno = 0;
    EXPECT_EQ(hdfsExists(fs, "/x/loop/any"), -1);
    EXPECT_EQ(errno, ELOOP);
    // A link whose URI names a host that is no host: refused, and nothing is
    // added to the registry however often it is met.
    const size_t entries = g_ClusterConf.load()->size();
    for (int i = 0; i < 2; i++) {
      errno = 0;
      EXPECT_EQ(hdfsExists(fs, "/x/badhost/f"), -1);
      EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(g_ClusterConf.load()->size(), entries);
  });
}

// A path that leads into a cluster whose client cannot be had ends with
// why: a listed cluster whose CLDB refuses, by its name and by its CLDB's
// address, through a link and named by the path itself. Only a path that
// names no cluster this process can find (an unknown name, a host that
// does not resolve, another scheme) ends with 136.
TEST_F(HdfsClusterTest, APathIntoAClusterThatCannotBeReachedSaysWhy) {
  WithTheListInAFreshProcess([&] {
    int refusing = -1;
    const uint16_t refuses = RefusingPort(&refusing);
    ASSERT_NE(refuses, 0);
    const std::string refused = "127.0.0.1:" + std::to_string(refuses);
    // The suite's list and a cluster "gamma" at the refusing port.
    TempDir home("vorn_hdfs_gamma_");
    ASSERT_EQ(mkdir((home.path() + "/conf").c_str(), 0700), 0);
    WriteFile(home.path() + "/conf/vorn-clusters.conf",
              testutil::ReadFile(home_->path() + "/conf/vorn-clusters.conf") + "gamma " +
                  refused + "\n");
    setenv("VORN_HOME", home.path().c_str(), 1);
    hdfsFS fs = hdfsConnect("default", 0);
    ASSERT_NE(fs, nullptr);
    VrnClient* alpha = reinterpret_cast<VrnClient*>(fs);

    struct Case {
      std::string trail;
      int rc;
    } cases[] = {
        {"/vorn/gamma/x", ECONNREFUSED},
        {"vornfs://" + refused + "/x", ECONNREFUSED},
        {"vornfs:///vorn/gamma/x", ECONNREFUSED},
        {"/vorn/nosuch/x", ErrCrossCluster},
        {"vornfs://vorn-no-such-host.invalid/x", ErrCrossCluster},
        {"hdfs://127.0.0.1/x", ErrCrossCluster},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.trail);
      int err = 0;
      EXPECT_EQ(ClientForPath(c.trail.c_str(), &err), nullptr);
      EXPECT_EQ(err, c.rc);
      VrnClient* client = alpha;
      int steps = 0;
      EXPECT_EQ(RunAcrossClusters(&client, "/vorn/alpha/link",
                                  [&](VrnClient*, const std::string&, StepOutcome* o) {
                                    steps++;
                                    o->trail = c.trail;
                                    return ErrCrossCluster;
                                  }),
                c.rc);
      EXPECT_EQ(client, alpha);
      EXPECT_EQ(steps, 1);
    }

    // The C API's calls say so in errno.
    minicluster::MakeEntriesRequest req;
    minicluster::NamespaceEntry* link = req.add_entries();
    link->set_kind(3);
    link->set_path("togamma");
    link->set_target("/vorn/gamma/d");
    minicluster::MakeEntriesReply reply;
    ASSERT_EQ(alpha_->MakeEntries(1, req, &reply), 0);
    for (const char* path : {"/togamma/f", "/vorn/gamma/d/f"}) {
      SCOPED_TRACE(path);
      errno = 0;
      EXPECT_EQ(hdfsExists(fs, path), -1);
      EXPECT_EQ(errno, ECONNREFUSED);
    }
    close(refusing);
  });
}

// Racing first connects to a host no entry knows add one entry and make
// one client. A cluster of its own: an endpoint that another test reached
// under another cluster's name cannot be bound to a second name.
TEST_F(HdfsClusterTest, ConcurrentFirstConnectsShareOneClient) {
  WithTheListInAFreshProcess([&] {
    ASSERT_EQ(InitLibHdfs(), 0);
    MiniClusterOptions o;
    o.cluster_name = "delta";
    o.fileservers = 1;
    o.start_timeout_ms = 60000;
    MiniCluster delta;
    ASSERT_EQ(delta.Start(o), 0) << delta.error();
    const uint16_t port = delta.port(0);
    size_t before = g_ClusterConf.load()->size();
    constexpr int kThreads = 6;
    hdfsFS got[kThreads] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
      threads.emplace_back([&got, i, port] { got[i] = hdfsConnect("localhost", port); });
    }
    for (auto& t : threads) t.join();
    ASSERT_NE(got[0], nullptr);
    for (hdfsFS fs : got) EXPECT_EQ(fs, got[0]);
    // Later connects find the same entry and client.
    EXPECT_EQ(hdfsConnect("localhost", port), got[0]);
    EXPECT_EQ(hdfsConnect("LOCALHOST", 0), got[0]);
    EXPECT_EQ(g_ClusterConf.load()->size(), before + 1);
    std::string name = "localhost:" + std::to_string(port);
    EXPECT_EQ(reinterpret_cast<VrnClient*>(got[0])->clusterName(), name);
  });
}

}  // namespace
}  // namespace fs
}  // namespace vorn
