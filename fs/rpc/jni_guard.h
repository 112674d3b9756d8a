// The boundary guard of the transport's and the security layer's Java
// natives: no C++ exception may unwind into the virtual machine. A native
// is written as a function-try-block whose handlers the macro gives,
//
//   JNIEXPORT jlong JNICALL Java_..._name(JNIEnv* env, ...) try {
//     ...
//   } VORN_RPC_JNI_CATCH(env, 0)
//
// so that an allocation failure returns the native's failure value with an
// OutOfMemoryError pending, and any other exception returns it with a
// RuntimeException pending (an exception already pending wins). The holders
// of the body (pinned arrays, strings, binding uses) are released by the
// unwinding. A void native passes nothing as its failure value.
//
// The expansion calls the throw helpers of
// fs/client/fileclient/cc/jni/jni_common.h, which the natives include.
#ifndef VORN_FS_RPC_JNI_GUARD_H_
#define VORN_FS_RPC_JNI_GUARD_H_

#include <exception>
#include <new>

#define VORN_RPC_JNI_CATCH(env, fail)                                          \
  catch (const std::bad_alloc&) {                                              \
    ::vorn::fs::jni::ThrowOutOfMemory(env, "out of native memory");            \
    return fail;                                                               \
  }                                                                            \
  catch (const std::exception& e) {                                            \
    ::vorn::fs::jni::Throw(env, "java/lang/RuntimeException", e.what());       \
    return fail;                                                               \
  }                                                                            \
  catch (...) {                                                                \
    ::vorn::fs::jni::Throw(env, "java/lang/RuntimeException", "native error"); \
    return fail;                                                               \
  }

#endif  // VORN_FS_RPC_JNI_GUARD_H_
