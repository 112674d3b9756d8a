/*
 * Checks where packet storage moves from inline to heap, that a returned work area is handed out
 * again only by its own queue's list, and that a queue id out of range aborts.
 */
#include "fs/rpc/rpcworkarea.h"

#include <gtest/gtest.h>

namespace vorn {
namespace fs {
namespace {

TEST(RpcWorkAreaTest, InlineStorageThresholds) {
  RpcWorkArea wa;
  EXPECT_TRUE(wa.encryptMsg_);
  wa.AllocIovs(33);
  EXPECT_FALSE(wa.iovOnHeap_);
  wa.AllocIovs(34);
  EXPECT_TRUE(wa.iovOnHeap_);
  uint8_t* inl = wa.AllocHeaderBuffer(512);
  EXPECT_FALSE(wa.hdrOnHeap_);
  uint8_t* heap = wa.AllocHeaderBuffer(513);
  EXPECT_TRUE(wa.hdrOnHeap_);
  EXPECT_NE(inl, heap);
  // Writes the last of the 513 bytes, one past the inline size.
  heap[512] = 1;
  wa.ReleaseBuffers();
  EXPECT_FALSE(wa.iovOnHeap_);
  EXPECT_FALSE(wa.hdrOnHeap_);
}

TEST(RpcWorkAreaTest, PerQueueFreeLists) {
  RpcWorkArea* a = RpcWorkArea::Get(4);
  a->AllocIovs(100);
  EXPECT_EQ(RpcWorkArea::Put(a, 4), 4);
  EXPECT_FALSE(a->iovOnHeap_);  // heap arrays freed on the way back
  RpcWorkArea* b = RpcWorkArea::Get(5);
  EXPECT_NE(b, a);
  EXPECT_EQ(RpcWorkArea::Get(4), a);
  // Get took both off the free lists, so the test owns them.
  delete a;
  delete b;
}

TEST(RpcWorkAreaDeathTest, QueueIdOutOfRange) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Relies on assert, so it needs a build without NDEBUG.
  EXPECT_DEATH(RpcWorkArea::Get(18), "cpuQ < GlobalDispatch::CpuQ_Max");
}

}  // namespace
}  // namespace fs
}  // namespace vorn
