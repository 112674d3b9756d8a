/*
 * Publishes one process-wide hooks pointer through an atomic, so lookups take no lock.
 */
#include "fs/rpc/rpcsecurity.h"

#include <atomic>

namespace vorn {
namespace fs {

namespace {
std::atomic<RpcSecurityHooks*> g_RpcSecurity{nullptr};
}  // namespace

RpcSecurityHooks* RpcSecurity() {
  // Pairs with the release store in SetRpcSecurity: whoever sees the pointer also sees the object
  // built before it.
  RpcSecurityHooks* h = g_RpcSecurity.load(std::memory_order_acquire);
  return h != nullptr ? h : DefaultRpcSecurityHooks();
}
void SetRpcSecurity(RpcSecurityHooks* hooks) {
  // The replaced hooks are not freed here.
  g_RpcSecurity.store(hooks, std::memory_order_release);
}

}  // namespace fs
}  // namespace vorn
