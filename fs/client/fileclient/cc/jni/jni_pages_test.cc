#include "fs/client/fileclient/cc/jni/jni_pages.h"

#include <gtest/gtest.h>

#include <cstring>

#include "fs/client/fileclient/cc/core/pagepool.h"
#include "fs/common/errors.h"

namespace vorn {
namespace fs {
namespace jni {
namespace {

TEST(JavaPagesTest, PagesComeBackLastInFirstOut) {
  void* a = TakeJavaPage(false);
  void* b = TakeJavaPage(false);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(a, b);
  memset(a, 'a', kPageSize);  // the whole page is the caller's
  memset(b, 'b', kPageSize);
  EXPECT_EQ(GiveBackJavaPage(a), 0);
  EXPECT_EQ(GiveBackJavaPage(b), 0);
  EXPECT_EQ(TakeJavaPage(false), b);
  EXPECT_EQ(TakeJavaPage(false), a);
  EXPECT_EQ(GiveBackJavaPage(a), 0);
  EXPECT_EQ(GiveBackJavaPage(b), 0);
}

TEST(JavaPagesTest, AnEmptyPoolLendsAHeapPageThatGoesBackToTheHeapList) {
  // No shared-memory segment: the pool has nothing to give.
  void* p = TakeJavaPage(true);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(g_PagePool.Holds(p));
  const size_t listed = HeapPageListLength();
  EXPECT_EQ(GiveBackJavaPage(p), 0);
  EXPECT_EQ(HeapPageListLength(), listed + 1);
  EXPECT_EQ(TakeJavaPage(false), p);
  EXPECT_EQ(GiveBackJavaPage(p), 0);
}

TEST(JavaPagesTest, OnlyPagesJavaHoldsAreTakenBack) {
  const size_t listed = HeapPageListLength();
  char foreign[kPageSize];
  EXPECT_EQ(GiveBackJavaPage(foreign), ErrInvalid);
  EXPECT_EQ(GiveBackJavaPage(nullptr), ErrInvalid);
  void* p = TakeJavaPage(false);
  EXPECT_EQ(GiveBackJavaPage(static_cast<char*>(p) + 8), ErrInvalid);  // inside, not the page
  EXPECT_EQ(GiveBackJavaPage(p), 0);
  // Twice on the list, one page would be lent to two buffers.
  EXPECT_EQ(GiveBackJavaPage(p), ErrInvalid);
  // The page came off the list (or the heap, when it was empty) and went back once.
  EXPECT_EQ(HeapPageListLength(), listed == 0 ? 1u : listed);
}

}  // namespace
}  // namespace jni
}  // namespace fs
}  // namespace vorn
