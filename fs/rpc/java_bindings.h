// The handles Java knows bindings by: numbers never handed out twice while
// the process lives, each naming one use of a binding record (the pool
// reuses records), so a stale handle never reaches a later binding that
// took the same memory. Any thread.
#ifndef VORN_FS_RPC_JAVA_BINDINGS_H_
#define VORN_FS_RPC_JAVA_BINDINGS_H_

#include <cstdint>

namespace vorn {
namespace fs {

class RpcBinding;

// The handle of b's present use, the same for every call while that use
// lasts (0 for null).
int64_t JavaBindingHandle(RpcBinding* b);
// The binding of a handle while its record is in the use it was handed out
// for; null for any other number.
RpcBinding* JavaBindingOf(int64_t handle);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_RPC_JAVA_BINDINGS_H_
