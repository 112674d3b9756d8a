// The bound of a flush of many files: it starts before the first job,
// whoever runs the jobs, and what the jobs leave undone by then is counted
// by how far each got. A fake clock stands for the jobs' time, so nothing
// here waits for the bound.
#include "fs/client/fileclient/cc/core/flushall.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <vector>

#include "fs/common/port/mutex.h"
#include "fs/common/port/time.h"

namespace vorn {
namespace fs {
namespace {

std::atomic<int64_t> g_FakeMicros{0};
int64_t FakeClock() { return g_FakeMicros.load(); }
void Advance(int64_t ms) { g_FakeMicros.fetch_add(ms * 1000); }

int RefuseEveryThread(std::function<void()>) { return EAGAIN; }

class FlushAllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_FakeMicros.store(int64_t{1000000} * 1000000);
    port::SetClockForTest(&FakeClock);
  }
  void TearDown() override {
    SetFlushThreadStartForTest(nullptr);
    port::SetClockForTest(nullptr);
  }
};

// With no thread to start, the caller runs the jobs against the bound set
// before the first of them: a job taking 2 s each lets three start within
// 5 s, and the other 97 are counted as not sent, not run past the bound.
TEST_F(FlushAllTest, JobsTheCallerRunsStopAtTheBoundSetBeforeTheFirst) {
  SetFlushThreadStartForTest(&RefuseEveryThread);
  const int64_t deadline = port::NowMs() + 5000;
  int ran = 0;
  std::vector<FlushJob> jobs;
  for (int i = 0; i < 100; ++i) {
    jobs.push_back([&](FlushProgress& p) {
      ++ran;
      EXPECT_EQ(p.deadlineMs(), deadline);
      EXPECT_TRUE(p.onCaller());
      Advance(2000);
      return 0;
    });
  }
  EXPECT_EQ(FlushAllWithin(std::move(jobs), 5000), 97u);
  EXPECT_EQ(ran, 3);
}

// What each job reports is counted apart: a failure, a stop at the bound
// before or after its bytes went out.
TEST_F(FlushAllTest, EndedJobsAreCountedByHowFarTheyGot) {
  SetFlushThreadStartForTest(&RefuseEveryThread);
  std::vector<FlushJob> jobs;
  jobs.push_back([](FlushProgress&) { return 0; });
  jobs.push_back([](FlushProgress&) { return -ErrIo; });
  jobs.push_back([](FlushProgress&) -> int { throw 1; });
  jobs.push_back([](FlushProgress&) { return kFlushCutOff; });
  jobs.push_back([](FlushProgress& p) {
    p.Sent();
    return kFlushCutOff;
  });
  const FlushAllResult r = FlushAllBy(std::move(jobs), port::NowMs() + 5000);
  EXPECT_EQ(r.failed, 2u);
  EXPECT_EQ(r.notSent, 1u);
  EXPECT_EQ(r.unconfirmed, 1u);
  EXPECT_EQ(r.left(), 4u);
}

// A job still running on its own thread at the bound counts by what it
// said so far; the caller does not wait for it.
TEST_F(FlushAllTest, AJobStillRunningAtTheBoundCountsAsSentOnceItSaidSo) {
  port::Mutex mu;
  port::CondVar cv;
  bool release = false;
  bool ended = false;
  std::vector<FlushJob> jobs;
  jobs.push_back([&](FlushProgress& p) {
    EXPECT_FALSE(p.onCaller());
    p.Sent();
    // The bound passes while this job waits for its reply.
    Advance(10000);
    port::MutexLock l(&mu);
    while (!release) cv.Wait(&mu);
    ended = true;
    cv.Broadcast();
    return 0;
  });
  const FlushAllResult r = FlushAllBy(std::move(jobs), port::NowMs() + 50);
  EXPECT_EQ(r.unconfirmed, 1u);
  EXPECT_EQ(r.notSent, 0u);
  port::MutexLock l(&mu);
  release = true;
  cv.Broadcast();
  while (!ended) cv.Wait(&mu);
}

}  // namespace
}  // namespace fs
}  // namespace vorn
