#include "fs/common/port/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace vorn {
namespace port {
namespace {

int64_t LongAgo() { return 1000000; }

// The monotonic clock never follows the time of day, its readings never go
// back, and a stamp of 0 is always older than any cache's life.
TEST(TimeTest, TheMonotonicClockIgnoresTheTimeOfDay) {
  const int64_t before = MonotonicMicros();
  SetClockForTest(&LongAgo);
  const int64_t during = MonotonicMicros();
  SetClockForTest(nullptr);
  EXPECT_GE(during, before);
  EXPECT_GE(MonotonicMicros(), during);
  EXPECT_GT(MonotonicMs(), int64_t{1000} * 86400 * 12);
  SetMonotonicClockForTest(&LongAgo);
  EXPECT_EQ(MonotonicMs(), 1000);
  SetMonotonicClockForTest(nullptr);
  EXPECT_GE(MonotonicMicros(), during);
}

TEST(TimeTest, ElapsedMsBorrowsASecond) {
  struct Case {
    long s1, us1, s2, us2;
    int64_t want;
  } cases[] = {
      {10, 0, 10, 0, 0},
      {10, 999999, 11, 0, 0},          // 1 us
      {10, 500000, 12, 400000, 1900},  // borrow
      {10, 0, 10, 999, 0},             // under a millisecond
      {10, 0, 9, 0, -1000},
  };
  for (const auto& c : cases) {
    struct timeval a {
      c.s1, c.us1
    }, b{c.s2, c.us2};
    EXPECT_EQ(ElapsedMs(a, b), c.want) << c.s1 << "." << c.us1 << " -> " << c.s2 << "." << c.us2;
  }
}

int64_t g_Now = 0;
int64_t FakeClock() { return g_Now; }
std::vector<uint64_t> g_Slept;
void FakeSleep(uint64_t ms) { g_Slept.push_back(ms); }

TEST(TimeTest, ClockAndSleepSeams) {
  g_Now = 1234567890LL * 1000000 + 654321;
  SetClockForTest(&FakeClock);
  SetSleepForTest(&FakeSleep);
  struct timeval tv;
  EXPECT_EQ(GetTimeOfDay(&tv), 0);
  EXPECT_EQ(tv.tv_sec, 1234567890);
  EXPECT_EQ(tv.tv_usec, 654321);
  EXPECT_EQ(NowMs(), 1234567890654LL);

  g_Slept.clear();
  SleepMicros(999);  // truncates to 0 ms: only yields
  SleepMicros(1500);
  SleepSeconds(2);
  EXPECT_EQ(g_Slept, (std::vector<uint64_t>{1, 2000}));

  SetClockForTest(nullptr);
  SetSleepForTest(nullptr);
  EXPECT_GT(NowMs(), 1600000000000LL);
}

TEST(TimeTest, LocalTimeConvertsAllFields) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct tm t {};
  EXPECT_EQ(LocalTime(951782400 + 3661, &t), &t);  // 2000-02-29 01:01:01 UTC
  EXPECT_EQ(t.tm_year, 100);
  EXPECT_EQ(t.tm_mon, 1);
  EXPECT_EQ(t.tm_mday, 29);
  EXPECT_EQ(t.tm_hour, 1);
  EXPECT_EQ(t.tm_min, 1);
  EXPECT_EQ(t.tm_sec, 1);
  EXPECT_EQ(t.tm_wday, 2);
  EXPECT_EQ(t.tm_yday, 59);
}

}  // namespace
}  // namespace port
}  // namespace vorn
