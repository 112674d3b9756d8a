// The virtual machine the natives remember: the one a Java caller's
// environment names, taken when it names one.
#include "fs/client/fileclient/cc/jni/jni_common.h"

#include <gtest/gtest.h>

namespace vorn {
namespace fs {
namespace jni {
namespace {

// A machine of the test's own, which no thread can attach to.
JNIInvokeInterface_ g_FakeVmFns;
JavaVM g_FakeVm;
jint JNICALL RefuseAttach(JavaVM*, void**, void*) { return JNI_ERR; }

jint JNICALL NameTheFakeVm(JNIEnv*, JavaVM** vm) {
  *vm = &g_FakeVm;
  return JNI_OK;
}
jint JNICALL NameNone(JNIEnv*, JavaVM** vm) {
  *vm = nullptr;
  return JNI_ERR;
}

TEST(JavaVmTest, ACallersEnvironmentGivesTheVirtualMachine) {
  g_FakeVmFns = {};
  g_FakeVmFns.AttachCurrentThreadAsDaemon = &RefuseAttach;
  g_FakeVm.functions = &g_FakeVmFns;
  ASSERT_EQ(g_JavaVM.load(), nullptr);
  JNINativeInterface_ names{};
  names.GetJavaVM = &NameTheFakeVm;
  JNIEnv env;
  env.functions = &names;
  AdoptJavaVm(&env);
  EXPECT_EQ(g_JavaVM.load(), &g_FakeVm);
  // An environment that names none, or none at all, leaves it as it was.
  JNINativeInterface_ none{};
  none.GetJavaVM = &NameNone;
  JNIEnv noVm;
  noVm.functions = &none;
  AdoptJavaVm(&noVm);
  AdoptJavaVm(nullptr);
  EXPECT_EQ(g_JavaVM.load(), &g_FakeVm);
  g_JavaVM.store(nullptr);
}

}  // namespace
}  // namespace jni
}  // namespace fs
}  // namespace vorn
