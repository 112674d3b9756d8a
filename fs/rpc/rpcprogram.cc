/*
 * Stops at the assertion in the base Dispatch; with NDEBUG it returns 0.
 */
#include "fs/rpc/rpcprogram.h"

#include <cassert>

namespace vorn {
namespace fs {

int RpcProgram::Dispatch(RpcBinding*, RpcCallContext*, uint16_t, uint32_t, const char*) {
  assert(0);
  return 0;
}

}  // namespace fs
}  // namespace vorn
