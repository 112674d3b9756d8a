// The control program (kControlProgram) of one mini-cluster process: fault
// scripts, the request log, options, and the few state changes that the
// client protocol has no procedure for (putting keys into a key-value store,
// making volumes, listing a container on other servers). The CLDB's control
// program also takes the file servers' registrations, mounts and snapshot
// records, and, in secure mode, the blacklist entries its key replies carry.
//
// Thread-safe as far as the parts it reaches are.
#ifndef VORN_TESTING_MINICLUSTER_CONTROL_SERVICE_H_
#define VORN_TESTING_MINICLUSTER_CONTROL_SERVICE_H_

#include <functional>
#include <string>

#include "testing/minicluster/call_router.h"
#include "testing/minicluster/cldb_service.h"
#include "testing/minicluster/cldb_state.h"
#include "testing/minicluster/control.pb.h"
#include "testing/minicluster/fileserver_service.h"
#include "testing/minicluster/fileserver_state.h"
#include "testing/minicluster/table_service.h"

namespace vorn {
namespace minicluster {

// What the control program of a process may reach; members that do not
// belong to the process's role stay null.
struct ControlTargets {
  std::string role;  // "cldb" or "fileserver"
  uint32_t index = 0;
  uint16_t port = 0;  // 0: the port this process's RPC server listens on
  CallRouter* router = nullptr;
  FileServerState* fs_state = nullptr;
  FileServerService* fs_service = nullptr;
  TableService* table_service = nullptr;  // file servers: program 35
  CldbState* cldb_state = nullptr;
  CldbService* cldb_service = nullptr;
  // File servers: makes a new volume here and registers it with the CLDB.
  std::function<int(const std::string& name, VolumeReg* out)> create_volume;
  // Asks the process to end once the reply is out.
  std::function<void()> shutdown;
};

class ControlService : public Service {
 public:
  explicit ControlService(const ControlTargets& targets) : t_(targets) {}
  ControlService(const ControlService&) = delete;
  ControlService& operator=(const ControlService&) = delete;

  bool Serve(const CallInput& in, CallOutput* out) override;
  bool MayBlock(uint32_t procedure) const override { return procedure == CreateVolumeProc; }

  ControlTargets* targets() { return &t_; }

 private:
  int SetOption(const std::string& name, int64_t value);

  ControlTargets t_;
};

// Converts a fault as the control schema carries it; false for an unknown
// action.
bool FaultFromSpec(const FaultSpec& desc, Fault* out);
void SnapshotToMsg(const SnapshotRecord& r, SnapshotMsg* m);

}  // namespace minicluster
}  // namespace vorn

#endif  // VORN_TESTING_MINICLUSTER_CONTROL_SERVICE_H_
