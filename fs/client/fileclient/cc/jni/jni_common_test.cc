// The virtual machine the natives remember: the one a Java caller's
// environment names, taken when it names one.
#include "fs/client/fileclient/cc/jni/jni_common.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "fs/common/errors.h"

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

// The boundary guard without a Java caller (JNI_OnLoad's case) and under an
// exception Java already has pending: the failure value, and no JNI call
// but the look at the pending exception (every other entry of the stand-in
// environment is null).
jboolean JNICALL Pending(JNIEnv*) { return JNI_TRUE; }

jint GuardedBody(JNIEnv* env, jobject holder, bool throws, bool allocation) {
  VORN_JNI_TRY
  if (allocation) throw std::bad_alloc();
  throw std::runtime_error("probe");
  VORN_JNI_CATCH_AS_(env, holder, throws, -vornJniCode)
}

TEST(BoundaryGuardTest, AnExceptionBecomesTheFailureValueWithoutDisturbingJava) {
  JNINativeInterface_ pendingFns{};
  pendingFns.ExceptionCheck = &Pending;
  JNIEnv pending;
  pending.functions = &pendingFns;
  int holderStandIn = 0;
  jobject holder = reinterpret_cast<jobject>(&holderStandIn);
  for (JNIEnv* env : {static_cast<JNIEnv*>(nullptr), &pending}) {
    for (bool throws : {false, true}) {
      EXPECT_EQ(GuardedBody(env, holder, throws, true), -ErrNoMemory);
      EXPECT_EQ(GuardedBody(env, holder, throws, false), -ErrIo);
    }
  }
}

}  // namespace
}  // namespace jni
}  // namespace fs
}  // namespace vorn
