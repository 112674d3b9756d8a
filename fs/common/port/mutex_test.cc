#include "fs/common/port/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "fs/common/port/time.h"

namespace vorn {
namespace port {
namespace {

Mutex g_FreshMutex;  // constant-initialised, first locked by the race test

TEST(MutexTest, RecursiveLockNeedsAsManyUnlocks) {
  Mutex mu;
  ASSERT_EQ(mu.Lock(), 0);
  ASSERT_EQ(mu.Lock(), 0);
  ASSERT_EQ(mu.Unlock(), 0);
  // Still held once: another thread cannot take it.
  int otherTry = -1;
  std::thread([&] { otherTry = mu.TryLock(); }).join();
  EXPECT_NE(otherTry, 0);
  ASSERT_EQ(mu.Unlock(), 0);
  std::thread([&] {
    otherTry = mu.TryLock();
    if (otherTry == 0) mu.Unlock();
  }).join();
  EXPECT_EQ(otherTry, 0);
}

TEST(MutexTest, StaticMutexPreparesOnceUnderFirstLockRace) {
  EXPECT_EQ(g_FreshMutex.State(), Mutex::kUnprepared);
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<bool> go{false};
  long counter = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&] {
      while (!go.load()) {
      }
      for (int i = 0; i < kRounds; i++) {
        ASSERT_EQ(g_FreshMutex.Lock(), 0);
        counter++;
        g_FreshMutex.Unlock();
      }
    });
  }
  go.store(true);
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
  EXPECT_EQ(g_FreshMutex.State(), Mutex::kPrepared);
}

TEST(MutexTest, DestroyOfUnpreparedMutexIsHarmless) {
  Mutex mu;
  EXPECT_EQ(mu.Destroy(), 0);
  EXPECT_EQ(mu.Lock(), 0);
  mu.Unlock();
  EXPECT_EQ(mu.Destroy(), 0);
}

int64_t g_FixedNow = 0;
int64_t FixedClock() { return g_FixedNow; }

struct TimedCase {
  const char* name;
  int64_t deadlineOffsetUs;  // from the fixed clock's reading
};

TEST(CondVarTest, DeadlineInThePastOrUnderAMillisecondTimesOutAtOnce) {
  g_FixedNow = 1700000000LL * 1000000 + 250000;
  SetClockForTest(&FixedClock);
  const TimedCase cases[] = {
      {"already passed", -5000000},
      {"now", 0},
      {"half a millisecond ahead", 500},
      {"999 us ahead", 999},
  };
  Mutex mu;
  CondVar cv;
  for (const auto& c : cases) {
    int64_t at = g_FixedNow + c.deadlineOffsetUs;
    struct timespec deadline;
    deadline.tv_sec = at / 1000000;
    deadline.tv_nsec = (at % 1000000) * 1000;
    mu.Lock();
    EXPECT_EQ(cv.TimedWait(&mu, deadline), kTimedOut) << c.name;
    mu.Unlock();
  }
  SetClockForTest(nullptr);
}

TEST(CondVarTest, ExpiredPlatformWaitReports138) {
  Mutex mu;
  CondVar cv;
  mu.Lock();
  EXPECT_EQ(cv.TimedWaitMs(&mu, 2), kTimedOut);
  mu.Unlock();
}

TEST(CondVarTest, SignalWakesTimedWaiter) {
  Mutex mu;
  CondVar cv;
  bool waiting = false;  // set by the waiter under mu just before it waits
  bool ready = false;
  int waits = 0;
  int rc = -1;
  std::thread waiter([&] {
    mu.Lock();
    int64_t end = NowMs() + 60000;
    while (!ready) {
      struct timespec d;
      d.tv_sec = end / 1000;
      d.tv_nsec = (end % 1000) * 1000000;
      waiting = true;
      rc = cv.TimedWait(&mu, d);
      waits++;
      if (rc != 0) break;
    }
    mu.Unlock();
  });
  // The waiter holds mu from setting the flag until the wait releases it,
  // so seeing the flag under mu means it is waiting now.
  mu.Lock();
  for (int i = 0; i < 200000 && !waiting; i++) {
    mu.Unlock();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    mu.Lock();
  }
  EXPECT_TRUE(waiting);
  ready = true;
  cv.Broadcast();
  mu.Unlock();
  waiter.join();
  // It waited and was woken by the broadcast, not by its deadline.
  EXPECT_GE(waits, 1);
  EXPECT_EQ(rc, 0);
}

TEST(SpinLockTest, ExcludesConcurrentIncrements) {
  SpinLock lock;
  ASSERT_EQ(lock.Init(0), 0);
  long n = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < 20000; i++) {
        SpinLockGuard g(&lock);
        n++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(n, 80000);
}

}  // namespace
}  // namespace port
}  // namespace vorn
