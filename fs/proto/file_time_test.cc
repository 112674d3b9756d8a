/*
 * Pins the FileTimeMsg conversions to written-out values: tables for the two millisecond
 * directions, then refusals, then clock readings and the comparison of two times. The values sit
 * where a result changes, such as the last millisecond that fits and fractions on either side of a
 * 100-microsecond step. The tests share no state; each builds its own messages.
 */
#include "fs/proto/file_time.h"

#include <gtest/gtest.h>

namespace vorn {
namespace fs {
namespace {

TEST(FileTime, FromMilliseconds) {
  struct Case {
    uint64_t ms;
    uint32_t sec, husec;
  } cases[] = {
      {0, 0, 0},
      {1, 0, 10},
      {999, 0, 9990},
      {1000, 1, 0},
      {1234, 1, 2340},
      {1500, 1, 5000},
      {1700000000123ull, 1700000000u, 1230},
      {kMaxFileTimeMs, 4294967295u, 9990},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    FileTimeMsg t;
    ASSERT_TRUE(FileTimeFromMs(c.ms, &t));
    EXPECT_EQ(t.sec(), c.sec);
    EXPECT_EQ(t.husec(), c.husec);
    // The zero row needs this: an unset field also reads as 0, so the comparisons above cannot
    // show that both required fields were set.
    EXPECT_TRUE(t.IsInitialized());
    EXPECT_EQ(FileTimeToMs(t), c.ms) << "milliseconds survive the round trip";
  }
}

TEST(FileTime, SecondsThatDoNotFitAreRefused) {
  FileTimeMsg t;
  // Marks the message so that a refused call that wrote either field shows in the last two checks.
  t.set_sec(7);
  t.set_husec(8);
  EXPECT_FALSE(FileTimeFromMs(kMaxFileTimeMs + 1, &t));
  EXPECT_FALSE(FileTimeFromMs(~0ull, &t));
  EXPECT_FALSE(FileTimeFromClock(4294967296ull, 0, &t));
  EXPECT_FALSE(FileTimeFromClock(1, 1000000, &t));
  EXPECT_EQ(t.sec(), 7u);
  EXPECT_EQ(t.husec(), 8u);
}

TEST(FileTime, ToMillisecondsDropsTheLastDigit) {
  struct Case {
    uint32_t sec, husec;
    uint64_t ms;
  } cases[] = {
      {1, 5009, 1500},
      {1, 9999, 1999},
      {0, 9, 0},
      {4294967295u, 9999, 4294967295999ull},
      // A server may send a fraction of 10000 or more; 64-bit arithmetic
      // keeps the sum exact rather than wrapping.
      {4294967295u, 4294967295u, 4294967295000ull + 429496729ull},
  };
  for (const Case& c : cases) {
    FileTimeMsg t;
    t.set_sec(c.sec);
    t.set_husec(c.husec);
    EXPECT_EQ(FileTimeToMs(t), c.ms) << c.sec << " " << c.husec;
  }
  EXPECT_EQ(FileTimeToMs(FileTimeMsg()), 0u);
}

TEST(FileTime, FromClockAndVerifierMatch) {
  FileTimeMsg a, b;
  ASSERT_TRUE(FileTimeFromClock(1700000000, 999999, &a));
  EXPECT_EQ(a.sec(), 1700000000u);
  EXPECT_EQ(a.husec(), 9999u);
  // 999900 / 100 and 999999 / 100 both give 9999, while 999899 / 100 below gives 9998.
  ASSERT_TRUE(FileTimeFromClock(1700000000, 999900, &b));
  EXPECT_TRUE(SameFileTime(a, b)) << "microseconds below 100 do not count";
  ASSERT_TRUE(FileTimeFromClock(1700000000, 999899, &b));
  EXPECT_FALSE(SameFileTime(a, b)) << "one husec apart";
  ASSERT_TRUE(FileTimeFromClock(1700000001, 999999, &b));
  EXPECT_FALSE(SameFileTime(a, b));
}

}  // namespace
}  // namespace fs
}  // namespace vorn
