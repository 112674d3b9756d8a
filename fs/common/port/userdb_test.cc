#include "fs/common/port/userdb.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>
#include <cstdlib>

#include <string>
#include <vector>

// Each test case runs in its own process (CTest runs them one by one), so
// configuring the identity in one case does not leak into another.
namespace vorn {
namespace port {
namespace {

// Ids far above anything a test machine's database holds.
constexpr uint32_t kUnknownUid = 3987654321u;
constexpr uint32_t kUnknownGid = 3987654322u;

std::string UserNameOf(uint32_t uid, uint32_t* gid = nullptr) {
  char buf[1024];
  UserRecord rec;
  UserRecord* res = nullptr;
  EXPECT_EQ(GetPwUid(uid, &rec, buf, sizeof(buf), &res), 0);
  if (res == nullptr) return "<none>";
  EXPECT_EQ(res->uid, uid);
  if (gid) *gid = res->gid;
  return res->name;
}

std::string GroupNameOf(uint32_t gid) {
  char buf[1024];
  GroupRecord rec;
  GroupRecord* res = nullptr;
  EXPECT_EQ(GetGrGid(gid, &rec, buf, sizeof(buf), &res), 0);
  return res ? res->name : "<none>";
}

std::vector<uint32_t> GroupList(const char* user, uint32_t group) {
  int count = 0;
  EXPECT_EQ(GetGroupList(user, group, nullptr, &count), -1);
  std::vector<uint32_t> groups(static_cast<size_t>(count));
  EXPECT_EQ(GetGroupList(user, group, groups.data(), &count), 0);
  groups.resize(static_cast<size_t>(count));
  return groups;
}

TEST(UserDbTest, DefaultIdentityIsTheRealProcessUser) {
  EXPECT_FALSE(IsSpoofedUser());
  EXPECT_EQ(GetUid(), static_cast<uint32_t>(geteuid()));
  EXPECT_EQ(GetGid(), static_cast<uint32_t>(getegid()));
  struct passwd* pw = getpwuid(geteuid());
  if (pw != nullptr) {
    EXPECT_EQ(UserNameOf(GetUid()), pw->pw_name);
  }
  EXPECT_EQ(UserNameOf(0), "root");
  uint32_t gid = 0;
  EXPECT_EQ(UserNameOf(kUnknownUid, &gid), "uid_3987654321");
  EXPECT_EQ(gid, kUnknownUid);
  EXPECT_EQ(GroupNameOf(kUnknownGid), "gid_3987654322");
  EXPECT_EQ(GroupNameOf(0), "root");
}

TEST(UserDbTest, ShortBufferAndUnknownNames) {
  char small[4];
  UserRecord rec;
  UserRecord* res = &rec;
  EXPECT_EQ(GetPwUid(0, &rec, small, sizeof(small), &res), 34);  // "root" needs 5
  EXPECT_EQ(res, nullptr);
  char buf[256];
  EXPECT_EQ(GetPwNam("no_such_user_vorn_test", &rec, buf, sizeof(buf), &res), 0);
  EXPECT_EQ(res, nullptr);
  GroupRecord grec;
  GroupRecord* gres = &grec;
  EXPECT_EQ(GetGrNam("no_such_group_vorn_test", &grec, buf, sizeof(buf), &gres), 0);
  EXPECT_EQ(gres, nullptr);
  EXPECT_EQ(GetPwNam("root", &rec, buf, sizeof(buf), &res), 0);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->uid, 0u);
  EXPECT_EQ(SetUid(0), -1);
  EXPECT_EQ(Sysconf(1), 1024);
  EXPECT_EQ(Sysconf(2), 1024);
  int* nullCount = nullptr;
  EXPECT_EQ(GetGroupList("root", 0, nullptr, nullCount), -1);
}

// The identity can be configured once per process, so the tests that
// configure it run in a child of their own.
void InChild(void (*body)()) {
  EXPECT_EXIT(
      {
        body();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

void ConfiguredIdentityAnswersFirstAndIsSetOnce() {
  ASSERT_EQ(InitSpoofedUser("app", 500, "staff", 20), 0);
  EXPECT_TRUE(IsSpoofedUser());
  EXPECT_EQ(GetUid(), 500u);
  EXPECT_EQ(GetEuid(), 500u);
  EXPECT_EQ(GetGid(), 20u);
  uint32_t gid = 0;
  EXPECT_EQ(UserNameOf(500, &gid), "app");
  EXPECT_EQ(gid, 20u);
  EXPECT_EQ(UserNameOf(0), "root");
  EXPECT_EQ(GroupNameOf(20), "staff");

  EXPECT_EQ(GroupList("app", 30), (std::vector<uint32_t>{20, 30}));
  EXPECT_EQ(GroupList("app", 20), (std::vector<uint32_t>{20}));
  EXPECT_EQ(GroupList("no_such_user_vorn_test", 30), (std::vector<uint32_t>{30}));

  uint32_t first = 0;
  EXPECT_EQ(GetGroups(1, &first), 1);
  EXPECT_EQ(first, 20u);

  char buf[256];
  UserRecord rec;
  UserRecord* res = nullptr;
  ASSERT_EQ(GetPwNam("app", &rec, buf, sizeof(buf), &res), 0);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->uid, 500u);

  // A second configuration changes nothing.
  EXPECT_EQ(InitSpoofedUser("other", 7, "wheel", 8), 0);
  EXPECT_EQ(GetUid(), 500u);
  EXPECT_EQ(UserNameOf(500), "app");

  // After clean-up the names read "root", the ids stay, and the identity
  // cannot be configured again.
  CleanupSpoofedUser();
  EXPECT_EQ(UserNameOf(500), "root");
  EXPECT_EQ(GroupNameOf(20), "root");
  EXPECT_EQ(InitSpoofedUser("again", 9, "again", 9), 0);
  EXPECT_EQ(GetUid(), 500u);
}

TEST(UserDbTest, ConfiguredIdentityAnswersFirstAndIsSetOnce) {
  InChild(ConfiguredIdentityAnswersFirstAndIsSetOnce);
}

TEST(UserDbTest, NullNamesConfigureRoot) {
  InChild([] {
    ASSERT_EQ(InitSpoofedUser(nullptr, 42, nullptr, 43), 0);
    EXPECT_EQ(UserNameOf(42), "root");
    EXPECT_EQ(GroupNameOf(43), "root");
    EXPECT_EQ(GroupList("root", 44), (std::vector<uint32_t>{43, 44}));
  });
}

}  // namespace
}  // namespace port
}  // namespace vorn
