// The RPC administration program, 3001, served by every process that runs
// the RPC layer: procedure 1 reads and sets the RPC trace level, 2 lists the
// process's connections in pages of 1000 entries, 3 closes every connection
// to one address. Messages: fs/rpc/rpcadminserver.proto.
//
// Access: reading the trace level is open to every caller. Setting the
// level, listing and closing connections need, over a secure binding, a
// caller that authenticated with a ticket of the process's own user, and
// over any other binding a caller on this host (a loopback connection)
// whose socket belongs to the process's own user; others get status 1
// (EPERM) and nothing changes. Calls from within the process are always
// allowed.
//
// One listing is kept at a time: a new listing is refused with 11 while one
// exists, pages of it are served until it expires 2000 ms after it was
// made. Runs on the RPC thread (CpuQ_Rpc).
#ifndef VORN_FS_RPC_RPCADMINSERVER_H_
#define VORN_FS_RPC_RPCADMINSERVER_H_

#include <cstdint>

#include "fs/common/errors.h"
#include "fs/rpc/dispatch.h"
#include "fs/rpc/rpcadminserver.pb.h"
#include "fs/rpc/rpcprogram.h"

namespace vorn {
namespace fs {

class RpcBinding;
class RpcCallContext;

// Entries per page of a listing, and how long a listing is kept.
constexpr int kAdminPageSize = 1000;
constexpr int kAdminListingMs = 2000;
// The status of a refused caller.
constexpr int kAdminNotPermitted = ErrPerm;

// Appends to `out` the page of `listing` that starts at `start` (0 or more)
// and sets has_more and, when entries follow, next_index.
void CopyListingPage(const QueryBindingsResponse& listing, int start, QueryBindingsResponse* out);

namespace rpc {

class RpcAdminServer : public RpcProgram {
 public:
  // The process's program object, registered by the RPC server at start.
  static RpcAdminServer* Instance();

  RpcAdminServer();
  RpcAdminServer(const RpcAdminServer&) = delete;
  RpcAdminServer& operator=(const RpcAdminServer&) = delete;

  int Dispatch(RpcBinding* binding, RpcCallContext* ctx, uint16_t proc, uint32_t len,
               const char* bytes) override;

  bool listingBusy() const { return busy_; }
  bool listingReady() const { return ready_; }

 private:
  struct RpcAdminWA;
  void DoTrace(RpcAdminWA* w, uint32_t len, const char* bytes);
  void DoQueryBindings(RpcAdminWA* w, uint32_t len, const char* bytes);
  void DoRemoveBinding(RpcAdminWA* w, uint32_t len, const char* bytes);
  static void Expire(void* arg, int32_t);
  static void Done(void* arg, int32_t);
  static void Send(RpcAdminWA* w, const google::protobuf::MessageLite* reply);

  bool busy_ = false;
  bool ready_ = false;
  QueryBindingsResponse listing_;
  DispatchItem expiry_;
};

}  // namespace rpc
}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_RPC_RPCADMINSERVER_H_
