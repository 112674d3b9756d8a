// What the getAttrs native reports of a file Java holds open while another
// client (caches of its own) grows or cuts it: within the life of the held
// attributes it answers from them; past it, it fetches them again. The
// caches' clock is frozen and moved by the test (the transport keeps the
// real one); the native runs on a small environment that records what it
// writes into the attributes object. The attributes are read under the
// inode table's lock, as other threads' writes change them.
#include <jni.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/jni/jni_clienthandles.h"
#include "fs/client/fileclient/cc/jni/jni_cluster_testutil.h"
#include "fs/common/port/time.h"
#include "testing/testutil/joining_thread.h"

extern "C" {
jlong Java_com_vorn_fs_jni_VornClient_getAttrs(JNIEnv*, jclass, jlong, jlong, jobject);
}

namespace vorn {
namespace fs {
namespace jni {
namespace {

std::atomic<int64_t> g_CacheMs{0};
int64_t FrozenMonotonic() { return g_CacheMs.load() * 1000; }

// The InodeAttributes object the environment stands for: the filesize field
// as the native last wrote it (-1: not written).
jlong g_WrittenSize = -1;
char g_Object;
char g_Class;

jboolean JNICALL NotInstance(JNIEnv*, jobject, jclass) { return JNI_FALSE; }
jclass JNICALL ClassOf(JNIEnv*, jobject) { return reinterpret_cast<jclass>(&g_Class); }
// Ids are the names' own addresses, so a setter knows its field.
jfieldID JNICALL FieldId(JNIEnv*, jclass, const char* name, const char*) {
  return reinterpret_cast<jfieldID>(const_cast<char*>(name));
}
void JNICALL Nothing(JNIEnv*) {}
void JNICALL DropLocal(JNIEnv*, jobject) {}
// No global reference: the ids are not cached past the call.
jobject JNICALL NoGlobal(JNIEnv*, jobject) { return nullptr; }
void JNICALL SetInt(JNIEnv*, jobject, jfieldID, jint) {}
void JNICALL SetBoolean(JNIEnv*, jobject, jfieldID, jboolean) {}
void JNICALL SetLong(JNIEnv*, jobject, jfieldID id, jlong v) {
  if (std::strcmp(reinterpret_cast<const char*>(id), "filesize") == 0) g_WrittenSize = v;
}

class HeldAttrsTest : public jnitest::ClusterSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(mc_, nullptr);
    fns_.IsInstanceOf = &NotInstance;
    fns_.GetObjectClass = &ClassOf;
    fns_.GetFieldID = &FieldId;
    fns_.ExceptionClear = &Nothing;
    fns_.DeleteLocalRef = &DropLocal;
    fns_.NewGlobalRef = &NoGlobal;
    fns_.SetIntField = &SetInt;
    fns_.SetBooleanField = &SetBoolean;
    fns_.SetLongField = &SetLong;
    env_.functions = &fns_;
    g_CacheMs.store(port::MonotonicMs());
    port::SetMonotonicClockForTest(&FrozenMonotonic);
    mine_ = NewClient();
    other_ = NewClient();
    ASSERT_NE(mine_, nullptr);
    ASSERT_NE(other_, nullptr);
    handle_ = RegisterClient(mine_);
    ASSERT_NE(handle_, 0);
  }
  void TearDown() override {
    port::SetMonotonicClockForTest(nullptr);
    if (handle_ != 0) {
      EXPECT_EQ(TakeClient(handle_), mine_);
    }
    DestroyVrnClient(mine_);
    DestroyVrnClient(other_);
  }
  static void Pass(int64_t ms) { g_CacheMs.fetch_add(ms); }

  // A new file of this client, open for writing, or null.
  Inode* Make(const std::string& name) { return CreateInRoot(mine_, name); }

  // A new file of `n` bytes made by this client, closed: its path, or
  // empty when it could not be made.
  std::string Put(const std::string& name, int n) {
    const std::string path = "/" + name;
    Inode* f = Make(name);
    if (f == nullptr) return std::string();
    std::string data(n, 'p');
    struct iovec v = {&data[0], data.size()};
    EXPECT_EQ(mine_->Write(f, 0, n, 1, &v), n);
    EXPECT_EQ(mine_->Close(f), 0);
    return path;
  }

  // The size getAttrs reports for the open-file handle, or what it returns.
  jlong Reported(jlong file) {
    g_WrittenSize = -1;
    const jlong r = Java_com_vorn_fs_jni_VornClient_getAttrs(
        &env_, nullptr, handle_, file, reinterpret_cast<jobject>(&g_Object));
    EXPECT_EQ(r, g_WrittenSize);
    return r;
  }

  JNINativeInterface_ fns_{};
  JNIEnv env_{};
  VrnClient* mine_ = nullptr;
  VrnClient* other_ = nullptr;
  jlong handle_ = 0;
};

// The other client appends to the held file, or cuts it to nothing.
TEST_F(HeldAttrsTest, AHeldFilesAttributesFollowAnotherClientOnceTheyAge) {
  enum Change { kAppend, kCut };
  for (Change change : {kAppend, kCut}) {
    SCOPED_TRACE(change == kAppend ? "append" : "cut");
    const std::string path =
        Put("held" + std::to_string(getpid()) + "_" + std::to_string(change), 1000);
    ASSERT_FALSE(path.empty());
    int err = 0;
    std::string trail;
    Inode* held = mine_->Open(path.c_str(), &err, true, &trail, 4);
    ASSERT_NE(held, nullptr) << err;
    jlong file = 0;
    {
      ClientCall call(handle_);
      file = RegisterOpenFile(call, held);
    }
    if (file == 0) mine_->Close(held);
    ASSERT_NE(file, 0);
    EXPECT_EQ(Reported(file), 1000);

    Inode* theirs = other_->Open(path.c_str(), &err, true, &trail, 2);
    EXPECT_NE(theirs, nullptr) << err;
    if (theirs != nullptr) {
      if (change == kAppend) {
        std::string tail(500, 'a');
        struct iovec v = {&tail[0], tail.size()};
        EXPECT_EQ(other_->Write(theirs, 1000, 500, 1, &v), 500);
      } else {
        FileAttr cut;
        cut.set_mask = kSetTruncate;
        EXPECT_EQ(other_->Setattr(theirs->primaryFid(), cut), 0);
      }
      EXPECT_EQ(other_->Close(theirs), 0);
    }

    Pass(Inode::kAttrFreshMs - 1);
    EXPECT_EQ(Reported(file), 1000) << "within the held attributes' life";
    Pass(1);
    EXPECT_EQ(Reported(file), change == kAppend ? 1500 : 0);

    ClientCall call(handle_);
    Inode* back = TakeOpenFile(call, file);
    EXPECT_EQ(back, held);
    if (back != nullptr) {
      EXPECT_EQ(mine_->Close(back), 0);
    }
  }
}

// The attributes are read under the table's lock while another thread's
// writes through the same open file extend them (ThreadSanitizer sees an
// unlocked read).
TEST_F(HeldAttrsTest, AHeldFilesAttributesAreReadUnderTheTablesLockWhileWritesExtendThem) {
  constexpr int kWrites = 16;
  constexpr int kBytes = 4096;
  Inode* f = Make("grown" + std::to_string(getpid()));
  ASSERT_NE(f, nullptr);
  jlong file = 0;
  {
    ClientCall call(handle_);
    file = RegisterOpenFile(call, f);
  }
  if (file == 0) mine_->Close(f);
  ASSERT_NE(file, 0);
  {
    testutil::JoiningThread writer([&] {
      std::string data(kBytes, 'w');
      for (int i = 0; i < kWrites; ++i) {
        struct iovec v = {&data[0], data.size()};
        EXPECT_EQ(mine_->Write(f, static_cast<uint64_t>(i) * kBytes, kBytes, 1, &v), kBytes);
      }
    });
    for (int i = 0; i < kWrites; ++i) EXPECT_GE(Reported(file), 0);
  }
  EXPECT_EQ(Reported(file), kWrites * kBytes);
  ClientCall call(handle_);
  Inode* back = TakeOpenFile(call, file);
  EXPECT_EQ(back, f);
  if (back != nullptr) {
    EXPECT_EQ(mine_->Close(back), 0);
  }
}

}  // namespace
}  // namespace jni
}  // namespace fs
}  // namespace vorn
