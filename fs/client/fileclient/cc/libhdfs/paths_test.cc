#include "fs/client/fileclient/cc/libhdfs/paths.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "fs/client/fileclient/cc/core/credentials.h"
#include "testing/testutil/fresh_process.h"

namespace vorn {
namespace fs {
namespace {

TEST(LibHdfsPathsTest, NormalizePath) {
  struct Case {
    const char* in;
    const char* out;  // null: refused
  } cases[] = {
      {"/a/b", "/a/b"},
      {"vornfs://cldb1:7222/a/b", "/a/b"},
      {"VORNFS://cldb1/a", "/a"},
      {"vornfs:/a/b", "/a/b"},
      {"vornfs:a", "a"},
      {"vornfs://cldb1", nullptr},
      {"hdfs://h/a", nullptr},
      {"x/://y", nullptr},
      {"a/b", "a/b"},
      {"../a", "../a"},
      {"", ""},
      {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in != nullptr ? c.in : "(null)");
    const char* got = NormalizePath(c.in);
    if (c.out == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.out);
    }
  }
}

TEST(LibHdfsPathsTest, ReplaceAll) {
  struct Case {
    const char* text;
    const char* pattern;
    const char* repl;
    const char* out;  // null: refused
  } cases[] = {
      {"/home/$USERNAME/x/$USERNAME", "$USERNAME", "u", "/home/u/x/u"},
      {"aaa", "aa", "b", "ba"},  // no overlap
      {"abc", "x", "y", "abc"},
      {"abc", "", "y", "abc"},
      {"", "x", "y", ""},
      {"$U$U", "$U", "", ""},
      {nullptr, "x", "y", nullptr},
      {"abc", nullptr, "y", nullptr},
      {"abc", "b", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    std::string out;
    bool ok = ReplaceAll(c.text, c.pattern, c.repl, &out);
    EXPECT_EQ(ok, c.out != nullptr);
    if (ok) {
      EXPECT_EQ(out, c.out);
    }
  }
}

// The working directory is process-wide, and the first one set is taken
// below the default: these checks need a process where none was set.
void WorkingDirectoryChecks() {
  const std::string user = UidToUserName(DefaultUid());
  ASSERT_FALSE(user.empty());
  EXPECT_EQ(ProcessUserName(), user);

  // A relative first directory is taken below the default one.
  ASSERT_EQ(setWorkingDirectory("w"), 0);
  EXPECT_EQ(WorkingDirectory(), "/user/" + user + "/w");
  ASSERT_EQ(setWorkingDirectory("/home/$USERNAME/x/$USERNAME"), 0);
  EXPECT_EQ(WorkingDirectory(), "/home/" + user + "/x/" + user);
  ASSERT_EQ(setWorkingDirectory("vornfs://cldb1:7222/data"), 0);
  EXPECT_EQ(WorkingDirectory(), "/data");
  ASSERT_EQ(setWorkingDirectory("vornfs:sub"), 0);
  EXPECT_EQ(WorkingDirectory(), "/data/sub");

  std::string absolute;
  ASSERT_EQ(MakeAbsolute("a/b", &absolute), 0);
  EXPECT_EQ(absolute, "/data/sub/a/b");
  ASSERT_EQ(MakeAbsolute("/x", &absolute), 0);
  EXPECT_EQ(absolute, "/x");

  // Refusals keep the old directory.
  struct Case {
    std::string path;
    int err;
  } refused[] = {
      {"", 22},
      {"hdfs://h/a", 22},
      {"vornfs://cldb1", 22},
      {"vornfs:", 22},
      {"/" + std::string(kMaxApiPath, 'a'), 36},
      {std::string(kMaxApiPath - 9, 'a'), 36},  // too long once joined
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.path.substr(0, 20));
    errno = 0;
    EXPECT_EQ(setWorkingDirectory(c.path.c_str()), -1);
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(WorkingDirectory(), "/data/sub");
  }
  errno = 0;
  EXPECT_EQ(setWorkingDirectory(nullptr), -1);
  EXPECT_EQ(errno, 22);

  // "$USERNAME" may make a path that fitted too long.
  std::string grows = "/" + std::string(kMaxApiPath - 1 - 9, 'a') + "$USERNAME";
  ASSERT_EQ(grows.size(), kMaxApiPath);
  EXPECT_EQ(setWorkingDirectory(grows.c_str()), user.size() > 9 ? -1 : 0);

  // Joined paths are refused, never cut: the exact limit passes.
  ASSERT_EQ(setWorkingDirectory("/d"), 0);
  std::string fits(kMaxApiPath - 3, 'f');  // "/d/" + fits
  ASSERT_EQ(MakeAbsolute(fits.c_str(), &absolute), 0);
  EXPECT_EQ(absolute.size(), kMaxApiPath);
  std::string over = fits + "g";
  EXPECT_EQ(MakeAbsolute(over.c_str(), &absolute), 36);
  EXPECT_TRUE(absolute.empty());
  std::string longAbs = "/" + std::string(kMaxApiPath, 'x');
  EXPECT_EQ(MakeAbsolute(longAbs.c_str(), &absolute), 36);
}

TEST(LibHdfsPathsTest, WorkingDirectory) { testutil::InFreshProcess(WorkingDirectoryChecks); }

}  // namespace
}  // namespace fs
}  // namespace vorn
