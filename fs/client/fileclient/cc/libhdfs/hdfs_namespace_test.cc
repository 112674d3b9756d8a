// The C API's namespace, file-information and block functions against a
// mini cluster in processes of its own (hdfs_testutil.h).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/credentials.h"
#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "fs/client/fileclient/cc/libhdfs/hdfs_testutil.h"

namespace vorn {
namespace fs {
namespace {

using hdfstest::Entry;
using hdfstest::kDir;
using hdfstest::kFile;
using hdfstest::kSymlink;
using minicluster::NamespaceEntry;

// Adds one listing helper to the shared suite; the handle `fs_`, the cluster `mc_`, `Make` and
// `Exists` are used here without being declared here. The tests build their trees under top
// directories of their own, such as /mk, /del or /ren.
class HdfsNamespaceTest : public hdfstest::ClusterSuite {
 protected:
  // The names a listing gives, in a set (the server's order is its own).
  std::set<std::string> Listed(const std::string& path) {
    // A failed listing is recorded with ADD_FAILURE and gives an empty set, because the ASSERT
    // macros return without a value and so cannot be used in a function that returns one.
    int n = -1;
    hdfsFileInfo* infos = hdfsListDirectory(fs_, path.c_str(), &n);
    std::set<std::string> names;
    if (infos == nullptr) {
      ADD_FAILURE() << "listing " << path << ": errno " << errno;
      return names;
    }
    // The insert copies each name into a std::string, so the set stays valid after the record
    // array is freed. The free call needs the same count the listing gave.
    for (int i = 0; i < n; i++) names.insert(infos[i].mName);
    hdfsFreeFileInfo(infos, n);
    return names;
  }
};

TEST_F(HdfsNamespaceTest, CreateDirectoryMakesMissingParents) {
  ASSERT_EQ(hdfsCreateDirectory(fs_, "/mk/a/b/c"), 0);
  for (const char* p : {"/mk", "/mk/a", "/mk/a/b", "/mk/a/b/c"}) {
    SCOPED_TRACE(p);
    // The record belongs to the caller and is freed once its fields are read. The ASSERT stops the
    // test before a null record could be dereferenced.
    hdfsFileInfo* info = hdfsGetPathInfo(fs_, p);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->mKind, kObjectKindDirectory);
    EXPECT_EQ(info->mPermissions, 0755);  // 0777 less the default umask
    hdfsFreeFileInfo(info, 1);
  }
  // Existing directories count as made, a trailing '/' and the root too.
  EXPECT_EQ(hdfsCreateDirectory(fs_, "/mk/a/b/c"), 0);
  EXPECT_EQ(hdfsCreateDirectory(fs_, "/mk/a/"), 0);
  EXPECT_EQ(hdfsCreateDirectory(fs_, "/"), 0);
  // Starting at -1 makes the check below show that the call stored a size: an untouched variable
  // would fail it.
  int size = -1;
  EXPECT_EQ(hdfsCreateDirectory2(fs_, "/mk/sized", &size), 0);
  EXPECT_GE(size, 0);
  // A file on the way or at the end is no directory.
  Make({Entry(kFile, "mk/file")});
  // A call that succeeds need not clear errno, so it is zeroed before a call that should fail.
  // Otherwise a value left by an earlier call could satisfy the check.
  errno = 0;
  EXPECT_EQ(hdfsCreateDirectory(fs_, "/mk/file"), -1);
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  EXPECT_EQ(hdfsCreateDirectory(fs_, "/mk/file/below"), -1);
  EXPECT_NE(errno, 0);
  // Relative paths lie below the working directory.
  ASSERT_EQ(hdfsSetWorkingDirectory(fs_, "/mk/a"), 0);
  // Joined to /mk/a this is /mk/a/rel/x. Neither rel nor x exists yet, so the relative form has to
  // make missing parents as well.
  EXPECT_EQ(hdfsCreateDirectory(fs_, "rel/x"), 0);
  EXPECT_TRUE(Exists("/mk/a/rel/x"));
  // With the working directory /mk/a, "rel" and "vornfs:rel/x" both resolve below it: a scheme
  // without a leading '/' in its path stays relative. The full URI is looked up through `fs_`
  // although its host names no real server.
  EXPECT_TRUE(Exists("rel"));
  EXPECT_TRUE(Exists("vornfs:rel/x"));
  EXPECT_TRUE(Exists("vornfs://anyhost:1/mk/a/rel"));
  errno = 0;
  EXPECT_EQ(hdfsExists(fs_, "/mk/none"), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(HdfsNamespaceTest, DeleteCases) {
  // Parents are listed before what lies in them. Entry paths have no leading '/', while a
  // symlink's target is written as the absolute path it should hold.
  Make({Entry(kDir, "del"), Entry(kDir, "del/full"), Entry(kFile, "del/full/f"),
        Entry(kDir, "del/full/sub"), Entry(kFile, "del/full/sub/g"), Entry(kDir, "del/empty"),
        Entry(kFile, "del/file"), Entry(kDir, "del/target"), Entry(kFile, "del/target/kept"),
        Entry(kSymlink, "del/link", "/del/target"), Entry(kDir, "del/wd"),
        Entry(kDir, "del/wd/d")});
  ASSERT_EQ(hdfsSetWorkingDirectory(fs_, "/del/wd"), 0);
  // `gone` and `kept` are looked up after the call whatever its result, so a refused delete is
  // also checked for having removed nothing it lists as kept.
  struct Case {
    const char* path;
    int recursive;
    int err;  // 0: removed
    std::vector<std::string> gone;
    std::vector<std::string> kept;
  } cases[] = {
      {"/del/full", 0, ENOTEMPTY, {}, {"/del/full/f"}},
      {"/del/full/", 1, 0, {"/del/full", "/del/full/sub/g"}, {"/del"}},
      {"/del/empty/", 0, 0, {"/del/empty"}, {}},
      {"/del/file", 0, 0, {"/del/file"}, {}},
      {"d/", 0, 0, {"/del/wd/d"}, {"/del/wd"}},
      {"/del/link", 1, 0, {"/del/link"}, {"/del/target/kept"}},
      {"/del/missing", 0, ENOENT, {}, {}},
      {"/", 1, EINVAL, {}, {"/del"}},
      {"/vorn/minicluster/", 1, EINVAL, {}, {"/del"}},
  };
  // The rows share one tree and their order matters. The first must fail with ENOTEMPTY and leave
  // /del/full/f, because the second then removes the same directory recursively. The "d/" row
  // relies on the working directory set above and resolves to /del/wd/d.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    EXPECT_EQ(hdfsDelete(fs_, c.path, c.recursive), c.err == 0 ? 0 : -1);
    if (c.err != 0) {
      EXPECT_EQ(errno, c.err);
    }
    for (const std::string& p : c.gone) EXPECT_FALSE(Exists(p)) << p;
    // For /del/link this shows that a recursive delete removes the link alone: /del/target/kept is
    // still there. For the two EINVAL rows it shows that the recursive flag did not reach /del.
    for (const std::string& p : c.kept) EXPECT_TRUE(Exists(p)) << p;
  }
}

TEST_F(HdfsNamespaceTest, RenameIntoDirectoriesAndToNewNames) {
  Make({Entry(kDir, "ren"), Entry(kFile, "ren/f"), Entry(kFile, "ren/g"), Entry(kDir, "ren/dir"),
        Entry(kSymlink, "ren/dirlink", "/ren/dir"), Entry(kFile, "ren/x"), Entry(kFile, "ren/l")});
  // The destination is an existing directory, so the source keeps its last name and goes inside:
  // /ren/f becomes /ren/dir/f. In the next rename /ren/h does not exist, so it is taken as the new
  // name itself.
  EXPECT_EQ(hdfsRename(fs_, "/ren/f", "/ren/dir"), 0);
  EXPECT_TRUE(Exists("/ren/dir/f"));
  EXPECT_FALSE(Exists("/ren/f"));
  EXPECT_EQ(hdfsRename(fs_, "/ren/g", "/ren/h"), 0);
  EXPECT_TRUE(Exists("/ren/h"));
  EXPECT_FALSE(Exists("/ren/g"));
  // A link to a directory as the destination moves the source into it.
  EXPECT_EQ(hdfsRename(fs_, "/ren/l", "/ren/dirlink"), 0);
  EXPECT_TRUE(Exists("/ren/dir/l"));
  // Each relative path is joined to the working directory on its own.
  ASSERT_EQ(hdfsSetWorkingDirectory(fs_, "/ren"), 0);
  EXPECT_EQ(hdfsRename(fs_, "x", "y"), 0);
  EXPECT_TRUE(Exists("/ren/y"));
  // A rename takes no URI forms: this one is relative and names nothing.
  errno = 0;
  // Without a leading '/' the string is joined to /ren like any relative name, and no such entry
  // exists. Read as a URI it would name /ren/y, which does exist, so ENOENT tells the two readings
  // apart.
  EXPECT_EQ(hdfsRename(fs_, "vornfs:///ren/y", "/ren/z"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(Exists("/ren/y"));
  errno = 0;
  EXPECT_EQ(hdfsRename(fs_, "/ren/none", "/ren/z"), -1);
  EXPECT_EQ(errno, ENOENT);
  // Renamed entries are found under their new names at once, not through
  // stale cache entries.
  EXPECT_EQ(hdfsRename(fs_, "/ren/dir", "/ren/moved"), 0);
  // This f is the file moved into /ren/dir by the first rename. Its old path was looked up then,
  // so a cached entry for /ren/dir/f could exist by now and must not be used.
  EXPECT_TRUE(Exists("/ren/moved/f"));
  EXPECT_FALSE(Exists("/ren/dir/f"));
}

// A path with trailing '/'s names what the path without them names, for
// each call that splits it into its directory and its name.
TEST_F(HdfsNamespaceTest, TrailingSlashesNameThePathWithoutThem) {
  Make({Entry(kDir, "ts"), Entry(kFile, "ts/f1"), Entry(kFile, "ts/f2"), Entry(kDir, "ts/d1"),
        Entry(kFile, "ts/f3"), Entry(kFile, "ts/f4"), Entry(kDir, "ts/d2")});
  ASSERT_EQ(hdfsSetWorkingDirectory(fs_, "/ts"), 0);
  // The calls take different arguments, so each row wraps its own in a lambda that returns 0 on
  // success. The paths in `gone` and `there` are absolute and without trailing slashes, so the
  // result is looked up under the plain name.
  struct Case {
    const char* what;
    std::function<int()> call;
    const char* gone;  // null: nothing goes
    const char* there;
    short mode;  // of `there` afterwards; 0: not looked at
  } cases[] = {
      {"rename from a file's path", [&] { return hdfsRename(fs_, "/ts/f1/", "/ts/f1b"); },
       "/ts/f1", "/ts/f1b", 0},
      {"rename to a new name", [&] { return hdfsRename(fs_, "/ts/f2", "/ts/f2b//"); }, "/ts/f2",
       "/ts/f2b", 0},
      {"rename of a relative directory", [&] { return hdfsRename(fs_, "d1//", "d1b/"); },
       "/ts/d1", "/ts/d1b", 0},
      {"delete", [&] { return hdfsDelete(fs_, "/ts/f3//", 0); }, "/ts/f3", "/ts", 0},
      {"delete of a relative directory", [&] { return hdfsDelete(fs_, "d2//", 0); }, "/ts/d2",
       "/ts", 0},
      {"mkdir", [&] { return hdfsCreateDirectory(fs_, "/ts/m1//"); }, nullptr, "/ts/m1", 0},
      {"create",
       [&] {
         // A failed open is turned into -1 and a good one into the result of the close, so the row
         // passes only if both steps work. Closing also releases the handle.
         hdfsFile f = hdfsOpenFile(fs_, "/ts/c1//", O_WRONLY | O_CREAT, 0, 0, 0);
         return f == nullptr ? -1 : hdfsCloseFile(fs_, f);
       },
       nullptr, "/ts/c1", 0},
      {"chmod of a relative file", [&] { return hdfsChmod(fs_, "f4/", 0600); }, nullptr, "/ts/f4",
       0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(c.call(), 0) << "errno " << errno;
    if (c.gone != nullptr) {
      EXPECT_FALSE(Exists(c.gone));
    }
    hdfsFileInfo* info = hdfsGetPathInfo(fs_, c.there);
    // A missing `there` ends the whole test and not just the row, since the mode check below reads
    // the record.
    ASSERT_NE(info, nullptr);
    if (c.mode != 0) {
      // The mode is compared only for the chmod row, where "f4/" is joined to /ts and must change
      // the file /ts/f4 to 0600.
      EXPECT_EQ(info->mPermissions, c.mode);
    }
    hdfsFreeFileInfo(info, 1);
  }
}

TEST_F(HdfsNamespaceTest, ListingsNameEveryEntry) {
  Make({Entry(kDir, "ls"), Entry(kDir, "ls/d"), Entry(kFile, "ls/d/x"), Entry(kDir, "ls/d/y"),
        Entry(kDir, "ls/empty"), Entry(kSymlink, "ls/link", "/ls/d")});
  const std::set<std::string> want = {"/ls/d/x", "/ls/d/y"};
  EXPECT_EQ(Listed("/ls/d"), want);
  // The trailing '/' must not show up in the names: /ls/d/ still gives /ls/d/x and not /ls/d//x.
  EXPECT_EQ(Listed("/ls/d/"), want);
  // Names are built from the path that was asked for, so a listing through the link gives
  // /ls/link/x and not the target's /ls/d/x. A relative path, as in the last case, still gives
  // absolute names.
  EXPECT_EQ(Listed("/ls/link"), (std::set<std::string>{"/ls/link/x", "/ls/link/y"}));
  ASSERT_EQ(hdfsSetWorkingDirectory(fs_, "/ls"), 0);
  EXPECT_EQ(Listed("d"), want);

  // An empty directory gives an array of no records, which is freed too.
  int n = -1;
  // A non-null array with a count of 0 is how an empty directory differs from a failed listing,
  // which returns null.
  hdfsFileInfo* infos = hdfsListDirectory(fs_, "/ls/empty", &n);
  ASSERT_NE(infos, nullptr);
  EXPECT_EQ(n, 0);
  hdfsFreeFileInfo(infos, 0);

  infos = hdfsListDirectory(fs_, "/ls/d", &n);
  ASSERT_NE(infos, nullptr);
  // The count is asserted because the loop indexes by it. It would also catch an entry given
  // twice, which the sets compared above would hide.
  ASSERT_EQ(n, 2);
  for (int i = 0; i < n; i++) {
    // The order of the records is not fixed, so the expected kind is chosen by name: y is the
    // directory and x the file.
    bool dir = std::string(infos[i].mName) == "/ls/d/y";
    EXPECT_EQ(infos[i].mKind, dir ? kObjectKindDirectory : kObjectKindFile);
    // The entries are expected to belong to the effective user and group of the test process,
    // given as names and not as numbers.
    EXPECT_EQ(infos[i].mOwner, UidToUserName(geteuid()));
    EXPECT_EQ(infos[i].mGroup, GidToGroupName(getegid()));
  }
  hdfsFreeFileInfo(infos, n);

  errno = 0;
  // `n` still holds 2 from the listing before, so reading 0 afterwards shows that a failed call
  // resets the count.
  EXPECT_EQ(hdfsListDirectory(fs_, "/ls/none", &n), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(n, 0);
}

// Entry names of the longest kind below a deep directory: each listed
// name runs past 4096 characters and must come back whole.
TEST_F(HdfsNamespaceTest, ListingNamesOfAnyLength) {
  const std::string part(250, 'd');
  std::string dir = "long";
  std::vector<NamespaceEntry> entries = {Entry(kDir, dir)};
  // Each round adds 251 characters to a start of 4. After 15 rounds the length is 3769, still
  // below 3900, so a 16th brings it to 4020. Each level is added as an entry of its own, parent
  // first.
  while (dir.size() < 3900) {
    dir += "/" + part;
    entries.push_back(Entry(kDir, dir));
  }
  // The two names differ only in their letter and reach to the very end of the path, so a name cut
  // short anywhere would not match the expected set.
  const std::string a(255, 'a');
  const std::string b(255, 'b');
  entries.push_back(Entry(kFile, dir + "/" + a));
  entries.push_back(Entry(kFile, dir + "/" + b));
  Make(entries);
  const std::string full = "/" + dir;
  std::set<std::string> names = Listed(full);
  EXPECT_EQ(names, (std::set<std::string>{full + "/" + a, full + "/" + b}));
  // Guards the setup: 1 + 4020 + 1 + 255 = 4277 characters. If the lengths above were changed so
  // that this fell to 4096 or less, the test would no longer cover what it is for.
  EXPECT_GT((full + "/" + a).size(), 4096u);
}

TEST_F(HdfsNamespaceTest, PathInfoAndAttributeChanges) {
  Make({Entry(kDir, "at"), Entry(kFile, "at/f"), Entry(kSymlink, "at/link", "/at/f"),
        Entry(kSymlink, "at/dangling", "/at/none")});
  hdfsFileInfo* info = hdfsGetPathInfo(fs_, "/at/link");
  ASSERT_NE(info, nullptr);
  // A link to a file is reported with the kind of a file but under its own name. The mode is
  // copied out before the record is freed, for comparison after the chmod.
  EXPECT_EQ(info->mKind, kObjectKindFile);
  EXPECT_STREQ(info->mName, "/at/link");
  const short linkMode = info->mPermissions;
  hdfsFreeFileInfo(info, 1);
  // A dangling link exists: the link itself is what is asked about.
  EXPECT_TRUE(Exists("/at/dangling"));

  // chmod follows a link; the mode reads back as set.
  ASSERT_EQ(hdfsChmod(fs_, "/at/link", 0700), 0);
  info = hdfsGetPathInfo(fs_, "/at/f");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->mPermissions, 0700);
  hdfsFreeFileInfo(info, 1);
  info = hdfsGetPathInfo(fs_, "/at/link");
  ASSERT_NE(info, nullptr);
  // The link's own mode has not moved, although the chmod was given the link's path. So
  // hdfsGetPathInfo reads the link itself, while hdfsChmod acts on its target.
  EXPECT_EQ(info->mPermissions, linkMode);
  hdfsFreeFileInfo(info, 1);

  // Only the access time: 100 s, the modification time as it was.
  info = hdfsGetPathInfo(fs_, "/at/f");
  ASSERT_NE(info, nullptr);
  const tTime mtime = info->mLastMod;
  hdfsFreeFileInfo(info, 1);
  // The modification time comes before the access time in the arguments, both in seconds, and a 0
  // means that this time is left alone. The second call does the reverse, and the access time must
  // still read 100.
  ASSERT_EQ(hdfsUtime(fs_, "/at/f", 0, 100), 0);
  info = hdfsGetPathInfo(fs_, "/at/f");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->mLastAccess, 100);
  EXPECT_EQ(info->mLastMod, mtime);
  hdfsFreeFileInfo(info, 1);
  ASSERT_EQ(hdfsUtime(fs_, "/at/f", 1234567, 0), 0);
  info = hdfsGetPathInfo(fs_, "/at/f");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->mLastMod, 1234567);
  EXPECT_EQ(info->mLastAccess, 100);
  hdfsFreeFileInfo(info, 1);

  // chown of the group alone, then of the owner alone.
  ASSERT_EQ(hdfsChown(fs_, "/at/f", nullptr, "daemon"), 0);
  info = hdfsGetPathInfo(fs_, "/at/f");
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->mGroup, "daemon");
  // A null name leaves that half of the ownership as it was: first the owner stays while the group
  // changes, then "daemon" stays while the owner becomes "nobody". Both names must be known where
  // the test runs, since unknown ones are refused below.
  EXPECT_EQ(info->mOwner, UidToUserName(geteuid()));
  hdfsFreeFileInfo(info, 1);
  ASSERT_EQ(hdfsChown(fs_, "/at/f", "nobody", nullptr), 0);
  info = hdfsGetPathInfo(fs_, "/at/f");
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->mOwner, "nobody");
  EXPECT_STREQ(info->mGroup, "daemon");
  hdfsFreeFileInfo(info, 1);

  // Names that do not resolve change nothing.
  errno = 0;
  EXPECT_EQ(hdfsChown(fs_, "/at/f", "vorn-no-such-user", nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(hdfsChown(fs_, "/at/f", nullptr, "vorn-no-such-group"), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(hdfsChmod(fs_, "/at/none", 0700), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(HdfsNamespaceTest, CapacityBlockSizeAndContainerSize) {
  // 268435456 bytes is 256 << 20, that is 256 MiB.
  EXPECT_EQ(hdfsGetDefaultBlockSize(fs_), 268435456);
  ASSERT_EQ(mc_->SetOption(0, "capacity_mb", 3000), 0);
  ASSERT_EQ(mc_->SetOption(0, "used_mb", 7), 0);
  // The options are set in units of 1 << 20 bytes and read back in bytes. 3000 << 20 is
  // 3145728000, more than a signed 32-bit int can hold, hence the LL and a result type wider than
  // int.
  EXPECT_EQ(hdfsGetCapacity(fs_), 3000LL << 20);
  EXPECT_EQ(hdfsGetUsed(fs_), 7LL << 20);
  // A CLDB that cannot answer gives -1.
  ASSERT_EQ(mc_->AddFault(0, 2345, 61, minicluster::FaultAction::kStatus, EIO), 0);
  errno = 0;
  EXPECT_EQ(hdfsGetCapacity(fs_), -1);
  EXPECT_NE(errno, 0);
  // The fault is removed before the file calls below, which need answers from the same cluster.
  ASSERT_EQ(mc_->ClearFaults(0), 0);

  Make({Entry(kDir, "cs"), Entry(kFile, "cs/f")});
  EXPECT_GE(hdfsGetNameContainerSizeBytes(fs_, "/cs/f"), 0);
  // What cannot be had reads as 0, not as an error.
  EXPECT_EQ(hdfsGetNameContainerSizeBytes(fs_, "/cs/none"), 0);

  // Block hosts: a directory has one piece; an empty file has none.
  char*** hosts = hdfsGetHosts(fs_, "/cs", 0, 100);
  // The result is an outer array with one entry per piece, ended by null, and each entry is an
  // array of host names. One piece therefore means hosts[0] is set, with at least one name in it,
  // and hosts[1] is null.
  ASSERT_NE(hosts, nullptr);
  ASSERT_NE(hosts[0], nullptr);
  EXPECT_NE(hosts[0][0], nullptr);
  EXPECT_EQ(hosts[1], nullptr);
  hdfsFreeHosts(hosts);
  // An empty file and a missing path both give null, so the return value alone does not tell them
  // apart.
  EXPECT_EQ(hdfsGetHosts(fs_, "/cs/f", 0, 100), nullptr);
  EXPECT_EQ(hdfsGetHosts(fs_, "/cs/none", 0, 100), nullptr);
}

TEST_F(HdfsNamespaceTest, RefusedFunctionsSayNotSupported) {
  // The paths /a and /b are not created and two rows pass null handles, yet EOPNOTSUPP is expected
  // throughout. The refusal thus comes before any look at the arguments, which could otherwise
  // give ENOENT or EINVAL.
  struct Case {
    const char* what;
    std::function<int()> call;
  } cases[] = {
      {"hdfsCopy", [&] { return hdfsCopy(fs_, "/a", fs_, "/b"); }},
      {"hdfsMove", [&] { return hdfsMove(fs_, "/a", fs_, "/b"); }},
      {"hdfsSetReplication", [&] { return hdfsSetReplication(fs_, "/a", 3); }},
      {"hdfsCopy of nothing", [] { return hdfsCopy(nullptr, nullptr, nullptr, nullptr); }},
      {"hdfsSetReplication of nothing", [] { return hdfsSetReplication(nullptr, nullptr, -1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
  }
}

// Every refused argument: the function's failure value and errno 22, with
// nothing done.
TEST_F(HdfsNamespaceTest, BadArgumentsAreRefused) {
  // /bad exists, so a row that uses it can fail only because of its other argument or the missing
  // handle, not with ENOENT.
  Make({Entry(kDir, "bad")});
  int n = 7;
  int size = 7;
  hdfsFileInfo* info = nullptr;
  // 5001 characters with the '/', for the rows that expect ENAMETOOLONG.
  const std::string tooLong = "/" + std::string(5000, 'x');
  // long long holds the different return types in one table. Calls that return a pointer go
  // through `!!`, so 0 stands for null; void calls yield a fixed 0 and are judged by errno alone.
  // The utime overflow row passes INT64_MAX / 100 seconds, which times 1000 is about ten times
  // INT64_MAX.
  struct Case {
    const char* what;
    std::function<long long()> call;
    long long result;
    int err;
  } cases[] = {
      {"exists: no fs", [&] { return hdfsExists(nullptr, "/bad"); }, -1, EINVAL},
      {"exists: null path", [&] { return hdfsExists(fs_, nullptr); }, -1, EINVAL},
      {"exists: empty path", [&] { return hdfsExists(fs_, ""); }, -1, EINVAL},
      {"exists: other scheme", [&] { return hdfsExists(fs_, "hdfs://h/bad"); }, -1, EINVAL},
      {"exists: URI without path", [&] { return hdfsExists(fs_, "vornfs://h"); }, -1, EINVAL},
      {"exists: too long", [&] { return hdfsExists(fs_, tooLong.c_str()); }, -1, ENAMETOOLONG},
      {"delete: no fs", [&] { return hdfsDelete(nullptr, "/bad", 1); }, -1, EINVAL},
      {"delete: null path", [&] { return hdfsDelete(fs_, nullptr, 1); }, -1, EINVAL},
      {"delete: other scheme", [&] { return hdfsDelete(fs_, "s3://b/bad", 1); }, -1, EINVAL},
      {"delete: too long", [&] { return hdfsDelete(fs_, tooLong.c_str(), 1); }, -1, ENAMETOOLONG},
      {"rename: no fs", [&] { return hdfsRename(nullptr, "/bad", "/b2"); }, -1, EINVAL},
      {"rename: null old", [&] { return hdfsRename(fs_, nullptr, "/b2"); }, -1, EINVAL},
      {"rename: empty new", [&] { return hdfsRename(fs_, "/bad", ""); }, -1, EINVAL},
      {"mkdir: no fs", [&] { return hdfsCreateDirectory(nullptr, "/bad/m"); }, -1, EINVAL},
      {"mkdir: empty path", [&] { return hdfsCreateDirectory2(fs_, "", &size); }, -1, EINVAL},
      {"mkdir: other scheme", [&] { return hdfsCreateDirectory(fs_, "x://h/m"); }, -1, EINVAL},
      {"list: no fs", [&] { return !!hdfsListDirectory(nullptr, "/bad", &n); }, 0, EINVAL},
      {"list: null path", [&] { return !!hdfsListDirectory(fs_, nullptr, &n); }, 0, EINVAL},
      {"info: no fs", [&] { return !!hdfsGetPathInfo(nullptr, "/bad"); }, 0, EINVAL},
      {"info: empty path", [&] { return !!hdfsGetPathInfo(fs_, ""); }, 0, EINVAL},
      {"free info: null", [&] { return hdfsFreeFileInfo(nullptr, 1), 0LL; }, 0, EINVAL},
      {"free info: negative count",
       [&] {
         // Fetches a real record and keeps it in the outer `info`, because the refused free leaves
         // it with the caller. Held only inside the lambda, it would leak.
         info = hdfsGetPathInfo(fs_, "/bad");
         hdfsFreeFileInfo(info, -1);
         return 0LL;
       },
       0, EINVAL},
      {"chown: no fs", [&] { return hdfsChown(nullptr, "/bad", "nobody", nullptr); }, -1, EINVAL},
      {"chown: no names", [&] { return hdfsChown(fs_, "/bad", nullptr, nullptr); }, -1, EINVAL},
      {"chmod: null path", [&] { return hdfsChmod(fs_, nullptr, 0700); }, -1, EINVAL},
      {"chmod: negative mode", [&] { return hdfsChmod(fs_, "/bad", -2); }, -1, EINVAL},
      {"utime: both 0", [&] { return hdfsUtime(fs_, "/bad", 0, 0); }, -1, EINVAL},
      {"utime: negative", [&] { return hdfsUtime(fs_, "/bad", -5, 0); }, -1, EINVAL},
      {"utime: overflows ms", [&] { return hdfsUtime(fs_, "/bad", INT64_MAX / 100, 0); }, -1,
       EINVAL},
      {"hosts: no fs", [&] { return !!hdfsGetHosts(nullptr, "/bad", 0, 1); }, 0, EINVAL},
      {"hosts: negative start", [&] { return !!hdfsGetHosts(fs_, "/bad", -1, 1); }, 0, EINVAL},
      {"hosts: negative length", [&] { return !!hdfsGetHosts(fs_, "/bad", 0, -1); }, 0, EINVAL},
      {"free hosts: null", [&] { return hdfsFreeHosts(nullptr), 0LL; }, 0, EINVAL},
      {"block size: no fs", [&] { return hdfsGetDefaultBlockSize(nullptr); }, -1, EINVAL},
      {"capacity: no fs", [&] { return hdfsGetCapacity(nullptr); }, -1, EINVAL},
      {"used: no fs", [&] { return hdfsGetUsed(nullptr); }, -1, EINVAL},
      {"container size: null path", [&] { return hdfsGetNameContainerSizeBytes(fs_, nullptr); }, -1,
       EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Most rows expect the same EINVAL, so without this reset a row that set no errno would pass
    // on the value left by the one before.
    errno = 0;
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(errno, c.err);
  }
  // The record the negative count left alone is still whole and freed here.
  ASSERT_NE(info, nullptr);
  // Reading the name shows that the refused call neither released nor cleared the record. The
  // count of 1 then frees it properly.
  EXPECT_STREQ(info->mName, "/bad");
  hdfsFreeFileInfo(info, 1);
  // Nothing was made, removed or renamed.
  EXPECT_TRUE(Exists("/bad"));
  EXPECT_FALSE(Exists("/bad/m"));
  EXPECT_FALSE(Exists("/b2"));
}

}  // namespace
}  // namespace fs
}  // namespace vorn
