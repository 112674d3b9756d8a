// The transport's natives against binding records that are released and
// reused while Java still names them, and their boundary guard. The natives
// are called directly with a small stand-in environment (the calls here
// touch only exceptions and long arrays); the bindings are anonymous ones of
// raw connections, which the pool retires when the connection closes and
// hands out again once released.
#include <gtest/gtest.h>
#include <jni.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fs/rpc/java_bindings.h"
#include "fs/rpc/java_requests.h"
#include "fs/rpc/rpc_testutil.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/rpc/synccall.h"
#include "testing/testutil/fresh_process.h"

extern "C" {
jlong Java_com_vorn_fs_jni_RpcNative_getIpPortFromBinding(JNIEnv* env, jclass, jlong binding);
jbyteArray Java_com_vorn_fs_jni_RpcNative_sendRequest(JNIEnv* env, jclass, jlong binding, jint prog,
                                                      jint proc, jbyteArray request);
void Java_com_vorn_fs_jni_RpcNative_doNotTimeout(JNIEnv* env, jclass, jlong binding);
jint Java_com_vorn_fs_jni_RpcNative_rejectCall(JNIEnv* env, jclass, jlong binding, jlong context);
void Java_com_vorn_fs_jni_RpcNative_sendReply(JNIEnv* env, jclass, jlong binding, jlong context,
                                              jbyteArray reply);
jint Java_com_vorn_security_JNISecurity_PopulateServerKeyAndTicket(JNIEnv* env, jclass,
                                                                   jlongArray bindings,
                                                                   jstring cluster);
}

namespace vorn {
namespace fs {
namespace {

constexpr uint32_t kProg = 7783;

// An environment that records the one exception a native throws.
struct FakeEnv {
  JNIEnv env;  // first: the natives' env points here
  JNINativeInterface_ fns{};
  std::string found;
  std::string thrown;  // the class thrown, empty while none is pending
  std::string message;
  std::vector<jlong> longs;  // the elements of the one long array

  FakeEnv() {
    fns.ExceptionCheck = [](JNIEnv* e) -> jboolean {
      return Of(e)->thrown.empty() ? JNI_FALSE : JNI_TRUE;
    };
    fns.FindClass = [](JNIEnv* e, const char* name) -> jclass {
      Of(e)->found = name;
      return reinterpret_cast<jclass>(&Of(e)->found);
    };
    fns.ThrowNew = [](JNIEnv* e, jclass cls, const char* msg) -> jint {
      Of(e)->thrown = *reinterpret_cast<std::string*>(cls);
      Of(e)->message = msg;
      return 0;
    };
    fns.DeleteLocalRef = [](JNIEnv*, jobject) {};
    fns.GetArrayLength = [](JNIEnv* e, jarray) -> jsize {
      return static_cast<jsize>(Of(e)->longs.size());
    };
    fns.GetLongArrayElements = [](JNIEnv* e, jlongArray, jboolean*) -> jlong* {
      return Of(e)->longs.data();
    };
    fns.ReleaseLongArrayElements = [](JNIEnv*, jlongArray, jlong*, jint) {};
    env.functions = &fns;
  }
  static FakeEnv* Of(JNIEnv* e) { return reinterpret_cast<FakeEnv*>(e); }
  JNIEnv* get() { return &env; }
  // Stands for an array or string argument; never looked into.
  template <typename T>
  T Arg() {
    return reinterpret_cast<T>(&longs);
  }
  void Clear() {
    thrown.clear();
    message.clear();
  }
};

template <class F>
void OnRpcThread(F f) {
  RpcRunOnRpcThread([](void* a) { (*static_cast<F*>(a))(); }, &f);
}

// Stops the thread whose JavaBindingUse holds `binding` until Release.
struct UseGate {
  std::mutex mu;
  std::condition_variable cv;
  RpcBinding* binding = nullptr;
  bool entered = false;
  bool released = false;

  static UseGate* the;
  static void Hook(RpcBinding* b) {
    std::unique_lock<std::mutex> l(the->mu);
    if (b != the->binding) return;
    the->entered = true;
    the->cv.notify_all();
    the->cv.wait(l, [] { return the->released; });
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [this] { return entered; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu);
    released = true;
    cv.notify_all();
  }
};
UseGate* UseGate::the = nullptr;

class RpcJniTest : public ::testing::Test {
 protected:
  // The layer starts once per process and the tests need the pool as only
  // they left it, so each runs in a fresh process.
  void InFreshLayer(const std::function<void()>& body) {
    testutil::InFreshProcess([&] {
      InstallJavaProgramRegistration();
      const uint32_t ids[] = {kProg};
      ASSERT_GT(RpcStart(0, nullptr, 1, ids), 0);
      if (!HasFatalFailure()) body();
    });
  }

  // An anonymous binding of a raw connection that sent `calls` requests of
  // the Java program (queued for Java, not taken).
  RpcBinding* AnonymousBinding(int calls) {
    sock_ = RawConnect(g_RpcListenPort.load());
    for (int i = 1; i <= calls; i++) {
      RpcHeader h;
      h.set_version(1);
      h.set_epoch(5);
      h.set_prog_proc((kProg << 16) | 1);
      h.set_seq(static_cast<uint64_t>(i));
      h.set_callid(static_cast<uint32_t>(i));
      h.set_is_request(true);
      EXPECT_TRUE(RawWriteAll(sock_, RawEncode(Serialize(h), "call " + std::to_string(i), "")));
    }
    EXPECT_TRUE(SpinUntil([&] { return JavaRequestsQueued() == calls; }));
    RpcBinding* anon = nullptr;
    OnRpcThread([&] {
      std::vector<RpcConnectionInfoRec> list;
      QueryBindings(0, &list);
      for (const RpcConnectionInfoRec& r : list) {
        if (r.anon && r.sock >= 0) anon = const_cast<RpcBinding*>(r.binding);
      }
    });
    return anon;
  }

  // Closes the connection, so that the pool retires its binding, and runs
  // the release of retired records as if their 900 s were over.
  void CloseAndRelease(RpcBinding* b) {
    close(sock_);
    ASSERT_TRUE(SpinUntil([&] {
      int st = 0;
      OnRpcThread([&] { st = b->state(); });
      return st == RpcBinding::Removed;
    }));
    ReleaseRetired(b);
  }
  static void ReleaseRetired(RpcBinding* b) {
    OnRpcThread([&] { FreeRetiredBindings(uint64_t{b->epoch()} + 901); });
  }

  FakeEnv env_;
  int sock_ = -1;
};

TEST_F(RpcJniTest, ANativeHoldsTheBindingItCheckedUntilItReturns) {
  InFreshLayer([&] {
    RpcBinding* b = AnonymousBinding(1);
    ASSERT_NE(b, nullptr);
    const int64_t handle = JavaBindingHandle(b);
    const jlong ipPort =
        Java_com_vorn_fs_jni_RpcNative_getIpPortFromBinding(env_.get(), nullptr, handle);
    ASSERT_NE(ipPort, 0);
    UseGate gate;
    gate.binding = b;
    UseGate::the = &gate;
    SetJavaBindingUseHookForTest(&UseGate::Hook);
    jlong got = 0;
    std::thread native([&] {
      got = Java_com_vorn_fs_jni_RpcNative_getIpPortFromBinding(env_.get(), nullptr, handle);
    });
    // The native has checked its handle and holds the use; the binding is
    // retired and released under it.
    gate.WaitEntered();
    CloseAndRelease(b);
    EXPECT_TRUE(IsBindingValid(b));
    RpcBinding* other = CreateBindingFor(kLoopback, 3, nullptr, 1);
    EXPECT_NE(other, b);
    gate.Release();
    native.join();
    SetJavaBindingUseHookForTest(nullptr);
    EXPECT_EQ(got, ipPort);
    EXPECT_EQ(env_.thrown, "");
    // Its last hold gone, the record goes back to the pool at the next
    // release and the handle names nothing from then on.
    ReleaseRetired(b);
    EXPECT_FALSE(IsBindingValid(b));
    EXPECT_EQ(CreateBindingFor(kLoopback, 4, nullptr, 1), b);
    EXPECT_EQ(Java_com_vorn_fs_jni_RpcNative_getIpPortFromBinding(env_.get(), nullptr, handle), 0);
    EXPECT_EQ(env_.thrown, "java/lang/IllegalArgumentException");
  });
}

TEST_F(RpcJniTest, ACallIsAnsweredOnlyThroughTheUseItCameOn) {
  InFreshLayer([&] {
    RpcBinding* b = AnonymousBinding(2);
    ASSERT_NE(b, nullptr);
    const int64_t arrived = JavaBindingHandle(b);
    IpPort peer = 0;
    OnRpcThread([&] { peer = b->GetIpPort(); });
    // Before Java takes the calls their binding is released and its record
    // given to another endpoint.
    CloseAndRelease(b);
    RpcBinding* next = CreateBindingFor(kLoopback, 3, nullptr, 1);
    ASSERT_EQ(next, b);
    const int64_t nextHandle = JavaBindingHandle(next);
    ASSERT_NE(nextHandle, arrived);
    JavaRequest r1, r2;
    WaitForJavaRequest(&r1);
    WaitForJavaRequest(&r2);
    for (const JavaRequest* r : {&r1, &r2}) {
      EXPECT_EQ(r->bindingHandle, arrived);
      EXPECT_EQ(r->peerIpPort, peer);
    }
    EXPECT_EQ(JavaBindingOf(arrived), nullptr);
    // The new use's handle does not claim them.
    Java_com_vorn_fs_jni_RpcNative_sendReply(env_.get(), nullptr, nextHandle,
                                             static_cast<jlong>(r1.callId), env_.Arg<jbyteArray>());
    EXPECT_EQ(env_.thrown, "java/lang/IllegalArgumentException");
    env_.Clear();
    // Their own handle does, and the answers are dropped.
    Java_com_vorn_fs_jni_RpcNative_sendReply(env_.get(), nullptr, arrived,
                                             static_cast<jlong>(r1.callId), env_.Arg<jbyteArray>());
    EXPECT_EQ(env_.thrown, "");
    EXPECT_EQ(Java_com_vorn_fs_jni_RpcNative_rejectCall(env_.get(), nullptr, arrived,
                                                        static_cast<jlong>(r2.callId)),
              ErrStaleEpoch);
    EXPECT_EQ(env_.thrown, "");
    RpcCallContext* ctx = nullptr;
    EXPECT_FALSE(TakeJavaCall(r1.callId, arrived, &ctx));
    EXPECT_FALSE(TakeJavaCall(r2.callId, arrived, &ctx));
    // Nothing reached the record's new use.
    OnRpcThread([&] {
      EXPECT_EQ(next->state(), RpcBinding::Idle);
      EXPECT_EQ(next->peer_[0].sock(), -1);
      EXPECT_TRUE(next->xmitQ_.Empty());
      EXPECT_TRUE(next->waitQ_.Empty());
    });
  });
}

void ThrowBadAlloc(RpcBinding*) { throw std::bad_alloc(); }
void ThrowRuntimeError(RpcBinding*) { throw std::runtime_error("broken invariant"); }

TEST_F(RpcJniTest, AnExceptionInANativeBecomesAJavaErrorAndLetsTheBindingGo) {
  InFreshLayer([&] {
    RpcBinding* b = AnonymousBinding(1);
    ASSERT_NE(b, nullptr);
    const int64_t handle = JavaBindingHandle(b);
    struct Case {
      void (*hook)(RpcBinding*);
      const char* thrown;
    } cases[] = {{&ThrowBadAlloc, "java/lang/OutOfMemoryError"},
                 {&ThrowRuntimeError, "java/lang/RuntimeException"}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.thrown);
      SetJavaBindingUseHookForTest(c.hook);
      env_.Clear();
      EXPECT_EQ(Java_com_vorn_fs_jni_RpcNative_getIpPortFromBinding(env_.get(), nullptr, handle),
                0);
      EXPECT_EQ(env_.thrown, c.thrown);
      env_.Clear();
      EXPECT_EQ(Java_com_vorn_fs_jni_RpcNative_sendRequest(env_.get(), nullptr, handle, 1, 1,
                                                           env_.Arg<jbyteArray>()),
                nullptr);
      EXPECT_EQ(env_.thrown, c.thrown);
      env_.Clear();
      Java_com_vorn_fs_jni_RpcNative_doNotTimeout(env_.get(), nullptr, handle);
      EXPECT_EQ(env_.thrown, c.thrown);
      env_.Clear();
      EXPECT_EQ(Java_com_vorn_fs_jni_RpcNative_rejectCall(env_.get(), nullptr, handle, 1),
                ErrNoMemory);
      EXPECT_EQ(env_.thrown, c.thrown);
      // The security natives have the same guard.
      env_.Clear();
      env_.longs = {handle, handle};
      EXPECT_EQ(Java_com_vorn_security_JNISecurity_PopulateServerKeyAndTicket(
                    env_.get(), nullptr, env_.Arg<jlongArray>(), env_.Arg<jstring>()),
                -1);
      EXPECT_EQ(env_.thrown, c.thrown);
      if (c.hook == &ThrowRuntimeError) {
        EXPECT_EQ(env_.message, "broken invariant");
      }
    }
    SetJavaBindingUseHookForTest(nullptr);
    // No hold outlived its native: the record is released at once.
    CloseAndRelease(b);
    EXPECT_FALSE(IsBindingValid(b));
  });
}

}  // namespace
}  // namespace fs
}  // namespace vorn
