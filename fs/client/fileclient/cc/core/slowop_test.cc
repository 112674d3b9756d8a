#include "fs/client/fileclient/cc/core/slowop.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "fs/client/fileclient/cc/core/libstart.h"
#include "fs/common/port/time.h"

namespace vorn {
namespace fs {
namespace {

int64_t g_NowMicros = 0;
int g_ClockReads = 0;
int64_t FakeClock() {
  ++g_ClockReads;
  return g_NowMicros;
}

// Sets the threshold and the clock for one test and puts both back.
class SlowOpTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = g_SlowOpsThresholdMs.load();
    g_NowMicros = 5000 * 1000000LL;
    g_ClockReads = 0;
    port::SetClockForTest(&FakeClock);
  }
  void TearDown() override {
    port::SetClockForTest(nullptr);
    g_SlowOpsThresholdMs.store(saved_);
  }

 private:
  int32_t saved_ = 0;
};

// An unset threshold reports nothing and never reads the clock: the timer
// sits on every put and get.
TEST_F(SlowOpTimerTest, UnsetThresholdNeverReadsTheClock) {
  for (int32_t threshold : {0, -1}) {
    g_SlowOpsThresholdMs.store(threshold);
    const SlowOpTimer t;
    g_NowMicros += 60 * 1000000LL;
    EXPECT_EQ(t.Reached(), -1) << threshold;
  }
  EXPECT_EQ(g_ClockReads, 0);
}

// The elapsed milliseconds come back from the threshold on, inclusive.
TEST_F(SlowOpTimerTest, ReportsFromTheThresholdOn) {
  struct Case {
    int64_t elapsedMicros;
    int64_t want;
  } const cases[] = {{0, -1}, {9999, -1}, {10000, 10}, {10999, 10}, {250000, 250}};
  g_SlowOpsThresholdMs.store(10);
  for (const Case& c : cases) {
    const SlowOpTimer t;
    g_NowMicros += c.elapsedMicros;
    EXPECT_EQ(t.Reached(), c.want) << c.elapsedMicros;
  }
}

// The threshold is the one at construction: a change while an operation
// runs does not move that operation's limit.
TEST_F(SlowOpTimerTest, KeepsTheThresholdOfItsStart) {
  g_SlowOpsThresholdMs.store(10);
  const SlowOpTimer t;
  g_SlowOpsThresholdMs.store(0);
  g_NowMicros += 12000;
  EXPECT_EQ(t.Reached(), 12);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
