// The range map with an allocation of an insert failing. A binary of its
// own: the allocation seam replaces operator new for every test linked with
// it, which would cost the others the sanitizer's checks of new and delete.
#include <gtest/gtest.h>

#include <new>

#include "fs/server/db/rangemap.h"
#include "testing/testutil/failing_new.h"

namespace vorn {
namespace fs {
namespace {

// An insert with each of its allocations failing in turn (the map's entry,
// then the tree's node): one that throws leaves the map as it was and
// nothing allocated behind; the same insert then succeeds.
TEST(RangeMapBoundaryTest, AnInsertWhoseAllocationFailsLeavesNothingBehind) {
  int value = 0;
  const KeyBuf kEnd = KeyBuf::FromString("m");
  long n = 1;
  for (; n <= 100; n++) {
    RangeMap<int> map;
    ASSERT_EQ(map.Insert(KeyBuf::FromString("a"), KeyBuf::FromString("c"), &value), nullptr);
    const long live = testutil::LiveAllocations();
    bool threw = false;
    testutil::FailAllocationAt(n);
    try {
      map.Insert(KeyBuf::FromString("k"), kEnd, &value);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    testutil::FailAllocationAt(0);
    const bool reached = testutil::AllocationFailed();
    ASSERT_EQ(threw, reached) << "allocation " << n;
    if (threw) {
      EXPECT_EQ(testutil::LiveAllocations(), live) << "allocation " << n;
      EXPECT_EQ(map.Count(), 1) << "allocation " << n;
      EXPECT_EQ(map.Find(KeyBuf::FromString("k")), nullptr) << "allocation " << n;
      ASSERT_EQ(map.Insert(KeyBuf::FromString("k"), kEnd, &value), nullptr) << "allocation " << n;
    }
    EXPECT_EQ(map.Count(), 2) << "allocation " << n;
    ASSERT_NE(map.Find(KeyBuf::FromString("l")), nullptr) << "allocation " << n;
    if (!reached) break;
  }
  ASSERT_LE(n, 100);
  EXPECT_GT(n, 2) << "an insert makes its entry and the tree's node through the seam";
}

}  // namespace
}  // namespace fs
}  // namespace vorn
