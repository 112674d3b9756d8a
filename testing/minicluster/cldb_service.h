// Program 2345 of the mini cluster's CLDB: container look-up (4), volume
// root look-up (5), failed-server report (8), volume properties (17),
// snapshot removal (22) and cluster information (61), answered from a
// CldbState. In secure mode also the server key (190) and server tickets
// (192); without it those two are refused. Thread-safe.
#ifndef VORN_TESTING_MINICLUSTER_CLDB_SERVICE_H_
#define VORN_TESTING_MINICLUSTER_CLDB_SERVICE_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fs/common/port/mutex.h"
#include "fs/proto/security.pb.h"

#include "testing/minicluster/call_router.h"
#include "testing/minicluster/cldb_state.h"

namespace vorn {
namespace minicluster {

struct CldbOptions {
  std::string zk_connect_string = "127.0.0.1:5181";
  std::string client_topology = "/default-rack/client";
};

// What a secure CLDB knows: its cluster, the uid of the cluster's owner
// (the only caller given the server key), and the keys by key type with
// which it issues tickets (1, the server key, is the one it hands out).
struct CldbSecurity {
  std::string cluster;
  uint32_t admin_uid = 0;
  std::map<int, fs::Key> keys;
};

class CldbService : public Service {
 public:
  // The caller keeps ownership of state. cldb_ip and cldb_port are this
  // CLDB's own address, which answers that ask for the CLDBs list.
  CldbService(CldbState* state, uint32_t cldb_ip, uint16_t cldb_port);
  CldbService(const CldbService&) = delete;
  CldbService& operator=(const CldbService&) = delete;

  bool Serve(const CallInput& in, CallOutput* out) override;

  // Turns the secure mode on: 190 and 192 are served from then on. Call
  // before calls arrive.
  //
  // 190 answers the caller that authenticated as the cluster's owner with
  // the server key and the blacklist entries (status 1 for anyone else, 2
  // without a server key). 192 issues a ticket of the asked key type for
  // this cluster, for the request's credentials (the caller's own when it
  // names none), to the owner or to a caller asking for itself (else 1);
  // 2 for another cluster or a key type without a key.
  void EnableSecurity(const CldbSecurity& security);
  bool secure() const { return secure_.load(); }
  // Blacklist entries (uid, time in ms) that key replies carry from now on.
  void AddBlacklistEntry(uint32_t uid, uint64_t time_ms);

  // Another CLDB of the cluster (ip in host byte order): connect answers
  // that ask for the CLDBs list it after this one, in the order added.
  void AddPeer(uint32_t ip, uint16_t port);
  void ClearPeers();

  CldbOptions* options() { return &options_; }
  void set_address(uint32_t ip, uint16_t port) {
    ip_.store(ip);
    port_.store(port);
  }

 private:
  bool Privileged(const CallInput& in) const;
  void ServeServerKey(const CallInput& in, CallOutput* out);
  void ServeServerTicket(const CallInput& in, CallOutput* out);

  CldbState* state_;
  std::atomic<uint32_t> ip_;
  std::atomic<uint16_t> port_;
  CldbOptions options_;
  std::atomic<bool> secure_{false};
  CldbSecurity security_;   // set once, before calls
  mutable port::Mutex mu_;  // guards blacklist_ and peers_
  std::vector<std::pair<uint32_t, uint64_t>> blacklist_;
  std::vector<std::pair<uint32_t, uint16_t>> peers_;
};

}  // namespace minicluster
}  // namespace vorn

#endif  // VORN_TESTING_MINICLUSTER_CLDB_SERVICE_H_
