// Program 2345 of the mini cluster's CLDB: container look-up (4), volume
// root look-up (5), failed-server report (8), volume properties (17),
// snapshot removal (22) and cluster information (61), answered from a
// CldbState. The server key and ticket procedures (190, 192) belong to the
// secure mode and are refused until it exists. Thread-safe.
#ifndef VORN_TESTING_MINICLUSTER_CLDB_SERVICE_H_
#define VORN_TESTING_MINICLUSTER_CLDB_SERVICE_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/minicluster/call_router.h"
#include "testing/minicluster/cldb_state.h"

namespace vorn {
namespace minicluster {

struct CldbOptions {
  std::string zk_connect_string = "127.0.0.1:5181";
  std::string client_topology = "/default-rack/client";
};

class CldbService : public Service {
 public:
  // The caller keeps ownership of state. cldb_ip and cldb_port are this
  // CLDB's own address, which answers that ask for the CLDBs list.
  CldbService(CldbState* state, uint32_t cldb_ip, uint16_t cldb_port);
  CldbService(const CldbService&) = delete;
  CldbService& operator=(const CldbService&) = delete;

  bool Serve(const CallInput& in, CallOutput* out) override;

  CldbOptions* options() { return &options_; }
  void set_address(uint32_t ip, uint16_t port) {
    ip_.store(ip);
    port_.store(port);
  }

 private:
  CldbState* state_;
  std::atomic<uint32_t> ip_;
  std::atomic<uint16_t> port_;
  CldbOptions options_;
};

}  // namespace minicluster
}  // namespace vorn

#endif  // VORN_TESTING_MINICLUSTER_CLDB_SERVICE_H_
