// Calls from a test, the launcher or a file server to a mini-cluster
// process, through the library's typed call (SyncRpcCaller, rpccaller.h).
//
// The RPC layer of the calling process is started on first use, listening
// on 127.0.0.1 only. Calls block the calling thread; never call from the
// RPC thread. Thread-safe.
#ifndef VORN_TESTING_MINICLUSTER_RPC_CLIENT_H_
#define VORN_TESTING_MINICLUSTER_RPC_CLIENT_H_

#include <sys/uio.h>

#include <cstdint>
#include <string>

#include <google/protobuf/message_lite.h>

#include "testing/minicluster/call_router.h"
#include "testing/minicluster/control.pb.h"
#include "testing/minicluster/fileserver_service.h"

namespace vorn {
namespace fs {
class RpcBinding;
}  // namespace fs

namespace minicluster {

// Starts this process's RPC layer on 127.0.0.1 (an ephemeral port) unless
// it runs already. Returns 0 or the layer's negative error.
int EnsureRpcStarted();

// The binding to ip:port (host byte order); null when the layer cannot start.
// A non-empty cluster names the cluster of a secure mini cluster: the
// binding then authenticates with this process's ServerKey ticket of that
// cluster and encrypts its messages (a process has one binding per
// address, so one address is always called with the same cluster).
fs::RpcBinding* BindingTo(uint32_t ip, uint16_t port, const std::string& cluster = std::string());

// One call: the request message, then `bulk` as bulk data; the reply parsed
// into *resp and its bulk data (at most bulk_room bytes) into *bulk_out.
// Returns 0 or the RPC layer's error (40 refused, 108 closed, 138 timed out,
// 134 a reply that does not parse, ...).
int CallServer(fs::RpcBinding* b, uint32_t program, uint32_t proc,
               const google::protobuf::MessageLite& req, google::protobuf::MessageLite* resp,
               const std::string& bulk = std::string(), std::string* bulk_out = nullptr,
               size_t bulk_room = 0);

// The control program of one process.
class ControlClient {
 public:
  // cluster: as for BindingTo.
  ControlClient(uint32_t ip, uint16_t port, const std::string& cluster = std::string())
      : ip_(ip), port_(port), cluster_(cluster) {}

  // Each returns 0, the reply's status, or the RPC error.
  int Info(InfoReply* out);
  int AddFault(const FaultSpec& f);
  int Clear(bool faults, bool log);
  int GetLog(uint64_t since, uint32_t program, uint32_t procedure, GetLogReply* out);
  int SetOption(const std::string& name, int64_t value);
  int Shutdown();

  template <typename Req, typename Resp>
  int Call(uint32_t proc, const Req& req, Resp* resp) {
    fs::RpcBinding* b = BindingTo(ip_, port_, cluster_);
    if (b == nullptr) return kIo;
    int rc = CallServer(b, kControlProgram, proc, req, resp);
    if (rc != 0) return rc;
    return resp->status();
  }

 private:
  uint32_t ip_;
  uint16_t port_;
  std::string cluster_;
};

// A file server's way to the CLDB in another process: its control program.
class RpcCldbLink : public CldbLink {
 public:
  RpcCldbLink(uint32_t ip, uint16_t port, const std::string& cluster = std::string())
      : ctl_(ip, port, cluster) {}
  int Register(const RegisterRequest& req);
  int Mount(const std::string& volume, const Fid& mount_point, const std::string& path) override;
  int Unmount(const std::string& volume) override;
  int SnapshotCreate(uint32_t volume_id, const std::string& name, uint64_t verifier,
                     SnapshotRecord* out) override;
  int SnapshotFinish(int32_t id) override;

 private:
  ControlClient ctl_;
};

}  // namespace minicluster
}  // namespace vorn

#endif  // VORN_TESTING_MINICLUSTER_RPC_CLIENT_H_
