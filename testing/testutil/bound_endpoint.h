// Whether this process already has a binding to an endpoint. A test binary
// starts many short-lived servers on ports the system picks, and bindings
// outlive their servers: a new server that is handed the port number of an
// old one would be reached through the old binding, with the old cluster's
// name and ticket (or, for another name, no binding at all). Fixtures use
// this to never give a test such a port. Header only; test code only.
#ifndef VORN_TESTING_TESTUTIL_BOUND_ENDPOINT_H_
#define VORN_TESTING_TESTUTIL_BOUND_ENDPOINT_H_

#include <cstdint>

#include "fs/common/port/mutex.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/synccall.h"

namespace vorn {
namespace fs {
namespace testutil {

// ip in host byte order. Bindings made through CreateBindingFor and
// CreateBindingForIps carry this process's listen port, so those are found.
inline bool HasBindingTo(uint32_t ip, uint16_t port) {
  port::MutexLock l(&g_BindingHashMutex);
  return FindBinding(ip, port, 0, g_RpcListenPort.load(), nullptr) != nullptr;
}

}  // namespace testutil
}  // namespace fs
}  // namespace vorn

#endif  // VORN_TESTING_TESTUTIL_BOUND_ENDPOINT_H_
