// The parts every end-to-end suite of the client core shares: one mini
// cluster started for the suite (after the library) and stopped after it,
// clients of it made through its CLDB, and the CLDBs its cluster list names.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_CLUSTER_TESTUTIL_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_CLUSTER_TESTUTIL_H_

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/clientcore_testutil.h"
#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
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
