/*
 * Checks a typed call's arguments once in the base class, then hands it through the virtual DoCall
 * to the blocking transport call, whose result code comes back unchanged.
 */
#include "fs/rpc/rpccaller.h"

#include "fs/common/errors.h"
#include "fs/rpc/synccall.h"

namespace vorn {
namespace fs {

int RpcCaller::Call(RpcBinding* binding, uint16_t prog, uint16_t proc,
                    const google::protobuf::MessageLite& req, google::protobuf::MessageLite* resp,
                    const RpcBulk& bulk) {
  // A null vector pointer is refused only beside a positive count: inCount 2 with a null in gives
  // ErrInvalid, while the default RpcBulk (0, null) passes.
  if (binding == nullptr || resp == nullptr || bulk.inCount < 0 || bulk.outCount < 0 ||
      (bulk.inCount > 0 && bulk.in == nullptr) || (bulk.outCount > 0 && bulk.out == nullptr)) {
    return ErrInvalid;
  }
  return DoCall(binding, prog, proc, req, resp, bulk);
}

SyncRpcCaller* SyncRpcCaller::Instance() {
  // Initialised once even when threads race here; with no delete, the pointer stays usable during
  // static destruction at exit.
  static SyncRpcCaller* caller = new SyncRpcCaller();
  return caller;
}

int SyncRpcCaller::DoCall(RpcBinding* binding, uint16_t prog, uint16_t proc,
                          const google::protobuf::MessageLite& req,
                          google::protobuf::MessageLite* resp, const RpcBulk& bulk) {
  // The packet builder copies the request vectors into its own list; the
  // caller's are only read.
  struct iovec* in = const_cast<struct iovec*>(bulk.in);
  return RpcSendAndWait(binding, prog, proc, &req, bulk.inCount, in, resp, bulk.outCount, bulk.out,
                        RpcRecvCallback(bulk.getdata), bulk.getdataArg);
}

}  // namespace fs
}  // namespace vorn
