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
// for; null for any other number. A check only: the record may be released
// and reused as soon as it returns, so a caller that uses the binding
// holds a JavaBindingUse instead.
RpcBinding* JavaBindingOf(int64_t handle);

// One native call's use of the binding a handle names: while the holder
// lives the record stays in that use (its release is put off and the pool
// does not hand it out again), so the call never reaches a binding that
// took the same memory later.
class JavaBindingUse {
 public:
  explicit JavaBindingUse(int64_t handle);
  ~JavaBindingUse();
  JavaBindingUse(JavaBindingUse&& other) noexcept : binding_(other.binding_) {
    other.binding_ = nullptr;
  }
  JavaBindingUse(const JavaBindingUse&) = delete;
  JavaBindingUse& operator=(const JavaBindingUse&) = delete;
  JavaBindingUse& operator=(JavaBindingUse&&) = delete;

  // The binding, held; null when the handle names no live use.
  RpcBinding* get() const { return binding_; }

 private:
  RpcBinding* binding_ = nullptr;
};

// Tests: a function every JavaBindingUse calls once it holds its binding,
// before the native uses it (null: none).
void SetJavaBindingUseHookForTest(void (*hook)(RpcBinding* b));

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_RPC_JAVA_BINDINGS_H_
