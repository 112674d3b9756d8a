// What the C API's caches answer after this process renamed or removed
// something: under no spelling of the old path (other slashes, ".", a
// symbolic link) does the moved object answer, also when a listing's or
// create's reply was overtaken by the rename. The mini cluster keeps a
// reply (kHoldReply) while another thread renames the directory away and
// makes a new one under the old name, so the order asserted is the one
// driven, never a race.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "fs/client/fileclient/cc/libhdfs/hdfs_testutil.h"
#include "fs/proto/fileserver.pb.h"
#include "testing/testutil/held_call.h"

namespace vorn {
namespace fs {
namespace {

using hdfstest::Entry;
using hdfstest::kDir;
using hdfstest::kFile;
using hdfstest::kSymlink;

class HdfsCachesTest : public hdfstest::ClusterSuite {
 protected:
  void TearDown() override {
    EXPECT_EQ(mc_->ClearFaults(1), 0);
    EXPECT_EQ(mc_->SetOption(1, "readdir_max_entries", 0), 0);
  }
  // Renames dir/a to dir/z and makes a new, empty dir/a.
  void MoveAway(const std::string& dir) {
    EXPECT_EQ(hdfsRename(fs_, (dir + "/a").c_str(), (dir + "/z").c_str()), 0);
    EXPECT_EQ(hdfsCreateDirectory(fs_, (dir + "/a").c_str()), 0);
  }
};

TEST_F(HdfsCachesTest, AListingOvertakenByARenameOfItsDirectoryKeepsTheOldNamesOut) {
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
    testutil::WithCallHeld(
        mc_, 1, FileServer, k.proc, minicluster::FaultAction::kHoldReply,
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

// The walk to the parent answered before the rename: it is walked again, so
// the file goes where its path leads now, and no spelling names it wrongly.
TEST_F(HdfsCachesTest, ACreateOvertakenByARenameOfItsParentGoesWhereItsPathLeadsNow) {
  Make({Entry(kDir, "cr"), Entry(kDir, "cr/a")});
  hdfsFile f = nullptr;
  testutil::WithCallHeld(
      mc_, 1, FileServer, PathWalkPlusProc, minicluster::FaultAction::kHoldReply,
      [&] {
        f = hdfsOpenFile(fs_, "/cr/a/f", O_WRONLY | O_CREAT, 0, 0, 0);
        EXPECT_NE(f, nullptr);
      },
      [&] { MoveAway("/cr"); });
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(hdfsCloseFile(fs_, f), 0);
  EXPECT_FALSE(Exists("/cr/z/f"));
  EXPECT_TRUE(Exists("/cr/a/f"));
  hdfsFile r = hdfsOpenFile(fs_, "/cr/a/f", O_RDONLY, 0, 0, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(hdfsCloseFile(fs_, r), 0);
}

TEST_F(HdfsCachesTest, NoSpellingOfAMovedPathAnswersForIt) {
  enum How { kRename, kDelete };
  struct Case {
    const char* dir;
    const char* seen;  // looked up (or listed, ending in '/') first
    How how;
    const char* moved;  // renamed away or deleted
    const char* gone;   // then answers for nothing
  } cases[] = {
      {"/sp1", "/sp1/d//f", kRename, "/sp1/d/f", "/sp1/d//f"},
      {"/sp2", "/sp2/d/./f", kRename, "/sp2/d/f", "/sp2/d/f/"},
      {"/sp3", "/sp3/d/f", kRename, "/sp3//d/./f", "/sp3/./d/f"},
      {"/sp4", "/sp4/d/f", kDelete, "/sp4/d//f", "/sp4/d/f"},
      // Through a link /spN/l to /spN/d.
      {"/sp5", "/sp5/l/", kRename, "/sp5/d/f", "/sp5/l/f"},
      {"/sp6", "/sp6/l/", kRename, "/sp6/d", "/sp6/l/f"},
      {"/sp7", "/sp7/d/f", kDelete, "/sp7/l/f", "/sp7/d/f"},
      {"/sp8", "/sp8/l/f", kRename, "/sp8/d/f", "/sp8/l/f"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.dir);
    const std::string d = std::string(k.dir).substr(1);
    Make({Entry(kDir, d), Entry(kDir, d + "/d"), Entry(kFile, d + "/d/f"),
          Entry(kSymlink, d + "/l", std::string(k.dir) + "/d")});
    const std::string seen = k.seen;
    if (seen.back() == '/') {
      int n = -1;
      hdfsFileInfo* infos = hdfsListDirectory(fs_, seen.c_str(), &n);
      ASSERT_NE(infos, nullptr);
      EXPECT_EQ(n, 1);
      hdfsFreeFileInfo(infos, n);
    }
    EXPECT_TRUE(Exists(seen.back() == '/' ? seen + "f" : seen));
    if (k.how == kRename) {
      ASSERT_EQ(hdfsRename(fs_, k.moved, (std::string(k.dir) + "/moved").c_str()), 0);
    } else {
      ASSERT_EQ(hdfsDelete(fs_, k.moved, 0), 0);
    }
    EXPECT_FALSE(Exists(k.gone));
    EXPECT_EQ(hdfsOpenFile(fs_, k.gone, O_RDONLY, 0, 0, 0), nullptr);
    EXPECT_FALSE(Exists(seen.back() == '/' ? seen + "f" : seen));
  }
}

// A call whose cached fid went stale while this process removed the path,
// made it again and wrote to it forgets that fid only: the writer keeps
// its inode and its bytes, and the call is done on what the path names
// now. The mini cluster keeps the call unserved until the path is new.
TEST_F(HdfsCachesTest, AStaleCachedFidLeavesTheNewWriterOfThePathAlone) {
  struct Case {
    const char* dir;
    uint32_t proc;              // the call held, on the old fid
    const char* cached;         // looked up first, so that its fid is cached
    const char* removed;        // removed (recursively) and made again
    const char* written;        // made again and written meanwhile
    std::function<int()> call;  // the call held; then 0
    const char* after;          // where the written bytes are afterwards
  } cases[] = {
      {"/st1", SetattrSUProc, "/st1/f", "/st1/f", "/st1/f",
       [&] { return hdfsChmod(fs_, "/st1/f", 0640); }, "/st1/f"},
      {"/st2", RenameProc, "/st2/d", "/st2/d", "/st2/d/f",
       [&] { return hdfsRename(fs_, "/st2/d/f", "/st2/d/g"); }, "/st2/d/g"},
  };
  const std::string data(50, 'w');
  for (const Case& k : cases) {
    SCOPED_TRACE(k.dir);
    const std::string d = std::string(k.dir).substr(1);
    Make({Entry(kDir, d), Entry(kDir, d + "/d"), Entry(kFile, d + "/f"), Entry(kFile, d + "/d/f")});
    ASSERT_TRUE(Exists(k.cached));
    hdfsFile w = nullptr;
    testutil::WithCallHeld(
        mc_, 1, FileServer, k.proc, minicluster::FaultAction::kHold,
        [&] { EXPECT_EQ(k.call(), 0); },
        [&] {
          ASSERT_EQ(hdfsDelete(fs_, k.removed, 1), 0);
          if (std::string(k.removed) != k.written) {
            ASSERT_EQ(hdfsCreateDirectory(fs_, k.removed), 0);
          }
          w = hdfsOpenFile(fs_, k.written, O_WRONLY | O_CREAT, 0, 0, 0);
          ASSERT_NE(w, nullptr);
          EXPECT_EQ(hdfsWrite(fs_, w, data.data(), static_cast<tSize>(data.size())),
                    static_cast<tSize>(data.size()));
        });
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(hdfsWrite(fs_, w, data.data(), static_cast<tSize>(data.size())),
              static_cast<tSize>(data.size()));
    EXPECT_EQ(hdfsCloseFile(fs_, w), 0);
    hdfsFileInfo* info = hdfsGetPathInfo(fs_, k.after);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->mSize, static_cast<tOffset>(2 * data.size()));
    hdfsFreeFileInfo(info, 1);
    hdfsFile r = hdfsOpenFile(fs_, k.after, O_RDONLY, 0, 0, 0);
    ASSERT_NE(r, nullptr);
    char buf[256];
    EXPECT_EQ(hdfsRead(fs_, r, buf, sizeof buf), static_cast<tSize>(2 * data.size()));
    EXPECT_EQ(hdfsCloseFile(fs_, r), 0);
  }
}

// A file this process writes and holds: a listing of its directory shows
// the size a stat shows, bytes still buffered here included (the server
// has none of a short write yet, and only whole buffers of a long one).
TEST_F(HdfsCachesTest, AListingShowsTheSizeAStatShowsOfAFileThisProcessWrites) {
  Make({Entry(kDir, "lsw")});
  int made = 0;
  for (const size_t bytes : {size_t{100}, size_t{(1u << 20) + 103}}) {
    SCOPED_TRACE(bytes);
    const std::string path = "/lsw/f" + std::to_string(made++);
    const std::string data(bytes, 'l');
    hdfsFile w = hdfsOpenFile(fs_, path.c_str(), O_WRONLY | O_CREAT, 0, 0, 0);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(hdfsWrite(fs_, w, data.data(), static_cast<tSize>(bytes)),
              static_cast<tSize>(bytes));
    hdfsFileInfo* info = hdfsGetPathInfo(fs_, path.c_str());
    EXPECT_NE(info, nullptr);
    if (info != nullptr) {
      EXPECT_EQ(info->mSize, static_cast<tOffset>(bytes));
      hdfsFreeFileInfo(info, 1);
    }
    int n = -1;
    hdfsFileInfo* infos = hdfsListDirectory(fs_, "/lsw", &n);
    EXPECT_NE(infos, nullptr);
    int listed = 0;
    for (int i = 0; infos != nullptr && i < n; ++i) {
      if (std::string(infos[i].mName).find(path) == std::string::npos) continue;
      ++listed;
      EXPECT_EQ(infos[i].mSize, static_cast<tOffset>(bytes));
    }
    EXPECT_EQ(listed, 1);
    if (infos != nullptr) hdfsFreeFileInfo(infos, n);
    EXPECT_EQ(hdfsCloseFile(fs_, w), 0);
  }
}

}  // namespace
}  // namespace fs
}  // namespace vorn
