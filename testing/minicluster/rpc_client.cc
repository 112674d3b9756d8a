/*
 * Blocking calls to mini-cluster processes: the ControlClient and RpcCldbLink methods fill a
 * request message and pass it to ControlClient::Call, which gets a binding from BindingTo and runs
 * CallServer on it. RpcCldbLink has no transport of its own and goes through its ControlClient.
 * The first binding starts the RPC layer, so callers need no separate start step.
 */
#include "testing/minicluster/rpc_client.h"

#include "baseutils/src/cc/security.h"
#include "fs/proto/ipv4.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccaller.h"
#include "fs/rpc/synccall.h"

namespace vorn {
namespace minicluster {

int EnsureRpcStarted() {
  if (fs::RpcStarted()) return 0;
  // Only the loopback network: nothing of a test listens elsewhere.
  fs::g_RpcListenAddress.store(fs::Ipv4FromOctets(127, 0, 0, 1));
  int rc = fs::RpcStart(0, nullptr, 0, nullptr);
  // A positive result also means started; it becomes 0 because callers such as BindingTo take
  // anything else as failure.
  return rc > 0 ? 0 : rc;
}

fs::RpcBinding* BindingTo(uint32_t ip, uint16_t port, const std::string& cluster) {
  if (EnsureRpcStarted() != 0) return nullptr;
  return fs::CreateBindingFor(ip, port, cluster.empty() ? nullptr : cluster.c_str(),
                              fs::kServerKeyType);
}

int CallServer(fs::RpcBinding* b, uint32_t program, uint32_t proc,
               const google::protobuf::MessageLite& req, google::protobuf::MessageLite* resp,
               const std::string& bulk, std::string* bulk_out, size_t bulk_room) {
  // The cast is needed because iovec has no const form. The bytes aren't copied here, so bulk must
  // stay unchanged until the call returns.
  struct iovec in = {const_cast<char*>(bulk.data()), bulk.size()};
  struct iovec out = {};
  if (bulk_out != nullptr) {
    // The string gets its full size before its address is taken: the reply is received straight
    // into it, and a later resize could move the buffer.
    bulk_out->assign(bulk_room, '\0');
    out = {&(*bulk_out)[0], bulk_room};
  }
  fs::RpcBulk data;
  data.inCount = bulk.empty() ? 0 : 1;
  data.in = &in;
  data.outCount = bulk_out != nullptr && bulk_room > 0 ? 1 : 0;
  data.out = &out;
  int rc = fs::SyncRpcCaller::Instance()->Call(b, static_cast<uint16_t>(program),
                                               static_cast<uint16_t>(proc), req, resp, data);
  // After a successful call out.iov_len is the length received: with room for 4096 bytes and 100
  // arriving, the string shrinks to 100. A failed call leaves it empty, not full of zero bytes.
  if (bulk_out != nullptr) bulk_out->resize(rc == 0 && bulk_room > 0 ? out.iov_len : 0);
  return rc;
}

int ControlClient::Info(InfoReply* out) { return Call(InfoProc, InfoRequest(), out); }

int ControlClient::AddFault(const FaultSpec& f) {
  AddFaultsRequest req;
  *req.add_faults() = f;
  StatusReply r;
  return Call(AddFaultsProc, req, &r);
}

int ControlClient::Clear(bool faults, bool log) {
  ClearRequest req;
  req.set_faults(faults);
  req.set_log(log);
  StatusReply r;
  // Both flags are sent each time, so Clear(true, false) asks for the faults to go and the log to
  // stay.
  return Call(ClearProc, req, &r);
}

int ControlClient::GetLog(uint64_t since, uint32_t program, uint32_t procedure, GetLogReply* out) {
  GetLogRequest req;
  req.set_since(since);
  req.set_program(program);
  req.set_procedure(procedure);
  req.set_max(100000);
  return Call(GetLogProc, req, out);
}

int ControlClient::SetOption(const std::string& name, int64_t value) {
  SetOptionRequest req;
  req.set_name(name);
  req.set_value(value);
  StatusReply r;
  return Call(SetOptionProc, req, &r);
}

int ControlClient::Shutdown() {
  StatusReply r;
  return Call(ShutdownProc, ShutdownRequest(), &r);
}

int RpcCldbLink::Register(const RegisterRequest& req) {
  StatusReply r;
  return ctl_.Call(RegisterProc, req, &r);
}

int RpcCldbLink::Mount(const std::string& volume, const Fid& mount_point, const std::string& path) {
  MountRequest req;
  req.set_volume(volume);
  mount_point.ToMsg(req.mutable_mount_point());
  req.set_path(path);
  StatusReply r;
  return ctl_.Call(MountProc, req, &r);
}

int RpcCldbLink::Unmount(const std::string& volume) {
  UnmountRequest req;
  req.set_volume(volume);
  StatusReply r;
  return ctl_.Call(UnmountProc, req, &r);
}

int RpcCldbLink::SnapshotCreate(uint32_t volume_id, const std::string& name, uint64_t verifier,
                                SnapshotRecord* out) {
  SnapshotCreateRequest req;
  req.set_volume_id(volume_id);
  req.set_name(name);
  req.set_verifier(verifier);
  SnapshotReply r;
  int rc = ctl_.Call(SnapshotCreateProc, req, &r);
  // With kExist the reply's snapshot record is copied too, and rc still tells the caller which
  // case it was. On other results *out keeps its old contents.
  if (rc == kOk || rc == kExist) {
    out->id = r.snapshot().id();
    out->volume_id = r.snapshot().volume_id();
    out->name = r.snapshot().name();
    out->verifier = r.snapshot().verifier();
    out->incomplete = r.snapshot().incomplete();
  }
  return rc;
}

// The id alone names the snapshot here, so the caller must keep the out->id it got from
// SnapshotCreate.
int RpcCldbLink::SnapshotFinish(int32_t id) {
  SnapshotFinishRequest req;
  req.set_id(id);
  StatusReply r;
  return ctl_.Call(SnapshotFinishProc, req, &r);
}

}  // namespace minicluster
}  // namespace vorn
