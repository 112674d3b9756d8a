// The parts every end-to-end suite of the client core shares: one mini
// cluster started for the suite (after the library) and stopped after it,
// clients of it made through its CLDB, the CLDBs its cluster list names, and
// a caller that holds chosen calls until the test lets them go.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_CLUSTER_TESTUTIL_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_CLUSTER_TESTUTIL_H_

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fs/client/fileclient/cc/core/clientcore_testutil.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/rpc/rpccaller.h"
#include "testing/minicluster/minicluster.h"

namespace vorn {
namespace fs {
namespace cctest {

// Starts the library and a new cluster into *mc (gtest assertions: call it
// from SetUpTestSuite, whose test suite is skipped when it fails).
inline void StartSuiteCluster(minicluster::MiniCluster** mc,
                              const minicluster::MiniClusterOptions& o = {}) {
  ASSERT_EQ(InitFileClient(), 0);
  *mc = new minicluster::MiniCluster;
  ASSERT_EQ((*mc)->Start(o), 0) << (*mc)->error();
}

// Stops and frees *mc (from TearDownTestSuite); its servers must end cleanly.
inline void StopSuiteCluster(minicluster::MiniCluster** mc) {
  if (*mc != nullptr) {
    EXPECT_EQ((*mc)->Stop(), 0);
  }
  delete *mc;
  *mc = nullptr;
}

// A client of mc's cluster found through its CLDB; null when it cannot be
// made. `caller` (null: the transport's synchronous calls) carries its calls.
inline VrnClient* NewClusterClient(const minicluster::MiniCluster& mc,
                                   RpcCaller* caller = nullptr) {
  const uint64_t cldb = IpPort(mc.ip(0), mc.port(0));
  return CreateVrnClient(mc.cluster_name().c_str(), &cldb, 1, 0, 0, 0, nullptr, nullptr, false,
                         caller);
}

// The library's caller, with two holds a test drives the order by: while
// the write gate is closed every file-server write waits before it is sent
// (counted in flight), and calls of a held procedure wait until released
// (counted as held). Everything else passes straight through.
class GatedCaller : public RpcCaller {
 public:
  // Bounds every wait of a test on the calls it holds.
  static constexpr int kWaitBoundMs = 20000;

  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // File-server calls of `proc` wait until Release; 0 holds nothing.
  void Hold(uint16_t proc) {
    std::lock_guard<std::mutex> l(mu_);
    holdProc_ = proc;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> l(mu_);
      holdProc_ = 0;
    }
    cv_.notify_all();
  }
  int inFlight() {
    std::lock_guard<std::mutex> l(mu_);
    return inFlight_;
  }
  int held() {
    std::lock_guard<std::mutex> l(mu_);
    return held_;
  }
  int maxInFlight() {
    std::lock_guard<std::mutex> l(mu_);
    return max_;
  }
  void ResetMax() {
    std::lock_guard<std::mutex> l(mu_);
    max_ = 0;
  }

 protected:
  int DoCall(RpcBinding* b, uint16_t prog, uint16_t proc, const google::protobuf::MessageLite& req,
             google::protobuf::MessageLite* resp, const RpcBulk& bulk) override {
    const uint16_t p = proc & 0x7fff;
    const bool fileServer = prog == kFileServerProg;
    const bool write = fileServer && (p == WriteFileProc || p == WriteFileV2Proc);
    {
      std::unique_lock<std::mutex> l(mu_);
      if (fileServer && holdProc_ != 0 && p == holdProc_) {
        ++held_;
        cv_.wait(l, [this, p] { return holdProc_ != p; });
        --held_;
      }
      if (write) {
        if (++inFlight_ > max_) max_ = inFlight_;
        cv_.wait(l, [this] { return open_; });
      }
    }
    int rc = SyncRpcCaller::Instance()->Call(b, prog, proc, req, resp, bulk);
    if (write) {
      std::lock_guard<std::mutex> l(mu_);
      --inFlight_;
    }
    return rc;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  uint16_t holdProc_ = 0;
  int inFlight_ = 0;
  int held_ = 0;
  int max_ = 0;
};

// The CLDB addresses of the first line of mc's cluster list file ("name
// [option=value ...] ip:port ..."), and the cluster name into *name.
inline std::vector<uint64_t> CldbsFromClusterList(const minicluster::MiniCluster& mc,
                                                  std::string* name) {
  std::ifstream in(mc.home() + "/conf/vorn-clusters.conf");
  std::string line;
  std::getline(in, line);
  std::istringstream words(line);
  words >> *name;
  std::vector<uint64_t> out;
  std::string w;
  while (words >> w) {
    size_t colon = w.find(':');
    if (w.find('=') != std::string::npos || colon == std::string::npos) continue;
    in_addr a;
    if (inet_pton(AF_INET, w.substr(0, colon).c_str(), &a) != 1) continue;
    out.push_back(IpPort(ntohl(a.s_addr), static_cast<uint16_t>(std::stoi(w.substr(colon + 1)))));
  }
  return out;
}

}  // namespace cctest
}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_CLUSTER_TESTUTIL_H_
