/*
 * Tests the buffer growth with a fake look-up and the record look-ups against the real host. The
 * growth test notes each size it is offered, so both the result and the path to it are compared.
 * The other tests rely on the machine having a user root with id 0, a group with id 0, and no
 * record under the made-up names and ids.
 */
#include "fs/common/port/host_userdb.h"

#include <errno.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vorn {
namespace port {
namespace {

constexpr size_t kMiB = 1 << 20;

// A record needing `need` bytes: the buffer sizes the loop tries and what
// it ends with.
TEST(HostUserDbTest, BufferDoublesWhileAtMostFourMiB) {
  struct Case {
    const char* what;
    size_t first, need;
    int want;
    std::vector<size_t> sizes;
  } cases[] = {
      {"fits the first buffer", 1024, 100, 0, {1024}},
      {"one doubling", 1024, 1025, 0, {1024, 2048}},
      {"the last size tried is the first above 4 MiB",
       1024,
       8 * kMiB,
       0,
       {1024, 2048, 4096, 8192, 16384, 32768, 65536, 131072, 262144, 524288, kMiB, 2 * kMiB,
        4 * kMiB, 8 * kMiB}},
      {"past it the look-up fails",
       1024,
       8 * kMiB + 1,
       ERANGE,
       {1024, 2048, 4096, 8192, 16384, 32768, 65536, 131072, 262144, 524288, kMiB, 2 * kMiB,
        4 * kMiB, 8 * kMiB}},
      {"a first size above the limit gets no second try", 5 * kMiB, 6 * kMiB, ERANGE, {5 * kMiB}},
  };
  for (const Case& c : cases) {
    std::vector<size_t> sizes;
    int rc = WithGrowingBuffer(c.first, [&](char* buf, size_t len) {
      sizes.push_back(len);
      buf[len - 1] = 'x';  // the whole buffer is ours
      // Succeeds from need bytes on: a need of 1025 refuses 1024 and accepts 2048.
      return len >= c.need ? 0 : ERANGE;
    });
    EXPECT_EQ(rc, c.want) << c.what;
    EXPECT_EQ(sizes, c.sizes) << c.what;
  }
  int other = WithGrowingBuffer(64, [](char*, size_t) { return EIO; });
  EXPECT_EQ(other, EIO) << "errors other than ERANGE end the look-up";
}

TEST(HostUserDbTest, KnownAndUnknownRecords) {
  HostUser root;
  ASSERT_EQ(HostUserByName("root", &root), 0);
  EXPECT_EQ(root.uid, 0u);
  EXPECT_EQ(root.name, "root");
  HostUser byUid;
  ASSERT_EQ(HostUserByUid(0, &byUid), 0);
  EXPECT_EQ(byUid.name, "root");
  HostGroup g;
  ASSERT_EQ(HostGroupByGid(0, &g), 0);
  HostGroup byName;
  // The name of group 0 differs between systems, so it is taken from the look-up by id instead of
  // being written here.
  ASSERT_EQ(HostGroupByName(g.name.c_str(), &byName), 0);
  EXPECT_EQ(byName.gid, 0u);

  // No made-up records: unknown names and ids are reported as such.
  HostUser u;
  HostGroup gr;
  EXPECT_EQ(HostUserByName("no-such-user-vorn", &u), ENOENT);
  EXPECT_EQ(HostGroupByName("no-such-group-vorn", &gr), ENOENT);
  // 4000000001 fits in 32 unsigned bits but not in signed ones, so the look-ups are also asked
  // with an id above 2147483647.
  EXPECT_EQ(HostUserByUid(4000000001u, &u), ENOENT);
  EXPECT_EQ(HostGroupByGid(4000000001u, &gr), ENOENT);
  EXPECT_EQ(HostUserByName(nullptr, &u), EINVAL);
}

TEST(HostUserDbTest, GroupListHoldsThePrimaryGroup) {
  HostUser root;
  ASSERT_EQ(HostUserByName("root", &root), 0);
  std::vector<uint32_t> groups;
  ASSERT_EQ(HostGroupList("root", root.gid, &groups), 0);
  EXPECT_NE(std::find(groups.begin(), groups.end(), root.gid), groups.end());
  // The host lists a given gid even for a user it does not know.
  ASSERT_EQ(HostGroupList("no-such-user-vorn", 4242, &groups), 0);
  // The vector still held root's groups from the call before; equality shows that the list is
  // replaced, not appended to.
  EXPECT_EQ(groups, std::vector<uint32_t>{4242});
}

}  // namespace
}  // namespace port
}  // namespace vorn
