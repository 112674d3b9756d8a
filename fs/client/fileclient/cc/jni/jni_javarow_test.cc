// A row's reference to its Java object when the thread that lets go of the
// row is not attached to the virtual machine: attached for the moment, or,
// when even attaching fails, dropped by the next Java thread that makes a
// row. A stand-in virtual machine counts the references.
#include "fs/client/fileclient/cc/jni/jni_javarow.h"

#include <gtest/gtest.h>

#include "fs/client/fileclient/cc/jni/jni_common.h"

namespace vorn {
namespace fs {
namespace jni {
namespace {

struct FakeVm {
  bool attachFails = true;
  int globals = 0;   // references made and not deleted
  int attaches = 0;
  int detaches = 0;
};
FakeVm* g_Fake = nullptr;

JNINativeInterface_ g_EnvFns;
JNIEnv_ g_Env;
JNIInvokeInterface_ g_VmFns;
JavaVM_ g_Vm;

jobject JNICALL FakeNewGlobalRef(JNIEnv*, jobject o) {
  g_Fake->globals++;
  return o;
}
void JNICALL FakeDeleteGlobalRef(JNIEnv*, jobject) { g_Fake->globals--; }
jint JNICALL FakeGetEnv(JavaVM*, void** env, jint) {
  *env = nullptr;
  return JNI_EDETACHED;
}
jint JNICALL FakeAttach(JavaVM*, void** env, void*) {
  if (g_Fake->attachFails) return JNI_ERR;
  g_Fake->attaches++;
  *env = &g_Env;
  return JNI_OK;
}
jint JNICALL FakeDetach(JavaVM*) {
  g_Fake->detaches++;
  return JNI_OK;
}

class JavaRowRefTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(g_JavaVM.load(), nullptr);
    g_Fake = &fake_;
    g_EnvFns = {};
    g_EnvFns.NewGlobalRef = &FakeNewGlobalRef;
    g_EnvFns.DeleteGlobalRef = &FakeDeleteGlobalRef;
    g_Env.functions = &g_EnvFns;
    g_VmFns = {};
    g_VmFns.GetEnv = &FakeGetEnv;
    g_VmFns.AttachCurrentThreadAsDaemon = &FakeAttach;
    g_VmFns.DetachCurrentThread = &FakeDetach;
    g_Vm.functions = &g_VmFns;
    g_JavaVM.store(&g_Vm);
    base_ = JavaRow::LiveReferences();
  }
  void TearDown() override {
    g_JavaVM.store(nullptr);
    g_Fake = nullptr;
  }

  // Stands for a VornPut: the stand-in never looks into it.
  jobject Put() { return reinterpret_cast<jobject>(&fake_); }

  FakeVm fake_;
  int64_t base_ = 0;
};

TEST_F(JavaRowRefTest, ARowDroppedWhereAttachingFailsLetsGoOnTheNextJavaThread) {
  auto* row = new JavaRow(&g_Env, Put(), "k", 1, 0);
  ASSERT_TRUE(row->ok());
  EXPECT_EQ(fake_.globals, 1);
  delete row;  // a worker that could not attach
  EXPECT_EQ(fake_.globals, 1) << "nothing can be deleted without a thread of the machine";
  EXPECT_EQ(JavaRow::LiveReferences(), base_ + 1);

  // The next row made on a Java thread drops what was parked.
  auto* released = new JavaRow(&g_Env, Put(), "k", 1, 1);
  EXPECT_EQ(fake_.globals, 1) << "the parked reference went, the new row holds one";
  released->Release(nullptr);  // a flush that failed to attach
  delete released;
  EXPECT_EQ(fake_.globals, 1);

  JavaRow next(&g_Env, nullptr, "n", 1, 0);
  EXPECT_EQ(fake_.globals, 0);
  EXPECT_EQ(JavaRow::LiveReferences(), base_);
}

TEST_F(JavaRowRefTest, AnUnattachedThreadAttachesForTheMomentToDropTheReference) {
  fake_.attachFails = false;
  auto* row = new JavaRow(&g_Env, Put(), "k", 1, 0);
  row->Release(nullptr);
  EXPECT_EQ(fake_.globals, 0);
  EXPECT_EQ(fake_.attaches, 1);
  EXPECT_EQ(fake_.detaches, 1) << "the thread is left as it was found";
  delete row;
  EXPECT_EQ(fake_.attaches, 1) << "nothing left to drop";
  EXPECT_EQ(JavaRow::LiveReferences(), base_);
}

}  // namespace
}  // namespace jni
}  // namespace fs
}  // namespace vorn
