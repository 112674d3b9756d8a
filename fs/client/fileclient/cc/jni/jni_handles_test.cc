#include "fs/client/fileclient/cc/jni/jni_handles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vorn {
namespace fs {
namespace jni {
namespace {

int g_Destroyed = 0;
void CountDestroy(void*) { g_Destroyed++; }

// Tables live as long as the process, as the library's do (a table's map is
// never freed), so each test's table is a static of its own.

TEST(HandleTableTest, AHandleNamesOneObjectOnlyEvenWhenItsAddressComesBack) {
  static HandleTable t;
  int obj;
  const jlong first = t.Add(&obj);
  EXPECT_GT(first, 0);
  EXPECT_NE(first, reinterpret_cast<jlong>(&obj));
  EXPECT_TRUE(t.Close(first));
  // The same address registered again (as a new object made where the old
  // one was) is another handle; the closed one never names it.
  const jlong second = t.Add(&obj);
  EXPECT_NE(first, second);
  EXPECT_EQ(t.Pin(first), nullptr);
  EXPECT_FALSE(t.Close(first));
  EXPECT_EQ(t.Pin(second), &obj);
  t.Unpin(second);
  // Owners: a handle is found only with its own.
  const jlong owned = t.Add(&obj, second);
  EXPECT_EQ(t.Pin(owned, first), nullptr);
  EXPECT_EQ(t.Pin(owned, second), &obj);
  t.Unpin(owned);
  EXPECT_FALSE(t.Close(owned, first));
  t.CloseOwnedBy(second);
  EXPECT_FALSE(t.Contains(owned));
  EXPECT_TRUE(t.Contains(second));
  EXPECT_EQ(t.Pin(0), nullptr);
  EXPECT_EQ(t.Pin(12345), nullptr);
}

TEST(HandleTableTest, ACloseUnderCallsRefusesNewOnesAndTheLastCallDestroys) {
  static HandleTable t(&CountDestroy);
  int obj;
  g_Destroyed = 0;
  const jlong h = t.Add(&obj);
  {
    Pinned<int> a(&t, h);
    Pinned<int> b(&t, h);
    ASSERT_EQ(a.get(), &obj);
    EXPECT_TRUE(t.Close(h));
    EXPECT_EQ(g_Destroyed, 0) << "two calls are still in it";
    EXPECT_EQ(Pinned<int>(&t, h).get(), nullptr) << "later calls are refused";
    EXPECT_FALSE(t.Close(h)) << "a second close";
    // A call learns as it leaves that a close came: what it made of the
    // object must not reach Java. The last one to leave destroys.
    EXPECT_FALSE(b.Leave());
    EXPECT_EQ(b.get(), nullptr);
    EXPECT_EQ(g_Destroyed, 0) << "one call is still in it";
    EXPECT_FALSE(a.Leave());
    EXPECT_EQ(g_Destroyed, 1);
  }
  EXPECT_EQ(g_Destroyed, 1) << "a call that left does not leave again";
  {
    const jlong open = t.Add(&obj);
    Pinned<int> call(&t, open);
    EXPECT_TRUE(call.Leave()) << "no close came";
    EXPECT_TRUE(t.Close(open));
  }
  EXPECT_EQ(g_Destroyed, 2);
  // Idle at its close: destroyed at once.
  const jlong idle = t.Add(&obj);
  EXPECT_TRUE(t.Close(idle));
  EXPECT_EQ(g_Destroyed, 3);
  EXPECT_EQ(t.Size(), 0u);
}

TEST(HandleTableTest, CloseAndTakeWaitsForTheCallInItAndDestroysNothing) {
  static HandleTable t(&CountDestroy);
  int obj;
  g_Destroyed = 0;
  const jlong h = t.Add(&obj);
  ASSERT_EQ(t.Pin(h), &obj);
  std::atomic<void*> taken{nullptr};
  std::thread closer([&] { taken = t.CloseAndTake(h); });
  // The handle is refused as soon as the close began (the close cannot end
  // before the call leaves, so this wait ends whatever the machine's speed).
  while (t.Contains(h)) std::this_thread::yield();
  EXPECT_EQ(t.Pin(h), nullptr);
  t.Unpin(h);  // the call leaves: the close ends
  closer.join();
  EXPECT_EQ(taken.load(), &obj);
  EXPECT_EQ(g_Destroyed, 0);
  EXPECT_EQ(t.CloseAndTake(h), nullptr);
}

TEST(HandleTableTest, TakeOwnedByTakesEveryHandleOfTheOwnerOnceItsCallsLeft) {
  static HandleTable t(&CountDestroy);
  int a, b, other;
  g_Destroyed = 0;
  const jlong ha = t.Add(&a, 7);
  const jlong hb = t.Add(&b, 7);
  const jlong ho = t.Add(&other, 8);
  ASSERT_EQ(t.Pin(hb), &b);
  std::vector<void*> taken;
  std::atomic<bool> done{false};
  std::thread closer([&] {
    taken = t.TakeOwnedBy(7);
    done = true;
  });
  // Both are refused once the take began; it ends only after the call left.
  while (t.Contains(ha) || t.Contains(hb)) std::this_thread::yield();
  EXPECT_FALSE(done.load());
  EXPECT_EQ(t.Pin(ha), nullptr);
  EXPECT_FALSE(t.Unpin(hb)) << "the call learns of the close";
  closer.join();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_TRUE((taken[0] == &a && taken[1] == &b) || (taken[0] == &b && taken[1] == &a));
  EXPECT_EQ(g_Destroyed, 0) << "taken, not destroyed";
  EXPECT_TRUE(t.Contains(ho)) << "another owner's handle";
  EXPECT_TRUE(t.TakeOwnedBy(7).empty());
  EXPECT_TRUE(t.Close(ho));
}

}  // namespace
}  // namespace jni
}  // namespace fs
}  // namespace vorn
