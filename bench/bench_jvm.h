// A Java virtual machine inside a bench program, so the natives can be
// called as the virtual machine would call them. Its library is opened at
// run time, as any host of the natives would; the class path holds the
// project's Java classes.
#ifndef VORN_BENCH_BENCH_JVM_H_
#define VORN_BENCH_BENCH_JVM_H_

#include <dlfcn.h>
#include <jni.h>

#include <cstdio>

namespace vorn {
namespace bench {

// The main thread's environment, or null (reported) when no virtual
// machine can be started. One per process.
inline JNIEnv* StartJvm() {
  void* lib = dlopen(VORN_BENCH_LIBJVM, RTLD_NOW | RTLD_GLOBAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "no virtual machine: %s\n", dlerror());
    return nullptr;
  }
  using CreateFn = jint (*)(JavaVM**, void**, void*);
  auto create = reinterpret_cast<CreateFn>(dlsym(lib, "JNI_CreateJavaVM"));
  if (create == nullptr) return nullptr;
  static char classPath[] = "-Djava.class.path=" VORN_BENCH_JAVA_CLASSES;
  JavaVMOption opt[1];
  opt[0].optionString = classPath;
  JavaVMInitArgs args;
  args.version = JNI_VERSION_1_8;
  args.nOptions = 1;
  args.options = opt;
  args.ignoreUnrecognized = JNI_FALSE;
  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;
  if (create(&vm, reinterpret_cast<void**>(&env), &args) != JNI_OK) return nullptr;
  return env;
}

}  // namespace bench
}  // namespace vorn

#endif  // VORN_BENCH_BENCH_JVM_H_
