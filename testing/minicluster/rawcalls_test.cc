// The mini cluster's processes against a raw client that sends what the
// library's client never does: bulk data announced and cut off, or
// announced far beyond what any service takes.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fs/proto/common.pb.h"
#include "testing/minicluster/call_router.h"
#include "testing/minicluster/control.pb.h"
#include "testing/minicluster/minicluster.h"
#include "testing/minicluster/rpc_client.h"
#include "testing/rpcpeer/rawpeer.h"

namespace vorn {
namespace minicluster {
namespace {

using fs::testing::RawPeer;
using fs::testing::RawReply;

// Resident memory of a process in KiB (0 when unknown).
long ResidentKiB(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof(line), f) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::atol(line + 6);
  }
  std::fclose(f);
  return kib;
}

// The first bytes of a request to prog that announces bulk bytes.
std::string Announcing(uint32_t prog, uint32_t callId, uint32_t bulk) {
  std::string hdr;
  fs::testing::RawRequestHeader(prog, 1, callId, 1).SerializeToString(&hdr);
  return fs::testing::RawFrameHead(hdr, std::string(), bulk);
}

class RawCallsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mc_ = new MiniCluster;
    MiniClusterOptions o;
    o.fileservers = 1;
    ASSERT_EQ(0, mc_->Start(o)) << mc_->error();
  }
  static void TearDownTestSuite() {
    if (mc_ != nullptr) {
      EXPECT_EQ(0, mc_->Stop());
    }
    delete mc_;
    mc_ = nullptr;
  }

  // Whether server still runs as the same process and answers.
  static bool Serves(int server, pid_t pid) {
    InfoReply info;
    return mc_->Control(server).Info(&info) == 0 && static_cast<pid_t>(info.pid()) == pid;
  }

  static MiniCluster* mc_;
};

MiniCluster* RawCallsTest::mc_ = nullptr;

TEST_F(RawCallsTest, ConnectionCutDuringBulkDataLeavesEveryProcessServing) {
  struct Target {
    int server;
    uint32_t prog;
  } targets[] = {{0, fs::Cldb}, {1, fs::FileServer}, {0, kControlProgram}};
  struct Cut {
    const char* what;
    uint32_t sent;
    bool reset;
  } cuts[] = {
      {"FIN before any bulk byte", 0, false},
      {"FIN in the middle of the bulk data", 30000, false},
      {"RST in the middle of the bulk data", 30000, true},
  };
  for (const Target& t : targets) {
    pid_t pid = mc_->pid(t.server);
    for (const Cut& c : cuts) {
      RawPeer p;
      ASSERT_TRUE(p.Connect(mc_->port(t.server)));
      ASSERT_TRUE(p.Send(Announcing(t.prog, 9, 100000) + std::string(c.sent, 'x')));
      ASSERT_TRUE(p.WaitSent());
      if (c.reset) {
        usleep(20000);  // let the server start reading before the reset
        p.Reset();
      } else {
        p.Close();
      }
      EXPECT_TRUE(Serves(t.server, pid))
          << "server " << t.server << ", program " << t.prog << ": " << c.what;
    }
  }
}

TEST_F(RawCallsTest, AnnouncedBulkDataTakesMemoryOnlyAsItArrives) {
  pid_t pid = mc_->pid(1);
  ASSERT_TRUE(Serves(1, pid));
  long before = ResidentKiB(pid);
  ASSERT_GT(before, 0);
  RawPeer p;
  ASSERT_TRUE(p.Connect(mc_->port(1)));
  ASSERT_TRUE(p.Send(Announcing(fs::FileServer, 10, 64u << 20)));
  ASSERT_TRUE(p.WaitSent());
  // A call on another connection is served after the announcing header was
  // taken in (one RPC thread).
  ASSERT_TRUE(Serves(1, pid));
  long after = ResidentKiB(pid);
  EXPECT_LT(after - before, 16 * 1024) << "resident KiB before " << before << ", after " << after;
  p.Close();
  EXPECT_TRUE(Serves(1, pid));
}

TEST_F(RawCallsTest, BulkDataBeyondWhatAnyServiceTakesIsRefused) {
  for (int server = 0; server <= 1; server++) {
    pid_t pid = mc_->pid(server);
    RawPeer p;
    ASSERT_TRUE(p.Connect(mc_->port(server)));
    ASSERT_TRUE(p.Send(Announcing(server == 0 ? fs::Cldb : fs::FileServer, 11, 1u << 30) +
                       std::string(1000, 'x')));
    RawReply r;
    ASSERT_TRUE(p.Read(&r)) << "server " << server;
    EXPECT_FALSE(r.header.is_request());
    EXPECT_EQ(r.header.callid(), 11u);
    EXPECT_EQ(r.header.prog_proc(), (1u << 16) | 2) << "a reject (program not served)";
    p.Close();
    EXPECT_TRUE(Serves(server, pid));
  }
}

}  // namespace
}  // namespace minicluster
}  // namespace vorn
