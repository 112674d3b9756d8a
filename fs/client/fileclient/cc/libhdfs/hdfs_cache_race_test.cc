// Listings and creates whose replies a rename by this process overtakes:
// the mini cluster keeps a request or a reply (kHold, kHoldReply) while
// another thread renames the directory away and makes a new one under the
// old name, so the order asserted is the one driven, never a race. No
// spelling of the old path may then answer for what moved.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "fs/client/fileclient/cc/libhdfs/hdfs_testutil.h"
#include "fs/proto/fileserver.pb.h"
#include "testing/testutil/eventually.h"

namespace vorn {
namespace fs {
namespace {

using hdfstest::Entry;
using hdfstest::kDir;
using hdfstest::kFile;

class HdfsCacheRaceTest : public hdfstest::ClusterSuite {
 protected:
  void TearDown() override {
    EXPECT_EQ(mc_->ClearFaults(1), 0);
    EXPECT_EQ(mc_->SetOption(1, "readdir_max_entries", 0), 0);
  }
  // Runs `call` on a thread of its own while server 1 keeps its first call
  // of `proc` (served first with kHoldReply); once it waits there, runs
  // `change`, then lets it go.
  void WithHeld(uint32_t proc, minicluster::FaultAction how, const std::function<void()>& call,
                const std::function<void()>& change) {
    ASSERT_EQ(mc_->AddFault(1, FileServer, proc, how), 0);
    std::thread t(call);
    const bool held = testutil::Eventually([] { return mc_->HeldCalls(1) == 1; });
    EXPECT_TRUE(held);
    if (held) change();
    EXPECT_GE(mc_->HeldCalls(1, true), 0);
    t.join();
    EXPECT_EQ(mc_->ClearFaults(1), 0);
  }
  // Renames dir/a to dir/z and makes a new, empty dir/a.
  void MoveAway(const std::string& dir) {
    EXPECT_EQ(hdfsRename(fs_, (dir + "/a").c_str(), (dir + "/z").c_str()), 0);
    EXPECT_EQ(hdfsCreateDirectory(fs_, (dir + "/a").c_str()), 0);
  }
};

TEST_F(HdfsCacheRaceTest, AListingOvertakenByARenameOfItsDirectoryKeepsTheOldNamesOut) {
  struct Case {
    const char* dir;
    uint32_t proc;  // the call held
    int perPage;    // entries a page (0: all)
  } cases[] = {
      {"/lr1", PathWalkPlusProc, 0},  // the look-up of the directory
      {"/lr2", ReaddirProc, 2},       // the first of several pages
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.dir);
    const std::string d = std::string(k.dir).substr(1);
    Make({Entry(kDir, d), Entry(kDir, d + "/a"), Entry(kFile, d + "/a/e0"),
          Entry(kFile, d + "/a/e1"), Entry(kFile, d + "/a/e2"), Entry(kFile, d + "/a/e3"),
          Entry(kFile, d + "/a/e4"), Entry(kFile, d + "/a/e5")});
    ASSERT_EQ(mc_->SetOption(1, "readdir_max_entries", k.perPage), 0);
    const std::string a = std::string(k.dir) + "/a";
    WithHeld(
        k.proc, minicluster::FaultAction::kHoldReply,
        [&] {
          int n = -1;
          hdfsFileInfo* infos = hdfsListDirectory(fs_, a.c_str(), &n);
          EXPECT_NE(infos, nullptr);
          if (infos != nullptr) hdfsFreeFileInfo(infos, n);
        },
        [&] { MoveAway(k.dir); });
    ASSERT_EQ(mc_->SetOption(1, "readdir_max_entries", 0), 0);
    for (const char* e : {"e0", "e1", "e2", "e3", "e4", "e5"}) {
      SCOPED_TRACE(e);
      EXPECT_FALSE(Exists(a + "/" + e));
      EXPECT_EQ(hdfsOpenFile(fs_, (a + "/" + e).c_str(), O_RDONLY, 0, 0, 0), nullptr);
      EXPECT_TRUE(Exists(std::string(k.dir) + "/z/" + e));
    }
  }
}

TEST_F(HdfsCacheRaceTest, ACreateOvertakenByARenameOfItsParentKeepsTheOldPathOut) {
  Make({Entry(kDir, "cr"), Entry(kDir, "cr/a")});
  hdfsFile f = nullptr;
  WithHeld(
      PathWalkPlusProc, minicluster::FaultAction::kHoldReply,
      [&] {
        f = hdfsOpenFile(fs_, "/cr/a/f", O_WRONLY | O_CREAT, 0, 0, 0);
        EXPECT_NE(f, nullptr);
      },
      [&] { MoveAway("/cr"); });
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(hdfsCloseFile(fs_, f), 0);
  EXPECT_TRUE(Exists("/cr/z/f"));
  EXPECT_FALSE(Exists("/cr/a/f"));
  EXPECT_EQ(hdfsOpenFile(fs_, "/cr/a/f", O_RDONLY, 0, 0, 0), nullptr);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
