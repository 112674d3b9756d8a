// The open-file handles of a client of the mini cluster when the client's
// handle closes: the files Java left open go back to the client, an open
// that ends after the close began keeps no handle, and a stopped file
// server cannot hold the close. And how often a refused client handle is
// traced.
#include "fs/client/fileclient/cc/jni/jni_clienthandles.h"

#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/core/calldiscipline.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/jni/jni_cluster_testutil.h"
#include "fs/common/errors.h"
#include "fs/common/port/time.h"
#include "fs/rpc/synccall.h"
#include "testing/testutil/joining_thread.h"

namespace vorn {
namespace fs {
namespace jni {
namespace {

class ClientHandlesTest : public jnitest::ClusterSuite {};

TEST_F(ClientHandlesTest, AClosedClientGivesItsFilesBackAndRegistersNoneAfter) {
  VrnClient* c = NewClient();
  ASSERT_NE(c, nullptr);
  const jlong h = RegisterClient(c);
  const size_t before = OpenFileHandles();
  {
    // A call in progress: the client outlives the close while it is here.
    ClientCall call(h);
    int rc = 0;
    Inode* mine = c->Open("/", &rc, false, nullptr, kAccessRead);
    ASSERT_NE(mine, nullptr) << rc;
    Inode* left = c->Open("/", &rc, false, nullptr, kAccessRead);
    ASSERT_EQ(left, mine) << "one inode, referenced twice";
    const uint32_t refs = mine->refs();
    ASSERT_NE(RegisterOpenFile(call, left), 0);
    EXPECT_EQ(OpenFileHandles(), before + 1);

    ASSERT_TRUE(CloseClientHandle(h));
    EXPECT_EQ(mine->refs(), refs - 1) << "the open Java left was given back";
    EXPECT_EQ(OpenFileHandles(), before);

    // An open that ends after the close began: no handle, the inode stays
    // the caller's.
    Inode* late = c->Open("/", &rc, false, nullptr, kAccessRead);
    ASSERT_EQ(late, mine);
    EXPECT_EQ(RegisterOpenFile(call, late), 0);
    EXPECT_EQ(OpenFileHandles(), before);
    EXPECT_EQ(mine->refs(), refs);
    c->Close(late);
    c->Close(mine);
  }
  // The last call left: the client went with it.
  EXPECT_EQ(ClientCall(h).get(), nullptr);
  EXPECT_FALSE(CloseClientHandle(h));
}

// A client closed while its file server is stopped. The close begins
// while another thread's flush is between two tries (its back-off waits
// for the close): that flush ends at its next try with the try's cause,
// and the close ends after one try of each file's flush, all at once,
// counting the files whose bytes it could not write. Back-offs do not
// wait otherwise, a try waits 1 s, and the client is hard-mounted, as
// Java's clients are.
class ClientCloseTest : public jnitest::ClusterSuite {
 protected:
  void SetUp() override {
    tryTimeout_ = g_RpcTryTimeout.load();
    SetSoftMount(false);
    // The seam's state is static: each test starts it afresh.
    backoffs_ = 0;
    closing_ = nullptr;
  }
  void TearDown() override {
    port::SetSleepForTest(nullptr);
    g_RpcTryTimeout.store(tryTimeout_);
    if (paused_) {
      EXPECT_EQ(mc_->Resume(1), 0);
    }
  }

  static int Write(VrnClient* c, Inode* f, const std::string& d) {
    struct iovec v = {const_cast<char*>(d.data()), d.size()};
    return c->Write(f, 0, static_cast<int32_t>(d.size()), 1, &v);
  }

  // The sleep seam: while armed with a client, counts the sleeps (back-offs)
  // and holds each until the client's close began.
  inline static std::atomic<int> backoffs_{0};
  inline static std::atomic<VrnClient*> closing_{nullptr};
  static void HoldUntilClose(uint64_t ms) {
    VrnClient* c = closing_.load();
    if (c == nullptr) {
      usleep(static_cast<useconds_t>(ms < 5 ? ms : 5) * 1000);
      return;
    }
    backoffs_++;
    for (int i = 0; i < 60000 && !c->Closing(); ++i) usleep(1000);
  }

  int tryTimeout_ = 0;
  bool paused_ = false;
};

TEST_F(ClientCloseTest, ACloseUnderAStoppedServerEndsAndCountsTheFilesNotWritten) {
  VrnClient* c = NewClient();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->cidCache()->IsHardMount());
  const jlong h = RegisterClient(c);
  const std::string tag = std::to_string(getpid());
  std::vector<jlong> files;
  jlong busy = 0;
  {
    ClientCall call(h);
    // Three files with bytes in their buffers, one flushed already, and
    // one that another thread flushes under the close.
    for (int i = 0; i < 5; ++i) {
      Inode* f = CreateInRoot(c, "close" + tag + "_" + std::to_string(i));
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(Write(c, f, "bytes of file " + std::to_string(i)), 15);
      if (i == 3) {
        ASSERT_EQ(f->FlushAndWait(c, 0), 0);
      }
      const jlong fh = RegisterOpenFile(call, f);
      ASSERT_NE(fh, 0);
      files.push_back(fh);
    }
    busy = files[4];
  }
  // Keeps the client until the seam lets go of it.
  auto guard = std::make_unique<ClientCall>(h);
  closing_ = c;
  port::SetSleepForTest(&HoldUntilClose);
  g_RpcTryTimeout.store(1);
  ASSERT_EQ(mc_->Pause(1), 0);
  paused_ = true;

  int busyResult = 0;
  // Should the test leave early, the client's close ends the flush.
  testutil::JoiningThread flusher(
      [&] {
        ClientCall call(h);
        FileCall file(call, busy);
        busyResult = file.get() != nullptr ? file.get()->FlushAndWait(call.get(), 0) : -1;
      },
      [&] { CloseClientHandle(h); });
  // Its first try timed out: it waits in its back-off.
  for (int i = 0; i < 60000 && backoffs_.load() == 0; ++i) usleep(1000);
  ASSERT_GT(backoffs_.load(), 0);

  size_t notWritten = 0;
  EXPECT_TRUE(CloseClientHandle(h, &notWritten));
  flusher.join();
  closing_ = nullptr;
  guard.reset();
  EXPECT_EQ(busyResult, -ErrTimedOut) << "the flush under the close ends with its try's cause";
  EXPECT_EQ(notWritten, 4u) << "all but the flushed file";
  EXPECT_EQ(ClientCall(h).get(), nullptr);
}

// Handles are positive: made-up negative ones share no count with a test
// that refuses real ones.
TEST(RefusalTraceTest, TheFirstThreeRefusalsOfAHandleAreTracedThenPowersOfTwo) {
  const jlong a = -1001, b = -1002;
  std::vector<unsigned long long> traced;
  for (int i = 0; i < 40; ++i) {
    if (const unsigned long long n = RefusalToTrace(a)) traced.push_back(n);
  }
  EXPECT_EQ(traced, (std::vector<unsigned long long>{1, 2, 3, 4, 8, 16, 32}));
  EXPECT_EQ(RefusalToTrace(b), 1u) << "each handle counts on its own";
  // The counts are bounded: past that many other handles they start anew.
  for (jlong h = -2000; h > -2000 - static_cast<jlong>(kRefusalHandlesCounted); --h) {
    RefusalToTrace(h);
  }
  EXPECT_EQ(RefusalToTrace(a), 1u);
}

}  // namespace
}  // namespace jni
}  // namespace fs
}  // namespace vorn
