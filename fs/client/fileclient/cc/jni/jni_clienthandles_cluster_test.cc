// The open-file handles of a client of the mini cluster when the client's
// handle closes: the files Java left open go back to the client, and an
// open that ends after the close began keeps no handle. And how often a
// refused client handle is traced.
#include "fs/client/fileclient/cc/jni/jni_clienthandles.h"

#include <gtest/gtest.h>

#include <vector>

#include "fs/client/fileclient/cc/core/fileattr.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/vrnclient.h"
#include "fs/client/fileclient/cc/jni/jni_cluster_testutil.h"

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
