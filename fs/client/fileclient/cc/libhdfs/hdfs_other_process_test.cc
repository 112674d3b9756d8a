// What this process sees of a file that another process (hdfs_other_writer,
// a program of its own against the same cluster) rewrites or appends to:
// once the cached attributes are past their life the change shows, to
// holders of the file too, unless a handle of this process still holds the
// file for writing. The caches' clock is frozen and moved by the test (the
// transport keeps the real one), so no test waits out a life.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "fs/client/fileclient/cc/libhdfs/hdfs_testutil.h"
#include "fs/common/port/time.h"
#include "fs/proto/fileserver.pb.h"
#include "testing/testutil/held_call.h"

namespace vorn {
namespace fs {
namespace {

std::atomic<int64_t> g_CacheMs{0};
int64_t FrozenMonotonic() { return g_CacheMs.load() * 1000; }

constexpr int64_t kLife = Inode::kAttrFreshMs;

class HdfsOtherProcessTest : public hdfstest::ClusterSuite {
 protected:
  void SetUp() override {
    ClusterSuite::SetUp();
    if (HasFatalFailure()) return;
    // From the real reading: entries of earlier tests are no younger.
    g_CacheMs.store(port::MonotonicMs());
    port::SetMonotonicClockForTest(&FrozenMonotonic);
  }
  void TearDown() override {
    port::SetMonotonicClockForTest(nullptr);
    EXPECT_EQ(mc_->ClearFaults(1), 0);
  }
  static void Pass(int64_t ms) { g_CacheMs.fetch_add(ms); }

  // Another process rewrites path to `count` bytes of 'o' ("write") or
  // appends `count` bytes of 'a' ("append"); its exit status.
  static int Other(const char* how, const std::string& path, int count) {
    const char* prog = VORN_HDFS_OTHER_WRITER;
    const std::string n = std::to_string(count);
    pid_t pid = fork();
    if (pid == 0) {
      execl(prog, prog, how, path.c_str(), n.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The size the path's information gives, or -1.
  int64_t Size(const std::string& path) {
    hdfsFileInfo* info = hdfsGetPathInfo(fs_, path.c_str());
    if (info == nullptr) return -1;
    const int64_t size = info->mSize;
    hdfsFreeFileInfo(info, 1);
    return size;
  }

  // A new file of `data`, closed.
  void Put(const std::string& path, const std::string& data) {
    hdfsFile f = hdfsOpenFile(fs_, path.c_str(), O_WRONLY, 0, 0, 0);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(hdfsWrite(fs_, f, data.data(), static_cast<tSize>(data.size())),
              static_cast<tSize>(data.size()));
    ASSERT_EQ(hdfsCloseFile(fs_, f), 0);
  }

  // What reads of f from its position return until one returns 0.
  std::string ReadOn(hdfsFile f) {
    std::string out;
    char buf[4096];
    for (tSize n; (n = hdfsRead(fs_, f, buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }
};

// The size this process wrote counts while a handle holds the file for
// writing; after its close the file ages like any other held only for
// reading: stat, the reader's available bytes and an append all follow the
// other process's rewrite.
TEST_F(HdfsOtherProcessTest, AfterTheWritersCloseAHeldFileFollowsAnotherProcess) {
  const std::string path = "/otherproc/mark";
  hdfsFile w = hdfsOpenFile(fs_, path.c_str(), O_WRONLY, 0, 0, 0);
  ASSERT_NE(w, nullptr);
  const std::string mine(5000, 'w');
  ASSERT_EQ(hdfsWrite(fs_, w, mine.data(), 5000), 5000);
  ASSERT_EQ(hdfsFlush(fs_, w), 0);
  hdfsFile r = hdfsOpenFile(fs_, path.c_str(), O_RDONLY, 0, 0, 0);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(Other("write", path, 777), 0);

  Pass(kLife);
  EXPECT_EQ(Size(path), 5000) << "held for writing";
  EXPECT_EQ(hdfsCloseFile(fs_, w), 0);
  Pass(kLife);
  EXPECT_EQ(Size(path), 777);
  EXPECT_EQ(hdfsAvailable(fs_, r), 777);

  hdfsFile a = hdfsOpenFile(fs_, path.c_str(), O_WRONLY | O_APPEND, 0, 0, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(hdfsTell(fs_, a), 777);
  const std::string tail(100, 't');
  ASSERT_EQ(hdfsWrite(fs_, a, tail.data(), 100), 100);
  EXPECT_EQ(hdfsCloseFile(fs_, a), 0);
  EXPECT_EQ(hdfsSeek(fs_, r, 0), 0);
  EXPECT_EQ(ReadOn(r), std::string(777, 'o') + tail);
  EXPECT_EQ(hdfsCloseFile(fs_, r), 0);
}

// A reader at the end of a file another process grows: within the life of
// its attributes it is answered from them; past it, hdfsAvailable and a
// read at the cached end ask again and see the new bytes.
TEST_F(HdfsOtherProcessTest, AHeldFileFollowsAnotherProcesssAppendOnceItsAttributesAge) {
  enum Probe { kAvailable, kRead };
  for (Probe probe : {kAvailable, kRead}) {
    SCOPED_TRACE(probe == kAvailable ? "hdfsAvailable" : "hdfsRead");
    const std::string path = "/otherproc/grow" + std::to_string(probe);
    Put(path, std::string(1000, 'p'));
    if (HasFatalFailure()) return;
    hdfsFile r = hdfsOpenFile(fs_, path.c_str(), O_RDONLY, 0, 0, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(ReadOn(r), std::string(1000, 'p'));
    ASSERT_EQ(Other("append", path, 500), 0);
    Pass(kLife - 1);
    if (probe == kAvailable) {
      EXPECT_EQ(hdfsAvailable(fs_, r), 1000);
      Pass(1);
      EXPECT_EQ(hdfsAvailable(fs_, r), 1500);
    } else {
      EXPECT_EQ(ReadOn(r), "");
      Pass(1);
      EXPECT_EQ(ReadOn(r), std::string(500, 'a'));
    }
    EXPECT_EQ(hdfsCloseFile(fs_, r), 0);
  }
}

// An answer counts from when its request went out: a walk's reply held
// while another process appends is as old as its request, not as its
// arrival, and what it brought ages from then.
TEST_F(HdfsOtherProcessTest, AHeldReplysEntriesAgeFromWhenItsRequestWentOut) {
  const std::string path = "/otherproc/late";
  Put(path, std::string(300, 'p'));
  Pass(kLife);  // nothing of the create's is left fresh
  int64_t seen = -2;
  testutil::WithCallHeld(
      mc_, 1, FileServer, PathWalkPlusProc, minicluster::FaultAction::kHoldReply,
      [&] { seen = Size(path); },
      [&] {
        EXPECT_EQ(Other("append", path, 50), 0);
        Pass(kLife / 2);
      });
  EXPECT_EQ(seen, 300);
  Pass(kLife / 2 - 1);
  EXPECT_EQ(Size(path), 300) << "within the life from the request";
  Pass(1);
  EXPECT_EQ(Size(path), 350);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
