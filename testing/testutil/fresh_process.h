// A test body that must meet the process as it is before anything ran: the
// library's one-time starts, its process-wide registries and settings
// (the C API's cluster list and working directory, the RPC thread) are
// made once per process, so a test of them cannot share its process with
// tests that ran before it, in whatever order they ran.
// Header only; test code only.
#ifndef VORN_TESTING_TESTUTIL_FRESH_PROCESS_H_
#define VORN_TESTING_TESTUTIL_FRESH_PROCESS_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace vorn {
namespace fs {
namespace testutil {

// Runs body in a death-test child that re-executes this binary for the
// current test alone (the "threadsafe" style: a fresh process, not a fork
// of this one), and fails the test when a check of the body failed or the
// child did not end normally. The child's failures print in its own
// output. Call from a test body, once per test.
inline void InFreshProcess(const std::function<void()>& body) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace testutil
}  // namespace fs
}  // namespace vorn

#endif  // VORN_TESTING_TESTUTIL_FRESH_PROCESS_H_
