/*
 * Checks that a slab recycles objects, limits its free list, lists itself under its creating
 * thread's queue and asserts on misuse.
 */
#include "fs/server/common/slab.h"

#include <gtest/gtest.h>

#include <thread>

namespace vorn {
namespace fs {
namespace {

int g_Constructed = 0;

struct Obj {
  Obj() { g_Constructed++; }
  Obj* slabNext_ = nullptr;
  int value = 0;
};

struct Big {
  Big* slabNext_ = nullptr;
  char bytes[200000];
};

TEST(SlabTest, ReusesObjectsWithoutReconstruction) {
  Slab<Obj> slab("TestObj");
  EXPECT_STREQ(slab.name(), "TestObj");
  EXPECT_EQ(slab.maxFree(), (1 << 20) / static_cast<int>(sizeof(Obj)));
  // Other tests construct Obj too, so the count starts afresh here.
  g_Constructed = 0;
  Obj* a = slab.Get();
  EXPECT_EQ(g_Constructed, 1);
  EXPECT_EQ(slab.activeCount(), 1);
  a->value = 42;
  slab.Put(a);
  EXPECT_EQ(slab.freeCount(), 1);
  Obj* b = slab.Get();
  EXPECT_EQ(b, a);
  EXPECT_EQ(b->value, 42);  // returned as it was put back
  EXPECT_EQ(g_Constructed, 1);
  slab.Put(b);
}

TEST(SlabTest, KeepsAtMostMaxFree) {
  Slab<Big> slab("TestBig");
  // With 8-byte pointers a Big takes 200008 bytes, and 1048576 / 200008 rounds down to 5; of the
  // seven objects put back, the last two are deleted.
  ASSERT_EQ(slab.maxFree(), 5);
  Big* objs[7];
  for (auto& o : objs) o = slab.Get();
  for (auto& o : objs) slab.Put(o);
  EXPECT_EQ(slab.freeCount(), 5);
  EXPECT_EQ(slab.activeCount(), 0);
  slab.Drain();
  EXPECT_EQ(slab.freeCount(), 0);
}

TEST(SlabTest, RegistersOnItsQueue) {
  Slab<Obj> first("First");
  Slab<Obj> second("Second");
  EXPECT_EQ(BaseSlab::FirstOnQueue(0), &second);
  EXPECT_EQ(second.nextOnQueue(), &first);
  int qid = -1;
  std::thread t([&] {
    // Must come before the slab, whose constructor records this id, and hold until its destructor,
    // whose Drain asserts it.
    SetCurrentQid(3);
    Slab<Obj> s("OnQueue3");
    qid = s.qid();
    EXPECT_EQ(BaseSlab::FirstOnQueue(3), &s);
  });
  t.join();
  EXPECT_EQ(qid, 3);
  // The slab was destroyed when the thread's function returned, which unlinked it.
  EXPECT_EQ(BaseSlab::FirstOnQueue(3), nullptr);
}

TEST(SlabDeathTest, OtherQueueAndOverPutFail) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, so the changed queue id and the slab left behind do not
  // reach other tests.
  EXPECT_DEATH(
      {
        SetCurrentQid(1);
        Slab<Obj>* s = new Slab<Obj>("RpcOwned");
        SetCurrentQid(0);
        s->Get();
      },
      "qid_ == GlobalDispatch::GetMyQid");
  EXPECT_DEATH(
      {
        Slab<Obj> s("Over");
        s.Put(new Obj());
      },
      "activeCount_ > 0");
}

}  // namespace
}  // namespace fs
}  // namespace vorn
