#include "fs/common/port/host_account.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>

namespace vorn {
namespace port {
namespace {

TEST(HostAccountTest, AnswersTheKernelsAccount) {
  EXPECT_EQ(HostEffectiveUid(), static_cast<uint32_t>(geteuid()));
  char buf[256];
  struct passwd* pw = getpwuid(geteuid());
  if (pw == nullptr) {
    EXPECT_EQ(HostUserName(buf, sizeof(buf)), 2);
    EXPECT_STREQ(buf, "");
    return;
  }
  ASSERT_EQ(HostUserName(buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, pw->pw_name);
  // Exactly the name and its NUL fit; one byte less does not.
  size_t n = std::strlen(pw->pw_name);
  EXPECT_EQ(HostUserName(buf, n + 1), 0);
  EXPECT_EQ(HostUserName(buf, n), 34);
  EXPECT_STREQ(buf, "");
}

}  // namespace
}  // namespace port
}  // namespace vorn
