// Polling for a condition a test cannot wait on directly (another
// process's state, a detached thread's progress). Header only; test code
// only. Prefer a wait on the event itself where the code offers one.
#ifndef VORN_TESTING_TESTUTIL_EVENTUALLY_H_
#define VORN_TESTING_TESTUTIL_EVENTUALLY_H_

#include <chrono>
#include <cstdint>
#include <thread>

namespace vorn {
namespace fs {
namespace testutil {

// Bounds a poll that names no bound of its own.
constexpr int64_t kEventuallyBoundMs = 20000;

// Calls `done` every 2 ms until it returns true or `boundMs` have passed on
// the monotonic clock, then once more. Whether it held.
template <typename F>
bool Eventually(F done, int64_t boundMs = kEventuallyBoundMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

}  // namespace testutil
}  // namespace fs
}  // namespace vorn

#endif  // VORN_TESTING_TESTUTIL_EVENTUALLY_H_
