// Programs served from Java, without a JVM: the process calls its own Java
// program ids over TCP (a binding to its own port) and answers them through
// the queue as the Java natives do.
#include "fs/rpc/java_requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fs/rpc/java_bindings.h"
#include "fs/rpc/rpc_testutil.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcerrors.h"
#include "fs/rpc/synccall.h"
#include "testing/testutil/fresh_process.h"
#include "testing/testutil/eventually.h"
#include "testing/testutil/joining_thread.h"

namespace vorn {
namespace fs {
namespace {

constexpr uint32_t kLoopback = 0x7f000001;
constexpr uint32_t kProg = 7781;
constexpr uint32_t kLateProg = 7782;

using testutil::Eventually;

class JavaRequestsTest : public ::testing::Test {
 protected:
  // The layer starts once per process and these programs must be its
  // first, so each test starts it in a fresh process of its own and never
  // in this one, whose later tests start it their own way.
  void InFreshLayer(const std::function<void()>& body) {
    testutil::InFreshProcess([&] {
      StartLayer();
      if (!HasFatalFailure()) body();
    });
  }

  void StartLayer() {
    InstallJavaProgramRegistration();
    // The reserved id among them is skipped.
    const uint32_t ids[] = {kProg, kReservedProgramId};
    port_ = RpcStart(0, nullptr, 2, ids);
    ASSERT_GT(port_, 0);
    binding_ = CreateBindingFor(kLoopback, static_cast<uint16_t>(port_), nullptr, 1);
    ASSERT_NE(binding_, nullptr);
  }

  // A call in raw mode on a thread of its own; a test that leaves before
  // answering it times it out.
  struct Caller {
    std::optional<testutil::JoiningThread> thread;
    std::atomic<int> rc{-1};
    std::string reply;
    std::string request;

    void Join() { thread->join(); }
  };

  static void OnReply(int len, const char* bytes, void* arg) {
    static_cast<std::string*>(arg)->assign(bytes, static_cast<size_t>(len));
  }

  void Call(Caller* c, uint32_t prog, uint16_t proc, std::string request) {
    c->request = std::move(request);
    c->thread.emplace(
        [this, c, prog, proc] {
          struct iovec iov = {&c->request[0], c->request.size()};
          c->rc = RpcSendAndWait(binding_, static_cast<uint16_t>(prog), proc, nullptr, 1, &iov,
                                 nullptr, 0, nullptr, RpcRecvCallback(&OnReply), &c->reply);
        },
        TimeOutEveryCall);
  }

  // Claims the call for its answer, as the natives do.
  static bool Take(const JavaRequest& r) {
    RpcCallContext* ctx = nullptr;
    return TakeJavaCall(r.callId, r.bindingHandle, &ctx) && ctx == r.context;
  }
  static int Reply(const JavaRequest& r, const std::string& bytes) {
    std::string copy = bytes;
    struct iovec iov = {&copy[0], copy.size()};
    JavaBindingUse use(r.bindingHandle);
    return SendReplyAndWait(use.get(), r.context, nullptr, 1, &iov);
  }

  int port_ = 0;
  RpcBinding* binding_ = nullptr;
};

TEST_F(JavaRequestsTest, CallIsTakenByOneWaiterAndAnsweredOnce) {
  InFreshLayer([&] {
    Caller c;
    Call(&c, kProg, 3, "ping");
    JavaRequest r;
    WaitForJavaRequest(&r);
    EXPECT_EQ(r.programId, kProg);
    EXPECT_EQ(r.procId, 3);
    EXPECT_EQ(std::string(r.bytes, r.length), "ping");
    EXPECT_TRUE(r.allowsImpersonation);
    EXPECT_FALSE(r.crossCluster);
    EXPECT_FALSE(r.hasCreds);
    // Only the call's own binding claims it, and only once.
    EXPECT_EQ(r.peerIpPort, JavaBindingUse(r.bindingHandle).get()->GetIpPort());
    const int64_t other = JavaBindingHandle(CreateBindingFor(kLoopback, 9, nullptr, 1));
    ASSERT_NE(other, r.bindingHandle);
    RpcCallContext* ctx = nullptr;
    EXPECT_FALSE(TakeJavaCall(r.callId, other, &ctx));
    EXPECT_FALSE(TakeJavaCall(r.callId + 1, r.bindingHandle, &ctx));
    EXPECT_FALSE(TakeJavaCall(r.callId, 0, &ctx));
    ASSERT_TRUE(TakeJavaCall(r.callId, r.bindingHandle, &ctx));
    EXPECT_EQ(ctx, r.context);
    EXPECT_FALSE(TakeJavaCall(r.callId, r.bindingHandle, &ctx));
    EXPECT_EQ(Reply(r, "pong"), 0);
    c.Join();
    EXPECT_EQ(c.rc, 0);
    EXPECT_EQ(c.reply, "pong");
  });
}

TEST_F(JavaRequestsTest, AnAnsweredCallsNumberNeverClaimsALaterCall) {
  InFreshLayer([&] {
    Caller first;
    Call(&first, kProg, 3, "one");
    JavaRequest r1;
    WaitForJavaRequest(&r1);
    ASSERT_TRUE(Take(r1));
    EXPECT_EQ(Reply(r1, "1"), 0);
    first.Join();
    // The next call's context may take the first one's memory: the first
    // call's number is refused all the same.
    Caller second;
    Call(&second, kProg, 3, "two");
    JavaRequest r2;
    WaitForJavaRequest(&r2);
    EXPECT_NE(r2.callId, r1.callId);
    RpcCallContext* ctx = nullptr;
    EXPECT_FALSE(TakeJavaCall(r1.callId, r2.bindingHandle, &ctx));
    ASSERT_TRUE(Take(r2));
    EXPECT_EQ(Reply(r2, "2"), 0);
    second.Join();
    EXPECT_EQ(second.reply, "2");
  });
}

TEST_F(JavaRequestsTest, RejectedCallFailsWith40) {
  InFreshLayer([&] {
    Caller c;
    Call(&c, kProg, 1, "no");
    JavaRequest r;
    WaitForJavaRequest(&r);
    ASSERT_TRUE(Take(r));
    EXPECT_EQ(RejectCallAndWait(JavaBindingUse(r.bindingHandle).get(), r.context), 0);
    c.Join();
    EXPECT_EQ(c.rc, ErrRpcRejected);
  });
}

TEST_F(JavaRequestsTest, QueuedCallsAreTakenInArrivalOrder) {
  InFreshLayer([&] {
    std::vector<Caller> callers(3);
    for (int i = 0; i < 3; i++) {
      Call(&callers[i], kProg, 2, std::string(1, static_cast<char>('a' + i)));
      ASSERT_TRUE(Eventually([&] { return JavaRequestsQueued() == i + 1; }));
    }
    for (int i = 0; i < 3; i++) {
      JavaRequest r;
      WaitForJavaRequest(&r);
      EXPECT_EQ(std::string(r.bytes, r.length), std::string(1, static_cast<char>('a' + i)));
      ASSERT_TRUE(Take(r));
      EXPECT_EQ(Reply(r, "ok"), 0);
    }
    for (Caller& c : callers) {
      c.Join();
      EXPECT_EQ(c.rc, 0);
    }
  });
}

TEST_F(JavaRequestsTest, EachCallWakesOneOfManyWaiters) {
  InFreshLayer([&] {
    constexpr int kWaiters = 4;
    std::vector<JavaRequest> got(kWaiters);
    std::atomic<int> taken{0};
    // Should the test leave early, each waiter still asleep is woken by a
    // call of its own (never answered: it times out).
    std::vector<Caller> spare(kWaiters);
    const auto wakeTheRest = [&] {
      for (int k = taken; k < kWaiters; k++)
        if (!spare[k].thread) Call(&spare[k], kProg, 4, "spare");
    };
    std::vector<testutil::JoiningThread> waiters;
    for (int i = 0; i < kWaiters; i++) {
      waiters.emplace_back(
          [&, i] {
            WaitForJavaRequest(&got[i]);
            taken++;
          },
          wakeTheRest);
    }
    ASSERT_TRUE(Eventually([] { return JavaRequestWaiters() == kWaiters; }));
    std::vector<Caller> callers(kWaiters);
    for (int i = 0; i < kWaiters; i++) {
      Call(&callers[i], kProg, 4, "call " + std::to_string(i));
      ASSERT_TRUE(Eventually([&] { return taken == i + 1; })) << "call " << i;
      EXPECT_EQ(JavaRequestWaiters(), kWaiters - i - 1);
    }
    for (testutil::JoiningThread& t : waiters) t.join();
    std::set<std::string> requests;
    for (const JavaRequest& r : got) {
      requests.insert(std::string(r.bytes, r.length));
      ASSERT_TRUE(Take(r));
      EXPECT_EQ(Reply(r, std::string(r.bytes, r.length) + " done"), 0);
    }
    EXPECT_EQ(requests.size(), static_cast<size_t>(kWaiters));
    for (Caller& c : callers) {
      c.Join();
      EXPECT_EQ(c.rc, 0);
      EXPECT_EQ(c.reply, c.request + " done");
    }
  });
}

TEST_F(JavaRequestsTest, ProgramsRegisteredAfterStart) {
  InFreshLayer([&] {
    EXPECT_FALSE(RegisterJavaProgramId(kReservedProgramId));
    ASSERT_TRUE(RegisterJavaProgramId(kLateProg));
    Caller c;
    Call(&c, kLateProg, 9, std::string(200000, 'x'));
    JavaRequest r;
    WaitForJavaRequest(&r);
    EXPECT_EQ(r.programId, kLateProg);
    EXPECT_EQ(r.length, 200000u);
    ASSERT_TRUE(Take(r));
    EXPECT_EQ(Reply(r, std::string(1 << 20, 'y')), 0);
    c.Join();
    EXPECT_EQ(c.rc, 0);
    EXPECT_EQ(c.reply, std::string(1 << 20, 'y'));
  });
}

TEST_F(JavaRequestsTest, AnswersAreRefusedOnTheRpcThread) {
  InFreshLayer([&] {
    struct Result {
      int reply = 0;
      int reject = 0;
    } result;
    ASSERT_EQ(RpcRunOnRpcThread(
                  [](void* arg) {
                    auto* res = static_cast<Result*>(arg);
                    res->reply = SendReplyAndWait(nullptr, nullptr, nullptr, 0, nullptr);
                    res->reject = RejectCallAndWait(nullptr, nullptr);
                  },
                  &result),
              0);
    EXPECT_EQ(result.reply, ErrRpcDeadlock);
    EXPECT_EQ(result.reject, ErrRpcDeadlock);
  });
}

}  // namespace
}  // namespace fs
}  // namespace vorn
