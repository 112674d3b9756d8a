// The readers of the cluster list and of core-site.xml with each of their
// allocations failing in turn. A binary of its own: the allocation seam
// replaces operator new for every test linked with it, which would cost
// the others the sanitizer's checks of new and delete.
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "baseutils/src/cc/security.h"
#include "fs/client/fileclient/cc/core/clusterconfreader.h"
#include "fs/client/fileclient/cc/core/coresite.h"
#include "fs/client/fileclient/cc/core/fcclusterconf.h"
#include "fs/common/errors.h"
#include "testing/testutil/failing_new.h"
#include "testing/testutil/fresh_process.h"
#include "testing/testutil/temp_dir.h"

namespace vorn {
namespace fs {
namespace {

using testutil::TempDir;
using testutil::WithAllocationFailing;
using testutil::WriteFile;

// Far more than any of these calls makes; the sweep ends at the first n
// the call does not reach.
constexpr long kMaxAllocations = 20000;

int FakeResolve(const char* host, uint32_t* ip) {
  if (strcasecmp(host, "cldb1") != 0) return ErrHostUnreachable;
  *ip = 0x0a090901;  // 10.9.9.1
  return 0;
}

// The lowest descriptor free: a file left open by a call moves it.
int LowestFreeDescriptor() {
  const int fd = dup(2);
  if (fd >= 0) close(fd);
  return fd;
}

// Runs call with its 1st, 2nd, ... allocation failing until one is past its
// last, prepare(n) (when given) before each; each run that reached its
// failing allocation must give ENOMEM and leave no file open. The number
// of allocations swept.
long SweepForEnomem(const std::function<int()>& call,
                    const std::function<void(long)>& prepare = nullptr) {
  const int freeFd = LowestFreeDescriptor();
  long n = 1;
  for (; n < kMaxAllocations; n++) {
    if (prepare) prepare(n);
    int rc = -1;
    if (!WithAllocationFailing(n, [&] { rc = call(); })) {
      EXPECT_EQ(rc, 0) << "unarmed past allocation " << n;
      break;
    }
    EXPECT_EQ(rc, ErrNoMemory) << "allocation " << n;
    EXPECT_EQ(LowestFreeDescriptor(), freeFd) << "allocation " << n;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_LT(n, kMaxAllocations);
  return n - 1;
}

// A line whose option could not be stored, a CLDB address that could not be
// copied, the default name's entry, the loopback entry: whichever
// allocation fails, the load fails with ENOMEM, since a registry without
// that entry would send opens to another cluster. The line that is no
// cluster is skipped still.
TEST(ClusterListBoundaryTest, ALoadThatRunsOutOfMemoryFailsWithEnomem) {
  TempDir dir;
  const std::string list = dir.File("list");
  // A cluster of its own each time: the option table stores a cluster's
  // first option.
  auto write = [&](long n) {
    WriteFile(list, "# comment\nc1-" + std::to_string(n) +
                        " secure=true 10.1.1.1\n"
                        "noaddr nosuchhost\n"
                        "c2 nodeA,10.1.1.5:5181;cldb1\n");
  };
  const std::string defaultName = "vornfs://10.4.4.4:5181";
  write(0);
  {
    FCClusterConf conf(&FakeResolve);
    ASSERT_EQ(conf.Load(defaultName, list), 0);
    std::vector<std::string> names;
    for (size_t i = 0; i < conf.size(); i++) names.push_back(conf.at(i)->name);
    EXPECT_EQ(names, (std::vector<std::string>{"10.4.4.4:5181", "c1-0", "c2", "127.0.0.1:7222"}));
  }
  const long swept = SweepForEnomem(
      [&] {
        FCClusterConf conf(&FakeResolve);
        return conf.Load(defaultName, list);
      },
      write);
  EXPECT_GT(swept, 10);
}

// The security layer's readers: a first line lost to memory would make the
// second cluster the default one, and a lost "secure=true" a secure
// cluster an open one.
TEST(ClusterListBoundaryTest, TheSecurityReadersOfTheListGiveEnomem) {
  testutil::InFreshProcess([] {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.File("conf").c_str(), 0700), 0);
    setenv("VORN_HOME", dir.path().c_str(), 1);
    // The first cluster new each time, as above.
    auto write = [&](long n) {
      WriteFile(dir.File("conf/vorn-clusters.conf"),
                "c1-" + std::to_string(n) +
                    " secure=true some.host:7222\nc2 10.1.1.2\nc3 secure=true 10.1.1.3\n");
    };
    write(0);
    char buf[64];
    ASSERT_EQ(ReadDefaultClusterName(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "c1-0");
    EXPECT_GT(SweepForEnomem([&] { return ReadDefaultClusterName(buf, sizeof(buf)); }, write), 5);
    std::string first;
    EXPECT_GT(SweepForEnomem([&] { return ReadClusterListOptions(&first); }, write), 5);
    write(0);
    EXPECT_EQ(ReadClusterListOptions(&first), 0);
    EXPECT_EQ(first, "c1-0");
    EXPECT_TRUE(Security::GetInstance()->IsSecurityEnabled("c3"));
  });
}

// core-site.xml: an allocation that fails throws to the caller's boundary,
// and leaves no file open.
TEST(ClusterListBoundaryTest, CoreSiteReadingOutOfMemoryLeavesNoFileOpen) {
  TempDir dir;
  const std::string path = dir.File("core-site.xml");
  WriteFile(path,
            "<configuration>\n"
            "  <property><name>fs.default.name</name><value>vornfs://a:1</value></property>\n"
            "  <property><name>" +
                std::string(20000, 'k') + "</name><value>v</value></property>\n</configuration>\n");
  std::vector<CoreSiteProperty> props;
  ASSERT_TRUE(ReadCoreSiteProperties(path, &props));
  ASSERT_EQ(props.size(), 2u);
  const long swept = SweepForEnomem([&] {
    try {
      return ReadCoreSiteProperties(path, &props) ? 0 : ErrIo;
    } catch (const std::bad_alloc&) {
      return ErrNoMemory;
    }
  });
  EXPECT_GT(swept, 3);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
