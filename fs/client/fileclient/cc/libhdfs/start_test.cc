// The one-time start runs once per process, so each configuration runs in
// a fresh process of its own (a death-test child that re-executes this
// binary), with its own VORN_HOME.
#include "fs/client/fileclient/cc/libhdfs/start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/libhdfs/api_support.h"
#include "fs/client/fileclient/cc/libhdfs/config.h"
#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "fs/client/fileclient/cc/libhdfs/paths.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/writequeue.h"
#include "fs/common/errors.h"
#include "fs/common/gtrace.h"
#include "fs/common/port/mutex.h"
#include "fs/rpc/dispatch.h"
#include "fs/rpc/rpcadminserver.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/secureserver.h"
#include "fs/rpc/synccall.h"
#include "testing/testutil/fresh_process.h"
#include "testing/testutil/no_free_descriptor.h"
#include "testing/testutil/temp_dir.h"

namespace vorn {
namespace fs {
namespace {

using testutil::TempDir;
using testutil::WriteFile;

std::string CoreSite(const std::vector<std::pair<std::string, std::string>>& props) {
  std::string x = "<?xml version=\"1.0\"?>\n<configuration>\n";
  for (const auto& p : props) {
    x += "  <property><name>" + p.first + "</name><value>" + p.second + "</value></property>\n";
  }
  return x + "</configuration>\n";
}

void WriteCoreSite(const TempDir& home, const std::string& text) {
  std::string dir = home.path() + "/hadoop/hadoop-0.20.2/conf";
  std::filesystem::create_directories(dir);
  WriteFile(dir + "/core-site.xml", text);
}

// Runs body in a fresh process with VORN_HOME at a new temporary home;
// the child's failures fail the test.
void InChild(const std::function<void(const TempDir& home)>& body) {
  testutil::InFreshProcess([&body] {
    TempDir home("vorn_hdfs_start_");
    setenv("VORN_HOME", home.path().c_str(), 1);
    body(home);
  });
}

TEST(LibHdfsStartTest, NoConfigurationFiles) {
  InChild([](const TempDir&) {
    ASSERT_EQ(InitLibHdfs(), 0);
    EXPECT_TRUE(g_LibInitDone.load());
    EXPECT_EQ(g_Pages.load(), 2560);
    EXPECT_TRUE(g_AggregateWrites.load());
    EXPECT_EQ(g_LibHdfsConfig.threads, 8);
    EXPECT_EQ(g_LibHdfsConfig.umask, 022);
    EXPECT_EQ(ApplyUmask(0777), 0755);
    EXPECT_FALSE(g_LibHdfsConfig.blockSizeConfigured);
    EXPECT_EQ(WorkingDirectory(), "/user/" + UidToUserName(DefaultUid()));
    // No cluster list: an empty registry, so no default cluster.
    ASSERT_NE(g_ClusterConf.load(), nullptr);
    EXPECT_EQ(g_ClusterConf.load()->size(), 0u);
    errno = 0;
    EXPECT_EQ(hdfsConnect("default", 9999), nullptr);
    EXPECT_EQ(errno, ENOENT);
    std::string name;
    EXPECT_FALSE(ClusterNameOfPath("/data/x", &name));
  });
}

TEST(LibHdfsStartTest, CoreSiteAndTuningBeforeTheStart) {
  InChild([](const TempDir& home) {
    WriteCoreSite(home, CoreSite({{"fs.vorn.shmpool.size", "100"},
                                  {"fs.vorn.threads", "0"},
                                  {"fs.vorn.aggregate.writes", "FALSE"},
                                  {"dfs.umaskmode", "077"},
                                  {"fs.vorn.block.size", "131072"},
                                  {"fs.vorn.io.remoteonly", "TRUE"},
                                  {"fs.vorn.working.dir", "/w/$USERNAME"}}));
    EXPECT_EQ(hdfsSetThreads(5), 0);
    EXPECT_EQ(hdfsSetRpcTimeout(0), 0);
    ASSERT_EQ(InitLibHdfs(), 0);
    EXPECT_EQ(g_Pages.load(), 512);  // raised to the pool's minimum
    EXPECT_EQ(g_LibHdfsConfig.threads, 5);
    EXPECT_FALSE(g_AggregateWrites.load());
    EXPECT_FALSE(g_LocalIoEnabled.load());
    EXPECT_EQ(ApplyUmask(0777), 0700);
    EXPECT_EQ(g_LibHdfsConfig.blockSize, 131072);
    EXPECT_FALSE(g_SoftMount.load());
    EXPECT_EQ(WorkingDirectory(), "/w/" + UidToUserName(DefaultUid()));
    EXPECT_EQ(InitLibHdfs(), 0);
  });
}

// A refused start is run again, reading core-site.xml again.
TEST(LibHdfsStartTest, RefusedWorkingDirectoryFailsTheStartUntilMended) {
  InChild([](const TempDir& home) {
    WriteCoreSite(home, CoreSite({{"fs.vorn.working.dir", "hdfs://h/a"}}));
    errno = 0;
    EXPECT_EQ(InitLibHdfs(), -1);
    EXPECT_EQ(errno, 22);
    EXPECT_FALSE(g_LibInitDone.load());
    EXPECT_EQ(g_ClusterConf.load(), nullptr);
    EXPECT_EQ(hdfsConnect("default", 0), nullptr);
    WriteCoreSite(home, CoreSite({{"fs.vorn.working.dir", "/ok"}}));
    EXPECT_EQ(InitLibHdfs(), 0);
    EXPECT_EQ(WorkingDirectory(), "/ok");
  });
}

// A configuration file that is there but cannot be read is no missing
// one: the start fails with the errno of why, keeps nothing, and the next
// call reads the file again.
void ExpectTheStartToFail(const std::string& path, int err) {
  SCOPED_TRACE(path);
  errno = 0;
  EXPECT_EQ(hdfsConnect("default", 0), nullptr);
  EXPECT_EQ(errno, err);
  EXPECT_FALSE(g_LibInitDone.load());
  EXPECT_EQ(g_ClusterConf.load(), nullptr);
  errno = 0;
  EXPECT_NE(InitLibHdfs(), 0);
  EXPECT_EQ(errno, err);
}

TEST(LibHdfsStartTest, ACoreSiteThatCannotBeReadFailsTheStartUntilItCan) {
  InChild([](const TempDir& home) {
    const std::string dir = home.path() + "/hadoop/hadoop-0.20.2/conf";
    std::filesystem::create_directories(dir + "/core-site.xml");
    ExpectTheStartToFail(dir + "/core-site.xml", EISDIR);
    std::filesystem::remove(dir + "/core-site.xml");
    WriteCoreSite(home, CoreSite({{"fs.default.name", "vornfs://10.1.1.9:5181"}}));
    ASSERT_EQ(InitLibHdfs(), 0);
    ASSERT_NE(g_ClusterConf.load(), nullptr);
    EXPECT_EQ(g_ClusterConf.load()->DefaultClusterName(), "10.1.1.9:5181");
  });
}

TEST(LibHdfsStartTest, AClusterListThatCannotBeReadFailsTheStartUntilItCan) {
  InChild([](const TempDir& home) {
    ASSERT_EQ(mkdir((home.path() + "/conf").c_str(), 0700), 0);
    const std::string list = home.path() + "/conf/vorn-clusters.conf";
    // A link to itself: the name is there, and its open fails.
    ASSERT_EQ(symlink("vorn-clusters.conf", list.c_str()), 0);
    ExpectTheStartToFail(list, ELOOP);
    // A directory opens, and its read fails.
    ASSERT_EQ(unlink(list.c_str()), 0);
    ASSERT_EQ(mkdir(list.c_str(), 0700), 0);
    ExpectTheStartToFail(list, EISDIR);
    ASSERT_EQ(rmdir(list.c_str()), 0);
    WriteFile(list, "c1 10.1.1.1\n");
    ASSERT_EQ(InitLibHdfs(), 0);
    ASSERT_NE(g_ClusterConf.load(), nullptr);
    EXPECT_EQ(g_ClusterConf.load()->DefaultClusterName(), "c1");
    EXPECT_EQ(g_ClusterConf.load()->size(), 2u);
  });
}

// Out of descriptors at the first start: the start fails with EMFILE, and
// once descriptors are to be had the next call starts.
TEST(LibHdfsStartTest, NoDescriptorForCoreSiteFailsTheStartWithEmfile) {
  InChild([](const TempDir& home) {
    WriteCoreSite(home, CoreSite({{"fs.vorn.working.dir", "/ok"}}));
    int rc;
    int err;
    {
      testutil::NoFreeDescriptor none;
      ASSERT_TRUE(none.ok());
      errno = 0;
      rc = InitLibHdfs();
      err = errno;
    }
    EXPECT_NE(rc, 0);
    EXPECT_EQ(err, EMFILE);
    EXPECT_EQ(g_ClusterConf.load(), nullptr);
    ASSERT_EQ(InitLibHdfs(), 0);
    EXPECT_EQ(WorkingDirectory(), "/ok");
  });
}

// While one lives no thread can be started: the default stack asked for
// is larger than any address space.
class NoNewThreads {
 public:
  NoNewThreads() {
    EXPECT_EQ(pthread_getattr_default_np(&saved_), 0);
    pthread_attr_t huge;
    EXPECT_EQ(pthread_attr_init(&huge), 0);
    EXPECT_EQ(pthread_attr_setstacksize(&huge, size_t{1} << 48), 0);
    EXPECT_EQ(pthread_setattr_default_np(&huge), 0);
    pthread_attr_destroy(&huge);
  }
  ~NoNewThreads() {
    EXPECT_EQ(pthread_setattr_default_np(&saved_), 0);
    pthread_attr_destroy(&saved_);
  }
  NoNewThreads(const NoNewThreads&) = delete;
  NoNewThreads& operator=(const NoNewThreads&) = delete;

 private:
  pthread_attr_t saved_;
};

// A library start that failed (here: its RPC thread could not start)
// leaves the start undone, and the next call runs it again.
TEST(LibHdfsStartTest, AFailedLibraryStartRunsAgain) {
  InChild([](const TempDir&) {
    {
      NoNewThreads none;
      errno = 0;
      EXPECT_NE(InitLibHdfs(), 0);
      EXPECT_EQ(errno, EAGAIN);
      EXPECT_NE(InitFileClient(), 0);
      errno = 0;
      EXPECT_EQ(hdfsConnect("default", 0), nullptr);
      EXPECT_EQ(errno, EAGAIN);
    }
    EXPECT_FALSE(g_LibInitDone.load());
    EXPECT_EQ(g_ClusterConf.load(), nullptr);
    EXPECT_EQ(InitLibHdfs(), 0);
    EXPECT_TRUE(g_LibInitDone.load());
    EXPECT_NE(g_ClusterConf.load(), nullptr);
    EXPECT_EQ(InitFileClient(), 0);
  });
}

// A connect that finds no descriptor left fails with EMFILE and leaves the
// start undone; the next connect, with descriptors to be had, starts it.
TEST(LibHdfsStartTest, AConnectWithoutADescriptorFailsThenTheNextStarts) {
  InChild([](const TempDir&) {
    // The sanitizers' type checks take a descriptor (a pipe) the first time
    // they meet an object's type: the start's types are met here first, by
    // a start whose RPC thread cannot start and by a server of this thread.
    {
      NoNewThreads none;
      EXPECT_NE(InitLibHdfs(), 0);
    }
    {
      RpcServer warm(false, nullptr);
      warm.RegisterProgram(rpc::RpcAdminServer::Instance(), GlobalDispatch::CpuQ_Rpc);
      warm.RegisterProgram(rpc::SecureServer::Instance(), GlobalDispatch::CpuQ_Rpc);
    }
    {
      testutil::NoFreeDescriptor none;
      ASSERT_TRUE(none.ok());
      errno = 0;
      EXPECT_EQ(hdfsConnect("default", 0), nullptr);
      EXPECT_EQ(errno, EMFILE);
    }
    EXPECT_FALSE(g_LibInitDone.load());
    EXPECT_FALSE(RpcStarted());
    errno = 0;
    // No cluster list: the started library finds no default cluster.
    EXPECT_EQ(hdfsConnect("default", 0), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(g_LibInitDone.load());
    EXPECT_TRUE(RpcStarted());
  });
}

// Flushers the process cannot start fail the start with an error, never
// the process; the next start, with threads to be had, runs them all.
TEST(LibHdfsStartTest, FlushersThatCannotStartFailTheStartUntilTheyCan) {
  InChild([](const TempDir&) {
    ASSERT_EQ(InitFileClient(), 0);
    EXPECT_EQ(hdfsSetThreads(4), 0);
    {
      NoNewThreads none;
      errno = 0;
      EXPECT_EQ(InitLibHdfs(), ErrAgain);
      EXPECT_EQ(errno, EAGAIN);
      errno = 0;
      EXPECT_EQ(hdfsConnect("default", 0), nullptr);
      EXPECT_EQ(errno, EAGAIN);
    }
    EXPECT_FALSE(g_LibInitDone.load());
    EXPECT_EQ(g_WriteQueue.workers(), 0);
    EXPECT_EQ(InitLibHdfs(), 0);
    EXPECT_EQ(g_WriteQueue.workers(), 4);
  });
}

// The errno of a connect to the default cluster in a child forked now (0
// when it connected). The alarm ends a child that would wait for ever.
int ConnectErrnoInAForkedChild() {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(60);
    errno = 0;
    _exit(hdfsConnect("default", 0) == nullptr ? errno : 0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

// A connect that failed before the start began a thread or a connection
// leaves the process unmarked: children forked after it, also once the
// configuration is mended, start a library of their own; a child of the
// started process gets ECHILD.
TEST(LibHdfsStartTest, AStartThatBeganNothingLeavesLaterChildrenTheirOwn) {
  InChild([](const TempDir& home) {
    const std::string dir = home.path() + "/hadoop/hadoop-0.20.2/conf";
    std::filesystem::create_directories(dir + "/core-site.xml");
    errno = 0;
    EXPECT_EQ(hdfsConnect("default", 0), nullptr);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(ConnectErrnoInAForkedChild(), EISDIR);
    std::filesystem::remove(dir + "/core-site.xml");
    WriteCoreSite(home, CoreSite({{"fs.vorn.working.dir", "/ok"}}));
    // No cluster list: a started library finds no default cluster.
    EXPECT_EQ(ConnectErrnoInAForkedChild(), ENOENT);
    errno = 0;
    EXPECT_EQ(hdfsConnect("default", 0), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(ConnectErrnoInAForkedChild(), ECHILD);
  });
}

// A child forked while another thread holds the library's lock for a start
// (as the Java initialisation does before the core starts) fails at once
// instead of waiting for the lock; once the lock is let go with nothing
// begun, children start their own.
TEST(LibHdfsStartTest, AChildForkedUnderAStartFailsAtOnce) {
  InChild([](const TempDir&) {
    std::mutex mu;
    std::condition_variable cv;
    bool holding = false;
    bool release = false;
    std::thread holder([&] {
      StartUnderWay underWay;
      port::MutexLock l(&g_LibMutex);
      std::unique_lock<std::mutex> m(mu);
      holding = true;
      cv.notify_all();
      cv.wait(m, [&] { return release; });
    });
    {
      std::unique_lock<std::mutex> m(mu);
      cv.wait(m, [&] { return holding; });
    }
    EXPECT_EQ(ConnectErrnoInAForkedChild(), ECHILD);
    {
      std::lock_guard<std::mutex> m(mu);
      release = true;
    }
    cv.notify_all();
    holder.join();
    EXPECT_EQ(ConnectErrnoInAForkedChild(), ENOENT);
  });
}

TEST(LibHdfsStartTest, AnAbsurdFlusherCountIsCut) {
  InChild([](const TempDir&) {
    EXPECT_EQ(hdfsSetThreads(1 << 30), 0);
    ASSERT_EQ(InitLibHdfs(), 0);
    EXPECT_EQ(g_WriteQueue.workers(), WriteQueue::kMaxWorkers);
  });
}

// A block size no create could send is reported once, when the start
// reads it, and the start goes on as if it were not there.
TEST(LibHdfsStartTest, AnUnusableBlockSizeIsReportedOnceAndIgnored) {
  InChild([](const TempDir& home) {
    WriteCoreSite(home, CoreSite({{"fs.vorn.block.size", "100000"}}));
    const std::string log = home.path() + "/stderr";
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    int savedErr = dup(2);
    ASSERT_EQ(dup2(fd, 2), 2);
    close(fd);
    ASSERT_EQ(InitLibHdfs(), 0);
    EXPECT_EQ(InitLibHdfs(), 0);
    g_GTrace.FlushAll();
    fflush(stderr);
    dup2(savedErr, 2);
    close(savedErr);
    EXPECT_FALSE(g_LibHdfsConfig.blockSizeConfigured);
    const std::string text = testutil::ReadFile(log);
    const std::string line = "fs.vorn.block.size 100000: not a multiple of 65536, ignored";
    const size_t at = text.find(line);
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << text;
  });
}

// When the Java initialisation started and configured the library first,
// the C API leaves that configuration alone but still takes its own values
// from core-site.xml and builds its registry and working directory.
TEST(LibHdfsStartTest, AfterTheJavaInitialisation) {
  InChild([](const TempDir& home) {
    WriteCoreSite(home, CoreSite({{"fs.vorn.shmpool.size", "1000"}, {"dfs.umask", "63"}}));
    ASSERT_EQ(mkdir((home.path() + "/conf").c_str(), 0700), 0);
    WriteFile(home.path() + "/conf/vorn-clusters.conf", "c1 10.1.1.1\n");
    ASSERT_EQ(InitFileClient(), 0);
    g_LibInitDone.store(true);
    ASSERT_EQ(InitLibHdfs(), 0);
    EXPECT_EQ(g_Pages.load(), 0);  // the page count is the Java side's
    EXPECT_EQ(ApplyUmask(0777), 0700);
    ASSERT_NE(g_ClusterConf.load(), nullptr);
    EXPECT_EQ(g_ClusterConf.load()->DefaultClusterName(), "c1");
    EXPECT_EQ(WorkingDirectory(), "/user/" + UidToUserName(DefaultUid()));
  });
}

TEST(LibHdfsStartTest, ConcurrentFirstCallsStartOnce) {
  InChild([](const TempDir& home) {
    ASSERT_EQ(mkdir((home.path() + "/conf").c_str(), 0700), 0);
    WriteFile(home.path() + "/conf/vorn-clusters.conf", "c1 10.1.1.1\n");
    int rc[4] = {-1, -1, -1, -1};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) threads.emplace_back([&rc, i] { rc[i] = InitLibHdfs(); });
    for (auto& t : threads) t.join();
    for (int r : rc) EXPECT_EQ(r, 0);
    // One registry: the file's cluster and the loopback entry, once each.
    ASSERT_NE(g_ClusterConf.load(), nullptr);
    EXPECT_EQ(g_ClusterConf.load()->size(), 2u);
  });
}

TEST(LibHdfsStartTest, ClusterOfAPath) {
  InChild([](const TempDir& home) {
    ASSERT_EQ(mkdir((home.path() + "/conf").c_str(), 0700), 0);
    WriteFile(home.path() + "/conf/vorn-clusters.conf", "c1 10.1.1.1\nc2 10.1.1.2\n");
    WriteCoreSite(home, CoreSite({{"fs.default.name", "vornfs://10.1.1.9:5181"}}));
    ASSERT_EQ(InitLibHdfs(), 0);
    struct Case {
      const char* path;
      const char* cluster;  // null: none
    } cases[] = {
        {"/vorn/c2/x", "c2"},         {"/vorn/c2", "c2"},
        {"/data/x", "10.1.1.9:5181"},  // the entry of fs.default.name
        {"/vorn", "10.1.1.9:5181"},   {"/vorn//x", nullptr},
        {"/vorn/", nullptr},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      std::string name;
      EXPECT_EQ(ClusterNameOfPath(c.path, &name), c.cluster != nullptr);
      if (c.cluster != nullptr) {
        EXPECT_EQ(name, c.cluster);
      }
    }
    errno = 0;
    EXPECT_EQ(ClientForPath(""), nullptr);
    EXPECT_EQ(errno, 22);
    EXPECT_EQ(ClientForPath("hdfs://c1/x"), nullptr);
    EXPECT_EQ(ClientForPath("/vorn/nosuch/x"), nullptr);
    EXPECT_EQ(ClientForCluster(""), nullptr);
    EXPECT_EQ(ClientForCluster("nosuch"), nullptr);
  });
}

}  // namespace
}  // namespace fs
}  // namespace vorn
